#include "s3/front/router.h"

#include <cerrno>
#include <ctime>
#include <exception>
#include <random>
#include <source_location>

#include <boost/context/detail/exception.hpp>

#include "s3/answers/s3_errors.h"
#include "s3/answers/s3_xml.h"
#include "s3/answers/server_log.h"
#include "s3/auth/authentication.h"
#include "s3/auth/signature.h"
#include "s3/body/body_checksums.h"
#include "s3/front/proxy.h"
#include "s3/front/publication.h"
#include "s3/ops/acl.h"
#include "s3/ops/object_post.h"
#include "s3/ops/operations.h"
#include "s3/request_values.h"
#include "store/datasets.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// A version-4 string to sign is algorithm, timestamp, scope and hash, one per line; the chunk
// signatures of a streaming body chain on from the request's with the same time and scope.
// Only a signed stream needs them: nothing is made for other requests.
std::optional<ChunkSigningInputs> makeChunkSigningInputs(const accounts::LarderAccess& account,
                                                         const SignatureInputs& inputs,
                                                         const Request& request) {
  if (!signedPayloadHash(request).starts_with("STREAMING-")) {
    return std::nullopt;
  }
  ChunkSigningInputs signing;
  const util::Bytes key = deriveSigningKey(account.secret, inputs.credParts);
  signing.signingKey.assign(reinterpret_cast<const char*>(key.data()), key.size());
  const std::vector<std::string> lines = util::split(inputs.stringToSign, "\n");
  if (lines.size() >= 3) {
    signing.timestamp = lines[1];
    signing.scope = lines[2];
  }
  signing.seedSignature = inputs.reqSignature;
  return signing;
}

bool usesCustomerKeys(const HeaderMap& headers) {
  for (const auto& [name, value] : headers.entries()) {
    const std::string lower = util::toLower(name);
    if (lower.starts_with("x-amz-server-side-encryption-customer-") ||
        lower.starts_with("x-amz-copy-source-server-side-encryption-customer-")) {
      return true;
    }
  }
  return false;
}

// Object lock is not kept: a write asking for retention or a legal hold is refused as S3
// refuses it for a bucket without lock, before anything is stored, and a bucket is never
// created claiming lock. Returns the refusal, if any.
std::optional<S3Error> refuseObjectLock(const S3Route& route, const HeaderMap& headers) {
  const bool write = route.method == "PUT" || route.method == "POST";
  if (!write || route.level == S3Level::Server) {
    return std::nullopt;
  }
  for (const auto& [name, value] : headers.entries()) {
    const std::string lower = util::toLower(name);
    if (route.level == S3Level::Object && lower.starts_with("x-amz-object-lock-")) {
      return s3Error(S3ErrorCode::InvalidRequest, "Bucket is missing Object Lock Configuration",
                     "objectLock");
    }
    if (route.op == S3Op::CreateBucket && lower == "x-amz-bucket-object-lock-enabled" &&
        util::toLower(util::trimSpace(value)) != "false") {
      return s3Error(S3ErrorCode::NotImplemented,
                     "Object lock is not supported: x-amz-bucket-object-lock-enabled",
                     "objectLock");
    }
  }
  return std::nullopt;
}

// The body length a write declares: its decoded length when framed, else its length; -1
// when unknown.
int64_t declaredBodyLength(const Request& request) {
  if (const std::string_view decoded = request.headers.get("x-amz-decoded-content-length");
      !decoded.empty()) {
    if (auto parsed = util::parseInteger(decoded)) {
      return *parsed;
    }
  }
  return request.contentLength;
}

bool carriesBody(const Request& request) {
  return request.headers.get("x-amz-copy-source").empty() &&
         request.headers.get("x-amz-rename-source").empty();
}

S3Error entityTooLarge(int64_t proposed, int64_t allowed) {
  S3Error failure = s3PublicError(
      S3ErrorCode::EntityTooLarge, std::string(s3ErrorRow(S3ErrorCode::EntityTooLarge).message),
      util::formatText("a body of %d bytes exceeds the limit of %d bytes", proposed, allowed),
      "maxObjectSize");
  if (proposed >= 0) {
    failure.extra.emplace_back("ProposedSize", std::to_string(proposed));
  }
  failure.extra.emplace_back("MaxSizeAllowed", std::to_string(allowed));
  return failure;
}

// Gives the request back the body reader it had, once a wrapper around it goes.
struct RestoreBody {
  Request& request;
  util::Reader* body;
  ~RestoreBody() { request.body = body; }
};

// A body of unknown length, cut off once it passes the limit of one PUT.
class CappedBody final : public util::Reader {
 public:
  CappedBody(util::Reader& inner, int64_t limit) : inner_(inner), limit_(limit) {}

  Result<size_t> read(std::span<char> buf) override {
    auto got = inner_.read(buf);
    if (got) {
      read_ += static_cast<int64_t>(*got);
      if (read_ > limit_) {
        exceeded = true;
        return fail("the body exceeds the largest object", EFBIG);
      }
    }
    return got;
  }

  bool exceeded = false;

 private:
  util::Reader& inner_;
  int64_t limit_;
  int64_t read_ = 0;
};

bool isReadMethod(std::string_view upperMethod) {
  return upperMethod == "GET" || upperMethod == "HEAD";
}

// The request body as read, copied to the account's S3 data log chunk by chunk.
class DataLoggingReader final : public util::Reader {
 public:
  DataLoggingReader(Larder& larder, std::shared_ptr<const accounts::LarderAccess> account,
                    util::Reader& inner)
      : larder_(larder), account_(std::move(account)), inner_(inner) {}

  Result<size_t> read(std::span<char> buf) override {
    auto got = inner_.read(buf);
    if (got && *got > 0) {
      logS3Data(larder_, account_.get(), "S3 Request", buf.first(*got));
    }
    return got;
  }

 private:
  Larder& larder_;
  std::shared_ptr<const accounts::LarderAccess> account_;
  util::Reader& inner_;
};

// The sub-resources an operation serves, by level and method; every other sub-resource is
// NotImplemented. (acl, policy and publicaccessblock are decided before the table.)
struct SubResourceRoute {
  S3Level level;
  std::string_view method;
  std::string_view subResource;
  S3Op op;
};

constexpr SubResourceRoute kSubResourceRoutes[] = {
    {S3Level::Bucket, "GET", "location", S3Op::GetLocation},
    {S3Level::Bucket, "GET", "uploads", S3Op::ListMultipartUploads},
    {S3Level::Bucket, "GET", "versioning", S3Op::GetVersioning},
    {S3Level::Bucket, "GET", "versions", S3Op::ListObjectVersions},
    {S3Level::Bucket, "GET", "cors", S3Op::GetBucketCors},
    {S3Level::Bucket, "PUT", "cors", S3Op::PutBucketCors},
    {S3Level::Bucket, "DELETE", "cors", S3Op::DeleteBucketCors},
    {S3Level::Bucket, "POST", "delete", S3Op::BatchDeleteObjects},
    {S3Level::Bucket, "GET", "lifecycle", S3Op::GetBucketLifecycleConfiguration},
    {S3Level::Bucket, "GET", "encryption", S3Op::GetBucketEncryption},
    {S3Level::Bucket, "GET", "website", S3Op::GetBucketWebsite},
    {S3Level::Bucket, "GET", "replication", S3Op::GetBucketReplication},
    {S3Level::Bucket, "GET", "object-lock", S3Op::GetObjectLockConfiguration},
    {S3Level::Bucket, "GET", "ownershipcontrols", S3Op::GetBucketOwnershipControls},
    {S3Level::Bucket, "GET", "notification", S3Op::GetBucketNotificationConfiguration},
    {S3Level::Bucket, "GET", "logging", S3Op::GetBucketLogging},
    {S3Level::Bucket, "GET", "requestpayment", S3Op::GetBucketRequestPayment},
    {S3Level::Bucket, "GET", "accelerate", S3Op::GetBucketAccelerateConfiguration},
    {S3Level::Bucket, "PUT", "tagging", S3Op::PutBucketTagging},
    {S3Level::Bucket, "GET", "tagging", S3Op::GetBucketTagging},
    {S3Level::Bucket, "DELETE", "tagging", S3Op::DeleteBucketTagging},
    {S3Level::Object, "GET", "attributes", S3Op::GetObjectAttributes},
    {S3Level::Object, "GET", "location", S3Op::GetLocation},
    {S3Level::Object, "POST", "uploads", S3Op::CreateMultipartUpload},
    {S3Level::Object, "PUT", "tagging", S3Op::PutObjectTagging},
    {S3Level::Object, "GET", "tagging", S3Op::GetObjectTagging},
    {S3Level::Object, "DELETE", "tagging", S3Op::DeleteObjectTagging},
    // SDKs send RenameObject as "?renameObject"; the rename header decides it either way.
    {S3Level::Object, "PUT", "renameobject", S3Op::UploadMaybeMulti},
};

// The operation of a request without a sub-resource.
S3Op plainOperation(S3Level level, std::string_view method, bool hasUpload) {
  if (level == S3Level::Bucket) {
    if (method == "DELETE") {
      return S3Op::DeleteBucket;
    }
    if (method == "HEAD") {
      return S3Op::HeadBucket;
    }
    if (method == "GET") {
      return S3Op::ListObjects;
    }
    if (method == "POST") {
      return S3Op::PostObject;  // a browser form upload
    }
    return method == "PUT" ? S3Op::CreateBucket : S3Op::NotImplemented;
  }
  if (method == "DELETE") {
    return hasUpload ? S3Op::AbortMultipartUpload : S3Op::DeleteObject;
  }
  if (method == "HEAD") {
    return S3Op::HeadObject;
  }
  if (method == "GET") {
    return hasUpload ? S3Op::ListParts : S3Op::GetObject;
  }
  if (method == "POST") {
    return hasUpload ? S3Op::CompleteMultipartUpload : S3Op::NotImplemented;
  }
  return method == "PUT" ? S3Op::UploadMaybeMulti : S3Op::NotImplemented;
}

bool isS3Method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "POST" ||
         method == "DELETE";
}

void routeTable(S3Route& route) {
  const std::string& sub = route.subResource;
  const std::string& method = route.method;
  const std::string_view level = route.level == S3Level::Bucket ? "bucket" : "object";
  if (!isS3Method(method)) {
    route.op = S3Op::NotImplemented;
    route.message = util::formatText("unsupported %s method \"%s\"", level, method);
    return;
  }
  if (sub.empty()) {
    route.op = plainOperation(route.level, method, !route.uploadId.empty());
    if (route.op == S3Op::NotImplemented) {
      route.message = util::formatText("unsupported %s %s endpoint \"\"", level, method);
    }
    return;
  }
  for (const SubResourceRoute& row : kSubResourceRoutes) {
    if (row.level == route.level && row.method == method && row.subResource == sub) {
      route.op = row.op;
      return;
    }
  }
  route.op = S3Op::NotImplemented;
  route.message = util::formatText("unsupported %s %s endpoint \"%s\"", level, method, sub);
}

// S3's answer when no account is found for a request: an access key no account has, a
// signature no secret of it reproduces, or signature pieces that are missing. The lookup's
// reason goes to the log only.
S3Error resolutionFailure(const SignatureInputs& inputs, const Error& err, bool presigned) {
  if (err.code == ENOENT || err.code == EACCES) {
    const S3ErrorCode code =
        err.code == ENOENT ? S3ErrorCode::InvalidAccessKeyId : S3ErrorCode::SignatureDoesNotMatch;
    S3Error failure = s3PublicError(code, std::string(s3ErrorRow(code).message), err.message,
                                    "determineS3SecretKey");
    failure.extra.emplace_back("AWSAccessKeyId", inputs.access);
    return failure;
  }
  const S3ErrorCode code = presigned ? S3ErrorCode::AuthorizationQueryParametersError
                                     : S3ErrorCode::AuthorizationHeaderMalformed;
  return s3PublicError(code, std::string(s3ErrorRow(code).message), err.message,
                       "determineS3SecretKey");
}

// 16 hex digits, different for every request of a run (64 random bits each).
std::string makeRequestId() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const uint64_t value = generator();
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * (7 - i)));
  }
  return util::encodeHex(std::span<const uint8_t>(bytes, sizeof bytes));
}

// Answers a refusal of the router's own, logged under "handleS3" and the refusing step.
void refuse(Larder& larder, const accounts::LarderAccess* account, ServerWriter& out,
            const Request& request, S3ErrorCode code, std::string message, std::string step) {
  answerS3Error(larder, account, out, request, "handleS3",
                s3Error(code, std::move(message), std::move(step)));
}

struct Operation {
  S3Status (*run)(const S3Call&) = nullptr;
  std::string_view name;
};

Operation operationFor(S3Op op) {
#define HOLLIN_S3_OP(name) \
  case S3Op::name:         \
    return { s3##name, "s3" #name }
  switch (op) {
    HOLLIN_S3_OP(ListBuckets);
    HOLLIN_S3_OP(CreateBucket);
    HOLLIN_S3_OP(DeleteBucket);
    HOLLIN_S3_OP(HeadBucket);
    HOLLIN_S3_OP(ListObjects);
    HOLLIN_S3_OP(ListObjectVersions);
    HOLLIN_S3_OP(ListMultipartUploads);
    HOLLIN_S3_OP(BatchDeleteObjects);
    HOLLIN_S3_OP(GetObject);
    HOLLIN_S3_OP(HeadObject);
    HOLLIN_S3_OP(GetObjectAttributes);
    HOLLIN_S3_OP(UploadMaybeMulti);
    HOLLIN_S3_OP(DeleteObject);
    HOLLIN_S3_OP(CreateMultipartUpload);
    HOLLIN_S3_OP(CompleteMultipartUpload);
    HOLLIN_S3_OP(AbortMultipartUpload);
    HOLLIN_S3_OP(ListParts);
    HOLLIN_S3_OP(GetAcl);
    HOLLIN_S3_OP(PutAcl);
    HOLLIN_S3_OP(PutBucketCors);
    HOLLIN_S3_OP(GetBucketCors);
    HOLLIN_S3_OP(DeleteBucketCors);
    HOLLIN_S3_OP(PostObject);
    HOLLIN_S3_OP(GetBucketLifecycleConfiguration);
    HOLLIN_S3_OP(GetBucketEncryption);
    HOLLIN_S3_OP(GetBucketWebsite);
    HOLLIN_S3_OP(GetBucketReplication);
    HOLLIN_S3_OP(GetObjectLockConfiguration);
    HOLLIN_S3_OP(GetBucketOwnershipControls);
    HOLLIN_S3_OP(GetBucketNotificationConfiguration);
    HOLLIN_S3_OP(GetBucketLogging);
    HOLLIN_S3_OP(GetBucketRequestPayment);
    HOLLIN_S3_OP(GetBucketAccelerateConfiguration);
    HOLLIN_S3_OP(PutBucketTagging);
    HOLLIN_S3_OP(GetBucketTagging);
    HOLLIN_S3_OP(DeleteBucketTagging);
    HOLLIN_S3_OP(PutObjectTagging);
    HOLLIN_S3_OP(GetObjectTagging);
    HOLLIN_S3_OP(DeleteObjectTagging);
    default:
      return {};
  }
#undef HOLLIN_S3_OP
}

// The metrics label of a route: the operation, or "Refused" for the router's own answers.
std::string_view operationLabel(S3Op op) {
  if (const Operation operation = operationFor(op); operation.run) {
    return operation.name.substr(2);  // without "s3"
  }
  switch (op) {
    case S3Op::GetLocation:
      return "GetLocation";
    case S3Op::GetVersioning:
      return "GetVersioning";
    default:
      return "Refused";
  }
}

// The answer for a route, with no catcher of its own. Every failure, the router's own
// refusals and the operations', is answered here.
void runRoute(Larder& larder, ServerWriter& out, const accounts::LarderAccess& account,
              Request& request, const S3Route& route, std::string_view& running,
              const ChunkSigningInputs* signing, FormUpload* form) {
  if (route.level == S3Level::Server) {
    logServerMessage(larder, &account, "handleS3", "", log::kDebug, log::kDebug,
                     log::LogMessage::format("Request %s server \"%s\" size %d\n", route.method,
                                             route.subResource, request.contentLength));
  }
  switch (route.op) {
    case S3Op::MethodNotAllowed:
      refuse(larder, &account, out, request, S3ErrorCode::MethodNotAllowed, "", "readonly");
      return;
    case S3Op::InvalidBucketName:
      refuse(larder, &account, out, request, S3ErrorCode::InvalidBucketName, route.message,
             "validateBucketName");
      return;
    case S3Op::NotImplemented:
      refuse(larder, &account, out, request, S3ErrorCode::NotImplemented, route.message,
             route.method);
      return;
    case S3Op::Nothing: {
      const Error err{0, route.message};
      logServerError(larder, &account, "handleS3", route.method, &err);
      return;
    }
    case S3Op::GetLocation:
      if (route.level == S3Level::Bucket) {
        if (auto mount = store::getAccountMountPoint(larder, account.access, route.bucket);
            !mount) {
          answerS3Error(larder, &account, out, request, "handleS3",
                        s3Error(S3ErrorCode::NoSuchBucket, mount.error().message,
                                "getAccountMountPoint", "/" + route.bucket));
          return;
        }
      }
      beginS3SuccessfulXml(larder, out, request);
      writeXmlTagString(out, "LocationConstraint", kS3Region);
      return;
    case S3Op::GetVersioning: {
      beginS3SuccessfulXml(larder, out, request);
      static constexpr std::string_view kVersioning =
          "<VersioningConfiguration></VersioningConfiguration>";
      (void)out.write(std::span<const char>(kVersioning.data(), kVersioning.size()));
      return;
    }
    default:
      break;
  }
  const Operation operation = operationFor(route.op);
  if (!operation.run) {
    return;
  }
  // A body of unknown length is held to the same limit as it arrives.
  std::optional<CappedBody> capped;
  const RestoreBody restoreBody{request, request.body};
  if (route.op == S3Op::UploadMaybeMulti && request.body != nullptr && carriesBody(request) &&
      declaredBodyLength(request) < 0) {
    capped.emplace(*request.body, larder.maxSinglePutSize());
    request.body = &*capped;
  }
  const S3Call call{larder,       out,       account,        request,
                    route.bucket, route.key, route.uploadId, request.contentLength,
                    signing,      form};
  running = operation.name;
  if (S3Status done = operation.run(call); !done) {
    S3Error failure = std::move(done.error());
    if (capped && capped->exceeded) {
      failure = entityTooLarge(-1, larder.maxSinglePutSize());
    }
    answerS3Error(larder, &account, out, request, operation.name, failure);
  }
}

}  // namespace

S3Route routeS3(const Request& request, bool readonly) {
  S3Route route;
  route.subResource = getS3SubResource(request.query);
  route.method = request.method;
  if (route.subResource == "policy" || route.subResource == "publicaccessblock") {
    route.op = S3Op::AccessDenied;
    route.message = util::formatText("Attempting to %s %s", request.method, route.subResource);
    return route;
  }
  route.uploadId = request.query.first("uploadId");
  // The level from the location without its leading and trailing slashes.
  std::string_view location = request.path;
  while (!location.empty() && location.front() == '/') {
    location.remove_prefix(1);
  }
  std::string_view inner = location;
  while (!inner.empty() && inner.back() == '/') {
    inner.remove_suffix(1);
  }
  if (inner.empty()) {
    route.level = S3Level::Server;
    if (route.subResource == "acl") {
      route.op = S3Op::AclNotSupported;
    } else if (!route.subResource.empty()) {
      route.op = S3Op::NotImplemented;
      route.message = util::formatText("unsupported server %s endpoint \"%s\"", route.method,
                                       route.subResource);
    } else if (route.method == "GET") {
      route.op = S3Op::ListBuckets;
    } else {
      route.op = S3Op::Nothing;
      route.message = util::formatText("Unsupported server-level S3 method %s \"%s\"", route.method,
                                       route.subResource);
    }
    return route;
  }
  const size_t slash = inner.find('/');
  route.level = slash == std::string_view::npos ? S3Level::Bucket : S3Level::Object;
  route.bucket = std::string(inner.substr(0, slash));
  if (route.level == S3Level::Object) {
    route.key = std::string(location.substr(slash + 1));
  }
  if (readonly && !isReadMethod(route.method)) {
    route.op = S3Op::MethodNotAllowed;
    return route;
  }
  if (auto valid = validateBucketName(route.bucket); !valid) {
    route.op = S3Op::InvalidBucketName;
    route.message = valid.error().message;
    return route;
  }
  if (route.subResource == "acl") {
    // ACLs are disabled as S3 disables them: the owner's full control is all there is.
    route.op = route.method == "GET"   ? S3Op::GetAcl
               : route.method == "PUT" ? S3Op::PutAcl
                                       : S3Op::AclNotSupported;
    return route;
  }
  routeTable(route);
  return route;
}

void serveS3ForAccount(Larder& larder, ServerWriter& out, const accounts::LarderAccess& account,
                       Request& request, const ChunkSigningInputs* signing, FormUpload* form) {
  const S3Route route = routeS3(request, account.readonly);
  request.operation = operationLabel(route.op);
  if (route.op == S3Op::AclNotSupported) {
    refuse(larder, &account, out, request, S3ErrorCode::AccessControlListNotSupported, "", "acl");
    return;
  }
  if (route.op == S3Op::AccessDenied) {
    const Error err{0, route.message};
    logServerError(larder, &account, "handleS3", route.subResource, &err);
    refuse(larder, &account, out, request, S3ErrorCode::AccessDenied, route.message,
           route.subResource);
    return;
  }
  if (!asksOnlyForOwnerControl(request.headers, account)) {
    refuse(larder, &account, out, request, S3ErrorCode::AccessControlListNotSupported,
           "only the owner's full control can be granted", "acl");
    return;
  }
  // Customer-provided keys promise encryption at rest that the store does not perform, and a
  // key must never be stored next to the data it guards.
  if (usesCustomerKeys(request.headers)) {
    refuse(larder, &account, out, request, S3ErrorCode::NotImplemented,
           "Server-side encryption with customer-provided keys is not supported", "sse-c");
    return;
  }
  if (auto refused = refuseObjectLock(route, request.headers)) {
    answerS3Error(larder, &account, out, request, "handleS3", *refused);
    return;
  }
  // S3's bound on one PUT or part, refused before a byte of the body is read.
  if (route.op == S3Op::UploadMaybeMulti && carriesBody(request) &&
      declaredBodyLength(request) > larder.maxSinglePutSize()) {
    answerS3Error(larder, &account, out, request, "handleS3",
                  entityTooLarge(declaredBodyLength(request), larder.maxSinglePutSize()));
    return;
  }
  if (route.level != S3Level::Server && route.op != S3Op::InvalidBucketName) {
    addCorsHeadersForRequest(larder, out, account, request, route.bucket);
  }
  // From here an escaping exception is an InternalError answer, never the end of
  // the server.
  std::string_view running = "handleS3";
  // C++ cannot tell where an exception was thrown; the catcher's position and the operation
  // that was running are what the answer can name.
  auto answerFailure = [&](std::string_view what) {
    const auto where = std::source_location::current();
    refuse(larder, &account, out, request, S3ErrorCode::InternalError,
           util::formatText("error: %v @ %s:%d in %s", what, where.file_name(),
                            static_cast<int64_t>(where.line()), running),
           std::string(running));
  };
  try {
    runRoute(larder, out, account, request, route, running, signing, form);
  } catch (const boost::context::detail::forced_unwind&) {
    throw;  // a coroutine being torn down must unwind
  } catch (const std::exception& e) {
    answerFailure(e.what());
  } catch (...) {
    answerFailure("unknown exception");
  }
}

std::optional<accounts::LarderAccess> handleS3(Larder& larder, ServerWriter& out,
                                               Request& request) {
  debugCurrentTime(larder, nullptr, "handleS3 start");
  struct EndMark {
    Larder& larder;
    ~EndMark() { debugCurrentTime(larder, nullptr, "handleS3 end"); }
  } endMark{larder};

  // Every answer names its request, so a user can find a failed one in the log.
  // A publication's inner request keeps the id of the request it answers.
  if (request.requestId.empty()) {
    request.requestId = makeRequestId();
  }
  out.headers().set("x-amz-request-id", request.requestId);
  out.headers().set("x-amz-id-2", request.requestId);

  // Browsers send preflights without credentials; the bucket's rules answer them.
  if (request.method == "OPTIONS") {
    std::string_view location = request.path;
    while (location.starts_with('/')) {
      location.remove_prefix(1);
    }
    request.operation = "CorsPreflight";
    serveCorsPreflight(larder, out, request, location.substr(0, location.find('/')));
    return std::nullopt;
  }

  const std::string_view authorization = request.headers.get("Authorization");
  const std::string accessKeyId = request.query.first("AWSAccessKeyId");
  const std::string credential = request.query.first("X-Amz-Credential");

  // A browser form upload carries its signature in the form, ahead of its file.
  std::optional<FormUpload> form;
  if (isFormUpload(request)) {
    request.operation = "PostObject";
    if (auto read = readFormUpload(request, form); !read) {
      answerS3Error(larder, nullptr, out, request, "handleS3", read.error());
      return std::nullopt;
    }
  } else if (authorization.empty() && accessKeyId.empty() && credential.empty()) {
    if (servePublication(larder, out, request, request.query)) {
      request.operation = "Publication";
      return std::nullopt;
    }
    request.operation = "Unauthenticated";
    // No credentials at all: nothing here is public.
    refuse(larder, nullptr, out, request, S3ErrorCode::AccessDenied, "anonymous request",
           "handleS3");
    return std::nullopt;
  }

  auto inputs = form ? S3Result<SignatureInputs>(form->signature)
                     : getS3SignatureInputs(larder, request, authorization, accessKeyId, credential,
                                            static_cast<int64_t>(time(nullptr)));
  if (!inputs) {
    request.operation = "Unauthenticated";
    answerS3Error(larder, nullptr, out, request, "handleS3", inputs.error());
    return std::nullopt;
  }

  Result<accounts::LarderAccess> resolved = fail("");
  if (!inputs->access.empty() && !inputs->stringToSign.empty() && !inputs->reqSignature.empty()) {
    resolved = determineS3SecretKey(larder, *inputs);
  } else {
    resolved = fail(util::formatText("Invalid authorization header \"%s\" @ %s %s", authorization,
                                     request.method, request.rawPath),
                    EINVAL);
  }
  std::shared_ptr<const accounts::LarderAccess> account;
  if (resolved) {
    account = std::make_shared<const accounts::LarderAccess>(std::move(*resolved));
  }

  logRequest(larder, account.get(), "S3 Request", request);

  // The hooks run when the writer is finished, after this function returned, so
  // they share the account rather than borrow it.
  std::optional<DataLoggingReader> dataReader;
  const RestoreBody restoreBody{request, request.body};
  if (account) {
    if (!account->s3DataLog.empty()) {
      if (request.body) {
        dataReader.emplace(larder, account, *request.body);
        request.body = &*dataReader;
      }
      out.addFlushHook([&larder, account](std::span<const char> body) {
        logS3Data(larder, account.get(), "S3 Response", body);
      });
    }
    if (!account->requestsLog.empty()) {
      out.addFlushHook([&larder, account, &request, &out](std::span<const char>) {
        logResponse(larder, account.get(), "S3 Response", request, out.inner());
      });
    }
  }

  if (form) {
    // The rest of the body is read through the data log too.
    form->reader.setSource(*request.body);
  }

  if (account && !account->proxy.url.empty() && form) {
    refuse(larder, account.get(), out, request, S3ErrorCode::NotImplemented,
           "form uploads are not forwarded for proxy accounts", "handleS3");
    return *account;
  }
  if (account && !account->proxy.url.empty()) {
    if (account->readonly && !isReadMethod(request.method)) {
      refuse(larder, account.get(), out, request, S3ErrorCode::MethodNotAllowed, "", "readonly");
      return *account;
    }
    request.operation = "Proxy";
    std::optional<ChunkSigningInputs> signing;
    if (!inputs->credParts.empty() && !authorization.empty()) {
      signing = makeChunkSigningInputs(*account, *inputs, request);
    }
    auto proxied = proxyThisRequest(larder, out, account->proxy, request.path, request,
                                    signing ? &*signing : nullptr);
    if (!proxied && !out.isFlushed()) {
      refuse(larder, account.get(), out, request, S3ErrorCode::InvalidSecurity,
             proxied.error().message, "proxyThisRequest");
    } else if (!proxied) {
      logServerError(larder, account.get(), "handleS3", "proxyThisRequest", &proxied.error());
    }
    // A relayed answer bypasses the writer's hooks; its head is logged like any other.
    if (out.isFlushed()) {
      logResponse(larder, account.get(), "S3 Response", request, out.inner());
    }
    return *account;
  }

  if (!account) {
    request.operation = "Unauthenticated";
    answerS3Error(larder, nullptr, out, request, "handleS3",
                  resolutionFailure(*inputs, resolved.error(), authorization.empty()));
    return std::nullopt;
  }

  std::optional<ChunkSigningInputs> signing;
  if (!inputs->credParts.empty() && !authorization.empty()) {
    signing = makeChunkSigningInputs(*account, *inputs, request);
  }
  serveS3ForAccount(larder, out, *account, request, signing ? &*signing : nullptr,
                    form ? &*form : nullptr);
  return *account;
}

}  // namespace hollin::s3
