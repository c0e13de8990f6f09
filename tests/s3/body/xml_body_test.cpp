/*
 * Runs readXmlBody over one small document sent with different framings, limits and digests, and
 * scanXmlBody over the elements of such documents. Each body case goes through a reader that hands
 * out pieces of 1 byte, 7 bytes or up to 1 MiB, so the outcome may not depend on where reads
 * happen to split. A case either gives back the exact document or fails with its own error code,
 * and a failure must also have stopped reading within a bound.
 */
#include "s3/body/xml_body.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/aws_chunked_bodies.h"
#include "support/string_reader.h"
#include "util/digest.h"

namespace hollin::s3 {
namespace {

const std::string kDocument =
    "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e\"</ETag></Part>"
    "</CompleteMultipartUpload>";

struct BodyCase {
  const char* name;
  std::string raw;                                           // what the client sends
  int64_t contentLength;                                     // -1: HTTP chunked, no length
  std::vector<std::pair<std::string, std::string>> headers;  // framing and digests
  int64_t maxBytes;
  S3ErrorCode failure;  // InternalError: none, the body reads as kDocument
};

// Whatever the framing, the document arrives whole, or the body's own failure does.
TEST(ReadXmlBody, WholeWhateverTheFramingWithinTheLimit) {
  const std::string sha256 = util::getSha256HexString(kDocument);
  // Byte 30 falls inside the opening Part tag, so the document is well formed only once both
  // chunks are joined.
  const std::string chunked =
      testing::unsignedChunked({kDocument.substr(0, 30), kDocument.substr(30)});
  const std::vector<std::pair<std::string, std::string>> awsChunked = {
      {"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
      {"content-encoding", "aws-chunked"},
      {"x-amz-decoded-content-length", std::to_string(kDocument.size())}};
  const int64_t size = static_cast<int64_t>(kDocument.size());
  // The document is 106 bytes long. The limit cases accept it at a limit of 106 and refuse it at
  // 105, once with a declared length and once without. The short body declares 106 bytes but
  // delivers 20.
  const BodyCase cases[] = {
      {"declared_length", kDocument, size, {}, 1024, S3ErrorCode::InternalError},
      // HTTP chunked: no length; read as empty, a part list was once MalformedXML.
      {"unknown_length", kDocument, -1, {}, 1024, S3ErrorCode::InternalError},
      {"unknown_length_signed_hash",
       kDocument,
       -1,
       {{"x-amz-content-sha256", sha256}},
       1024,
       S3ErrorCode::InternalError},
      {"aws_chunked", chunked, static_cast<int64_t>(chunked.size()), awsChunked, 1024,
       S3ErrorCode::InternalError},
      {"aws_chunked_unknown_length", chunked, -1, awsChunked, 1024, S3ErrorCode::InternalError},
      {"exactly_the_limit", kDocument, -1, {}, size, S3ErrorCode::InternalError},
      {"declared_past_the_limit", kDocument, size, {}, size - 1, S3ErrorCode::MalformedXML},
      {"found_past_the_limit", kDocument, -1, {}, size - 1, S3ErrorCode::MalformedXML},
      {"wrong_hash",
       kDocument,
       -1,
       {{"x-amz-content-sha256", std::string(64, '0')}},
       1024,
       S3ErrorCode::XAmzContentSHA256Mismatch},
      {"short_body", kDocument.substr(0, 20), size, {}, 1024, S3ErrorCode::IncompleteBody},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(piece);
      // Everything is made afresh for each piece size, since one run uses up the reader.
      auto larder = initLarderObject("");
      testing::StringReader raw(c.raw, piece);
      Request request;
      for (const auto& [name, value] : c.headers) {
        request.headers.add(name, value);
      }
      request.body = &raw;
      request.contentLength = c.contentLength;
      accounts::LarderAccess account;
      auto body = readXmlBody({*larder, account, request, c.contentLength, nullptr, c.maxBytes});
      // InternalError marks success here, so no row can expect that code as a real failure.
      if (c.failure == S3ErrorCode::InternalError) {
        ASSERT_TRUE(body.has_value()) << body.error().message;
        EXPECT_EQ(*body, kDocument);
      } else {
        // The bound on consumed bytes below leaves 64 KiB and one piece beyond the limit: for a
        // limit of 105 and 7-byte pieces it is 105 + 65536 + 7 = 65648.
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error().code, c.failure) << body.error().message;
        EXPECT_EQ(body.error().step, "readXmlBody");
        // Past the limit, at most one more piece is read.
        EXPECT_LE(raw.consumed(), static_cast<size_t>(c.maxBytes) + (64 << 10) + piece);
      }
    }
  }
}

TEST(ScanXmlBody, ReportsTheMatchingElements) {
  std::vector<std::string> seen;
  // Only the two named elements are reported, each with its direct parent. The quotes around the
  // ETag belong to its text and stay.
  ASSERT_TRUE(scanXmlBody(
      kDocument, {"PartNumber", "ETag"},
      [&](std::string_view parent, std::string_view name, std::string_view text) -> Status {
        seen.push_back(std::string(parent) + "/" + std::string(name) + "=" + std::string(text));
        return {};
      }));
  EXPECT_EQ(seen, (std::vector<std::string>{"Part/PartNumber=1", "Part/ETag=\"e\""}));
  int calls = 0;
  // An empty name list does not filter everything out: the callback still runs. Its failure ends
  // the scan and comes back as the result, so calls stays at 1 although more elements follow.
  const Status stopped = scanXmlBody("<a><b>1</b><c>2</c></a>", {},
                                     [&](std::string_view, std::string_view, std::string_view) {
                                       ++calls;
                                       return Status(fail("stop here"));
                                     });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "stop here");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace hollin::s3
