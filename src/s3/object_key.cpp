/*
 * Runs the store's key check and turns the errno of a refusal into an S3 code, with
 * InvalidArgument as the catch-all; the store's message goes through unchanged.
 */
#include "s3/object_key.h"

#include <cerrno>

namespace hollin::s3 {

S3Status validateS3ObjectKey(std::string_view key, store::KeyUse use, std::string step) {
  auto valid = store::validateObjectKey(key, use);
  if (valid) {
    return {};
  }
  const int err = valid.error().code;
  const S3ErrorCode code = err == ENAMETOOLONG ? S3ErrorCode::KeyTooLongError
                           : err == EILSEQ     ? S3ErrorCode::InvalidURI
                                               : S3ErrorCode::InvalidArgument;
  return s3Fail(code, valid.error().message, std::move(step));
}

}  // namespace hollin::s3
