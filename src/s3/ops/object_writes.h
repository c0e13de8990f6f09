// What every object write shares (PutObject, UploadPart, CopyObject, UploadPartCopy,
// RenameObject): its target checked and found before anything is read or written, and how a
// failed store step of it is answered.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "s3/answers/s3_errors.h"
#include "s3/ops/operations.h"
#include "util/error.h"

namespace hollin::s3 {

// The bucket folder an object write goes to, once its key is known to be one the store can
// keep (validateS3ObjectKey for writing): refused whole before anything is read or written.
// Fails as validateS3ObjectKey, and with NoSuchBucket; each failure names its resource.
S3Result<std::string> openWriteTarget(const S3Call& call, std::string_view operation);

// Whether the write makes a folder object: a key ending in "/", or the folder content type.
bool writesFolder(const S3Call& call);

// The document's Resource of a write's failure: the bucket for NoSuchBucket, else the object
// as the client named it (a//b is not a/b).
std::string writeResource(const S3Call& call, S3ErrorCode code);

// A write's failure as answered: what the store could not place is the request's argument
// (unless the store itself failed), and the resource is the object.
S3Error answeredWriteFailure(const S3Call& call, S3Error failure);

// A store failure of one write step: what its errno tells, else the step's own code; the
// store's own trouble (a full or failing disk) stays InternalError.
std::unexpected<S3Error> storeFailure(const Error& err, S3ErrorCode stepCode, std::string step);

// The staging folder could not take a file: ENOENT means the bucket itself went away since it
// was looked up (another server sharing the store deleted it).
std::unexpected<S3Error> stagingFailure(const Error& err, S3ErrorCode stepCode);

}  // namespace hollin::s3
