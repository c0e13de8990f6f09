#include "store/object_files.h"

#include <errno.h>
#include <vector>

#include "store/fs_ops.h"
#include "store/object_paths.h"
#include "store/paths.h"
#include "util/strings.h"

namespace hollin::store {
namespace {

constexpr int kMaxMoveSteps = 10;
// Each placement attempt past the first makes or uses a further layer; a bucket never needs
// this many, so reaching it means the file system keeps refusing in a way not understood.
constexpr int kMaxPlacementRounds = 1000;
constexpr mode_t kDirMode = 0755;

bool endsWithText(const Error& err, std::string_view suffix) {
  return util::toLower(util::trimSpace(err.message)).ends_with(suffix);
}
bool isNotDirectoryError(const Error& err) {
  return err.code == ENOTDIR || endsWithText(err, " not a directory");
}
bool isDirectoryError(const Error& err) {
  return err.code == EISDIR || endsWithText(err, " is a directory");
}
bool isExistsError(const Error& err) {
  return err.code == EEXIST || endsWithText(err, " file exists");
}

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
std::optional<Blocker> findBlocker(const std::string& mount, const std::string& path, bool isFolder,
                                   std::optional<struct stat> existing) {
  std::string current = path;
  bool mustBeFolder = false;
  std::optional<struct stat> info = existing;
  if (!info) {
    if (auto st = statPath(current)) {
      info = *st;
    }
  }
  while (depthBelow(mount, current) >= 2) {
    if (info && S_ISDIR(info->st_mode) != (isFolder || mustBeFolder)) {
      return Blocker{current, current == path};
    }
    current = parentPath(current);
    info.reset();
    if (auto st = statPath(current)) {
      info = *st;
    }
    mustBeFolder = true;
  }
  return std::nullopt;
}

Status makeLayer(const std::string& mount, int layer) {
  const std::string dir = getBucketNeighbor(mount, layer);
  if (auto made = makeDir(dir, kDirMode); !made && made.error().code != EEXIST) {
    return made;
  }
  return {};
}

Status placeOnce(const std::string& path, const std::string& stagingPath, bool isFolder) {
  if (isFolder) {
    return makeDirAll(path, kDirMode);
  }
  if (renamePath(stagingPath, path)) {
    return {};
  }
  (void)makeDirAll(parentPath(path), kDirMode);
  return renamePath(stagingPath, path);
}

struct FileLevel {
  int level;
  std::string src;
  std::string dst;
};

// Moves the blocking entry one layer down; a destination blocked in turn is moved further
// down first. Counts every step into `steps`.
Status moveBlocker(const std::string& mount, FileLevel first, int& steps) {
  std::vector<FileLevel> moves{std::move(first)};
  while (!moves.empty()) {
    FileLevel move = moves.back();
    while (depthBelow(mount, move.src) >= 2 && !pathExists(move.src)) {
      move.src = parentPath(move.src);
      move.dst = parentPath(move.dst);
    }
    moves.back() = move;
    // A layer directory is never moved: that would shift every object of the layer.
    if (depthBelow(mount, move.src) < 2 || depthBelow(mount, move.dst) < 2) {
      moves.pop_back();
    } else {
      (void)makeDirAll(parentPath(move.dst), kDirMode);
      auto renamed = renamePath(move.src, move.dst);
      if (!renamed && isNotDirectoryError(renamed.error())) {
        (void)makeLayer(mount, move.level + 1);
        const std::string blockedSrc = parentPath(move.dst);
        moves.push_back(FileLevel{move.level + 1, blockedSrc,
                                  carryToLayer(mount, blockedSrc, move.level, move.level + 1)});
      } else {
        moves.pop_back();
      }
    }
    if (++steps >= kMaxMoveSteps) {
      return fail("too many iterations (possibly a bug)");
    }
  }
  return {};
}

}  // namespace

ObjectResult<std::string> createObjectFrom(std::string_view bucketMount, std::string_view key,
                                           const std::string& stagingPath,
                                           const PutCondition& condition) {
  auto built = buildObjectPath(bucketMount, key);
  if (!built || bucketMount.empty()) {
    return std::unexpected(ObjectFailure{built ? Error{EINVAL, "Invalid path \"\""} : built.error(),
                                         kS3InvalidArgument});
  }
  const std::string mount = cleanPath(bucketMount);
  const bool isFolder = built->isFolder;
  if (!isFolder && stagingPath.empty()) {
    return std::unexpected(ObjectFailure{Error{EINVAL, "no staged file for a file object"}});
  }
  std::string path = built->path;
  int pathLayer = 0;
  int steps = 0;
  for (int n = 1;; ++n) {
    if (n > kMaxPlacementRounds) {
      return std::unexpected(
          ObjectFailure{Error{0, "too many iterations (possibly a bug)"}, kS3InternalError});
    }
    ConditionOutcome check = condition ? condition(path) : ConditionOutcome{};
    Error err;
    int index = kS3InternalError;
    bool moveExisting = false;
    std::optional<Blocker> blocker;
    if (!check.failure) {
      auto placed = placeOnce(path, stagingPath, isFolder);
      if (placed) {
        (void)syncDirectory(parentPath(path));
        return path;
      }
      err = placed.error();
    } else {
      err = check.failure->error;
      index = check.failure->s3Index;
      blocker = findBlocker(mount, path, isFolder, check.existing);
      // A folder on a file key's own path stays; the file goes to the next layer instead.
      moveExisting = blocker && !(blocker->isOwnPath && !isFolder);
    }
    if (!isFolder) {
      if (auto st = lstatPath(stagingPath); !st) {
        return std::unexpected(ObjectFailure{st.error(), kS3InvalidRequest});
      }
    }
    if (!moveExisting && isNotDirectoryError(err)) {
      moveExisting = true;
      blocker = findBlocker(mount, path, isFolder, std::nullopt);
    }
    if (!moveExisting && !isDirectoryError(err) && !isExistsError(err)) {
      return std::unexpected(ObjectFailure{err, index});
    }
    if (auto made = makeLayer(mount, n); !made) {
      return std::unexpected(ObjectFailure{made.error(), kS3InternalError});
    }
    if (!moveExisting) {
      path = joinPath({getBucketNeighbor(mount, n), built->relKey});
      pathLayer = n;
      continue;
    }
    const std::string src = blocker ? blocker->path : parentPath(path);
    auto moved =
        moveBlocker(mount, FileLevel{n, src, carryToLayer(mount, src, pathLayer, n)}, steps);
    if (!moved) {
      return std::unexpected(ObjectFailure{moved.error(), kS3InternalError});
    }
  }
}

ObjectResult<void> deleteObjectImpl(std::string_view bucketMount, std::string_view key,
                                    const DeleteCondition& condition) {
  auto built = buildObjectPath(bucketMount, key);
  if (!built) {
    return std::unexpected(ObjectFailure{built.error(), kS3InvalidArgument});
  }
  const std::string mount = cleanPath(bucketMount);
  std::string path = built->path;
  int layer = 0;
  for (;;) {
    if (condition) {
      if (auto failure = condition(path)) {
        return std::unexpected(*failure);
      }
    }
    // Only an entry of the key's own kind is removed: a file key never takes a folder
    // object of the same name with it, nor the other way round.
    auto removed = built->isFolder ? removeDir(path) : removeFile(path);
    if (removed) {
      break;
    }
    const int err = removed.error().code;
    const bool otherKindOrBusy =
        err == ENOTEMPTY || err == EEXIST || (built->isFolder ? err == ENOTDIR : err == EISDIR);
    if (!otherKindOrBusy) {
      return {};  // nothing (more) to remove: a missing object is no error
    }
    ++layer;
    const std::string layerDir = getBucketNeighbor(mount, layer);
    if (!isDirectory(layerDir)) {
      return {};
    }
    path = joinPath({layerDir, built->relKey});
  }

  // Folders that became empty go, in the layer the object was removed from.
  bool removedFolder = false;
  for (std::string folder = parentPath(built->relKey); folder != "." && folder != "/";
       folder = parentPath(folder)) {
    if (!removeDir(joinPath({getBucketNeighbor(mount, layer), folder}))) {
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
      if (!pathExists(source)) {
        break;
      }
      (void)makeDirAll(parentPath(target), kDirMode);
    }
    if (!renamePath(source, target)) {
      break;
    }
  }
  return {};
}

}  // namespace hollin::store
