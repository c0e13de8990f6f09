// Exclusion between deleting a bucket and the writes that must never land in a bucket that
// is being deleted (multipart completions, which place objects long after their upload
// began). The lock is one byte of the account folder's "hollin-buckets.lock", picked by the
// bucket's name (two names sharing a byte only wait for each other), taken as an
// open-file-description lock, which network file systems honour, so servers sharing a store
// exclude each other too. The file sits beside the buckets, outside every bucket, so
// destroying a bucket's dataset never finds it open. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "store/multipart_files.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace hollin::store {

inline constexpr std::string_view kBucketLockFileName = "hollin-buckets.lock";

class BucketLock {
 public:
  // Takes the bucket's lock: shared for a write into the bucket, exclusive for its deletion.
  // Waits while the other kind is held (blocking: run it off the I/O threads). Fails with
  // ENOENT when the bucket's folder is gone once the lock is held (deleted meanwhile), or
  // the file system's error opening or locking the file. Released when the lock goes.
  [[nodiscard]] static Result<BucketLock> acquire(std::string_view bucketMount, LockMode mode);

 private:
  explicit BucketLock(util::UniqueFd file) : file_(std::move(file)) {}

  util::UniqueFd file_;  // closing it releases the lock
};

}  // namespace hollin::store
