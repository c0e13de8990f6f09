// Client S3 commands into signed HTTP requests: the path split into profile, bucket and key,
// an S3 action with its options into method, path, query and headers, and the presigned
// request that goes in-process to the router or over the network. Pure functions apart from
// the clock; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "s3/http_types.h"
#include "s3/larder.h"
#include "util/error.h"
#include "util/params.h"

namespace hollin::client {

// The bucket part (with its leading "/") and the object key of a client path.
struct S3PathParts {
  std::string bucket;
  std::string key;
};

// Sets `cmd` in params to the action for the level of `path` (server, bucket or object; the
// empty text when that level has none) and returns the bucket part and the key. When
// `profile`, `access` and `secret` are all empty, the first segment of `path` is moved into
// `profile`.
S3PathParts prepareS3Params(util::ParamsMap& params, std::string_view serverCmd,
                            std::string_view bucketCmd, std::string_view objectCmd);

// Where a request goes: scheme and host, the decoded path and the query.
struct ClientUrl {
  std::string scheme;
  std::string host;
  std::string path;  // decoded, "/" separated
  s3::QueryMap query;
};

// address "scheme://host" or a bare host (then "https"); anything after the host's first "/"
// is not part of the host.
ClientUrl buildUrlWithQuery(std::string_view address, std::string_view path, s3::QueryMap query);

struct S3RequestPlan {
  ClientUrl url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
};

// With this option "true", an object path that ends in "/" keeps that "/": it names a folder
// key ("dir/"), where a path as a user types it loses its trailing "/".
inline constexpr std::string_view kKeepTrailingSlash = "keep-trailing-slash";

// Translates params["cmd"] with its options into a request; fails with the message that
// names what is missing or wrong (nothing is sent then).
Result<S3RequestPlan> parseParamsToS3Headers(std::string_view address,
                                             const util::ParamsMap& params);

// A signed request ready to be handed to the router or sent. `request.body` is borrowed.
struct SignedRequest {
  std::string scheme;
  s3::Request request;

  // The escaped path and query, as sent on the request line.
  std::string target() const;
};

// Translates, then presigns (version 4) with access and secret. bodySize: -1 unknown, 0 none.
Result<SignedRequest> buildS3ClientRequest(const s3::Larder& larder, std::string_view address,
                                           std::string_view access, std::string_view secret,
                                           const util::ParamsMap& params, int64_t bodySize,
                                           util::Reader* body);

// Adds every header with its name in canonical form ("x-amz-meta-a" as "X-Amz-Meta-A").
void embedHttpHeaders(s3::Request& request,
                      const std::vector<std::pair<std::string, std::string>>& headers);

// The non-empty pieces of text between separators, in order.
std::vector<std::string> splitWithoutBlanks(std::string_view text, std::string_view sep);

// Percent-encodes each "/"-separated segment (every byte but letters, digits and "-_.~"),
// keeping the "/" separators: a key with "+", "%", "#" or a blank names the same object on
// every server.
std::string escapePathSegments(std::string_view path);

// A URL for messages: a presigned query's signature and credential are replaced by
// "REDACTED".
std::string redactUrl(std::string_view url);

}  // namespace hollin::client
