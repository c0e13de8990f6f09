// Standard streams over a POSIX file descriptor, binary-safe and unbuffered by the C library:
// standard input when it is a pipe, the upload source and the download destination.
// One stream per thread.
#pragma once

#include <istream>
#include <ostream>
#include <streambuf>
#include <vector>

#include "util/unique_fd.h"

namespace hollin::cli {

// A stream buffer reading from or writing to one fd. When `owned`, the fd is closed on
// destruction. The errno of the first failed read or write is kept in lastError(). A failed
// read ends the data as the end of the file would; pubsync() tells them apart: once a read
// or write has failed it returns -1 with errno set to that failure.
class FdStreamBuf : public std::streambuf {
 public:
  FdStreamBuf(int fd, bool owned);
  ~FdStreamBuf() override;
  FdStreamBuf(const FdStreamBuf&) = delete;
  FdStreamBuf& operator=(const FdStreamBuf&) = delete;

  int fd() const { return fd_; }
  int lastError() const { return lastError_; }

 protected:
  int_type underflow() override;
  int_type overflow(int_type ch) override;
  int sync() override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;

 private:
  bool flushOut();
  bool writeAll(const char* data, size_t size);

  int fd_;
  util::UniqueFd owner_;  // holds fd_ when owned; closes it after the last flush
  int lastError_ = 0;
  std::vector<char> inBuf_;
  std::vector<char> outBuf_;
};

class FdInputStream : public std::istream {
 public:
  FdInputStream(int fd, bool owned) : std::istream(nullptr), buf_(fd, owned) { rdbuf(&buf_); }
  FdStreamBuf& buffer() { return buf_; }

 private:
  FdStreamBuf buf_;
};

class FdOutputStream : public std::ostream {
 public:
  FdOutputStream(int fd, bool owned) : std::ostream(nullptr), buf_(fd, owned) { rdbuf(&buf_); }
  FdStreamBuf& buffer() { return buf_; }

 private:
  FdStreamBuf buf_;
};

}  // namespace hollin::cli
