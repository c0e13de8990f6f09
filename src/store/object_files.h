// Placing and removing objects in a bucket's layers, so that keys such as a and a/b can live
// side by side: a colliding entry is moved to (or the new one placed in) the next layer.
// No locks: concurrent writers of one key race on the final rename and the last one wins,
// except create-only writes, which place without replacing; the step bound limits the work
// of one call. Paths are resolved beneath the bucket directory without following links.
// Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "util/error.h"

namespace hollin::store {

// Rows of the S3 error table that the store itself picks.
inline constexpr int kS3InternalError = 0;
inline constexpr int kS3InvalidArgument = 16;
inline constexpr int kS3InvalidRequest = 19;

// A failure of an object operation: the error (code errno where the file system failed) and
// the S3 error-table row to answer with.
struct ObjectFailure {
  Error error;
  int s3Index = kS3InternalError;
};

template <class T>
using ObjectResult = std::expected<T, ObjectFailure>;

// The outcome of a conditional-write check on the key's current path: a failure with its S3
// row, and the entry's information when the check looked it up.
struct ConditionOutcome {
  std::optional<ObjectFailure> failure;
  std::optional<struct stat> existing;
  // Set for create-only writes: the placement then never replaces an entry of the object's
  // kind (decided atomically by the file system, so of concurrent creators exactly one
  // wins) and answers this failure when one is there.
  std::optional<ObjectFailure> whenTaken;
};
// Called with the path the object is about to take (the write conditions of a PUT). Empty
// when the request has no conditions.
using PutCondition = std::function<ConditionOutcome(const std::string& path)>;
// Called with the path about to be removed (the conditions of a DELETE); a failure stops it.
using DeleteCondition = std::function<std::optional<ObjectFailure>(const std::string& path)>;

// Puts an object in place. For a file key, `stagingPath` is a fully written and flushed file
// (with its metadata attribute already set) that is renamed into the key's path, so the
// object and its metadata appear together; for a folder key ("x/") it is ignored and the
// directory is made (0755). A collision moves the blocking entry (a file where a parent
// folder must be, or a file at a folder key's path) one layer down, or, when a folder holds
// a file key's path, places the file in the next layer. Returns the final path. Fails with
// row 16 for an invalid key, 19 when the staging file vanished, the condition's row when the
// check fails, and row 0 with "too many iterations (possibly a bug)" after 10 moves. A key
// whose path meets a symbolic link (any component, the last included) is refused with row 19
// and ELOOP; links are never followed, replaced or moved into.
ObjectResult<std::string> createObjectFrom(std::string_view bucketMount, std::string_view key,
                                           const std::string& stagingPath,
                                           const PutCondition& condition = {});

// Removes the key's entry of the right kind (a file for a file key, an empty directory for a
// folder key) in the lowest layer that holds one, then removes the folders that became empty
// above it and pulls entries displaced to the next layer back. A missing key is no error.
// Fails with row 16 for an invalid key, or the condition's failure. A symbolic link at the
// key's path is no object: it is left alone and the next layer is looked at.
ObjectResult<void> deleteObjectImpl(std::string_view bucketMount, std::string_view key,
                                    const DeleteCondition& condition = {});

}  // namespace hollin::store
