// CopyObject, UploadPartCopy and RenameObject: the PUTs that take their bytes from another
// object of the same account instead of the body. Each call runs on its request's task; the
// byte copies run off the I/O threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "s3/answers/s3_errors.h"
#include "s3/ops/operations.h"

namespace hollin::s3 {

// Where a copy reads from.
struct CopySource {
  std::string bucket;
  std::string key;
};

// The "x-amz-copy-source" value: a trailing "?versionId=null" (the one version this store
// keeps) is dropped, the rest decoded as a URL query component (the raw text when that fails
// or gives nothing), one leading "/" dropped, and split at its first "/" into bucket and key,
// the key taken exactly as it is. Fails with InvalidArgument for another version id, without
// a bucket or a key ("Invalid bucket and key path \"%s\"" with the decoded text), and as
// validateS3ObjectKey for a key no bucket can hold.
S3Result<CopySource> parseCopySource(std::string_view header);

// CopyObject (partNumber 0) of the source named by "x-amz-copy-source" to call.key, or
// UploadPartCopy into that part of the open upload call.uploadId; answers the CopyObjectResult
// or CopyPartResult document. The bytes (all of them, or "x-amz-copy-source-range") go
// through a staging file that gets its metadata record before it is placed, so a failed or
// abandoned copy leaves the destination as it was. The source must be in one of the
// account's own buckets.
S3Status s3CopyObjectOrPart(const S3Call& call, const std::string& bucketMount, bool isFolder,
                            int64_t partNumber);

// RenameObject: moves the object named by "x-amz-rename-source" in the same bucket to
// call.key with its metadata, under the source conditions ("x-amz-rename-source-if-...") and
// the destination's write conditions, and removes the folders the move emptied. Answers 200
// with no body.
S3Status s3RenameObject(const S3Call& call, const std::string& bucketMount, bool isFolder);

}  // namespace hollin::s3
