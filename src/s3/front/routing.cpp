/*
 * Turns a request's path, method, query and a few headers into one S3Route, without looking at the
 * store. routeS3 fills the route step by step and returns as soon as an operation or a refusal is
 * settled, so fields decided later keep their defaults in an early return. Bucket and object
 * requests that get past the earlier checks go to routeTable, which matches a sub-resource against
 * the table or, without one, asks plainOperation. A PutObject from there is only provisional:
 * objectPut settles it from the headers and the upload id.
 */
#include "s3/front/routing.h"

#include "s3/request_values.h"
#include "util/format.h"

namespace hollin::s3 {
namespace {

// The sub-resources an operation serves, by level and method; every other sub-resource is
// NotImplemented. (acl, policy and publicaccessblock are decided before the table.)
struct SubResourceRoute {
  S3Level level;
  std::string_view method;
  // Compared exactly with the route's lower-cased sub-resource, so a row spelled with capitals
  // would never match.
  std::string_view subResource;
  S3Op op;
};

// A row matches only when level, method and sub-resource all agree; HEAD has no rows, so a HEAD
// with a sub-resource that reaches the table is refused. An operation newly named here also needs
// its case in the router's operationFor, or the router would call a null function.
constexpr SubResourceRoute kSubResourceRoutes[] = {
    {S3Level::Bucket, "GET", "location", S3Op::GetLocation},
    {S3Level::Bucket, "GET", "uploads", S3Op::ListMultipartUploads},
    {S3Level::Bucket, "GET", "versioning", S3Op::GetVersioning},
    {S3Level::Bucket, "GET", "versions", S3Op::ListObjectVersions},
    {S3Level::Bucket, "GET", "cors", S3Op::GetBucketCors},
    {S3Level::Bucket, "PUT", "cors", S3Op::PutBucketCors},
    {S3Level::Bucket, "DELETE", "cors", S3Op::DeleteBucketCors},
    {S3Level::Bucket, "POST", "delete", S3Op::BatchDeleteObjects},
    {S3Level::Bucket, "GET", "lifecycle", S3Op::GetBucketLifecycleConfiguration},
    {S3Level::Bucket, "GET", "encryption", S3Op::GetBucketEncryption},
    {S3Level::Bucket, "GET", "website", S3Op::GetBucketWebsite},
    {S3Level::Bucket, "GET", "replication", S3Op::GetBucketReplication},
    {S3Level::Bucket, "GET", "object-lock", S3Op::GetObjectLockConfiguration},
    {S3Level::Bucket, "GET", "ownershipcontrols", S3Op::GetBucketOwnershipControls},
    {S3Level::Bucket, "GET", "notification", S3Op::GetBucketNotificationConfiguration},
    {S3Level::Bucket, "GET", "logging", S3Op::GetBucketLogging},
    {S3Level::Bucket, "GET", "requestpayment", S3Op::GetBucketRequestPayment},
    {S3Level::Bucket, "GET", "accelerate", S3Op::GetBucketAccelerateConfiguration},
    {S3Level::Bucket, "PUT", "tagging", S3Op::PutBucketTagging},
    {S3Level::Bucket, "GET", "tagging", S3Op::GetBucketTagging},
    {S3Level::Bucket, "DELETE", "tagging", S3Op::DeleteBucketTagging},
    {S3Level::Object, "GET", "attributes", S3Op::GetObjectAttributes},
    {S3Level::Object, "GET", "location", S3Op::GetLocation},
    {S3Level::Object, "POST", "uploads", S3Op::CreateMultipartUpload},
    {S3Level::Object, "PUT", "tagging", S3Op::PutObjectTagging},
    {S3Level::Object, "GET", "tagging", S3Op::GetObjectTagging},
    {S3Level::Object, "DELETE", "tagging", S3Op::DeleteObjectTagging},
    // SDKs send RenameObject as "?renameObject"; the rename header decides it either way.
    {S3Level::Object, "PUT", "renameobject", S3Op::PutObject},
};

// The PUT of an object: its copy and rename headers and the upload it names decide which.
S3Op objectPut(const Request& request, bool hasUpload) {
  // The copy header is tested first, so a request carrying both headers is a copy. An empty header
  // value counts as absent.
  if (!request.headers.get("x-amz-copy-source").empty()) {
    return hasUpload ? S3Op::UploadPartCopy : S3Op::CopyObject;
  }
  // Decided before the upload id is looked at: a rename stays a rename even when the query names
  // an upload.
  if (!request.headers.get("x-amz-rename-source").empty()) {
    return S3Op::RenameObject;
  }
  return hasUpload ? S3Op::UploadPart : S3Op::PutObject;
}

// The operation of a request without a sub-resource.
S3Op plainOperation(S3Level level, std::string_view method, bool hasUpload) {
  // An upload id plays no part at bucket level; it only changes what an object request means.
  if (level == S3Level::Bucket) {
    if (method == "DELETE") {
      return S3Op::DeleteBucket;
    }
    if (method == "HEAD") {
      return S3Op::HeadBucket;
    }
    if (method == "GET") {
      return S3Op::ListObjects;
    }
    if (method == "POST") {
      return S3Op::PostObject;  // a browser form upload
    }
    return method == "PUT" ? S3Op::CreateBucket : S3Op::NotImplemented;
  }
  if (method == "DELETE") {
    return hasUpload ? S3Op::AbortMultipartUpload : S3Op::DeleteObject;
  }
  if (method == "HEAD") {
    return S3Op::HeadObject;
  }
  if (method == "GET") {
    return hasUpload ? S3Op::ListParts : S3Op::GetObject;
  }
  if (method == "POST") {
    return hasUpload ? S3Op::CompleteMultipartUpload : S3Op::NotImplemented;
  }
  // The upload id is left out here on purpose of order: routeS3 hands every object-level PutObject
  // to objectPut, which weighs it together with the headers.
  return method == "PUT" ? S3Op::PutObject : S3Op::NotImplemented;
}

bool isS3Method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "POST" ||
         method == "DELETE";
}

// Expects a bucket or object route with its method, sub-resource and upload id already set; a
// server-level route would be worded as "object". Sets the message only when it refuses.
void routeTable(S3Route& route) {
  const std::string& sub = route.subResource;
  const std::string& method = route.method;
  const std::string_view level = route.level == S3Level::Bucket ? "bucket" : "object";
  if (!isS3Method(method)) {
    route.op = S3Op::NotImplemented;
    route.message = util::formatText("unsupported %s method \"%s\"", level, method);
    return;
  }
  if (sub.empty()) {
    route.op = plainOperation(route.level, method, !route.uploadId.empty());
    if (route.op == S3Op::NotImplemented) {
      route.message = util::formatText("unsupported %s %s endpoint \"\"", level, method);
    }
    return;
  }
  for (const SubResourceRoute& row : kSubResourceRoutes) {
    if (row.level == route.level && row.method == method && row.subResource == sub) {
      route.op = row.op;
      return;
    }
  }
  // A sub-resource without a row must end here and not fall back to plainOperation: a bucket
  // DELETE with "lifecycle", which has only a GET row, would otherwise become DeleteBucket.
  route.op = S3Op::NotImplemented;
  route.message = util::formatText("unsupported %s %s endpoint \"%s\"", level, method, sub);
}

}  // namespace

bool isReadMethod(std::string_view method) { return method == "GET" || method == "HEAD"; }

S3Route routeS3(const Request& request) {
  S3Route route;
  route.subResource = getS3SubResource(request.query);
  route.method = request.method;
  // Refused for every method and before the path is read, so the level stays Server and the bucket
  // empty; the router therefore adds no CORS headers to this answer.
  if (route.subResource == "policy" || route.subResource == "publicaccessblock") {
    route.op = S3Op::AccessDenied;
    route.message = util::formatText("Attempting to %s %s", route.method, route.subResource);
    return route;
  }
  route.uploadId = request.query.first("uploadId");
  // The level from the location without its leading and trailing slashes.
  std::string_view location = request.path;
  while (!location.empty() && location.front() == '/') {
    location.remove_prefix(1);
  }
  // Trailing slashes are dropped only to find the level, so "/photos/" is the bucket and not an
  // object with an empty key; location keeps them for the key.
  std::string_view inner = location;
  while (!inner.empty() && inner.back() == '/') {
    inner.remove_suffix(1);
  }
  if (inner.empty()) {
    route.level = S3Level::Server;
    if (route.subResource == "acl") {
      route.op = S3Op::AclNotSupported;
    } else if (!route.subResource.empty()) {
      route.op = S3Op::NotImplemented;
      route.message = util::formatText("unsupported server %s endpoint \"%s\"", route.method,
                                       route.subResource);
    } else if (route.method == "GET") {
      route.op = S3Op::ListBuckets;
    } else {
      route.op = S3Op::Nothing;
      route.message = util::formatText("Unsupported server-level S3 method %s \"%s\"", route.method,
                                       route.subResource);
    }
    return route;
  }
  const size_t slash = inner.find('/');
  route.level = slash == std::string_view::npos ? S3Level::Bucket : S3Level::Object;
  route.bucket = std::string(inner.substr(0, slash));
  if (route.level == S3Level::Object) {
    // The slash was found in inner, but the index holds in location too, as both start at the same
    // character. For "/photos/a/b/" inner is "photos/a/b" and the slash is at 6, giving bucket
    // "photos" and key "a/b/".
    route.key = std::string(location.substr(slash + 1));
  }
  // Checked after the bucket and key are filled in, but before any operation is chosen, so an
  // invalid name never reaches the table.
  if (auto valid = validateBucketName(route.bucket); !valid) {
    route.op = S3Op::InvalidBucketName;
    route.message = valid.error().message;
    return route;
  }
  // Settled ahead of routeTable, which has no acl row and would answer NotImplemented. Buckets and
  // objects are treated alike.
  if (route.subResource == "acl") {
    // ACLs are disabled as S3 disables them: the owner's full control is all there is.
    route.op = route.method == "GET"   ? S3Op::GetAcl
               : route.method == "PUT" ? S3Op::PutAcl
                                       : S3Op::AclNotSupported;
    return route;
  }
  routeTable(route);
  // For example, a PUT with an upload id arrives here as PutObject and leaves as UploadPart, or as
  // UploadPartCopy when it also names a copy source.
  if (route.op == S3Op::PutObject && route.level == S3Level::Object) {
    route.op = objectPut(request, !route.uploadId.empty());
  }
  return route;
}

}  // namespace hollin::s3
