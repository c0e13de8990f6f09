// Not built yet: answers NotImplemented naming the operation.
#include "s3/operations.h"

namespace hollin::s3 {

void s3UploadMaybeMulti(const S3Call& call) { answerNotImplemented(call, "s3UploadMaybeMulti"); }

}  // namespace hollin::s3
