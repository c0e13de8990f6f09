// The S3 operations the router dispatches to, one per S3 action. Each runs on its request's
// task, answers through call.out and keeps no state between requests.
#pragma once

#include <cstdint>
#include <string_view>

#include "accounts/larder_access.h"
#include "s3/aws_chunked.h"
#include "s3/http_types.h"
#include "s3/larder.h"
#include "s3/server_writer.h"

namespace hollin::s3 {

// What the router hands to an operation. References and views are borrowed for the call.
struct S3Call {
  Larder& larder;
  ServerWriter& out;
  const accounts::LarderAccess& account;
  Request& request;
  std::string_view bucket;    // empty at server level
  std::string_view key;       // empty at server and bucket level
  std::string_view uploadId;  // the query's first "uploadId", or empty
  int64_t size = -1;          // the declared body length, -1 when unknown
  // Checks the chunk signatures of a signed streaming body; null unless the request was
  // signed with a version-4 Authorization header.
  const ChunkSigningInputs* signing = nullptr;
};

// Answers NotImplemented naming the operation, for operations not built yet.
void answerNotImplemented(const S3Call& call, std::string_view name);

// Server level.
void s3ListBuckets(const S3Call& call);
// Bucket level.
void s3CreateBucket(const S3Call& call);
void s3DeleteBucket(const S3Call& call);
void s3HeadBucket(const S3Call& call);
void s3ListObjects(const S3Call& call);
void s3ListObjectVersions(const S3Call& call);
void s3ListMultipartUploads(const S3Call& call);
void s3BatchDeleteObjects(const S3Call& call);
// Object level.
void s3GetObject(const S3Call& call);
void s3HeadObject(const S3Call& call);
void s3GetObjectAttributes(const S3Call& call);
void s3UploadMaybeMulti(const S3Call& call);
void s3DeleteObject(const S3Call& call);
void s3CreateMultipartUpload(const S3Call& call);
void s3CompleteMultipartUpload(const S3Call& call);
void s3AbortMultipartUpload(const S3Call& call);
void s3ListParts(const S3Call& call);

}  // namespace hollin::s3
