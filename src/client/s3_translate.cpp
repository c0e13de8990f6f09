#include "client/s3_translate.h"

#include <cctype>
#include <chrono>
#include <functional>

#include "s3/auth/signature.h"
#include "util/format.h"

namespace hollin::client {
namespace {

// How deep a path an action needs, counted in non-empty segments: none for Server, exactly one for
// Bucket, two or more for Object.
enum class Level { Server, Bucket, Object };

// An option that must be present and non-empty, with the full message returned when it is not.
// Both views point at string literals in the table.
struct Required {
  std::string_view option;
  std::string_view message;
};

using QueryBuilder = std::function<void(const util::ParamsMap&, s3::QueryMap&,
                                        std::vector<std::pair<std::string, std::string>>&)>;

// One S3 action: the checks to make before a request is planned, then how to build it. `build` may
// be null for an action that needs neither query values nor headers of its own.
struct ActionRow {
  std::string_view name;  // as written in messages
  Level level;
  std::string_view method;
  std::vector<Required> required;
  QueryBuilder build;
};

// Null means the option is absent, which differs from present but empty. The pointer leads into
// `params`, so it holds only while that entry stays in place.
const std::string* findOption(const util::ParamsMap& params, std::string_view name) {
  auto found = params.find(std::string(name));
  return found == params.end() ? nullptr : &found->second;
}

// Merges absent and empty into the empty string, for callers that treat both as "not given".
std::string optionText(const util::ParamsMap& params, std::string_view name) {
  const std::string* value = findOption(params, name);
  return value == nullptr ? std::string() : *value;
}

// Adds each listed option that is in the dictionary, even with an empty value.
void copyPresent(const util::ParamsMap& params, s3::QueryMap& query,
                 std::initializer_list<std::string_view> names) {
  // Presence decides here, not content: a `prefix` given as "" is still sent as an empty query
  // value, while a missing one adds nothing.
  for (std::string_view name : names) {
    if (const std::string* value = findOption(params, name)) {
      query[std::string(name)] = {*value};
    }
  }
}

// Unlike copyPresent, an empty part number is left out, so the request then addresses the whole
// object.
void addPartNumberWhenSet(const util::ParamsMap& params, s3::QueryMap& query) {
  if (std::string part = optionText(params, "part-number"); !part.empty()) {
    query["partNumber"] = {part};
  }
}

// The two headers go together: one names the algorithm, the other carries the value exactly as the
// option gave it. Without an md5 neither is sent.
void addChecksumHeaders(const util::ParamsMap& params,
                        std::vector<std::pair<std::string, std::string>>& headers) {
  if (std::string md5 = optionText(params, "md5"); !md5.empty()) {
    headers.emplace_back("x-amz-sdk-checksum-algorithm", "md5");
    headers.emplace_back("x-amz-checksum-md5", md5);
  }
}

// The copy source names an object: its segments are escaped like a request path.
std::string copySource(const util::ParamsMap& params) {
  // The value travels in a header, so escapePathSegments keeps its "/" separators and encodes the
  // rest: "/photos/a b.jpg" is sent as "/photos/a%20b.jpg".
  return escapePathSegments(optionText(params, "source"));
}

// Keys must be lowercase letters and digits only, because parseParamsToS3Headers reduces the
// user's action to that form before the lookup. A key with a dash or a capital would never match.
const std::vector<std::pair<std::string, ActionRow>>& actionTable() {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Built once, on the first call, and constant afterwards, so pointers to its rows stay valid.
  static const std::vector<std::pair<std::string, ActionRow>> table = {
      {"getobject",
       {"GetObject",
        Level::Object,
        "GET",
        {},
        [](const util::ParamsMap& p, s3::QueryMap& q, Headers&) { addPartNumberWhenSet(p, q); }}},
      {"putobject",
       {"PutObject",
        Level::Object,
        "PUT",
        {},
        [](const util::ParamsMap& p, s3::QueryMap&, Headers& h) { addChecksumHeaders(p, h); }}},
      {"listparts",
       {"ListParts",
        Level::Object,
        "GET",
        {{"upload-id", "ListParts requires an --upload-id"}},
        [](const util::ParamsMap& p, s3::QueryMap& q, Headers&) {
          // The upload id is what sets this apart from GetObject, which uses the same method and
          // path.
          q["uploadId"] = {optionText(p, "upload-id")};
        }}},
      {"headbucket", {"HeadBucket", Level::Bucket, "HEAD", {}, nullptr}},
      {"headobject",
       {"HeadObject",
        Level::Object,
        "HEAD",
        {},
        [](const util::ParamsMap& p, s3::QueryMap& q, Headers&) { addPartNumberWhenSet(p, q); }}},
      {"copyobject",
       {"CopyObject",
        Level::Object,
        "PUT",
        {{"source", "CopyObject requires a --source file"}},
        [](const util::ParamsMap& p, s3::QueryMap&, Headers& h) {
          // A PUT on the destination path becomes a copy through this header; the request path
          // names the target, the header the origin.
          h.emplace_back("x-amz-copy-source", copySource(p));
        }}},
      {"uploadpart",
       {"UploadPart",
        Level::Object,
        "PUT",
        {{"upload-id", "UploadPart requires an --upload-id"}},
        [](const util::ParamsMap& p, s3::QueryMap& q, Headers& h) {
          q["uploadId"] = {optionText(p, "upload-id")};
          q["partNumber"] = {optionText(p, "part-number")};
          addChecksumHeaders(p, h);
        }}},
      {"listbuckets",
       {"ListBuckets",
        Level::Server,
        "GET",
        {},
        [](const util::ParamsMap& p, s3::QueryMap& q, Headers&) {
          copyPresent(p, q, {"continuation-token", "prefix", "max-buckets"});
        }}},
      {"listobjects",
       {"ListObjects",
        Level::Bucket,
        "GET",
        {},
        [](const util::ParamsMap& p, s3::QueryMap& q, Headers&) {
          copyPresent(p, q,
                      {"marker", "delimiter", "prefix", "max-keys", "allow-unordered",
                       "encoding-type", "fetch-owner"});
        }}},
      {"listobjectsv2",
       {"ListObjects",
        Level::Bucket,
        "GET",
        {},
        [](const util::ParamsMap& p, s3::QueryMap& q, Headers&) {
          // Selects version 2 of the listing. Without it the same GET on a bucket is a version 1
          // ListObjects, which pages by `marker` instead of `continuation-token`.
          q["list-type"] = {"2"};
          copyPresent(p, q,
                      {"continuation-token", "start-after", "delimiter", "prefix", "max-keys",
                       "allow-unordered", "encoding-type", "fetch-owner"});
        }}},
      {"createbucket", {"CreateBucket", Level::Bucket, "PUT", {}, nullptr}},
      {"renameobject",
       {"RenameObject",
        Level::Object,
        "PUT",
        {{"source", "RenameObject requires a --source file"}},
        [](const util::ParamsMap& p, s3::QueryMap&, Headers& h) {
          h.emplace_back("x-amz-rename-source", copySource(p));
        }}},
      {"deletebucket", {"DeleteBucket", Level::Bucket, "DELETE", {}, nullptr}},
      {"deleteobject", {"DeleteObject", Level::Object, "DELETE", {}, nullptr}},
      {"deleteobjects",
       {"DeleteObjects",
        Level::Bucket,
        "POST",
        {},
        [](const util::ParamsMap&, s3::QueryMap& q, Headers&) { q["delete"] = {""}; }}},
      {"uploadpartcopy",
       {"UploadPartCopy",
        Level::Object,
        "PUT",
        {{"upload-id", "UploadPart requires an --upload-id"},
         {"source", "UploadPartCopy requires a --source file"}},
        [](const util::ParamsMap& p, s3::QueryMap& q, Headers& h) {
          q["uploadId"] = {optionText(p, "upload-id")};
          q["partNumber"] = {optionText(p, "part-number")};
          h.emplace_back("x-amz-copy-source", copySource(p));
        }}},
      {"getobjectattributes",
       {"GetObjectAttributes",
        Level::Object,
        "GET",
        {},
        [](const util::ParamsMap&, s3::QueryMap& q, Headers& h) {
          // The empty value is intended: the name alone selects the operation, and without it this
          // GET would fetch the object's body. The header lists which attributes the answer should
          // hold.
          q["attributes"] = {""};
          h.emplace_back("x-amz-object-attributes",
                         "ETag,Checksum,ObjectParts,StorageClass,ObjectSize");
        }}},
      {"abortmultipartupload",
       {"AbortMultipartUpload",
        Level::Object,
        "DELETE",
        {{"upload-id", "AbortMultipartUpload requires an --upload-id"}},
        [](const util::ParamsMap& p, s3::QueryMap& q, Headers&) {
          // A DELETE on this path without an upload id would be DeleteObject, so the
          // required-option check for `upload-id` also protects the object itself.
          q["uploadId"] = {optionText(p, "upload-id")};
        }}},
      {"listmultipartuploads",
       {"ListMultipartUploads",
        Level::Bucket,
        "GET",
        {},
        [](const util::ParamsMap& p, s3::QueryMap& q, Headers&) {
          // As with `attributes`, the bare name selects the operation; a plain GET on the bucket
          // would list its objects.
          q["uploads"] = {""};
          copyPresent(p, q,
                      {"encoding-type", "delimiter", "prefix", "key-marker", "upload-id-marker",
                       "max-uploads"});
        }}},
      {"createmultipartupload",
       {"CreateMultipartUpload",
        Level::Object,
        "POST",
        {},
        [](const util::ParamsMap&, s3::QueryMap& q, Headers&) { q["uploads"] = {""}; }}},
      {"completemultipartupload",
       {"CompleteMultipartUpload",
        Level::Object,
        "POST",
        {{"upload-id", "CompleteMultipartUpload requires an --upload-id"}},
        [](const util::ParamsMap& p, s3::QueryMap& q, Headers&) {
          q["uploadId"] = {optionText(p, "upload-id")};
        }}},
  };
  return table;
}

// Expects a name already reduced to lowercase letters and digits. Returns null for an unknown
// action; otherwise the row belongs to the static table and must not be freed.
const ActionRow* findAction(std::string_view normalized) {
  for (const auto& [key, row] : actionTable()) {
    if (key == normalized) {
      return &row;
    }
  }
  return nullptr;
}

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

// A letter is raised at the start and after each "-", and every other one is lowered, so
// "x-amz-meta-FooBar" becomes "X-Amz-Meta-Foobar". The case a user typed inside a name is not
// kept.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

S3PathParts prepareS3Params(util::ParamsMap& params, std::string_view serverCmd,
                            std::string_view bucketCmd, std::string_view objectCmd) {
  std::string path = optionText(params, "path");
  // Any one of the three options being set leaves the path alone, so its first segment is then a
  // bucket. With none set, "/prod/photos/2024/a.jpg" gives profile "prod" and path
  // "/photos/2024/a.jpg".
  if (optionText(params, "profile").empty() && optionText(params, "access").empty() &&
      optionText(params, "secret").empty()) {
    const size_t start = path.find_first_not_of('/');
    path = start == std::string::npos ? std::string() : path.substr(start);
    const size_t slash = path.find('/');
    params["profile"] = path.substr(0, slash);
    // A path that held only a profile still becomes "/", which selects the server level below.
    path = "/" + (slash == std::string::npos ? std::string() : path.substr(slash + 1));
    params["path"] = path;
  }
  S3PathParts parts;
  std::string_view cmd = serverCmd;
  // "/photos" and "/photos/" are both bucket level, and the bucket part keeps the trailing slash
  // if there was one. "/photos/2024/a.jpg" gives bucket "/photos" and key "2024/a.jpg".
  if (path.size() > 1) {
    const size_t slash = path.find('/', 1);
    if (slash == std::string::npos || slash + 1 == path.size()) {
      cmd = bucketCmd;
      parts.bucket = path;
    } else {
      cmd = objectCmd;
      parts.bucket = path.substr(0, slash);
      parts.key = path.substr(slash + 1);
    }
  }
  // May store the empty text when the caller has no action for this level; parseParamsToS3Headers
  // then fails with "S3 action was not specified".
  params["cmd"] = std::string(cmd);
  return parts;
}

ClientUrl buildUrlWithQuery(std::string_view address, std::string_view path, s3::QueryMap query) {
  ClientUrl url;
  const size_t separator = address.find("://");
  std::string_view host = address;
  if (separator != std::string_view::npos && separator > 0) {
    url.scheme = std::string(address.substr(0, separator));
    host = address.substr(separator + 3);
  } else {
    url.scheme = "https";
  }
  // "/" alone is the in-process address; elsewhere a path after the host is not the host.
  if (host.size() > 1) {
    host = host.substr(0, host.find('/'));
  }
  url.host = std::string(host);
  url.path = std::string(path);
  url.query = std::move(query);
  return url;
}

Result<S3RequestPlan> parseParamsToS3Headers(std::string_view address,
                                             const util::ParamsMap& params) {
  const std::string cmd = optionText(params, "cmd");
  const std::string path = optionText(params, "path");
  std::string basic;
  if (cmd.empty()) {
    basic += "S3 action was not specified\n";
  }
  if (path.empty()) {
    basic += "Location was not specified, at least a \"/\" is required\n";
  } else if (path.front() != '/') {
    basic += "The location must start with a \"/\"\n";
  }
  if (!basic.empty()) {
    return fail(basic);
  }
  std::string normalized;
  for (unsigned char c : cmd) {
    if (std::isalnum(c) != 0 && c < 128) {
      normalized += static_cast<char>(std::tolower(c));
    }
  }
  if (normalized.empty()) {
    return fail("No alphanumeric characters were found in the given S3 action");
  }
  const std::vector<std::string> pieces = splitWithoutBlanks(path, "/");
  const ActionRow* row = findAction(normalized);
  if (row == nullptr) {
    return fail(util::formatText("Unrecognised S3 command \"%s\"", cmd));
  }
  switch (row->level) {
    case Level::Object:
      if (pieces.size() < 2) {
        return fail(std::string(row->name) + " only operates at the object level");
      }
      break;
    case Level::Bucket:
      if (pieces.size() != 1) {
        return fail(std::string(row->name) + " only operates at the bucket level");
      }
      break;
    case Level::Server:
      if (!pieces.empty()) {
        return fail(std::string(row->name) + " only operates at the server level");
      }
      break;
  }
  for (const Required& required : row->required) {
    if (optionText(params, required.option).empty()) {
      return fail(std::string(required.message));
    }
  }
  S3RequestPlan plan;
  plan.method = std::string(row->method);
  s3::QueryMap query;
  if (row->build) {
    row->build(params, query, plan.headers);
  }
  for (const auto& [name, value] : params) {
    if (name.size() > 10 && name.starts_with("x-amz-meta-")) {
      plan.headers.emplace_back(name, value);
    }
  }
  std::string requestPath = "/";
  for (size_t i = 0; i < pieces.size(); ++i) {
    requestPath += (i > 0 ? "/" : "") + pieces[i];
  }
  if (row->level == Level::Object && path.ends_with('/') &&
      optionText(params, kKeepTrailingSlash) == "true") {
    requestPath += '/';
  }
  plan.url = buildUrlWithQuery(address, requestPath, std::move(query));
  return plan;
}

std::string SignedRequest::target() const {
  return request.rawQuery.empty() ? request.rawPath : request.rawPath + "?" + request.rawQuery;
}

Result<SignedRequest> buildS3ClientRequest(const s3::Larder& larder, std::string_view address,
                                           std::string_view access, std::string_view secret,
                                           const util::ParamsMap& params, int64_t bodySize,
                                           util::Reader* body) {
  auto plan = parseParamsToS3Headers(address, params);
  if (!plan) {
    return std::unexpected(plan.error());
  }
  SignedRequest signedRequest;
  signedRequest.scheme = plan->url.scheme;
  s3::Request& request = signedRequest.request;
  request.method = plan->method;
  request.path = plan->url.path;
  // Both forms are kept: `path` decoded, `rawPath` escaped for the request line.
  request.rawPath = escapePathSegments(plan->url.path);
  request.query = std::move(plan->url.query);
  request.host = plan->url.host;
  request.contentLength = bodySize;
  request.body = body;
  // Headers go in before the signing call, so that it is handed the complete request; one added
  // afterwards would be unknown to the signature.
  embedHttpHeaders(request, plan->headers);
  s3::embedNewS3Signature(larder, request, plan->url.host, access, secret, nowUnix());
  // Has to follow signing: a presigned request carries its signature in the query, and target()
  // reads `rawQuery`, which is not set by the steps above.
  request.target = signedRequest.target();
  return signedRequest;
}

void embedHttpHeaders(s3::Request& request,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    request.headers.add(canonicalHeaderName(name), value);
  }
}

std::vector<std::string> splitWithoutBlanks(std::string_view text, std::string_view sep) {
  std::vector<std::string> pieces;
  // An empty separator would be found at every position without moving `start` forward, and the
  // loop would not end, so the text is returned as a single piece.
  if (sep.empty()) {
    if (!text.empty()) {
      pieces.emplace_back(text);
    }
    return pieces;
  }
  size_t start = 0;
  // `start` can equal the text's size when the text ends in a separator; substr then yields an
  // empty piece, which is skipped, and the break ends the loop.
  while (start <= text.size()) {
    const size_t end = text.find(sep, start);
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) {
      pieces.emplace_back(piece);
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + sep.size();
  }
  return pieces;
}

std::string escapePathSegments(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Bytes are read as unsigned so that the shift and mask index kHex correctly above 127. "+" is
  // 0x2B and becomes "%2B"; a two-byte UTF-8 letter becomes two escapes. Input must be unescaped,
  // since an existing "%20" turns into "%2520".
  for (unsigned char c : path) {
    if (c == '/' || isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string redactUrl(std::string_view url) {
  const size_t question = url.find('?');
  if (question == std::string_view::npos) {
    return std::string(url);
  }
  std::string out(url.substr(0, question + 1));
  bool first = true;
  // Parameters keep their order but empty ones are dropped, so "a=1&&b=2" comes out as "a=1&b=2".
  for (const std::string& pair : splitWithoutBlanks(url.substr(question + 1), "&")) {
    const std::string key = pair.substr(0, pair.find('='));
    out += first ? "" : "&";
    first = false;
    // Names are compared exactly, including case. "X-Amz-Signature=abc" becomes
    // "X-Amz-Signature=REDACTED", so a message still shows that the parameter was there.
    if (key == "X-Amz-Signature" || key == "X-Amz-Credential" || key == "Signature" ||
        key == "AWSAccessKeyId") {
      out += key + "=REDACTED";
    } else {
      out += pair;
    }
  }
  return out;
}

}  // namespace hollin::client
