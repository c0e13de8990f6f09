#include "accounts/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace hollin::accounts {
namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  // Closes now, so the caller sees the error of close(2).
  int reset() {
    int rc = 0;
    if (fd_ >= 0) {
      rc = ::close(fd_);
      fd_ = -1;
    }
    return rc;
  }

 private:
  int fd_;
};

// Removes the temporary file unless the rename happened.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Status replaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode,
                             const WriteFunction& writeFn) {
  const std::string folder = folderOf(path);
  std::string pattern = folder + "/." + baseOf(path) + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp creates the file with bits 0600, so a secret is never readable by others,
  // not even for a moment.
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(errorFromErrno(errno, "create temporary file for " + path));
  }
  const std::string tempPath(name.data());
  TempFileGuard guard(tempPath);

  if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) {
    return std::unexpected(errorFromErrno(errno, "set permissions of " + tempPath));
  }
  size_t done = 0;
  while (done < contents.size()) {
    const char* data = contents.data() + done;
    const size_t size = contents.size() - done;
    const ssize_t n = writeFn ? writeFn(fd.get(), data, size) : ::write(fd.get(), data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errorFromErrno(errno, "write " + tempPath));
    }
    if (n == 0) {
      return std::unexpected(errorFromErrno(EIO, "write " + tempPath));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(errorFromErrno(errno, "flush " + tempPath));
  }
  if (fd.reset() != 0) {
    return std::unexpected(errorFromErrno(errno, "close " + tempPath));
  }
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    return std::unexpected(errorFromErrno(errno, "replace " + path));
  }
  guard.release();
  // Make the rename itself durable; the data is in place either way, so a failure to flush
  // the folder is not reported.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) {
    ::fsync(dir.get());
  }
  return {};
}

}  // namespace hollin::accounts
