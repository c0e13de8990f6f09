// The S3 error table, the one S3 failure value every operation returns, the one mapping of
// errno to S3 codes, and the one place that answers a failure. The table is constant;
// answerS3Error writes into one request's writer, from that request's task.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/larder_access.h"
#include "s3/http_types.h"
#include "util/error.h"

namespace hollin::s3 {

struct Larder;
class ServerWriter;

struct ErrorCode {
  int status;
  std::string_view name;
  // S3's own words for the code: what a client is told when the failure's own message is
  // not for its eyes (see answerS3Error).
  std::string_view message = {};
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
  // Authentication.
  SignatureDoesNotMatch,
  RequestTimeTooSkewed,
  // Bucket configurations that are never set.
  NoSuchLifecycleConfiguration,
  ServerSideEncryptionConfigurationNotFoundError,
  NoSuchWebsiteConfiguration,
  ReplicationConfigurationNotFoundError,
  ObjectLockConfigurationNotFoundError,
  OwnershipControlsNotFoundError,
  // Object keys the store cannot keep.
  KeyTooLongError,
  InvalidURI,
  // Tagging.
  InvalidTag,
  NoSuchTagSet,
  // Forwarding: the remote of a proxy account or a publication cannot be reached.
  BadGateway,
};

inline constexpr std::array<ErrorCode, 50> g_s3Errors = {{
    {500, "InternalError", "We encountered an internal error. Please try again."},
    {501, "NotImplemented", "A header you provided implies functionality that is not implemented."},
    {416, "InvalidRange", "The requested range is not satisfiable"},
    {412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold"},
    {409, "BucketAlreadyExists",
     "The requested bucket name is not available. The bucket namespace is shared by all users of "
     "the system. Please select a different name and try again."},
    {409, "BucketNotEmpty", "The bucket you tried to delete is not empty"},
    {405, "MethodNotAllowed", "The specified method is not allowed against this resource."},
    {404, "NoSuchBucket", "The specified bucket does not exist"},
    {404, "NoSuchKey", "The specified key does not exist."},
    {404, "NoSuchUpload",
     "The specified upload does not exist. The upload ID may be invalid, or the upload may have "
     "been aborted or completed."},
    {403, "AccessDenied", "Access Denied"},
    {403, "InvalidAccessKeyId",
     "The AWS Access Key Id you provided does not exist in our records."},
    {403, "InvalidSecurity", "The provided security credentials are not valid."},
    {400, "AccessControlListNotSupported", "The bucket does not allow ACLs"},
    {400, "AuthorizationHeaderMalformed", "The authorization header is malformed."},
    {400, "BadDigest", "The Content-MD5 or checksum you specified did not match what we received."},
    {400, "InvalidArgument", "Invalid Argument"},
    {400, "InvalidBucketName", "The specified bucket is not valid."},
    {400, "InvalidPart",
     "One or more of the specified parts could not be found.  The part may not have been uploaded, "
     "or the specified entity tag may not match the part's entity tag."},
    {400, "InvalidRequest", "Invalid Request"},
    {400, "MalformedXML",
     "The XML you provided was not well-formed or did not validate against our published schema"},
    {400, "MissingSecurityHeader", "Your request was missing a required header"},
    {304, "NotModified", "Not Modified"},
    {400, "IncompleteBody",
     "You did not provide the number of bytes specified by the Content-Length HTTP header"},
    {400, "XAmzContentSHA256Mismatch",
     "The provided 'x-amz-content-sha256' header does not match what was computed."},
    {411, "MissingContentLength", "You must provide the Content-Length HTTP header."},
    {409, "BucketAlreadyOwnedByYou",
     "Your previous request to create the named bucket succeeded and you already own it."},
    {403, "AuthorizationQueryParametersError",
     "Query-string authentication version 4 requires the X-Amz-Algorithm, X-Amz-Credential, "
     "X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders, and X-Amz-Expires parameters."},
    {404, "NoSuchCORSConfiguration", "The CORS configuration does not exist"},
    {403, "AccessForbidden", "CORSResponse: This CORS request is not allowed."},
    {400, "InvalidPolicyDocument",
     "The content of the form does not meet the conditions specified in the policy document."},
    {400, "EntityTooSmall",
     "Your proposed upload is smaller than the minimum allowed object size."},
    {400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size."},
    {400, "MalformedPOSTRequest",
     "The body of your POST request is not well-formed multipart/form-data."},
    {400, "MaxPostPreDataLengthExceeded",
     "Your POST request fields preceding the upload file were too large."},
    {400, "IncorrectNumberOfFilesInPostRequest",
     "POST requires exactly one file upload per request."},
    {400, "InvalidPartOrder",
     "The list of parts was not in ascending order. The parts list must be specified in order "
     "by part number."},
    {403, "SignatureDoesNotMatch",
     "The request signature we calculated does not match the signature you provided. Check your "
     "key and signing method."},
    {403, "RequestTimeTooSkewed",
     "The difference between the request time and the current time is too large."},
    {404, "NoSuchLifecycleConfiguration", "The lifecycle configuration does not exist"},
    {404, "ServerSideEncryptionConfigurationNotFoundError",
     "The server side encryption configuration was not found"},
    {404, "NoSuchWebsiteConfiguration",
     "The specified bucket does not have a website configuration"},
    {404, "ReplicationConfigurationNotFoundError", "The replication configuration was not found"},
    {404, "ObjectLockConfigurationNotFoundError",
     "Object Lock configuration does not exist for this bucket"},
    {404, "OwnershipControlsNotFoundError", "The bucket ownership controls were not found"},
    {400, "KeyTooLongError", "Your key is too long"},
    {400, "InvalidURI", "Couldn't parse the specified URI."},
    {400, "InvalidTag",
     "The tag provided was not a valid tag. This error can occur if the tag did not pass input "
     "validation."},
    {404, "NoSuchTagSet", "The TagSet does not exist"},
    {502, "BadGateway", "The remote this request is forwarded to could not be reached."},
}};

// The row of a code.
const ErrorCode& s3ErrorRow(S3ErrorCode code);

// Why an S3 request failed: what the error document says and what the log line names.
struct S3Error {
  S3ErrorCode code = S3ErrorCode::InternalError;
  std::string message;      // the log's text, and the document's Message when it may be shown
  std::string step;         // the failing step, for the log line
  std::string resource;     // the document's Resource; empty: the request's path
  bool answered = false;    // the status already went out (a body copy failed): only logged
  bool statusOnly = false;  // answered by its status alone, as HEAD requests are
  // The store itself failed (isStorageFailure): stays InternalError whatever step met it.
  bool storage = false;
  // The reason for the log alone; when set, message is written for the client (S3's words)
  // and shown whatever the status.
  std::string detail = {};
  // Further elements of the document, after Message (RequestTime, ServerTime...): only what
  // the client sent or the server's clock.
  std::vector<std::pair<std::string, std::string>> extra = {};
};

using S3Status = std::expected<void, S3Error>;
template <class T>
using S3Result = std::expected<T, S3Error>;

inline S3Error s3Error(S3ErrorCode code, std::string message, std::string step = {},
                       std::string resource = {}) {
  return S3Error{
      code, std::move(message), std::move(step), std::move(resource), false, false, false, {}, {}};
}

// A failure whose message is S3's words for the client and whose reason goes to the log only.
inline S3Error s3PublicError(S3ErrorCode code, std::string message, std::string detail,
                             std::string step = {}) {
  S3Error failure = s3Error(code, std::move(message), std::move(step));
  failure.detail = std::move(detail);
  return failure;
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
//   the document <Error> with Code, Resource, Message, the failure's extra elements,
//   RequestId and HostId (the writer's x-amz-request-id and x-amz-id-2, left out when unset);
// - below 400 (NotModified) or statusOnly: the status unless one is set, no body;
// - an already answered failure: only the log line.
// The Message a client sees never names the store's folders or an access key: it is the
// failure's message when that was written for the client (detail set), else S3's words for
// the code for every 5xx but NotImplemented, every 403 and a message that names the store's
// top folder or the account's access key, else the failure's message (S3's words when it is
// empty).
// The log line "%d %s: %s" (status, code, the detail or else the message; "error: " before it
// for 5xx) is logged in the range debug..error for statuses below 400 and 404, 409, 412, else
// info..error.
void answerS3Error(Larder& larder, const accounts::LarderAccess* account, ServerWriter& writer,
                   const Request& request, std::string_view operation, const S3Error& failure);

}  // namespace hollin::s3
