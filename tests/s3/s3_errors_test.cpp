/*
 * Checks how a failure becomes an S3 answer: the table from error code to status and name, the
 * mapping from errno to code, the XML document the client gets, and the log line. The answer tests
 * share one path: openServerWriter wraps a recording writer, answerS3Error writes through the
 * wrapper, finishServerWriter ends the answer, and only then is the recording compared. Each case
 * builds its own LoggingLarder, so log files and recorded bytes never mix between cases.
 */
#include "s3/answers/s3_errors.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "s3/answers/server_writer.h"
#include "s3/larder.h"
#include "support/file_text.h"
#include "support/logging_larder.h"
#include "support/recording_response_writer.h"

namespace hollin::s3 {
namespace {

using testing::countOf;

using testing::LoggingLarder;
using testing::RecordingResponseWriter;

// Ends with a newline, so the document's root element starts on the second line. The expected
// documents themselves have no newline at the end.
constexpr std::string_view kPrologue = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// A code's status and name are part of what clients see, so each pair is written out here instead
// of being derived from the table under test.
TEST(S3ErrorTable, RowsAndIndexes) {
  struct Row {
    S3ErrorCode code;
    int status;
    const char* name;
  };
  const Row rows[] = {
      {S3ErrorCode::InternalError, 500, "InternalError"},
      {S3ErrorCode::NotImplemented, 501, "NotImplemented"},
      {S3ErrorCode::InvalidRange, 416, "InvalidRange"},
      {S3ErrorCode::PreconditionFailed, 412, "PreconditionFailed"},
      {S3ErrorCode::BucketAlreadyExists, 409, "BucketAlreadyExists"},
      {S3ErrorCode::BucketNotEmpty, 409, "BucketNotEmpty"},
      {S3ErrorCode::MethodNotAllowed, 405, "MethodNotAllowed"},
      {S3ErrorCode::NoSuchBucket, 404, "NoSuchBucket"},
      {S3ErrorCode::NoSuchKey, 404, "NoSuchKey"},
      {S3ErrorCode::NoSuchUpload, 404, "NoSuchUpload"},
      {S3ErrorCode::AccessDenied, 403, "AccessDenied"},
      {S3ErrorCode::InvalidAccessKeyId, 403, "InvalidAccessKeyId"},
      {S3ErrorCode::InvalidSecurity, 403, "InvalidSecurity"},
      {S3ErrorCode::AccessControlListNotSupported, 400, "AccessControlListNotSupported"},
      {S3ErrorCode::AuthorizationHeaderMalformed, 400, "AuthorizationHeaderMalformed"},
      {S3ErrorCode::BadDigest, 400, "BadDigest"},
      {S3ErrorCode::InvalidArgument, 400, "InvalidArgument"},
      {S3ErrorCode::InvalidBucketName, 400, "InvalidBucketName"},
      {S3ErrorCode::InvalidPart, 400, "InvalidPart"},
      {S3ErrorCode::InvalidRequest, 400, "InvalidRequest"},
      {S3ErrorCode::MalformedXML, 400, "MalformedXML"},
      {S3ErrorCode::MissingSecurityHeader, 400, "MissingSecurityHeader"},
      {S3ErrorCode::NotModified, 304, "NotModified"},
      {S3ErrorCode::IncompleteBody, 400, "IncompleteBody"},
      {S3ErrorCode::XAmzContentSHA256Mismatch, 400, "XAmzContentSHA256Mismatch"},
      {S3ErrorCode::MissingContentLength, 411, "MissingContentLength"},
      {S3ErrorCode::BucketAlreadyOwnedByYou, 409, "BucketAlreadyOwnedByYou"},
      {S3ErrorCode::AuthorizationQueryParametersError, 403, "AuthorizationQueryParametersError"},
      {S3ErrorCode::NoSuchCORSConfiguration, 404, "NoSuchCORSConfiguration"},
      {S3ErrorCode::AccessForbidden, 403, "AccessForbidden"},
      {S3ErrorCode::InvalidPolicyDocument, 400, "InvalidPolicyDocument"},
      {S3ErrorCode::EntityTooSmall, 400, "EntityTooSmall"},
      {S3ErrorCode::EntityTooLarge, 400, "EntityTooLarge"},
      {S3ErrorCode::MalformedPOSTRequest, 400, "MalformedPOSTRequest"},
      {S3ErrorCode::MaxPostPreDataLengthExceeded, 400, "MaxPostPreDataLengthExceeded"},
      {S3ErrorCode::IncorrectNumberOfFilesInPostRequest, 400,
       "IncorrectNumberOfFilesInPostRequest"},
      {S3ErrorCode::InvalidPartOrder, 400, "InvalidPartOrder"},
  };
  if (true) {
    // The loop below checks only the codes listed here; comparing the sizes makes a row added to
    // the table fail until it is listed too.
    EXPECT_EQ(g_s3Errors.size(), std::size(rows));
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(s3ErrorRow(row.code).status, row.status);
    EXPECT_EQ(s3ErrorRow(row.code).name, row.name);
  }
  // With 37 rows counted from 0, the last index is 36, so 37 is the first value past the end. It
  // must give the InternalError row, not a read beyond the table.
  EXPECT_EQ(s3ErrorRow(static_cast<S3ErrorCode>(37)).name, "InternalError");
}

// ENOENT is the one errno whose code comes from the caller, as the store can't know whether a key
// or an upload was looked for. Passing NoSuchUpload, which no other row expects, shows that the
// argument is really used. Errors with no closer meaning, and 0, end as InternalError.
TEST(S3CodeForErrno, OneMappingForStoreFailures) {
  struct Row {
    int err;
    S3ErrorCode want;
  };
  const Row rows[] = {
      {ENOENT, S3ErrorCode::NoSuchUpload},  // the caller says what is missing
      {EACCES, S3ErrorCode::AccessDenied},    {EPERM, S3ErrorCode::AccessDenied},
      {EROFS, S3ErrorCode::AccessDenied},     {ENAMETOOLONG, S3ErrorCode::InvalidArgument},
      {EINVAL, S3ErrorCode::InvalidArgument}, {E2BIG, S3ErrorCode::InvalidArgument},
      {ELOOP, S3ErrorCode::InvalidRequest},   {ECANCELED, S3ErrorCode::PreconditionFailed},
      {ENOSPC, S3ErrorCode::InternalError},   {EDQUOT, S3ErrorCode::InternalError},
      {EIO, S3ErrorCode::InternalError},      {0, S3ErrorCode::InternalError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    EXPECT_EQ(s3CodeForErrno(row.err, S3ErrorCode::NoSuchUpload), row.want);
  }
  // Without a code from the caller, a missing file is reported as NoSuchKey. The store's message
  // and the step name must arrive unchanged, since they end up in the log line.
  const S3Error fromStore = s3ErrorFromStore(Error{ENOENT, "open x: gone"}, "openObject");
  EXPECT_EQ(fromStore.code, S3ErrorCode::NoSuchKey);
  EXPECT_EQ(fromStore.message, "open x: gone");
  EXPECT_EQ(fromStore.step, "openObject");
}

// One failure and the exact answer expected for it. An empty wantBody also means that no
// Content-Type may be set.
struct DocumentCase {
  const char* name;
  S3ErrorCode code;
  const char* message;  // nullptr: no error value
  int wantStatus;
  std::string wantBody;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of the struct's bytes. It has to stay in the namespace of DocumentCase.
void PrintTo(const DocumentCase& row, std::ostream* os) { *os << row.name; }

// The leading colons matter: inside hollin::s3 a plain "testing" names the helpers' namespace, not
// GoogleTest's.
class S3ErrorDocument : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(S3ErrorDocument, ExactBytes) {
  const DocumentCase& row = GetParam();
  LoggingLarder logging;
  RecordingResponseWriter inner;
  auto writer = openServerWriter(*logging.larder, inner);
  Request request;
  // The ampersand is there to be escaped: the path goes into the Resource element, where a bare
  // one would make the XML malformed.
  request.path = "/bucket/photos/a&b.jpg";
  answerS3Error(*logging.larder, nullptr, *writer, request, "s3GetObject",
                s3Error(row.code, row.message ? row.message : "", "open"));
  // The comparisons look at the inner writer, the far end of the chain, so the answer has to be
  // finished first.
  finishServerWriter(*logging.larder, writer.get());
  if (true) {
    EXPECT_EQ(inner.status, row.wantStatus);
    EXPECT_EQ(inner.body, row.wantBody);
    // Holds for the empty 304 answer too, which must carry a length of "0".
    EXPECT_EQ(inner.headers().get("Content-Length"), std::to_string(row.wantBody.size()));
    EXPECT_EQ(inner.headers().get("Content-Type"), row.wantBody.empty() ? "" : "application/xml");
  }
}

// A null and an empty message both reach s3Error as "", and both leave out the Message element. A
// denial keeps its reason out of the document, though LogLineLevelByStatusAndMessage shows it in
// the log. Code 99 falls back to InternalError but keeps its own message, with the angle brackets
// escaped. The last argument builds the test names, which GoogleTest requires to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Documents, S3ErrorDocument,
    ::testing::Values(
        DocumentCase{"no_such_key_with_message", S3ErrorCode::NoSuchKey, "object did not exist",
                     404,
                     std::string(kPrologue) +
                         "<Error>\n<Code>NoSuchKey</Code>\n<Resource>/bucket/photos/a&amp;b.jpg"
                         "</Resource>\n<Message>object did not exist</Message></Error>"},
        DocumentCase{"no_such_key_without_error", S3ErrorCode::NoSuchKey, nullptr, 404,
                     std::string(kPrologue) +
                         "<Error>\n<Code>NoSuchKey</Code>\n<Resource>/bucket/photos/a&amp;b.jpg"
                         "</Resource></Error>"},
        DocumentCase{"empty_message_left_out", S3ErrorCode::InvalidArgument, "", 400,
                     std::string(kPrologue) +
                         "<Error>\n<Code>InvalidArgument</Code>\n<Resource>/bucket/photos/"
                         "a&amp;b.jpg</Resource></Error>"},
        DocumentCase{"forbidden_never_says_why", S3ErrorCode::AccessDenied, "signature mismatch",
                     403,
                     std::string(kPrologue) +
                         "<Error>\n<Code>AccessDenied</Code>\n<Resource>/bucket/photos/a&amp;b.jpg"
                         "</Resource></Error>"},
        DocumentCase{"not_modified_has_no_body", S3ErrorCode::NotModified, "etag matched", 304, ""},
        DocumentCase{"index_out_of_range_is_internal", static_cast<S3ErrorCode>(99), "<boom>", 500,
                     std::string(kPrologue) +
                         "<Error>\n<Code>InternalError</Code>\n<Resource>/bucket/photos/"
                         "a&amp;b.jpg</Resource>\n<Message>&lt;boom&gt;</Message></Error>"}),
    [](const auto& info) { return std::string(info.param.name); });

// The 404 of NoSuchBucket comes too late to replace the 200, yet the client still gets the
// document that says what went wrong.
TEST(AnswerS3Error, StatusAlreadySetStaysButDocumentIsAppended) {
  LoggingLarder logging;
  RecordingResponseWriter inner;
  auto writer = openServerWriter(*logging.larder, inner);
  writer->writeHeader(200);
  // The request has no path here, so "/b" in the document can only come from the resource given to
  // s3Error.
  answerS3Error(*logging.larder, nullptr, *writer, Request{}, "op",
                s3Error(S3ErrorCode::NoSuchBucket, "", "step", "/b"));
  finishServerWriter(*logging.larder, writer.get());
  if (true) {
    EXPECT_EQ(inner.status, 200);
    EXPECT_EQ(inner.body,
              std::string(kPrologue) +
                  "<Error>\n<Code>NoSuchBucket</Code>\n<Resource>/b</Resource></Error>");
  }
}

// Covers both reasons to send no document. An answered failure leaves the response as it stands,
// so 200 remains; a status-only one, as for a HEAD request, sends its 404 with no body and no
// Content-Type.
TEST(AnswerS3Error, AnsweredAndStatusOnlyFailuresSendNoDocument) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "status only");
    LoggingLarder logging;
    RecordingResponseWriter inner;
    auto writer = openServerWriter(*logging.larder, inner);
    if (answered) {
      writer->writeHeader(200);
    }
    S3Error failure = s3Error(S3ErrorCode::NoSuchKey, "gone", "open");
    // Exactly one of the two flags is set in each round, so each must suppress the document
    // without help from the other.
    failure.answered = answered;
    failure.statusOnly = !answered;
    answerS3Error(*logging.larder, nullptr, *writer, Request{}, "s3HeadObject", failure);
    finishServerWriter(*logging.larder, writer.get());
    EXPECT_EQ(inner.status, answered ? 200 : 404);
    EXPECT_EQ(inner.body, "");
    EXPECT_EQ(inner.headers().get("Content-Type"), "");
  }
}

// Status alone doesn't settle the level. Both NoSuchKey rows are 404, but "object did not exist"
// is an everyday miss and logs as DEBUG, while "read failed" logs as ERROR. The other 4xx rows are
// INFO, 304 is DEBUG and 500 is ERROR, with "error: " put before its message.
TEST(AnswerS3Error, LogLineLevelByStatusAndMessage) {
  struct Row {
    const char* name;
    S3ErrorCode code;
    const char* message;
    // The text between prefix and tail, after the "@", is left unchecked.
    std::string wantPrefix;  // level and label
    std::string wantTail;    // the message
  };
  const Row rows[] = {
      {"missing_key_is_debug", S3ErrorCode::NoSuchKey, "object did not exist",
       "DEBUG - hollin-0.6.5: s3GetObject -> open @ ", ": 404 NoSuchKey: object did not exist\n"},
      {"missing_key_read_failed_is_error", S3ErrorCode::NoSuchKey, "read failed",
       "ERROR - hollin-0.6.5: s3GetObject -> open @ ", ": 404 NoSuchKey: read failed\n"},
      {"bad_request_is_info", S3ErrorCode::InvalidArgument, "bad part number",
       "INFO - hollin-0.6.5: s3GetObject -> open @ ", ": 400 InvalidArgument: bad part number\n"},
      {"denied_reason_logged", S3ErrorCode::AccessDenied, "signature mismatch",
       "INFO - hollin-0.6.5: s3GetObject -> open @ ", ": 403 AccessDenied: signature mismatch\n"},
      {"internal_is_error", S3ErrorCode::InternalError, "disk gone",
       "ERROR - hollin-0.6.5: s3GetObject -> open @ ", ": 500 InternalError: error: disk gone\n"},
      {"not_modified_is_debug", S3ErrorCode::NotModified, "",
       "DEBUG - hollin-0.6.5: s3GetObject -> open @ ", ": 304 NotModified: \n"},
  };
  // All three levels go to the same place, so a line logged at the wrong level still shows up in
  // the output and fails on its prefix instead of just being absent.
  const std::string all = "stdout";
  accounts::LarderAccess account;
  account.debugLog = all;
  account.infosLog = all;
  account.errorsLog = all;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoggingLarder logging;
    RecordingResponseWriter inner;
    auto writer = openServerWriter(*logging.larder, inner);
    answerS3Error(*logging.larder, &account, *writer, Request{}, "s3GetObject",
                  s3Error(row.code, row.message, "open", "/b/k"));
    finishServerWriter(*logging.larder, writer.get());
    const std::string out = logging.out();
    // One newline means one line: a failure must be logged once, and its message must not break
    // the line.
    EXPECT_EQ(countOf(out, "\n"), 1u);
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" test.
    EXPECT_EQ(out.rfind(row.wantPrefix, 0), 0u) << out;
    EXPECT_EQ(countOf(out, row.wantTail), 1u) << out;
    EXPECT_EQ(logging.err(), "");
  }
}

}  // namespace
}  // namespace hollin::s3
