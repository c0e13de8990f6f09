// What an object key must be for the store to keep it as its own path: every key names
// exactly one file or folder below a layer, and no two keys name the same one. Pure; safe
// from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/error.h"

namespace hollin::store {

// The longest key S3 accepts, in bytes.
inline constexpr size_t kMaxKeyBytes = 1024;
// The longest name one "/"-separated part of a key may have: a file name's limit.
inline constexpr size_t kMaxKeyNameBytes = 255;

enum class KeyUse {
  Lookup,  // reads and deletions: keys an older store may hold stay reachable
  Write,   // writes also refuse what no client could name again
};

// Fails, with a message that says why, when the key cannot be kept as its own path:
// - EINVAL: empty, holding a NUL byte, beginning with "/", or with an empty, "." or ".."
//   part (one trailing "/" is allowed: it makes a folder key);
// - ENAMETOOLONG: longer than kMaxKeyBytes, or a part longer than kMaxKeyNameBytes;
// - EILSEQ (Write only): not valid UTF-8.
Status validateObjectKey(std::string_view key, KeyUse use);

}  // namespace hollin::store
