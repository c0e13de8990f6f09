// Joining an upload's parts into its object: under the upload's exclusive lock the listed
// parts are copied in order into an assembly file of this attempt's own, the multipart ETag
// and the object's checksums are derived (from the parts' stored digests where they suffice,
// else from the bytes on the way), the object's metadata is set on the file, and the file is
// placed at the key like any staged object. Nothing here knows S3: failures are errno values.
// One Assembly belongs to one task.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/file_metadata.h"
#include "store/multipart_files.h"
#include "store/object_files.h"
#include "util/error.h"
#include "util/json.h"

namespace hollin::store {

// The multipart ETag: lower-case hex MD5 of the binary MD5s of the parts (each ETag that is
// 32 hex digits; others do not contribute), then "-" and the number of parts. Empty when no
// part contributed.
std::string multipartEtag(std::span<const std::string> partEtags);

// One part the completion names, in the order of the object.
struct ListedPart {
  int64_t number = 0;
  std::string etag;  // without quotes; empty: not checked
  // Values the client gave for this part, by lower-case algorithm ("crc32"); checked against
  // the part's stored or computed checksum of that algorithm.
  std::map<std::string, std::string> checksums;
};

struct AssemblyRequest {
  std::vector<ListedPart> parts;  // numbers strictly ascending, 1..10000
  // Lower-case algorithms known to createHasher. Full-object checksums cover the whole
  // object (CRCs are joined from the parts' stored CRCs when every part has one); composite
  // checksums are the digest of the parts' binary checksums followed by "-" and the count.
  std::vector<std::string> fullObject;
  std::vector<std::string> composite;
  // Every part but the last must hold at least this many bytes.
  int64_t minPartSize = 0;
  // The object's properties (content type, kept headers...); the assembly adds "etag",
  // "hollin-multi", "hollin-upload", "Checksum<ALGORITHM>" for every checksum computed,
  // "checksum-type" and, for each of those algorithms that every part has a value of, the
  // parts' values under kPartChecksumsKeyPrefix (left out when the file system cannot hold
  // the record with them), replacing members of those names.
  util::Json meta = util::Json::object();
  // Scratch for copies that must see the bytes (a pooled buffer); one is made when empty.
  std::span<char> buffer;
};

// An assembled object waiting to be placed. The assembly file is removed when the Assembly
// goes without having been placed. Requires: the lock it was made under outlives it.
class Assembly {
 public:
  Assembly(Assembly&& other) noexcept;
  Assembly& operator=(Assembly&&) = delete;
  Assembly(const Assembly&) = delete;
  ~Assembly();

  const std::string& path() const { return path_; }
  int64_t size() const { return size_; }
  const std::string& etag() const { return etag_; }
  const std::string& partRecord() const { return partRecord_; }
  // "FULL_OBJECT" when only full-object checksums were asked for, "COMPOSITE" when only
  // composite ones, else empty.
  const std::string& checksumType() const { return checksumType_; }
  // By upper-case algorithm ("CRC32"): base64, composite ones with "-<parts>".
  const std::map<std::string, std::string>& checksums() const { return checksums_; }
  // The metadata record already set on the file.
  const util::Json& meta() const { return meta_; }

  // Places the file at the key through the same placement as every object write (layers,
  // parent folders, write conditions, never through a link). On failure the file stays until
  // the Assembly goes; the upload is untouched.
  Result<std::string> place(std::string_view key, const PutCondition& condition = {});

 private:
  friend Result<Assembly> assembleUpload(const UploadLock& lock, const AssemblyRequest& request);
  explicit Assembly(const UploadLock& lock) : lock_(&lock) {}

  const UploadLock* lock_;
  std::string path_;
  int64_t size_ = 0;
  std::string etag_;
  std::string partRecord_;
  std::string checksumType_;
  std::map<std::string, std::string> checksums_;
  util::Json meta_;
  bool placed_ = false;
};

// Assembles the listed parts of the locked upload (requires the exclusive lock) into a new
// file "all-<random>" in the upload's folder, copying in the kernel (copy_file_range, which
// clones extents where the file system can) when no checksum needs the bytes, and flushes
// it with its metadata set. Fails, leaving the upload as it was and no assembly file, with:
// EINVAL for an empty or unordered part list, a part number outside 1..10000, or an
// algorithm createHasher does not know; ENOENT when a listed part has no file; EBADMSG when
// a listed ETag or part checksum differs from the part's; ERANGE when a part other than the
// last is shorter than minPartSize; or the file system's error (ENOSPC, EDQUOT, EIO...).
Result<Assembly> assembleUpload(const UploadLock& lock, const AssemblyRequest& request);

// The object at the key when it was completed from this upload (its metadata names the
// upload id): the answer to a repeated completion. ENOENT otherwise.
Result<FileMetadata> queryCompletedUpload(std::string_view bucketMount, std::string_view key,
                                          std::string_view uploadId);

}  // namespace hollin::store
