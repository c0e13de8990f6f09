/*
 * Copies or hashes a byte range between open files. A copy without hashers starts in the kernel,
 * and when the kernel refuses, the buffered loop takes over at the same point. The count of bytes
 * done links the two: it is added to both base offsets, so nothing is repeated or skipped. Hashing
 * goes straight to the buffered loop, since the bytes must pass through user space.
 */
#include "store/file_copy.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "store/fs_ops.h"

namespace hollin::store {
namespace {

constexpr size_t kOwnBufferSize = 1048576;
// Large enough that a clone takes few calls, small enough that a departed requester is
// noticed within a fraction of a second.
constexpr int64_t kKernelChunk = 64 * 1048576;

// These codes mean that this way of copying is unavailable for the given files, for example EXDEV
// across file systems, so the buffer is worth trying. Others, such as ENOSPC, are returned as
// errors.
bool kernelCopyRefused(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
         err == ETXTBSY;
}

int64_t chunkOf(const FileCopy& copy, int64_t done, int64_t chunk) {
  // A length of 100 MiB gives kernel chunks of 64 and then 36 MiB; an open-ended copy asks for
  // full chunks until the input ends.
  return copy.length < 0 ? chunk : std::min(chunk, copy.length - done);
}

Error abandoned() { return Error{ECONNABORTED, "copy abandoned: the requester went away"}; }

Status writeAllAt(int fd, const std::string& path, const char* data, size_t size, off_t offset) {
  // pwrite may take only part of the data, so pointer, size and offset advance together until
  // nothing is left.
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errorFromErrno(errno, "write " + path));
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return {};
}

// The bytes from `done` on through the buffer, hashed on the way; written to copy.out
// unless it is -1.
Result<int64_t> copyThroughBuffer(const FileCopy& copy, int64_t done) {
  // Declared outside the branch because the span may point into it for the whole loop.
  std::vector<char> own;
  std::span<char> buffer = copy.buffer;
  if (buffer.empty()) {
    own.resize(kOwnBufferSize);
    buffer = own;
  }
  while (copy.length < 0 || done < copy.length) {
    if (copy.stop && copy.stop()) {
      return std::unexpected(abandoned());
    }
    const auto want = static_cast<size_t>(chunkOf(copy, done, static_cast<int64_t>(buffer.size())));
    const ssize_t n = ::pread(copy.in, buffer.data(), want, copy.inOffset + done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errorFromErrno(errno, "read error"));
    }
    if (n == 0) {
      break;
    }
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(buffer.data()),
                                         static_cast<size_t>(n));
    // Hashers see a chunk before it is written, so after a write error their state covers bytes
    // that may not be in the output.
    for (util::Hasher* hasher : copy.hashers) {
      hasher->update(bytes);
    }
    if (copy.out >= 0) {
      if (auto written = writeAllAt(copy.out, copy.outPath, buffer.data(), static_cast<size_t>(n),
                                    copy.outOffset + done);
          !written) {
        return std::unexpected(written.error());
      }
    }
    done += n;
  }
  return done;
}

}  // namespace

Result<int64_t> copyFileBytes(const FileCopy& copy) {
  int64_t done = 0;
  // Hashers must see every byte from the start, so their presence rules out the kernel path; the
  // buffered loop then begins at 0.
  bool inKernel = copy.hashers.empty();
  while (inKernel && (copy.length < 0 || done < copy.length)) {
    if (copy.stop && copy.stop()) {
      return std::unexpected(abandoned());
    }
    // Passing copies of the offsets makes the kernel advance these variables and leave the
    // descriptors' own positions alone.
    loff_t from = copy.inOffset + done;
    loff_t to = copy.outOffset + done;
    const ssize_t n = ::copy_file_range(copy.in, &from, copy.out, &to,
                                        static_cast<size_t>(chunkOf(copy, done, kKernelChunk)), 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (kernelCopyRefused(errno)) {
        inKernel = false;  // the rest goes through the buffer
        break;
      }
      return std::unexpected(errorFromErrno(errno, "copy into " + copy.outPath));
    }
    if (n == 0) {
      return done;
    }
    done += n;
  }
  if (inKernel) {
    return done;
  }

  return copyThroughBuffer(copy, done);
}

Result<int64_t> hashFileBytes(int in, int64_t inOffset, int64_t length, std::span<char> buffer,
                              std::span<util::Hasher* const> hashers,
                              const std::function<bool()>& stop) {
  // The values follow the field order of FileCopy; the output descriptor of -1 turns writing off.
  return copyThroughBuffer(FileCopy{in, inOffset, -1, "", 0, length, buffer, hashers, stop}, 0);
}

}  // namespace hollin::store
