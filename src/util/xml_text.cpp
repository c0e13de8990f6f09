/*
 * Turns raw element text into UTF-8 in one pass from left to right: plain bytes are copied, and
 * each reference is replaced by its character. Numeric references go through numericReference,
 * which checks the code point, and then appendUtf8, which relies on that check. One bad reference
 * discards the whole result.
 */
#include "util/xml_text.h"

#include <cstdint>

#include "util/hex.h"
#include "util/strings.h"

namespace hollin::util {
namespace {

// Picks the shortest form for the value: 0xE9 gives C3 A9, and 0x20AC gives E2 82 AC.
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<uint32_t> numericReference(std::string_view digits) {
  const bool isHex = !digits.empty() && (digits[0] == 'x' || digits[0] == 'X');
  if (isHex) {
    digits.remove_prefix(1);
  }
  // Eight digits cannot overflow 32 bits in either base, since FFFFFFFF just fits. Leading zeros
  // count towards the limit.
  if (digits.empty() || digits.size() > 8) {
    return std::nullopt;
  }
  uint32_t value = 0;
  for (char c : digits) {
    const int digit = isHex ? hexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * (isHex ? 16 : 10) + static_cast<uint32_t>(digit);
  }
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::string> decodeXmlText(std::string_view raw) {
  const std::string_view text = trimSpace(raw);
  std::string out;
  // A reference is longer than the bytes it yields, so this capacity is enough.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const size_t end = text.find(';', i);
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view name = text.substr(i + 1, end - i - 1);
    if (name == "quot") {
      out += '"';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "apos") {
      out += '\'';
    } else if (name.starts_with('#')) {
      auto code = numericReference(name.substr(1));
      if (!code) {
        return std::nullopt;
      }
      appendUtf8(out, *code);
    } else {
      return std::nullopt;
    }
    // Decoded output is not read again, so "&amp;lt;" becomes "&lt;" and not "<".
    i = end + 1;
  }
  return out;
}

}  // namespace hollin::util
