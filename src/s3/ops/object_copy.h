// CopyObject, UploadPartCopy and RenameObject (operations.h): the PUTs that take their bytes
// from another object of the same account instead of the body, and the copy-source header
// they read. Each call runs on its request's task; the byte copies run off the I/O threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "s3/answers/s3_errors.h"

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

}  // namespace hollin::s3
