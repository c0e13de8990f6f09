// Hexadecimal text of bytes: lower-case out, either case in. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace hollin::util {

// The value of one hex digit (either case), or -1 for any other character.
int hexDigitValue(char c);

// Two lower-case hex digits per byte.
std::string encodeHex(std::span<const uint8_t> bytes);
inline std::string encodeHex(std::string_view bytes) { return encodeHex(asBytes(bytes)); }

// The bytes of an even number of hex digits (either case); nothing when the text is not that.
std::optional<Bytes> decodeHex(std::string_view text);

}  // namespace hollin::util
