// Running digests (MD5, SHA-1, SHA-256, SHA-512, CRC-32, CRC-32C, CRC-64/NVME), HMAC, and a
// constant-time comparison. One Hasher belongs to one task; the free functions are thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace hollin::util {

// One running digest. Failures inside the crypto library can only mean memory exhaustion and
// are thrown as std::bad_alloc, like any other allocation.
class Hasher {
 public:
  virtual ~Hasher() = default;

  // The lower-case name createHasher knows it by ("sha256", "crc32c", ...).
  virtual std::string_view algorithm() const = 0;
  // Length of sum() in bytes.
  virtual size_t size() const = 0;
  virtual void update(std::span<const uint8_t> bytes) = 0;
  void update(std::string_view bytes) { update(asBytes(bytes)); }
  // The digest of every byte given since creation or reset(); the state is left as it was, so
  // more bytes may follow. CRCs are their value, most significant byte first.
  virtual Bytes sum() const = 0;
  // Starts over as if new.
  virtual void reset() = 0;
};

// A new running digest for "md5", "sha1", "sha256", "sha512", "crc32", "crc32c" or
// "crc64nvme" (the name is compared without case); null for any other name.
std::unique_ptr<Hasher> createHasher(std::string_view name);

// Lower-case hex, or standard padded base64, of the hasher's current sum.
std::string getHashSumHex(const Hasher& hasher);
std::string getHashSumBase64(const Hasher& hasher);

// 64 lower-case hex digits: the SHA-256 of the bytes.
std::string getSha256HexString(std::string_view bytes);

// Lower-case hex of the MD5 of the bytes the hex text stands for; empty if the text is empty
// or not hex.
std::string getMd5SumFromHexToHex(std::string_view hexText);

// One-shot HMAC of data under key (20 and 32 bytes).
Bytes hmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data);
Bytes hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
inline Bytes hmacSha1(std::string_view key, std::string_view data) {
  return hmacSha1(asBytes(key), asBytes(data));
}
inline Bytes hmacSha256(std::string_view key, std::string_view data) {
  return hmacSha256(asBytes(key), asBytes(data));
}

// Equality whose time does not depend on where the contents differ (only on their lengths);
// for signatures, digests and secrets.
bool constantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b);
inline bool constantTimeEquals(std::string_view a, std::string_view b) {
  return constantTimeEquals(asBytes(a), asBytes(b));
}

}  // namespace hollin::util
