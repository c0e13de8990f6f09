#include "store/object_files.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <vector>

#include "store/bucket_dir.h"
#include "store/folder_marks.h"
#include "store/folder_sync.h"
#include "store/fs_ops.h"
#include "store/key_locks.h"
#include "store/object_key.h"
#include "store/object_paths.h"
#include "store/paths.h"
#include "store/staging_file.h"

namespace hollin::store {
namespace {

// Each round looks at the layers afresh; only entries that other writers make or remove
// between the looking and the placing start another one, so a bucket never needs this many.
constexpr int kMaxPlacementRounds = 100;
// A placement tries the layers from 0 up; every layer it passes holds an entry of its own
// on the key's path, so no bucket has this many.
constexpr int kMaxLayers = 10000;
// How often a placement makes its vanished parent folder again before it gives up.
constexpr int kParentRetries = 16;
constexpr mode_t kDirMode = 0755;

std::string layerPath(const BucketDir& dir, int layer) {
  return getBucketNeighbor(dir.path(), layer);
}

bool isLayer(const BucketDir& dir, int layer) { return dir.isDirectory(layerPath(dir, layer)); }

Status makeLayer(const BucketDir& dir, int layer) {
  if (auto made = dir.makeDir(layerPath(dir, layer), kDirMode);
      !made && made.error().code != EEXIST) {
    return made;
  }
  return {};
}

// A key whose path meets a symbolic link is refused: the store never writes through one.
std::unexpected<Error> linkRefusal(const std::string& path) {
  return fail(
      "\"" + path + "\" meets a symbolic link in the bucket folder, which is never followed",
      ELOOP);
}

bool isLinkEntry(const Result<struct stat>& info) {
  return info ? S_ISLNK(info->st_mode) : info.error().code == ELOOP;
}

// Whether the directory at path is a folder object (opened beneath the bucket, never through
// a link). A directory that cannot be opened counts as none.
bool isFolderObjectIn(const BucketDir& dir, const std::string& path) {
  auto opened = dir.openFile(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!opened) {
    return false;
  }
  auto object = isFolderObject(opened->get(), path);
  return object && *object;
}

Status markFolder(const BucketDir& dir, const std::string& path, FolderMark mark) {
  auto opened = dir.openFile(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  return writeFolderMark(opened->get(), path, mark);
}

// What the layers hold at the key's path.
struct Scan {
  std::string object;  // the key's object in the lowest layer that holds one, or ""
  std::string holder;  // folder keys: the lowest directory at the path that is no folder object
  int layers = 0;      // layers 0 .. layers - 1 exist
};

Result<Scan> scanLayers(const BucketDir& dir, const ObjectPath& built) {
  Scan scan;
  for (int n = 0; n < kMaxLayers && isLayer(dir, n); ++n) {
    scan.layers = n + 1;
    const std::string path = layerPath(dir, n) + "/" + built.relKey;
    auto info = dir.lstat(path);
    if (isLinkEntry(info)) {
      return linkRefusal(path);
    }
    if (!info) {
      continue;
    }
    if (!built.isFolder) {
      if (S_ISREG(info->st_mode)) {
        scan.object = path;
        return scan;
      }
    } else if (S_ISDIR(info->st_mode)) {
      if (isFolderObjectIn(dir, path)) {
        scan.object = path;
        return scan;
      }
      if (scan.holder.empty()) {
        scan.holder = path;
      }
    }
  }
  return scan;
}

// Folders whose entries a placement changed; flushed once the key's lock is released.
using ChangedFolders = std::vector<std::string>;

// A new directory at path with its mark already set, so no reader ever sees it without one:
// made in staging, marked, then renamed into place without replacing anything (EEXIST when
// an entry is there). File systems without that rename make it in place and mark it.
Status makeMarkedFolder(const BucketDir& dir, const std::string& path, FolderMark mark) {
  const std::string staged = joinPath({stagingDirectory(dir.path()), randomHexName()});
  auto made = dir.makeDir(staged, kDirMode);
  if (!made && made.error().code == ENOENT) {
    (void)dir.makeDir(stagingDirectory(dir.path()), kDirMode);
    made = dir.makeDir(staged, kDirMode);
  }
  if (!made) {
    return made;
  }
  if (auto marked = markFolder(dir, staged, mark); !marked) {
    (void)dir.removeDir(staged);
    return marked;
  }
  auto renamed = dir.rename(staged, path, true);
  if (renamed) {
    return {};
  }
  (void)dir.removeDir(staged);
  const int err = renamed.error().code;
  // No RENAME_NOREPLACE, and no hard links of directories for the fallback either.
  if (err == EINVAL || err == ENOSYS || err == EPERM) {
    if (auto direct = dir.makeDir(path, kDirMode); !direct) {
      return direct;
    }
    return markFolder(dir, path, mark);
  }
  return renamed;
}

// Makes the missing folders of relParent inside the layer (each marked as a parent only).
// ENOTDIR when a file (another key) stands where a folder must be: the layer is blocked for
// this key; ELOOP for a link; ENOENT when a folder vanished on the way (a deletion pruned
// it), to be tried again.
Status makeParentFolders(const BucketDir& dir, const std::string& layer,
                         const std::string& relParent, ChangedFolders& changed) {
  if (relParent.empty()) {
    return {};
  }
  std::string current = layer;
  size_t start = 0;
  while (start <= relParent.size()) {
    const size_t end = std::min(relParent.find('/', start), relParent.size());
    const std::string next = current + "/" + relParent.substr(start, end - start);
    for (int tries = 0;; ++tries) {
      auto info = dir.lstat(next);
      if (isLinkEntry(info)) {
        return linkRefusal(next);
      }
      if (info) {
        if (!S_ISDIR(info->st_mode)) {
          return fail("\"" + next + "\" is not a folder", ENOTDIR);
        }
        break;
      }
      if (info.error().code != ENOENT || tries >= kParentRetries) {
        return std::unexpected(info.error());
      }
      auto made = makeMarkedFolder(dir, next, FolderMark::Parent);
      if (made) {
        changed.push_back(current);
        break;
      }
      if (made.error().code != EEXIST && made.error().code != ENOTEMPTY) {
        return made;  // ENOENT: `current` went meanwhile
      }
    }
    current = next;
    start = end + 1;
  }
  return {};
}

enum class Outcome { Placed, Blocked, Again };

// One try to put a new object at path in the layer: Blocked when the layer holds another
// key's entry on the path, Again when entries changed under the try (look again).
Result<Outcome> placeNew(const BucketDir& dir, const std::string& layer, const ObjectPath& built,
                         const std::string& path, const std::string& stagingPath,
                         ChangedFolders& changed) {
  const std::string relParent = parentPath(built.relKey);
  for (int tries = 0; tries < kParentRetries; ++tries) {
    // Most parents exist already: the placement is tried first and the folders made after.
    Status placed = built.isFolder ? makeMarkedFolder(dir, path, FolderMark::Object)
                                   : dir.rename(stagingPath, path, true);
    if (placed) {
      changed.push_back(parentPath(path));
      return Outcome::Placed;
    }
    const int err = placed.error().code;
    if (err == ELOOP) {
      return linkRefusal(path);
    }
    if (err == EEXIST || err == ENOTEMPTY || err == EISDIR) {
      auto here = dir.lstat(path);
      if (isLinkEntry(here)) {
        return linkRefusal(path);
      }
      // A folder of another key's (or, for a folder key, a file) takes the path; anything of
      // the key's own kind appeared meanwhile and is looked at again.
      if (here && S_ISDIR(here->st_mode) != built.isFolder) {
        return Outcome::Blocked;
      }
      return Outcome::Again;
    }
    if (err != ENOENT && err != ENOTDIR) {
      return std::unexpected(placed.error());
    }
    if (!built.isFolder) {
      if (auto staged = dir.lstat(stagingPath); !staged) {
        return std::unexpected(staged.error());
      }
    }
    auto parents =
        makeParentFolders(dir, layer, relParent == "." ? std::string() : relParent, changed);
    if (!parents) {
      if (parents.error().code == ENOTDIR) {
        return Outcome::Blocked;
      }
      if (parents.error().code != ENOENT) {
        return std::unexpected(parents.error());
      }
    }
  }
  return Outcome::Again;
}

// The placement itself, with the key's lock held.
Result<std::string> placeLocked(const BucketDir& dir, const ObjectPath& built,
                                const std::string& stagingPath, const PutCondition& condition,
                                ChangedFolders& changed) {
  for (int round = 0; round < kMaxPlacementRounds; ++round) {
    auto scan = scanLayers(dir, built);
    if (!scan) {
      return std::unexpected(scan.error());
    }
    const ConditionOutcome check = condition ? condition(scan->object) : ConditionOutcome{};
    if (check.failure) {
      return std::unexpected(*check.failure);
    }
    if (!scan->object.empty()) {
      if (built.isFolder) {
        return scan->object;  // there already: a folder object has nothing to replace
      }
      // Replaced where it is, in one rename: a reader sees the old object or the new one.
      auto renamed = dir.rename(stagingPath, scan->object, check.createOnly);
      if (renamed) {
        changed.push_back(parentPath(scan->object));
        return scan->object;
      }
      const int err = renamed.error().code;
      if (err == ELOOP) {
        return linkRefusal(scan->object);
      }
      if (check.createOnly && err == EEXIST) {
        return fail("object exists", EEXIST);
      }
      if (err == ENOENT) {
        if (auto staged = dir.lstat(stagingPath); !staged) {
          return std::unexpected(staged.error());
        }
        continue;
      }
      if (err != EISDIR && err != ENOTDIR) {
        return std::unexpected(renamed.error());
      }
      continue;
    }
    if (!scan->holder.empty()) {
      // A folder that holds other keys becomes the folder object as well.
      auto marked = markFolder(dir, scan->holder, FolderMark::Object);
      if (marked) {
        changed.push_back(scan->holder);
        return scan->holder;
      }
      if (marked.error().code == ELOOP) {
        return linkRefusal(scan->holder);
      }
      if (marked.error().code != ENOENT) {
        return std::unexpected(marked.error());
      }
      continue;
    }
    // A new object: the lowest layer where nothing of another key stands on its path.
    bool again = false;
    for (int n = 0; !again; ++n) {
      if (n >= kMaxLayers) {
        return fail("too many layers (possibly a bug)");
      }
      if (n >= scan->layers) {
        if (auto made = makeLayer(dir, n); !made) {
          return std::unexpected(made.error());
        }
      }
      const std::string layer = layerPath(dir, n);
      const std::string path = layer + "/" + built.relKey;
      auto placed = placeNew(dir, layer, built, path, stagingPath, changed);
      if (!placed) {
        return std::unexpected(placed.error());
      }
      if (*placed == Outcome::Placed) {
        return path;
      }
      again = *placed == Outcome::Again;
    }
  }
  return fail("too many iterations (possibly a bug)");
}

// Removes the folders above relKey's parent in the layer that no longer hold anything and
// are no folder objects, from the deepest up, each under its own key's lock (the lock a
// folder write of that key takes before it marks the folder).
void pruneEmptyFolders(const BucketDir& dir, int layer, const std::string& relKey) {
  for (std::string folder = parentPath(relKey); folder != "." && folder != "/";
       folder = parentPath(folder)) {
    auto lock = KeyLock::acquire(dir, folder);
    if (!lock) {
      return;
    }
    const std::string path = layerPath(dir, layer) + "/" + folder;
    auto opened = dir.openFile(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!opened || readFolderMark(opened->get()) == FolderMark::Object) {
      return;
    }
    opened->reset();
    if (!dir.removeDir(path)) {
      return;
    }
  }
}

}  // namespace

Result<std::string> createObjectFrom(std::string_view bucketMount, std::string_view key,
                                     const std::string& stagingPath,
                                     const PutCondition& condition) {
  auto built = buildObjectPath(bucketMount, key);
  if (!built) {
    return std::unexpected(built.error());
  }
  if (auto valid = validateObjectKey(key, KeyUse::Write); !valid) {
    return std::unexpected(valid.error());
  }
  if (!built->isFolder && stagingPath.empty()) {
    return fail("no staged file for a file object", EINVAL);
  }
  auto opened = BucketDir::open(bucketMount);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  const BucketDir& dir = *opened;
  ChangedFolders changed;
  Result<std::string> placed;
  {
    auto lock = KeyLock::acquire(dir, built->relKey);
    if (!lock) {
      return std::unexpected(lock.error());
    }
    placed = placeLocked(dir, *built, stagingPath, condition, changed);
  }
  if (placed) {
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (const std::string& folder : changed) {
      // A folder gone meanwhile was emptied by a later deletion of what went into it: there
      // is nothing left of this write to make durable.
      if (auto synced = syncFolderShared(folder);
          !synced && synced.error().code != ENOENT && synced.error().code != ENOTDIR) {
        return std::unexpected(synced.error());
      }
    }
  }
  return placed;
}

Status deleteObjectImpl(std::string_view bucketMount, std::string_view key,
                        const DeleteCondition& condition) {
  auto built = buildObjectPath(bucketMount, key);
  if (!built) {
    return std::unexpected(built.error());
  }
  auto opened = BucketDir::open(bucketMount);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  const BucketDir& dir = *opened;
  std::vector<int> removedFrom;
  {
    auto lock = KeyLock::acquire(dir, built->relKey);
    if (!lock) {
      return std::unexpected(lock.error());
    }
    bool checked = false;
    // Every layer is looked at: a copy an older store left in a further layer would
    // otherwise come back once the first one is gone.
    for (int n = 0; n < kMaxLayers && isLayer(dir, n); ++n) {
      const std::string path = layerPath(dir, n) + "/" + built->relKey;
      auto info = dir.lstat(path);
      // A link is no object: it is neither removed nor followed.
      if (!info || S_ISLNK(info->st_mode)) {
        continue;
      }
      const bool isObject = built->isFolder ? S_ISDIR(info->st_mode) && isFolderObjectIn(dir, path)
                                            : S_ISREG(info->st_mode);
      if (!isObject) {
        continue;
      }
      // The conditions speak of the object a read would find: the lowest one.
      if (!checked && condition) {
        if (auto failure = condition(path)) {
          return std::unexpected(*failure);
        }
      }
      checked = true;
      auto removed = built->isFolder ? dir.removeDir(path) : dir.removeFile(path);
      if (removed) {
        removedFrom.push_back(n);
        continue;
      }
      const int err = removed.error().code;
      if (built->isFolder && (err == ENOTEMPTY || err == EEXIST)) {
        // The folder still holds other keys: it stays, as their parent only.
        if (auto marked = markFolder(dir, path, FolderMark::Parent);
            !marked && marked.error().code != ENOENT) {
          return marked;
        }
        continue;
      }
      if (err != ENOENT) {
        return removed;
      }
    }
  }
  for (int layer : removedFrom) {
    pruneEmptyFolders(dir, layer, built->relKey);
  }
  return {};
}

}  // namespace hollin::store
