/*
 * Moves bytes between the standard stream classes and a descriptor, through buffers that are
 * allocated on first use. Interrupted and not-ready calls are retried in place, so callers see
 * data, the end of data or a lasting failure. Output passes through flushOut and writeAll, and
 * both directions share lastError_, which is not cleared once set.
 */
#include "cli/fd_stream.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace hollin::cli {
namespace {

constexpr size_t kBufferSize = 64 * 1024;

// A descriptor opened non-blocking by whoever shares it (a pipe from a shell, a terminal)
// answers EAGAIN while it is not ready: that is a wait, not an end or a failure.
bool waitUntilReady(int fd, short events) {
  // Poll also wakes on a hang-up or an error; returning true then lets the retried read or write
  // report the real outcome. The timeout of -1 waits without limit.
  pollfd ready{fd, events, 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool isNotReady(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

FdStreamBuf::FdStreamBuf(int fd, bool owned) : fd_(fd), owner_(owned ? fd : -1) {}

// The result of this last flush is lost, so a caller who must know it calls pubsync() first.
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
    if (got < 0 && (errno == EINTR || (isNotReady(errno) && waitUntilReady(fd_, POLLIN)))) {
      continue;
    }
    // A read of 0 bytes is a true end of file and leaves lastError_ alone.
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
      if (errno == EINTR || (isNotReady(errno) && waitUntilReady(fd_, POLLOUT))) {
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
  // With nothing pending this still reports an earlier failure, which is how pubsync() exposes a
  // failed read.
  if (pbase() == nullptr || pptr() == pbase()) {
    return lastError_ == 0;
  }
  const bool ok = writeAll(pbase(), static_cast<size_t>(pptr() - pbase()));
  // The buffer is emptied even after a failed write, so those bytes are not sent again.
  setp(outBuf_.data(), outBuf_.data() + outBuf_.size());
  return ok;
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type ch) {
  // Before the first character there is no put area, so this call creates it; later calls find it
  // full and must flush.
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
    // Pending bytes go out first to keep the order. A write of 65536 bytes goes straight to the
    // descriptor, one of 65535 is buffered.
    if (!flushOut() || !writeAll(data, static_cast<size_t>(count))) {
      return 0;
    }
    return count;
  }
  return std::streambuf::xsputn(data, count);
}

int FdStreamBuf::sync() {
  if (flushOut()) {
    return 0;
  }
  errno = lastError_;
  return -1;
}

}  // namespace hollin::cli
