#include "http/request_target.h"

#include "util/hex.h"

namespace hollin::http {

std::optional<std::string> unescapeText(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) {
        return std::nullopt;
      }
      const int hi = util::hexDigitValue(text[i + 1]);
      const int lo = util::hexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

s3::QueryMap parseQuery(std::string_view rawQuery) {
  s3::QueryMap query;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) {
      continue;
    }
    const size_t eq = piece.find('=');
    auto key = unescapeText(piece.substr(0, eq), true);
    auto value = unescapeText(
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!key || !value) {
      continue;
    }
    query[std::move(*key)].push_back(std::move(*value));
  }
  return query;
}

Result<RequestTarget> parseRequestTarget(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && target.substr(0, scheme.size()) == scheme) {
      target.remove_prefix(scheme.size());
      const size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  RequestTarget out;
  const size_t question = target.find('?');
  out.rawPath = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    out.rawQuery = std::string(target.substr(question + 1));
  }
  auto path = unescapeText(out.rawPath, false);
  if (!path) {
    return fail("invalid URL escape in request path");
  }
  out.path = std::move(*path);
  out.query = parseQuery(out.rawQuery);
  return out;
}

}  // namespace hollin::http
