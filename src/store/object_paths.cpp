#include "store/object_paths.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <optional>

#include "store/bucket_dir.h"
#include "store/folder_handles.h"
#include "store/folder_marks.h"
#include "store/fs_ops.h"
#include "store/object_key.h"
#include "store/paths.h"
#include "util/format.h"

namespace hollin::store {

std::string getBucketNeighbor(std::string_view bucketMount, int layer) {
  return joinPath({bucketMount, std::to_string(layer)});
}

Result<ObjectPath> buildObjectPath(std::string_view bucketMount, std::string_view key) {
  if (bucketMount.empty()) {
    return fail("no bucket folder for the key", EINVAL);
  }
  if (auto valid = validateObjectKey(key, KeyUse::Lookup); !valid) {
    return std::unexpected(valid.error());
  }
  ObjectPath result;
  result.isFolder = key.ends_with('/');
  result.relKey = std::string(result.isFolder ? key.substr(0, key.size() - 1) : key);
  result.path = getBucketNeighbor(bucketMount, 0) + "/" + result.relKey;
  return result;
}

namespace {

// The status flags the caller asked for, once the open itself is done.
void restoreStatusFlags(int fd, int flags) {
  // F_SETFL ignores the access mode.
  ::fcntl(fd, F_SETFL, flags);
}

// A folder object for a folder key, a regular file for any other.
bool isObjectOfKey(int fd, const struct stat& info, const std::string& path, bool folderKey) {
  if (!folderKey) {
    return S_ISREG(info.st_mode);
  }
  if (!S_ISDIR(info.st_mode)) {
    return false;
  }
  auto object = isFolderObject(fd, path);
  return object && *object;
}

// Most reads find their object in the first layer: it is opened in one step beneath the
// folder two levels above the bucket (the store's top, held open per thread), never following
// a link on the way. Anything else (no such entry, the other kind, a link in the bucket's own
// path) gives nothing, and the full walk decides.
std::optional<OpenedObject> openInFirstLayer(std::string_view bucketMount, const ObjectPath& built,
                                             int flags) {
  const std::string top = parentPath(parentPath(cleanPath(bucketMount)));
  if (top.size() < 2 || !top.starts_with('/') || !isWithin(built.path, top)) {
    return std::nullopt;
  }
  const int topFd = cachedFolderHandle(top);
  if (topFd < 0) {
    return std::nullopt;
  }
  auto file = openBeneath(topFd, std::string_view(built.path).substr(top.size() + 1),
                          flags | O_NONBLOCK | O_CLOEXEC);
  if (!file) {
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) {
    return std::nullopt;
  }
  if (!isObjectOfKey(file->get(), info, built.path, built.isFolder)) {
    return std::nullopt;
  }
  restoreStatusFlags(file->get(), flags);
  return OpenedObject{std::move(*file), info, built.path};
}

}  // namespace

Result<OpenedObject> openObject(std::string_view bucketMount, std::string_view key, int flags) {
  auto built = buildObjectPath(bucketMount, key);
  if (!built) {
    return std::unexpected(built.error());
  }
  flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
  if (auto quick = openInFirstLayer(bucketMount, *built, flags)) {
    return std::move(*quick);
  }
  auto dir = BucketDir::open(bucketMount);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  std::string path = built->path;
  for (int n = 1;; ++n) {
    Error failure;
    // O_NONBLOCK keeps a stray FIFO in a bucket from stalling the open.
    auto file = dir->openFile(path, flags | O_NONBLOCK);
    if (file) {
      auto info = statFd(file->get(), path);
      if (!info) {
        return std::unexpected(info.error());
      }
      if (isObjectOfKey(file->get(), *info, path, built->isFolder)) {
        restoreStatusFlags(file->get(), flags);
        return OpenedObject{std::move(*file), *info, path};
      }
      const bool isDir = S_ISDIR(info->st_mode);
      failure = isDir && !built->isFolder   ? Error{EISDIR, "error: is a directory"}
                : !isDir && built->isFolder ? Error{ENOTDIR, "error: not a directory"}
                                            : errorFromErrno(ENOENT, "open " + path);
    } else if (file.error().code == ELOOP) {
      // A symbolic link is never followed: the key reads as absent.
      failure = errorFromErrno(ENOENT, "open " + path);
    } else {
      failure = file.error();
    }
    const std::string layer = getBucketNeighbor(bucketMount, n);
    if (!dir->isDirectory(layer)) {
      return std::unexpected(failure);
    }
    path = joinPath({layer, built->relKey});
  }
}

}  // namespace hollin::store
