/*
 * Follows a bucket's CORS configuration through its life: it is parsed from XML, written back as
 * XML or as a JSON record, stored as a file in the bucket folder, matched against a request and
 * turned into answer headers. Most tests share one two-rule document, so what the parser yields is
 * what the matching, header and storage tests work on. Errors come in two kinds, S3 codes for a
 * document sent by a client and errno values for a damaged record.
 */
#include "s3/ops/cors_rules.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace hollin::s3 {
namespace {

// The first rule fills every member the tests look at; the second has just an origin and a method,
// which shows the defaults.
constexpr std::string_view kTwoRules =
    "<CORSConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
    "<CORSRule><ID>web</ID><AllowedOrigin>https://*.example.test</AllowedOrigin>"
    "<AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</AllowedMethod>"
    "<AllowedHeader>x-amz-*</AllowedHeader><AllowedHeader>Content-Type</AllowedHeader>"
    "<ExposeHeader>ETag</ExposeHeader><MaxAgeSeconds>600</MaxAgeSeconds></CORSRule>"
    "<CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>HEAD</AllowedMethod></CORSRule>"
    "</CORSConfiguration>";

TEST(Cors, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // The star stands for any run of characters, including none, and the text before and after it
  // must match without overlapping. "ab*ba" therefore needs at least four characters, and "aba"
  // fails although it both starts with "ab" and ends with "ba". A pattern without a star must
  // equal the whole text.
  const Case cases[] = {
      {"*", "https://a.test", true},
      {"https://*.example.test", "https://app.example.test", true},
      {"https://*.example.test", "https://.example.test", true},
      {"https://*.example.test", "http://app.example.test", false},
      {"https://*.example.test", "https://example.test", false},
      {"https://a.test", "https://a.test", true},
      {"https://a.test", "https://a.test.evil", false},
      {"x-amz-*", "x-amz-date", true},
      {"ab*ba", "aba", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(corsWildcardMatch(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

TEST(Cors, ParsesRulesAndWritesThemBack) {
  auto config = parseCorsXml(kTwoRules);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  ASSERT_EQ(config->rules.size(), 2u);
  const CorsRule& web = config->rules[0];
  EXPECT_EQ(web.id, "web");
  EXPECT_EQ(web.allowedMethods, (std::vector<std::string>{"GET", "PUT"}));
  EXPECT_EQ(web.allowedHeaders, (std::vector<std::string>{"x-amz-*", "Content-Type"}));
  EXPECT_EQ(web.exposeHeaders, (std::vector<std::string>{"ETag"}));
  EXPECT_EQ(web.maxAgeSeconds, 600);
  // -1 marks a rule without MaxAgeSeconds, so that 0 remains usable as a real value.
  EXPECT_EQ(config->rules[1].maxAgeSeconds, -1);
  auto withPrologue =
      parseCorsXml("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + std::string(kTwoRules));
  ASSERT_TRUE(withPrologue.has_value()) << withPrologue.error().message;
  EXPECT_EQ(withPrologue->rules.size(), 2u);

  // Each round trip is compared in the other format, so a member lost by one writer shows up as a
  // difference.
  auto again = parseCorsXml(corsToXml(*config));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(corsToJson(*again), corsToJson(*config));
  auto fromRecord = corsFromJson(corsToJson(*config));
  ASSERT_TRUE(fromRecord.has_value());
  EXPECT_EQ(corsToXml(*fromRecord), corsToXml(*config));
}

TEST(Cors, RefusesBadDocuments) {
  // Wraps the members in a single rule, so each case below differs only in what that rule holds.
  auto rule = [](std::string inner) {
    return "<CORSConfiguration><CORSRule>" + inner + "</CORSRule></CORSConfiguration>";
  };
  struct Case {
    const char* name;
    std::string xml;
    S3ErrorCode code;
  };
  // Two kinds of refusal: a document that cannot be read or has no rule is MalformedXML, while a
  // readable rule with a missing or unacceptable member is InvalidRequest. A max age of -1 is
  // refused here even though the parsed rule uses that number for "not set"; otherwise a client
  // could send the marker as a value.
  const Case cases[] = {
      {"empty", "", S3ErrorCode::MalformedXML},
      {"no rules", "<CORSConfiguration></CORSConfiguration>", S3ErrorCode::MalformedXML},
      {"unclosed", "<CORSConfiguration><CORSRule>", S3ErrorCode::MalformedXML},
      {"no origin", rule("<AllowedMethod>GET</AllowedMethod>"), S3ErrorCode::InvalidRequest},
      {"no method", rule("<AllowedOrigin>*</AllowedOrigin>"), S3ErrorCode::InvalidRequest},
      {"unknown method",
       rule("<AllowedOrigin>*</AllowedOrigin><AllowedMethod>PATCH</AllowedMethod>"),
       S3ErrorCode::InvalidRequest},
      {"two wildcards in origin",
       rule("<AllowedOrigin>https://*.*.test</AllowedOrigin><AllowedMethod>GET</AllowedMethod>"),
       S3ErrorCode::InvalidRequest},
      {"two wildcards in header",
       rule("<AllowedOrigin>*</AllowedOrigin><AllowedMethod>GET</AllowedMethod>"
            "<AllowedHeader>*-*</AllowedHeader>"),
       S3ErrorCode::InvalidRequest},
      {"negative max age",
       rule("<AllowedOrigin>*</AllowedOrigin><AllowedMethod>GET</AllowedMethod>"
            "<MaxAgeSeconds>-1</MaxAgeSeconds>"),
       S3ErrorCode::InvalidRequest},
  };
  for (const Case& c : cases) {
    auto parsed = parseCorsXml(c.xml);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().code, c.code) << c.name << ": " << parsed.error().message;
  }
}

TEST(Cors, MatchesOriginMethodAndEveryRequestedHeader) {
  auto config = parseCorsXml(kTwoRules);
  ASSERT_TRUE(config.has_value());
  struct Case {
    const char* name;
    const char* origin;
    const char* method;
    std::vector<std::string> headers;
    int rule;  // index, -1: none
  };
  // One rule has to accept the origin, the method and all requested headers together. "x-amz-date"
  // passes through "x-amz-*", but "range" fits no pattern, so the whole rule fails. From
  // elsewhere.test, GET finds nothing: the first rule has the method but not the origin, the
  // second the origin but not the method.
  const Case cases[] = {
      {"origin and method", "https://app.example.test", "GET", {}, 0},
      {"allowed headers without case",
       "https://app.example.test",
       "PUT",
       {"x-amz-date", "content-type"},
       0},
      {"one header not allowed", "https://app.example.test", "PUT", {"x-amz-date", "range"}, -1},
      {"method of no rule", "https://app.example.test", "DELETE", {}, -1},
      {"other origin, second rule", "https://elsewhere.test", "HEAD", {}, 1},
      {"other origin, first rule's method", "https://elsewhere.test", "GET", {}, -1},
      {"method compared with case", "https://app.example.test", "get", {}, -1},
  };
  for (const Case& c : cases) {
    const CorsRule* rule = matchCorsRule(*config, c.origin, c.method, c.headers);
    // The result points into config->rules, so subtracting the start of the vector gives the
    // rule's index. The pointer is good only while config lives and its rules are not changed.
    EXPECT_EQ(rule == nullptr ? -1 : static_cast<int>(rule - config->rules.data()), c.rule)
        << c.name;
  }
  // Names come out in lower case, the form the matching cases above use for requested headers;
  // empty pieces are dropped.
  EXPECT_EQ(splitHeaderList(" X-Amz-Date ,Content-Type,, "),
            (std::vector<std::string>{"x-amz-date", "content-type"}));
}

TEST(Cors, AnswerHeaders) {
  auto config = parseCorsXml(kTwoRules);
  ASSERT_TRUE(config.has_value());
  HeaderMap named;
  addCorsAnswerHeaders(named, config->rules[0], "https://app.example.test");
  // The caller's own origin is sent back, not the pattern with the star, which a browser would not
  // accept as a match.
  EXPECT_EQ(named.get("Access-Control-Allow-Origin"), "https://app.example.test");
  EXPECT_EQ(named.get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(named.get("Access-Control-Allow-Methods"), "GET, PUT");
  EXPECT_EQ(named.get("Access-Control-Expose-Headers"), "ETag");
  EXPECT_EQ(named.get("Access-Control-Max-Age"), "600");
  // The answer depends on the Origin header, so caches must not reuse it for another origin.
  EXPECT_TRUE(named.get("Vary").starts_with("Origin"));
  HeaderMap any;
  addCorsAnswerHeaders(any, config->rules[1], "https://elsewhere.test");
  // A rule for any origin answers with a plain star. Browsers reject a star together with
  // credentials, so that header has to be absent, and the unset max age of -1 must not be sent
  // either.
  EXPECT_EQ(any.get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(any.contains("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(any.contains("Access-Control-Max-Age"));
}

TEST(Cors, RecordFileBesideTheLayers) {
  testing::TempDir bucket;
  auto none = loadBucketCors(bucket.path());
  // The result has two levels: the outer one says whether reading worked, the inner one whether a
  // record exists. A bucket without a file is thus a success holding nothing, and removing the
  // absent record succeeds too.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(removeBucketCors(bucket.path()).has_value());

  auto config = parseCorsXml(kTwoRules);
  ASSERT_TRUE(config.has_value());
  ASSERT_TRUE(storeBucketCors(bucket.path(), *config).has_value());
  EXPECT_TRUE(std::filesystem::exists(bucket / std::string(kCorsFileName)));
  auto loaded = loadBucketCors(bucket.path());
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(corsToJson(**loaded), corsToJson(*config));

  ASSERT_TRUE(removeBucketCors(bucket.path()).has_value());
  auto removed = loadBucketCors(bucket.path());
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(removed->has_value());

  // A damaged record must be an error; reading it as "no configuration" would hide the damage.
  std::ofstream(bucket / std::string(kCorsFileName)) << "{not json";
  EXPECT_FALSE(loadBucketCors(bucket.path()).has_value());
}

TEST(Cors, DamagedRecordNumbersAreRefusedNotConverted) {
  struct Case {
    const char* name;
    const char* maxAge;  // the member's JSON text
    std::optional<int64_t> read;
  };
  // Only whole numbers from -1 up to the int64 maximum are taken. 1.5 is refused rather than cut
  // to 1, and 18446744073709551615 is 2^64 - 1, which would become -1, the "not set" marker, if it
  // were simply converted to int64.
  const Case cases[] = {
      {"not_set", "-1", -1},
      {"seconds", "600", 600},
      {"largest", "9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"float_out_of_range", "9.8e80", std::nullopt},
      {"negative_float_out_of_range", "-9.8e80", std::nullopt},
      {"fraction", "1.5", std::nullopt},
      {"unsigned_beyond_int64", "18446744073709551615", std::nullopt},
      {"below_not_set", "-2", std::nullopt},
      {"text", "\"600\"", std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The row's text is pasted in without quotes, so "600" gives a JSON number and only the last
    // row, which brings its own quotes, gives a string.
    auto config =
        corsFromJson(std::string(R"({"rules":[{"allowed-methods":["GET"],)") +
                     R"("allowed-origins":["*"],"max-age-seconds":)" + row.maxAge + "}]}");
    ASSERT_EQ(config.has_value(), row.read.has_value());
    if (row.read) {
      EXPECT_EQ(config->rules.at(0).maxAgeSeconds, *row.read);
    } else {
      EXPECT_EQ(config.error().code, EINVAL);
    }
  }
}

}  // namespace
}  // namespace hollin::s3
