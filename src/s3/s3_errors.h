// The S3 error table and the S3 error answer. The table is constant; writeS3Error writes
// into one request's writer, from that request's task.
#pragma once

#include <array>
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

// Rows are addressed by index; the indexes are part of the interface (an Error's code in
// S3 code is one of them).
enum S3ErrorIndex : int {
  kS3InternalError = 0,
  kS3NotImplemented = 1,
  kS3InvalidRange = 2,
  kS3PreconditionFailed = 3,
  kS3BucketAlreadyExists = 4,
  kS3BucketNotEmpty = 5,
  kS3MethodNotAllowed = 6,
  kS3NoSuchBucket = 7,
  kS3NoSuchKey = 8,
  kS3NoSuchUpload = 9,
  kS3AccessDenied = 10,
  kS3InvalidAccessKeyId = 11,
  kS3InvalidSecurity = 12,
  kS3AccessControlListNotSupported = 13,
  kS3AuthorizationHeaderMalformed = 14,
  kS3BadDigest = 15,
  kS3InvalidArgument = 16,
  kS3InvalidBucketName = 17,
  kS3InvalidPart = 18,
  kS3InvalidRequest = 19,
  kS3MalformedXML = 20,
  kS3MissingSecurityHeader = 21,
  kS3NotModified = 22,
  kS3IncompleteBody = 23,
  kS3XAmzContentSHA256Mismatch = 24,
  kS3MissingContentLength = 25,
};

inline constexpr std::array<ErrorCode, 26> g_s3Errors = {{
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
}};

// What writeS3Error needs besides the Larder and the writer. Views are borrowed for the
// call.
struct S3ErrorAnswer {
  int codeIndex = kS3InternalError;  // a row of g_s3Errors; any other value means row 0
  std::string_view outer;            // the operation, for the log
  std::string_view inner;            // the failing step, for the log
  std::string_view location;         // the resource path shown in the document
  const Error* err = nullptr;        // its message goes into the document and the log
};

// The row for an index; row 0 (InternalError) for an index outside the table.
const ErrorCode& s3ErrorRow(int codeIndex);

// Writes one S3 error answer and logs it for the account (which may be null):
// - status 400 or more: Content-Type "application/xml", the status unless one is set, and
//   the document <Error> with Code, Resource and (when the message is not empty and the
//   status is not 403) Message;
// - below 400 (NotModified): the status unless one is set, no body.
// The log line "%d %s: %s" (status, code, message; "error: " before the message for 5xx) is
// logged in the range debug..error for statuses below 400 and 404, 409, 412, else info..error.
void writeS3Error(Larder& larder, const accounts::LarderAccess* account, ServerWriter& writer,
                  const Request& request, const S3ErrorAnswer& answer);

// The same, with the answer's fields given one by one.
void writeS3Error(Larder& larder, const accounts::LarderAccess* account, ServerWriter& writer,
                  const Request& request, int codeIndex, std::string_view outer,
                  std::string_view inner, std::string_view location, const Error* err);

}  // namespace hollin::s3
