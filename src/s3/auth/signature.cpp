/*
 * Works out what the signature on an S3 request must cover, for versions 2 and 4, and signs
 * requests with version 4. getS3SignatureInputs picks the form a request uses, refuses it when its
 * time is unacceptable, and returns the string to sign beside the signature the client sent; it
 * does not compare signatures. deriveS3Signature turns such a string and a secret into a
 * signature. embedNewS3Signature and signS3RequestHeaders first change the request and then run
 * the same version-4 string builder, so both directions share one canonical form. Signing keys are
 * cached per thread.
 */
#include "s3/auth/signature.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <vector>

#include "s3/answers/s3_errors.h"
#include "s3/answers/server_log.h"
#include "s3/larder.h"
#include "s3/request_values.h"
#include "s3/s3_time.h"
#include "util/base64.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/http_date.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// Upper case matters: escaped text is hashed byte for byte, and version 4 writes escapes as %2F,
// not %2f.
constexpr char kUpperHex[] = "0123456789ABCDEF";

// The characters that every escaper here leaves alone. Plain ASCII ranges are compared instead of
// calling isalnum, so the process locale cannot change what gets signed.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Writes one byte as % and two digits: 0xC3 gives 12 and 3, hence "%C3". The parameter must stay
// unsigned, since a negative char would index outside the digit table. Multi-byte UTF-8 characters
// come out as one escape per byte.
void appendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 15];
}

// Characters a path keeps unescaped when it is written out.
bool pathKeeps(unsigned char c) {
  if (isUnreserved(c)) {
    return true;
  }
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Whether raw is a valid escaping of path: only characters a path may carry, or %XY.
bool isValidEscapingOf(std::string_view raw, std::string_view path) {
  // The raw text is decoded and compared at the end, so an escaping is accepted whichever optional
  // characters the client chose to escape: "/a~b" and "/a%7Eb" both stand for the path "/a~b".
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      // Both digits must exist, so index i + 2 has to be inside the text. For "%4" at i = 0 that
      // is 2 >= 2 and the escaping is refused; "%41" passes with 2 < 3.
      if (i + 2 >= raw.size()) {
        return false;
      }
      const int hi = util::hexDigitValue(raw[i + 1]);
      const int lo = util::hexDigitValue(raw[i + 2]);
      if (hi < 0 || lo < 0) {
        return false;
      }
      decoded += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment steps over the percent sign.
      i += 2;
      continue;
    }
    // These extra characters are accepted when the client sent them bare, although
    // escapedRequestPath would escape them when writing a path afresh. Without them a client that
    // signed "/a(1)" literally would be checked against "/a%281%29".
    const bool allowed = pathKeeps(c) || c == '!' || c == '\'' || c == '(' || c == ')' ||
                         c == '*' || c == '[' || c == ']';
    if (!allowed) {
      return false;
    }
    decoded += static_cast<char>(c);
  }
  return decoded == path;
}

// Reads exactly count decimal digits at pos. pos moves only on success, but value may already hold
// a partial number on failure, so callers must use it only after true. The callers ask for at most
// four digits, which keeps the int far from overflow.
bool readDigits(std::string_view text, size_t& pos, size_t count, int& value) {
  if (pos + count > text.size()) {
    return false;
  }
  value = 0;
  for (size_t k = 0; k < count; ++k) {
    const char c = text[pos + k];
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// Matches a fixed piece of text at pos and steps over it. pos must not exceed the text's size, or
// substr throws; readDigits keeps to that by checking the length before it advances. At the very
// end the piece is empty and simply fails to match.
bool expect(std::string_view text, size_t& pos, std::string_view literal) {
  if (text.substr(pos, literal.size()) != literal) {
    return false;
  }
  pos += literal.size();
  return true;
}

// The month counts from 0 as in struct tm, while the day counts from 1. Second 60 is let through
// for leap seconds and lands on the first second of the next minute. Negative hours, minutes and
// seconds are not tested, as the digit reader cannot produce them.
std::optional<int64_t> toUnix(int year, int month, int day, int hour, int minute, int second) {
  if (month < 0 || month > 11 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // As timegm counts (a day past the month's end runs into the next month), without its
  // time-zone machinery, which every signed request went through.
  const std::chrono::sys_days days{std::chrono::year{year} /
                                   std::chrono::month{static_cast<unsigned>(month + 1)} /
                                   std::chrono::day{static_cast<unsigned>(day)}};
  // Days since 1970 times 86400, plus the time of day. For 20240506T070809Z that is 19849 * 86400
  // + 25200 + 480 + 9 = 1714979289. The day count is widened to 64 bits before the multiplication,
  // because the product can exceed 32 bits.
  return static_cast<int64_t>(days.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 +
         second;
}

// 20240506T070809Z
std::optional<int64_t> parseCompact(std::string_view t) {
  size_t pos = 0;
  int year, month, day, h, m, s;
  // The short-circuiting chain fixes the order of the fields, each read starting where the last
  // one stopped. The final size test refuses trailing text, so "20240506T070809Zx" is not a time.
  if (!readDigits(t, pos, 4, year) || !readDigits(t, pos, 2, month) ||
      !readDigits(t, pos, 2, day) || !expect(t, pos, "T") || !readDigits(t, pos, 2, h) ||
      !readDigits(t, pos, 2, m) || !readDigits(t, pos, 2, s) || !expect(t, pos, "Z") ||
      pos != t.size()) {
    return std::nullopt;
  }
  return toUnix(year, month - 1, day, h, m, s);
}

// The inverse of parseCompact, always in UTC. gmtime_r fills a local struct, so threads cannot
// overwrite each other's result as they could with gmtime. struct tm counts years from 1900 and
// months from 0, hence the two additions.
std::string compactTime(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return util::formatText("%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Header value first, query value second.
std::string_view headerElseQuery(const Request& request, std::string_view key);

// The compact time a version-4 string to sign names: X-Amz-Date, else the Date in that form.
std::string signingTimestamp(const Request& request) {
  std::string timestamp(headerElseQuery(request, "X-Amz-Date"));
  if (timestamp.empty()) {
    if (const std::string_view date = headerElseQuery(request, "Date"); !date.empty()) {
      // Date is read in its HTTP form and rewritten in the compact one, since that is how version
      // 4 names the time. A Date that cannot be read leaves the timestamp empty.
      auto parsed = parseRequestTime(date, false);
      timestamp = parsed ? compactTime(*parsed) : std::string();
    }
  }
  return timestamp;
}

// The scope a version-4 string to sign names: the credential parts after the access key.
std::string signingScope(const std::vector<std::string>& credParts) {
  std::string scope;
  // Starts at 1 to leave out the access key: {"AK", "20240506", "r", "s3", "aws4_request"} gives
  // "20240506/r/s3/aws4_request". With one part or none the scope is empty.
  for (size_t i = 1; i < credParts.size(); ++i) {
    if (i > 1) {
      scope += '/';
    }
    scope += credParts[i];
  }
  return scope;
}

// A header that is present but empty counts as absent here, so the query value then applies.
std::string_view headerElseQuery(const Request& request, std::string_view key) {
  const std::string_view value = request.headers.get(key);
  return value.empty() ? std::string_view(request.query.first(key)) : value;
}

// Used both for a version-2 expiry, which is a point in time, and for a version-4 lifetime, which
// is a duration. Only the syntax is checked; the callers judge the range, negative numbers
// included.
Result<int64_t> parseExpires(std::string_view text) {
  auto value = util::parseInteger(text);
  if (!value) {
    return fail(util::formatText(
        "Invalid Expires query value \"%s\": not a whole number of seconds", text));
  }
  return *value;
}

// Formats seconds since 1970 the way S3 writes times in its answers; the error details below use
// it for both the server's time and the expiry.
std::string serverTime(int64_t unixSeconds) {
  return formatS3Time(TimePoint(std::chrono::seconds(unixSeconds)));
}

// An authentication failure: S3's code and words for the client (the code's own words when
// shown is empty), the reason for the log.
std::unexpected<S3Error> refuse(S3ErrorCode code, std::string reason, std::string_view shown = {}) {
  return std::unexpected(
      s3PublicError(code, std::string(shown.empty() ? s3ErrorRow(code).message : shown),
                    std::move(reason), "getS3SignatureInputs"));
}

// Answers with the time as the client wrote it next to the server's own, and the permitted
// difference in milliseconds, so that a client can correct its clock and sign again.
std::unexpected<S3Error> refuseSkewed(std::string_view timeText, int64_t nowUnix,
                                      std::string reason) {
  auto failure = refuse(S3ErrorCode::RequestTimeTooSkewed, std::move(reason));
  failure.error().extra = {
      {"RequestTime", std::string(timeText)},
      {"ServerTime", serverTime(nowUnix)},
      {"MaxAllowedSkewMilliseconds", std::to_string(kMaxClockSkewSeconds * 1000)}};
  return failure;
}

// S3's answer to a presigned request past its time.
std::unexpected<S3Error> refuseExpired(int64_t expiresUnix, int64_t nowUnix,
                                       std::string_view lifetimeText) {
  auto failure =
      refuse(S3ErrorCode::AccessDenied,
             util::formatText("Request has expired by %d seconds", nowUnix - expiresUnix),
             "Request has expired");
  // Only version 4 signs a lifetime. The version-2 caller passes an empty text, and the answer
  // then carries just the expiry and the server's time.
  if (!lifetimeText.empty()) {
    failure.error().extra.emplace_back("X-Amz-Expires", std::string(lifetimeText));
  }
  failure.error().extra.emplace_back("Expires", serverTime(expiresUnix));
  failure.error().extra.emplace_back("ServerTime", serverTime(nowUnix));
  return failure;
}

// Accepts a request time at most kMaxClockSkewSeconds from nowUnix in either direction, the limit
// itself included. A missing or unreadable time gives AccessDenied, a readable one too far off
// gives RequestTimeTooSkewed with the details. Both header forms pass through here; query forms
// are judged by their expiry instead.
S3Status checkClockSkew(std::string_view timeText, bool compact, int64_t nowUnix) {
  auto when = parseRequestTime(timeText, compact);
  // No request is older than the clocks it could have been signed by.
  if (!when || *when < 0) {
    return refuse(S3ErrorCode::AccessDenied,
                  util::formatText("Request time \"%s\" is missing or invalid", timeText),
                  "AWS authentication requires a valid Date or x-amz-date header");
  }
  // Positive when the request is older than the server's clock, negative when it is dated ahead.
  // Times before 1970 were turned away above.
  const int64_t skew = nowUnix - *when;
  if (skew > kMaxClockSkewSeconds || skew < -kMaxClockSkewSeconds) {
    return refuseSkewed(
        timeText, nowUnix,
        util::formatText("Request time \"%s\" is %d seconds away from the server's clock", timeText,
                         skew));
  }
  return {};
}

bool isSignedWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A header value as version 4 signs it: without leading and trailing whitespace, each inner
// run of whitespace one blank, as every AWS signer writes it.
void appendTrimmedValue(std::string& out, std::string_view value) {
  bool pendingBlank = false;
  bool started = false;
  for (const char c : value) {
    if (isSignedWhitespace(c)) {
      // A run of whitespace only becomes a blank once something follows it. Before the first
      // character started is false, so leading whitespace is dropped, and trailing whitespace
      // stays pending and is never written: " a \t b " becomes "a b".
      pendingBlank = started;
      continue;
    }
    if (pendingBlank) {
      out += ' ';
      pendingBlank = false;
    }
    out += c;
    started = true;
  }
}

// key=value pairs in ascending key order, both escaped as query components.
std::string encodeQuery(const QueryMap& query) {
  std::string out;
  // Writes a pair for each value, so a repeated key keeps the order of its values, and a key with
  // no values at all is left out.
  for (const auto& [key, values] : query) {
    for (const std::string& value : values) {
      out +=
          (out.empty() ? "" : "&") + escapeQueryComponent(key) + "=" + escapeQueryComponent(value);
    }
  }
  return out;
}

// Version-2 clients sign the path as they sent it, escaped, and AWS SDKs sign a bucket-level
// request on "/bucket" with the resource "/bucket/".
void addAlternateResources(const Larder& larder, const Request& request,
                           std::string_view timeParamValue, SignatureInputs& inputs) {
  // Offers the path as sent as a second reading, needed only when escaping made it differ from the
  // decoded path that the main string already uses.
  if (!request.rawPath.empty() && request.rawPath != request.path) {
    inputs.alternateStringsToSign.push_back(
        buildStringToSignV2(larder, request, timeParamValue, request.rawPath));
  }
  const std::string_view path = request.path;
  // Holds only for a path of one segment: "/bucket" qualifies, while "/", "/bucket/" and
  // "/bucket/key" do not. The alternate is added beside the main string, so a client that signed
  // without the slash still matches.
  if (path.size() >= 2 && path.front() == '/' && path.find('/', 1) == std::string_view::npos) {
    inputs.alternateStringsToSign.push_back(
        buildStringToSignV2(larder, request, timeParamValue, std::string(path) + "/"));
  }
}

}  // namespace

// Gives seconds since 1970. With compact set only the 20240506T070809Z form counts and there is no
// fallback to the HTTP forms; without it the standard HTTP date is tried before the numeric-zone
// one. The caller chooses by which header or parameter the text came from.
Result<int64_t> parseRequestTime(std::string_view text, bool compact) {
  std::optional<int64_t> parsed;
  if (compact) {
    parsed = parseCompact(text);
  } else if (auto http = util::parseHttpDate(text)) {
    parsed = http->time_since_epoch().count();
  } else if (auto numeric = util::parseNumericZoneHttpDate(text)) {
    // The numeric-zone form that version-2 clients (s3cmd among them) send.
    parsed = numeric->time_since_epoch().count();
  }
  if (!parsed) {
    return fail(util::formatText("\"%s\" is not a request time", text));
  }
  return *parsed;
}

// Escapes everything outside the unreserved set, so a blank becomes %20 and a slash %2F.
// buildCanonicalQuery needs this for values, because version 4 does not accept + for a blank
// there.
std::string escapeS3Query(std::string_view vRaw) {
  std::string out;
  // A byte grows to three characters at most, so this reservation spares any regrowth.
  out.reserve(vRaw.size() * 3);
  for (unsigned char c : vRaw) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// Differs from escapeS3Query in one case: a blank becomes +, the form-encoding habit. A literal
// plus is still told apart, as it comes out as %2B.
std::string escapeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// Builds the version-4 query line from the decoded parameters. skipKey leaves out the signature
// parameter, which cannot cover itself. The order relies on the map being sorted by key; values of
// one key keep the order they are stored in.
std::string buildCanonicalQuery(const QueryMap& query, std::string_view skipKey) {
  std::string out;
  // QueryMap keeps keys in ascending byte order already.
  for (const auto& [key, values] : query) {
    if (key == skipKey) {
      continue;
    }
    const std::string encodedKey = escapeQueryComponent(key);
    if (values.empty()) {
      // Version 4 writes the equals sign even for a parameter without a value, so "?acl" is signed
      // as "acl=".
      out += (out.empty() ? "" : "&") + encodedKey + "=";
      continue;
    }
    for (const std::string& value : values) {
      out += (out.empty() ? "" : "&") + encodedKey + "=" + escapeS3Query(value);
    }
  }
  return out;
}

// Prefers the client's own escaping, since that is the text it hashed, and escapes the decoded
// path itself only when the raw one is empty or does not decode to it.
std::string escapedRequestPath(const Request& request) {
  std::string_view rawPath = request.rawPath;
  std::string_view path = request.path;
  // A virtual-hosted request was signed on the path as sent, without its bucket.
  if (!request.virtualBucket.empty()) {
    // The bucket and the slash before it: for "bucket" the cut is 7, and "/bucket/key" becomes
    // "/key". Both views lose the same prefix so that they can still be compared, and min keeps
    // the cut inside shorter text, where remove_prefix would be undefined.
    const size_t cut = 1 + request.virtualBucket.size();
    rawPath.remove_prefix(std::min(cut, rawPath.size()));
    path.remove_prefix(std::min(cut, path.size()));
  }
  if (!rawPath.empty() && isValidEscapingOf(rawPath, path)) {
    return std::string(rawPath);
  }
  std::string out;
  for (unsigned char c : path) {
    if (pathKeeps(c)) {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// Returns the text from offset up to the next delim, or to the end when none follows. In
// "Credential=AK/x, SignedHeaders=host" offset 11 gives "AK/x". An offset at or past the end gives
// an empty string.
std::string getSubstringUntilOrEnd(std::string_view str, size_t offset, std::string_view delim) {
  if (offset >= str.size()) {
    return {};
  }
  const size_t end = str.find(delim, offset);
  return std::string(str.substr(offset, end == std::string_view::npos ? end : end - offset));
}

namespace {

// The query parameters a version-2 signature covers, as S3 names them: its sub-resources and
// the response header overrides. Names compare exactly.
bool isSignedV2Parameter(std::string_view name) {
  static constexpr std::string_view kNames[] = {"accelerate",
                                                "acl",
                                                "analytics",
                                                "cors",
                                                "defaultObjectAcl",
                                                "delete",
                                                "inventory",
                                                "lifecycle",
                                                "location",
                                                "logging",
                                                "metrics",
                                                "notification",
                                                "object-lock",
                                                "partNumber",
                                                "policy",
                                                "replication",
                                                "requestPayment",
                                                "response-cache-control",
                                                "response-content-disposition",
                                                "response-content-encoding",
                                                "response-content-language",
                                                "response-content-type",
                                                "response-expires",
                                                "restore",
                                                "select",
                                                "select-type",
                                                "storageClass",
                                                "tagging",
                                                "torrent",
                                                "uploadId",
                                                "uploads",
                                                "versionId",
                                                "versioning",
                                                "versions",
                                                "website"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// A parameter without a value that names the operation (GET /b/k?attributes): AWS SDKs sign
// it as part of the path, whether S3's list names it or not.
bool isOperationParameter(std::string_view name) {
  // The excluded names are listing options that may be sent without a value yet name no operation;
  // ruling out hyphens drops others, such as max-keys. Case is ignored for the three names here,
  // unlike in isSignedV2Parameter.
  const std::string lower = util::toLower(name);
  return !name.empty() && name.find('-') == std::string_view::npos && lower != "marker" &&
         lower != "prefix" && lower != "delimiter";
}

// "?name&name=value..." of the signed parameters, sorted by name, values decoded (the
// signature covers them unescaped); empty when there are none. Read from the query as sent,
// so "uploads" and "uploads=" stay apart as the client signed them.
std::string v2SubResources(const Request& request) {
  std::vector<std::pair<std::string, std::string>> signedParams;
  if (!request.rawQuery.empty()) {
    for (const std::string& pair : util::split(request.rawQuery, "&")) {
      const size_t eq = pair.find('=');
      std::string name = pair.substr(0, eq);
      // Without an equals sign substr(0, npos) has taken the whole pair as the name. An operation
      // parameter counts only in this bare form: "attributes" is signed, "attributes=" is not.
      if (eq == std::string::npos && (isSignedV2Parameter(name) || isOperationParameter(name))) {
        signedParams.emplace_back(std::move(name), "");
        continue;
      }
      if (!isSignedV2Parameter(name)) {
        continue;
      }
      const std::string_view raw = std::string_view(pair).substr(eq + 1);
      // The equals sign is stored with the value, so "uploads=" keeps it and "uploads" has none. A
      // value that cannot be unescaped is signed as it was sent.
      signedParams.emplace_back(std::move(name),
                                "=" + util::unescapeText(raw, false).value_or(std::string(raw)));
    }
  } else {
    // With no raw query to read, the parsed one stands in. It cannot show whether an equals sign
    // was sent, so an empty value is written without one.
    for (const auto& [name, values] : request.query) {
      for (const std::string& value : values) {
        if (isSignedV2Parameter(name) || (value.empty() && isOperationParameter(name))) {
          signedParams.emplace_back(name, value.empty() ? "" : "=" + value);
        }
      }
    }
  }
  // The stable sort keeps repeated names in the order sent. "uploadId=x&partNumber=2&foo=1" ends
  // up as "?partNumber=2&uploadId=x", with foo dropped.
  std::stable_sort(signedParams.begin(), signedParams.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : signedParams) {
    out += (out.empty() ? "?" : "&") + name + value;
  }
  return out;
}

}  // namespace

// The usual reading, on the decoded path; addAlternateResources calls the longer form for the
// other spellings of the resource.
std::string buildStringToSignV2(const Larder& larder, const Request& request,
                                std::string_view timeParamValue) {
  return buildStringToSignV2(larder, request, timeParamValue, request.path);
}

// Lays out method, Content-MD5, Content-Type and time on a line each, then the x-amz- headers and
// the resource. An absent header still leaves its empty line, since the position tells the fields
// apart. timeParamValue is the Date header for a signed header, or the Expires text as sent for a
// signed URL.
std::string buildStringToSignV2(const Larder& larder, const Request& request,
                                std::string_view timeParamValue, std::string_view resourcePath) {
  // Canonical amz headers: lower-cased names in byte order, repeated values joined by ",".
  std::map<std::string, std::string> amzHeaders;
  for (const auto& [name, value] : request.headers.entries()) {
    std::string lower = util::toLower(name);
    if (!lower.starts_with("x-amz-") || value.empty()) {
      continue;
    }
    // try_emplace leaves an existing entry untouched, so a repeated header is appended in arrival
    // order: values "a" and "b" sign as "a,b".
    auto [it, inserted] = amzHeaders.try_emplace(std::move(lower), value);
    if (!inserted) {
      it->second += "," + value;
    }
  }
  const std::string resource = std::string(resourcePath) + v2SubResources(request);
  std::string out = request.method + "\n";
  out += request.headers.get("Content-MD5");
  out += "\n";
  out += request.headers.get("Content-Type");
  out += "\n";
  out += timeParamValue;
  out += "\n";
  for (const auto& [name, value] : amzHeaders) {
    out += name + ":" + value + "\n";
  }
  out += resource;
  if (wantsAuthDump(larder)) {
    logAuthDump(larder, nullptr, "buildStringToSignV2", "stringToSign",
                log::LogMessage::format("--- stringToSign ---\n%s\n", out));
  }
  return out;
}

// Hashes the canonical request and returns four lines: algorithm, time, scope and that hash.
// Checking and signing both come through here, so a change to the layout must match what other
// version-4 implementations write, not merely agree with itself.
std::string buildStringToSignV4(const Larder& larder, const Request& request,
                                const std::vector<std::string>& credParts,
                                std::string_view algorithm, std::string_view signedHeaders) {
  // Built by appending into one text: this runs for every signed request.
  std::string canonical;
  canonical.reserve(512);
  canonical += request.method;
  canonical += '\n';
  canonical += escapedRequestPath(request);
  canonical += '\n';
  canonical += buildCanonicalQuery(request.query, "X-Amz-Signature");
  canonical += '\n';
  // Walks the signed names in the order the client listed them, without sorting, because the list
  // itself is signed in that order. Only headers in this list are covered.
  for (std::string_view rest = signedHeaders;;) {
    const size_t semicolon = rest.find(';');
    const std::string_view name = rest.substr(0, semicolon);
    const size_t at = canonical.size();
    canonical += name;
    util::toLowerInPlace(canonical, at);
    // The name has just been lower-cased in place, so the tail of the text is compared before the
    // colon joins it. The value of host comes from request.host, the field the signing functions
    // set, and other values come from the headers.
    const bool isHost = std::string_view(canonical).substr(at) == "host";
    canonical += ':';
    appendTrimmedValue(canonical,
                       isHost ? std::string_view(request.host) : request.headers.get(name));
    canonical += '\n';
    if (semicolon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(semicolon + 1);
  }
  // Every header line ends in a newline already, so this one makes the empty line that separates
  // the headers from the list of their names.
  canonical += '\n';
  canonical += signedHeaders;
  canonical += '\n';
  const std::string_view payloadHash = headerElseQuery(request, "X-Amz-Content-Sha256");
  // A request that states no payload hash, as a presigned URL usually does not, is signed with the
  // fixed marker for an unsigned payload in its place.
  canonical += payloadHash.empty() ? kUnsignedPayload : payloadHash;

  const std::string timestamp = signingTimestamp(request);
  std::string out;
  out.reserve(algorithm.size() + timestamp.size() + 128);
  out += algorithm;
  out += '\n';
  out += timestamp;
  out += '\n';
  out += signingScope(credParts);
  out += '\n';
  out += util::getSha256HexString(canonical);
  if (wantsAuthDump(larder)) {
    logAuthDump(larder, nullptr, "buildStringToSignV4", "stringToSign",
                log::LogMessage::format(
                    "--- canonReq ---\n%s\n--- stringToSign ---\n%s\n--- credParts ---\n%s\n",
                    canonical, out, credParts));
  }
  return out;
}

util::Bytes deriveSigningKey(std::string_view secret, const std::vector<std::string>& credParts) {
  // A key serves one secret and scope (a day, a region, a service) for every request in it:
  // each thread keeps the few it has derived lately instead of four HMACs per request.
  struct Derived {
    std::string secret;
    std::vector<std::string> scope;
    util::Bytes key;
  };
  // At most 16 keys per thread. thread_local makes locking unnecessary, at the price of each
  // thread deriving a key for itself once.
  constexpr size_t kKept = 16;
  thread_local std::vector<Derived> derived;
  thread_local size_t nextSlot = 0;
  // Leaves out the access key, which takes no part in the derivation. The empty case is split off
  // because subspan(1) of an empty span is undefined.
  const std::span<const std::string> scope =
      credParts.empty() ? std::span<const std::string>() : std::span(credParts).subspan(1);
  for (const Derived& entry : derived) {
    // Secret and whole scope must both match. A new day changes the scope, so yesterday's key is
    // not found and a fresh one is derived.
    if (entry.secret == secret && std::ranges::equal(entry.scope, scope)) {
      return entry.key;
    }
  }
  const std::string seed = "AWS4" + std::string(secret);
  util::Bytes key(seed.begin(), seed.end());
  // Each result is the key of the next HMAC, so the order of the scope parts matters: day, region,
  // service, then the closing word.
  for (const std::string& part : scope) {
    key = util::hmacSha256(key, util::asBytes(part));
  }
  Derived entry{std::string(secret), std::vector<std::string>(scope.begin(), scope.end()), key};
  if (derived.size() < kKept) {
    derived.push_back(std::move(entry));
  } else {
    // Once full, slots are overwritten in turn: the 17th key replaces slot 0, the 18th slot 1. A
    // hit does not move an entry, so the oldest derived goes first, however often it is used. The
    // caller has its own copy of the key and is not affected.
    derived[nextSlot] = std::move(entry);
    nextSlot = (nextSlot + 1) % kKept;
  }
  return key;
}

// An empty credParts marks a version-2 request, signed as base64 HMAC-SHA1 with the secret used
// directly. Otherwise the result is the hex HMAC-SHA256 under the key derived from secret and
// scope, so key is the plain secret in both cases.
std::string deriveS3Signature(std::string_view key, std::string_view stringToSign,
                              const std::vector<std::string>& credParts) {
  if (credParts.empty()) {
    return getHmacSha1Base64(key, stringToSign);
  }
  return util::encodeHex(
      util::hmacSha256(deriveSigningKey(key, credParts), util::asBytes(stringToSign)));
}

// Chooses the form in a fixed order: a header starting with "AWS " is version 2, any other
// non-empty header version 4; without a header, a non-empty v2Access means a version-2 URL and the
// rest is taken as a version-4 URL. The version-2 branches return early with credParts empty,
// which later tells deriveS3Signature which algorithm to use.
S3Result<SignatureInputs> getS3SignatureInputs(const Larder& larder, const Request& request,
                                               std::string_view auth, std::string_view v2Access,
                                               std::string_view v4Credential, int64_t nowUnix) {
  SignatureInputs inputs;
  // Version 2, header form: "AWS access:signature".
  if (auth.size() >= 4 && auth.starts_with("AWS ")) {
    const size_t colon = auth.find(':');
    // The access key starts at index 4, so a colon at 4 means it is empty, and a colon in the last
    // place means the signature is. "AWS AK:sig" has its colon at 6 and yields "AK" and "sig".
    if (colon == std::string_view::npos || colon <= 4 || colon + 1 >= auth.size()) {
      return refuse(S3ErrorCode::InvalidArgument, "Invalid SigV2 authorization header",
                    "AWS authorization header is invalid.  Expected AwsAccessKeyId:signature");
    }
    std::string amzDate(request.headers.get("x-amz-date"));
    std::string date(request.headers.get("Date"));
    // A signed x-amz-date stands for the time even when empty: Date does not stand in.
    const bool hasAmzDate = request.headers.contains("x-amz-date");
    if (auto fresh = checkClockSkew(hasAmzDate ? amzDate : date, false, nowUnix); !fresh) {
      return std::unexpected(fresh.error());
    }
    inputs.headerSigned = true;
    inputs.access = std::string(auth.substr(4, colon - 4));
    inputs.reqSignature = std::string(auth.substr(colon + 1));
    inputs.stringToSign = buildStringToSignV2(larder, request, date);
    addAlternateResources(larder, request, date, inputs);
    return inputs;
  }

  std::string algorithm;
  std::string signedHeaders;
  std::string credential;
  if (!auth.empty()) {
    // Version 4, header form.
    const size_t blank = auth.find(' ');
    // The three parts are searched for by name, so their order and the blanks after the commas do
    // not matter.
    const size_t credAt = auth.find("Credential=");
    const size_t headersAt = auth.find("SignedHeaders=");
    const size_t signatureAt = auth.find("Signature=");
    // Position 0 counts as missing too, since the algorithm and a blank have to come first.
    const auto missing = [](size_t at) { return at == std::string_view::npos || at == 0; };
    if (missing(blank) || missing(credAt) || missing(headersAt) || missing(signatureAt)) {
      return refuse(S3ErrorCode::AuthorizationHeaderMalformed, "Invalid SigV4 authorization header",
                    "The authorization header is malformed; the authorization header requires "
                    "three components: Credential, SignedHeaders, and Signature.");
    }
    algorithm = std::string(auth.substr(0, blank));
    // The offsets 11, 14 and 10 are the lengths of "Credential=", "SignedHeaders=" and
    // "Signature=". The last part has no comma behind it and runs to the end of the header.
    credential = getSubstringUntilOrEnd(auth, credAt + 11, ",");
    signedHeaders = getSubstringUntilOrEnd(auth, headersAt + 14, ",");
    inputs.reqSignature = getSubstringUntilOrEnd(auth, signatureAt + 10, ",");
    std::string amzDate(request.headers.get("X-Amz-Date"));
    // X-Amz-Date is expected in the compact form and Date in an HTTP form, so the header that
    // supplied the time also decides how it is read.
    const bool compact = !amzDate.empty();
    if (auto fresh = checkClockSkew(compact ? amzDate : std::string(request.headers.get("Date")),
                                    compact, nowUnix);
        !fresh) {
      return std::unexpected(fresh.error());
    }
  } else if (!v2Access.empty()) {
    // Version 2, query form.
    inputs.reqSignature = request.query.first("Signature");
    const std::string expiresText = request.query.first("Expires");
    auto expires = parseExpires(expiresText);
    if (!expires) {
      return refuse(S3ErrorCode::AccessDenied, expires.error().message,
                    "Invalid date (should be seconds since epoch)");
    }
    // The expiry second itself is already too late: with Expires=1000 the URL works at 999 and is
    // refused at 1000.
    if (nowUnix >= *expires) {
      return refuseExpired(*expires, nowUnix, "");
    }
    inputs.access = std::string(v2Access);
    // The text as sent is signed rather than the parsed number, since reformatting could change
    // the bytes the client hashed.
    inputs.stringToSign = buildStringToSignV2(larder, request, expiresText);
    addAlternateResources(larder, request, expiresText, inputs);
    return inputs;
  } else {
    // Version 4, query form.
    algorithm = request.query.first("X-Amz-Algorithm");
    signedHeaders = request.query.first("X-Amz-SignedHeaders");
    inputs.reqSignature = request.query.first("X-Amz-Signature");
    credential = std::string(v4Credential);
    std::string requestTime = request.query.first("X-Amz-Date");
    bool compact = true;
    if (requestTime.empty()) {
      requestTime = std::string(request.headers.get("X-Amz-Date"));
    }
    if (requestTime.empty()) {
      requestTime = std::string(request.headers.get("Date"));
      compact = false;
    }
    const std::string lifetimeText = request.query.first("X-Amz-Expires");
    if (requestTime.empty() || lifetimeText.empty()) {
      return refuse(S3ErrorCode::AuthorizationQueryParametersError,
                    "Date and Expires query parameters were missing");
    }
    auto signedAt = parseRequestTime(requestTime, compact);
    if (!signedAt) {
      return refuse(S3ErrorCode::AuthorizationQueryParametersError,
                    util::formatText("Invalid Date format: %s", signedAt.error()),
                    "X-Amz-Date must be in the ISO8601 Long Format \"yyyyMMdd'T'HHmmss'Z'\"");
    }
    auto lifetime = parseExpires(lifetimeText);
    if (!lifetime) {
      return refuse(S3ErrorCode::AuthorizationQueryParametersError, lifetime.error().message,
                    "X-Amz-Expires should be a number");
    }
    // A leaked URL must not live for ever: S3's own bound on a signed lifetime.
    if (*lifetime < 0 || *lifetime > kMaxPresignedLifetimeSeconds) {
      return refuse(S3ErrorCode::AuthorizationQueryParametersError,
                    util::formatText("X-Amz-Expires must be between 0 and %d seconds, not %d",
                                     kMaxPresignedLifetimeSeconds, *lifetime),
                    *lifetime < 0 ? "X-Amz-Expires must be non-negative"
                                  : "X-Amz-Expires must be less than a week (in seconds) that "
                                    "is; 604800");
    }
    // ... and a URL dated ahead would outlive that bound by as much as it is ahead.
    if (*signedAt - nowUnix > kMaxClockSkewSeconds) {
      return refuseSkewed(requestTime, nowUnix,
                          util::formatText("Presigned request time \"%s\" is %d seconds ahead of "
                                           "the server's clock",
                                           requestTime, *signedAt - nowUnix));
    }
    // A URL signed at 1000 for 60 seconds still works at 1059 and is refused at 1060. The lifetime
    // was bounded above before this addition, so a huge value cannot overflow it.
    if (nowUnix >= *signedAt + *lifetime) {
      return refuseExpired(*signedAt + *lifetime, nowUnix, lifetimeText);
    }
  }
  // Both version-4 forms.
  inputs.credParts = util::split(credential, "/");
  inputs.access = inputs.credParts.front();
  inputs.stringToSign =
      buildStringToSignV4(larder, request, inputs.credParts, algorithm, signedHeaders);
  inputs.timestamp = signingTimestamp(request);
  inputs.scope = signingScope(inputs.credParts);
  inputs.headerSigned = !auth.empty();
  return inputs;
}

// Turns the request into a presigned one. The signature covers host and query, so both must be
// complete before the string is built, and rawQuery is rewritten last so that it carries the new
// signature.
void embedNewS3Signature(const Larder& larder, Request& request, std::string_view hostHeader,
                         std::string_view access, std::string_view secret, int64_t nowUnix) {
  const std::string requestTime = compactTime(nowUnix);
  // The first eight characters are the day: "20240506T070809Z" gives "20240506". Taking it from
  // the same text keeps the scope's day and the signed time in step across midnight.
  const std::string dateStamp = requestTime.substr(0, 8);
  const std::string credential =
      util::formatText("%s/%s/%s/s3/aws4_request", access, dateStamp, kSigningRegion);
  request.host = std::string(hostHeader);
  // Assigning a one-element list replaces earlier values, so signing a request again does not
  // leave two credentials or dates in the query.
  request.query["X-Amz-Credential"] = {credential};
  request.query["X-Amz-Algorithm"] = {std::string(kSigV4Algorithm)};
  request.query["X-Amz-SignedHeaders"] = {"host"};
  request.query["X-Amz-Date"] = {requestTime};
  request.query["X-Amz-Expires"] = {std::to_string(kPresignLifetimeSeconds)};
  request.query.erase("X-Amz-Signature");
  const std::vector<std::string> parts = util::split(credential, "/");
  const std::string stringToSign =
      buildStringToSignV4(larder, request, parts, kSigV4Algorithm, "host");
  request.query["X-Amz-Signature"] = {deriveS3Signature(secret, stringToSign, parts)};
  request.rawQuery = encodeQuery(request.query);
}

}  // namespace hollin::s3

namespace hollin::s3 {
namespace {

// A header value that every verifier canonicalises to itself, so signing it cannot fail on
// a remote that trims or folds blanks and one that does not.
bool isCanonicalStable(std::string_view value) {
  return value.find("  ") == std::string_view::npos && !value.starts_with(' ') &&
         !value.ends_with(' ') && value.find('\t') == std::string_view::npos;
}

}  // namespace

// Signs with an Authorization header instead of query parameters. The result also carries time,
// scope, signing key and signature, which signAwsChunk needs to sign the chunks of a body.
HeaderSignature signS3RequestHeaders(const Larder& larder, Request& request,
                                     std::string_view hostHeader, std::string_view access,
                                     std::string_view secret, int64_t nowUnix,
                                     std::string_view payloadHash) {
  HeaderSignature made;
  made.timestamp = compactTime(nowUnix);
  made.scope =
      util::formatText("%s/%s/s3/aws4_request", made.timestamp.substr(0, 8), kSigningRegion);
  request.host = std::string(hostHeader);
  // A former Authorization header must go before the names are collected, or it would be signed
  // and then replaced. Date and payload hash are set first for the opposite reason: they have to
  // be among the signed headers.
  request.headers.remove("Authorization");
  request.headers.set("X-Amz-Date", made.timestamp);
  request.headers.set("X-Amz-Content-Sha256", payloadHash);

  std::map<std::string, int> occurrences;
  for (const auto& [name, value] : request.headers.entries()) {
    // A count of exactly 1 means one occurrence with a stable value. A value with doubled or outer
    // blanks adds 2, and two plain occurrences also reach 2, so either case leaves the header
    // unsigned though still sent.
    occurrences[util::toLower(name)] += isCanonicalStable(value) ? 1 : 2;
  }
  // Host is signed from request.host and put in the list by hand, so a Host header among the
  // entries must not name it twice.
  occurrences.erase("host");
  // Names in ascending order, host among them.
  std::vector<std::string> names{"host"};
  for (const auto& [name, count] : occurrences) {
    if (count == 1) {
      names.push_back(name);
    }
  }
  // Version 4 requires the names in ascending order, and host was placed first regardless of where
  // it belongs.
  std::sort(names.begin(), names.end());
  const std::string signedHeaders = util::join(names, ";");

  request.query.erase("X-Amz-Signature");
  request.rawQuery = encodeQuery(request.query);
  const std::vector<std::string> parts = util::split(std::string(access) + "/" + made.scope, "/");
  const std::string stringToSign =
      buildStringToSignV4(larder, request, parts, kSigV4Algorithm, signedHeaders);
  // The key is derived here rather than through deriveS3Signature because the caller receives it
  // along with the signature.
  made.signingKey = deriveSigningKey(secret, parts);
  made.signature = util::encodeHex(util::hmacSha256(made.signingKey, util::asBytes(stringToSign)));
  request.headers.set(
      "Authorization",
      util::formatText("%s Credential=%s/%s, SignedHeaders=%s, Signature=%s", kSigV4Algorithm,
                       access, made.scope, signedHeaders, made.signature));
  return made;
}

// Each chunk's signature includes the one before it, so chunks cannot be reordered or dropped from
// the middle unnoticed. previous is the seed's signature for the first chunk and the last chunk's
// result after that, which means chunks must be signed in sending order. Time, scope and key stay
// those of the seed throughout.
std::string signAwsChunk(const HeaderSignature& seed, std::string_view previous,
                         std::string_view chunkSha256Hex) {
  std::string stringToSign = "AWS4-HMAC-SHA256-PAYLOAD\n";
  stringToSign += seed.timestamp;
  stringToSign += '\n';
  stringToSign += seed.scope;
  stringToSign += '\n';
  stringToSign += previous;
  stringToSign += '\n';
  stringToSign += util::getSha256HexString("");
  stringToSign += '\n';
  stringToSign += chunkSha256Hex;
  return util::encodeHex(util::hmacSha256(seed.signingKey, util::asBytes(stringToSign)));
}

}  // namespace hollin::s3
