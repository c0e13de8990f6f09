// Unpredictable bytes and numbers from the crypto library's generator, and the random names
// built from them (staging files, upload ids, new keys). Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace hollin::util {

// Fills out with cryptographically secure random bytes; fails only when the generator cannot
// be seeded.
Status fillSecureRandom(std::span<uint8_t> out);

// A random integer in [0, 2^63).
Result<int64_t> secureRandomInt63();

// 64 lower-case hex digits: the SHA-256 of text followed by the decimal form of a random
// non-negative 63-bit integer.
Result<std::string> makeRandomKey256(std::string_view text);

// 16 characters: the start of the URL-safe base64 of the SHA-256 of seed followed by the
// decimal form of a random non-negative 63-bit integer.
Result<std::string> makeRandomBase64(std::string_view seed);

}  // namespace hollin::util
