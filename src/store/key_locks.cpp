/*
 * Turns a key's path into one byte offset and holds an exclusive lock on that byte of the bucket's
 * lock file for as long as the returned KeyLock keeps its descriptor.
 */
#include "store/key_locks.h"

#include <cerrno>
#include <fcntl.h>

#include "store/paths.h"

namespace hollin::store {

int64_t keyLockOffset(std::string_view relKey) {
  uint64_t hash = 14695981039346656037ULL;
  for (const char c : relKey) {
    // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which would
    // give servers different offsets. An empty path skips the loop and yields 69346085.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return static_cast<int64_t>(hash % (uint64_t{1} << 31));
}

Result<KeyLock> KeyLock::acquire(const BucketDir& bucket, std::string_view relKey) {
  const std::string path = joinPath({bucket.path(), kKeyLockFileName});
  auto fd = bucket.openFile(path, O_RDWR | O_CREAT, 0644);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  // Zeroing matters: open-file-description locks require l_pid to be 0.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = keyLockOffset(relKey);
  lock.l_len = 1;
  while (::fcntl(fd->get(), F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) {
      return std::unexpected(errorFromErrno(errno, "lock " + path));
    }
  }
  return KeyLock(std::move(*fd));
}

}  // namespace hollin::store
