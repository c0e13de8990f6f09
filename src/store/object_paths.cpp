#include "store/object_paths.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>

#include "store/bucket_dir.h"
#include "store/fs_ops.h"
#include "store/paths.h"
#include "util/format.h"

namespace hollin::store {

std::string getBucketNeighbor(std::string_view bucketMount, int layer) {
  return joinPath({bucketMount, std::to_string(layer)});
}

Status validateKeyNameLengths(std::string_view key) {
  size_t start = 0;
  while (start <= key.size()) {
    const size_t end = std::min(key.find('/', start), key.size());
    if (end - start > kMaxKeyNameBytes) {
      return fail(util::formatText("Key name too long: a piece of %d bytes (at most %d)",
                                   static_cast<int64_t>(end - start),
                                   static_cast<int64_t>(kMaxKeyNameBytes)),
                  ENAMETOOLONG);
    }
    start = end + 1;
  }
  return {};
}

Result<ObjectPath> buildObjectPath(std::string_view bucketMount, std::string_view key) {
  ObjectPath result;
  std::string_view cut = key;
  while (!cut.empty() && cut.back() == '/') {
    cut.remove_suffix(1);
    result.isFolder = true;
  }
  const std::string layer0 = getBucketNeighbor(bucketMount, 0);
  result.path = joinPath({layer0, cut});
  const std::string parent = parentPath(result.path);
  const bool inside = parent == layer0 || isWithin(parent, layer0);
  if (bucketMount.empty() || cut.find('\0') != std::string_view::npos || !inside ||
      result.path.size() <= layer0.size()) {
    return fail(util::formatText("Invalid path \"%s\"", cut), EINVAL);
  }
  result.relKey = result.path.substr(layer0.size() + 1);
  return result;
}

Result<OpenedObject> openObject(std::string_view bucketMount, std::string_view key, int flags) {
  auto built = buildObjectPath(bucketMount, key);
  if (!built) {
    return std::unexpected(built.error());
  }
  auto dir = BucketDir::open(bucketMount);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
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
      const bool isDir = S_ISDIR(info->st_mode);
      if (isDir == built->isFolder && (isDir || S_ISREG(info->st_mode))) {
        // Back to the caller's status flags (F_SETFL ignores the access mode).
        ::fcntl(file->get(), F_SETFL, flags);
        return OpenedObject{std::move(*file), *info, path};
      }
      failure = isDir                       ? Error{EISDIR, "error: is a directory"}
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
