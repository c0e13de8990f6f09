// The conditional-write check of PUTs and copies (If-Match, If-None-Match against the
// target's stored ETag). Reads the file system only; safe from any thread.
#pragma once

#include <string>

#include "s3/http_types.h"
#include "store/object_files.h"

namespace hollin::s3 {

// Checks the request's write conditions against the entry at path, which a file object
// (isFolder false) or a folder object is about to take. Values lose their double quotes at
// both ends; ETags compare exactly. In order:
// 1. a null request passes;
// 2. "if-none-match": "*" fails (kS3PreconditionFailed, "object exists") when an entry of
//    the object's kind is at path, and sets whenTaken to that failure so the placement
//    itself refuses to replace one that appears meanwhile; another value fails ("file with
//    etag \"%s\" already exists") when it equals the stored ETag;
// 3. "if-match": fails kS3NoSuchKey ("object did not exist") when nothing is at path, and
//    unless it is "*", kS3PreconditionFailed ("file with etag \"%s\" was not found") when it
//    differs from the stored ETag.
// An entry of the other kind at path is not the object: If-None-Match passes over it, and
// If-Match fails with EISDIR/ENOTDIR ("... is a directory" / "... not a directory") so the
// placement looks for the object in the next layer. Returns the entry's information when it
// was looked up. Only If-None-Match "*" is decided atomically; If-Match and ETag comparisons
// are checked before the rename, so a writer that replaces the object in between wins.
store::ConditionOutcome validatePutEtag(const Request* request, const std::string& path,
                                        bool isFolder);

}  // namespace hollin::s3
