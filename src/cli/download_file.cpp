/*
 * Writes a download into a temporary file beside its destination and puts it in place only when
 * complete. create opens the temporary file, the caller writes to the stream, and commit syncs and
 * renames it; destruction without a successful commit unlinks it, leaving an existing destination
 * untouched.
 */
#include "cli/download_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace hollin::cli {

DownloadFile::DownloadFile(std::string path, std::string tempPath, int fd)
    : path_(std::move(path)),
      tempPath_(std::move(tempPath)),
      stream_(std::make_unique<FdOutputStream>(fd, true)) {}

DownloadFile::~DownloadFile() {
  stream_.reset();
  if (!committed_) {
    ::unlink(tempPath_.c_str());
  }
}

Result<std::unique_ptr<DownloadFile>> DownloadFile::create(const std::string& path) {
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  // Refused now, as the rename in commit would fail only after the whole download.
  if (exists && S_ISDIR(existing.st_mode)) {
    return std::unexpected(errorFromErrno(EISDIR, "open " + path));
  }
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "out/a.txt" this gives "out/.a.txt.hollin-XXXXXX"; sharing the folder keeps the rename
  // within one file system.
  std::string temp =
      (slash == std::string::npos ? std::string() : folder) + "." + name + ".hollin-XXXXXX";
  std::vector<char> templ(temp.begin(), temp.end());
  templ.push_back('\0');
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(errorFromErrno(errno, "open " + path));
  }
  temp.assign(templ.data());
  mode_t mode = existing.st_mode & 07777;
  if (!exists) {
    // umask can only be read by setting it, so it is put back at once; a mask of 022 gives mode
    // 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, mode);
  return std::unique_ptr<DownloadFile>(new DownloadFile(path, temp, fd));
}

Status DownloadFile::commit() {
  stream_->flush();
  const int fd = stream_->buffer().fd();
  if (!*stream_ || stream_->buffer().lastError() != 0) {
    return std::unexpected(errorFromErrno(stream_->buffer().lastError(), "write " + path_));
  }
  // Synced before the rename, so the final name does not appear ahead of its data.
  if (::fsync(fd) != 0) {
    return std::unexpected(errorFromErrno(errno, "write " + path_));
  }
  if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    return std::unexpected(errorFromErrno(errno, "rename to " + path_));
  }
  committed_ = true;
  return {};
}

}  // namespace hollin::cli
