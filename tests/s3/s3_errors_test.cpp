#include "s3/s3_errors.h"

#include <string>

#include <gtest/gtest.h>

#include "recording_response_writer.h"
#include "s3/larder.h"
#include "s3/server_writer.h"

namespace hollin::s3 {
namespace {

using testing::LoggingLarder;
using testing::RecordingResponseWriter;

constexpr std::string_view kPrologue = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

size_t countOf(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

TEST(S3ErrorTable, RowsAndIndexes) {
  struct Row {
    int index;
    int status;
    const char* name;
  };
  const Row rows[] = {
      {0, 500, "InternalError"},
      {1, 501, "NotImplemented"},
      {2, 416, "InvalidRange"},
      {3, 412, "PreconditionFailed"},
      {4, 409, "BucketAlreadyExists"},
      {5, 409, "BucketNotEmpty"},
      {6, 405, "MethodNotAllowed"},
      {7, 404, "NoSuchBucket"},
      {8, 404, "NoSuchKey"},
      {9, 404, "NoSuchUpload"},
      {10, 403, "AccessDenied"},
      {11, 403, "InvalidAccessKeyId"},
      {12, 403, "InvalidSecurity"},
      {13, 400, "AccessControlListNotSupported"},
      {14, 400, "AuthorizationHeaderMalformed"},
      {15, 400, "BadDigest"},
      {16, 400, "InvalidArgument"},
      {17, 400, "InvalidBucketName"},
      {18, 400, "InvalidPart"},
      {19, 400, "InvalidRequest"},
      {20, 400, "MalformedXML"},
      {21, 400, "MissingSecurityHeader"},
      {22, 304, "NotModified"},
      {23, 400, "IncompleteBody"},
      {24, 400, "XAmzContentSHA256Mismatch"},
      {25, 411, "MissingContentLength"},
  };
  if (true) {
    EXPECT_EQ(g_s3Errors.size(), std::size(rows));
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(s3ErrorRow(row.index).status, row.status);
    EXPECT_EQ(s3ErrorRow(row.index).name, row.name);
  }
  if (true) {
    EXPECT_EQ(s3ErrorRow(-1).name, "InternalError");
    EXPECT_EQ(s3ErrorRow(26).name, "InternalError");
  }
}

struct DocumentCase {
  const char* name;
  int index;
  const char* message;  // nullptr: no error value
  int wantStatus;
  std::string wantBody;
};

void PrintTo(const DocumentCase& row, std::ostream* os) { *os << row.name; }

class S3ErrorDocument : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(S3ErrorDocument, ExactBytes) {
  const DocumentCase& row = GetParam();
  LoggingLarder logging;
  RecordingResponseWriter inner;
  auto writer = openServerWriter(*logging.larder, inner);
  const Error err{0, row.message ? row.message : ""};
  writeS3Error(*logging.larder, nullptr, *writer, Request{}, row.index, "s3GetObject", "open",
               "/bucket/photos/a&b.jpg", row.message ? &err : nullptr);
  finishServerWriter(*logging.larder, writer.get());
  if (true) {
    EXPECT_EQ(inner.status, row.wantStatus);
    EXPECT_EQ(inner.body, row.wantBody);
    EXPECT_EQ(inner.headers.get("Content-Length"), std::to_string(row.wantBody.size()));
    EXPECT_EQ(inner.headers.get("Content-Type"), row.wantBody.empty() ? "" : "application/xml");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, S3ErrorDocument,
    ::testing::Values(
        DocumentCase{"no_such_key_with_message", kS3NoSuchKey, "object did not exist", 404,
                     std::string(kPrologue) +
                         "<Error>\n<Code>NoSuchKey</Code>\n<Resource>/bucket/photos/a&amp;b.jpg"
                         "</Resource>\n<Message>object did not exist</Message></Error>"},
        DocumentCase{"no_such_key_without_error", kS3NoSuchKey, nullptr, 404,
                     std::string(kPrologue) +
                         "<Error>\n<Code>NoSuchKey</Code>\n<Resource>/bucket/photos/a&amp;b.jpg"
                         "</Resource></Error>"},
        DocumentCase{"empty_message_left_out", kS3InvalidArgument, "", 400,
                     std::string(kPrologue) +
                         "<Error>\n<Code>InvalidArgument</Code>\n<Resource>/bucket/photos/"
                         "a&amp;b.jpg</Resource></Error>"},
        DocumentCase{"forbidden_never_says_why", kS3AccessDenied, "signature mismatch", 403,
                     std::string(kPrologue) +
                         "<Error>\n<Code>AccessDenied</Code>\n<Resource>/bucket/photos/a&amp;b.jpg"
                         "</Resource></Error>"},
        DocumentCase{"not_modified_has_no_body", kS3NotModified, "etag matched", 304, ""},
        DocumentCase{"index_out_of_range_is_internal", 99, "<boom>", 500,
                     std::string(kPrologue) +
                         "<Error>\n<Code>InternalError</Code>\n<Resource>/bucket/photos/"
                         "a&amp;b.jpg</Resource>\n<Message>&lt;boom&gt;</Message></Error>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteS3Error, StatusAlreadySetStaysButDocumentIsAppended) {
  LoggingLarder logging;
  RecordingResponseWriter inner;
  auto writer = openServerWriter(*logging.larder, inner);
  writer->WriteHeader(200);
  writeS3Error(*logging.larder, nullptr, *writer, Request{}, kS3NoSuchBucket, "op", "step", "/b",
               nullptr);
  finishServerWriter(*logging.larder, writer.get());
  if (true) {
    EXPECT_EQ(inner.status, 200);
    EXPECT_EQ(inner.body,
              std::string(kPrologue) +
                  "<Error>\n<Code>NoSuchBucket</Code>\n<Resource>/b</Resource></Error>");
  }
}

TEST(WriteS3Error, LogLineLevelByStatusAndMessage) {
  struct Row {
    const char* name;
    int index;
    const char* message;
    std::string wantPrefix;  // level and label
    std::string wantTail;    // the message
  };
  const Row rows[] = {
      {"missing_key_is_debug", kS3NoSuchKey, "object did not exist",
       "DEBUG - hollin-0.6.5: s3GetObject -> open @ ", ": 404 NoSuchKey: object did not exist\n"},
      {"missing_key_read_failed_is_error", kS3NoSuchKey, "read failed",
       "ERROR - hollin-0.6.5: s3GetObject -> open @ ", ": 404 NoSuchKey: read failed\n"},
      {"bad_request_is_info", kS3InvalidArgument, "bad part number",
       "INFO - hollin-0.6.5: s3GetObject -> open @ ", ": 400 InvalidArgument: bad part number\n"},
      {"denied_reason_logged", kS3AccessDenied, "signature mismatch",
       "INFO - hollin-0.6.5: s3GetObject -> open @ ", ": 403 AccessDenied: signature mismatch\n"},
      {"internal_is_error", kS3InternalError, "disk gone",
       "ERROR - hollin-0.6.5: s3GetObject -> open @ ", ": 500 InternalError: error: disk gone\n"},
      {"not_modified_is_debug", kS3NotModified, "", "DEBUG - hollin-0.6.5: s3GetObject -> open @ ",
       ": 304 NotModified: \n"},
  };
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
    const Error err{0, row.message};
    writeS3Error(*logging.larder, &account, *writer, Request{}, row.index, "s3GetObject", "open",
                 "/b/k", &err);
    finishServerWriter(*logging.larder, writer.get());
    const std::string out = logging.out();
    EXPECT_EQ(countOf(out, "\n"), 1u);
    EXPECT_EQ(out.rfind(row.wantPrefix, 0), 0u) << out;
    EXPECT_EQ(countOf(out, row.wantTail), 1u) << out;
    EXPECT_EQ(logging.err(), "");
  }
}

}  // namespace
}  // namespace hollin::s3
