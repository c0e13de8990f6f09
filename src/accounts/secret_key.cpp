#include "accounts/secret_key.h"

#include <array>
#include <cstdint>

#include "util/base64.h"
#include "util/secure_random.h"

namespace hollin::accounts {

Result<std::string> makeSecretKey() {
  // 12 bytes are exactly 16 base64 characters, so no padding and no bit is wasted; a digest of
  // a 63-bit number would carry too little entropy for a key that guards an account.
  std::array<uint8_t, 12> bytes{};
  if (auto filled = util::fillSecureRandom(bytes); !filled) {
    return std::unexpected(filled.error());
  }
  return util::encodeBase64Url(bytes);
}

}  // namespace hollin::accounts
