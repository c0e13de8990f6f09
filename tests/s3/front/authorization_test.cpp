/*
 * Checks who may do what before an operation runs: makeRequest builds a request, routeS3 turns it
 * into a route, and authorize judges both together with a Caller. A table puts read and write
 * routes to a read-only account and then to an ordinary one, so that a refusal can be traced to
 * the readonly flag. The other tests cover callers without an account, ACL headers, and
 * authorizeForwarding, which decides from caller and request without a route.
 */
#include "s3/front/authorization.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace hollin::s3 {
namespace {

Request makeRequest(std::string method, std::string path, QueryMap query = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  // Copied from r.path, because the parameter path has been moved from by now.
  r.rawPath = r.path;
  r.query = std::move(query);
  return r;
}

// The two kinds of caller differ in the readonly flag alone, and no signature is made or checked.
Caller signedBy(bool readonly) {
  accounts::LarderAccess account;
  account.access = "AKIDEXAMPLE";
  account.secret = "secret";
  account.readonly = readonly;
  Caller caller;
  caller.account = std::make_shared<const accounts::LarderAccess>(std::move(account));
  return caller;
}

struct ReadOnlyCase {
  const char* name;
  const char* method;
  const char* path;
  QueryMap query;
  bool allowed;
  S3Op op;  // the route's operation
  const char* bucket = "";
  const char* key = "";
};

class ReadOnlyAccounts : public ::testing::TestWithParam<ReadOnlyCase> {};

// A read-only account reads and never changes anything, whatever the sub-resource.
TEST_P(ReadOnlyAccounts, ReadButNeverChange) {
  const ReadOnlyCase& c = GetParam();
  const Request request = makeRequest(c.method, c.path, c.query);
  const S3Route route = routeS3(request);
  // Compared as ints so that a mismatch prints as numbers.
  EXPECT_EQ(static_cast<int>(route.op), static_cast<int>(c.op));
  EXPECT_EQ(route.bucket, c.bucket);
  EXPECT_EQ(route.key, c.key);
  const S3Status allowed = authorize(signedBy(true), route, request);
  EXPECT_EQ(allowed.has_value(), c.allowed);
  if (!allowed) {
    EXPECT_EQ(allowed.error().code, S3ErrorCode::MethodNotAllowed);
  }
  // The ordinary account must pass on every row, even the one routed to InvalidBucketName: that
  // route is not refused at this step.
  EXPECT_TRUE(authorize(signedBy(false), route, request));
}

using Q = QueryMap;

// The last argument makes each row's name its test name, so names must be unique and keep to
// letters, digits and underscores. Two rows cover overlaps: an upper-case ACL query still routes
// to PutAcl, and /ab, although an invalid bucket name, still gets MethodNotAllowed for a read-only
// account.
INSTANTIATE_TEST_SUITE_P(
    Routes, ReadOnlyAccounts,
    ::testing::Values(
        ReadOnlyCase{"cors_put_readonly", "PUT", "/bkt", Q{{"cors", {""}}}, false,
                     S3Op::PutBucketCors, "bkt"},
        ReadOnlyCase{"readonly_beats_acl_write", "PUT", "/bkt/k", Q{{"ACL", {""}}}, false,
                     S3Op::PutAcl, "bkt", "k"},
        ReadOnlyCase{"readonly_put", "PUT", "/bkt/k", {}, false, S3Op::PutObject, "bkt", "k"},
        ReadOnlyCase{
            "readonly_delete_bucket", "DELETE", "/bkt", {}, false, S3Op::DeleteBucket, "bkt"},
        ReadOnlyCase{"readonly_beats_bad_bucket_name",
                     "PUT",
                     "/ab",
                     {},
                     false,
                     S3Op::InvalidBucketName,
                     "ab"},
        ReadOnlyCase{"readonly_get", "GET", "/bkt/k", {}, true, S3Op::GetObject, "bkt", "k"},
        ReadOnlyCase{"readonly_head", "HEAD", "/bkt", {}, true, S3Op::HeadBucket, "bkt"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing in a bucket is public: a request without credentials is refused whatever it asks,
// even what no account could do.
TEST(Authorization, AnonymousCallersMayDoNothing) {
  for (const Request& request :
       {makeRequest("GET", "/bkt/k"), makeRequest("GET", "/"), makeRequest("PUT", "/ab"),
        makeRequest("GET", "/bkt", {{"tagging", {""}}})}) {
    SCOPED_TRACE(request.method + " " + request.path);
    // A default Caller lacks the account that signedBy sets. AccessDenied must come first even for
    // PUT /ab, whose route is InvalidBucketName.
    const S3Status allowed = authorize(Caller{}, routeS3(request), request);
    ASSERT_FALSE(allowed);
    EXPECT_EQ(allowed.error().code, S3ErrorCode::AccessDenied);
  }
}

// The owner's full control is the only grant there is: ACL headers asking for more are
// refused before anything runs, for reads and writes alike.
TEST(Authorization, AclHeadersGrantOnlyTheOwnersFullControl) {
  // Both requests are the same PUT by an account that may write, so the value of x-amz-acl alone
  // decides.
  Request publicRead = makeRequest("PUT", "/bkt/k");
  publicRead.headers.add("x-amz-acl", "public-read");
  Request owner = makeRequest("PUT", "/bkt/k");
  owner.headers.add("x-amz-acl", "bucket-owner-full-control");
  const S3Status refused = authorize(signedBy(false), routeS3(publicRead), publicRead);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, S3ErrorCode::AccessControlListNotSupported);
  EXPECT_TRUE(authorize(signedBy(false), routeS3(owner), owner));
}

// A proxy account's remote decides the rest; a read-only account still never writes.
TEST(Authorization, ForwardingKeepsReadOnlyAccountsReadOnly) {
  EXPECT_TRUE(authorizeForwarding(signedBy(true), makeRequest("GET", "/")));
  EXPECT_TRUE(authorizeForwarding(signedBy(true), makeRequest("HEAD", "/bkt/k")));
  EXPECT_TRUE(authorizeForwarding(signedBy(false), makeRequest("PUT", "/bkt/k")));
  for (const char* method : {"PUT", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    // GET on this same path was allowed above, so it is the method that leads to the refusal.
    const S3Status refused = authorizeForwarding(signedBy(true), makeRequest(method, "/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, S3ErrorCode::MethodNotAllowed);
  }
}

}  // namespace
}  // namespace hollin::s3
