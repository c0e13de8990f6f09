// PutBucketCors, GetBucketCors, DeleteBucketCors, the unauthenticated preflight and the
// headers of a browser's actual request. The rules live in the bucket's record file (cors.h).
#include <set>
#include <string>

#include "s3/answers/s3_errors.h"
#include "s3/answers/s3_xml.h"
#include "s3/answers/server_log.h"
#include "s3/auth/credential_cache.h"
#include "s3/body/body_checksums.h"
#include "s3/body/hashing_input_stream.h"
#include "s3/body/xml_body.h"
#include "s3/ops/cors_rules.h"
#include "s3/ops/operations.h"
#include "s3/request_values.h"
#include "store/datasets.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

std::string bucketResource(std::string_view bucket) { return "/" + std::string(bucket); }

S3Result<std::string> bucketMount(const S3Call& call) {
  auto mount = store::getAccountMountPoint(call.larder, call.account.access, call.bucket);
  if (!mount) {
    return s3Fail(S3ErrorCode::NoSuchBucket, mount.error().message, "getAccountMountPoint",
                  bucketResource(call.bucket));
  }
  return *mount;
}

// The whole body, checked against its digests, at most kMaxCorsBodyBytes.
S3Result<std::string> readCorsBody(const S3Call& call) {
  auto body = readXmlBody(
      {call.larder, call.account, call.request, call.size, call.signing, kMaxCorsBodyBytes});
  if (!body) {
    S3Error failure = body.error();
    failure.resource = bucketResource(call.bucket);
    return std::unexpected(std::move(failure));
  }
  return body;
}

// The bucket folder of the one account that has a bucket of this name. Buckets are named per
// account, and a preflight carries no credentials: a name two accounts share is refused.
std::optional<std::string> findBucketOfAnyAccount(Larder& larder, std::string_view bucket) {
  const CredentialCache::Maps maps = larder.credentials.snapshot();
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

void refusePreflight(Larder& larder, ServerWriter& out, const Request& request, S3ErrorCode code,
                     std::string message) {
  answerS3Error(larder, nullptr, out, request, "corsPreflight",
                s3Error(code, std::move(message), "corsPreflight"));
}

}  // namespace

S3Status s3PutBucketCors(const S3Call& call) {
  auto mount = bucketMount(call);
  if (!mount) {
    return std::unexpected(mount.error());
  }
  auto body = readCorsBody(call);
  if (!body) {
    S3Error failure = body.error();
    failure.resource = bucketResource(call.bucket);
    return std::unexpected(std::move(failure));
  }
  auto config = parseCorsXml(*body);
  if (!config) {
    S3Error failure = config.error();
    failure.resource = bucketResource(call.bucket);
    return std::unexpected(std::move(failure));
  }
  if (auto stored = storeBucketCors(*mount, *config); !stored) {
    return s3Fail(s3CodeForErrno(stored.error().code), stored.error().message, "storeBucketCors",
                  bucketResource(call.bucket));
  }
  return {};
}

S3Status s3GetBucketCors(const S3Call& call) {
  auto mount = bucketMount(call);
  if (!mount) {
    return std::unexpected(mount.error());
  }
  auto config = loadBucketCors(*mount);
  if (!config) {
    return s3Fail(S3ErrorCode::InternalError, config.error().message, "loadBucketCors",
                  bucketResource(call.bucket));
  }
  if (!*config) {
    return s3Fail(S3ErrorCode::NoSuchCORSConfiguration, "The CORS configuration does not exist",
                  "loadBucketCors", bucketResource(call.bucket));
  }
  beginS3SuccessfulXml(call.larder, call.out, call.request);
  const std::string xml = corsToXml(**config);
  (void)call.out.write(std::span<const char>(xml.data(), xml.size()));
  return {};
}

S3Status s3DeleteBucketCors(const S3Call& call) {
  auto mount = bucketMount(call);
  if (!mount) {
    return std::unexpected(mount.error());
  }
  if (auto removed = removeBucketCors(*mount); !removed) {
    return s3Fail(s3CodeForErrno(removed.error().code), removed.error().message, "removeBucketCors",
                  bucketResource(call.bucket));
  }
  call.out.writeHeader(204);
  return {};
}

void serveCorsPreflight(Larder& larder, ServerWriter& out, const Request& request,
                        std::string_view bucket) {
  const std::string_view origin = request.headers.get("Origin");
  const std::string_view method = request.headers.get("Access-Control-Request-Method");
  if (origin.empty()) {
    refusePreflight(larder, out, request, S3ErrorCode::InvalidRequest,
                    "Insufficient information. Origin request header needed.");
    return;
  }
  if (method.empty()) {
    refusePreflight(larder, out, request, S3ErrorCode::InvalidRequest,
                    "Invalid Access-Control-Request-Method header");
    return;
  }
  std::optional<std::string> mount;
  if (validateBucketName(bucket)) {
    mount = findBucketOfAnyAccount(larder, bucket);
  }
  if (!mount) {
    refusePreflight(larder, out, request, S3ErrorCode::AccessForbidden,
                    "CORSResponse: Bucket not found");
    return;
  }
  auto config = loadBucketCors(*mount);
  if (!config || !*config) {
    refusePreflight(
        larder, out, request, S3ErrorCode::AccessForbidden,
        config ? "CORSResponse: CORS is not enabled for this bucket." : config.error().message);
    return;
  }
  const std::vector<std::string> headers =
      splitHeaderList(request.headers.get("Access-Control-Request-Headers"));
  const CorsRule* rule = matchCorsRule(**config, origin, method, headers);
  if (!rule) {
    refusePreflight(larder, out, request, S3ErrorCode::AccessForbidden,
                    "CORSResponse: This CORS request is not allowed.");
    return;
  }
  addCorsAnswerHeaders(out.headers(), *rule, origin);
  if (!headers.empty()) {
    std::string allowed;
    for (const std::string& name : headers) {
      allowed += (allowed.empty() ? "" : ", ") + name;
    }
    out.headers().set("Access-Control-Allow-Headers", allowed);
  }
  out.writeHeader(200);
}

void addCorsHeadersForRequest(Larder& larder, ServerWriter& out,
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
  if (const CorsRule* rule = matchCorsRule(**config, origin, request.method)) {
    addCorsAnswerHeaders(out.headers(), *rule, origin);
  }
}

}  // namespace hollin::s3
