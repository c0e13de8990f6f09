// Operations not built yet answer NotImplemented naming themselves; each moves to its own
// file (bucket_ops.cpp, object_get.cpp, ...) when it is built.
#include "s3/operations.h"
#include "s3/s3_errors.h"

namespace hollin::s3 {

std::unexpected<S3Error> notImplemented(std::string_view name) {
  return s3Fail(S3ErrorCode::NotImplemented, std::string(name) + " is not available yet");
}

S3Status s3ListMultipartUploads(const S3Call& /*call*/) {
  return notImplemented("s3ListMultipartUploads");
}
S3Status s3CreateMultipartUpload(const S3Call& /*call*/) {
  return notImplemented("s3CreateMultipartUpload");
}
S3Status s3CompleteMultipartUpload(const S3Call& /*call*/) {
  return notImplemented("s3CompleteMultipartUpload");
}
S3Status s3AbortMultipartUpload(const S3Call& /*call*/) {
  return notImplemented("s3AbortMultipartUpload");
}
S3Status s3ListParts(const S3Call& /*call*/) { return notImplemented("s3ListParts"); }

}  // namespace hollin::s3
