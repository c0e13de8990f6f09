// Which destination key a copied object gets. Keys are taken as they are, never cleaned as
// paths: a key with "." or ".." pieces must not land outside the destination prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hollin::client {

// The request paths of one object: "/bucket/key" on each side.
struct CopyPaths {
  std::string dstPath;
  std::string srcPath;
};

// Where the object `key` of the source goes. Buckets carry their leading "/"; prefixes are
// as the user wrote them. The part of the key below the source prefix (for a single object,
// its last piece) is put below the destination prefix (for a single object, below the
// prefix's parent folder). The folder key that equals the listed prefix ("photos/") maps to
// the destination prefix as a folder key, or to "/bucket/" without one. Nothing when the key
// does not lie below the source prefix.
std::optional<CopyPaths> determineCopyKeys(std::string_view dstBucket, std::string_view dstPrefix,
                                           std::string_view srcBucket, std::string_view srcPrefix,
                                           bool isSingleObject, std::string_view key);

// The prefix a listing of the source asks for: the prefix with one "/" at its end (empty
// stays empty), leading "/" removed.
std::string listingPrefix(std::string_view srcPrefix);

// True when a request path can carry the key unchanged: no empty, "." or ".." piece between
// its "/" separators (a request path loses doubled and trailing "/", and servers resolve dot
// pieces).
bool isRepresentableKey(std::string_view key);

}  // namespace hollin::client
