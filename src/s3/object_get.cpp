// Not built yet: answers NotImplemented naming the operation.
#include "s3/operations.h"

namespace hollin::s3 {

void s3GetObject(const S3Call& call) { answerNotImplemented(call, "s3GetObject"); }
void s3HeadObject(const S3Call& call) { answerNotImplemented(call, "s3HeadObject"); }
void s3GetObjectAttributes(const S3Call& call) {
  answerNotImplemented(call, "s3GetObjectAttributes");
}

}  // namespace hollin::s3
