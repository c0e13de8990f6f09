/*
 * Pins what becomes of a failure: its HTTP status, its XML error document and its log line. Two
 * table tests check code rows and the errno mapping; the rest pass a failure to answerS3Error,
 * which writes into a buffering ServerWriter, and compare what a recording inner writer received.
 * The order is open, answer, finish, then check, because the buffered answer reaches the inner
 * writer on the flush in finishServerWriter. The larder captures its log output, so one failure
 * can be checked both for what the client gets and for what the log keeps.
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

// Expected documents start with this text, line feed included, so its bytes also count towards the
// Content-Length that is compared.
constexpr std::string_view kPrologue = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

TEST(S3ErrorTable, RowsAndIndexes) {
  struct Row {
    S3ErrorCode code;
    int status;
    const char* name;
  };
  // Several codes share a status, such as 409 for BucketAlreadyExists, BucketNotEmpty and
  // BucketAlreadyOwnedByYou, so the status alone cannot show that the right row was fetched; the
  // name has to match as well.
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
      {S3ErrorCode::SignatureDoesNotMatch, 403, "SignatureDoesNotMatch"},
      {S3ErrorCode::RequestTimeTooSkewed, 403, "RequestTimeTooSkewed"},
      {S3ErrorCode::NoSuchLifecycleConfiguration, 404, "NoSuchLifecycleConfiguration"},
      {S3ErrorCode::ServerSideEncryptionConfigurationNotFoundError, 404,
       "ServerSideEncryptionConfigurationNotFoundError"},
      {S3ErrorCode::NoSuchWebsiteConfiguration, 404, "NoSuchWebsiteConfiguration"},
      {S3ErrorCode::ReplicationConfigurationNotFoundError, 404,
       "ReplicationConfigurationNotFoundError"},
      {S3ErrorCode::ObjectLockConfigurationNotFoundError, 404,
       "ObjectLockConfigurationNotFoundError"},
      {S3ErrorCode::OwnershipControlsNotFoundError, 404, "OwnershipControlsNotFoundError"},
      {S3ErrorCode::KeyTooLongError, 400, "KeyTooLongError"},
      {S3ErrorCode::InvalidURI, 400, "InvalidURI"},
      {S3ErrorCode::InvalidTag, 400, "InvalidTag"},
      {S3ErrorCode::NoSuchTagSet, 404, "NoSuchTagSet"},
      {S3ErrorCode::BadGateway, 502, "BadGateway"},
  };
  if (true) {
    // Ties this list to the table: a row added to g_s3Errors but not here makes the counts differ,
    // so a new code cannot go in without a stated status and name.
    EXPECT_EQ(g_s3Errors.size(), std::size(rows));
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(s3ErrorRow(row.code).status, row.status);
    EXPECT_EQ(s3ErrorRow(row.code).name, row.name);
    // Every code has S3's words for what the client may not be told.
    EXPECT_FALSE(s3ErrorRow(row.code).message.empty());
  }
  // The table's size, cast to a code, is the first index past the last row: 50 with the rows
  // above. The lookup has to answer with the InternalError row there instead of reading beyond the
  // table.
  EXPECT_EQ(s3ErrorRow(static_cast<S3ErrorCode>(g_s3Errors.size())).name, "InternalError");
}

// The second argument of s3CodeForErrno is the code to use when something is missing. Passing
// NoSuchUpload, which is not what s3ErrorFromStore picks for ENOENT below, shows that the argument
// is honoured and no fixed code is returned.
TEST(S3CodeForErrno, OneMappingForStoreFailures) {
  struct Row {
    int err;
    S3ErrorCode want;
  };
  // Failures that the request did not cause end as InternalError: a full disk or quota, an I/O
  // error, and also 0, so an error that carries no errno still gets a code.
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
  // s3ErrorFromStore is given no code for a missing item here and chooses NoSuchKey. Message and
  // step pass through unchanged; what a client may read of them is settled later, in
  // answerS3Error.
  const S3Error fromStore = s3ErrorFromStore(Error{ENOENT, "open x: gone"}, "openObject");
  EXPECT_EQ(fromStore.code, S3ErrorCode::NoSuchKey);
  EXPECT_EQ(fromStore.message, "open x: gone");
  EXPECT_EQ(fromStore.step, "openObject");
}

// One failure and the complete answer expected for it. The body is compared byte for byte, so the
// line feeds between elements, and the lack of one before the closing Error tag, are part of the
// contract.
struct DocumentCase {
  const char* name;
  S3ErrorCode code;
  const char* message;  // nullptr: no error value
  int wantStatus;
  // Empty means that no document is sent: the test then expects a Content-Length of 0 and no
  // Content-Type.
  std::string wantBody;
};

// GoogleTest finds this through argument-dependent lookup and prints the case's name when a test
// fails, where it would otherwise dump the struct's bytes.
void PrintTo(const DocumentCase& row, std::ostream* os) { *os << row.name; }

class S3ErrorDocument : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(S3ErrorDocument, ExactBytes) {
  const DocumentCase& row = GetParam();
  LoggingLarder logging;
  RecordingResponseWriter inner;
  auto writer = openServerWriter(*logging.larder, inner);
  Request request;
  // The ampersand makes the Resource element a test of escaping too: the path has to arrive with
  // the ampersand written as an XML entity, or the document would not parse.
  request.path = "/bucket/photos/a&b.jpg";
  // A null message is turned into an empty one here, so the null row and the empty row take the
  // same way and both expect the code's standard words from the table.
  answerS3Error(*logging.larder, nullptr, *writer, request, "s3GetObject",
                s3Error(row.code, row.message ? row.message : "", "open"));
  // Until this flush the document sits in the writer's buffer and inner has seen neither status
  // nor body; the flush also works out Content-Length from the finished body.
  finishServerWriter(*logging.larder, writer.get());
  if (true) {
    EXPECT_EQ(inner.status, row.wantStatus);
    EXPECT_EQ(inner.body, row.wantBody);
    EXPECT_EQ(inner.headers().get("Content-Length"), std::to_string(row.wantBody.size()));
    EXPECT_EQ(inner.headers().get("Content-Type"), row.wantBody.empty() ? "" : "application/xml");
  }
}

// The rows differ in whose words reach the client. NoSuchKey and NotImplemented pass the given
// message on, while AccessDenied and InternalError replace it with the table's words, so neither
// "signature mismatch" nor the path in "EIO in /srv/x" gets out. NotModified drops the document,
// since a 304 has no body. Code 99 lies beyond the 50 rows of the table and is answered like
// InternalError: status 500, with the text "<boom>" left out.
INSTANTIATE_TEST_SUITE_P(
    Documents, S3ErrorDocument,
    ::testing::Values(
        DocumentCase{"no_such_key_with_message", S3ErrorCode::NoSuchKey, "object did not exist",
                     404,
                     std::string(kPrologue) +
                         "<Error>\n<Code>NoSuchKey</Code>\n<Resource>/bucket/photos/a&amp;b.jpg"
                         "</Resource>\n<Message>object did not exist</Message></Error>"},
        DocumentCase{"no_such_key_without_error_in_s3s_words", S3ErrorCode::NoSuchKey, nullptr, 404,
                     std::string(kPrologue) +
                         "<Error>\n<Code>NoSuchKey</Code>\n<Resource>/bucket/photos/a&amp;b.jpg"
                         "</Resource>\n<Message>The specified key does not exist.</Message>"
                         "</Error>"},
        DocumentCase{"empty_message_in_s3s_words", S3ErrorCode::InvalidArgument, "", 400,
                     std::string(kPrologue) +
                         "<Error>\n<Code>InvalidArgument</Code>\n<Resource>/bucket/photos/"
                         "a&amp;b.jpg</Resource>\n<Message>Invalid Argument</Message></Error>"},
        DocumentCase{"forbidden_never_says_why", S3ErrorCode::AccessDenied, "signature mismatch",
                     403,
                     std::string(kPrologue) +
                         "<Error>\n<Code>AccessDenied</Code>\n<Resource>/bucket/photos/a&amp;b.jpg"
                         "</Resource>\n<Message>Access Denied</Message></Error>"},
        DocumentCase{"not_modified_has_no_body", S3ErrorCode::NotModified, "etag matched", 304, ""},
        DocumentCase{"internal_never_says_why", S3ErrorCode::InternalError, "EIO in /srv/x", 500,
                     std::string(kPrologue) +
                         "<Error>\n<Code>InternalError</Code>\n<Resource>/bucket/photos/"
                         "a&amp;b.jpg</Resource>\n<Message>We encountered an internal error. "
                         "Please try again.</Message></Error>"},
        DocumentCase{"not_implemented_names_what", S3ErrorCode::NotImplemented,
                     "unsupported object PUT endpoint \"legal-hold\"", 501,
                     std::string(kPrologue) +
                         "<Error>\n<Code>NotImplemented</Code>\n<Resource>/bucket/photos/"
                         "a&amp;b.jpg</Resource>\n<Message>unsupported object PUT endpoint "
                         "\"legal-hold\"</Message></Error>"},
        DocumentCase{"index_out_of_range_is_internal", static_cast<S3ErrorCode>(99), "<boom>", 500,
                     std::string(kPrologue) +
                         "<Error>\n<Code>InternalError</Code>\n<Resource>/bucket/photos/"
                         "a&amp;b.jpg</Resource>\n<Message>We encountered an internal error. "
                         "Please try again.</Message></Error>"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a document may say: never the store's folders or the account's access key, whoever
// asks (a signed-in caller, a publication's reader through its owner's account); the full
// text goes to the log.
TEST(AnswerS3Error, DocumentsNeverNameTheStoreOrAnAccessKey) {
  LoggingLarder logging;
  logging.larder->zpool = logging.dir.path() + "/store";
  logging.larder->shouldUseFolderAsPool = true;
  accounts::LarderAccess account;
  account.access = "AKIDSECRETNAME";
  // Three levels go to the same captured output, so the search at the end finds a reason whichever
  // of these levels its line was given.
  account.errorsLog = "stdout";
  account.infosLog = "stdout";
  account.debugLog = "stdout";
  // This path contains both things that a document must leave out, the store's folder and the
  // account's access key. It also begins with the temp folder, so one search for that folder
  // catches any deeper path.
  const std::string bucketDir = logging.dir.path() + "/store/hollin/AKIDSECRETNAME/bkt";
  struct Row {
    const char* name;
    S3Error failure;
    std::string wantMessage;
  };
  // A message that mentions the store or the key is replaced as a whole, not trimmed: "no bucket
  // for AKIDSECRETNAME" turns into "Invalid Argument". The texts "bad" and "part 3 differs"
  // mention neither and go out as given.
  const Row rows[] = {
      {"store_path", s3Error(S3ErrorCode::NoSuchKey, "open " + bucketDir + "/0/k: gone", "open"),
       "The specified key does not exist."},
      {"access_key", s3Error(S3ErrorCode::InvalidArgument, "no bucket for AKIDSECRETNAME", "x"),
       "Invalid Argument"},
      {"store_path_as_resource",
       s3Error(S3ErrorCode::InvalidRequest, "bad", "x", bucketDir + "/0/k"), "bad"},
      {"plain_message_kept", s3Error(S3ErrorCode::InvalidPart, "part 3 differs", "x"),
       "part 3 differs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingResponseWriter inner;
    auto writer = openServerWriter(*logging.larder, inner);
    Request request;
    request.path = "/bkt/k";
    answerS3Error(*logging.larder, &account, *writer, request, "op", row.failure);
    finishServerWriter(*logging.larder, writer.get());
    EXPECT_NE(inner.body.find("<Message>" + row.wantMessage + "</Message>"), std::string::npos)
        << inner.body;
    // The store_path_as_resource row hands over a store path as the failure's resource, and the
    // request's own path has to take its place. The other rows name no resource and get the
    // request's path as well.
    EXPECT_NE(inner.body.find("<Resource>/bkt/k</Resource>"), std::string::npos) << inner.body;
    EXPECT_EQ(inner.body.find(logging.dir.path()), std::string::npos) << inner.body;
    EXPECT_EQ(inner.body.find("AKIDSECRETNAME"), std::string::npos) << inner.body;
  }
  // The rows share one larder, so this text holds the lines of the whole loop, with the full
  // reasons that the documents left out.
  const std::string logged = logging.out();
  EXPECT_NE(logged.find(bucketDir + "/0/k: gone"), std::string::npos) << logged;
  EXPECT_NE(logged.find("no bucket for AKIDSECRETNAME"), std::string::npos) << logged;
}

// A document names its request as the answer's headers do, and carries what the failure adds
// for the client after its Message; a reason kept apart (detail) is logged, never shown.
TEST(AnswerS3Error, RequestIdsExtraElementsAndLoggedReasons) {
  LoggingLarder logging;
  accounts::LarderAccess account;
  // This is the one target set, so the line looked for below is found in the captured output only
  // if this 403 is logged at info level.
  account.infosLog = "stdout";
  RecordingResponseWriter inner;
  auto writer = openServerWriter(*logging.larder, inner);
  // The exact documents of the parameterized test set no ids and have neither RequestId nor
  // HostId. With ids on the answer's headers and on the request, both elements are expected, as
  // the last two of the document.
  writer->headers().set("x-amz-request-id", "0123456789abcdef");
  writer->headers().set("x-amz-id-2", "0123456789abcdef");
  Request request;
  request.path = "/b/k";
  request.requestId = "0123456789abcdef";
  // s3PublicError takes two texts: "Too far apart." is for the client, while the one about 960
  // seconds is for the log.
  S3Error failure = s3PublicError(S3ErrorCode::RequestTimeTooSkewed, "Too far apart.",
                                  "Request time is 960 seconds away", "skew");
  // From 00:00:00 to 00:16:00 is 16 minutes, the 960 seconds of the logged reason. The extra
  // elements keep the order of this list and stand between Message and RequestId.
  failure.extra = {{"RequestTime", "20130524T000000Z"}, {"ServerTime", "2013-05-24T00:16:00Z"}};
  answerS3Error(*logging.larder, &account, *writer, request, "handleS3", failure);
  finishServerWriter(*logging.larder, writer.get());
  EXPECT_EQ(inner.status, 403);
  // Comparing the whole body, not parts of it, also proves that the private reason is absent.
  EXPECT_EQ(inner.body, std::string(kPrologue) +
                            "<Error>\n<Code>RequestTimeTooSkewed</Code>\n<Resource>/b/k</Resource>"
                            "\n<Message>Too far apart.</Message>\n<RequestTime>20130524T000000Z"
                            "</RequestTime>\n<ServerTime>2013-05-24T00:16:00Z</ServerTime>\n"
                            "<RequestId>0123456789abcdef</RequestId>\n<HostId>0123456789abcdef"
                            "</HostId></Error>");
  const std::string logged = logging.out();
  EXPECT_NE(logged.find("request 0123456789abcdef: 403 RequestTimeTooSkewed: Request time is 960 "
                        "seconds away"),
            std::string::npos)
      << logged;
}

// The writer keeps the first status it is given, so the 404 of NoSuchBucket cannot replace the
// 200. The document is still written, which leaves the body as the place where the client learns
// of the failure.
TEST(AnswerS3Error, StatusAlreadySetStaysButDocumentIsAppended) {
  LoggingLarder logging;
  RecordingResponseWriter inner;
  auto writer = openServerWriter(*logging.larder, inner);
  writer->writeHeader(200);
  // The request is empty and has no path to offer, so the "/b" in the Resource element has to come
  // from the failure's own last argument.
  answerS3Error(*logging.larder, nullptr, *writer, Request{}, "op",
                s3Error(S3ErrorCode::NoSuchBucket, "", "step", "/b"));
  finishServerWriter(*logging.larder, writer.get());
  if (true) {
    EXPECT_EQ(inner.status, 200);
    EXPECT_EQ(inner.body, std::string(kPrologue) +
                              "<Error>\n<Code>NoSuchBucket</Code>\n<Resource>/b</Resource>\n"
                              "<Message>The specified bucket does not exist</Message></Error>");
  }
}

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
    // Exactly one of the two flags is set per round. With answered, the reply was already made and
    // must be left alone; with statusOnly, the status is still due but no document may follow, as
    // for a HEAD request.
    failure.answered = answered;
    failure.statusOnly = !answered;
    answerS3Error(*logging.larder, nullptr, *writer, Request{}, "s3HeadObject", failure);
    finishServerWriter(*logging.larder, writer.get());
    // The answered round keeps its earlier 200, while the status-only round gets 404, the status
    // of NoSuchKey, although its body stays empty.
    EXPECT_EQ(inner.status, answered ? 200 : 404);
    EXPECT_EQ(inner.body, "");
    EXPECT_EQ(inner.headers().get("Content-Type"), "");
  }
}

TEST(AnswerS3Error, LogLineLevelByStatusAndMessage) {
  struct Row {
    const char* name;
    S3ErrorCode code;
    const char* message;
    std::string wantPrefix;  // level and label
    // Prefix and tail are matched apart because what stands between them is not compared. The
    // closing line feed pins the end of the line.
    std::string wantTail;    // the message
  };
  // The status sets the level and the text can raise it: the 404 and 304 rows are debug, 400 and
  // 403 are info, 500 is error, yet "read failed" lifts a 404 to error. The 500 line also gains
  // "error: " in front of its message.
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
  // With the three levels on one target, a line logged at the wrong level is still captured and
  // fails on its prefix, where it would otherwise just be missing.
  const std::string all = "stdout";
  accounts::LarderAccess account;
  account.debugLog = all;
  account.infosLog = all;
  account.errorsLog = all;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new larder for each row keeps earlier lines out of the output, which the count of one line
    // feed below depends on.
    LoggingLarder logging;
    RecordingResponseWriter inner;
    auto writer = openServerWriter(*logging.larder, inner);
    answerS3Error(*logging.larder, &account, *writer, Request{}, "s3GetObject",
                  s3Error(row.code, row.message, "open", "/b/k"));
    finishServerWriter(*logging.larder, writer.get());
    const std::string out = logging.out();
    EXPECT_EQ(countOf(out, "\n"), 1u);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a starts-with check.
    EXPECT_EQ(out.rfind(row.wantPrefix, 0), 0u) << out;
    EXPECT_EQ(countOf(out, row.wantTail), 1u) << out;
    // An error without a target goes to stderr; here errorsLog is set, so nothing may turn up
    // there.
    EXPECT_EQ(logging.err(), "");
  }
}

}  // namespace
}  // namespace hollin::s3
