/*
 * Prepares a complete file under a random name in the bucket and then hands its path to
 * createObjectFrom or placeUploadPart, so readers of a key never meet a half-written object. Both
 * factories open the bucket, make the staging folder if needed and return an entry that owns its
 * name. That ownership lives in path_ and committed_: until a placement succeeds, the destructor
 * unlinks the path. Metadata has to be set before committing, because committing closes the
 * descriptor.
 */
#include "store/staging_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/bucket_dir.h"
#include "store/fs_ops.h"
#include "store/metadata_xattr.h"
#include "store/multipart_files.h"
#include "store/paths.h"

namespace hollin::store {

std::string stagingDirectory(std::string_view bucketMount) {
  return joinPath({bucketMount, "staging"});
}

namespace {

// EEXIST counts as success, so repeated and simultaneous callers can share one folder; other
// errors go back to the caller.
Result<std::string> makeStagingDirectory(const BucketDir& bucket) {
  const std::string dir = stagingDirectory(bucket.path());
  if (auto made = bucket.makeDir(dir, 0755); !made && made.error().code != EEXIST) {
    return std::unexpected(made.error());
  }
  return dir;
}

}  // namespace

Result<StagingFile> StagingFile::create(const std::string& bucketMount) {
  auto bucket = BucketDir::open(bucketMount);
  if (!bucket) {
    return std::unexpected(bucket.error());
  }
  auto dir = makeStagingDirectory(*bucket);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  const std::string path = joinPath({*dir, randomHexName()});
  // O_EXCL turns a name collision into an error instead of writing into another writer's staged
  // file.
  auto fd = bucket->openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  return StagingFile(std::move(*fd), path);
}

Result<StagingFile> StagingFile::linkFrom(const std::string& bucketMount, const std::string& path) {
  auto bucket = BucketDir::open(bucketMount);
  if (!bucket) {
    return std::unexpected(bucket.error());
  }
  auto dir = makeStagingDirectory(*bucket);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  // Only a regular file becomes an object: a link in the bucket is never placed at a key.
  auto info = bucket->lstat(path);
  if (!info) {
    return std::unexpected(info.error());
  }
  if (!S_ISREG(info->st_mode)) {
    return fail("\"" + path + "\" is not a regular file", S_ISLNK(info->st_mode) ? ELOOP : EINVAL);
  }
  const std::string staged = joinPath({*dir, randomHexName()});
  if (auto linked = bucket->link(path, staged); !linked) {
    return std::unexpected(linked.error());
  }
  return StagingFile(util::UniqueFd(), staged);
}

// The source is marked committed so that its destructor leaves the file alone; a moved-from string
// need not be empty, so path_ alone could not tell.
StagingFile::StagingFile(StagingFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      committed_(std::exchange(other.committed_, true)) {}

StagingFile::~StagingFile() {
  fd_.reset();
  if (!committed_ && !path_.empty()) {
    ::unlink(path_.c_str());
  }
}

Status StagingFile::setMetadata(const util::Json& meta) {
  return writeJsonMetaFd(fd_.get(), path_, meta);
}

Result<std::string> StagingFile::commit(std::string_view bucketMount, std::string_view key,
                                        const PutCondition& condition) {
  // An entry from linkFrom() has no descriptor and skips this step. For the others the flush comes
  // before the placement, so the key never names data that is still unwritten; a failed flush
  // leaves committed_ false and the destructor cleans up.
  if (fd_.valid()) {
    if (auto synced = syncFd(fd_.get(), path_); !synced) {
      return std::unexpected(synced.error());
    }
    fd_.reset();
  }
  auto placed = createObjectFrom(bucketMount, key, path_, condition);
  // A folder object is a directory: the staged file was not used and still goes.
  if (placed && !key.ends_with('/')) {
    committed_ = true;
  }
  return placed;
}

Status StagingFile::commitPart(std::string_view bucketMount, std::string_view uploadId,
                               int64_t partNumber) {
  if (fd_.valid()) {
    if (auto synced = syncFd(fd_.get(), path_); !synced) {
      return synced;
    }
    fd_.reset();
  }
  auto placed = placeUploadPart(bucketMount, uploadId, partNumber, path_);
  if (placed) {
    committed_ = true;
  }
  return placed;
}

}  // namespace hollin::store
