// Answers for failed store steps of object writes.
#include "s3/ops/write_failures.h"

#include <cerrno>

namespace hollin::s3 {

// Storage failures leave first, keeping the answer s3ErrorFromStore gives them. Past that point an
// InternalError from the errno mapping is replaced by stepCode.
std::unexpected<S3Error> storeFailure(const Error& err, S3ErrorCode stepCode, std::string step) {
  if (isStorageFailure(err.code)) {
    return std::unexpected(s3ErrorFromStore(err, std::move(step)));
  }
  S3ErrorCode code = s3CodeForErrno(err.code, stepCode);
  if (code == S3ErrorCode::InternalError) {
    code = stepCode;
  }
  return s3Fail(code, err.message, std::move(step));
}

std::unexpected<S3Error> stagingFailure(const Error& err, S3ErrorCode stepCode) {
  // Tested before storeFailure, whose errno mapping would otherwise choose the code for ENOENT.
  if (err.code == ENOENT) {
    return s3Fail(S3ErrorCode::NoSuchBucket, err.message, "createStagingFile");
  }
  return storeFailure(err, stepCode, "createStagingFile");
}

}  // namespace hollin::s3
