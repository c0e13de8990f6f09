/*
 * Checks how a request is passed on to a remote S3 server and how the answer comes back. The
 * fixture's forward method opens a writer over a recording one, calls proxyThisRequest and
 * finishes the writer; FakeClient takes the place of the network, keeping the outgoing request and
 * the body bytes it read. Tests then compare three things: what was sent, what the caller
 * received, and the error if there was one. For signed chunked bodies, remoteChunkSigning and
 * dechunk play the remote and verify the new signatures with the proxy's secret.
 */
#include "s3/front/proxy.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "s3/answers/server_writer.h"
#include "s3/auth/signature.h"
#include "support/aws_chunked_bodies.h"
#include "support/recording_response_writer.h"
#include "support/string_reader.h"
#include "support/temp_dir.h"
#include "util/digest.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

using hollin::testing::RecordingResponseWriter;
using hollin::testing::StringReader;

// Records what would go out and answers with a canned response.
class FakeClient final : public HttpClient {
 public:
  class Response final : public IncomingResponse {
   public:
    // Pieces of 3 bytes make the relay of the 12-byte default answer take several reads.
    explicit Response(std::string body) : reader_(std::move(body), 3) {}
    util::Reader& body() override { return reader_; }

   private:
    StringReader reader_;
  };

  Result<std::unique_ptr<IncomingResponse>> send(const OutgoingRequest& request) override {
    // Returns before anything is recorded, so sent and sentBody keep what an earlier call left in
    // them.
    if (down) {
      return fail("connect 127.0.0.1:1: Connection refused");
    }
    // Copied before the body is read, so its headers and length are those settled in advance. The
    // body itself is used up by the loop below, and tests look at sentBody instead.
    sent = request;
    if (request.body != nullptr) {
      char buf[7];
      for (;;) {
        auto got = request.body->read(buf);
        if (!got) {
          // A failing body fails the whole send with the body's own error. The forged chunk test
          // depends on this path.
          return std::unexpected(got.error());
        }
        if (*got == 0) {
          break;
        }
        sentBody.append(buf, *got);
      }
    }
    auto response = std::make_unique<Response>(answerBody);
    // 206 rather than a plain 200, so that a relayed status can be told from a default one. The
    // Connection and x-amz-request-id headers below are there to be held back from the caller.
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
  // Grows from one send to the next, so a test that forwards more than once has to clear it before
  // comparing.
  std::string sentBody;
  std::string answerBody = "remote bytes";
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    larder_ = initLarderObject(temp_.path());
    client_ = std::make_shared<FakeClient>();
    // The test and the Larder share the client, which lets a test change its behaviour and read
    // its records after a call.
    larder_->proxyClient = client_;
  }

  S3Status forward(Request& request, const ChunkSigningInputs* signing = nullptr) {
    // Each call opens a new writer, but over the same inner_, which therefore carries over what
    // earlier calls wrote to it.
    out_ = openServerWriter(*larder_, inner_);
    // Set before proxying, as the front's own id that the remote's must not replace.
    out_->headers().set("x-amz-request-id", "LOCAL");
    auto done = proxyThisRequest(*larder_, *out_, remote_, request.path, request, signing);
    // Runs after a failure as well, and before the tests look at inner_.
    finishServerWriter(*larder_, out_.get());
    return done;
  }

  // The order matters on destruction, which goes backwards: out_ goes before the inner_ and
  // larder_ it was opened on, and temp_ goes last.
  hollin::testing::TempDir temp_;
  std::unique_ptr<Larder> larder_;
  std::shared_ptr<FakeClient> client_;
  accounts::Remote remote_{"http://remote.example:9000", "RACCESS", "RSECRET"};
  RecordingResponseWriter inner_;
  std::unique_ptr<ServerWriter> out_;
};

TEST_F(ProxyTest, ForwardsWithoutTheCallersCredentialsAndRelaysTheAnswer) {
  Request request;
  request.method = "PUT";
  request.path = "/b/a key?#";
  // Holds signing parameters of both the X-Amz kind and the older AWSAccessKeyId kind. All four
  // must go, while partNumber and uploadId belong to the operation and must stay.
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
  // The path is encoded again for the wire: the space becomes %20, ? becomes %3F and # becomes
  // %23, while the slashes stay. Left bare, the ? would start the query too early.
  EXPECT_EQ(sent.target, "/b/a%20key%3F%23?partNumber=2&uploadId=u");
  // These describe the caller's own connection. Host and length travel in the host and
  // contentLength fields of the outgoing request instead.
  for (const char* gone : {"Host", "Connection", "Transfer-Encoding", "Content-Length"}) {
    EXPECT_FALSE(sent.headers.contains(gone)) << gone;
  }
  // Signed in the header with the proxy's keys, covering every header forwarded.
  EXPECT_TRUE(sent.headers.get("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=RACCESS/"))
      << sent.headers.get("Authorization");
  // The host is signed although it is not among the headers, and the names stand in sorted order.
  // The dropped headers must not be listed, or the remote would look for them in vain.
  EXPECT_NE(sent.headers.get("Authorization")
                .find(", SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-meta-colour, "),
            std::string::npos)
      << sent.headers.get("Authorization");
  EXPECT_EQ(sent.headers.get("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(sent.headers.get("x-amz-meta-colour"), "blue");
  EXPECT_EQ(sent.contentLength, 5);
  EXPECT_EQ(client_->sentBody, "hello");

  EXPECT_EQ(inner_.status, 206);
  EXPECT_EQ(inner_.body, "remote bytes");
  EXPECT_EQ(inner_.headers().get("ETag"), "\"abc\"");
  EXPECT_FALSE(inner_.headers().contains("Connection"));
  EXPECT_EQ(inner_.headers().get("x-amz-request-id"), "LOCAL");
}

// The chunk signing inputs a remote derives from a forwarded request's Authorization.
ChunkSigningInputs remoteChunkSigning(const OutgoingRequest& sent, std::string_view secret) {
  const std::string auth(sent.headers.get("Authorization"));
  // 11 is the length of "Credential=". The value up to the first comma is the access key followed
  // by the scope, separated by slashes.
  const size_t credential = auth.find("Credential=") + 11;
  const std::string scopeWithAccess = auth.substr(credential, auth.find(',') - credential);
  const std::vector<std::string> parts = util::split(scopeWithAccess, "/");
  const util::Bytes key = deriveSigningKey(secret, parts);
  // The scope is what follows the first slash, without the access key. The request's own
  // signature, after the 10 characters of "Signature=", seeds the chain of chunk signatures.
  return ChunkSigningInputs{std::string(key.begin(), key.end()),
                            std::string(sent.headers.get("X-Amz-Date")),
                            scopeWithAccess.substr(scopeWithAccess.find('/') + 1),
                            auth.substr(auth.find("Signature=") + 10)};
}

// A refusal comes back as text starting with "refused: ", and bytes decoded before it are dropped,
// so a partly valid body cannot pass for a whole one.
std::string dechunk(const std::string& body, std::optional<ChunkSigningInputs> signing) {
  AwsDechunker dechunker(std::move(signing));
  // Pieces of 5 bytes split chunk headers and signatures across reads.
  StringReader raw(body, 5);
  std::string out;
  char buf[4096];
  for (;;) {
    auto got = dechunker.read(raw, buf);
    if (!got) {
      return "refused: " + got.error().message;
    }
    if (*got == 0) {
      return out;
    }
    out.append(buf, *got);
  }
}

TEST_F(ProxyTest, SignedChunkedBodyIsSignedAgainForTheRemote) {
  const ChunkSigningInputs signing{std::string(32, 'k'), "20240506T070809Z",
                                   "20240506/ap-southeast-4/s3/aws4_request", std::string(64, '0')};
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  };
  // Only the joined bytes are compared later, so the remote may get them in other chunks than the
  // client's. The last row sends 70000 + 80000 = 150000 bytes, and the empty one has no data
  // chunks at all.
  const Case cases[] = {
      {"two_small_chunks", {"hello ", "world"}},
      {"empty_body", {}},
      {"more_than_two_signed_chunks", {std::string(70000, 'a'), std::string(80000, 'b')}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::string plain;
    for (const std::string& chunk : row.chunks) {
      plain += chunk;
    }
    Request request;
    request.method = "PUT";
    request.path = "/b/k";
    request.headers.add("X-Amz-Content-Sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
    request.headers.add("X-Amz-Decoded-Content-Length", std::to_string(plain.size()));
    request.headers.add("Content-Encoding", "aws-chunked,gzip");
    StringReader body(hollin::testing::signedChunked(signing, row.chunks));
    request.body = &body;
    // The raw length is unknown here, and the decoded length comes from the header above.
    request.contentLength = -1;
    client_->sentBody.clear();
    ASSERT_TRUE(forward(request, &signing));
    const OutgoingRequest& sent = client_->sent;
    // The length was recorded before the body was read, so it had to be worked out beforehand,
    // chunk framing included, and must match the bytes that followed.
    EXPECT_EQ(sent.contentLength, static_cast<int64_t>(client_->sentBody.size()));
    EXPECT_EQ(sent.headers.get("x-amz-content-sha256"), "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
    EXPECT_EQ(sent.headers.get("Content-Encoding"), "aws-chunked,gzip");
    EXPECT_EQ(sent.headers.get("x-amz-decoded-content-length"), std::to_string(plain.size()));
    // The remote's own check of the chain, with the proxy's secret, gives the bytes back.
    EXPECT_EQ(dechunk(client_->sentBody, remoteChunkSigning(sent, "RSECRET")), plain);
    // The wrong secret must fail, which shows that the check above really depends on the proxy's
    // key.
    EXPECT_TRUE(
        dechunk(client_->sentBody, remoteChunkSigning(sent, "other")).starts_with("refused: "));
  }

  // A forged chunk never reaches the remote.
  Request request;
  request.method = "PUT";
  request.path = "/b/k";
  request.headers.add("X-Amz-Content-Sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
  request.headers.add("X-Amz-Decoded-Content-Length", "4");
  // Signed with a key of x characters where signing holds k characters. Timestamp, scope and seed
  // are the same, so the key alone makes the chunk signature wrong.
  StringReader forged(hollin::testing::signedChunked(
      {std::string(32, 'x'), signing.timestamp, signing.scope, signing.seedSignature}, {"evil"}));
  request.body = &forged;
  request.contentLength = -1;
  client_->sentBody.clear();
  auto refused = forward(request, &signing);
  ASSERT_FALSE(refused);
  // The body is at fault, not the remote.
  EXPECT_EQ(refused.error().code, S3ErrorCode::SignatureDoesNotMatch);
  // Not even the framing of a first chunk may have gone out: the signature is checked before the
  // bytes are handed on.
  EXPECT_EQ(client_->sentBody, "");
}

TEST_F(ProxyTest, PayloadHashIsWhatTheClientVouchedFor) {
  const std::string bodyHash = util::getSha256HexString("hello");
  struct Case {
    const char* name;
    std::string clientHash;  // empty: none sent (version 2, presigned)
    std::string body;
    std::string forwarded;
  };
  // A hash or UNSIGNED-PAYLOAD from the client is passed on as it is. Without one, a body goes out
  // as UNSIGNED-PAYLOAD, while an empty body gets the hash of the empty string, which needs no
  // reading.
  const Case cases[] = {
      {"hash_of_the_body", bodyHash, "hello", bodyHash},
      {"unsigned_payload", "UNSIGNED-PAYLOAD", "hello", "UNSIGNED-PAYLOAD"},
      {"none_with_a_body", "", "hello", "UNSIGNED-PAYLOAD"},
      {"none_without_a_body", "", "", util::getSha256HexString("")},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Request request;
    request.method = row.body.empty() ? "GET" : "PUT";
    request.path = "/b/k";
    // Both are presigning parameters, so the target expected below is the bare path without a
    // question mark.
    request.query = {{"X-Amz-Date", {"20240506T070809Z"}}, {"X-Amz-Expires", {"86400"}}};
    if (!row.clientHash.empty()) {
      request.headers.add("X-Amz-Content-Sha256", row.clientHash);
    }
    StringReader body(row.body);
    request.body = &body;
    request.contentLength = static_cast<int64_t>(row.body.size());
    ASSERT_TRUE(forward(request));
    EXPECT_EQ(client_->sent.headers.get("x-amz-content-sha256"), row.forwarded);
    EXPECT_EQ(client_->sent.target, "/b/k");
    // One value exactly: the forwarded hash replaces the client's header and is not added beside
    // it.
    EXPECT_EQ(client_->sent.headers.values("x-amz-content-sha256").size(), 1u);
  }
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
  // A remote out of reach is a gateway's failure (502), not the caller's credentials.
  EXPECT_EQ(down.error().code, S3ErrorCode::BadGateway);
  // The client is still down, so getting this message instead of the connection error shows that
  // the missing url is caught before any send.
  remote_.url.clear();
  auto none = forward(request);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "proxyThisRequest: No proxy url was given");
}

}  // namespace
}  // namespace hollin::s3
