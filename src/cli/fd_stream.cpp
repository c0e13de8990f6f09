/*
 * Moves bytes between a std::streambuf and a file descriptor with plain read and write calls.
 * Reads refill one buffer; small writes collect in a second one, which overflow, sync and the
 * destructor empty through flushOut, while writes of 64 KiB or more go directly to writeAll. Both
 * directions share lastError_, which keeps the first errno so that a later failure cannot hide the
 * cause.
 */
#include "cli/fd_stream.h"

#include <cerrno>
#include <unistd.h>

namespace hollin::cli {
namespace {

constexpr size_t kBufferSize = 64 * 1024;

}  // namespace

FdStreamBuf::FdStreamBuf(int fd, bool owned) : fd_(fd), owner_(owned ? fd : -1) {}

// Members are destroyed after this body, so owner_ still holds the descriptor open for the last
// flush. Its result is dropped here; a caller that needs it must flush earlier.
FdStreamBuf::~FdStreamBuf() { flushOut(); }

FdStreamBuf::int_type FdStreamBuf::underflow() {
  if (gptr() != nullptr && gptr() < egptr()) {
    return traits_type::to_int_type(*gptr());
  }
  if (inBuf_.empty()) {
    inBuf_.resize(kBufferSize);
  }
  for (;;) {
    const ssize_t got = ::read(fd_, inBuf_.data(), inBuf_.size());
    if (got > 0) {
      setg(inBuf_.data(), inBuf_.data(), inBuf_.data() + got);
      return traits_type::to_int_type(*gptr());
    }
    // A signal came before any byte did, so the read is repeated and not taken for the end of
    // input.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && lastError_ == 0) {
      lastError_ = errno;
    }
    return traits_type::eof();
  }
}

bool FdStreamBuf::writeAll(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd_, data, size);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (lastError_ == 0) {
        lastError_ = errno;
      }
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool FdStreamBuf::flushOut() {
  if (pbase() == nullptr || pptr() == pbase()) {
    // With nothing buffered, an earlier failure still makes the flush fail.
    return lastError_ == 0;
  }
  const bool ok = writeAll(pbase(), static_cast<size_t>(pptr() - pbase()));
  setp(outBuf_.data(), outBuf_.data() + outBuf_.size());
  return ok;
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type ch) {
  if (outBuf_.empty()) {
    outBuf_.resize(kBufferSize);
    setp(outBuf_.data(), outBuf_.data() + outBuf_.size());
  } else if (!flushOut()) {
    return traits_type::eof();
  }
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

std::streamsize FdStreamBuf::xsputn(const char* data, std::streamsize count) {
  // Large writes skip the buffer.
  if (static_cast<size_t>(count) >= kBufferSize) {
    // Buffered bytes precede these in the stream, so they must go out first.
    if (!flushOut() || !writeAll(data, static_cast<size_t>(count))) {
      return 0;
    }
    return count;
  }
  return std::streambuf::xsputn(data, count);
}

int FdStreamBuf::sync() { return flushOut() ? 0 : -1; }

}  // namespace hollin::cli
