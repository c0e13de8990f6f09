// Object keys to paths in the layers of a bucket directory (the bucket mount M): layer n is
// M/n, and a key lives at M/n/key, in exactly one layer. A key never resolves outside its
// layer's tree. Pure path work plus open(2); safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

#include "util/error.h"
#include "util/unique_fd.h"

namespace hollin::store {

// M joined with the decimal layer number.
std::string getBucketNeighbor(std::string_view bucketMount, int layer);

struct ObjectPath {
  std::string path;       // the key's path in layer 0
  std::string relKey;     // the key below the layer directory, without its trailing "/"
  bool isFolder = false;  // the key ended with "/": a folder object, stored as a directory
};

// Places the key in layer 0 as it is (never cleaned: a//b, a/./b and a/b are different keys,
// and only a/b can be stored). One trailing "/" makes a folder key. Fails with
// validateObjectKey's error (KeyUse::Lookup) for a key that cannot be kept as its own path,
// and with EINVAL for an empty bucket directory.
Result<ObjectPath> buildObjectPath(std::string_view bucketMount, std::string_view key);

struct OpenedObject {
  util::UniqueFd file;
  struct stat info {};
  std::string path;
};

// Opens the key's object in the lowest layer that holds it (a regular file for a file key, a
// folder object for a folder key: see folder_marks.h), with `flags` (O_CREAT is dropped:
// objects are never created here). Stops at the first layer that does not exist and then
// returns the last failure: the open error, or "error: is a directory" (EISDIR) / "error: not
// a directory" (ENOTDIR) when the entry had the other kind, or ENOENT for a directory that
// only holds other keys.
Result<OpenedObject> openObject(std::string_view bucketMount, std::string_view key, int flags);

}  // namespace hollin::store
