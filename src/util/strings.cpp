/*
 * Works on text byte by byte, without a locale: only ASCII letters change case, and other bytes
 * pass through as they are. The trimming functions return views into the caller's storage, so a
 * result must not outlive it, while splitting, joining and replacing build new strings. The number
 * parsers gather an unsigned magnitude, test it against the limit for the sign before taking each
 * digit, and apply the sign last. They and the escape decoder return nothing on bad input, with no
 * partial result.
 */
#include "util/strings.h"

#include <limits>

#include "util/hex.h"

namespace hollin::util {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Letters count on past f, so 'g' gives 16 and fails the caller's d >= base test even in
// hexadecimal; 99 does the same for a byte that is neither digit nor letter.
int digitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'Z') {
    return c - 'A' + 10;
  }
  return 99;
}

// An underscore may only stand between two digits, or between a letter base prefix
// (0x, 0o, 0b) and a digit.
bool underscoresOk(std::string_view digits, bool afterLetterPrefix) {
  // A letter prefix counts as a digit already seen, so "0x_ff" passes while "_1", "1__0" and "1_"
  // fail. Any byte but '_' counts as a digit here; parseInteger rejects the bad ones later.
  enum { kStart, kDigit, kUnderscore } saw = afterLetterPrefix ? kDigit : kStart;
  for (char c : digits) {
    if (c == '_') {
      if (saw != kDigit) {
        return false;
      }
      saw = kUnderscore;
    } else {
      saw = kDigit;
    }
  }
  return saw != kUnderscore;
}

}  // namespace

std::string_view trimQuotes(std::string_view text) {
  // The two ends are trimmed independently, so quotes need not pair up, and a text of nothing but
  // quotes becomes empty.
  while (!text.empty() && text.front() == '"') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == '"') {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::string toLower(std::string_view text) {
  std::string out(text);
  toLowerInPlace(out);
  return out;
}

void toLowerInPlace(std::string& text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') {
      text[i] = static_cast<char>(text[i] - 'A' + 'a');
    }
  }
}

std::string toUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> pieces;
  // An empty sep would match at start without moving it on, and the loop would not end.
  if (sep.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    // After a separator at the very end start equals text.size(), which substr accepts: "a," gives
    // "a" and "".
    start = at + sep.size();
  }
}

std::string join(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) {
      out += sep;
    }
    out += pieces[i];
  }
  return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) {
    return std::string(text);
  }
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(from, start);
    if (at == std::string_view::npos) {
      out.append(text.substr(start));
      return out;
    }
    out.append(text.substr(start, at - start));
    out.append(to);
    // Goes on behind the match in the source, so inserted text is not searched again: "aa" to "b"
    // in "aaa" gives "ba".
    start = at + from.size();
  }
}

std::optional<int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  int base = 10;
  bool hasPrefix = false;
  // A lone "0" is too short for a prefix and is read as decimal zero.
  if (text.size() >= 2 && text[0] == '0') {
    const char p = text[1];
    if (p == 'x' || p == 'X') {
      base = 16;
    } else if (p == 'o' || p == 'O') {
      base = 8;
    } else if (p == 'b' || p == 'B') {
      base = 2;
    }
    if (base != 10) {
      text.remove_prefix(2);
      hasPrefix = true;
    } else {
      base = 8;  // a leading 0 means octal; the 0 itself stays a digit
    }
  }
  if (!underscoresOk(text, hasPrefix)) {
    return std::nullopt;
  }
  uint64_t value = 0;
  bool anyDigit = false;
  // The negative side reaches one further, to 2^63.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char c : text) {
    if (c == '_') {
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) {
      return std::nullopt;
    }
    // Tests value * base + d <= limit without computing it, as the product could wrap. In decimal
    // with a last digit of 8, (9223372036854775807 - 8) / 10 is 922337203685477579, so
    // 922337203685477580 is refused; with a 7 it passes.
    if (value > (limit - d) / base) {
      return std::nullopt;
    }
    value = value * base + d;
    anyDigit = true;
  }
  // A bare prefix such as "0x" gets this far with no digit left.
  if (!anyDigit) {
    return std::nullopt;
  }
  // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  if (negative) {
    return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(value);
  }
  return static_cast<int64_t>(value);
}

std::optional<int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  uint64_t value = 0;
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char c : text) {
    // No prefixes or underscores here: "010" is 10, where parseInteger reads octal 8.
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const int d = c - '0';
    if (value > (limit - d) / 10) {
      return std::nullopt;
    }
    value = value * 10 + d;
  }
  if (negative) {
    return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(value);
  }
  return static_cast<int64_t>(value);
}

bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) {
      return false;
    }
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 0x82, then 0x20AC.
      point = (point << 6) | (next & 0x3F);
    }
    // Indexed by sequence length: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;  // overlong forms, surrogates and points beyond Unicode
    }
    i += length;
  }
  return true;
}

std::optional<std::string> unescapeText(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both hex digits must lie inside the text, so "%4" at the end is malformed.
      if (i + 2 >= text.size()) {
        return std::nullopt;
      }
      const int hi = util::hexDigitValue(text[i + 1]);
      const int lo = util::hexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      // With the loop's own ++i this steps over all three bytes of the escape.
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace hollin::util
