#include "s3/front/serve_http.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "s3/answers/server_writer.h"
#include "s3/auth/credential_cache.h"
#include "support/file_text.h"
#include "support/logging_larder.h"
#include "support/recording_response_writer.h"

namespace hollin::s3 {
namespace {

using hollin::testing::RecordingResponseWriter;

Request makeRequest(std::string method, std::string path, QueryMap query = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawPath = r.path;
  r.query = std::move(query);
  return r;
}

constexpr std::string_view kPrologue = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

class FrontDoor : public ::testing::Test {
 protected:
  // The in-process entry: the signed-request door and the answer point.
  void serveUnsigned(Request request) {
    auto out = openServerWriter(*larder_, inner_);
    handleS3(*larder_, *out, request);
    finishServerWriter(*larder_, out.get());
  }
  // The server's entry, every door.
  void serveHttp(Request request) {
    EmptyBodyReader empty;
    request.body = &empty;
    larder_->serveHttp(inner_, request);
  }

  testing::LoggingLarder logging_;
  std::unique_ptr<Larder>& larder_ = logging_.larder;
  RecordingResponseWriter inner_;
};

TEST_F(FrontDoor, AnonymousRequestsAreDeniedAndMalformedSignaturesRefused) {
  Request signedBadly = makeRequest("GET", "/bkt/k");
  signedBadly.headers.add("Authorization", "AWS4-HMAC-SHA256 Credential=nobody/x");
  struct Row {
    Request request;
    int status;
    std::string code;
    std::string message;
  };
  const Row rows[] = {
      {makeRequest("GET", "/bkt/k"), 403, "AccessDenied", "Access Denied"},
      {signedBadly, 400, "AuthorizationHeaderMalformed",
       "The authorization header is malformed; the authorization header requires three "
       "components: Credential, SignedHeaders, and Signature."}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    inner_ = RecordingResponseWriter();
    serveUnsigned(row.request);
    EXPECT_EQ(inner_.status, row.status);
    const std::string id(inner_.headerMap.get("x-amz-request-id"));
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(inner_.headerMap.get("x-amz-id-2"), id);
    EXPECT_EQ(inner_.body, std::string(kPrologue) + "<Error>\n<Code>" + row.code +
                               "</Code>\n<Resource>/bkt/k</Resource>\n<Message>" + row.message +
                               "</Message>\n<RequestId>" + id + "</RequestId>\n<HostId>" + id +
                               "</HostId></Error>");
  }
}

// Each request comes in by one door, chosen once from what it carries: the operator
// endpoints and the reload answer as they always did, a preflight from the bucket's rules, a
// request without credentials that a publication takes from its folder, and everything else
// by the signed-request door; the S3 doors name the request and answer failures with a
// document.
TEST_F(FrontDoor, EachRequestComesInByOneDoor) {
  const std::filesystem::path web = logging_.dir.path() + "/web";
  testing::writeText((web / "index.html").string(), "home");
  larder_->zpool = logging_.dir.path() + "/store";
  larder_->shouldUseFolderAsPool = true;
  std::filesystem::create_directories(larder_->zpool);
  auto publications = std::make_shared<PublicationsMap>();
  (*publications)[""] = std::make_shared<const accounts::Publication>(
      accounts::Publication{"", "", web.string(), {}});
  larder_->credentials.install(
      {std::make_shared<CredsCacheMap>(), std::make_shared<AccountCacheMap>(), publications});

  serveHttp(makeRequest("GET", "/-/healthz"));
  EXPECT_EQ(inner_.status, 200);
  EXPECT_EQ(inner_.body, "ok\n");
  EXPECT_FALSE(inner_.headerMap.contains("x-amz-request-id"));

  inner_ = RecordingResponseWriter();
  Request reload = makeRequest("POST", "/");
  reload.headers.add("larder-action", "invalidate");
  serveHttp(reload);
  EXPECT_EQ(inner_.body, "");
  EXPECT_FALSE(inner_.headerMap.contains("x-amz-request-id"));

  inner_ = RecordingResponseWriter();
  serveHttp(makeRequest("OPTIONS", "/bkt/k"));
  EXPECT_EQ(inner_.status, 400);
  EXPECT_NE(inner_.body.find("<Code>InvalidRequest</Code>"), std::string::npos) << inner_.body;
  EXPECT_EQ(inner_.headerMap.get("x-amz-request-id").size(), 16u);

  inner_ = RecordingResponseWriter();
  serveHttp(makeRequest("GET", "/index.html"));
  EXPECT_EQ(inner_.status, 200);
  EXPECT_EQ(inner_.body, "home");

  // Credentials take the request past the publication, to the signed-request door.
  inner_ = RecordingResponseWriter();
  Request presigned = makeRequest("GET", "/index.html", {{"AWSAccessKeyId", {"nobody"}}});
  serveHttp(presigned);
  EXPECT_EQ(inner_.status, 403);
  EXPECT_NE(inner_.body.find("<Code>AccessDenied</Code>"), std::string::npos) << inner_.body;
}

}  // namespace
}  // namespace hollin::s3
