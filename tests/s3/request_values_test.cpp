#include "s3/request_values.h"

#include <gtest/gtest.h>

namespace hollin::s3 {
namespace {

TEST(ValidateBucketName, Lengths) {
  EXPECT_TRUE(validateBucketName("abc").has_value());
  EXPECT_TRUE(validateBucketName(std::string(63, 'a')).has_value());
  EXPECT_FALSE(validateBucketName(std::string(64, 'a')).has_value());
  EXPECT_FALSE(validateBucketName("a_b").has_value());
}

TEST(ValidateS3ItemCount, Table) {
  struct Case {
    const char* name;
    const char* text;
    int64_t maximum;
    int64_t want;  // -1: fails with message
    const char* message;
  };
  const Case cases[] = {
      {"empty_gives_maximum", "", 1000, 1000, ""},
      {"within", "5", 1000, 5, ""},
      {"above_maximum", "5000", 1000, 1000, ""},
      {"no_maximum", "5000", 0, 5000, ""},
      {"letters", "ten", 1000, -1, "Invalid MaxKeys parameter in ListObjects: \"ten\""},
      {"hex_is_not_decimal", "0x10", 1000, -1,
       "Invalid MaxKeys parameter in ListObjects: \"0x10\""},
      {"negative", "-3", 1000, -1, "MaxKeys parameter in ListObjects must not be negative: (-3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validateS3ItemCount(c.text, c.maximum, "ListObjects", "MaxKeys");
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value());
      if (!got) {
        EXPECT_EQ(got.error().message, c.message);
      }
    } else {
      EXPECT_TRUE(got.has_value());
      if (got) {
        EXPECT_EQ(*got, c.want);
      }
    }
  }
}

TEST(Getters, HeaderBoolIntAndFallback) {
  HeaderMap headers;
  headers.add("X-Flag", "TRUE");
  headers.add("X-Other", "yes");
  headers.add("X-Size", "0x10");
  headers.add("X-Bad", "12abc");
  QueryMap query{{"X-Size", {"7"}}, {"only-query", {"q"}}};
  HeaderGetter h(headers);
  QueryGetter q(query);
  EXPECT_TRUE(getHeaderBool(h, "x-flag"));
  EXPECT_FALSE(getHeaderBool(h, "X-Other"));
  EXPECT_FALSE(getHeaderBool(h, "missing"));
  EXPECT_EQ(getHeaderAsIntOr(h, "x-size", -1), 16);
  EXPECT_EQ(getHeaderAsIntOr(h, "X-Bad", -1), -1);
  EXPECT_EQ(getHeaderAsIntOr(h, "missing", 42), 42);
  EXPECT_EQ(retrieveFirstElseSecond(h, q, "X-Size"), "0x10");
  EXPECT_EQ(retrieveFirstElseSecond(h, q, "only-query"), "q");
  EXPECT_EQ(q.get("x-size"), "");  // query keys keep their case
}

TEST(GetS3SubResource, FirstQualifyingKeyLowerCased) {
  Request r;
  r.method = "GET";
  r.path = "/b";
  EXPECT_EQ(getS3SubResource(r, {{"Uploads", {""}}}), "uploads");
  EXPECT_EQ(getS3SubResource(r, {{"x-id", {""}}, {"Marker", {""}}, {"PartNumber", {""}}}), "");
  EXPECT_EQ(getS3SubResource(r, {{"other", {"v"}}}), "");
  EXPECT_EQ(getS3SubResource(r, {{"delete", {}}}), "delete");
  EXPECT_EQ(getS3SubResource(r, {{"bare", {""}}}), "bare");
}

// S3's own sub-resources are never taken for plain requests: also the names with "-", and
// also with a value; and they win over other bare keys.
TEST(GetS3SubResource, EveryNameS3DefinesIsOne) {
  Request r;
  for (const std::string_view name : s3SubResourceNames()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(getS3SubResource(r, {{std::string(name), {""}}}), name);
    EXPECT_EQ(getS3SubResource(r, {{std::string(name), {"v"}}}), name);
    EXPECT_EQ(getS3SubResource(r, {{"aaa", {""}}, {std::string(name), {""}}}), name);
  }
  EXPECT_EQ(getS3SubResource(r, {{"Legal-Hold", {""}}, {"versionId", {"v1"}}}), "legal-hold");
  EXPECT_EQ(getS3SubResource(r, {{"intelligent-tiering", {""}}, {"id", {"x"}}}),
            "intelligent-tiering");
}

}  // namespace
}  // namespace hollin::s3
