// The only way to write an object: a file with a random name in the bucket's "staging"
// folder, written and given its metadata there, then flushed and renamed into the key's
// layer by commit(). If commit never succeeds, the destructor removes the file. One owner at
// a time (move-only); not shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/object_files.h"
#include "util/error.h"
#include "util/json.h"
#include "util/unique_fd.h"

namespace hollin::store {

class StagingFile {
 public:
  // Makes "staging" in the bucket directory on demand (0755) and creates a new file there
  // (0666 before the file-creation mask), open for writing.
  [[nodiscard]] static Result<StagingFile> create(const std::string& bucketMount);

  // A staging entry that is a second name of the existing file `path` of the bucket (a
  // regular file, not a link), so that commit() moves that file to a key while its old name
  // stays until the caller removes it. Nothing is open: fd() is -1. On failure nothing is
  // left.
  [[nodiscard]] static Result<StagingFile> linkFrom(const std::string& bucketMount,
                                                    const std::string& path);

  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  StagingFile(const StagingFile&) = delete;
  ~StagingFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Writes the metadata record on the staged file, so it arrives together with the data.
  Status setMetadata(const util::Json& meta);

  // Flushes the file to disk, closes it and places it at the key through createObjectFrom
  // (with its collision handling and the caller's write conditions). Returns the final path.
  // On failure the staged file is still removed by the destructor.
  Result<std::string> commit(std::string_view bucketMount, std::string_view key,
                             const PutCondition& condition = {});

  // Flushes and closes the file and moves it onto a part of an open multipart upload,
  // replacing an earlier upload of that part whole (placeUploadPart: ENOENT when the upload
  // is not open). May wait while a completion or abort holds the upload: run it off the I/O
  // threads.
  Status commitPart(std::string_view bucketMount, std::string_view uploadId, int64_t partNumber);

 private:
  StagingFile(util::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  util::UniqueFd fd_;
  std::string path_;
  bool committed_ = false;
};

// The bucket's staging folder.
std::string stagingDirectory(std::string_view bucketMount);

}  // namespace hollin::store
