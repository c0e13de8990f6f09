// The key-ordered walk over a bucket's layers behind the object listings.
#include "s3/ops/object_walk.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>

#include "store/folder_marks.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// Layers and objects are real directories and files: a symbolic link in a bucket folder is
// never followed, so it is not listed either.
bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string joinKey(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

// The first entry at or after the bound.
size_t startOf(const store::SortedFolder& folder, const std::string& bound) {
  const auto& entries = folder.entries;
  return static_cast<size_t>(
      std::lower_bound(entries.begin(), entries.end(), bound,
                       [](const store::SortedFolder::Entry& entry, const std::string& from) {
                         return entry.sortKey < from;
                       }) -
      entries.begin());
}

}  // namespace

bool isCommonPrefixMarker(std::string_view marker, std::string_view prefix,
                          std::string_view delimiter) {
  if (delimiter.empty() || marker.size() < prefix.size() + delimiter.size()) {
    return false;
  }
  return marker.find(delimiter, prefix.size()) == marker.size() - delimiter.size();
}

Result<std::string> listingStartFolder(std::string_view prefix) {
  // A NUL would cut the folder's path short where the system reads it: the walk would read
  // the layer's top folder again and again as if it were ever deeper ones.
  if (prefix.find('\0') != std::string_view::npos) {
    return fail("Prefixes must not contain NUL bytes");
  }
  const size_t slash = prefix.rfind('/');
  if (slash == std::string_view::npos || slash == 0) {
    return std::string();
  }
  std::vector<std::string> parts;
  for (const auto& part : util::split(prefix.substr(0, slash), "/")) {
    if (part == "..") {
      return fail("Prefixes must not contain \"..\" path parts");
    }
    if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
  }
  return util::join(parts, "/");
}

ObjectWalk::ObjectWalk(ObjectWalkOptions options) : options_(std::move(options)) {
  for (int layer = 0;; ++layer) {
    std::string path = options_.bucketDir + "/" + std::to_string(layer);
    if (!isDirectory(path)) {
      break;
    }
    layerPaths_.push_back(std::move(path));
  }
  std::vector<int> layers(layerPaths_.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    layers[i] = static_cast<int>(i);
  }
  const std::optional<int> emptyLayer = pushFrame(options_.startFolder, layers);
  // A prefix naming the start folder itself ("a/b/" starts in "a/b") lists its folder object.
  if (!options_.startFolder.empty()) {
    pending_ = folderObject(options_.startFolder, emptyLayer);
  }
}

std::optional<WalkItem> ObjectWalk::folderObject(const std::string& key,
                                                 std::optional<int> emptyLayer) {
  std::string slashed = key + "/";
  if (!emptyLayer || !options_.wantObjects || !slashed.starts_with(options_.prefix) ||
      slashed <= options_.after || findDelimiter(slashed) != std::string::npos) {
    return std::nullopt;
  }
  WalkItem item;
  item.path = pathOf(*emptyLayer, key);
  if (::lstat(item.path.c_str(), &item.info) != 0 || !S_ISDIR(item.info.st_mode)) {
    return std::nullopt;
  }
  item.key = std::move(slashed);
  item.isFolder = true;
  return item;
}

std::string ObjectWalk::pathOf(int layer, const std::string& key) const {
  return key.empty() ? layerPaths_[layer] : layerPaths_[layer] + "/" + key;
}

size_t ObjectWalk::findDelimiter(const std::string& key) const {
  if (options_.delimiter.empty() || key.size() < options_.prefix.size()) {
    return std::string::npos;
  }
  return key.find(options_.delimiter, options_.prefix.size());
}

void ObjectWalk::readError(const std::string& path, int err) const {
  if (options_.onReadError) {
    options_.onReadError(
        Error{err, util::formatText("Failed to open directory \"%s\": %s", path, errnoText(err))});
  }
}

ObjectWalk::Fill ObjectWalk::folderFill(const std::string& path) const {
  auto holds = store::folderHoldsEntries(path);
  if (!holds) {
    readError(path, holds.error().code);
    return Fill::Unreadable;
  }
  return *holds ? Fill::Full : Fill::Empty;
}

// Whether the walk wants this entry of the folder at folderKey: an object or a key folding
// into a common prefix at the name itself, or a folder to descend into below it.
bool ObjectWalk::wanted(const std::string& folderKey,
                        const store::SortedFolder::Entry& entry) const {
  const std::string& after = options_.after;
  const bool below = entry.sortKey.ends_with('/');
  const std::string entryKey =
      joinKey(folderKey, below ? std::string_view(entry.sortKey).substr(0, entry.sortKey.size() - 1)
                               : std::string_view(entry.sortKey));
  if (!entryKey.starts_with(options_.prefix)) {
    return false;
  }
  const bool folds = findDelimiter(entryKey) != std::string::npos;
  if (!below) {
    // A folder is no object at its bare name: its folder object sorts at "name/".
    if (entry.isDir && !folds) {
      return false;
    }
    return (folds ? options_.wantPrefixes : options_.wantObjects) && entryKey > after;
  }
  // Below the name: a folder not folded at its own key, unless all of it lies before the
  // lower bound.
  if (folds) {
    return false;
  }
  const std::string slashed = entryKey + "/";
  const bool before = slashed < after && !after.starts_with(slashed);
  const bool foldsBelow = findDelimiter(slashed) != std::string::npos;
  return !before && (!foldsBelow || options_.wantPrefixes);
}

bool ObjectWalk::settle(const Frame& frame, Cursor& cursor) const {
  const std::string& prefix = frame.prefixBelow;
  for (;;) {
    const auto& entries = cursor.folder->entries;
    if (cursor.at >= entries.size()) {
      if (cursor.folder->complete || entries.empty()) {
        return false;
      }
      // A folder read afresh holds its first entries only: read on after the last one.
      std::string after = entries.back().sortKey;
      after.push_back('\0');
      const std::string folder = pathOf(cursor.layer, frame.key);
      auto more = store::readSortedFolder(folder, after);
      if (!more) {
        readError(folder, more.error().code);
        return false;
      }
      cursor.folder = std::move(*more);
      cursor.at = startOf(*cursor.folder, after);
      continue;
    }
    const auto& entry = entries[cursor.at];
    // Names that begin with the prefix sit together: past them nothing more matches.
    if (!prefix.empty() && !entry.sortKey.starts_with(prefix) && entry.sortKey > prefix) {
      cursor.at = entries.size();
      return false;
    }
    if (wanted(frame.key, entry)) {
      return true;
    }
    ++cursor.at;
  }
}

std::optional<int> ObjectWalk::pushFrame(std::string key, const std::vector<int>& layers) {
  Frame frame;
  frame.key = std::move(key);
  // The prefix and the lower bound, as seen from inside this folder.
  const std::string inside = frame.key.empty() ? std::string() : frame.key + "/";
  if (options_.prefix.size() > inside.size() && options_.prefix.starts_with(inside)) {
    frame.prefixBelow = options_.prefix.substr(inside.size());
  }
  // No wanted entry sorts before the lower bound's first path part (with its "/"): earlier
  // names are not after it, and earlier folders hold only keys before it.
  std::string from = frame.prefixBelow;
  if (options_.after.starts_with(inside)) {
    std::string rest = options_.after.substr(inside.size());
    if (const size_t slash = rest.find('/'); slash != std::string::npos) {
      rest.resize(slash + 1);
    }
    from = std::max(from, rest);
  }
  std::optional<int> emptyLayer;
  for (int layer : layers) {
    const std::string folder = pathOf(layer, frame.key);
    auto sorted = store::readSortedFolder(folder, from);
    if (!sorted) {
      readError(folder, sorted.error().code);
      continue;
    }
    // A folder object is marked as one; a folder without a mark is one while it holds
    // nothing (read from its first entry on, a folder showing none has none). A folder the
    // store made only to hold other keys never is, even when a deletion just emptied it.
    if (from.empty() && !emptyLayer) {
      const store::FolderMark mark = store::readFolderMarkAt(folder);
      if (mark == store::FolderMark::Object ||
          (mark == store::FolderMark::None && (*sorted)->entries.empty())) {
        emptyLayer = layer;
      }
    }
    Cursor cursor{std::move(*sorted), 0, layer};
    cursor.at = startOf(*cursor.folder, from);
    if (settle(frame, cursor)) {
      frame.cursors.push_back(std::move(cursor));
    }
  }
  frames_.push_back(std::move(frame));
  return emptyLayer;
}

std::optional<WalkItem> ObjectWalk::next() {
  if (pending_) {
    std::optional<WalkItem> item = std::move(pending_);
    pending_.reset();
    return item;
  }
  std::vector<std::pair<bool, int>> group;  // isDir and layer of each layer's entry
  while (!frames_.empty()) {
    Frame& frame = frames_.back();
    if (frame.cursors.empty()) {
      frames_.pop_back();
      continue;
    }
    // The smallest sort key among the layers, with every layer that has it (lowest first).
    const std::string* smallest = nullptr;
    for (const Cursor& cursor : frame.cursors) {
      const std::string& sortKey = cursor.folder->entries[cursor.at].sortKey;
      if (smallest == nullptr || sortKey < *smallest) {
        smallest = &sortKey;
      }
    }
    const std::string sortKey = *smallest;
    group.clear();
    for (Cursor& cursor : frame.cursors) {
      const auto& entry = cursor.folder->entries[cursor.at];
      if (entry.sortKey == sortKey) {
        group.emplace_back(entry.isDir, cursor.layer);
        ++cursor.at;
      }
    }
    std::erase_if(frame.cursors, [&](Cursor& cursor) { return !settle(frame, cursor); });

    const bool below = sortKey.ends_with('/');
    std::string key =
        joinKey(frame.key, below ? std::string_view(sortKey).substr(0, sortKey.size() - 1)
                                 : std::string_view(sortKey));
    if (below) {
      const std::string slashed = key + "/";
      const size_t at = findDelimiter(slashed);
      if (at == std::string::npos) {
        std::vector<int> layers;
        for (const auto& [isDir, layer] : group) {
          layers.push_back(layer);
        }
        // The folder object sorts before everything in the folder.
        const std::optional<int> emptyLayer = pushFrame(key, layers);  // invalidates frame
        if (auto item = folderObject(key, emptyLayer)) {
          return item;
        }
        continue;
      }
      // Everything below, and the folder object itself, folds into one prefix: it exists
      // while any layer's folder holds something or is a folder object (an emptied folder
      // that only held other keys is neither).
      std::string prefix = slashed.substr(0, at + options_.delimiter.size());
      if (prefix <= options_.after || prefix == lastPrefix_) {
        continue;
      }
      for (const auto& [isDir, layer] : group) {
        const std::string path = pathOf(layer, key);
        const Fill fill = folderFill(path);
        if (fill == Fill::Full ||
            (fill == Fill::Empty && store::readFolderMarkAt(path) != store::FolderMark::Parent)) {
          lastPrefix_ = prefix;
          WalkItem item;
          item.isPrefix = true;
          item.key = std::move(prefix);
          return item;
        }
      }
      continue;
    }

    const size_t at = findDelimiter(key);
    if (at != std::string::npos) {
      std::string prefix = key.substr(0, at + options_.delimiter.size());
      if (prefix > options_.after && prefix != lastPrefix_) {
        lastPrefix_ = prefix;
        WalkItem item;
        item.isPrefix = true;
        item.key = std::move(prefix);
        return item;
      }
      continue;
    }
    if (!options_.wantObjects) {
      continue;
    }
    WalkItem item;
    item.key = std::move(key);
    // A folder here is listed under its own key, with its "/", where its contents sort.
    for (const auto& [isDir, layer] : group) {
      if (!isDir) {
        item.path = pathOf(layer, item.key);
        if (::lstat(item.path.c_str(), &item.info) == 0 && S_ISREG(item.info.st_mode)) {
          return item;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace hollin::s3
