/*
 * Pins the bytes of a successful XML answer, from its prologue and headers to the tags written
 * into it; a ServerWriter collects them and passes them to a recording writer when flushed.
 */
#include "s3/answers/s3_xml.h"

#include <gtest/gtest.h>

#include "s3/answers/server_writer.h"
#include "s3/larder.h"
#include "support/recording_response_writer.h"

namespace hollin::s3 {
namespace {

using testing::RecordingResponseWriter;

class S3XmlTest : public ::testing::Test {
 protected:
  std::unique_ptr<Larder> larder = initLarderObject("");
  RecordingResponseWriter inner;
  std::unique_ptr<ServerWriter> writer = openServerWriter(*larder, inner);
  Request request;
};

TEST_F(S3XmlTest, SuccessfulAnswerGolden) {
  // Has to come before the root element, since it writes the XML prologue along with setting the
  // type and region headers.
  beginS3SuccessfulXml(*larder, *writer, request);
  (void)writer->write(std::span<const char>("<ListAllMyBucketsResult>", 24));
  writeXmlTagString(*writer, "Name", "a&b");
  writeXmlTagInteger(*writer, "KeyCount", -15);
  writeXmlTagString(*writer, "Key", "caf\xC3\xA9<1>");
  (void)writer->write(std::span<const char>("</ListAllMyBucketsResult>", 25));
  finishServerWriter(*larder, writer.get());
  // A tag brings a line feed in front and none behind, which is why the closing root tag follows
  // the Key element directly.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult>\n<Name>a&amp;b</Name>"
      "\n<KeyCount>-15</KeyCount>\n<Key>caf\xC3\xA9&lt;1&gt;</Key></ListAllMyBucketsResult>";
  if (true) {
    EXPECT_EQ(inner.body, want);
    EXPECT_EQ(inner.status, 200);
    EXPECT_EQ(inner.headers().get("Content-Type"), "application/xml");
    EXPECT_EQ(inner.headers().get("x-amz-bucket-region"), "ap-southeast-4");
    EXPECT_EQ(inner.headers().get("Content-Length"), std::to_string(want.size()));
  }
}

TEST_F(S3XmlTest, KeepsStatusAlreadySet) {
  // The writer keeps its first status, so the 200 of a successful answer must not replace this
  // 206.
  writer->writeHeader(206);
  beginS3SuccessfulXml(*larder, *writer, request);
  writer->flush();
  if (true) {
    EXPECT_EQ(inner.status, 206);
  }
}

TEST_F(S3XmlTest, TagNamesAreEscapedToo) {
  writeXmlTagInteger(*writer, "a<b", 0);
  writer->flush();
  if (true) {
    EXPECT_EQ(inner.body, "\n<a&lt;b>0</a&lt;b>");
  }
}

}  // namespace
}  // namespace hollin::s3
