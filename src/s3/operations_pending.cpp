// Operations not built yet answer NotImplemented naming themselves; each moves to its own
// file (bucket_ops.cpp, get_object.cpp, ...) when it is built.
#include "s3/operations.h"
#include "s3/s3_errors.h"

namespace hollin::s3 {
namespace {

void notYet(const S3Call& call, std::string_view name) {
  const Error err{kS3NotImplemented, std::string(name) + " is not available yet"};
  writeS3Error(call.larder, &call.account, call.out, call.request, kS3NotImplemented, name, "",
               call.request.path, &err);
}

}  // namespace

void s3ListObjects(const S3Call& call) { notYet(call, "s3ListObjects"); }
void s3ListObjectVersions(const S3Call& call) { notYet(call, "s3ListObjectVersions"); }
void s3ListMultipartUploads(const S3Call& call) { notYet(call, "s3ListMultipartUploads"); }
void s3BatchDeleteObjects(const S3Call& call) { notYet(call, "s3BatchDeleteObjects"); }
void s3GetObject(const S3Call& call) { notYet(call, "s3GetObject"); }
void s3HeadObject(const S3Call& call) { notYet(call, "s3HeadObject"); }
void s3GetObjectAttributes(const S3Call& call) { notYet(call, "s3GetObjectAttributes"); }
void s3UploadMaybeMulti(const S3Call& call) { notYet(call, "s3UploadMaybeMulti"); }
void s3DeleteObject(const S3Call& call) { notYet(call, "s3DeleteObject"); }
void s3CreateMultipartUpload(const S3Call& call) { notYet(call, "s3CreateMultipartUpload"); }
void s3CompleteMultipartUpload(const S3Call& call) { notYet(call, "s3CompleteMultipartUpload"); }
void s3AbortMultipartUpload(const S3Call& call) { notYet(call, "s3AbortMultipartUpload"); }
void s3ListParts(const S3Call& call) { notYet(call, "s3ListParts"); }

}  // namespace hollin::s3
