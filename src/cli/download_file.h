// The destination of a download: the body goes to a temporary file beside the named path and
// replaces it by one rename only when the whole body arrived, so a failed download leaves an
// existing file as it was. One download per object; not thread-safe.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "cli/fd_stream.h"
#include "util/error.h"

namespace hollin::cli {

class DownloadFile {
 public:
  // Creates the temporary file (".<name>.hollin-XXXXXX" in the destination's folder) with
  // the mode an existing file has, else 0666 less the file-creation mask. Fails when the
  // destination is a folder or its folder cannot take a new file.
  static Result<std::unique_ptr<DownloadFile>> create(const std::string& path);
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  std::ostream& stream() { return *stream_; }
  // Flushes the bytes to disk and renames the file into place.
  Status commit();

 private:
  DownloadFile(std::string path, std::string tempPath, int fd);

  std::string path_;
  std::string tempPath_;
  std::unique_ptr<FdOutputStream> stream_;
  bool committed_ = false;
};

}  // namespace hollin::cli
