/*
 * Feeds parseCopySource a table of copy-source header values and checks that it either splits them
 * into bucket and key or refuses them as InvalidArgument. One loop serves both outcomes: an empty
 * bucket in the row selects the refusal branch, and the message piece is read only there.
 */
#include "s3/ops/object_copy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hollin::s3 {
namespace {

// The source is decoded and split, never cleaned as a path: a key that would name another
// one is refused, not taken for it.
TEST(ParseCopySource, DecodesAndSplits) {
  struct Row {
    const char* name;
    std::string header;
    std::string bucket;  // empty: refused with a message holding `message`
    std::string key;
    std::string message;
  };
  // Two escaped rows pin the order of the steps. A version query is recognised before decoding, so
  // %3F ends up inside the key, while the bucket is split off after decoding, so %2F counts as a
  // slash and the refusal names a part "..". In "b1//a/c" just the first slash separates, which
  // leaves the key "/a/c".
  const std::vector<Row> rows = {
      {"leading slash", "/b1/a/c", "b1", "a/c", ""},
      {"no leading slash", "b1/a/c", "b1", "a/c", ""},
      {"dot-dot refused", "/b1/a/b/../c", "", "", "has a part \"..\""},
      {"repeated slashes refused", "b1//a/c", "", "", "begins with \"/\""},
      {"dot refused", "b1/a/./c", "", "", "has a part \".\""},
      {"inner empty part refused", "b1/a//c", "", "", "empty part"},
      {"escapes decoded", "b1/a%20b%2B%25%3F%C3%BC", "b1", "a b+%?\xC3\xBC", ""},
      {"plus is a space", "b1/a+b", "b1", "a b", ""},
      {"malformed escape kept raw", "b1/100%", "b1", "100%", ""},
      {"null version accepted", "b1/k?versionId=null", "b1", "k", ""},
      {"escaped question mark is part of the key", "b1/k%3FversionId=null", "b1",
       "k?versionId=null", ""},
      {"other version refused", "b1/k?versionId=abc", "", "", "Invalid version id specified"},
      {"climbing refused", "/b1/../../other/x", "", "", "has a part \"..\""},
      {"escaped climbing refused", "..%2F..%2Facct%2Fb%2Fk", "", "", "has a part \"..\""},
      {"bucket alone", "b1", "", "", "Invalid bucket and key path \"b1\""},
      {"bucket and slash", "/b1/", "", "", "Invalid bucket and key path \"/b1/\""},
      {"dot-dot key", "/b1/..", "", "", "has a part \"..\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parseCopySource(row.header);
    if (row.bucket.empty()) {
      // Fatal, because the lines below read the error, which exists only when parsing failed.
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().code, S3ErrorCode::InvalidArgument);
      EXPECT_NE(parsed.error().message.find(row.message), std::string::npos)
          << parsed.error().message;
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->bucket, row.bucket);
    EXPECT_EQ(parsed->key, row.key);
  }
}

}  // namespace
}  // namespace hollin::s3
