// Not built yet: answers NotImplemented naming the operation.
#include "s3/operations.h"

namespace hollin::s3 {

void s3ListObjects(const S3Call& call) { answerNotImplemented(call, "s3ListObjects"); }
void s3ListObjectVersions(const S3Call& call) {
  answerNotImplemented(call, "s3ListObjectVersions");
}

}  // namespace hollin::s3
