#include "s3/auth/signature.h"

#include <ctime>

#include <gtest/gtest.h>

#include "s3/larder.h"
#include "util/hex.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr int64_t kMay24th2013 = 1369353600;    // 20130524T000000Z
constexpr int64_t kMarch27th2007 = 1175024202;  // 19:36:42Z
constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (text[i] == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

Request makeRequest(std::string method, std::string_view target, std::string host,
                    std::vector<std::pair<std::string, std::string>> headers) {
  Request request;
  request.method = std::move(method);
  request.target = std::string(target);
  const size_t q = target.find('?');
  request.rawPath = std::string(target.substr(0, q));
  request.path = percentDecode(request.rawPath, false);
  if (q != std::string_view::npos) {
    request.rawQuery = std::string(target.substr(q + 1));
    for (const std::string& pair : util::split(request.rawQuery, "&")) {
      const size_t eq = pair.find('=');
      auto& values = request.query[percentDecode(pair.substr(0, eq), true)];
      if (eq != std::string::npos) {
        values.push_back(percentDecode(pair.substr(eq + 1), true));
      } else {
        values.push_back("");
      }
    }
  }
  request.host = std::move(host);
  for (auto& [name, value] : headers) {
    request.headers.add(name, value);
  }
  return request;
}

S3Result<SignatureInputs> inputsOf(const Request& request, int64_t now) {
  Larder larder;
  auto first = [&](std::string_view key) {
    auto it = request.query.find(std::string(key));
    return it == request.query.end() || it->second.empty() ? std::string() : it->second[0];
  };
  return getS3SignatureInputs(larder, request, request.headers.get("Authorization"),
                              first("AWSAccessKeyId"), first("X-Amz-Credential"), now);
}

// The example requests of AWS's public signature documentation; the expected signatures
// were computed independently with Python's hmac and hashlib.
struct KnownSignature {
  const char* name;
  Request request;
  const char* signature;
};

std::vector<KnownSignature> knownSignatures() {
  return {
      {"v4_get_with_range",
       makeRequest(
           "GET", "/test.txt", "examplebucket.s3.amazonaws.com",
           {{"Range", "bytes=0-9"},
            {"x-amz-content-sha256", kEmptySha256},
            {"x-amz-date", "20130524T000000Z"},
            {"Authorization",
             "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
             "aws4_request,SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
             "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"}}),
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"v4_put_with_body_hash",
       makeRequest(
           "PUT", "/test%24file.text", "examplebucket.s3.amazonaws.com",
           {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
            {"x-amz-date", "20130524T000000Z"},
            {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
            {"x-amz-content-sha256",
             "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
            {"Authorization",
             "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
             "aws4_request, SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;"
             "x-amz-storage-class, "
             "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"}}),
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"v4_presigned_get",
       makeRequest("GET",
                   "/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
                   "AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date="
                   "20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-"
                   "Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404",
                   "examplebucket.s3.amazonaws.com", {}),
       "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"},
      {"v2_header_get",
       makeRequest("GET", "/awsexamplebucket1/photos/puppy.jpg",
                   "awsexamplebucket1.s3.us-west-1.amazonaws.com",
                   {{"Date", "Tue, 27 Mar 2007 19:36:42 +0000"},
                    {"Authorization", "AWS AKIAIOSFODNN7EXAMPLE:qgk2+6Sv9/oM7G3qLEjTH1a1l1g="}}),
       "qgk2+6Sv9/oM7G3qLEjTH1a1l1g="},
  };
}

TEST(Signature, ReproducesKnownSignatures) {
  for (const KnownSignature& c : knownSignatures()) {
    SCOPED_TRACE(c.name);
    const bool v2 = std::string_view(c.name).starts_with("v2");
    auto inputs = inputsOf(c.request, (v2 ? kMarch27th2007 : kMay24th2013) + 60);
    ASSERT_TRUE(inputs.has_value()) << inputs.error().message;
    EXPECT_EQ(inputs->access, "AKIAIOSFODNN7EXAMPLE");
    EXPECT_EQ(inputs->reqSignature, c.signature);
    EXPECT_EQ(deriveS3Signature(kExampleSecret, inputs->stringToSign, inputs->credParts),
              c.signature);
  }
}

// Derived keys are kept per thread: each must still belong to its own secret and scope,
// also once more secrets and scopes have passed than are kept.
TEST(Signature, SigningKeysFollowSecretAndScope) {
  const std::vector<std::string> may24{"AKID", "20130524", "us-east-1", "s3", "aws4_request"};
  const util::Bytes example = deriveSigningKey(kExampleSecret, may24);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      auto scope = may24;
      scope[1] = "201306" + std::to_string(10 + i % 20);
      const util::Bytes other = deriveSigningKey("secret-" + std::to_string(i), scope);
      EXPECT_NE(other, example);
      EXPECT_EQ(other, deriveSigningKey("secret-" + std::to_string(i), scope));
    }
    EXPECT_EQ(deriveSigningKey(kExampleSecret, may24), example);
    auto tomorrow = may24;
    tomorrow[1] = "20130525";
    EXPECT_NE(deriveSigningKey(kExampleSecret, tomorrow), example);
    EXPECT_NE(deriveSigningKey(std::string(kExampleSecret) + "x", may24), example);
  }
}

TEST(Signature, CanonicalQueryEscaping) {
  QueryMap query{{"a b", {"x y"}},       {"path", {"a/b"}}, {"tilde", {"~ok"}},
                 {"name", {"\xC3\xA9"}}, {"uploads", {}},   {"X-Amz-Signature", {"dropped"}}};
  EXPECT_EQ(buildCanonicalQuery(query, "X-Amz-Signature"),
            "a+b=x%20y&name=%C3%A9&path=a%2Fb&tilde=~ok&uploads=");
  EXPECT_EQ(escapeS3Query("a b~/+\xC3\xA9"), "a%20b~%2F%2B%C3%A9");
}

TEST(Signature, EscapedPathKeepsValidClientEscaping) {
  Request request = makeRequest("GET", "/b/a%20b%2Bc", "h", {});
  EXPECT_EQ(escapedRequestPath(request), "/b/a%20b%2Bc");
  request.rawPath = "/b/not valid";
  request.path = "/b/a b+c";
  EXPECT_EQ(escapedRequestPath(request), "/b/a%20b+c");
}

// The client is told S3's code and words; the reason is for the log (detail).
TEST(Signature, RejectsMalformedAndStaleRequests) {
  struct Row {
    const char* name;
    Request request;
    int64_t now;
    S3ErrorCode code;
    const char* detail;
    std::vector<std::pair<std::string, std::string>> extra = {};
  };
  const Row rows[] = {
      {"v2_nothing_after_colon", makeRequest("GET", "/b", "h", {{"Authorization", "AWS AKID:"}}),
       kMay24th2013, S3ErrorCode::InvalidArgument, "Invalid SigV2 authorization header"},
      {"v4_without_signed_headers",
       makeRequest("GET", "/b", "h",
                   {{"Authorization",
                     "AWS4-HMAC-SHA256 Credential=a/b/c/s3/aws4_request, "
                     "Signature=00"}}),
       kMay24th2013, S3ErrorCode::AuthorizationHeaderMalformed,
       "Invalid SigV4 authorization header"},
      {"anonymous", makeRequest("GET", "/b", "h", {}), kMay24th2013,
       S3ErrorCode::AuthorizationQueryParametersError,
       "Date and Expires query parameters were missing"},
      {"presigned_v4_at_expiry",
       makeRequest("GET",
                   "/b?X-Amz-Credential=a%2F20130524%2Fr%2Fs3%2Faws4_request&X-Amz-Date="
                   "20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&"
                   "X-Amz-Signature=00",
                   "h", {}),
       kMay24th2013 + 86400,
       S3ErrorCode::AccessDenied,
       "Request has expired by 0 seconds",
       {{"X-Amz-Expires", "86400"},
        {"Expires", "2013-05-25T00:00:00Z"},
        {"ServerTime", "2013-05-25T00:00:00Z"}}},
      // Dated ahead, a URL would outlive the seven days it may claim.
      {"presigned_v4_dated_ahead",
       makeRequest("GET",
                   "/b?X-Amz-Credential=a%2F99991231%2Fr%2Fs3%2Faws4_request&X-Amz-Date="
                   "99991231T235959Z&X-Amz-Expires=604800&X-Amz-SignedHeaders=host&"
                   "X-Amz-Signature=00",
                   "h", {}),
       kMay24th2013,
       S3ErrorCode::RequestTimeTooSkewed,
       "Presigned request time \"99991231T235959Z\" is 252032947199 seconds ahead of the "
       "server's clock",
       {{"RequestTime", "99991231T235959Z"},
        {"ServerTime", "2013-05-24T00:00:00Z"},
        {"MaxAllowedSkewMilliseconds", "900000"}}},
      {"presigned_v4_sixteen_minutes_ahead",
       makeRequest("GET",
                   "/b?X-Amz-Credential=a%2F20130524%2Fr%2Fs3%2Faws4_request&X-Amz-Date="
                   "20130524T001600Z&X-Amz-Expires=60&X-Amz-SignedHeaders=host&"
                   "X-Amz-Signature=00",
                   "h", {}),
       kMay24th2013,
       S3ErrorCode::RequestTimeTooSkewed,
       "Presigned request time \"20130524T001600Z\" is 960 seconds ahead of the server's "
       "clock",
       {{"RequestTime", "20130524T001600Z"},
        {"ServerTime", "2013-05-24T00:00:00Z"},
        {"MaxAllowedSkewMilliseconds", "900000"}}},
      {"presigned_v2_expires_now",
       makeRequest("GET", "/b?AWSAccessKeyId=a&Signature=x&Expires=1369353600", "h", {}),
       kMay24th2013,
       S3ErrorCode::AccessDenied,
       "Request has expired by 0 seconds",
       {{"Expires", "2013-05-24T00:00:00Z"}, {"ServerTime", "2013-05-24T00:00:00Z"}}},
      {"presigned_v2_bad_expires",
       makeRequest("GET", "/b?AWSAccessKeyId=a&Signature=x&Expires=soon", "h", {}), kMay24th2013,
       S3ErrorCode::AccessDenied,
       "Invalid Expires query value \"soon\": not a whole number of seconds"},
      {"v4_header_replayed_later",
       makeRequest("GET", "/b", "h",
                   {{"X-Amz-Date", "20130524T000000Z"},
                    {"Authorization",
                     "AWS4-HMAC-SHA256 Credential=a/20130524/r/s3/aws4_request, "
                     "SignedHeaders=host, Signature=00"}}),
       kMay24th2013 + 16 * 60,
       S3ErrorCode::RequestTimeTooSkewed,
       "Request time \"20130524T000000Z\" is 960 seconds away from the server's clock",
       {{"RequestTime", "20130524T000000Z"},
        {"ServerTime", "2013-05-24T00:16:00Z"},
        {"MaxAllowedSkewMilliseconds", "900000"}}},
      {"v2_header_date_before_the_epoch",
       makeRequest(
           "GET", "/b", "h",
           {{"x-amz-date", "Tue, 07 Jul 1950 21:53:04 GMT"}, {"Authorization", "AWS AKID:c2ln"}}),
       kMay24th2013, S3ErrorCode::AccessDenied,
       "Request time \"Tue, 07 Jul 1950 21:53:04 GMT\" is missing or invalid"},
      {"v2_header_with_empty_amz_date",
       makeRequest("GET", "/b", "h",
                   {{"x-amz-date", ""},
                    {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                    {"Authorization", "AWS AKID:c2ln"}}),
       kMay24th2013, S3ErrorCode::AccessDenied, "Request time \"\" is missing or invalid"},
      {"v2_header_without_date",
       makeRequest("GET", "/b", "h", {{"Authorization", "AWS AKID:c2ln"}}), kMay24th2013,
       S3ErrorCode::AccessDenied, "Request time \"\" is missing or invalid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto inputs = inputsOf(row.request, row.now);
    ASSERT_FALSE(inputs.has_value());
    EXPECT_EQ(inputs.error().code, row.code);
    EXPECT_EQ(inputs.error().detail, row.detail);
    EXPECT_FALSE(inputs.error().message.empty());
    EXPECT_EQ(inputs.error().message.find(inputs.error().detail), std::string::npos);
    EXPECT_EQ(inputs.error().extra, row.extra);
  }
}

// Signers trim every signed header value and write each inner run of whitespace as one
// blank: a value with two blanks or a tab verifies only when the server does the same.
TEST(Signature, V4CanonicalHeaderValuesAreTrimmedAndCollapsed) {
  const auto signedWith = [](std::string value) {
    return makeRequest("PUT", "/b/k", "h",
                       {{"x-amz-date", "20130524T000000Z"},
                        {"x-amz-meta-note", value},
                        {"Authorization",
                         "AWS4-HMAC-SHA256 Credential=AKID/20130524/us-east-1/s3/aws4_request, "
                         "SignedHeaders=host;x-amz-date;x-amz-meta-note, Signature=00"}});
  };
  auto plain = inputsOf(signedWith("two spaces"), kMay24th2013);
  ASSERT_TRUE(plain.has_value());
  for (const char* value : {"two  spaces", "  two spaces ", "two\tspaces", "two \t spaces\t"}) {
    SCOPED_TRACE(value);
    auto inputs = inputsOf(signedWith(value), kMay24th2013);
    ASSERT_TRUE(inputs.has_value());
    EXPECT_EQ(inputs->stringToSign, plain->stringToSign);
  }
  auto other = inputsOf(signedWith("two spaces!"), kMay24th2013);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->stringToSign, plain->stringToSign);
}

TEST(Signature, CompactRequestTimesCountAsTimegmDoes) {
  struct Case {
    const char* text;
    int year, month, day, hour, minute, second;
  };
  // Days past a month's end and a leap second run on into the next month and minute.
  const Case cases[] = {
      {"19700101T000000Z", 1970, 1, 1, 0, 0, 0},
      {"20130524T000000Z", 2013, 5, 24, 0, 0, 0},
      {"20240229T235959Z", 2024, 2, 29, 23, 59, 59},
      {"20230229T120000Z", 2023, 2, 29, 12, 0, 0},
      {"20230431T000000Z", 2023, 4, 31, 0, 0, 0},
      {"20231231T235960Z", 2023, 12, 31, 23, 59, 60},
      {"19691231T235959Z", 1969, 12, 31, 23, 59, 59},
      {"21060207T062816Z", 2106, 2, 7, 6, 28, 16},
      {"99991231T235959Z", 9999, 12, 31, 23, 59, 59},
  };
  for (const Case& c : cases) {
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    auto parsed = parseRequestTime(c.text, true);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, static_cast<int64_t>(timegm(&tm))) << c.text;
  }
  for (const char* bad : {"20231301T000000Z", "20230100T000000Z", "20230101T240000Z",
                          "20230101T236000Z", "2023011T000000Z", "20230101 000000Z"}) {
    EXPECT_FALSE(parseRequestTime(bad, true)) << bad;
  }
}

TEST(Signature, PresignedV2AcceptsHexExpires) {
  Request request =
      makeRequest("GET", "/b?AWSAccessKeyId=a&Signature=x&Expires=0x7FFFFFFF", "h", {});
  auto inputs = inputsOf(request, kMay24th2013);
  ASSERT_TRUE(inputs.has_value()) << inputs.error().message;
  EXPECT_TRUE(inputs->stringToSign.find("\n0x7FFFFFFF\n") != std::string::npos);
}

TEST(Signature, V2JoinsRepeatedAmzHeaders) {
  Request request = makeRequest("PUT", "/b/k?uploads", "h",
                                {{"X-Amz-Meta-Tag", "one"}, {"x-amz-meta-tag", "two"}});
  EXPECT_EQ(buildStringToSignV2(Larder{}, request, "now"),
            "PUT\n\n\nnow\nx-amz-meta-tag:one,two\n/b/k?uploads");
}

TEST(Signature, V2ResourceCarriesTheSignedSubResourcesSortedAndDecoded) {
  struct Row {
    const char* target;
    const char* resource;
  };
  const Row rows[] = {
      {"/b/k?response-content-type=text%2Fplain&response-content-disposition=attachment%3B%20"
       "filename%3D%22a.txt%22&AWSAccessKeyId=a&Expires=1&Signature=x",
       "/b/k?response-content-disposition=attachment; filename=\"a.txt\""
       "&response-content-type=text/plain"},
      {"/b/k?uploadId=abc&partNumber=3", "/b/k?partNumber=3&uploadId=abc"},
      {"/b/k?uploads", "/b/k?uploads"},
      {"/b/k?uploads=", "/b/k?uploads="},
      {"/b/k?versionId=null&acl", "/b/k?acl&versionId=null"},
      {"/b/k?tagging&x-id=PutObjectTagging", "/b/k?tagging"},
      {"/b?list-type=2&prefix=a&delimiter=%2F", "/b"},
      // An operation's own sub-resource, signed by AWS SDKs as part of the path.
      {"/b/k?attributes", "/b/k?attributes"},
      {"/b/k?attributes&versionId=null&x-id=GetObjectAttributes", "/b/k?attributes&versionId=null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    Request request = makeRequest("GET", row.target, "h", {});
    EXPECT_EQ(buildStringToSignV2(Larder{}, request, "now"),
              std::string("GET\n\n\nnow\n") + row.resource);
  }
}

TEST(Signature, EmbeddedSignatureVerifiesUntilItExpires) {
  Larder larder;
  Request request = makeRequest("GET", "/bucket/a%20key?list-type=2&prefix=a+b", "", {});
  embedNewS3Signature(larder, request, "127.0.0.1:9000", "AKID", "secret", kMay24th2013);
  // What the receiver sees: the same request parsed again from its new target.
  Request received =
      makeRequest("GET", request.rawPath + "?" + request.rawQuery, "127.0.0.1:9000", {});
  auto inputs = inputsOf(received, kMay24th2013 + 86399);
  ASSERT_TRUE(inputs.has_value()) << inputs.error().message;
  EXPECT_EQ(inputs->access, "AKID");
  EXPECT_EQ(deriveS3Signature("secret", inputs->stringToSign, inputs->credParts),
            inputs->reqSignature);
  EXPECT_NE(deriveS3Signature("other", inputs->stringToSign, inputs->credParts),
            inputs->reqSignature);
  auto expired = inputsOf(received, kMay24th2013 + 86400);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().detail, "Request has expired by 0 seconds");
}

TEST(Signature, HeaderSignatureVerifiesHereAndCoversEveryStableHeader) {
  Larder larder;
  Request request = makeRequest("PUT", "/bucket/a%20key?partNumber=2&uploadId=u", "", {});
  request.headers.add("x-amz-meta-colour", "blue");
  request.headers.add("Content-Type", "text/plain");
  request.headers.add("X-Folded", "a  b");
  request.headers.add("X-Twice", "1");
  request.headers.add("x-twice", "2");
  const HeaderSignature made = signS3RequestHeaders(larder, request, "127.0.0.1:9000", "AKID",
                                                    "secret", kMay24th2013, kEmptySha256);
  EXPECT_EQ(request.headers.get("X-Amz-Date"), "20130524T000000Z");
  EXPECT_EQ(request.headers.get("X-Amz-Content-Sha256"), kEmptySha256);
  EXPECT_EQ(request.headers.get("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKID/20130524/ap-southeast-4/s3/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-colour, "
            "Signature=" +
                made.signature);
  EXPECT_EQ(made.scope, "20130524/ap-southeast-4/s3/aws4_request");
  EXPECT_EQ(request.rawQuery, "partNumber=2&uploadId=u");

  // What the receiver sees: the same request parsed again from its target and headers.
  const auto received = [&](std::string_view colour) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : request.headers.entries()) {
      headers.emplace_back(
          name, util::equalsIgnoreCase(name, "x-amz-meta-colour") ? std::string(colour) : value);
    }
    return makeRequest("PUT", request.rawPath + "?" + request.rawQuery, "127.0.0.1:9000", headers);
  };
  auto inputs = inputsOf(received("blue"), kMay24th2013 + 60);
  ASSERT_TRUE(inputs.has_value()) << inputs.error().message;
  EXPECT_EQ(deriveS3Signature("secret", inputs->stringToSign, inputs->credParts),
            inputs->reqSignature);
  EXPECT_EQ(util::encodeHex(made.signingKey),
            util::encodeHex(deriveSigningKey("secret", inputs->credParts)));
  auto changed = inputsOf(received("red"), kMay24th2013 + 60);
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(deriveS3Signature("secret", changed->stringToSign, changed->credParts),
            changed->reqSignature);
  // A header signature is no presigned URL: it is refused once the clock skew is past.
  EXPECT_FALSE(inputsOf(received("blue"), kMay24th2013 + 16 * 60).has_value());
}

}  // namespace
}  // namespace hollin::s3
