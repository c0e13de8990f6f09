// GetObject and HeadObject: place the bucket, run the shared read path (which looks at the
// bucket folder only when no object opens in it) and answer its failures. GetObject sends straight
// to the connection (the body never enters the buffering writer); HeadObject answers through the
// ServerWriter. Each runs on its request's task.
#include "s3/answers/s3_errors.h"
#include "s3/answers/server_log.h"
#include "s3/object_key.h"
#include "s3/ops/object_read.h"
#include "s3/ops/operations.h"
#include "store/datasets.h"

namespace hollin::s3 {
namespace {

// "/bucket/key", for the error document's Resource: the key as the client named it.
std::string objectResource(std::string_view bucket, std::string_view key) {
  return "/" + std::string(bucket) + "/" + std::string(key);
}

}  // namespace

S3Status s3GetObject(const S3Call& call) {
  if (auto valid = validateS3ObjectKey(call.key, store::KeyUse::Lookup, "s3GetObject"); !valid) {
    valid.error().resource = objectResource(call.bucket, call.key);
    return valid;
  }
  auto bucketDir = store::accountMountPath(call.larder, call.account.access, call.bucket);
  if (!bucketDir) {
    return s3Fail(S3ErrorCode::NoSuchBucket, bucketDir.error().message, "getAccountMountPoint",
                  "/" + std::string(call.bucket));
  }
  auto read = getS3ObjectImpl(call.larder, call.out.inner(), call.account, call.request,
                              call.request.query, *bucketDir, true, call.key);
  if (!read) {
    if (read.error().answered) {
      call.out.markFlushed();
    }
    read.error().resource = read.error().code == S3ErrorCode::NoSuchBucket
                                ? "/" + std::string(call.bucket)
                                : objectResource(call.bucket, call.key);
    return read;
  }
  call.out.markFlushed();
  return {};
}

S3Status s3HeadObject(const S3Call& call) {
  if (auto valid = validateS3ObjectKey(call.key, store::KeyUse::Lookup, "s3HeadObject"); !valid) {
    valid.error().statusOnly = true;
    return valid;
  }
  auto bucketDir = store::accountMountPath(call.larder, call.account.access, call.bucket);
  if (!bucketDir) {
    S3Error failure =
        s3Error(S3ErrorCode::NoSuchBucket, bucketDir.error().message, "getAccountMountPoint");
    failure.statusOnly = true;
    return std::unexpected(std::move(failure));
  }
  auto read = getS3ObjectImpl(call.larder, call.out, call.account, call.request, call.request.query,
                              *bucketDir, false, call.key);
  if (!read) {
    read.error().statusOnly = true;
  }
  return read;
}

}  // namespace hollin::s3
