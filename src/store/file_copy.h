// Copying bytes between open files: in the kernel where the file systems allow it
// (copy_file_range, which clones extents on XFS and Btrfs instead of writing them again),
// else through a caller's buffer. Offsets are explicit; the descriptors' own file offsets are
// not used. Each call uses only its own arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "util/digest.h"
#include "util/error.h"

namespace hollin::store {

struct FileCopy {
  int in = -1;
  int64_t inOffset = 0;
  int out = -1;
  std::string outPath;  // names the destination in errors
  int64_t outOffset = 0;
  int64_t length = -1;  // below 0: to the end of `in`
  // Scratch for copies that must see the bytes (normally a pooled 1 MiB buffer); one is made
  // when it is empty and the bytes have to pass through user space.
  std::span<char> buffer;
  // Fed with every byte copied, in order; with any hasher the copy goes through the buffer.
  std::span<util::Hasher* const> hashers;
  // Asked between chunks; true ends the copy with ECONNABORTED (the requester went away).
  std::function<bool()> stop;
};

// Copies the bytes described by `copy` and returns how many were copied: fewer than the
// length only when `in` ends first. Fails with the read or write error (ENOSPC, EDQUOT, EIO,
// ...) or ECONNABORTED; the bytes written until then stay in `out`.
Result<int64_t> copyFileBytes(const FileCopy& copy);

// Feeds `length` bytes of `in` from inOffset (below 0: to its end) to the hashers through
// the buffer (one is made when it is empty); returns how many were read. Fails with the read
// error or ECONNABORTED as above.
Result<int64_t> hashFileBytes(int in, int64_t inOffset, int64_t length, std::span<char> buffer,
                              std::span<util::Hasher* const> hashers,
                              const std::function<bool()>& stop = {});

}  // namespace hollin::store
