// The conditions of a delete (If-Match, x-amz-if-match-size and
// x-amz-if-match-last-modified-time), checked on the entry about to be removed. Pure but for
// a stat of the path and a read of its metadata; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <sys/stat.h>

#include "s3/answers/s3_errors.h"
#include "s3/http_types.h"
#include "store/object_files.h"

namespace hollin::s3 {

// Header names of the delete conditions.
inline constexpr std::string_view kIfMatch = "if-match";
inline constexpr std::string_view kIfMatchSize = "x-amz-if-match-size";
inline constexpr std::string_view kIfMatchLastModifiedTime = "x-amz-if-match-last-modified-time";

struct DeleteConditionOutcome {
  std::optional<S3Error> failure;   // PreconditionFailed
  std::optional<struct stat> info;  // the entry's status, when it was looked up
};

// Checks the conditions in `headers` (null: none) against the entry at `path`:
// - "if-match" (double quotes at both ends stripped): "*" or the stored ETag, exactly;
// - "x-amz-if-match-size" (quotes stripped; base prefixes as for integers): the size;
// - "x-amz-if-match-last-modified-time" (HTTP date): within one second of the modification.
// A missing entry passes every condition (deleting it is a no-op), and so does an entry of
// the other kind than `folderKey` asks for, which this removal leaves alone. ETag, size and
// time are the ones reads and listings show (a folder's derived ETag and size 0).
DeleteConditionOutcome validateDeleteEtag(const HeaderMap* headers, const std::string& path,
                                          bool folderKey);

// The condition deleteObjectImpl runs on each path it is about to remove, failing with
// ECANCELED (which answers PreconditionFailed); empty when the headers hold none of the
// delete conditions. `headers` must outlive the result.
store::DeleteCondition makeDeleteCondition(const HeaderMap* headers, bool folderKey);

}  // namespace hollin::s3
