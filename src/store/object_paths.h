// Object keys to paths in the layers of a bucket directory (the bucket mount M): layer n is
// M/n, and a key lives at M/n/key. A key never resolves outside M/0's tree. Pure path work
// plus open(2); safe from any thread.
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
  std::string relKey;     // the cleaned key below the layer directory ("a/b")
  bool isFolder = false;  // the key ended with "/": a folder object, stored as a directory
};

// Cuts the key's trailing slashes (setting isFolder when there were any) and places it in
// layer 0. Fails with "Invalid path \"%s\"" (the cut key) when the key is empty, ".", holds
// a NUL byte, or climbs out of layer 0 (so it can never reach "staging", "tmp_multi" or
// another layer). A key such as a/../b names the same file as b.
Result<ObjectPath> buildObjectPath(std::string_view bucketMount, std::string_view key);

// The longest name one "/"-separated piece of a key may have: a file name's limit.
inline constexpr size_t kMaxKeyNameBytes = 255;

// ENAMETOOLONG ("Key name too long: ...") when a piece of the key is longer than
// kMaxKeyNameBytes, so the key could never be stored.
Status validateKeyNameLengths(std::string_view key);

struct OpenedObject {
  util::UniqueFd file;
  struct stat info {};
  std::string path;
};

// Opens the key's entry in the lowest layer that holds an entry of the right kind (a
// directory for a folder key, a file otherwise), with `flags` (O_CREAT is dropped: objects
// are never created here). Stops at the first layer that does not exist and then returns the
// last failure: the open error, or "error: is a directory" (EISDIR) / "error: not a
// directory" (ENOTDIR) when the entry had the other kind.
Result<OpenedObject> openObject(std::string_view bucketMount, std::string_view key, int flags);

}  // namespace hollin::store
