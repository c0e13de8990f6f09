/*
 * Draws random bytes from OpenSSL and builds random numbers and hashed names on them; a generator
 * failure is passed up as an error at each level.
 */
#include "util/secure_random.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "util/base64.h"
#include "util/digest.h"

namespace hollin::util {

Status fillSecureRandom(std::span<uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so a larger span is filled in pieces. If a later
    // piece fails, the earlier ones are already written.
    size_t piece = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(piece)) != 1) {
      char text[256] = {};
      ERR_error_string_n(ERR_get_error(), text, sizeof(text));
      return fail(std::string("random generator failed: ") + text);
    }
    out = out.subspan(piece);
  }
  return {};
}

Result<int64_t> secureRandomInt63() {
  uint8_t bytes[8];
  if (Status filled = fillSecureRandom(bytes); !filled) {
    return std::unexpected(filled.error());
  }
  uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof(value));
  // Shifting out one bit clears the sign bit, so the result can't be negative.
  return static_cast<int64_t>(value >> 1);
}

Result<std::string> makeRandomKey256(std::string_view text) {
  Result<int64_t> number = secureRandomInt63();
  if (!number) {
    return std::unexpected(number.error());
  }
  return getSha256HexString(std::string(text) + std::to_string(*number));
}

Result<std::string> makeRandomBase64(std::string_view seed) {
  Result<int64_t> number = secureRandomInt63();
  if (!number) {
    return std::unexpected(number.error());
  }
  std::unique_ptr<Hasher> sha256 = createHasher("sha256");
  sha256->update(std::string(seed) + std::to_string(*number));
  // Sixteen base64 characters carry 96 bits, the first 12 bytes of the digest.
  return encodeBase64Url(sha256->sum()).substr(0, 16);
}

}  // namespace hollin::util
