// The S3 router: the one entry of every S3 request, network or in-process. It tries a
// website publication, authenticates, installs the account's logging hooks, forwards proxy
// accounts and dispatches by level, method and sub-resource. Keeps no state between
// requests; safe to run on many tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/larder_access.h"
#include "s3/answers/server_writer.h"
#include "s3/body/aws_chunked.h"
#include "s3/http_types.h"
#include "s3/larder.h"
#include "util/error.h"

namespace hollin::s3 {

struct FormUpload;

enum class S3Level { Server, Bucket, Object };

// What the router does with an authenticated request.
enum class S3Op {
  // Operations.
  ListBuckets,
  CreateBucket,
  DeleteBucket,
  HeadBucket,
  ListObjects,
  ListObjectVersions,
  ListMultipartUploads,
  BatchDeleteObjects,
  GetObject,
  HeadObject,
  GetObjectAttributes,
  UploadMaybeMulti,
  DeleteObject,
  CreateMultipartUpload,
  CompleteMultipartUpload,
  AbortMultipartUpload,
  ListParts,
  GetAcl,
  PutAcl,
  PutBucketCors,
  GetBucketCors,
  DeleteBucketCors,
  PostObject,
  GetBucketLifecycleConfiguration,
  GetBucketEncryption,
  GetBucketWebsite,
  GetBucketReplication,
  GetObjectLockConfiguration,
  GetBucketOwnershipControls,
  GetBucketNotificationConfiguration,
  GetBucketLogging,
  GetBucketRequestPayment,
  GetBucketAccelerateConfiguration,
  PutBucketTagging,
  GetBucketTagging,
  DeleteBucketTagging,
  PutObjectTagging,
  GetObjectTagging,
  DeleteObjectTagging,
  // Fixed answers.
  GetLocation,
  GetVersioning,
  // Refusals, each with its error row.
  AclNotSupported,   // AccessControlListNotSupported: ACLs that grant more than the owner's
  AccessDenied,      // policy and publicaccessblock
  MethodNotAllowed,  // a read-only account changing something
  InvalidBucketName,
  NotImplemented,  // every sub-resource, method or level not served, before anything runs
  // Logged only; nothing is written.
  Nothing,
};

struct S3Route {
  S3Op op = S3Op::Nothing;
  S3Level level = S3Level::Server;
  std::string method;       // upper-cased
  std::string subResource;  // lower-cased, empty when none
  std::string bucket;
  std::string key;       // at object level: everything after the bucket's "/", trailing "/" kept
  std::string uploadId;  // the query's first "uploadId", or empty
  std::string message;   // for refusals and Nothing: the text answered or logged
};

// Decides the route of an authenticated request from its method, decoded path and query,
// in the router's order: acl/policy refusals, server level, read-only refusal, bucket name,
// then the routing table. A sub-resource reaches only an operation that serves it, for the
// level and method given; any other is NotImplemented naming it, so no request with a
// sub-resource ever runs a plain operation (a DeleteBucket, a PutObject...). Pure; safe from
// any thread.
S3Route routeS3(const Request& request, bool readonly);

// Serves one S3 request. Returns the account that signed it, or nothing (publications,
// authentication failures). Unexpected failures (C++ exceptions) inside routing and the
// operations are answered as InternalError; the server keeps running.
std::optional<accounts::LarderAccess> handleS3(Larder& larder, ServerWriter& out, Request& request);

// The part of handleS3 after the account is known and is not a proxy: sub-resource
// refusals, then the route and its operation, under the InternalError catcher. Also the seam
// for serving a request as a given account.
// signing is what checks the chunk signatures of a signed streaming body, or null; form is
// a browser form upload read up to its file part, or null.
void serveS3ForAccount(Larder& larder, ServerWriter& out, const accounts::LarderAccess& account,
                       Request& request, const ChunkSigningInputs* signing = nullptr,
                       FormUpload* form = nullptr);

}  // namespace hollin::s3
