/*
 * Expands printf-like templates against a list of arguments that carry their own kind. formatArgs
 * walks the template once, copying plain text; each verb except %% takes the next argument, turns
 * it into a piece through the FormatArg conversions or quoteText, and hands that to pad. The verb
 * picks the conversion, while the argument's kind decides which stored value is read. formatSize
 * stands apart and renders byte counts with a binary unit letter.
 */
#include "util/format.h"

#include <charconv>
#include <cstdio>

namespace hollin::util {
namespace {

// Unsigned values bypass asSigned, which would show those above the int64_t maximum as negative.
std::string integerText(const FormatArg& arg) {
  return arg.kind() == FormatArg::Kind::Unsigned ? arg.valueText() : std::to_string(arg.asSigned());
}

// Length of the valid UTF-8 sequence at text[i] that is not a control character, or 0.
size_t printableUtf8Length(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  uint32_t cp = 0;
  // C0 and C1 could only start overlong forms, and leads above F4 only code points past 0x10FFFF,
  // so neither range is accepted.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // A code point must use its shortest form: E0 80 AF decodes to 0x2F, below 0x800, and is
  // rejected. Surrogates are refused as well.
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  const bool invalid = cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
  const bool control = cp >= 0x80 && cp <= 0x9F;
  return (overlong || invalid || control) ? 0 : length;
}

// Width counts bytes, and text already that long is returned uncut. Left alignment wins over zero
// fill, since zeros on the right would change a number.
std::string pad(std::string text, int width, bool left, bool zero) {
  if (width <= 0 || static_cast<int>(text.size()) >= width) {
    return text;
  }
  const size_t fill = width - text.size();
  if (left) {
    return text + std::string(fill, ' ');
  }
  if (zero) {
    // Zeros go between the sign and the digits: "-5" at width 4 becomes "-005".
    const size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    return text.substr(0, sign) + std::string(fill, '0') + text.substr(sign);
  }
  return std::string(fill, ' ') + text;
}

}  // namespace

int64_t FormatArg::asSigned() const {
  switch (kind_) {
    case Kind::Unsigned:
      // Keeps the bit pattern, so %x, which casts back to unsigned, still prints large unsigned
      // values correctly.
      return static_cast<int64_t>(unsigned_);
    case Kind::Float:
      return static_cast<int64_t>(float_);
    default:
      return signed_;
  }
}

double FormatArg::asFloat() const {
  switch (kind_) {
    case Kind::Float:
      return float_;
    case Kind::Unsigned:
      return static_cast<double>(unsigned_);
    default:
      return static_cast<double>(signed_);
  }
}

std::string FormatArg::valueText() const {
  switch (kind_) {
    case Kind::Text:
      return std::string(text_);
    case Kind::Signed:
      return std::to_string(signed_);
    case Kind::Unsigned:
      return std::to_string(unsigned_);
    case Kind::Float: {
      char buf[64];
      // Without a precision argument, to_chars writes the shortest text that reads back as the
      // same double.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, float_);
      return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
    }
    case Kind::Bool:
      return signed_ ? "true" : "false";
    case Kind::Char:
      return std::string(1, static_cast<char>(signed_));
    case Kind::TextList: {
      std::string out = "[";
      for (size_t i = 0; i < list_->size(); ++i) {
        out += (i ? " " : "") + (*list_)[i];
      }
      return out + "]";
    }
    case Kind::IntList: {
      std::string out = "[";
      for (size_t i = 0; i < ints_->size(); ++i) {
        out += (i ? " " : "") + std::to_string((*ints_)[i]);
      }
      return out + "]";
    }
    case Kind::TextMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, value] : *map_) {
        out += (first ? "" : " ") + key + ":" + value;
        first = false;
      }
      return out + "]";
    }
  }
  return {};
}

std::string quoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (size_t n = printableUtf8Length(text, i)) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    // Step past the byte before the switch: the escape cases continue the loop, whose header does
    // not advance i.
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    // Bytes from 0x80 up get here only when they start no printable sequence. They are escaped
    // singly, so C2 85 becomes \xc2\x85.
    if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    // %[flags][width][.precision]verb
    size_t j = i + 1;
    bool left = false;
    bool zero = false;
    // Zeros before the width are flags: "%05d" gives zero fill and width 5, while in "%10d" the 0
    // follows a 1 and belongs to the width.
    for (; j < fmt.size() && (fmt[j] == '-' || fmt[j] == '0' || fmt[j] == '+'); ++j) {
      left |= fmt[j] == '-';
      zero |= fmt[j] == '0';
    }
    int width = 0;
    for (; j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9'; ++j) {
      width = width * 10 + (fmt[j] - '0');
    }
    // -1 means no precision was given; a bare "." means 0.
    int precision = -1;
    if (j < fmt.size() && fmt[j] == '.') {
      precision = 0;
      for (++j; j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9'; ++j) {
        precision = precision * 10 + (fmt[j] - '0');
      }
    }
    // The template ended before a verb, so the unfinished directive is copied as it stands: "50%"
    // stays "50%".
    if (j >= fmt.size()) {
      out.append(fmt.substr(i));
      break;
    }
    const char verb = fmt[j];
    // Leaves i on the verb, so the loop's own increment resumes just after it.
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Too few arguments leave a visible marker, such as "%!d(MISSING)", and the rest of the
    // template is still expanded.
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = *next++;
    std::string piece;
    switch (verb) {
      case 'd':
        piece = integerText(arg);
        break;
      case 'x':
      case 'X': {
        if (arg.kind() == FormatArg::Kind::Text) {
          static constexpr char kHex[] = "0123456789abcdef";
          // Text is dumped byte by byte, two digits each, so "\n" gives "0a".
          for (unsigned char c : arg.text()) {
            piece += kHex[c >> 4];
            piece += kHex[c & 15];
          }
        } else {
          // Negative numbers print as 64-bit two's complement: -1 becomes sixteen f digits, which
          // fit the buffer with the terminator.
          char buf[32];
          std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX",
                        static_cast<unsigned long long>(arg.asSigned()));
          piece = buf;
        }
        break;
      }
      case 'c':
        piece = std::string(1, static_cast<char>(arg.asSigned()));
        break;
      case 'f': {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, arg.asFloat());
        piece = buf;
        break;
      }
      case 'q':
        piece = quoteText(arg.valueText());
        break;
      case 's':
      case 'v':
      default:
        piece = arg.valueText();
        if (verb == 's' && precision >= 0 && static_cast<int>(piece.size()) > precision) {
          piece.resize(precision);
        }
        break;
    }
    // The zero flag is dropped for s, v and q, which pad with spaces.
    out += pad(std::move(piece), width, left, zero && verb != 's' && verb != 'v' && verb != 'q');
  }
  return out;
}

std::string formatSize(int64_t size) {
  if (size < 1024) {
    return size == 1 ? "1 byte" : std::to_string(size) + " bytes";
  }
  int divisions = 0;
  int64_t divisor = 1;
  int64_t quotient = size;
  // Stops at five divisions because there are five unit letters, so larger sizes stay in P. For
  // 1536 one pass leaves divisor 1024; the tenths are 10 + 512 * 10 / 1024 = 15, printed as
  // "1.5K".
  while (quotient >= 1024 && divisions < 5) {
    quotient /= 1024;
    divisor *= 1024;
    ++divisions;
  }
  // Whole tenths, cut off rather than rounded, computed without overflow.
  const int64_t tenths = (size / divisor) * 10 + (size % divisor) * 10 / divisor;
  // Sizes below 1024 have already returned, so divisions is at least 1 and the index stays within
  // 0 to 4.
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "KMGTP"[divisions - 1];
}

}  // namespace hollin::util
