/*
 * Turns a listed source key into the request paths for both sides and tests whether a key survives
 * being sent as a path. The work is plain string cutting without state: the source prefix is taken
 * off the key and the remainder is joined to the destination prefix. Dot pieces pass through the
 * mapping unchanged, so callers have to check keys with isRepresentableKey themselves.
 */
#include "client/copy_keys.h"

namespace hollin::client {
namespace {

std::string_view trimSlashes(std::string_view text) {
  while (text.starts_with('/')) {
    text.remove_prefix(1);
  }
  while (text.ends_with('/')) {
    text.remove_suffix(1);
  }
  return text;
}

// A key ending in "/" gives an empty piece, which determineCopyKeys turns into no result.
std::string_view lastPiece(std::string_view key) {
  const size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

std::string_view parentFolder(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Puts exactly one "/" between bucket and key when the bucket has at most one at its end; an empty
// key gives "/bucket/".
std::string joinPath(std::string_view bucket, std::string_view key) {
  std::string path;
  if (!bucket.starts_with('/')) {
    path += '/';
  }
  path += bucket;
  if (!path.ends_with('/')) {
    path += '/';
  }
  path += key;
  return path;
}

}  // namespace

std::string listingPrefix(std::string_view srcPrefix) {
  while (srcPrefix.starts_with('/')) {
    srcPrefix.remove_prefix(1);
  }
  std::string prefix(srcPrefix);
  // The final "/" keeps a listing of "photos" from also matching "photos2/a.jpg".
  if (!prefix.empty() && !prefix.ends_with('/')) {
    prefix += '/';
  }
  return prefix;
}

std::optional<CopyPaths> determineCopyKeys(std::string_view dstBucket, std::string_view dstPrefix,
                                           std::string_view srcBucket, std::string_view srcPrefix,
                                           bool isSingleObject, std::string_view key) {
  const std::string listed = listingPrefix(srcPrefix);
  std::string_view base = trimSlashes(dstPrefix);
  std::string_view rest;
  if (isSingleObject) {
    rest = lastPiece(key);
    // The last piece of the destination prefix is dropped and the object keeps its own name:
    // "photos/a.jpg" copied to "backup/b.jpg" lands at "backup/a.jpg".
    base = parentFolder(base);
  } else if (!listed.empty() && key == listed) {
    // The folder the source prefix names: it becomes the destination prefix's folder (the
    // bucket itself when there is no prefix).
    return CopyPaths{joinPath(dstBucket, base.empty() ? std::string() : std::string(base) + "/"),
                     joinPath(srcBucket, key)};
  } else if (key.starts_with(listed)) {
    // With source prefix "photos" and destination prefix "old", "photos/2024/a.jpg" leaves
    // "2024/a.jpg" and becomes "old/2024/a.jpg". An empty source prefix keeps the whole key.
    rest = key.substr(listed.size());
  } else if (key == trimSlashes(srcPrefix)) {
    rest = lastPiece(key);
  } else {
    return std::nullopt;
  }
  if (rest.empty()) {
    return std::nullopt;
  }
  std::string dstKey(base);
  if (!dstKey.empty()) {
    dstKey += '/';
  }
  dstKey += rest;
  return CopyPaths{joinPath(dstBucket, dstKey), joinPath(srcBucket, key)};
}

bool isRepresentableKey(std::string_view key) {
  if (key.empty()) {
    return false;
  }
  size_t start = 0;
  while (true) {
    const size_t slash = key.find('/', start);
    const std::string_view piece =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Rejects "a//b", "/a" and "a/", which each contain an empty piece, while dots inside a longer
    // piece, as in "a..b", are accepted.
    if (piece.empty() || piece == "." || piece == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    start = slash + 1;
  }
}

}  // namespace hollin::client
