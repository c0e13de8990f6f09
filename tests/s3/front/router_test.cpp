/*
 * Checks the statuses and documents sent for requests whose account is already known, from the
 * choice of operation to the finished answer. Each test passes an account and a request to
 * serveAs, which runs serveS3ForAccount behind a ServerWriter and turns a returned error into an
 * error document. The result lands in one CaptureWriter shared through the fixture, so a test that
 * sends several requests replaces it before each. Most bodies are compared byte for byte.
 */
#include "s3/front/router.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "s3/answers/s3_errors.h"
#include "s3/answers/server_writer.h"
#include "support/logging_larder.h"

namespace hollin::s3 {
namespace {

Request makeRequest(std::string method, std::string path, QueryMap query = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawPath = r.path;
  r.query = std::move(query);
  return r;
}

// Collects what the ServerWriter finally sends; can fail its first headers() call to stand in
// for an operation that throws.
class CaptureWriter final : public ResponseWriter {
 public:
  HeaderMap& headers() override {
    // The flag is cleared before the throw, so just one call fails and the later calls that write
    // the 500 answer get their headers.
    if (throwOnce) {
      throwOnce = false;
      throw std::out_of_range("map::at");
    }
    return headerMap;
  }
  void writeHeader(int s) override {
    // The first status wins, as a response has one status line; 0 means that none has been set
    // yet.
    if (status == 0) {
      status = s;
    }
  }
  Result<size_t> write(std::span<const char> data) override {
    // A body written without a status implies 200, so a missing writeHeader shows up as 200 and
    // not as 0.
    if (status == 0) {
      status = 200;
    }
    body.append(data.data(), data.size());
    return data.size();
  }

  HeaderMap headerMap;
  int status = 0;
  std::string body;
  bool throwOnce = false;
};

// A body that must not be read.
class RefusingReader final : public util::Reader {
 public:
  Result<size_t> read(std::span<char>) override {
    // Marks the test as failed even if the code under test swallows the error returned below.
    ADD_FAILURE() << "the body was read";
    return fail("read");
  }
};

class RouterAnswers : public ::testing::Test {
 protected:
  // The caller holds its own copy of the account, and answerS3Error borrows a raw pointer to it,
  // so the caller must live until the error has been written. That happens before
  // finishServerWriter, so success and failure leave through the same writer.
  void serveAs(const accounts::LarderAccess& account, Request request) {
    auto out = openServerWriter(*larder_, inner_);
    Caller caller;
    caller.account = std::make_shared<const accounts::LarderAccess>(account);
    // Answered as the front door answers a failure.
    if (auto done = serveS3ForAccount(*larder_, *out, caller, request); !done) {
      answerS3Error(*larder_, caller.account.get(), *out, request, request.operation, done.error());
    }
    finishServerWriter(*larder_, out.get());
  }

  testing::LoggingLarder logging_;
  // A reference to the pointer that logging_ owns, so logging_ has to be declared before it.
  std::unique_ptr<Larder>& larder_ = logging_.larder;
  CaptureWriter inner_;
  accounts::LarderAccess account_ = [] {
    accounts::LarderAccess account;
    account.access = "AKIDEXAMPLE";
    account.secret = "secret";
    return account;
  }();
};

// Ends with a newline that counts in the exact body comparisons below.
constexpr std::string_view kPrologue = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

TEST_F(RouterAnswers, LocationOfAMissingBucketIsNoSuchBucket) {
  serveAs(account_, makeRequest("GET", "/no-such-bkt", {{"location", {""}}}));
  EXPECT_EQ(inner_.status, 404);
  EXPECT_NE(inner_.body.find("<Code>NoSuchBucket</Code>"), std::string::npos) << inner_.body;
}

TEST_F(RouterAnswers, LocationOnAnObject) {
  for (const char* path : {"/bkt/some/key"}) {
    SCOPED_TRACE(path);
    inner_ = CaptureWriter();
    serveAs(account_, makeRequest("GET", path, {{"location", {""}}}));
    EXPECT_EQ(inner_.status, 200);
    EXPECT_EQ(inner_.headers().get("Content-Type"), "application/xml");
    EXPECT_EQ(inner_.headers().get("x-amz-bucket-region"), "ap-southeast-4");
    // The prologue already ends in a newline, so the one added here expects an empty line before
    // the root element. The versioning answer has no such line.
    EXPECT_EQ(inner_.body,
              std::string(kPrologue) + "\n<LocationConstraint>ap-southeast-4</LocationConstraint>");
  }
}

TEST_F(RouterAnswers, VersioningIsNeverEnabled) {
  serveAs(account_, makeRequest("GET", "/bkt", {{"versioning", {""}}}));
  EXPECT_EQ(inner_.status, 200);
  EXPECT_EQ(inner_.body,
            std::string(kPrologue) + "<VersioningConfiguration></VersioningConfiguration>");
}

TEST_F(RouterAnswers, RefusalsAnswerTheirErrorDocuments) {
  struct Case {
    const char* name;
    Request request;
    bool readonly;
    int status;
    std::string body;
  };
  // Each row continues this text from inside the Code element. The expected documents have no
  // RequestId or HostId, unlike those answered through the front door.
  const std::string doc = std::string(kPrologue) + "<Error>\n<Code>";
  Request publicAcl = makeRequest("PUT", "/bkt/k", {{"acl", {""}}});
  publicAcl.headers.add("x-amz-acl", "public-read");
  Request lockedPut = makeRequest("PUT", "/bkt/k");
  lockedPut.headers.add("X-Amz-Object-Lock-Mode", "GOVERNANCE");
  lockedPut.headers.add("x-amz-object-lock-retain-until-date", "2030-01-01T00:00:00Z");
  Request lockedBucket = makeRequest("PUT", "/bkt");
  lockedBucket.headers.add("x-amz-bucket-object-lock-enabled", "True");
  // Refused on what they declare: their bodies are never read.
  RefusingReader unread;
  Request hugePut = makeRequest("PUT", "/bkt/k");
  // The limit is 5368709120 bytes, 5 times 1024 cubed, so this length is refused as soon as it is
  // declared.
  hugePut.contentLength = 6000000000;
  // The copies of this request in the table keep the same raw pointer, so the reader has to
  // outlive the loop.
  hugePut.body = &unread;
  Request hugeChunkedPart =
      makeRequest("PUT", "/bkt/k", {{"partNumber", {"1"}}, {"uploadId", {"u1"}}});
  hugeChunkedPart.contentLength = 100;
  // The content length of 100 is far below the limit, but the decoded length is 5368709120 plus
  // one byte. The refusal must therefore judge the decoded length, and report it as ProposedSize.
  hugeChunkedPart.headers.add("x-amz-decoded-content-length", "5368709121");
  hugeChunkedPart.body = &unread;
  const Case cases[] = {
      {"acl", publicAcl, false, 400,
       doc + "AccessControlListNotSupported</Code>\n<Resource>/bkt/k</Resource>\n<Message>only "
             "the owner's full control can be granted</Message></Error>"},
      {"policy", makeRequest("PUT", "/bkt", {{"policy", {""}}}), false, 403,
       doc + "AccessDenied</Code>\n<Resource>/bkt</Resource>\n<Message>Access "
             "Denied</Message></Error>"},
      {"readonly_put", makeRequest("PUT", "/bkt/k"), true, 405,
       doc + "MethodNotAllowed</Code>\n<Resource>/bkt/k</Resource>\n<Message>The specified "
             "method is not allowed against this resource.</Message></Error>"},
      {"bad_bucket", makeRequest("GET", "/ab"), false, 400,
       doc + "InvalidBucketName</Code>\n<Resource>/ab</Resource>\n<Message>Bucket name must be "
             "at least 3 and at most 63 characters long</Message></Error>"},
      {"not_implemented", makeRequest("GET", "/bkt", {{"analytics", {""}}}), false, 501,
       doc + "NotImplemented</Code>\n<Resource>/bkt</Resource>\n<Message>unsupported bucket GET "
             "endpoint \"analytics\"</Message></Error>"},
      {"object_lock_header", lockedPut, false, 400,
       doc + "InvalidRequest</Code>\n<Resource>/bkt/k</Resource>\n<Message>Bucket is missing "
             "Object Lock Configuration</Message></Error>"},
      {"bucket_with_object_lock", lockedBucket, false, 501,
       doc + "NotImplemented</Code>\n<Resource>/bkt</Resource>\n<Message>Object lock is not "
             "supported: x-amz-bucket-object-lock-enabled</Message></Error>"},
      {"put_above_five_gib", hugePut, false, 400,
       doc + "EntityTooLarge</Code>\n<Resource>/bkt/k</Resource>\n<Message>Your proposed upload "
             "exceeds the maximum allowed object size.</Message>\n<ProposedSize>6000000000"
             "</ProposedSize>\n<MaxSizeAllowed>5368709120</MaxSizeAllowed></Error>"},
      {"aws_chunked_part_above_five_gib", hugeChunkedPart, false, 400,
       doc + "EntityTooLarge</Code>\n<Resource>/bkt/k</Resource>\n<Message>Your proposed upload "
             "exceeds the maximum allowed object size.</Message>\n<ProposedSize>5368709121"
             "</ProposedSize>\n<MaxSizeAllowed>5368709120</MaxSizeAllowed></Error>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inner_ = CaptureWriter();
    accounts::LarderAccess account = account_;
    // The table changes nothing else in the account, so the 405 of the readonly_put row comes from
    // this flag.
    account.readonly = c.readonly;
    serveAs(account, c.request);
    EXPECT_EQ(inner_.status, c.status);
    EXPECT_EQ(inner_.body, c.body);
  }
}

// A server-level request of no S3 operation once answered an empty 200, as if it had been
// done; it is NotImplemented, naming its method and sub-resource.
TEST_F(RouterAnswers, ServerLevelRequestOfNoOperationIsNotImplemented) {
  // GET is left out because GET / lists the buckets. HEAD expects the whole document as well,
  // since CaptureWriter keeps whatever bytes it is handed, whatever the method.
  for (const char* method : {"PUT", "DELETE", "HEAD"}) {
    SCOPED_TRACE(method);
    inner_ = CaptureWriter();
    serveAs(account_, makeRequest(method, "/"));
    EXPECT_EQ(inner_.status, 501);
    // The quotes at the end stay empty because these requests name no sub-resource.
    const std::string message =
        std::string("Unsupported server-level S3 method ") + method + " \"\"";
    EXPECT_EQ(inner_.body, std::string(kPrologue) +
                               "<Error>\n<Code>NotImplemented</Code>\n<Resource>/</Resource>\n"
                               "<Message>" +
                               message + "</Message></Error>");
  }
}

// The client learns that something failed, never where: the failure and its source position
// go to the log.
TEST_F(RouterAnswers, ExceptionInsideAnOperationBecomesInternalError) {
  inner_.throwOnce = true;  // beginS3SuccessfulXml's first header access throws
  serveAs(account_, makeRequest("GET", "/bkt", {{"versioning", {""}}}));
  EXPECT_EQ(inner_.status, 500);
  EXPECT_EQ(inner_.body, std::string(kPrologue) +
                             "<Error>\n<Code>InternalError</Code>\n<Resource>/bkt</Resource>\n"
                             "<Message>We encountered an internal error. Please try again."
                             "</Message></Error>");
  // Both streams are joined, so the test does not depend on which of them the logger writes to.
  const std::string logged = logging_.out() + logging_.err();
  EXPECT_NE(logged.find("500 InternalError: error: error: map::at @ "), std::string::npos)
      << logged;
  // Only the file name and colon are matched, so the test survives edits that move the code to
  // another line.
  EXPECT_NE(logged.find("router.cpp:"), std::string::npos) << logged;
}

}  // namespace
}  // namespace hollin::s3
