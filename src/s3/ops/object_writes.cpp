/*
 * Settles where an object write goes and turns the failures of its steps into S3 errors.
 * openWriteTarget checks the key before it looks for the bucket, so a bad key is reported even
 * when the bucket is missing too. storeFailure and stagingFailure word one step's failure without
 * naming a resource, which answeredWriteFailure fills in from the call.
 */
#include "s3/ops/object_writes.h"

#include <cerrno>

#include "s3/answers/server_log.h"
#include "s3/object_key.h"
#include "store/datasets.h"
#include "util/strings.h"

namespace hollin::s3 {

S3Result<std::string> openWriteTarget(const S3Call& call, std::string_view operation) {
  if (auto valid = validateS3ObjectKey(call.key, store::KeyUse::Write, std::string(operation));
      !valid) {
    valid.error().resource = writeResource(call, valid.error().code);
    return std::unexpected(std::move(valid.error()));
  }
  if (wantsDebug(&call.account)) {
    logServerMessage(call.larder, &call.account, operation, "", log::kDebug, log::kDebug,
                     log::LogMessage::format("put object \"%s\"", call.key));
  }
  auto mount = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!mount) {
    return s3Fail(S3ErrorCode::NoSuchBucket, mount.error().message, "getAccountMountPoint",
                  "/" + std::string(call.bucket));
  }
  return *mount;
}

bool writesFolder(const S3Call& call) {
  return call.key.ends_with('/') || util::equalsIgnoreCase(call.request.headers.get("content-type"),
                                                           "application/x-directory");
}

std::string writeResource(const S3Call& call, S3ErrorCode code) {
  // Without the empty-key case the resource would end in a bare slash, as "/photos/" for the
  // bucket "photos".
  if (code == S3ErrorCode::NoSuchBucket || call.key.empty()) {
    return "/" + std::string(call.bucket);
  }
  return "/" + std::string(call.bucket) + "/" + std::string(call.key);
}

S3Error answeredWriteFailure(const S3Call& call, S3Error failure) {
  if (failure.code == S3ErrorCode::InternalError && !failure.storage) {
    failure.code = S3ErrorCode::InvalidArgument;
  }
  // A resource that an earlier step set is kept. This comes after the code is settled, because
  // writeResource chooses by the code.
  if (failure.resource.empty()) {
    failure.resource = writeResource(call, failure.code);
  }
  return failure;
}

std::unexpected<S3Error> storeFailure(const Error& err, S3ErrorCode stepCode, std::string step) {
  if (isStorageFailure(err.code)) {
    return std::unexpected(s3ErrorFromStore(err, std::move(step)));
  }
  S3ErrorCode code = s3CodeForErrno(err.code, stepCode);
  // Storage trouble has returned above, so an InternalError from the mapping gives way to the
  // step's code.
  if (code == S3ErrorCode::InternalError) {
    code = stepCode;
  }
  return s3Fail(code, err.message, std::move(step));
}

std::unexpected<S3Error> stagingFailure(const Error& err, S3ErrorCode stepCode) {
  if (err.code == ENOENT) {
    return s3Fail(S3ErrorCode::NoSuchBucket, err.message, "createStagingFile");
  }
  return storeFailure(err, stepCode, "createStagingFile");
}

}  // namespace hollin::s3
