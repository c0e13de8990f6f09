// GetObject and HeadObject: resolve the bucket, run the shared read path and answer its
// failures. GetObject sends straight to the connection (the body never enters the buffering
// writer); HeadObject answers through the ServerWriter. Each runs on its request's task.
#include <filesystem>

#include "s3/object_read.h"
#include "s3/operations.h"
#include "s3/s3_errors.h"
#include "s3/server_log.h"
#include "store/datasets.h"

namespace hollin::s3 {
namespace {

// "/bucket/key" joined and cleaned as a path, for the error document's Resource.
std::string objectResource(std::string_view bucket, std::string_view key) {
  std::string joined =
      std::filesystem::path("/" + std::string(bucket) + "/" + std::string(key)).lexically_normal();
  while (joined.size() > 1 && joined.ends_with('/')) {
    joined.pop_back();
  }
  return joined;
}

}  // namespace

void s3GetObject(const S3Call& call) {
  auto bucketDir = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!bucketDir) {
    writeS3Error(call.larder, &call.account, call.out, call.request, kS3NoSuchBucket, "s3GetObject",
                 "getAccountMountPoint", "/" + std::string(call.bucket), &bucketDir.error());
    return;
  }
  auto read = getS3ObjectImpl(call.larder, *call.out.Inner, call.account, call.request,
                              call.request.query, *bucketDir, true, call.key);
  if (!read && !read.error().answerStarted) {
    writeS3Error(call.larder, &call.account, call.out, call.request, read.error().s3Index,
                 "s3GetObject", "downloadImpl", objectResource(call.bucket, call.key),
                 &read.error().error);
    return;
  }
  if (!read) {
    logServerError(call.larder, &call.account, "s3GetObject", "downloadImpl", &read.error().error);
  }
  call.out.MarkFlushed();
}

void s3HeadObject(const S3Call& call) {
  auto bucketDir = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!bucketDir) {
    logServerError(call.larder, &call.account, "s3HeadObject", "getAccountMountPoint",
                   &bucketDir.error());
    call.out.WriteHeader(404);
    return;
  }
  auto read = getS3ObjectImpl(call.larder, call.out, call.account, call.request, call.request.query,
                              *bucketDir, false, call.key);
  if (!read) {
    logServerError(call.larder, &call.account, "s3HeadObject", "downloadImpl", &read.error().error);
    if (!read.error().answerStarted) {
      call.out.WriteHeader(s3ErrorRow(read.error().s3Index).status);
    }
  }
}

void s3GetObjectAttributes(const S3Call& call) {
  answerNotImplemented(call, "s3GetObjectAttributes");
}

}  // namespace hollin::s3
