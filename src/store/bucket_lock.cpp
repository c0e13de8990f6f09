#include "store/bucket_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "store/paths.h"

namespace hollin::store {
namespace {

// The byte of the lock file that stands for the bucket: FNV-1a of its name, in a range wide
// enough that different names rarely share one.
off_t lockOffset(std::string_view name) {
  uint64_t hash = 14695981039346656037ull;
  for (char c : name) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return static_cast<off_t>(hash % (uint64_t{1} << 30));
}

}  // namespace

Result<BucketLock> BucketLock::acquire(std::string_view bucketMount, LockMode mode) {
  std::string mount(bucketMount);
  while (mount.size() > 1 && mount.ends_with('/')) {
    mount.pop_back();
  }
  const std::string path = joinPath({parentPath(mount), kBucketLockFileName});
  util::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file) {
    return std::unexpected(errorFromErrno(errno, "open " + path));
  }
  struct flock lock {};
  lock.l_type = mode == LockMode::exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = lockOffset(baseName(mount));
  lock.l_len = 1;
  while (::fcntl(file.get(), F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) {
      return std::unexpected(errorFromErrno(errno, "lock " + path));
    }
  }
  // A deletion that held the lock before may have removed the bucket.
  struct stat info {};
  if (::stat(mount.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail("bucket " + mount + " was deleted", ENOENT);
  }
  return BucketLock(std::move(file));
}

}  // namespace hollin::store
