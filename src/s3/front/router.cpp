#include "s3/front/router.h"

#include <cerrno>
#include <exception>
#include <optional>
#include <source_location>

#include <boost/context/detail/exception.hpp>

#include "s3/answers/server_log.h"
#include "s3/body/stream_adapters.h"
#include "s3/front/authorization.h"
#include "s3/front/cors_answers.h"
#include "s3/ops/operations.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

// One row of the operation table: what runs a route and the name it runs under.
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
    HOLLIN_S3_OP(PutObject);
    HOLLIN_S3_OP(UploadPart);
    HOLLIN_S3_OP(CopyObject);
    HOLLIN_S3_OP(UploadPartCopy);
    HOLLIN_S3_OP(RenameObject);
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
    HOLLIN_S3_OP(GetLocation);
    HOLLIN_S3_OP(GetVersioning);
    default:
      return {};
  }
#undef HOLLIN_S3_OP
}

// The metrics label of a route: the operation, or "Refused" for a refusal.
std::string_view operationLabel(S3Op op) {
  const Operation operation = operationFor(op);
  return operation.run ? operation.name.substr(2) : "Refused";  // without "s3"
}

// The failure of a route that is a refusal; nothing for one that runs an operation.
S3Status refusalOf(const S3Route& route) {
  switch (route.op) {
    case S3Op::AclNotSupported:
      return s3Fail(S3ErrorCode::AccessControlListNotSupported, "", "acl");
    case S3Op::AccessDenied:
      return s3Fail(S3ErrorCode::AccessDenied, route.message, route.subResource);
    case S3Op::InvalidBucketName:
      return s3Fail(S3ErrorCode::InvalidBucketName, route.message, "validateBucketName");
    case S3Op::NotImplemented:
    case S3Op::Nothing:
      return s3Fail(S3ErrorCode::NotImplemented, route.message, route.method);
    default:
      return {};
  }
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
// created claiming lock.
S3Status refuseObjectLock(const S3Route& route, const HeaderMap& headers) {
  const bool write = route.method == "PUT" || route.method == "POST";
  if (!write || route.level == S3Level::Server) {
    return {};
  }
  for (const auto& [name, value] : headers.entries()) {
    const std::string lower = util::toLower(name);
    if (route.level == S3Level::Object && lower.starts_with("x-amz-object-lock-")) {
      return s3Fail(S3ErrorCode::InvalidRequest, "Bucket is missing Object Lock Configuration",
                    "objectLock");
    }
    if (route.op == S3Op::CreateBucket && lower == "x-amz-bucket-object-lock-enabled" &&
        util::toLower(util::trimSpace(value)) != "false") {
      return s3Fail(S3ErrorCode::NotImplemented,
                    "Object lock is not supported: x-amz-bucket-object-lock-enabled", "objectLock");
    }
  }
  return {};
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

// Whether the route stores the request's body: a PUT of an object or a part.
bool storesBody(const S3Route& route) {
  return route.op == S3Op::PutObject || route.op == S3Op::UploadPart;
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

// What the store does not do, refused before anything runs.
S3Status refuseUnserved(const Larder& larder, const S3Route& route, const Request& request) {
  // Customer-provided keys promise encryption at rest that the store does not perform, and a
  // key must never be stored next to the data it guards.
  if (usesCustomerKeys(request.headers)) {
    return s3Fail(S3ErrorCode::NotImplemented,
                  "Server-side encryption with customer-provided keys is not supported", "sse-c");
  }
  if (auto refused = refuseObjectLock(route, request.headers); !refused) {
    return refused;
  }
  // S3's bound on one PUT or part, refused before a byte of the body is read.
  if (storesBody(route) && declaredBodyLength(request) > larder.maxSinglePutSize()) {
    return std::unexpected(entityTooLarge(declaredBodyLength(request), larder.maxSinglePutSize()));
  }
  return {};
}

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

// Runs the route's operation, with no catcher of its own.
S3Status runOperation(Larder& larder, ServerWriter& out, Caller& caller, Request& request,
                      const S3Route& route, std::string_view& running) {
  if (auto refused = refusalOf(route); !refused) {
    return refused;
  }
  if (route.level == S3Level::Server) {
    logServerMessage(larder, caller.account.get(), "router", "", log::kDebug, log::kDebug,
                     log::LogMessage::format("Request %s server \"%s\" size %d\n", route.method,
                                             route.subResource, request.contentLength));
  }
  const Operation operation = operationFor(route.op);
  // A body of unknown length is held to the same limit as it arrives.
  std::optional<CappedBody> capped;
  const RestoreBody restoreBody(request);
  if (storesBody(route) && request.body != nullptr && declaredBodyLength(request) < 0) {
    capped.emplace(*request.body, larder.maxSinglePutSize());
    request.body = &*capped;
  }
  const S3Call call{larder,
                    out,
                    *caller.account,
                    request,
                    route.bucket,
                    route.key,
                    route.uploadId,
                    request.contentLength,
                    caller.signing ? &*caller.signing : nullptr,
                    caller.form ? &*caller.form : nullptr};
  running = operation.name;
  S3Status done = operation.run(call);
  if (!done && capped && capped->exceeded) {
    return std::unexpected(entityTooLarge(-1, larder.maxSinglePutSize()));
  }
  return done;
}

}  // namespace

S3Status serveS3ForAccount(Larder& larder, ServerWriter& out, Caller& caller, Request& request) {
  const S3Route route = routeS3(request);
  request.operation = operationLabel(route.op);
  if (auto allowed = authorize(caller, route, request); !allowed) {
    if (caller.anonymous()) {
      request.operation = "Unauthenticated";
    }
    return allowed;
  }
  // A browser reads any answer about a bucket whose rules allow its origin, refusals too.
  if (route.level != S3Level::Server && route.op != S3Op::InvalidBucketName) {
    addCorsHeadersForRequest(larder, out, *caller.account, request, route.bucket);
  }
  if (auto refused = refuseUnserved(larder, route, request); !refused) {
    return refused;
  }
  // From here an escaping exception is an InternalError answer, never the end of the server.
  std::string_view running = "router";
  // C++ cannot tell where an exception was thrown; the catcher's position and the operation
  // that was running are what the answer can name.
  auto internalError = [&](std::string_view what) {
    const auto where = std::source_location::current();
    return s3Fail(S3ErrorCode::InternalError,
                  util::formatText("error: %s @ %s:%d in %s", what, where.file_name(),
                                   static_cast<int64_t>(where.line()), running),
                  std::string(running));
  };
  try {
    return runOperation(larder, out, caller, request, route, running);
  } catch (const boost::context::detail::forced_unwind&) {
    throw;  // a coroutine being torn down must unwind
  } catch (const std::exception& e) {
    return internalError(e.what());
  } catch (...) {
    return internalError("unknown exception");
  }
}

}  // namespace hollin::s3
