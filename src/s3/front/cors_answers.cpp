/*
 * Answers CORS preflights and adds CORS headers to ordinary answers, both from the rules kept with
 * a bucket. A preflight brings no account, so its bucket is looked up under each account in a
 * snapshot of the credential maps, and whatever is missing on the way ends in a refusal. An
 * ordinary request comes with its account, so the lookup stays within it, and whatever is missing
 * merely leaves the headers out. Both set headers on the writer, so they must run before the
 * header is written.
 */
#include "s3/front/cors_answers.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "s3/auth/credential_cache.h"
#include "s3/ops/cors_rules.h"
#include "s3/request_values.h"
#include "store/datasets.h"

namespace hollin::s3 {
namespace {

// The bucket folder of the one account that has a bucket of this name. Buckets are named per
// account, and a preflight carries no credentials: a name two accounts share is refused.
std::optional<std::string> findBucketOfAnyAccount(const Larder& larder, std::string_view bucket) {
  const CredentialCache::Maps maps = larder.credentials.snapshot();
  // A set, so access keys that lead to the same folder count once; two different folders make the
  // size 2 and the name is refused. Accounts whose lookup fails are passed over.
  std::set<std::string> found;
  for (const auto& [access, keys] : *maps.accounts) {
    if (auto mount = store::getAccountMountPoint(larder, access, bucket); mount) {
      found.insert(*mount);
    }
  }
  if (found.size() != 1) {
    return std::nullopt;
  }
  return *found.begin();
}

std::unexpected<S3Error> refusePreflight(S3ErrorCode code, std::string message) {
  return s3Fail(code, std::move(message), "corsPreflight");
}

// The bucket a path names: its first piece.
std::string_view bucketOfPath(std::string_view path) {
  // "//photos/a.jpg" gives "photos"; "/" gives an empty name. Without a further slash, find
  // returns npos and substr takes the rest.
  while (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  return path.substr(0, path.find('/'));
}

}  // namespace

S3Status serveCorsPreflight(const Larder& larder, ServerWriter& out, const Request& request) {
  const std::string_view origin = request.headers.get("Origin");
  const std::string_view method = request.headers.get("Access-Control-Request-Method");
  if (origin.empty()) {
    return refusePreflight(S3ErrorCode::InvalidRequest,
                           "Insufficient information. Origin request header needed.");
  }
  if (method.empty()) {
    return refusePreflight(S3ErrorCode::InvalidRequest,
                           "Invalid Access-Control-Request-Method header");
  }
  const std::string_view bucket = bucketOfPath(request.path);
  std::optional<std::string> mount;
  // The name comes from an unauthenticated path, so it is validated before it takes part in a
  // folder lookup; a bad name gets the same answer as an unknown one.
  if (validateBucketName(bucket)) {
    mount = findBucketOfAnyAccount(larder, bucket);
  }
  if (!mount) {
    return refusePreflight(S3ErrorCode::AccessForbidden, "CORSResponse: Bucket not found");
  }
  auto config = loadBucketCors(*mount);
  // The outer test is a failed load, whose own message is passed on; the inner one is a bucket
  // without a CORS configuration.
  if (!config || !*config) {
    return refusePreflight(
        S3ErrorCode::AccessForbidden,
        config ? "CORSResponse: CORS is not enabled for this bucket." : config.error().message);
  }
  const std::vector<std::string> headers =
      splitHeaderList(request.headers.get("Access-Control-Request-Headers"));
  const CorsRule* rule = matchCorsRule(**config, origin, method, headers);
  if (!rule) {
    return refusePreflight(S3ErrorCode::AccessForbidden,
                           "CORSResponse: This CORS request is not allowed.");
  }
  addCorsAnswerHeaders(out.headers(), *rule, origin);
  // Names the headers the request asked for, not the rule's own list: "x-a" and "x-b" go out as
  // "x-a, x-b".
  if (!headers.empty()) {
    std::string allowed;
    for (const std::string& name : headers) {
      allowed += (allowed.empty() ? "" : ", ") + name;
    }
    out.headers().set("Access-Control-Allow-Headers", allowed);
  }
  out.writeHeader(200);
  return {};
}

void addCorsHeadersForRequest(const Larder& larder, ServerWriter& out,
                              const accounts::LarderAccess& account, const Request& request,
                              std::string_view bucket) {
  const std::string_view origin = request.headers.get("Origin");
  if (origin.empty() || bucket.empty()) {
    return;
  }
  auto mount = store::getAccountMountPoint(larder, account.access, bucket);
  if (!mount) {
    return;
  }
  auto config = loadBucketCors(*mount);
  if (!config || !*config) {
    return;
  }
  // Matched by the request's actual method and without a header list, which only a preflight
  // announces.
  if (const CorsRule* rule = matchCorsRule(**config, origin, request.method)) {
    addCorsAnswerHeaders(out.headers(), *rule, origin);
  }
}

}  // namespace hollin::s3
