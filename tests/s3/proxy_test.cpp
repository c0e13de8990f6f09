/*
 * Checks that proxyThisRequest rewrites a request for a remote S3 server, passes the body across
 * and relays the answer. A fake client takes the place of the network: it keeps the outgoing
 * request and the body it drained, then returns a fixed 206 answer. The fixture installs that
 * client in the Larder and opens a server writer over a recording one, so a test can compare what
 * went out with what the caller received.
 */
#include "s3/proxy.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "s3/answers/server_writer.h"
#include "support/aws_chunked_bodies.h"
#include "support/recording_response_writer.h"
#include "support/string_reader.h"
#include "support/temp_dir.h"

namespace hollin::s3 {
namespace {

using hollin::testing::RecordingResponseWriter;
using hollin::testing::StringReader;

// Records what would go out and answers with a canned response.
class FakeClient final : public HttpClient {
 public:
  // Holds its reader as a member, so the reference from body() stays valid as long as the response
  // lives.
  class Response final : public IncomingResponse {
   public:
    explicit Response(std::string body) : reader_(std::move(body), 3) {}
    util::Reader& body() override { return reader_; }

   private:
    StringReader reader_;
  };

  // Drains the body before answering, in pieces of at most 7 bytes, so an 11 byte body takes
  // several reads. A read error ends the call without an answer but leaves the pieces read so far
  // in sentBody.
  Result<std::unique_ptr<IncomingResponse>> send(const OutgoingRequest& request) override {
    if (down) {
      return fail("connect 127.0.0.1:1: Connection refused");
    }
    // The copy holds only a pointer to the body, so the bytes have to be collected separately
    // below.
    sent = request;
    if (request.body != nullptr) {
      char buf[7];
      for (;;) {
        auto got = request.body->read(buf);
        if (!got) {
          return std::unexpected(got.error());
        }
        // A read of zero bytes marks the end of the body.
        if (*got == 0) {
          break;
        }
        sentBody.append(buf, *got);
      }
    }
    auto response = std::make_unique<Response>(answerBody);
    // 206 rather than 200, so a status that was merely defaulted would not pass for a relayed one.
    response->status = 206;
    response->headers.add("Content-Length", std::to_string(answerBody.size()));
    response->headers.add("ETag", "\"abc\"");
    response->headers.add("Connection", "keep-alive");
    response->headers.add("x-amz-request-id", "REMOTE");
    response->contentLength = static_cast<int64_t>(answerBody.size());
    return std::unique_ptr<IncomingResponse>(std::move(response));
  }

  bool down = false;
  OutgoingRequest sent;
  // Grows across calls to send(); a test that forwards twice has to clear it in between.
  std::string sentBody;
  std::string answerBody = "remote bytes";
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    larder_ = initLarderObject(temp_.path());
    // Shared with the Larder, so the test can still inspect the client after the proxy has used
    // it.
    client_ = std::make_shared<FakeClient>();
    larder_->proxyClient = client_;
  }

  // Opens a new server writer for each call and finishes it even when the proxy failed. inner_ is
  // not reset, so its record spans all calls of a test.
  Status forward(Request& request, const ChunkSigningInputs* signing = nullptr) {
    out_ = openServerWriter(*larder_, inner_);
    // Set before the proxy runs, so that the remote's own id has something to overwrite if it were
    // relayed.
    out_->headers().set("x-amz-request-id", "LOCAL");
    auto done = proxyThisRequest(*larder_, *out_, remote_, request.path, request, signing);
    finishServerWriter(*larder_, out_.get());
    return done;
  }

  hollin::testing::TempDir temp_;
  std::unique_ptr<Larder> larder_;
  std::shared_ptr<FakeClient> client_;
  accounts::Remote remote_{"http://remote.example:9000", "RACCESS", "RSECRET"};
  RecordingResponseWriter inner_;
  // Declared last, so it is destroyed before the Larder and the recorder it was opened with.
  std::unique_ptr<ServerWriter> out_;
};

TEST_F(ProxyTest, ForwardsWithoutTheCallersCredentialsAndRelaysTheAnswer) {
  Request request;
  request.method = "PUT";
  request.path = "/b/a key?#";
  // Holds query credentials in both signing styles next to partNumber and uploadId, which have to
  // survive.
  request.query = {{"X-Amz-Credential", {"mine"}}, {"X-Amz-Signature", {"sig"}},
                   {"AWSAccessKeyId", {"mine"}},   {"Signature", {"s"}},
                   {"partNumber", {"2"}},          {"uploadId", {"u"}}};
  request.headers.add("Authorization", "AWS4-HMAC-SHA256 Credential=mine");
  request.headers.add("Host", "front:1");
  request.headers.add("Connection", "keep-alive");
  request.headers.add("Transfer-Encoding", "chunked");
  request.headers.add("Content-Length", "5");
  request.headers.add("x-amz-meta-colour", "blue");
  request.headers.add("X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD");
  StringReader body("hello");
  request.body = &body;
  request.contentLength = 5;
  ASSERT_TRUE(forward(request));

  const OutgoingRequest& sent = client_->sent;
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.scheme, "http");
  EXPECT_EQ(sent.host, "remote.example:9000");
  EXPECT_TRUE(sent.target.starts_with("/b/a%20key%3F%23?")) << sent.target;
  // The new signature travels in the query and names the remote's access key instead of the
  // caller's.
  EXPECT_NE(sent.target.find("X-Amz-Credential=RACCESS%2F"), std::string::npos);
  EXPECT_NE(sent.target.find("partNumber=2"), std::string::npos);
  EXPECT_NE(sent.target.find("uploadId=u"), std::string::npos);
  // A new signature in hex cannot contain "mine" or start with "s", so these searches find only
  // leftovers from the caller.
  for (const char* gone : {"mine", "AWSAccessKeyId", "Signature=s"}) {
    EXPECT_EQ(sent.target.find(gone), std::string::npos) << gone;
  }
  // These belong to the caller's connection or signature. The body length is carried by
  // contentLength instead of a header.
  for (const char* gone :
       {"Authorization", "Host", "Connection", "Transfer-Encoding", "Content-Length"}) {
    EXPECT_FALSE(sent.headers.contains(gone)) << gone;
  }
  EXPECT_EQ(sent.headers.get("x-amz-meta-colour"), "blue");
  EXPECT_EQ(sent.contentLength, 5);
  EXPECT_EQ(client_->sentBody, "hello");

  EXPECT_EQ(inner_.status, 206);
  EXPECT_EQ(inner_.body, "remote bytes");
  EXPECT_EQ(inner_.headers().get("ETag"), "\"abc\"");
  EXPECT_FALSE(inner_.headers().contains("Connection"));
  EXPECT_EQ(inner_.headers().get("x-amz-request-id"), "LOCAL");
}

// The chunk framing is removed on the way, so the headers describing it must change too: the
// length becomes the decoded 6 + 5 = 11, aws-chunked leaves Content-Encoding while gzip stays, and
// the streaming hash marker becomes UNSIGNED-PAYLOAD.
TEST_F(ProxyTest, SignedChunkedBodyIsForwardedPlain) {
  const ChunkSigningInputs signing{std::string(32, 'k'), "20240506T070809Z",
                                   "20240506/ap-southeast-4/s3/aws4_request", std::string(64, '0')};
  Request request;
  request.method = "PUT";
  request.path = "/b/k";
  request.headers.add("X-Amz-Content-Sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
  request.headers.add("X-Amz-Decoded-Content-Length", "11");
  request.headers.add("Content-Encoding", "aws-chunked,gzip");
  StringReader body(hollin::testing::signedChunked(signing, {"hello ", "world"}));
  request.body = &body;
  // The framed length is unknown here, so 11 can only come from the decoded length header.
  request.contentLength = -1;
  ASSERT_TRUE(forward(request, &signing));
  EXPECT_EQ(client_->sentBody, "hello world");
  EXPECT_EQ(client_->sent.contentLength, 11);
  EXPECT_EQ(client_->sent.headers.get("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(client_->sent.headers.get("Content-Encoding"), "gzip");
  EXPECT_FALSE(client_->sent.headers.contains("x-amz-decoded-content-length"));

  // A forged chunk never reaches the remote whole.
  StringReader forged(hollin::testing::signedChunked(
      {std::string(32, 'x'), signing.timestamp, signing.scope, signing.seedSignature}, {"evil"}));
  // Signed with another key under the same timestamp, scope and seed signature.
  request.body = &forged;
  // Otherwise "hello world" from the first call would still be there.
  client_->sentBody.clear();
  EXPECT_FALSE(forward(request, &signing));
  // The fake keeps pieces read before an error, so an empty record shows that no byte was handed
  // over ahead of the signature check.
  EXPECT_EQ(client_->sentBody, "");
}

TEST_F(ProxyTest, FailuresBeforeAnyAnswer) {
  Request request;
  request.method = "GET";
  request.path = "/";
  EmptyBodyReader empty;
  request.body = &empty;
  client_->down = true;
  auto down = forward(request);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message,
            "Failed to forward request: connect 127.0.0.1:1: Connection refused");
  // The client is still down, so getting this message instead of the connection error shows that
  // the address is checked before sending.
  remote_.url.clear();
  auto none = forward(request);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "proxyThisRequest: No proxy url was given");
}

}  // namespace
}  // namespace hollin::s3
