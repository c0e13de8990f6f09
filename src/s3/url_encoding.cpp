// Percent-encoding of object keys for listings.
#include "s3/url_encoding.h"

namespace hollin::s3 {
namespace {

// "/" is byte 47, in the gap between the first two ranges, so the flag alone decides it.
bool mustEncode(unsigned char c, bool encodeSlash) {
  return c <= 44 || (c >= 58 && c <= 64) || (c >= 91 && c <= 94) || c == 96 || c > 122 ||
         (encodeSlash && c == '/');
}

}  // namespace

std::string encodeUrlString(std::string_view text, bool encodeSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Plain char may be signed; without the cast, bytes above 127 could index kHex negatively.
    // Byte 0xC3 gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (mustEncode(c, encodeSlash)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace hollin::s3
