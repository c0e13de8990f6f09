// Multipart uploads in progress, as files in the bucket: "tmp_multi"/<upload id>/ holds the
// upload record "info" (whose presence makes the upload exist), one file per part named by
// its number ("1".."10000"), and the assembly files of completions under way. Everything is
// resolved beneath the bucket directory without following links, and an upload id is checked
// before any path is built from it. Operations that end an upload (completion, abort) hold an
// exclusive lock on "info"; part placement holds a shared one. The locks are open file
// description locks, which network file systems honour, so several servers may share a store.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/bucket_dir.h"
#include "store/file_metadata.h"
#include "util/error.h"
#include "util/json.h"
#include "util/unique_fd.h"

namespace hollin::store {

inline constexpr std::string_view kMultipartFolder = "tmp_multi";
inline constexpr std::string_view kUploadRecordName = "info";
// getMultipartPath's part number for the upload record.
inline constexpr int64_t kUploadRecordPart = -1;

// Exactly 64 lower-case hex digits: the form upload ids are issued in.
bool validateUploadId(std::string_view uploadId);
// 1 to kMaxUploadParts.
bool validatePartNumber(int64_t partNumber);

// The bucket's "tmp_multi" folder, and one upload's folder in it.
std::string multipartFolder(std::string_view bucketMount);
// ENOENT when the id is not of the issued form: no upload can have it.
Result<std::string> uploadFolder(std::string_view bucketMount, std::string_view uploadId);

// The upload's record (kUploadRecordPart) or part file. ENOENT for an id not of the issued
// form (an unknown upload), EINVAL for a part number outside 1..10000.
Result<std::string> getMultipartPath(std::string_view bucketMount, std::string_view uploadId,
                                     int64_t partNumber);

// What an upload is for: stored in "info" as {"bucket","meta","object"}.
struct UploadRecord {
  std::string bucket;
  std::string object;
  util::Json meta = util::Json::object();  // the object's properties from the create request
  FileTime initiated{};                    // the record's modification time (read only)
};

// Creates the upload: its folder (0755, with "tmp_multi" when missing) and the record, written
// to a temporary file, flushed and renamed to "info" so the upload appears whole or not at
// all. A concurrent removeEmptyUploadFolders taking the new folder before the record is in it
// is survived by trying again. Fails with EINVAL for an id not of the issued form, EEXIST when
// the upload folder is there already, or the file system's error (ENOSPC, EDQUOT, EROFS...);
// on failure nothing of the upload is left.
Status createMultipartPath(std::string_view bucketMount, std::string_view uploadId,
                           const UploadRecord& record);

// The record of an open upload. ENOENT when there is none (unknown id, finished), EBADMSG
// when "info" does not hold a record with an object key.
Result<UploadRecord> readUploadRecord(std::string_view bucketMount, std::string_view uploadId);

// No error when the upload is open; ENOENT when it is not.
Status queryUploadExists(std::string_view bucketMount, std::string_view uploadId);

// The names in "tmp_multi" that are upload ids (none when the folder is missing), in no
// particular order.
Result<std::vector<std::string>> listUploadIds(std::string_view bucketMount);

// Removes the empty folders in "tmp_multi" not changed in the last minute (plain rmdir, which
// leaves any folder that still holds a record or part; a younger one may be a create's that has
// no record yet); failures are ignored. Run in the background after a create.
void removeEmptyUploadFolders(std::string_view bucketMount);

enum class LockMode { shared, exclusive };
enum class LockWait { wait, noWait };

// A lock on one open upload, held until destruction. Acquiring fails with ENOENT when the
// upload is not open, including when it was finished (completed or aborted, by another
// request or server) while this one waited for the lock; with EWOULDBLOCK when the lock is
// taken and noWait was asked. With LockWait::wait the call blocks while another holder works
// (a completion copies whole parts): run it off the I/O threads. Move-only.
class UploadLock {
 public:
  [[nodiscard]] static Result<UploadLock> acquire(std::string_view bucketMount,
                                                  std::string_view uploadId, LockMode mode,
                                                  LockWait wait = LockWait::wait);

  const BucketDir& bucket() const { return bucket_; }
  const std::string& uploadId() const { return uploadId_; }
  const std::string& folder() const { return folder_; }
  LockMode mode() const { return mode_; }

 private:
  UploadLock(BucketDir bucket, util::UniqueFd info, std::string uploadId, std::string folder,
             LockMode mode)
      : bucket_(std::move(bucket)),
        info_(std::move(info)),
        uploadId_(std::move(uploadId)),
        folder_(std::move(folder)),
        mode_(mode) {}

  BucketDir bucket_;
  util::UniqueFd info_;  // closing it releases the lock
  std::string uploadId_;
  std::string folder_;
  LockMode mode_;
};

// Moves a fully written and flushed staged file (with its metadata set) onto the part's name,
// replacing an earlier upload of the same part whole, under a shared lock so that it cannot
// land in an upload that an abort or completion is removing. Fails with ENOENT for an unknown
// or finished upload, EINVAL for a part number outside 1..10000, EWOULDBLOCK (noWait) while a
// completion or abort holds the upload, or the rename's error.
Status placeUploadPart(std::string_view bucketMount, std::string_view uploadId, int64_t partNumber,
                       const std::string& stagingPath, LockWait wait = LockWait::wait);

// One stored part as ListParts shows it.
struct UploadPart {
  int64_t number = 0;
  int64_t size = 0;
  FileTime lastModified{};
  std::string etag;                              // as stored, without quotes
  std::map<std::string, std::string> checksums;  // "ChecksumCRC32" -> base64, as stored
};

struct PartListing {
  std::vector<UploadPart> parts;
  bool truncated = false;
  int64_t nextMarker = 0;  // the last number listed, when truncated
};

// The upload's part files with numbers above `marker`, in ascending order (gaps in the
// numbering are skipped, not an end), at most maxParts of them. An upload without parts
// gives an empty list. ENOENT when the upload is not open.
Result<PartListing> listUploadParts(std::string_view bucketMount, std::string_view uploadId,
                                    int64_t marker, int64_t maxParts);

// Removes every entry of the locked upload's folder (parts, also after gaps, and assembly
// files left by failed or interrupted completions), then its record and the folder. The
// record goes last, so an upload whose removal failed half-way is still open and can be
// removed again. Requires an exclusive lock. Fails with the first removal error (the record
// then stays); a folder that cannot be removed afterwards is left to the cleanup.
Status removeUpload(const UploadLock& lock);

// Aborts an upload: takes the exclusive lock and removes it. ENOENT when it is not open,
// EWOULDBLOCK (noWait) while another request completes or aborts it.
Status abortMultipartUpload(std::string_view bucketMount, std::string_view uploadId,
                            LockWait wait = LockWait::wait);

}  // namespace hollin::store
