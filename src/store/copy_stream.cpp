/*
 * Moves bytes from a reader to a writer through a buffer the caller owns. The core loop fills a
 * chunk, shows it to the callback and writes it out until nothing of it is left. The two file
 * functions wrap that loop for an open descriptor: they seek, put the descriptor behind a reader
 * or writer, copy, turn escaping exceptions into errors and close. The descriptor's own offset
 * carries the position between these steps, so the seek has to come before the copy.
 */
#include "store/copy_stream.h"

#include <errno.h>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

#include "store/fs_ops.h"
#include "util/format.h"

namespace hollin::store {
namespace {

// An offset of 0 or below makes no system call: the descriptor stays where it is and is not
// rewound to the start.
Status seekTo(int fd, const std::string& path, int64_t offset) {
  if (offset > 0 && ::lseek(fd, offset, SEEK_SET) < 0) {
    return std::unexpected(errorFromErrno(errno, "seek " + path));
  }
  return {};
}

Error unexpectedFailure(std::string_view what, const std::source_location& where) {
  return Error{0, util::formatText("%v @ %s", what, describeSourceLocation(where))};
}

}  // namespace

Result<size_t> FdReader::read(std::span<char> buf) {
  // A signal arriving before any byte was read gives EINTR; the read is then repeated, so callers
  // do not see that code as a failure.
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(errorFromErrno(errno, "read " + path_));
    }
  }
}

void FdWriter::startWritebackEarly() {
  // Asking for the current offset also tests whether the descriptor can seek. A pipe or socket
  // fails here, and early writeback simply stays off.
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at >= 0) {
    writeback_ = true;
    position_ = flushedTo_ = at;
  }
}

Result<size_t> FdWriter::write(std::span<const char> data) {
  constexpr int64_t kWritebackStep = 8 << 20;
  for (;;) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) {
      if (writeback_) {
        position_ += n;
        // With writes of 1 MiB, the eighth brings the distance to 8388608 bytes and starts
        // writeback. Moving flushedTo_ up afterwards keeps the next request from covering the same
        // range.
        if (position_ - flushedTo_ >= kWritebackStep) {
          // Only a hint: the final flush still makes the file durable, so failures are moot.
          (void)::sync_file_range(fd_, flushedTo_, position_ - flushedTo_, SYNC_FILE_RANGE_WRITE);
          flushedTo_ = position_;
        }
      }
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(errorFromErrno(errno, "write " + path_));
    }
  }
}

CopyOutcome copyStream(Writer& writer, util::Reader& reader, std::span<char> whole, int64_t limit,
                       const ChunkCallback& onChunk, BufferUse use) {
  CopyOutcome outcome;
  // Without this check an empty buffer would fill nothing, look like the end of the source and
  // report success with no byte copied.
  if (whole.empty()) {
    outcome.status = fail("copy: empty buffer");
    return outcome;
  }
  // A buffer of one byte cannot be halved: its first half would be empty and end the copy at once,
  // so it is used whole.
  const bool inTurn = use == BufferUse::HalvesInTurn && whole.size() >= 2;
  bool secondHalf = false;
  while (outcome.status && (limit <= 0 || outcome.written < limit)) {
    std::span<char> buffer = whole;
    if (inTurn) {
      buffer = secondHalf ? whole.subspan(whole.size() / 2) : whole.first(whole.size() / 2);
      secondHalf = !secondHalf;
    }
    size_t chunk = buffer.size();
    if (limit > 0) {
      chunk = std::min<uint64_t>(chunk, static_cast<uint64_t>(limit - outcome.written));
    }
    size_t filled = 0;
    // A reader may return fewer bytes than asked for, so reading goes on until the chunk is full.
    // With limit 10 and a 4-byte buffer the chunks are 4, 4 and 2.
    while (filled < chunk) {
      auto got = reader.read(buffer.subspan(filled, chunk - filled));
      if (!got) {
        outcome.status = fail(util::formatText("read error: %v", got.error()), got.error().code);
        outcome.readFailed = true;
        break;
      }
      if (*got == 0) {
        break;
      }
      filled += *got;
    }
    if (filled == 0) {
      break;
    }
    std::span<const char> data(buffer.data(), filled);
    if (onChunk) {
      onChunk(data);
    }
    while (!data.empty()) {
      auto put = writer.write(data);
      if (!put) {
        outcome.status = fail(util::formatText("write error: %v", put.error()), put.error().code);
        break;
      }
      // A sink that takes nothing without an error would keep this loop spinning, so it counts as
      // a failure.
      if (*put == 0) {
        outcome.status = fail("write error: short write");
        break;
      }
      outcome.written += static_cast<int64_t>(*put);
      data = data.subspan(*put);
    }
    if (filled < chunk) {
      break;  // the source ended
    }
  }
  return outcome;
}

Result<int64_t> writeFileContents(util::Reader& reader, util::UniqueFd file,
                                  const std::string& path, int64_t size, int64_t offset,
                                  std::span<char> buffer, std::source_location where) {
  CopyOutcome outcome;
  try {
    outcome.status = seekTo(file.get(), path, offset);
    if (outcome.status) {
      FdWriter writer(file.get(), path);
      outcome = copyStream(writer, reader, buffer, size);
    }
  } catch (const std::exception& e) {
    outcome.status = std::unexpected(unexpectedFailure(e.what(), where));
  } catch (...) {
    outcome.status = std::unexpected(unexpectedFailure("unknown exception", where));
  }
  // The flush runs after a failed copy too and must precede the close, which gives up the
  // descriptor. The copy's error is returned in preference to a flush error.
  Status synced = syncFd(file.get(), path);
  file.reset();
  if (!outcome.status) {
    return std::unexpected(outcome.status.error());
  }
  if (!synced) {
    return std::unexpected(synced.error());
  }
  return outcome.written;
}

Status readFileContents(Writer& writer, util::UniqueFd file, const std::string& path, int64_t size,
                        int64_t offset, std::span<char> buffer, std::source_location where) {
  Status status;
  try {
    status = seekTo(file.get(), path, offset);
    if (status) {
      FdReader reader(file.get(), path);
      status = copyStream(writer, reader, buffer, size).status;
    }
  } catch (const std::exception& e) {
    status = std::unexpected(unexpectedFailure(e.what(), where));
  } catch (...) {
    status = std::unexpected(unexpectedFailure("unknown exception", where));
  }
  file.reset();
  return status;
}

std::string describeSourceLocation(const std::source_location& where) {
  return util::formatText("%s (%s:%d)", where.function_name(), where.file_name(),
                          static_cast<int64_t>(where.line()));
}

}  // namespace hollin::store
