// Placing and removing objects in a bucket's layers, so that keys such as a, a/ and a/b can
// live side by side: a key lives in exactly one layer, the lowest one where nothing of
// another key stood on its path when it was first written, and stays there until it is
// deleted; entries never move between layers, so a reader looking through the layers in
// order never misses an object that exists. Changes to one key's entries hold that key's
// lock (key_locks.h), also across processes sharing the store, so two writers never place
// one key in two layers. Paths are resolved beneath the bucket directory without following
// links. Safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "util/error.h"

namespace hollin::store {

// The outcome of a conditional-write check on the key's current object. A failure refuses
// the write and is returned as it is.
struct ConditionOutcome {
  std::optional<Error> failure;
  std::optional<struct stat> existing;
  // A create-only write: the placement then never replaces an entry of the object's kind
  // (decided atomically by the file system as well) and fails with EEXIST when one is there.
  bool createOnly = false;
};
// Called, with the key's lock held, with the path of the key's object, or with "" when the
// key has none (the write conditions of a PUT). Empty when the request has no conditions.
using PutCondition = std::function<ConditionOutcome(const std::string& path)>;
// Called with the path about to be removed (the conditions of a DELETE); a failure stops it
// and is returned as it is.
using DeleteCondition = std::function<std::optional<Error>(const std::string& path)>;

// Puts an object in place. For a file key, `stagingPath` is a fully written and flushed file
// (with its metadata attribute already set) that is renamed into the key's path, so the
// object and its metadata appear together; for a folder key ("x/") it is ignored and the
// folder object is made (a directory marked as one, 0755) or an existing folder holding other
// keys is marked as one. An existing object is replaced where it is; a new one goes to the
// lowest layer where no entry of another key (a file where a folder must be, or the other
// kind at its own path) is in the way, and the folders it needs are made there, marked as
// parents only. Returns the final path once the folders it changed are flushed. Fails with
// validateObjectKey's error (KeyUse::Write) for a key that cannot be kept, the staging file's
// lstat error when it vanished, the condition's failure, EEXIST when a create-only placement
// finds the object, and "too many iterations (possibly a bug)" when other writers keep
// changing the path. A key whose path meets a symbolic link (any component, the last
// included) is refused with ELOOP; links are never followed, replaced or moved into.
Result<std::string> createObjectFrom(std::string_view bucketMount, std::string_view key,
                                     const std::string& stagingPath,
                                     const PutCondition& condition = {});

// Removes the key's object from every layer that holds one (a file for a file key; for a
// folder key its directory, or only its mark while it still holds other keys), then removes
// the folders above it that held nothing else and are no folder objects. A missing key is no
// error. Fails with validateObjectKey's error for an invalid key, the condition's failure
// (checked on the lowest object, the one a read finds), or a removal that failed for another
// reason than the object being gone. A symbolic link at the key's path is no object: it is
// left alone.
Status deleteObjectImpl(std::string_view bucketMount, std::string_view key,
                        const DeleteCondition& condition = {});

}  // namespace hollin::store
