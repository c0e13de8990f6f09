/*
 * Pins the text that reaches the logs: request and response heads with sorted headers and hidden
 * credentials, and the level, label and target of a line. The formatting tests compare returned
 * strings, while the fixture's tests log through a larder and an account and read the result back
 * from captured output or a file. A target has to be set before the call that logs, because a line
 * without one is dropped, except an error, which goes to stderr. Tests that log to a file also
 * have to wait for the log writer before reading it.
 */
#include "s3/answers/server_log.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "s3/larder.h"
#include "support/file_text.h"
#include "support/logging_larder.h"
#include "support/recording_response_writer.h"

namespace hollin::s3 {
namespace {

using testing::countOf;

using testing::LoggingLarder;
using testing::readText;

TEST(FormatHttpRequest, HeadWithSortedHeaders) {
  Request request;
  request.method = "GET";
  request.path = "/bucket/key";
  request.rawQuery = "list-type=2";
  request.protocol = "HTTP/1.1";
  request.headers.add("X-Amz-Date", "20261214T131904Z");
  request.headers.add("User-Agent", "aws-cli/2");
  // Without a raw query the question mark disappears too. Without headers the head still ends in
  // two CRLFs, one for the request line and one for the blank line.
  Request noQuery = request;
  noQuery.rawQuery.clear();
  noQuery.headers.clear();
  if (true) {
    EXPECT_EQ(formatHttpRequest(request),
              "GET /bucket/key?list-type=2 HTTP/1.1\r\nUser-Agent: aws-cli/2\r\n"
              "X-Amz-Date: 20261214T131904Z\r\n\r\n");
    EXPECT_EQ(formatHttpRequest(noQuery), "GET /bucket/key HTTP/1.1\r\n\r\n");
  }
}

// Access key id, scope, dates and signed header names stay readable, as they tell who asked for
// what. Signatures, session tokens, passwords and customer keys are replaced by a fixed word,
// which does not reveal their length either.
TEST(FormatHttpRequest, CredentialsAreRedactedAndIdentitiesKept) {
  struct Case {
    const char* name;
    std::string rawQuery;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // the head after its first line's method and path
  };
  const std::string v4Auth =
      "AWS4-HMAC-SHA256 Credential=AKID/20261214/us-east-1/s3/aws4_request, "
      "SignedHeaders=host;x-amz-date, Signature=" +
      std::string(64, 'f');
  // Names are recognised in other spellings but printed as they came: "authorization" in lower
  // case counts, and so does X-Amz-%53ignature, where %53 is an escaped S. For Basic, just the
  // scheme word survives, since the rest holds the password. The MD5 of a customer key stays
  // readable while the key itself does not, so a match on the start of the name would hide too
  // much.
  const Case cases[] = {
      {"v4_header",
       "",
       {{"Authorization", v4Auth}},
       " HTTP/1.1\r\nAuthorization: AWS4-HMAC-SHA256 Credential=AKID/20261214/us-east-1/s3/"
       "aws4_request, SignedHeaders=host;x-amz-date, Signature=REDACTED\r\n\r\n"},
      {"v2_header",
       "",
       {{"authorization", "AWS AKID:c2lnbmF0dXJl"}},
       " HTTP/1.1\r\nauthorization: AWS AKID:REDACTED\r\n\r\n"},
      {"other_scheme",
       "",
       {{"Proxy-Authorization", "Basic dXNlcjpwYXNz"}},
       " HTTP/1.1\r\nProxy-Authorization: Basic REDACTED\r\n\r\n"},
      {"v4_presigned",
       "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKID%2F20261214%2Fus-east-1%2Fs3%2F"
       "aws4_request&X-Amz-Date=20261214T131904Z&X-Amz-Expires=300&X-Amz-Security-Token=tok"
       "&X-Amz-SignedHeaders=host&X-Amz-Signature=" +
           std::string(64, 'e'),
       {},
       "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKID%2F20261214%2Fus-east-1%2Fs3%2F"
       "aws4_request&X-Amz-Date=20261214T131904Z&X-Amz-Expires=300&X-Amz-Security-Token="
       "REDACTED&X-Amz-SignedHeaders=host&X-Amz-Signature=REDACTED HTTP/1.1\r\n\r\n"},
      {"v2_presigned",
       "AWSAccessKeyId=AKID&Expires=1797254344&Signature=c2ln%2Bbg%3D%3D",
       {},
       "?AWSAccessKeyId=AKID&Expires=1797254344&Signature=REDACTED HTTP/1.1\r\n\r\n"},
      {"escaped_name",
       "X-Amz-%53ignature=abc&uploads",
       {},
       "?X-Amz-%53ignature=REDACTED&uploads HTTP/1.1\r\n\r\n"},
      {"session_and_customer_keys",
       "",
       {{"x-amz-security-token", "session-token"},
        {"x-amz-server-side-encryption-customer-key", "a2V5a2V5a2V5"},
        {"x-amz-server-side-encryption-customer-key-MD5", "bWQ1"},
        {"x-amz-copy-source-server-side-encryption-customer-key", "c291cmNla2V5"}},
       " HTTP/1.1\r\nx-amz-copy-source-server-side-encryption-customer-key: REDACTED\r\n"
       "x-amz-security-token: REDACTED\r\nx-amz-server-side-encryption-customer-key: "
       "REDACTED\r\nx-amz-server-side-encryption-customer-key-MD5: bWQ1\r\n\r\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Request request;
    request.method = "GET";
    request.path = "/b/k";
    request.protocol = "HTTP/1.1";
    request.rawQuery = row.rawQuery;
    for (const auto& [name, value] : row.headers) {
      request.headers.add(name, value);
    }
    EXPECT_EQ(formatHttpRequest(request), "GET /b/k" + row.want);
  }
}

TEST(FormatHttpRequest, ControlCharactersInFieldsAreEscaped) {
  Request request;
  request.method = "GET";
  // Printed raw, this line feed would end the log line and let the rest of the path pass for a
  // genuine entry. It has to come out as a backslash and an n, while the CRLFs that belong to the
  // head stay real.
  request.path = "/pub/s3/b/a\nINFO - hollin-0.6.5: forged";
  request.protocol = "HTTP/1.1";
  request.headers.add("User-Agent", std::string("x\x01y"));
  EXPECT_EQ(
      formatHttpRequest(request),
      "GET /pub/s3/b/a\\nINFO - hollin-0.6.5: forged HTTP/1.1\r\nUser-Agent: x\\x01y\r\n\r\n");
}

TEST(BuildHttpHeaders, ValuesOfOneNameShareALine) {
  HeaderMap headers;
  headers.add("b-second", "2");
  headers.add("A-First", "1");
  headers.add("a-first", "1b");
  headers.add("Z", "");
  std::string out = "start\r\n";
  buildHttpHeaders(out, headers);
  if (true) {
    // Names are grouped without regard to case, so "1" and "1b" share the line of A-First, joined
    // by a space. The order is by byte value, which puts the capital Z before the small b. An
    // empty value keeps its line, and the text already in out stays in front.
    EXPECT_EQ(out, "start\r\nA-First: 1 1b\r\nZ: \r\nb-second: 2\r\n\r\n");
    EXPECT_EQ(formatResponseHeadersImpl("PUT", "", HeaderMap{}), "PUT \r\n\r\n");
  }
}

class ServerLogTest : public ::testing::Test {
 protected:
  LoggingLarder logging;
  accounts::LarderAccess account;
  Larder& larder() { return *logging.larder; }
};

TEST_F(ServerLogTest, LogServerErrorLevelFollowsMessage) {
  account.infosLog = "stdout";
  account.errorsLog = "stdout";
  // Both errors carry the number 0, so the text alone decides: "read failed" makes an ERROR line,
  // "object did not exist" stays at INFO. The empty step passed with the second one leaves the
  // arrow out of its label.
  const Error quiet{0, "object did not exist"};
  const Error loud{0, "read failed: input/output"};
  logServerError(larder(), &account, "s3GetObject", "getAccountMountPoint", &quiet);
  logServerError(larder(), &account, "s3GetObject", "", &loud);
  // With no error, label or step a line is still written, at INFO and with "error" as its label.
  logServerError(larder(), &account, "", "", nullptr);
  const std::string out = logging.out();
  if (true) {
    EXPECT_EQ(countOf(out, "INFO - hollin-0.6.5: s3GetObject -> getAccountMountPoint @ "), 1u);
    EXPECT_EQ(countOf(out, ": object did not exist\n"), 1u);
    EXPECT_EQ(countOf(out, "ERROR - hollin-0.6.5: s3GetObject @ "), 1u);
    EXPECT_EQ(countOf(out, "INFO - hollin-0.6.5: error @ "), 1u);
    EXPECT_EQ(logging.err(), "");
  }
}

TEST_F(ServerLogTest, ErrorWithoutTargetsReachesStderr) {
  const Error loud{0, "write failed"};
  // The result reports 5, the second of the two levels passed in, for a message that says a write
  // failed. The account has no target, so the line has to show up on stderr instead of being lost.
  const LogResult result = logServerMessage(larder(), &account, "op", "", 4, 5, loud);
  if (true) {
    EXPECT_EQ(result.level, 5);
    EXPECT_EQ(countOf(logging.err(), ": write failed\n"), 1u);
    EXPECT_EQ(logging.out(), "");
  }
}

TEST_F(ServerLogTest, RequestAndResponseHeadsNeedRequestsTarget) {
  Request request;
  request.method = "PUT";
  request.path = "/b/k";
  testing::RecordingResponseWriter writer;
  writer.headers().add("ETag", "\"e\"");
  // Neither an account without a requests target nor a null account may produce output; before
  // captures that.
  logRequest(larder(), &account, "S3 Request", request);
  logRequest(larder(), nullptr, "S3 Request", request);
  const std::string before = logging.out();
  account.requestsLog = logging.dir.path("requests.log");
  logRequest(larder(), &account, "S3 Request", request);
  logResponse(larder(), &account, "S3 Response", request.method, writer);
  // Lines for a file are written by the log writer apart from the calls above, so reading before
  // it is idle could miss some of them.
  logging.larder->logWriter->waitIdle(std::chrono::seconds(20));
  const std::string text = readText(account.requestsLog);
  if (true) {
    EXPECT_EQ(before, "");
    EXPECT_EQ(countOf(text, "REQUEST - hollin-0.6.5: S3 Request @ "), 1u);
    // The head ends in two CRLFs of its own, and the last line feed belongs to the log line.
    EXPECT_EQ(countOf(text, ": PUT /b/k HTTP/1.1\r\n\r\n\n"), 1u);
    EXPECT_EQ(countOf(text, "REQUEST - hollin-0.6.5: S3 Response @ "), 1u);
    EXPECT_EQ(countOf(text, ": PUT \r\nETag: \"e\"\r\n\r\n\n"), 1u);
  }
}

TEST_F(ServerLogTest, S3DataCopiesBytesWithLineBreak) {
  std::string body = "part of a body";
  logS3Data(larder(), &account, "S3 Request", std::span<const char>(body.data(), body.size()));
  account.s3DataLog = "stdout";
  // Empty data writes no line even with a target set. The call before the target was set adds none
  // either, which leaves the single line counted below.
  logS3Data(larder(), &account, "S3 Request", {});
  logS3Data(larder(), &account, "S3 Request", std::span<const char>(body.data(), body.size()));
  body.assign("XXXXXXXXXXXXXX");  // the log holds its own copy
  const std::string out = logging.out();
  if (true) {
    EXPECT_EQ(countOf(out, "S3DATA - hollin-0.6.5: S3 Request @ "), 1u);
    EXPECT_EQ(countOf(out, ": part of a body\n"), 1u);
    EXPECT_EQ(countOf(out, "\n"), 1u);
    EXPECT_EQ(countOf(out, "XXXX"), 0u);
  }
}

TEST_F(ServerLogTest, DebugCurrentTimeOnlyWithDebugTarget) {
  debugCurrentTime(larder(), nullptr, "refreshMainCache start");
  account.debugLog = "stdout";
  debugCurrentTime(larder(), &account, "refreshMainCache end");
  const std::string out = logging.out();
  const size_t at = out.find(": timing ");
  if (true) {
    EXPECT_EQ(countOf(out, "\n"), 1u);
    EXPECT_EQ(countOf(out, "DEBUG - hollin-0.6.5: refreshMainCache end @ "), 1u);
    // Microseconds since the epoch: 16 digits until the year 2286.
    EXPECT_NE(at, std::string::npos);
    // The text ": timing " has 9 characters, so at + 9 is the first digit. Taking off one more for
    // the closing line feed leaves the number of digits.
    EXPECT_EQ(out.size() - (at + 9) - 1, 16u) << out;
  }
}

TEST_F(ServerLogTest, AuthDumpsGoToAuthLogOnly) {
  account.debugLog = "stdout";
  account.errorsLog = "stdout";
  logAuthDump(larder(), &account, "determineS3SecretKey", "", "canonical request");
  const std::string silent = logging.out();
  // The auth target belongs to the larder, not to the account. That is why the first dump stayed
  // silent although the account had debug and error targets.
  logging.larder->authLog = logging.dir.path("auth.log");
  logAuthDump(larder(), &account, "determineS3SecretKey", "", "canonical request");
  logging.larder->logWriter->waitIdle(std::chrono::seconds(20));
  if (true) {
    EXPECT_EQ(silent, "");
    EXPECT_EQ(
        countOf(readText(logging.larder->authLog), "AUTH - hollin-0.6.5: determineS3SecretKey @ "),
        1u);
  }
}

}  // namespace
}  // namespace hollin::s3
