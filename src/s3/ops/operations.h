// The S3 operations the router dispatches to, one per S3 action. Each runs on its request's
// task, answers success through call.out and returns its failure, which the front door
// answers; none keeps state between requests.
#pragma once

#include <cstdint>
#include <string_view>

#include "accounts/larder_access.h"
#include "s3/answers/s3_errors.h"
#include "s3/answers/server_writer.h"
#include "s3/body/aws_chunked.h"
#include "s3/http_types.h"
#include "s3/larder.h"

namespace hollin::s3 {

struct FormUpload;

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
  // A browser form upload read up to its file part; null for every other request.
  FormUpload* form = nullptr;
};

// Server level.
S3Status s3ListBuckets(const S3Call& call);
// Bucket level.
S3Status s3CreateBucket(const S3Call& call);
S3Status s3DeleteBucket(const S3Call& call);
S3Status s3HeadBucket(const S3Call& call);
S3Status s3ListObjects(const S3Call& call);
S3Status s3ListObjectVersions(const S3Call& call);
S3Status s3ListMultipartUploads(const S3Call& call);
S3Status s3BatchDeleteObjects(const S3Call& call);
S3Status s3PutBucketCors(const S3Call& call);
S3Status s3GetBucketCors(const S3Call& call);
S3Status s3DeleteBucketCors(const S3Call& call);
// The one region (also of an object); NoSuchBucket for a missing bucket.
S3Status s3GetLocation(const S3Call& call);
// Versioning, never enabled.
S3Status s3GetVersioning(const S3Call& call);
// Reads of configurations the store never holds: S3's answer when none is set (a 404 code
// of the configuration, or its empty document); NoSuchBucket for a missing bucket.
S3Status s3GetBucketLifecycleConfiguration(const S3Call& call);
S3Status s3GetBucketEncryption(const S3Call& call);
S3Status s3GetBucketWebsite(const S3Call& call);
S3Status s3GetBucketReplication(const S3Call& call);
S3Status s3GetObjectLockConfiguration(const S3Call& call);
S3Status s3GetBucketOwnershipControls(const S3Call& call);
S3Status s3GetBucketNotificationConfiguration(const S3Call& call);
S3Status s3GetBucketLogging(const S3Call& call);
S3Status s3GetBucketRequestPayment(const S3Call& call);
S3Status s3GetBucketAccelerateConfiguration(const S3Call& call);
// The bucket's tags: NoSuchTagSet when it has none; a put of an empty set removes them.
S3Status s3PutBucketTagging(const S3Call& call);
S3Status s3GetBucketTagging(const S3Call& call);
S3Status s3DeleteBucketTagging(const S3Call& call);
// A browser form upload (call.form) of an object into the bucket.
S3Status s3PostObject(const S3Call& call);
// Object level.
S3Status s3GetObject(const S3Call& call);
S3Status s3HeadObject(const S3Call& call);
S3Status s3GetObjectAttributes(const S3Call& call);
// The object's tags, in its metadata record; a change leaves its bytes, ETag and time alone.
S3Status s3PutObjectTagging(const S3Call& call);
S3Status s3GetObjectTagging(const S3Call& call);
S3Status s3DeleteObjectTagging(const S3Call& call);
// Bucket or object level: the owner's full control, the only policy there is.
S3Status s3GetAcl(const S3Call& call);
S3Status s3PutAcl(const S3Call& call);
// PutObject: the body stored as the object (a folder object for a key ending in "/" or the
// folder content type), or appended at "x-amz-write-offset-bytes".
S3Status s3PutObject(const S3Call& call);
// UploadPart: the body stored as a part of the open upload call.uploadId.
S3Status s3UploadPart(const S3Call& call);
// CopyObject: the source named by "x-amz-copy-source" (in one of the account's own buckets)
// copied to call.key; answers the CopyObjectResult document. The bytes (all of them, or
// "x-amz-copy-source-range") go through a staging file that gets its metadata record before
// it is placed, so a failed or abandoned copy leaves the destination as it was.
S3Status s3CopyObject(const S3Call& call);
// UploadPartCopy: the same copy into a part of the open upload call.uploadId; answers the
// CopyPartResult document.
S3Status s3UploadPartCopy(const S3Call& call);
// RenameObject: moves the object named by "x-amz-rename-source" in the same bucket to
// call.key with its metadata, under the source conditions ("x-amz-rename-source-if-...") and
// the destination's write conditions, and removes the folders the move emptied. Answers 200
// with no body. A part of an upload is never renamed.
S3Status s3RenameObject(const S3Call& call);
S3Status s3DeleteObject(const S3Call& call);
S3Status s3CreateMultipartUpload(const S3Call& call);
S3Status s3CompleteMultipartUpload(const S3Call& call);
S3Status s3AbortMultipartUpload(const S3Call& call);
S3Status s3ListParts(const S3Call& call);

}  // namespace hollin::s3
