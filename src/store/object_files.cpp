#include "store/object_files.h"

#include <errno.h>
#include <vector>

#include "store/bucket_dir.h"
#include "store/folder_sync.h"
#include "store/fs_ops.h"
#include "store/object_key.h"
#include "store/object_paths.h"
#include "store/paths.h"

namespace hollin::store {
namespace {

constexpr int kMaxMoveSteps = 10;
// Each placement attempt past the first makes or uses a further layer; a bucket never needs
// this many, so reaching it means the file system keeps refusing in a way not understood.
constexpr int kMaxPlacementRounds = 1000;
constexpr mode_t kDirMode = 0755;

bool isNotDirectoryError(const Error& err) { return err.code == ENOTDIR; }
bool isDirectoryError(const Error& err) { return err.code == EISDIR; }
bool isExistsError(const Error& err) { return err.code == EEXIST; }

// How many components `path` lies below `mount`: 1 for a layer directory, 2 and more for
// entries inside a layer.
size_t depthBelow(const std::string& mount, const std::string& path) {
  if (!isWithin(path, mount) || path.size() <= mount.size()) {
    return 0;
  }
  size_t depth = 0;
  for (std::string_view rest = std::string_view(path).substr(mount.size()); !rest.empty();) {
    rest.remove_prefix(1);  // the slash
    ++depth;
    const size_t next = rest.find('/');
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
  }
  return depth;
}

// The same entry in another layer: the leading layer directory replaced.
std::string carryToLayer(const std::string& mount, const std::string& path, int from, int to) {
  const std::string fromDir = getBucketNeighbor(mount, from);
  return getBucketNeighbor(mount, to) + path.substr(fromDir.size());
}

struct Blocker {
  std::string path;
  bool isOwnPath = false;
};

// The entry that keeps the object from its path: its own path with the other kind, or a
// file where a parent folder must be. Never the layer directory itself.
std::optional<Blocker> findBlocker(const BucketDir& dir, const std::string& path, bool isFolder,
                                   std::optional<struct stat> existing) {
  const std::string& mount = dir.path();
  std::string current = path;
  bool mustBeFolder = false;
  std::optional<struct stat> info = existing;
  if (!info) {
    if (auto st = dir.lstat(current)) {
      info = *st;
    }
  }
  while (depthBelow(mount, current) >= 2) {
    if (info && S_ISDIR(info->st_mode) != (isFolder || mustBeFolder)) {
      return Blocker{current, current == path};
    }
    current = parentPath(current);
    info.reset();
    if (auto st = dir.lstat(current)) {
      info = *st;
    }
    mustBeFolder = true;
  }
  return std::nullopt;
}

Status makeLayer(const BucketDir& dir, int layer) {
  const std::string path = getBucketNeighbor(dir.path(), layer);
  if (auto made = dir.makeDir(path, kDirMode); !made && made.error().code != EEXIST) {
    return made;
  }
  return {};
}

bool isLinkEntry(const Result<struct stat>& info) {
  return info ? S_ISLNK(info->st_mode) : info.error().code == ELOOP;
}

// How often a placement makes its vanished parent folder again before it gives up.
constexpr int kParentRetries = 16;

// One attempt to put the object at path. A create-only placement (noReplace) never replaces
// what is there: EEXIST, decided atomically by the file system.
Status placeOnce(const BucketDir& dir, const std::string& path, const std::string& stagingPath,
                 bool isFolder, bool noReplace) {
  if (isFolder) {
    if (!noReplace) {
      return dir.makeDirAll(path, kDirMode);
    }
    if (auto made = dir.makeDirAll(parentPath(path), kDirMode); !made) {
      return made;
    }
    return dir.makeDir(path, kDirMode);
  }
  if (dir.rename(stagingPath, path, noReplace)) {
    return {};
  }
  (void)dir.makeDirAll(parentPath(path), kDirMode);
  Status renamed = dir.rename(stagingPath, path, noReplace);
  // A deletion that emptied the parent folder may remove it between its making and the
  // rename (another writer's, or another server's): make it again while the staged file is
  // still there.
  for (int tries = 0; !renamed && renamed.error().code == ENOENT && tries < kParentRetries;
       ++tries) {
    if (!dir.lstat(stagingPath)) {
      break;
    }
    (void)dir.makeDirAll(parentPath(path), kDirMode);
    renamed = dir.rename(stagingPath, path, noReplace);
  }
  return renamed;
}

struct FileLevel {
  int level;
  std::string src;
  std::string dst;
};

// Moves the blocking entry one layer down; a destination blocked in turn is moved further
// down first. Stops after a bounded number of steps: writers beside this one may keep
// moving entries, and the caller's next placement round then looks again.
void moveBlocker(const BucketDir& dir, FileLevel first) {
  const std::string& mount = dir.path();
  int steps = 0;
  std::vector<FileLevel> moves{std::move(first)};
  while (!moves.empty()) {
    FileLevel move = moves.back();
    while (depthBelow(mount, move.src) >= 2 && !dir.exists(move.src)) {
      move.src = parentPath(move.src);
      move.dst = parentPath(move.dst);
    }
    moves.back() = move;
    // A layer directory is never moved: that would shift every object of the layer.
    if (depthBelow(mount, move.src) < 2 || depthBelow(mount, move.dst) < 2) {
      moves.pop_back();
    } else {
      (void)dir.makeDirAll(parentPath(move.dst), kDirMode);
      auto renamed = dir.rename(move.src, move.dst);
      if (!renamed && isNotDirectoryError(renamed.error())) {
        // The destination layer is blocked in turn: by a file where a parent folder of the
        // destination must be, or by a file on the destination itself when a folder moves.
        (void)makeLayer(dir, move.level + 1);
        const bool movesFolder = dir.isDirectory(move.src);
        if (auto blocked = findBlocker(dir, move.dst, movesFolder, std::nullopt)) {
          moves.push_back(
              FileLevel{move.level + 1, blocked->path,
                        carryToLayer(mount, blocked->path, move.level, move.level + 1)});
        }
      } else {
        moves.pop_back();
      }
    }
    if (++steps >= kMaxMoveSteps) {
      return;
    }
  }
}

}  // namespace

namespace {

// A key whose path meets a symbolic link is refused: the store never writes through one.
std::unexpected<Error> linkRefusal(const std::string& path) {
  return fail(
      "\"" + path + "\" meets a symbolic link in the bucket folder, which is never followed",
      ELOOP);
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
  auto opened = BucketDir::open(bucketMount);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  const BucketDir& dir = *opened;
  const std::string& mount = dir.path();
  const bool isFolder = built->isFolder;
  if (!isFolder && stagingPath.empty()) {
    return fail("no staged file for a file object", EINVAL);
  }
  std::string path = built->path;
  int pathLayer = 0;
  for (int n = 1;; ++n) {
    if (n > kMaxPlacementRounds) {
      return fail("too many iterations (possibly a bug)");
    }
    if (isLinkEntry(dir.lstat(path))) {
      return linkRefusal(path);
    }
    ConditionOutcome check = condition ? condition(path) : ConditionOutcome{};
    Error err;
    bool moveExisting = false;
    std::optional<Blocker> blocker;
    if (!check.failure) {
      const bool noReplace = check.createOnly;
      auto placed = placeOnce(dir, path, stagingPath, isFolder, noReplace);
      if (placed) {
        (void)syncFolderShared(parentPath(path));
        return path;
      }
      err = placed.error();
      if (err.code == ELOOP) {
        return linkRefusal(path);
      }
      if (noReplace && err.code == EEXIST) {
        // Taken since the check, or by an entry of the object's own kind: the condition fails.
        auto here = dir.lstat(path);
        if (here && S_ISDIR(here->st_mode) == isFolder) {
          return fail("object exists", EEXIST);
        }
      }
    } else {
      err = *check.failure;
      blocker = findBlocker(dir, path, isFolder, check.existing);
      // A folder on a file key's own path stays; the file goes to the next layer instead.
      moveExisting = blocker && !(blocker->isOwnPath && !isFolder);
    }
    if (!isFolder) {
      if (auto st = dir.lstat(stagingPath); !st) {
        return std::unexpected(st.error());
      }
    }
    if (!moveExisting && isNotDirectoryError(err)) {
      moveExisting = true;
      blocker = findBlocker(dir, path, isFolder, std::nullopt);
    }
    if (!moveExisting && !isDirectoryError(err) && !isExistsError(err)) {
      return std::unexpected(err);
    }
    if (auto made = makeLayer(dir, n); !made) {
      return std::unexpected(made.error());
    }
    if (!moveExisting) {
      path = joinPath({getBucketNeighbor(mount, n), built->relKey});
      pathLayer = n;
      continue;
    }
    const std::string src = blocker ? blocker->path : parentPath(path);
    moveBlocker(dir, FileLevel{n, src, carryToLayer(mount, src, pathLayer, n)});
  }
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
  const std::string& mount = dir.path();
  std::string path = built->path;
  int layer = 0;
  for (;;) {
    // A link is no object: it is neither removed nor followed, and the next layer is tried.
    const bool isLink = isLinkEntry(dir.lstat(path));
    if (!isLink) {
      if (condition) {
        if (auto failure = condition(path)) {
          return std::unexpected(*failure);
        }
      }
      // Only an entry of the key's own kind is removed: a file key never takes a folder
      // object of the same name with it, nor the other way round.
      auto removed = built->isFolder ? dir.removeDir(path) : dir.removeFile(path);
      if (removed) {
        break;
      }
      const int err = removed.error().code;
      const bool otherKindOrBusy =
          err == ENOTEMPTY || err == EEXIST || (built->isFolder ? err == ENOTDIR : err == EISDIR);
      if (!otherKindOrBusy) {
        return {};  // nothing (more) to remove: a missing object is no error
      }
    }
    ++layer;
    const std::string layerDir = getBucketNeighbor(mount, layer);
    if (!dir.isDirectory(layerDir)) {
      return {};
    }
    path = joinPath({layerDir, built->relKey});
  }

  // Folders that became empty go, in the layer the object was removed from.
  bool removedFolder = false;
  for (std::string folder = parentPath(built->relKey); folder != "." && folder != "/";
       folder = parentPath(folder)) {
    if (!dir.removeDir(joinPath({getBucketNeighbor(mount, layer), folder}))) {
      break;
    }
    removedFolder = true;
  }

  // Entries that were displaced into the next layer come back.
  int j = layer;
  for (std::string folder = parentPath(built->relKey); folder != "." && folder != "/";
       folder = parentPath(folder), ++j) {
    const std::string target = joinPath({getBucketNeighbor(mount, j), folder});
    const std::string source = joinPath({getBucketNeighbor(mount, j + 1), folder});
    if (removedFolder) {
      if (!dir.exists(source)) {
        break;
      }
      (void)dir.makeDirAll(parentPath(target), kDirMode);
    }
    if (!dir.rename(source, target)) {
      break;
    }
  }
  return {};
}

}  // namespace hollin::store
