/*
 * Hashes the whole input in one update and returns the sum as text, hex in one function and base64
 * in the other.
 */
#include "support/digests.h"

#include "util/digest.h"

namespace hollin::testing {

std::string md5Hex(std::string_view data) {
  auto hasher = util::createHasher("md5");
  hasher->update(data);
  return util::getHashSumHex(*hasher);
}

std::string checksumOf(std::string_view algorithm, std::string_view data) {
  auto hasher = util::createHasher(algorithm);
  hasher->update(data);
  return util::getHashSumBase64(*hasher);
}

}  // namespace hollin::testing
