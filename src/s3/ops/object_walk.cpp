// The key-ordered walk over a bucket's layers behind the object listings.
#include "s3/ops/object_walk.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>

#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Layers and objects are real directories and files: a symbolic link in a bucket folder is
// never followed, so it is not listed either.
bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// DT_DIR, DT_REG, or DT_UNKNOWN resolved without following links; anything else (a link, a
// FIFO, a device) is no object.
unsigned char entryType(int dirFd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) {
    return entry.d_type;
  }
  struct stat info {};
  if (::fstatat(dirFd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return DT_UNKNOWN;
  }
  return S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
}

bool isDotName(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

std::string joinKey(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

// The heap keeps the smallest sort key (then the lowest layer) on top.
struct EntryAfter {
  template <class E>
  bool operator()(const E& a, const E& b) const {
    const int order = a.sortKey.compare(b.sortKey);
    return order != 0 ? order > 0 : a.layer > b.layer;
  }
};

}  // namespace

Result<std::string> listingStartFolder(std::string_view prefix) {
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
  pushFrame(options_.startFolder, layers);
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
  DirHandle dir(::opendir(path.c_str()));
  if (!dir) {
    readError(path, errno);
    return Fill::Unreadable;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!isDotName(entry->d_name)) {
      const unsigned char type = entryType(::dirfd(dir.get()), *entry);
      if (type == DT_DIR || type == DT_REG) {
        return Fill::Full;
      }
    }
    errno = 0;
  }
  if (errno != 0) {
    readError(path, errno);
    return Fill::Unreadable;
  }
  return Fill::Empty;
}

void ObjectWalk::pushFrame(std::string key, const std::vector<int>& layers) {
  Frame frame;
  frame.key = std::move(key);
  const std::string& after = options_.after;
  for (int layer : layers) {
    const std::string folder = pathOf(layer, frame.key);
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir) {
      readError(folder, errno);
      continue;
    }
    const int dirFd = ::dirfd(dir.get());
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
      if (isDotName(entry->d_name)) {
        continue;
      }
      const std::string entryKey = joinKey(frame.key, entry->d_name);
      if (!entryKey.starts_with(options_.prefix)) {
        continue;
      }
      const unsigned char type = entryType(dirFd, *entry);
      if (type != DT_DIR && type != DT_REG) {
        errno = 0;
        continue;
      }
      const bool isDir = type == DT_DIR;
      const bool folds = findDelimiter(entryKey) != std::string::npos;
      // At the name itself: a file, an empty folder, or a key folding into a prefix.
      const bool atName = folds ? options_.wantPrefixes : options_.wantObjects;
      if (atName && entryKey > after) {
        frame.heap.push_back({entry->d_name, layer, isDir});
      }
      // Below the name: a folder not folded at its own key, unless all of it lies before
      // the lower bound.
      if (isDir && !folds) {
        const std::string below = entryKey + "/";
        const bool before = below < after && !after.starts_with(below);
        const bool foldsBelow = findDelimiter(below) != std::string::npos;
        if (!before && (!foldsBelow || options_.wantPrefixes)) {
          frame.heap.push_back({std::string(entry->d_name) + "/", layer, true});
        }
      }
      errno = 0;
    }
    if (errno != 0) {
      readError(folder, errno);
    }
  }
  std::make_heap(frame.heap.begin(), frame.heap.end(), EntryAfter{});
  frames_.push_back(std::move(frame));
}

std::optional<WalkItem> ObjectWalk::next() {
  std::vector<Entry> group;
  while (!frames_.empty()) {
    Frame& frame = frames_.back();
    if (frame.heap.empty()) {
      frames_.pop_back();
      continue;
    }
    group.clear();
    do {
      std::pop_heap(frame.heap.begin(), frame.heap.end(), EntryAfter{});
      group.push_back(std::move(frame.heap.back()));
      frame.heap.pop_back();
    } while (!frame.heap.empty() && frame.heap.front().sortKey == group.front().sortKey);

    const std::string& sortKey = group.front().sortKey;
    const bool below = sortKey.ends_with('/');
    std::string key =
        joinKey(frame.key, below ? std::string_view(sortKey).substr(0, sortKey.size() - 1)
                                 : std::string_view(sortKey));
    if (below) {
      const std::string slashed = key + "/";
      const size_t at = findDelimiter(slashed);
      if (at == std::string::npos) {
        std::vector<int> layers;
        for (const Entry& entry : group) {
          layers.push_back(entry.layer);
        }
        pushFrame(std::move(key), layers);  // invalidates frame
        continue;
      }
      // Everything below folds into one prefix: it exists when any layer's folder has an
      // entry.
      std::string prefix = slashed.substr(0, at + options_.delimiter.size());
      if (prefix <= options_.after || prefix == lastPrefix_) {
        continue;
      }
      for (const Entry& entry : group) {
        if (folderFill(pathOf(entry.layer, key)) == Fill::Full) {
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
    for (const Entry& entry : group) {
      if (!entry.isDir) {
        item.path = pathOf(entry.layer, item.key);
        if (::lstat(item.path.c_str(), &item.info) == 0 && S_ISREG(item.info.st_mode)) {
          return item;
        }
      }
    }
    for (const Entry& entry : group) {
      if (entry.isDir) {
        item.path = pathOf(entry.layer, item.key);
        if (folderFill(item.path) == Fill::Empty && ::lstat(item.path.c_str(), &item.info) == 0 &&
            S_ISDIR(item.info.st_mode)) {
          item.isFolder = true;
          return item;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace hollin::s3
