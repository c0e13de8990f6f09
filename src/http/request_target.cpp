/*
 * Cuts the raw target at the first "?" and only then decodes each part, so an escaped %3F or %26
 * stays data and never acts as a separator. A bad escape in the path fails the whole target, while
 * one in the query costs just its own pair.
 */
#include "http/request_target.h"

#include "util/strings.h"

namespace hollin::http {

s3::QueryMap parseQuery(std::string_view rawQuery) {
  s3::QueryMap query;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    // With no "&" left the rest must become empty to end the loop: npos + 1 wraps to 0 and would
    // yield the same text again.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) {
      continue;
    }
    const size_t eq = piece.find('=');
    auto key = util::unescapeText(piece.substr(0, eq), true);
    // Only the first "=" splits: "a=1=2" gives "a" the value "1=2".
    auto value = util::unescapeText(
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
  auto path = util::unescapeText(out.rawPath, false);
  if (!path) {
    return fail("invalid URL escape in request path");
  }
  out.path = std::move(*path);
  out.query = parseQuery(out.rawQuery);
  return out;
}

}  // namespace hollin::http
