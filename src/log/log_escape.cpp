/*
 * Replaces control bytes with printable escapes: one scan lets ordinary text through as a single
 * append, and only text that fails it is rewritten byte by byte.
 */
#include "log/log_escape.h"

#include <algorithm>

namespace hollin::log {
namespace {

bool isControl(char c) {
  // Where char is signed, UTF-8 bytes from 0x80 up would be negative without this cast and count
  // as below 0x20.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

}  // namespace

void appendEscapedLogText(std::string& out, std::string_view text) {
  if (std::none_of(text.begin(), text.end(), isControl)) {
    out += text;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    if (!isControl(c)) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        // Two digits each time: 0x1b gives kHex[1] and kHex[11], "1b".
        const auto byte = static_cast<unsigned char>(c);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
      }
    }
  }
}

std::string escapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedLogText(out, text);
  return out;
}

}  // namespace hollin::log
