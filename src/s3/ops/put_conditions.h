// The conditional-write check of PUTs and copies (If-Match, If-None-Match against the
// target's stored ETag). Reads the file system only; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <sys/stat.h>

#include "s3/answers/s3_errors.h"
#include "s3/http_types.h"
#include "store/object_files.h"

namespace hollin::s3 {

// Checks the request's write conditions against the entry at path, which a file object
// (isFolder false) or a folder object is about to take. Values lose their double quotes at
// both ends; ETags compare exactly. In order:
// - a null request passes;
// - "if-none-match": "*" fails (S3ErrorCode::PreconditionFailed, "object exists") when an entry of
//   the object's kind is at path, and sets createOnly so the placement itself refuses to
//   replace one that appears meanwhile; another value fails ("file with
//   etag \"%s\" already exists") when it equals the stored ETag;
// - "if-match": fails S3ErrorCode::NoSuchKey ("object did not exist") when nothing is at path, and
//   unless it is "*", S3ErrorCode::PreconditionFailed ("file with etag \"%s\" was not found") when
//   it differs from the stored ETag.
// An entry of the other kind at path is not the object: If-None-Match passes over it, and
// If-Match fails with otherKind set ("... is a directory" / "... not a directory") so the
// placement looks for the object in the next layer. Returns the entry's information when it
// was looked up. Only If-None-Match "*" is decided atomically; If-Match and ETag comparisons
// are checked before the rename, so a writer that replaces the object in between wins.
struct PutConditionCheck {
  std::optional<S3Error> failure;
  bool otherKind = false;  // the failure is an entry of the other kind at path
  std::optional<struct stat> existing;
  bool createOnly = false;  // If-None-Match "*": the placement must not replace
};
PutConditionCheck validatePutEtag(const Request* request, const std::string& path, bool isFolder);

// The store condition of a write: validatePutEtag on each path the placement tries, its S3
// failure kept in lastFailure (a failure of the other kind tells the store to look in the
// next layer; any other refuses the write with ECANCELED). Empty when the request has no
// write conditions. request and lastFailure must outlive the result.
store::PutCondition makePutCondition(const Request& request, bool isFolder,
                                     std::optional<S3Error>& lastFailure);

// The S3 failure of a placement that failed with err: the condition's own failure, 412 for a
// create-only write that found the object, else the store failure.
S3Error placementFailure(const Error& err, const std::optional<S3Error>& conditionFailure);

}  // namespace hollin::s3
