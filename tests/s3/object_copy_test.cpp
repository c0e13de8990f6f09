/*
 * Checks how parseCopySource turns a copy source header into a bucket and a key, or refuses it
 * with InvalidArgument. A table gives header texts with the expected parts; an empty bucket marks
 * a row that must be refused.
 */
#include "s3/ops/object_copy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hollin::s3 {
namespace {

TEST(ParseCopySource, DecodesCleansAndSplits) {
  struct Row {
    const char* name;
    std::string header;
    std::string bucket;  // empty: refused with `message`
    std::string key;
    std::string message;
  };
  // The order of steps shows in the rows. The version query is split off before decoding, so "%3F"
  // stays in the key while "?" ends it. Dots are resolved after decoding, so
  // "..%2F..%2Facct%2Fb%2Fk" becomes "/acct/b/k" and then bucket "acct" with key "b/k". The
  // refusal messages quote the path after this cleaning.
  const std::vector<Row> rows = {
      {"leading slash", "/b1/a/c", "b1", "a/c", ""},
      {"no leading slash", "b1/a/c", "b1", "a/c", ""},
      {"dot-dot resolved", "/b1/a/b/../c", "b1", "a/c", ""},
      {"repeated slashes and dots", "b1//a/./c", "b1", "a/c", ""},
      {"escapes decoded", "b1/a%20b%2B%25%3F%C3%BC", "b1", "a b+%?\xC3\xBC", ""},
      {"plus is a space", "b1/a+b", "b1", "a b", ""},
      {"malformed escape kept raw", "b1/100%", "b1", "100%", ""},
      {"null version accepted", "b1/k?versionId=null", "b1", "k", ""},
      {"escaped question mark is part of the key", "b1/k%3FversionId=null", "b1",
       "k?versionId=null", ""},
      {"other version refused", "b1/k?versionId=abc", "", "", "Invalid version id specified"},
      {"climbing stops at the root", "/b1/../../other/x", "other", "x", ""},
      {"escaped climbing stops there too", "..%2F..%2Facct%2Fb%2Fk", "acct", "b/k", ""},
      {"bucket alone", "b1", "", "", "Invalid bucket and key path \"/b1\""},
      {"nothing left", "/b1/..", "", "", "Invalid bucket and key path \"/\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parseCopySource(row.header);
    if (row.bucket.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().code, S3ErrorCode::InvalidArgument);
      EXPECT_EQ(parsed.error().message, row.message);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->bucket, row.bucket);
    EXPECT_EQ(parsed->key, row.key);
  }
}

}  // namespace
}  // namespace hollin::s3
