/*
 * Creates, reads, locks, lists and removes multipart uploads stored as folders in a bucket.
 * Functions that take an upload id check its form before building a path from it, then open the
 * bucket and work beneath it. An upload is open exactly as long as its record file is there, so
 * creation writes the record last and removal unlinks it last. Placing a part and aborting go
 * through UploadLock::acquire, which checks after locking that the record is still in place.
 * Listing and record reading take no lock, so they must cope with entries that change or vanish
 * under them.
 */
#include "store/multipart_files.h"

#include <algorithm>
#include <ctime>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/fs_ops.h"
#include "store/metadata_xattr.h"
#include "store/part_record.h"
#include "store/paths.h"
#include "util/atomic_file.h"

namespace hollin::store {
namespace {

constexpr mode_t kDirMode = 0755;
// A create loses its new folder to a racing cleanup only in the instant before the record's
// temporary file is in it; a few tries are plenty.
constexpr int kCreateAttempts = 8;
// The cleanup spares empty folders changed this recently: they may be a create's, made a
// moment before its record (also one of another server sharing the store).
constexpr time_t kFreshFolderSeconds = 60;

Error uploadError(int code, std::string_view uploadId, std::string_view what) {
  return Error{code, "upload " + std::string(uploadId) + ": " + std::string(what)};
}

// The canonical decimal form of a part number: no sign, no leading zero.
std::optional<int64_t> parsePartName(std::string_view name) {
  // The longest valid name, "10000", has five characters, which also keeps the sum below far from
  // overflow. Refusing a leading zero means "7" and "07" cannot both stand for part 7, so a
  // listing never shows a number twice.
  if (name.empty() || name.size() > 5 || name[0] == '0') {
    return std::nullopt;
  }
  int64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  // Five digits can still be too many: "10001" gets this far and is refused by the range check.
  return validatePartNumber(value) ? std::optional<int64_t>(value) : std::nullopt;
}

// The entries of an open directory except "." and "..".
Result<std::vector<std::string>> readNames(int dirFd, const std::string& path) {
  // The DIR needs a descriptor of its own because closedir closes it, while callers go on using
  // dirFd for their *at calls. The duplicate shares dirFd's read position, so a directory
  // descriptor can be read through here only once; a second call would start at the end.
  util::UniqueFd copy(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!copy) {
    return std::unexpected(errorFromErrno(errno, "open " + path));
  }
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) {
    return std::unexpected(errorFromErrno(errno, "open " + path));
  }
  (void)copy.release();  // the DIR owns it now
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) {
    return std::unexpected(errorFromErrno(err, "read " + path));
  }
  return names;
}

// O_DIRECTORY makes the open fail for anything but a directory, so the descriptor can serve
// readNames and the *at calls.
Result<util::UniqueFd> openDirectory(const BucketDir& bucket, const std::string& path) {
  return bucket.openFile(path, O_RDONLY | O_DIRECTORY);
}

// Reads from the descriptor's current position to the end. A short read is not taken as the end;
// only a read of 0 bytes is, and a read interrupted by a signal is repeated.
Result<std::string> readAll(int fd, const std::string& path) {
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errorFromErrno(errno, "read " + path));
    }
    if (n == 0) {
      return text;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

// Writes the record beside its final name and renames it there, so "info" is whole whenever
// it exists. The folder is opened beneath the bucket without following links. ENOENT when the
// folder vanished (a racing cleanup) before the record was made.
Status writeRecord(const BucketDir& bucket, const std::string& folder, std::string_view text) {
  auto dir = openDirectory(bucket, folder);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  return util::writeFileAtomicallyAt(dir->get(), folder, kUploadRecordName, text,
                                     {.mode = 0666, .noReplace = true});
}

}  // namespace

// The check that lets an id become a path component: 64 characters from 0-9 and a-f can hold
// neither "/" nor "..". Upper-case digits are refused, so an id has a single spelling and a single
// folder.
bool validateUploadId(std::string_view uploadId) {
  return uploadId.size() == 64 && std::all_of(uploadId.begin(), uploadId.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool validatePartNumber(int64_t partNumber) {
  return partNumber >= 1 && partNumber <= kMaxUploadParts;
}

std::string multipartFolder(std::string_view bucketMount) {
  return joinPath({bucketMount, kMultipartFolder});
}

Result<std::string> uploadFolder(std::string_view bucketMount, std::string_view uploadId) {
  if (!validateUploadId(uploadId)) {
    return std::unexpected(uploadError(ENOENT, "", "no upload has this id"));
  }
  return joinPath({bucketMount, kMultipartFolder, uploadId});
}

Result<std::string> getMultipartPath(std::string_view bucketMount, std::string_view uploadId,
                                     int64_t partNumber) {
  auto folder = uploadFolder(bucketMount, uploadId);
  if (!folder) {
    return folder;
  }
  // Tested before the range check, which would refuse the record's number -1.
  if (partNumber == kUploadRecordPart) {
    return joinPath({*folder, kUploadRecordName});
  }
  if (!validatePartNumber(partNumber)) {
    return std::unexpected(uploadError(EINVAL, uploadId, "part number must be from 1 to 10000"));
  }
  // to_string writes no sign or leading zero, the one form parsePartName accepts when the folder
  // is listed.
  return joinPath({*folder, std::to_string(partNumber)});
}

// Makes the folder, then the record in it, and starts again when the folder disappears between the
// two steps. For example, if the cleanup removes the folder after makeDir, writeRecord gives
// ENOENT and the next pass makes the folder anew.
Status createMultipartPath(std::string_view bucketMount, std::string_view uploadId,
                           const UploadRecord& record) {
  // Checked here with EINVAL because uploadFolder answers ENOENT, which suits looking up an id but
  // not creating one.
  if (!validateUploadId(uploadId)) {
    return std::unexpected(uploadError(EINVAL, uploadId, "malformed upload id"));
  }
  auto bucket = BucketDir::open(bucketMount);
  if (!bucket) {
    return std::unexpected(bucket.error());
  }
  const std::string parent = multipartFolder(bucket->path());
  const std::string folder = joinPath({parent, uploadId});
  // A meta value that is not an object is stored as an empty one, so the record keeps the shape
  // readUploadRecord expects.
  const util::Json json = {{"bucket", record.bucket},
                           {"meta", record.meta.is_object() ? record.meta : util::Json::object()},
                           {"object", record.object}};
  const std::string text = util::dumpJson(json);
  Status status;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if (status = bucket->makeDirAll(parent, kDirMode); !status) {
      return status;
    }
    status = bucket->makeDir(folder, kDirMode);
    // Only our own earlier attempt can have made this folder: the id is new.
    if (!status && !(attempt > 0 && status.error().code == EEXIST)) {
      return status;
    }
    status = writeRecord(*bucket, folder, text);
    // Only ENOENT, the vanished folder, is worth another pass. Success and other errors, such as a
    // full disk, end the loop at once.
    if (status || status.error().code != ENOENT) {
      break;
    }
  }
  // Reached with an error other than ENOENT, or after the last attempt met ENOENT too. A folder
  // that was already there on the first attempt returned EEXIST above, so another upload's folder
  // is not removed here.
  if (!status) {
    (void)bucket->removeDir(folder);
    return std::unexpected(withContext(status.error(), "create upload"));
  }
  return {};
}

Result<UploadRecord> readUploadRecord(std::string_view bucketMount, std::string_view uploadId) {
  auto path = getMultipartPath(bucketMount, uploadId, kUploadRecordPart);
  if (!path) {
    return std::unexpected(path.error());
  }
  auto bucket = BucketDir::open(bucketMount);
  if (!bucket) {
    return std::unexpected(bucket.error());
  }
  auto file = bucket->openFile(*path, O_RDONLY);
  if (!file) {
    return std::unexpected(file.error());
  }
  // Taken from the open descriptor rather than the path, so the time and the text read next belong
  // to the same file.
  auto info = statFd(file->get(), *path);
  if (!info) {
    return std::unexpected(info.error());
  }
  auto text = readAll(file->get(), *path);
  if (!text) {
    return std::unexpected(text.error());
  }
  auto json = util::parseJson(*text);
  // The object key is what makes a record usable, so a record without one counts as damaged. A
  // missing or malformed "meta" is tolerated below and leaves the default empty object.
  if (!json || !json->is_object() || util::jsonString(*json, "object").empty()) {
    return std::unexpected(uploadError(EBADMSG, uploadId, "damaged upload record"));
  }
  UploadRecord record;
  record.bucket = util::jsonString(*json, "bucket");
  record.object = util::jsonString(*json, "object");
  if (auto meta = json->find("meta"); meta != json->end() && meta->is_object()) {
    record.meta = *meta;
  }
  record.initiated = modificationTime(*info);
  return record;
}

// Looks only at the record's directory entry and never reads it, so an upload with a damaged
// record still counts as open here while readUploadRecord fails with EBADMSG.
Status queryUploadExists(std::string_view bucketMount, std::string_view uploadId) {
  auto path = getMultipartPath(bucketMount, uploadId, kUploadRecordPart);
  if (!path) {
    return std::unexpected(path.error());
  }
  auto bucket = BucketDir::open(bucketMount);
  if (!bucket) {
    return std::unexpected(bucket.error());
  }
  auto info = bucket->lstat(*path);
  if (!info) {
    return std::unexpected(info.error());
  }
  // lstat does not follow links, so a link or folder at the record's name is not taken for an open
  // upload.
  if (!S_ISREG(info->st_mode)) {
    return std::unexpected(uploadError(ENOENT, uploadId, "no upload record"));
  }
  return {};
}

Result<std::vector<std::string>> listUploadIds(std::string_view bucketMount) {
  auto bucket = BucketDir::open(bucketMount);
  if (!bucket) {
    return std::unexpected(bucket.error());
  }
  const std::string folder = multipartFolder(bucket->path());
  auto dir = openDirectory(*bucket, folder);
  if (!dir) {
    // No multipart folder means no upload was ever begun here or none is left, which is an empty
    // list and not a failure.
    if (dir.error().code == ENOENT) {
      return std::vector<std::string>{};
    }
    return std::unexpected(dir.error());
  }
  auto names = readNames(dir->get(), folder);
  if (!names) {
    return names;
  }
  // Filters by the form of the name alone. A listed id may have no record, because its create is
  // still under way or its folder outlived its removal, so callers must expect ENOENT when they
  // look it up.
  std::erase_if(*names, [](const std::string& name) { return !validateUploadId(name); });
  return names;
}

void removeEmptyUploadFolders(std::string_view bucketMount) {
  auto bucket = BucketDir::open(bucketMount);
  if (!bucket) {
    return;
  }
  const std::string folder = multipartFolder(bucket->path());
  auto dir = openDirectory(*bucket, folder);
  if (!dir) {
    return;
  }
  auto names = readNames(dir->get(), folder);
  if (!names) {
    return;
  }
  const time_t now = ::time(nullptr);
  // Folders are not checked for emptiness first: the removal below fails on one that has entries,
  // so a record arriving at the last moment keeps its folder. With a limit of 60 seconds, a folder
  // changed at 1000 is spared at 1059 and tried at 1060; one dated in the future gives a negative
  // age and is spared as well.
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || now - st.st_mtime < kFreshFolderSeconds) {
      continue;
    }
    (void)::unlinkat(dir->get(), name.c_str(), AT_REMOVEDIR);
  }
}

// Opens the record, locks it, then checks that the locked file is still the record. The check has
// to follow the lock, since the upload may be finished at any moment until the lock is granted.
// Each early return closes the descriptor and with it gives up the lock.
Result<UploadLock> UploadLock::acquire(std::string_view bucketMount, std::string_view uploadId,
                                       LockMode mode, LockWait wait) {
  auto folder = uploadFolder(bucketMount, uploadId);
  if (!folder) {
    return std::unexpected(folder.error());
  }
  auto bucket = BucketDir::open(bucketMount);
  if (!bucket) {
    return std::unexpected(bucket.error());
  }
  const std::string infoPath = joinPath({*folder, kUploadRecordName});
  // Opened for reading and writing because a write lock needs a writable descriptor and a read
  // lock a readable one.
  auto info = bucket->openFile(infoPath, O_RDWR);
  if (!info) {
    return std::unexpected(info.error());
  }
  // Zero-initialised on purpose: start 0 and length 0 cover the whole file, and open file
  // description locks require l_pid to be 0.
  struct flock lock {};
  lock.l_type = mode == LockMode::exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  const int command = wait == LockWait::wait ? F_OFD_SETLKW : F_OFD_SETLK;
  while (::fcntl(info->get(), command, &lock) != 0) {
    if (errno == EINTR) {
      continue;
    }
    // Without waiting, a conflicting lock is reported as either of these codes; callers see the
    // single code EWOULDBLOCK.
    if (errno == EAGAIN || errno == EACCES) {
      return std::unexpected(uploadError(EWOULDBLOCK, uploadId, "busy with another request"));
    }
    return std::unexpected(errorFromErrno(errno, "lock " + infoPath));
  }
  // Whoever held the lock before may have finished the upload: its record is then unlinked
  // (or, on a file system that shows it late, no longer the file at the record's name).
  auto held = statFd(info->get(), infoPath);
  auto named = bucket->lstat(infoPath);
  if (!held || !named || held->st_nlink == 0 || held->st_ino != named->st_ino ||
      held->st_dev != named->st_dev) {
    return std::unexpected(uploadError(ENOENT, uploadId, "finished by another request"));
  }
  // Moving the descriptor keeps the lock, which belongs to the open file and not to this function.
  return UploadLock(std::move(*bucket), std::move(*info), std::string(uploadId), std::move(*folder),
                    mode);
}

// The path is built first, so a malformed id or a part number such as 0 is refused without waiting
// for the lock. The lock lives until the rename has returned; shared mode lets several parts be
// placed at once while keeping removal out.
Status placeUploadPart(std::string_view bucketMount, std::string_view uploadId, int64_t partNumber,
                       const std::string& stagingPath, LockWait wait) {
  auto path = getMultipartPath(bucketMount, uploadId, partNumber);
  if (!path) {
    return std::unexpected(path.error());
  }
  auto lock = UploadLock::acquire(bucketMount, uploadId, LockMode::shared, wait);
  if (!lock) {
    return std::unexpected(lock.error());
  }
  return lock->bucket().rename(stagingPath, *path);
}

Result<PartListing> listUploadParts(std::string_view bucketMount, std::string_view uploadId,
                                    int64_t marker, int64_t maxParts) {
  // Asked separately because a folder can exist without a record, and such a folder is not an open
  // upload.
  if (auto open = queryUploadExists(bucketMount, uploadId); !open) {
    return std::unexpected(open.error());
  }
  auto bucket = BucketDir::open(bucketMount);
  if (!bucket) {
    return std::unexpected(bucket.error());
  }
  // Dereferenced without a test because queryUploadExists has already refused an id of the wrong
  // form.
  const std::string folder = *uploadFolder(bucket->path(), uploadId);
  auto dir = openDirectory(*bucket, folder);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  auto names = readNames(dir->get(), folder);
  if (!names) {
    return std::unexpected(names.error());
  }
  std::vector<int64_t> numbers;
  for (const std::string& name : *names) {
    if (auto number = parsePartName(name); number && *number > marker) {
      numbers.push_back(*number);
    }
  }
  // Sorted as numbers because directory order is arbitrary and sorting by name would put "10"
  // before "2".
  std::sort(numbers.begin(), numbers.end());
  PartListing listing;
  for (int64_t number : numbers) {
    // Tested before the next part is opened, so a page that is exactly full with nothing after it
    // is not marked truncated. With parts 1, 2 and 5, marker 1 and maxParts 1, part 2 is listed,
    // part 5 sets truncated, and nextMarker becomes 2; a call with marker 2 then lists part 5.
    if (static_cast<int64_t>(listing.parts.size()) >= maxParts) {
      listing.truncated = true;
      break;
    }
    const std::string name = std::to_string(number);
    const std::string path = joinPath({folder, name});
    // A part replaced meanwhile is read whole through its own descriptor; one removed by an
    // abort is simply not listed.
    auto file = openBeneath(dir->get(), name, O_RDONLY);
    if (!file) {
      continue;
    }
    auto meta = getFileMetadata(file->get(), nullptr, path, name);
    if (!meta || meta->isFolder) {
      continue;
    }
    UploadPart part{number, meta->fileSize, meta->lastModified, meta->etag, {}};
    for (const auto& [key, value] : meta->props) {
      // The match is case-sensitive, so a property such as "checksum-type" is not taken for a
      // checksum value.
      if (key.starts_with("Checksum")) {
        part.checksums.emplace(key, value);
      }
    }
    listing.parts.push_back(std::move(part));
  }
  if (listing.truncated && !listing.parts.empty()) {
    listing.nextMarker = listing.parts.back().number;
  }
  return listing;
}

Status removeUpload(const UploadLock& lock) {
  const BucketDir& bucket = lock.bucket();
  const std::string& folder = lock.folder();
  auto dir = openDirectory(bucket, folder);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  auto names = readNames(dir->get(), folder);
  if (!names) {
    return std::unexpected(names.error());
  }
  Status status;
  for (const std::string& name : *names) {
    if (name == kUploadRecordName) {
      continue;
    }
    // unlinkat never follows a link: a planted link is removed itself, not its target.
    int rc = ::unlinkat(dir->get(), name.c_str(), 0);
    // unlinkat reports EISDIR for a folder, which needs AT_REMOVEDIR; that removes it only when it
    // is empty.
    if (rc != 0 && errno == EISDIR) {
      rc = ::unlinkat(dir->get(), name.c_str(), AT_REMOVEDIR);
    }
    // An entry that is already gone counts as removed. The first real error is kept and the loop
    // goes on, so one stubborn entry does not keep the others from being deleted.
    if (rc != 0 && errno != ENOENT && status) {
      status = std::unexpected(errorFromErrno(errno, "remove " + joinPath({folder, name})));
    }
  }
  if (!status) {
    return status;
  }
  // This is the step that ends the upload. Requests waiting for the lock hold the unlinked file
  // open, and acquire then finds it without a name and gives them ENOENT.
  if (::unlinkat(dir->get(), std::string(kUploadRecordName).c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(
        errorFromErrno(errno, "remove " + joinPath({folder, kUploadRecordName})));
  }
  (void)bucket.removeDir(folder);
  return {};
}

// The lock is held until removeUpload has returned, so no part can be placed while the folder is
// being emptied. Of two aborts at once, the one that gets the lock second finds the record gone
// and fails with ENOENT.
Status abortMultipartUpload(std::string_view bucketMount, std::string_view uploadId,
                            LockWait wait) {
  auto lock = UploadLock::acquire(bucketMount, uploadId, LockMode::exclusive, wait);
  if (!lock) {
    return std::unexpected(lock.error());
  }
  return removeUpload(*lock);
}

}  // namespace hollin::store
