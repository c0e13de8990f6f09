/*
 * Checks the functions that judge values taken from a request: bucket names, both for new buckets
 * and for those already in use, item counts, and the sub-resource picked from the query keys. They
 * are called directly with literal values, so no larder or server is needed and the tests share no
 * state. Where a value is refused, the error text is compared word for word, so rewording a
 * message breaks these tests too.
 */
#include "s3/request_values.h"

#include <gtest/gtest.h>

namespace hollin::s3 {
namespace {

// The longest accepted name has 63 characters; one more is refused. The underscore case shows that
// the characters count as well as the length.
TEST(ValidateBucketName, Lengths) {
  EXPECT_TRUE(validateBucketName("abc").has_value());
  EXPECT_TRUE(validateBucketName(std::string(63, 'a')).has_value());
  EXPECT_FALSE(validateBucketName(std::string(64, 'a')).has_value());
  EXPECT_FALSE(validateBucketName("a_b").has_value());
}

// New buckets follow S3's present rules; a name that broke none of the older ones stays
// addressable, so buckets made before keep working.
TEST(ValidateNewBucketName, S3RulesForNewNamesOnly) {
  struct Case {
    std::string name;
    const char* message;  // empty: may be created
    bool addressable;
  };
  const Case cases[] = {
      {"abc", "", true},
      {std::string(63, 'a'), "", true},
      {"my-bucket.2024", "", true},
      {"0start-and-end9", "", true},
      {"10.0.0", "", true},
      {"10.0.0.1.5", "", true},
      {"1.2.3.a", "", true},
      {"xn-abc", "", true},
      {"abc-s3alia", "", true},
      {"ab", "Bucket name must be at least 3 and at most 63 characters long", false},
      {std::string(64, 'a'), "Bucket name must be at least 3 and at most 63 characters long",
       false},
      {"My-Bucket", "Bucket name must contain only lowercase letters, numbers, hyphens and dots",
       false},
      {"a_b", "Bucket name must contain only lowercase letters, numbers, hyphens and dots", false},
      {"a..b", "Bucket name must not contain \"..\"", false},
      {"-abc", "Bucket name must begin and end with a letter or number", true},
      {"abc-", "Bucket name must begin and end with a letter or number", true},
      {".abc", "Bucket name must begin and end with a letter or number", true},
      {"abc.", "Bucket name must begin and end with a letter or number", true},
      {"a.-b", "Bucket name must not contain \".-\" or \"-.\"", true},
      {"a-.b", "Bucket name must not contain \".-\" or \"-.\"", true},
      {"192.168.5.4", "Bucket name must not be an IP address", true},
      {"999.1.1.1", "Bucket name must not be an IP address", true},
      {"xn--abc", "Bucket name must not begin with \"xn--\"", true},
      {"abc-s3alias", "Bucket name must not end with \"-s3alias\"", true},
      {"abc--ol-s3", "Bucket name must not end with \"--ol-s3\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status created = validateNewBucketName(c.name);
    // Going through string_view compares the text; comparing the const char* itself with a literal
    // would compare pointers.
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(created.has_value()) << created.error().message;
    } else {
      EXPECT_FALSE(created.has_value());
      // EXPECT_FALSE lets the test run on after a failure, so the error is read only if there is
      // one.
      if (!created) {
        EXPECT_EQ(created.error().message, c.message);
      }
    }
    // Checked for each row, whatever the first verdict: "-abc" may not be created but stays
    // addressable, while "ab" is refused by both functions.
    EXPECT_EQ(validateBucketName(c.name).has_value(), c.addressable);
  }
}

TEST(ValidateS3ItemCount, Table) {
  struct Case {
    const char* name;
    const char* text;
    int64_t maximum;
    int64_t want;  // -1: fails with message
    const char* message;
  };
  // A maximum caps the count without an error, so 5000 under 1000 gives 1000, and a maximum of 0
  // means no cap, so 5000 stays 5000. Text that is no plain decimal fails and is quoted in the
  // message; a negative number has a message of its own.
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

// A key without a value counts even when its name is unknown ("bare"), but an unknown key with a
// value does not. Marker, PartNumber and x-id are passed over although they are bare here.
TEST(GetS3SubResource, FirstQualifyingKeyLowerCased) {
  EXPECT_EQ(getS3SubResource({{"Uploads", {""}}}), "uploads");
  EXPECT_EQ(getS3SubResource({{"x-id", {""}}, {"Marker", {""}}, {"PartNumber", {""}}}), "");
  EXPECT_EQ(getS3SubResource({{"other", {"v"}}}), "");
  EXPECT_EQ(getS3SubResource({{"delete", {}}}), "delete");
  EXPECT_EQ(getS3SubResource({{"bare", {""}}}), "bare");
}

// S3's own sub-resources are never taken for plain requests: also the names with "-", and
// also with a value; and they win over other bare keys.
TEST(GetS3SubResource, EveryNameS3DefinesIsOne) {
  for (const std::string_view name : s3SubResourceNames()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(getS3SubResource({{std::string(name), {""}}}), name);
    EXPECT_EQ(getS3SubResource({{std::string(name), {"v"}}}), name);
    // The key "aaa" would qualify by itself, as "bare" does above, so this fails if the first bare
    // key were taken before looking for S3's own names.
    EXPECT_EQ(getS3SubResource({{"aaa", {""}}, {std::string(name), {""}}}), name);
  }
  EXPECT_EQ(getS3SubResource({{"Legal-Hold", {""}}, {"versionId", {"v1"}}}), "legal-hold");
  EXPECT_EQ(getS3SubResource({{"intelligent-tiering", {""}}, {"id", {"x"}}}),
            "intelligent-tiering");
}

}  // namespace
}  // namespace hollin::s3
