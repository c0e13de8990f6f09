#include "s3/auth/authentication.h"

#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "accounts/credential_file.h"
#include "s3/auth/credential_cache.h"
#include "support/folder_store_test.h"

namespace hollin::s3 {
namespace {

namespace fs = std::filesystem;

// A folder store whose credential file holds three records for one access key.
class AuthenticationTest : public testing::FolderStoreTest {
 protected:
  AuthenticationTest() : FolderStoreTest("shared") {}
  void SetUp() override {
    FolderStoreTest::SetUp();
    fs::create_directories(root_ / "hollin");
    util::Json all = util::Json::object();
    for (const char* secret : {"secret-a", "secret-b", "secret-c"}) {
      all[accounts::deriveHollinKey("shared", secret)] = {{"access", "shared"}, {"secret", secret}};
    }
    if (auto stored = accounts::queryStoreAllCreds(*larder_, all); !stored) {
      FAIL() << stored.error().message;
    }
  }
};

const std::vector<std::string> kV4Parts = {"shared", "20240506", "ap-southeast-4", "s3",
                                           "aws4_request"};

TEST_F(AuthenticationTest, EachSecretOfOneAccessKeyAuthenticatesAsItsOwnRecord) {
  const std::string stringToSign = "GET\n\n\n1715000000\n/bucket";
  for (const auto& credParts : {std::vector<std::string>{}, kV4Parts}) {
    for (const char* secret : {"secret-c", "secret-a", "secret-b"}) {
      SCOPED_TRACE(std::string(secret) + (credParts.empty() ? " v2" : " v4"));
      const std::string signature = deriveS3Signature(secret, stringToSign, credParts);
      auto account = determineS3SecretKey(*larder_, credParts, "shared", stringToSign, signature);
      if (!account) {
        ADD_FAILURE() << account.error().message;
      } else {
        EXPECT_EQ((*account)->secret, secret);
      }
    }
  }
}

TEST_F(AuthenticationTest, WrongSignatureOrUnknownKeyFails) {
  const std::string stringToSign = "GET\n\n\n1715000000\n/bucket";
  struct Case {
    const char* name;
    const char* access;
    const char* signingSecret;
    const char* message;
    S3ErrorCode code;  // a known key that did not sign it, or a key no account has
  };
  const std::string credentialKey = accounts::deriveHollinKey("shared", "secret-b");
  for (const Case& c :
       {Case{"wrong_secret", "shared", "other", "Credential lookup failed for key \"shared\"",
             S3ErrorCode::SignatureDoesNotMatch},
        Case{"unknown_access", "nobody", "secret-a", "Credential lookup failed for key \"nobody\"",
             S3ErrorCode::InvalidAccessKeyId},
        Case{"credential_key_wrong_secret", credentialKey.c_str(), "other", nullptr,
             S3ErrorCode::SignatureDoesNotMatch}}) {
    SCOPED_TRACE(c.name);
    const std::string signature = deriveS3Signature(c.signingSecret, stringToSign, {});
    auto account = determineS3SecretKey(*larder_, {}, c.access, stringToSign, signature);
    if (account) {
      ADD_FAILURE() << "authenticated as " << (*account)->secret;
    } else {
      EXPECT_EQ(account.error().code, c.code);
      if (c.message != nullptr) {
        EXPECT_EQ(account.error().detail, c.message);
      }
    }
  }
}

TEST_F(AuthenticationTest, CredentialKeyAsAccessKeyNamesItsRecord) {
  const std::string key = accounts::deriveHollinKey("shared", "secret-b");
  const std::string stringToSign = "PUT\n\n\n1715000000\n/bucket";
  const std::string signature = deriveS3Signature("secret-b", stringToSign, {});
  auto account = determineS3SecretKey(*larder_, {}, "junk:" + key, stringToSign, signature);
  if (!account) {
    FAIL() << account.error().message;
  }
  EXPECT_EQ((*account)->secret, "secret-b");
}

// A signature whose pieces are missing is refused; the reason the log gets names the
// Authorization header with its signature redacted, as a log never holds a signature.
TEST_F(AuthenticationTest, MalformedSignatureReasonHoldsNoSignature) {
  const std::string signature(64, 'f');
  char now[20];
  const std::time_t seconds = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::strftime(now, sizeof now, "%Y%m%dT%H%M%SZ", &utc);
  Request request;
  request.method = "GET";
  request.path = request.rawPath = "/bkt/k";
  request.headers.add("X-Amz-Date", now);
  request.headers.add("Authorization",
                      "AWS4-HMAC-SHA256 Credential=/20240506/ap-southeast-4/s3/aws4_request, "
                      "SignedHeaders=host;x-amz-date, Signature=" +
                          signature);
  auto caller = authenticate(*larder_, request);
  ASSERT_FALSE(caller);
  EXPECT_EQ(caller.error().code, S3ErrorCode::AuthorizationHeaderMalformed);
  EXPECT_EQ(caller.error().detail,
            "Invalid authorization header \"AWS4-HMAC-SHA256 Credential=/20240506/ap-southeast-4/"
            "s3/aws4_request, SignedHeaders=host;x-amz-date, Signature=REDACTED\" @ GET /bkt/k");
  EXPECT_EQ(caller.error().detail.find(signature), std::string::npos);
}

}  // namespace
}  // namespace hollin::s3
