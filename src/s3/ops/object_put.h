// Object writes: PutObject of files and folder objects, and appends at an offset. Each call
// runs on its request's task; concurrent writers of one key race on the final rename.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "s3/answers/s3_errors.h"
#include "s3/ops/operations.h"

namespace hollin::s3 {

// The request header that turns a PUT into an append at that offset.
inline constexpr std::string_view kXAmzWriteOffsetBytes = "x-amz-write-offset-bytes";

// Stores call's body as the object call.key of the bucket directory bucketMount (a folder
// object when isFolder) without answering, except for the ETag and checksum headers it sets
// on success. A file body is read to its end into a staging file with every digest checked,
// its metadata record is written on that file, and one rename puts both in place; any
// failure removes the staged file and leaves the previous object as it was. Fails with
// MissingContentLength for a body of unknown length that is not a chunked transfer,
// IncompleteBody, BadDigest, XAmzContentSHA256Mismatch or InvalidRequest for a body that is
// short, malformed or does not match its digests, the write conditions' failures, and the
// store's failures by their errno.
// With partNumber above 0 the body becomes that part of the open upload call.uploadId
// instead (NoSuchUpload when the upload is no longer open).
S3Status uploadS3Object(const S3Call& call, const std::string& bucketMount, bool isFolder,
                        int64_t partNumber = 0);

// Stores call's body, of a length known only at its end (a form upload's file), as the
// object call.key the way uploadS3Object does; a key ending in "/" is a folder object, whose
// body must be empty. Failures carry the object as their resource.
S3Status uploadS3ObjectOfUnknownLength(const S3Call& call, const std::string& bucketMount);

// The part number of an UploadPart, checked in this order: a folder key, a missing or
// non-numeric "partNumber", an upload id with "_" (InvalidArgument) or of another form than
// the issued one (NoSuchUpload), a number outside 1..10000 (InvalidArgument), an upload that
// is not open (NoSuchUpload).
S3Result<int64_t> validateS3UploadPart(const QueryMap& query, std::string_view bucketMount,
                                       std::string_view uploadId, bool isFolder);

}  // namespace hollin::s3
