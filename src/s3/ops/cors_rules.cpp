/*
 * Parses a bucket's cross-origin rules from XML, keeps them as a JSON record and applies them to
 * requests. A client's document goes through parseCorsXml into a CorsConfiguration, which
 * storeBucketCors writes and loadBucketCors reads back through corsFromJson. For a request,
 * matchCorsRule picks a rule and addCorsAnswerHeaders turns that rule into answer headers. The
 * limits on wildcards, methods and the number of rules are enforced in the XML parsing alone; the
 * JSON reader checks types and the range of the maximum age. Nothing is cached between calls, so
 * each load reads the record file again.
 */
#include "s3/ops/cors_rules.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

#include "util/atomic_file.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/xml_iterator.h"
#include "util/xml_text.h"

namespace hollin::s3 {
namespace {

constexpr std::string_view kMethods[] = {"GET", "PUT", "POST", "DELETE", "HEAD"};

// corsWildcardMatch treats just the first star as a wildcard and would compare a second one
// literally, so patterns are held to one star when they are parsed.
bool hasAtMostOneStar(std::string_view text) {
  return std::count(text.begin(), text.end(), '*') <= 1;
}

std::string joinList(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& value : values) {
    out += (out.empty() ? "" : ", ") + value;
  }
  return out;
}

// Escapes the characters that would break element text; quotes can stay because the value is not
// placed in an attribute. The name is written as it is, so it must be a plain element name.
void appendElement(std::string& out, std::string_view name, std::string_view value) {
  out += "<" + std::string(name) + ">";
  for (char c : value) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
  out += "</" + std::string(name) + ">";
}

// Starts from an explicit array, so an empty list is recorded as [] and reads back as an empty
// list.
util::Json listJson(const std::vector<std::string>& values) {
  util::Json list = util::Json::array();
  for (const std::string& value : values) {
    list.push_back(value);
  }
  return list;
}

std::string corsPath(const std::string& bucketMount) {
  return bucketMount + "/" + std::string(kCorsFileName);
}

}  // namespace

bool corsWildcardMatch(std::string_view pattern, std::string_view text) {
  const size_t star = pattern.find('*');
  if (star == std::string_view::npos) {
    return pattern == text;
  }
  const std::string_view head = pattern.substr(0, star);
  const std::string_view tail = pattern.substr(star + 1);
  // The length check keeps head and tail from sharing characters: "ab*ba" does not match "aba",
  // which starts with "ab" and ends with "ba" but has 3 characters where 4 are needed. It does
  // match "abba", where the star stands for nothing.
  return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

// Child elements fill the current rule, and the CORSRule element, reported after its children,
// checks it and moves it into the configuration. Broken rules are noted rather than ending the
// scan, so a document that also turns out malformed further on is answered as MalformedXML, not
// InvalidRequest.
S3Result<CorsConfiguration> parseCorsXml(std::string_view xml) {
  CorsConfiguration config;
  CorsRule current;
  bool rootClosed = false;
  std::optional<S3Error> invalid;
  // Keeps the first complaint; later ones are dropped, so the client hears of the earliest broken
  // rule.
  auto reject = [&](std::string message) {
    if (!invalid) {
      invalid = s3Error(S3ErrorCode::InvalidRequest, std::move(message), "parseCorsXml");
    }
  };
  util::XmlIterator iterator;
  const Status scanned = iterator.Iterate(
      std::span<const char>(xml.data(), xml.size()),
      [&](std::string_view parent, std::string_view name, std::string_view raw) -> Status {
        // The root's parent is empty, or "?xml" after a prologue.
        if (name == "CORSConfiguration") {
          // Stays false for input in which no CORSConfiguration element was reported, which is
          // then refused below even if the scan itself succeeded.
          rootClosed = true;
          return {};
        }
        if (name == "CORSRule" && parent == "CORSConfiguration") {
          // Can be checked only here, when the rule is complete, since its children may come in
          // any order.
          if (current.allowedOrigins.empty() || current.allowedMethods.empty()) {
            reject("Each CORSRule needs at least one AllowedOrigin and one AllowedMethod");
          }
          // Tested before the rule is added: the 100th rule finds 99 held and passes, the 101st
          // finds 100 and is refused. Refused rules are still added, so the check for an empty
          // configuration does not mistake them for a document without rules.
          if (config.rules.size() >= kMaxCorsRules) {
            reject("A CORS configuration holds at most 100 rules");
          }
          config.rules.push_back(std::move(current));
          // The move leaves maxAgeSeconds behind in the old object; without this reset the next
          // rule would inherit it.
          current = {};
          return {};
        }
        if (parent != "CORSRule") {
          return {};
        }
        std::optional<std::string> text = util::decodeXmlText(raw);
        if (!text) {
          // Unlike reject, this fails the scan, so the answer is MalformedXML.
          return fail("invalid character reference in " + std::string(name));
        }
        if (name == "AllowedOrigin") {
          if (!hasAtMostOneStar(*text)) {
            reject("AllowedOrigin \"" + *text + "\" can not have more than one wildcard.");
          }
          current.allowedOrigins.push_back(std::move(*text));
        } else if (name == "AllowedMethod") {
          // The comparison is exact, so "get" is refused. matchCorsRule compares methods exactly
          // too and relies on this spelling.
          if (std::find(std::begin(kMethods), std::end(kMethods), *text) == std::end(kMethods)) {
            reject("Found unsupported HTTP method in CORS config. Unsupported method is " + *text);
          }
          current.allowedMethods.push_back(std::move(*text));
        } else if (name == "AllowedHeader") {
          if (!hasAtMostOneStar(*text)) {
            reject("AllowedHeader \"" + *text + "\" can not have more than one wildcard.");
          }
          current.allowedHeaders.push_back(std::move(*text));
        } else if (name == "ExposeHeader") {
          current.exposeHeaders.push_back(std::move(*text));
        } else if (name == "MaxAgeSeconds") {
          auto seconds = util::parseDecimal(*text);
          // Zero is accepted and stays distinct from -1, which marks an age that was not given.
          if (!seconds || *seconds < 0) {
            reject("MaxAgeSeconds must be a non-negative integer");
          } else {
            current.maxAgeSeconds = *seconds;
          }
        } else if (name == "ID") {
          current.id = std::move(*text);
        }
        return {};
      });
  if (!scanned || !rootClosed) {
    std::string message =
        "The XML you provided was not well-formed or did not validate against our published "
        "schema";
    if (!scanned) {
      message += ": " + scanned.error().message;
    }
    return s3Fail(S3ErrorCode::MalformedXML, std::move(message), "parseCorsXml");
  }
  if (config.rules.empty()) {
    return s3Fail(S3ErrorCode::MalformedXML, "A CORS configuration needs at least one CORSRule",
                  "parseCorsXml");
  }
  // Looked at last: a malformed document and one without rules take precedence over a noted
  // complaint.
  if (invalid) {
    return std::unexpected(std::move(*invalid));
  }
  return config;
}

std::string corsToXml(const CorsConfiguration& config) {
  std::string out = "<CORSConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const CorsRule& rule : config.rules) {
    out += "<CORSRule>";
    if (!rule.id.empty()) {
      appendElement(out, "ID", rule.id);
    }
    for (const auto& value : rule.allowedHeaders) {
      appendElement(out, "AllowedHeader", value);
    }
    for (const auto& value : rule.allowedMethods) {
      appendElement(out, "AllowedMethod", value);
    }
    for (const auto& value : rule.allowedOrigins) {
      appendElement(out, "AllowedOrigin", value);
    }
    for (const auto& value : rule.exposeHeaders) {
      appendElement(out, "ExposeHeader", value);
    }
    // An age of 0 is written out; just the unset -1 is left away.
    if (rule.maxAgeSeconds >= 0) {
      appendElement(out, "MaxAgeSeconds", std::to_string(rule.maxAgeSeconds));
    }
    out += "</CORSRule>";
  }
  out += "</CORSConfiguration>";
  return out;
}

// Unset fields are written as well, the id as "" and the age as -1, and corsFromJson reads them
// back to the same values.
std::string corsToJson(const CorsConfiguration& config) {
  util::Json rules = util::Json::array();
  for (const CorsRule& rule : config.rules) {
    util::Json record = {{"allowed-headers", listJson(rule.allowedHeaders)},
                         {"allowed-methods", listJson(rule.allowedMethods)},
                         {"allowed-origins", listJson(rule.allowedOrigins)},
                         {"expose-headers", listJson(rule.exposeHeaders)},
                         {"id", rule.id},
                         {"max-age-seconds", rule.maxAgeSeconds}};
    rules.push_back(std::move(record));
  }
  return util::dumpJson(util::Json{{"rules", std::move(rules)}});
}

Result<CorsConfiguration> corsFromJson(std::string_view text) {
  auto parsed = util::parseJson(text);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  CorsConfiguration config;
  // A missing "rules" key or a field of the wrong type throws, and the handler below turns that
  // into EINVAL. A missing list or id merely takes its empty default.
  try {
    for (const util::Json& record : parsed->at("rules")) {
      CorsRule rule;
      rule.id = record.value("id", "");
      rule.allowedHeaders = record.value("allowed-headers", std::vector<std::string>{});
      rule.allowedMethods = record.value("allowed-methods", std::vector<std::string>{});
      rule.allowedOrigins = record.value("allowed-origins", std::vector<std::string>{});
      rule.exposeHeaders = record.value("expose-headers", std::vector<std::string>{});
      // Without the key the rule keeps its default of -1. The accepted range starts at -1 because
      // corsToJson writes that value for an unset age.
      if (auto maxAge = record.find("max-age-seconds"); maxAge != record.end()) {
        // A damaged record may hold any number: only what a rule can hold is taken.
        auto seconds = util::jsonIntegerIn(*maxAge, -1, std::numeric_limits<int64_t>::max());
        if (!seconds) {
          return fail("invalid CORS record: max-age-seconds is not a number of seconds", EINVAL);
        }
        rule.maxAgeSeconds = *seconds;
      }
      config.rules.push_back(std::move(rule));
    }
  } catch (const std::exception& e) {
    return fail(std::string("invalid CORS record: ") + e.what(), EINVAL);
  }
  return config;
}

std::vector<std::string> splitHeaderList(std::string_view list) {
  std::vector<std::string> names;
  for (const std::string& piece : util::split(list, ",")) {
    // Empty pieces are dropped after trimming: "X-A, , x-B" gives "x-a" and "x-b".
    std::string name = util::toLower(util::trimSpace(piece));
    if (!name.empty()) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

// Origin, method and headers must be allowed by the same rule, and the order of the rules decides
// between several that fit. The result points into config, which must outlive its use.
const CorsRule* matchCorsRule(const CorsConfiguration& config, std::string_view origin,
                              std::string_view method,
                              const std::vector<std::string>& requestHeaders) {
  for (const CorsRule& rule : config.rules) {
    const bool originOk =
        std::any_of(rule.allowedOrigins.begin(), rule.allowedOrigins.end(),
                    [&](const std::string& allowed) { return corsWildcardMatch(allowed, origin); });
    const bool methodOk = std::find(rule.allowedMethods.begin(), rule.allowedMethods.end(),
                                    method) != rule.allowedMethods.end();
    // Holds for an empty list of request headers, so a rule without allowed headers still serves
    // requests that ask for none.
    const bool headersOk =
        std::all_of(requestHeaders.begin(), requestHeaders.end(), [&](const std::string& name) {
          return std::any_of(rule.allowedHeaders.begin(), rule.allowedHeaders.end(),
                             [&](const std::string& allowed) {
                               // Both sides are lower-cased because header names ignore case; the
                               // origin above is compared with case.
                               return corsWildcardMatch(util::toLower(allowed),
                                                        util::toLower(name));
                             });
        });
    if (originOk && methodOk && headersOk) {
      return &rule;
    }
  }
  return nullptr;
}

Result<std::optional<CorsConfiguration>> loadBucketCors(const std::string& bucketMount) {
  const std::string path = corsPath(bucketMount);
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // A file stream is not bound to report its cause in errno, so the path is probed as well. A
    // missing record means a bucket without rules, not an error.
    if (errno == ENOENT || access(path.c_str(), F_OK) != 0) {
      return std::nullopt;
    }
    return std::unexpected(errorFromErrno(errno, "open " + path));
  }
  std::ostringstream text;
  text << file.rdbuf();
  auto config = corsFromJson(text.str());
  // A damaged record is reported as an error with its path, so callers can tell it from a bucket
  // without rules.
  if (!config) {
    return std::unexpected(withContext(config.error(), path));
  }
  return std::optional<CorsConfiguration>(std::move(*config));
}

// Replaces the whole record and checks nothing, so config should already have passed parseCorsXml.
Status storeBucketCors(const std::string& bucketMount, const CorsConfiguration& config) {
  return util::replaceFileAtomically(corsPath(bucketMount), corsToJson(config));
}

Status removeBucketCors(const std::string& bucketMount) {
  const std::string path = corsPath(bucketMount);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errorFromErrno(errno, "unlink " + path));
  }
  return {};
}

// Does not test the origin against the rule; the caller must pass a rule that matchCorsRule
// returned for this origin.
void addCorsAnswerHeaders(HeaderMap& headers, const CorsRule& rule, std::string_view origin) {
  const bool anyOrigin = std::find(rule.allowedOrigins.begin(), rule.allowedOrigins.end(), "*") !=
                         rule.allowedOrigins.end();
  headers.set("Access-Control-Allow-Origin", anyOrigin ? "*" : origin);
  if (!anyOrigin) {
    // Credentials are never allowed with the wildcard answer.
    headers.set("Access-Control-Allow-Credentials", "true");
  }
  headers.set("Access-Control-Allow-Methods", joinList(rule.allowedMethods));
  if (!rule.exposeHeaders.empty()) {
    headers.set("Access-Control-Expose-Headers", joinList(rule.exposeHeaders));
  }
  if (rule.maxAgeSeconds >= 0) {
    headers.set("Access-Control-Max-Age", std::to_string(rule.maxAgeSeconds));
  }
  // The answer depends on these request headers, so a cache must not reuse it for a request where
  // they differ.
  headers.set("Vary", "Origin, Access-Control-Request-Headers, Access-Control-Request-Method");
}

}  // namespace hollin::s3
