// Operations not built yet answer NotImplemented naming themselves; each moves to its own
// file (bucket_ops.cpp, object_get.cpp, ...) when it is built.
#include "s3/operations.h"
#include "s3/s3_errors.h"

namespace hollin::s3 {

void answerNotImplemented(const S3Call& call, std::string_view name) {
  const Error err{kS3NotImplemented, std::string(name) + " is not available yet"};
  writeS3Error(call.larder, &call.account, call.out, call.request, kS3NotImplemented, name, "",
               call.request.path, &err);
}

void s3ListMultipartUploads(const S3Call& call) {
  answerNotImplemented(call, "s3ListMultipartUploads");
}
void s3CreateMultipartUpload(const S3Call& call) {
  answerNotImplemented(call, "s3CreateMultipartUpload");
}
void s3CompleteMultipartUpload(const S3Call& call) {
  answerNotImplemented(call, "s3CompleteMultipartUpload");
}
void s3AbortMultipartUpload(const S3Call& call) {
  answerNotImplemented(call, "s3AbortMultipartUpload");
}
void s3ListParts(const S3Call& call) { answerNotImplemented(call, "s3ListParts"); }

}  // namespace hollin::s3
