#include "s3/auth/post_policy.h"

#include <gtest/gtest.h>

#include "util/base64.h"

namespace hollin::s3 {
namespace {

constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

std::string encode(std::string_view json) { return util::encodeBase64(json); }

TEST(PostPolicy, DecodesExpirationAndConditions) {
  auto policy = decodePostPolicy(encode(
      R"({"expiration":"2027-01-15T08:00:00.000Z","conditions":[{"bucket":"b"},)"
      R"(["starts-with","$Key","up/"],["content-length-range",1,"10"],["EQ","$x-amz-date","d"]]})"));
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ(policy->expiration, kNow);
  ASSERT_EQ(policy->conditions.size(), 4u);
  EXPECT_EQ(policy->conditions[0].field, "bucket");
  EXPECT_EQ(policy->conditions[1].kind, PolicyCondition::Kind::StartsWith);
  EXPECT_EQ(policy->conditions[1].field, "key");
  EXPECT_EQ(policy->conditions[2].kind, PolicyCondition::Kind::LengthRange);
  EXPECT_EQ(policy->conditions[2].max, 10);
  EXPECT_EQ(policy->conditions[3].kind, PolicyCondition::Kind::Equals);
}

TEST(PostPolicy, MalformedPoliciesAreInvalidDocuments) {
  const char* documents[] = {
      "not json",
      R"(["a"])",
      R"({"conditions":[]})",
      R"({"expiration":"tomorrow","conditions":[]})",
      R"({"expiration":"2027-01-15T08:00:00Z"})",
      R"({"expiration":"2027-01-15T08:00:00Z","conditions":[["eq","key","v"]]})",
      R"({"expiration":"2027-01-15T08:00:00Z","conditions":[["like","$key","v"]]})",
      R"({"expiration":"2027-01-15T08:00:00Z","conditions":[["eq","$key"]]})",
      R"({"expiration":"2027-01-15T08:00:00Z","conditions":[["content-length-range",5,1]]})",
      R"({"expiration":"2027-01-15T08:00:00Z","conditions":[{"key":1}]})",
      R"({"expiration":"2027-01-15T08:00:00Z","conditions":["key"]})",
      R"({"expiration":"2027-01-15T08:00:00Z","conditions":[{}]})",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    auto policy = decodePostPolicy(encode(document));
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().code, S3ErrorCode::InvalidPolicyDocument);
  }
  EXPECT_FALSE(decodePostPolicy("%%%"));
}

TEST(PostPolicy, ConditionsAgainstFields) {
  const FormFields base = {
      {"key", "up/${filename}"}, {"content-type", "image/png"}, {"x-amz-meta-tag", "t"},
      {"policy", "..."},         {"x-amz-signature", "..."},    {"x-ignore-me", "anything"},
  };
  const std::string covering =
      R"(["starts-with","$key","up/"],["starts-with","$Content-Type","image/"],)"
      R"(["eq","$x-amz-meta-tag","t"])";
  struct Case {
    const char* what;
    std::string conditions;
    FormFields extra;
    int64_t expires;
    bool allowed;
    std::string message;  // part of the refusal's message
  };
  const Case cases[] = {
      {"all covered", covering, {}, kNow + 60, true, ""},
      {"expired", covering, {}, kNow, false, "Policy expired."},
      {"wrong prefix",
       R"(["starts-with","$key","down/"],)" + covering.substr(29),
       {},
       kNow + 60,
       false,
       "Policy Condition failed: [\"starts-with\",\"$key\",\"down/\"]"},
      {"field without condition",
       R"(["starts-with","$key","up/"],["eq","$x-amz-meta-tag","t"])",
       {},
       kNow + 60,
       false,
       "Extra input fields: content-type"},
      {"bucket from the request", covering + R"(,{"bucket":"photos"})", {}, kNow + 60, true, ""},
      {"other bucket",
       covering + R"(,{"bucket":"other"})",
       {},
       kNow + 60,
       false,
       "Policy Condition failed"},
      {"missing field is empty",
       covering + R"(,["starts-with","$success_action_status",""])",
       {},
       kNow + 60,
       true,
       ""},
      {"eq on a missing field",
       covering + R"(,["eq","$acl","private"])",
       {},
       kNow + 60,
       false,
       "Policy Condition failed"},
      {"each content type",
       covering,
       {{"content-type", "image/png, text/html"}},
       kNow + 60,
       false,
       "Policy Condition failed"},
      {"eq is exact",
       covering,
       {{"x-amz-meta-tag", "T"}},
       kNow + 60,
       false,
       "Policy Condition failed"},
      {"checksums of the file need no condition",
       covering,
       {{"x-amz-checksum-sha256", "aTL9MeXa9HObn6eP93eygxsJlcwdCwCTysgGAZAgE7w="},
        {"x-amz-checksum-algorithm", "SHA256"}},
       kNow + 60,
       true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expiration =
        c.expires == kNow ? "2027-01-15T08:00:00Z" : "2027-01-15T08:01:00Z";
    auto policy = decodePostPolicy(
        encode(R"({"expiration":")" + expiration + R"(","conditions":[)" + c.conditions + "]}"));
    ASSERT_TRUE(policy) << policy.error().message;
    FormFields fields = base;
    for (const auto& [name, value] : c.extra) {
      fields[name] = value;
    }
    auto checked = checkPostPolicy(*policy, fields, "photos", kNow);
    EXPECT_EQ(checked.has_value(), c.allowed);
    if (!checked) {
      EXPECT_EQ(checked.error().code, S3ErrorCode::AccessDenied);
      EXPECT_NE(checked.error().message.find(c.message), std::string::npos)
          << checked.error().message;
    }
  }
}

TEST(PostPolicy, LengthRangesNarrowEachOther) {
  auto policy = decodePostPolicy(
      encode(R"({"expiration":"2027-01-15T09:00:00Z","conditions":[["content-length-range",2,100],)"
             R"(["content-length-range",10,50]]})"));
  ASSERT_TRUE(policy);
  auto range = checkPostPolicy(*policy, {}, "b", kNow);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->min, 10);
  EXPECT_EQ(range->max, 50);
  auto none = decodePostPolicy(encode(R"({"expiration":"2027-01-15T09:00:00Z","conditions":[]})"));
  ASSERT_TRUE(none);
  auto whole = checkPostPolicy(*none, {}, "b", kNow);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->min, 0);
  EXPECT_EQ(whole->max, std::numeric_limits<int64_t>::max());
}

TEST(PostPolicy, Iso8601Times) {
  EXPECT_EQ(parseIso8601Utc("2027-01-15T08:00:00Z"), kNow);
  EXPECT_EQ(parseIso8601Utc("2027-01-15T08:00:00.123Z"), kNow);
  for (const char* bad : {"2027-01-15 08:00:00Z", "2027-01-15T08:00:00", "2027-13-15T08:00:00Z",
                          "2027-01-15T08:00:00.Z", "2027-01-15T08:00:00+01:00", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseIso8601Utc(bad));
  }
}

}  // namespace
}  // namespace hollin::s3
