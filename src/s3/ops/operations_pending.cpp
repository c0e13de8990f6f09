// The answer of operations not built yet: NotImplemented naming the operation.
#include "s3/answers/s3_errors.h"
#include "s3/ops/operations.h"

namespace hollin::s3 {

std::unexpected<S3Error> notImplemented(std::string_view name) {
  return s3Fail(S3ErrorCode::NotImplemented, std::string(name) + " is not available yet");
}

}  // namespace hollin::s3
