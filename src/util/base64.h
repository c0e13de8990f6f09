// Base64 text of bytes, in the standard and the URL-safe alphabets, always padded with '='.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace hollin::util {

// Standard alphabet (A-Z a-z 0-9 + /), padded.
std::string encodeBase64(std::span<const uint8_t> bytes);
inline std::string encodeBase64(std::string_view bytes) { return encodeBase64(asBytes(bytes)); }

// URL-safe alphabet (A-Z a-z 0-9 - _), padded.
std::string encodeBase64Url(std::span<const uint8_t> bytes);
inline std::string encodeBase64Url(std::string_view bytes) {
  return encodeBase64Url(asBytes(bytes));
}

// Strict padded decoding in one alphabet: the length must be a multiple of 4, '=' only as the
// last one or two characters, no other characters (no white space). Unused low bits of the last
// character are ignored. Nothing when the text does not decode.
std::optional<Bytes> decodeBase64Standard(std::string_view text);
std::optional<Bytes> decodeBase64Url(std::string_view text);

// Tries the URL-safe alphabet first, then the standard one; nothing if neither decodes.
std::optional<Bytes> decodeBase64(std::string_view text);

// Lower-case hex of the bytes a base64 text stands for (decodeBase64); empty if it does not
// decode.
std::string base64ToHexString(std::string_view text);

}  // namespace hollin::util
