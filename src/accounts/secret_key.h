// New secret keys for accounts. Thread-safe.
#pragma once

#include <string>

#include "util/error.h"

namespace hollin::accounts {

// 16 characters of the URL-safe base64 alphabet (A-Z a-z 0-9 - _) carrying 96 bits from the
// crypto library's secure generator. Fails only when the generator cannot be seeded.
Result<std::string> makeSecretKey();

}  // namespace hollin::accounts
