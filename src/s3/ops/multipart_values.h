// What the multipart operations share: the bucket they work in, the resource their failures
// name, and the checksums a client announces for the object to come. Pure but for the bucket
// lookup; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "s3/answers/s3_errors.h"
#include "s3/http_types.h"
#include "s3/ops/operations.h"
#include "util/error.h"
#include "util/json.h"

namespace hollin::s3 {

// The least size of every part of a completed upload but the last, as S3 has it: 5 MiB.
inline constexpr int64_t kMinUploadPartSize = 5 * 1024 * 1024;

// "/bucket/key", or "/bucket" for an empty key.
std::string uploadResource(const S3Call& call);

// The bucket's directory; NoSuchBucket (resource "/bucket") when it does not resolve.
S3Result<std::string> resolveUploadBucket(const S3Call& call);

// A store failure of an upload operation: a missing upload is NoSuchUpload, anything else as
// its errno says; the resource is the upload's.
S3Error uploadFailure(const S3Call& call, const Error& err, std::string step);

// Adds to an upload's properties what the request announces for the object's checksums and
// the object-level filter leaves out (they are expectations, checked when the upload
// completes, never stored unverified): "x-amz-checksum-type" as "checksum-type" and every
// "x-amz-checksum-NAME" value as "Checksum" + NAME in capitals.
void addAnnouncedChecksums(const Request& request, util::Json& meta);

}  // namespace hollin::s3
