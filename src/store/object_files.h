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

// The outcome of a conditional-write check on the key's current path. A failure with errno
// EISDIR or ENOTDIR means an entry of the other kind is there, so the placement looks in the
// next layer; any other failure refuses the write and is returned as it is. existing is the
// entry's information when the check looked it up.
struct ConditionOutcome {
  std::optional<Error> failure;
  std::optional<struct stat> existing;
  // A create-only write: the placement then never replaces an entry of the object's kind
  // (decided atomically by the file system, so of concurrent creators exactly one wins) and
  // fails with EEXIST when one is there.
  bool createOnly = false;
};
// Called with the path the object is about to take (the write conditions of a PUT). Empty
// when the request has no conditions.
using PutCondition = std::function<ConditionOutcome(const std::string& path)>;
// Called with the path about to be removed (the conditions of a DELETE); a failure stops it
// and is returned as it is.
using DeleteCondition = std::function<std::optional<Error>(const std::string& path)>;

// Puts an object in place. For a file key, `stagingPath` is a fully written and flushed file
// (with its metadata attribute already set) that is renamed into the key's path, so the
// object and its metadata appear together; for a folder key ("x/") it is ignored and the
// directory is made (0755). A collision moves the blocking entry (a file where a parent
// folder must be, or a file at a folder key's path) one layer down, or, when a folder holds
// a file key's path, places the file in the next layer. Returns the final path. Fails with
// EINVAL for an invalid key, the staging file's lstat error when it vanished, the
// condition's failure, EEXIST when a create-only placement finds the object, and "too many
// iterations (possibly a bug)" after 10 moves. A key whose path meets a symbolic link (any
// component, the last included) is refused with ELOOP; links are never followed, replaced
// or moved into.
Result<std::string> createObjectFrom(std::string_view bucketMount, std::string_view key,
                                     const std::string& stagingPath,
                                     const PutCondition& condition = {});

// Removes the key's entry of the right kind (a file for a file key, an empty directory for a
// folder key) in the lowest layer that holds one, then removes the folders that became empty
// above it and pulls entries displaced to the next layer back. A missing key is no error.
// Fails with EINVAL for an invalid key, or the condition's failure. A symbolic link at the
// key's path is no object: it is left alone and the next layer is looked at.
Status deleteObjectImpl(std::string_view bucketMount, std::string_view key,
                        const DeleteCondition& condition = {});

}  // namespace hollin::store
