/*
 * Converts between bytes and base64 text with one encoder and one decoder, which the public
 * functions call with the alphabet or lookup table they need. The tables are built at compile time
 * from the same alphabet strings the encoder uses, so both directions agree. A text must fit a
 * single alphabet from start to end; decodeBase64 makes a full attempt with each in turn, and
 * base64ToHexString builds on it.
 */
#include "util/base64.h"

#include <array>

#include "util/hex.h"

namespace hollin::util {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const uint8_t> bytes, std::string_view alphabet) {
  std::string out;
  // Every started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" packs to 0x4D616E, which splits into 19, 22, 5 and 46 and becomes "TWFu".
    uint32_t group = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(alphabet[group >> 18]);
    out.push_back(alphabet[(group >> 12) & 63]);
    out.push_back(alphabet[(group >> 6) & 63]);
    out.push_back(alphabet[group & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: "M" gives 19 and 16, hence "TQ==", and "Ma" gives 19,
    // 22 and 4, hence "TWE=".
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (rest == 2) {
      group |= uint32_t{bytes[i + 1]} << 8;
    }
    out.push_back(alphabet[group >> 18]);
    out.push_back(alphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Characters outside the alphabet map to -1, '=' among them, so misplaced padding fails the same
// check as any foreign character. The cast keeps the index from going negative where char is
// signed.
constexpr std::array<int8_t, 256> makeDecodeTable(std::string_view alphabet) {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr auto kStandardTable = makeDecodeTable(kStandard);
constexpr auto kUrlTable = makeDecodeTable(kUrl);

std::optional<Bytes> decode(std::string_view text, const std::array<int8_t, 256>& table) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // The length is a non-zero multiple of 4 here, so there is a second-to-last character to read.
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Only the last group may be short. For "TQ==" it has 2 digits, the other two positions shift
    // in zeros, and one byte, 0x4D, comes out; 3 digits give two bytes.
    size_t digits = last ? 4 - padding : 4;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      int value = 0;
      if (j < digits) {
        value = table[static_cast<uint8_t>(text[i + j])];
        if (value < 0) {
          return std::nullopt;
        }
      }
      group = group << 6 | static_cast<uint32_t>(value);
    }
    out.push_back(static_cast<uint8_t>(group >> 16));
    if (digits > 2) {
      out.push_back(static_cast<uint8_t>(group >> 8));
    }
    if (digits > 3) {
      out.push_back(static_cast<uint8_t>(group));
    }
  }
  return out;
}

}  // namespace

std::string encodeBase64(std::span<const uint8_t> bytes) { return encode(bytes, kStandard); }

std::string encodeBase64Url(std::span<const uint8_t> bytes) { return encode(bytes, kUrl); }

std::optional<Bytes> decodeBase64Standard(std::string_view text) {
  return decode(text, kStandardTable);
}

std::optional<Bytes> decodeBase64Url(std::string_view text) { return decode(text, kUrlTable); }

std::optional<Bytes> decodeBase64(std::string_view text) {
  // Text without '-', '_', '+' or '/' decodes alike in both alphabets, so the order does not
  // affect the result; text that mixes the two sets fails both.
  if (std::optional<Bytes> url = decodeBase64Url(text)) {
    return url;
  }
  return decodeBase64Standard(text);
}

// Empty text decodes to no bytes, so its result looks the same as a failure; callers that must
// tell them apart need decodeBase64.
std::string base64ToHexString(std::string_view text) {
  std::optional<Bytes> bytes = decodeBase64(text);
  return bytes ? encodeHex(*bytes) : std::string();
}

}  // namespace hollin::util
