// Not built yet: answers NotImplemented naming the operation.
#include "s3/operations.h"

namespace hollin::s3 {

void s3DeleteObject(const S3Call& call) { answerNotImplemented(call, "s3DeleteObject"); }
void s3BatchDeleteObjects(const S3Call& call) {
  answerNotImplemented(call, "s3BatchDeleteObjects");
}

}  // namespace hollin::s3
