// One writer at a time per key, across every process that serves the store (several servers
// may share one file system): an exclusive open-file-description lock (F_OFD_SETLKW) on one
// byte of the bucket's file "hollin-key-locks", the byte chosen by a hash of the key's path
// below a layer. Keys whose hashes meet share a byte and only wait for each other. Readers
// take no lock. A holder never waits for a second key lock, so holders cannot deadlock.
// Blocking; safe from any thread (each lock has its own open file description).
#pragma once

#include <cstdint>
#include <string_view>

#include "store/bucket_dir.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace hollin::store {

inline constexpr std::string_view kKeyLockFileName = "hollin-key-locks";

// The byte a key's path below a layer ("a/b", never cut or cleaned) locks: FNV-1a (64 bits)
// of the path, modulo 2^31. Every server sharing a store must agree on it.
int64_t keyLockOffset(std::string_view relKey);

class KeyLock {
 public:
  // Waits until the key's byte is free and holds it (the lock file is made on demand, 0644
  // before the file-creation mask).
  [[nodiscard]] static Result<KeyLock> acquire(const BucketDir& bucket, std::string_view relKey);

  KeyLock(KeyLock&&) noexcept = default;
  KeyLock& operator=(KeyLock&&) noexcept = default;
  // Closing the descriptor releases the lock.
  ~KeyLock() = default;

 private:
  explicit KeyLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

}  // namespace hollin::store
