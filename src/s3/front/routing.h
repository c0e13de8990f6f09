// Which S3 operation a request asks for: its level (server, bucket, object), method and
// sub-resource looked up in one table. A route may also be a refusal of what is asked, with
// its message. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "s3/http_types.h"

namespace hollin::s3 {

enum class S3Level { Server, Bucket, Object };

// What a request asks for.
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
  PutObject,
  UploadPart,
  CopyObject,
  UploadPartCopy,
  RenameObject,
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
  GetLocation,
  GetVersioning,
  // Refusals, each with its error row.
  AclNotSupported,  // AccessControlListNotSupported: ACLs that grant more than the owner's
  AccessDenied,     // policy and publicaccessblock
  InvalidBucketName,
  NotImplemented,  // every sub-resource, method or level not served, before anything runs
  // A server-level request of no S3 operation: NotImplemented naming its method and
  // sub-resource.
  Nothing,
};

struct S3Route {
  S3Op op = S3Op::Nothing;
  S3Level level = S3Level::Server;
  std::string method;       // as the request names it (upper-cased when it was built)
  std::string subResource;  // lower-cased, empty when none
  std::string bucket;
  std::string key;       // at object level: everything after the bucket's "/", trailing "/" kept
  std::string uploadId;  // the query's first "uploadId", or empty
  std::string message;   // for refusals: the text answered
};

// Decides the route of a request from its method, decoded path, query and (for the PUT of an
// object) its copy and rename headers, in this order:
// policy and publicaccessblock refusals, server level, bucket name, acl, then the routing
// table. A sub-resource reaches only an operation that serves it, for the level and method
// given; any other is NotImplemented naming it, so no request with a sub-resource ever runs a
// plain operation (a DeleteBucket, a PutObject...).
S3Route routeS3(const Request& request);

// Whether the method only reads (GET, HEAD).
bool isReadMethod(std::string_view method);

}  // namespace hollin::s3
