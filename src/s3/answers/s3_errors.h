// The S3 error table, the one S3 failure value every operation returns, the one mapping of
// errno to S3 codes, and the one place that answers a failure. The table is constant;
// answerS3Error writes into one request's writer, from that request's task.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "accounts/larder_access.h"
#include "s3/http_types.h"
#include "util/error.h"

namespace hollin::s3 {

struct Larder;
class ServerWriter;

struct ErrorCode {
  int status;
  std::string_view name;
};

// The codes S3 answers with; each indexes its row of g_s3Errors.
enum class S3ErrorCode : int {
  InternalError,
  NotImplemented,
  InvalidRange,
  PreconditionFailed,
  BucketAlreadyExists,
  BucketNotEmpty,
  MethodNotAllowed,
  NoSuchBucket,
  NoSuchKey,
  NoSuchUpload,
  AccessDenied,
  InvalidAccessKeyId,
  InvalidSecurity,
  AccessControlListNotSupported,
  AuthorizationHeaderMalformed,
  BadDigest,
  InvalidArgument,
  InvalidBucketName,
  InvalidPart,
  InvalidRequest,
  MalformedXML,
  MissingSecurityHeader,
  NotModified,
  IncompleteBody,
  XAmzContentSHA256Mismatch,
  MissingContentLength,
  BucketAlreadyOwnedByYou,
  AuthorizationQueryParametersError,
  NoSuchCORSConfiguration,
  AccessForbidden,  // a CORS preflight that no rule allows
  // Browser form uploads.
  InvalidPolicyDocument,
  EntityTooSmall,
  EntityTooLarge,
  MalformedPOSTRequest,
  MaxPostPreDataLengthExceeded,
  IncorrectNumberOfFilesInPostRequest,
  InvalidPartOrder,
};

inline constexpr std::array<ErrorCode, 37> g_s3Errors = {{
    {500, "InternalError"},
    {501, "NotImplemented"},
    {416, "InvalidRange"},
    {412, "PreconditionFailed"},
    {409, "BucketAlreadyExists"},
    {409, "BucketNotEmpty"},
    {405, "MethodNotAllowed"},
    {404, "NoSuchBucket"},
    {404, "NoSuchKey"},
    {404, "NoSuchUpload"},
    {403, "AccessDenied"},
    {403, "InvalidAccessKeyId"},
    {403, "InvalidSecurity"},
    {400, "AccessControlListNotSupported"},
    {400, "AuthorizationHeaderMalformed"},
    {400, "BadDigest"},
    {400, "InvalidArgument"},
    {400, "InvalidBucketName"},
    {400, "InvalidPart"},
    {400, "InvalidRequest"},
    {400, "MalformedXML"},
    {400, "MissingSecurityHeader"},
    {304, "NotModified"},
    {400, "IncompleteBody"},
    {400, "XAmzContentSHA256Mismatch"},
    {411, "MissingContentLength"},
    {409, "BucketAlreadyOwnedByYou"},
    {403, "AuthorizationQueryParametersError"},
    {404, "NoSuchCORSConfiguration"},
    {403, "AccessForbidden"},
    {400, "InvalidPolicyDocument"},
    {400, "EntityTooSmall"},
    {400, "EntityTooLarge"},
    {400, "MalformedPOSTRequest"},
    {400, "MaxPostPreDataLengthExceeded"},
    {400, "IncorrectNumberOfFilesInPostRequest"},
    {400, "InvalidPartOrder"},
}};

// The row of a code.
const ErrorCode& s3ErrorRow(S3ErrorCode code);

// Why an S3 request failed: what the error document says and what the log line names.
struct S3Error {
  S3ErrorCode code = S3ErrorCode::InternalError;
  std::string message;      // the document's Message (never shown with a 403) and the log's
  std::string step;         // the failing step, for the log line
  std::string resource;     // the document's Resource; empty: the request's path
  bool answered = false;    // the status already went out (a body copy failed): only logged
  bool statusOnly = false;  // answered by its status alone, as HEAD requests are
  // The store itself failed (isStorageFailure): stays InternalError whatever step met it.
  bool storage = false;
};

using S3Status = std::expected<void, S3Error>;
template <class T>
using S3Result = std::expected<T, S3Error>;

inline S3Error s3Error(S3ErrorCode code, std::string message, std::string step = {},
                       std::string resource = {}) {
  return S3Error{code, std::move(message), std::move(step), std::move(resource), false, false,
                 false};
}

inline std::unexpected<S3Error> s3Fail(S3ErrorCode code, std::string message, std::string step = {},
                                       std::string resource = {}) {
  return std::unexpected(s3Error(code, std::move(message), std::move(step), std::move(resource)));
}

// The S3 code for a failure the store reports by errno: a missing file is `missing`
// (NoSuchKey, NoSuchBucket or NoSuchUpload, as the caller knows); permissions and read-only
// file systems are AccessDenied; names too long, invalid names and metadata records too
// large for the file system are InvalidArgument; links met in a bucket are InvalidRequest;
// ECANCELED (a store condition refused) is PreconditionFailed; a full disk or quota and
// anything else is InternalError.
S3ErrorCode s3CodeForErrno(int err, S3ErrorCode missing = S3ErrorCode::NoSuchKey);

// The store's own trouble (a full disk or quota, an I/O error, no descriptors or memory
// left): answered as InternalError whatever step met it, never with a code that blames the
// request, so clients retry once the store recovers.
bool isStorageFailure(int err);

// A store failure as an S3 failure: s3CodeForErrno of its errno, its message, the step;
// marked `storage` when isStorageFailure.
S3Error s3ErrorFromStore(const Error& err, std::string step,
                         S3ErrorCode missing = S3ErrorCode::NoSuchKey);

// Answers one failure, the only writer of error documents, and logs it for the account
// (which may be null) under the operation and the failure's step:
// - status 400 or more: Content-Type "application/xml", the status unless one is set, and
//   the document <Error> with Code, Resource and (when the message is not empty and the
//   status is not 403) Message;
// - below 400 (NotModified) or statusOnly: the status unless one is set, no body;
// - an already answered failure: only the log line.
// The log line "%d %s: %s" (status, code, message; "error: " before the message for 5xx) is
// logged in the range debug..error for statuses below 400 and 404, 409, 412, else info..error.
void answerS3Error(Larder& larder, const accounts::LarderAccess* account, ServerWriter& writer,
                   const Request& request, std::string_view operation, const S3Error& failure);

}  // namespace hollin::s3
