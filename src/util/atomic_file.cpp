#include "util/atomic_file.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <random>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/hex.h"
#include "util/secure_random.h"
#include "util/unique_fd.h"

namespace hollin::util {
namespace {

constexpr int kNameAttempts = 16;

// 16 hex digits. The name only has to be unique, not secret, so a failed generator falls back
// to the kernel's and then the library's.
std::string randomSuffix() {
  std::array<uint8_t, 8> bytes{};
  if (!fillSecureRandom(bytes)) {
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      std::random_device device;
      for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(device());
      }
    }
  }
  return encodeHex(bytes);
}

std::string joinName(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') {
    path += '/';
  }
  path += name;
  return path;
}

// Removes the temporary file unless the rename happened.
class TempFileGuard {
 public:
  TempFileGuard(int dirFd, std::string name) : dirFd_(dirFd), name_(std::move(name)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!name_.empty()) {
      ::unlinkat(dirFd_, name_.c_str(), 0);
    }
  }
  void release() { name_.clear(); }

 private:
  int dirFd_;
  std::string name_;
};

Status writeAll(int fd, std::string_view contents, const WriteFunction& writeFn,
                const std::string& tempPath) {
  size_t done = 0;
  while (done < contents.size()) {
    const char* data = contents.data() + done;
    const size_t size = contents.size() - done;
    const ssize_t n = writeFn ? writeFn(fd, data, size) : ::write(fd, data, size);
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
  return {};
}

// Renames `from` to `to` in one folder; with noReplace an existing `to` fails with EEXIST.
// Only the errno of the result is used.
Status placeFile(int dirFd, const std::string& from, const std::string& to, bool noReplace) {
  if (!noReplace) {
    if (::renameat(dirFd, from.c_str(), dirFd, to.c_str()) != 0) {
      return fail("", errno);
    }
    return {};
  }
  if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return fail("", errno);
  }
  // File systems without RENAME_NOREPLACE (NFS among them) still refuse a hard link onto an
  // existing name, atomically; the temporary name then goes.
  if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) {
    return fail("", errno);
  }
  ::unlinkat(dirFd, from.c_str(), 0);
  return {};
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Status writeFileAtomicallyAt(int dirFd, std::string_view folderPath, std::string_view name,
                             std::string_view contents, const AtomicWriteOptions& options) {
  const std::string path = joinName(folderPath, name);
  // A secret's file starts at 0600, so it is never readable by others, not even for a moment.
  const mode_t createMode = options.exactMode ? 0600 : options.mode;
  UniqueFd fd;
  std::string tempName;
  for (int attempt = 0; !fd && attempt < kNameAttempts; ++attempt) {
    tempName = "." + std::string(name) + ".tmp-" + randomSuffix();
    fd.reset(::openat(dirFd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      createMode));
    if (!fd && errno != EEXIST) {
      break;
    }
  }
  if (!fd) {
    return std::unexpected(errorFromErrno(errno, "create temporary file for " + path));
  }
  const std::string tempPath = joinName(folderPath, tempName);
  TempFileGuard guard(dirFd, tempName);

  if (options.exactMode && ::fchmod(fd.get(), options.mode) != 0) {
    return std::unexpected(errorFromErrno(errno, "set permissions of " + tempPath));
  }
  if (auto written = writeAll(fd.get(), contents, options.writeFn, tempPath); !written) {
    return written;
  }
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(errorFromErrno(errno, "flush " + tempPath));
  }
  if (fd.close() != 0) {
    return std::unexpected(errorFromErrno(errno, "close " + tempPath));
  }
  const std::string target(name);
  if (auto placed = placeFile(dirFd, tempName, target, options.noReplace); !placed) {
    return std::unexpected(errorFromErrno(placed.error().code, "replace " + path));
  }
  guard.release();
  // Makes the rename itself durable; the data is in place either way, so a failure to flush
  // the folder is not reported.
  ::fsync(dirFd);
  return {};
}

Status replaceFileAtomically(const std::string& path, std::string_view contents,
                             const AtomicWriteOptions& options) {
  const std::string folder = folderOf(path);
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    return std::unexpected(errorFromErrno(errno, "open folder of " + path));
  }
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  return writeFileAtomicallyAt(dir.get(), folder, name, contents, options);
}

}  // namespace hollin::util
