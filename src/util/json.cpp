/*
 * Turns JSON values into text and back, and reads typed values out of them without throwing on a
 * wrong type. Writing serialises first, then escapes the finished text in a second pass. Reading
 * has two routes: parseJson builds a full document, while parsePlainStringObject walks a flat
 * object of strings with one position that its helpers advance, and builds no document.
 */
#include "util/json.h"

namespace hollin::util {

std::string dumpJson(const Json& value) {
  const std::string raw = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  // Outside strings JSON holds none of these characters, so a plain scan is enough.
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9, which dump leaves raw because
      // its ensure_ascii argument is false. Adding two here plus the loop's own step passes all
      // three bytes.
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

std::optional<int64_t> jsonIntegerIn(const Json& value, int64_t min, int64_t max) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and 2^63
  // read as int64_t would turn negative.
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    // The sign tests guard the casts: a min of -1 cast to uint64_t is 2^64 - 1, which would refuse
    // every smaller number.
    if (max < 0 || number > static_cast<uint64_t>(max) ||
        (min > 0 && number < static_cast<uint64_t>(min))) {
      return std::nullopt;
    }
    return static_cast<int64_t>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<int64_t>();
    if (number < min || number > max) {
      return std::nullopt;
    }
    return number;
  }
  return std::nullopt;
}

std::string jsonString(const Json& object, std::string_view name) {
  if (!object.is_object()) {
    return {};
  }
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    return {};
  }
  return it->get<std::string>();
}

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A quoted string without escapes or bytes outside printable ASCII, at text[at] (the quote).
std::optional<std::string_view> plainString(std::string_view text, size_t& at) {
  if (at >= text.size() || text[at] != '"') {
    return std::nullopt;
  }
  const size_t start = ++at;
  for (; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') {
      // For "ab" with its opening quote at 0, start is 1 and the closing quote is at 3, so the
      // view is two long and at ends on 4.
      return text.substr(start, at++ - start);
    }
    if (c == '\\' || c < 0x20 || c >= 0x7f) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void skipSpace(std::string_view text, size_t& at) {
  while (at < text.size() && isJsonSpace(text[at])) {
    ++at;
  }
}

}  // namespace

std::optional<std::vector<std::pair<std::string_view, std::string_view>>> parsePlainStringObject(
    std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  size_t at = 0;
  skipSpace(text, at);
  if (at >= text.size() || text[at++] != '{') {
    return std::nullopt;
  }
  skipSpace(text, at);
  if (at < text.size() && text[at] == '}') {
    ++at;
  } else {
    for (;;) {
      skipSpace(text, at);
      auto name = plainString(text, at);
      skipSpace(text, at);
      if (!name || at >= text.size() || text[at++] != ':') {
        return std::nullopt;
      }
      skipSpace(text, at);
      auto value = plainString(text, at);
      skipSpace(text, at);
      if (!value || at >= text.size()) {
        return std::nullopt;
      }
      members.emplace_back(*name, *value);
      const char next = text[at++];
      if (next == '}') {
        break;
      }
      // A comma leads back to plainString, which needs a quote, so a trailing comma as in
      // {"a":"b",} is refused.
      if (next != ',') {
        return std::nullopt;
      }
    }
  }
  skipSpace(text, at);
  if (at != text.size()) {
    return std::nullopt;
  }
  return members;
}

}  // namespace hollin::util
