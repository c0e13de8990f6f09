/*
 * Checks how a request that names its bucket in the Host header becomes a path-style request. The
 * configured domain string is parsed into a list, the host is matched against that list to find a
 * bucket, and applyVirtualHost then records the bucket and puts it in front of the routed path.
 * The last test also holds the signing side in place, because the path that is routed and the path
 * that was sent differ after the rewrite.
 */
#include "s3/front/virtual_host.h"

#include <gtest/gtest.h>

#include "s3/auth/signature.h"
#include "s3/larder.h"

namespace hollin::s3 {
namespace {

TEST(VirtualHost, DomainListIsLowerCasedAndTrimmed) {
  // The input has four comma-separated pieces. The blank one and the empty last one are dropped,
  // and the leading dot of ".cdn.test" goes too, so two domains remain.
  EXPECT_EQ(parseVirtualHostDomains(" S3.Example.test, ,.cdn.test,"),
            (std::vector<std::string>{"s3.example.test", "cdn.test"}));
  EXPECT_TRUE(parseVirtualHostDomains("").empty());
}

TEST(VirtualHost, BucketFromHost) {
  const std::vector<std::string> domains{"s3.example.test", "cdn.test"};
  struct Case {
    const char* host;
    const char* bucket;
  };
  // A bucket is what stands before a dot and a configured domain, after the port, a trailing dot
  // and upper case are taken away. "photoss3.example.test" ends with the domain text but lacks the
  // dot, so it yields no bucket.
  const Case cases[] = {
      {"photos.s3.example.test", "photos"},
      {"photos.s3.example.test:9000", "photos"},
      {"Photos.S3.Example.Test", "photos"},
      {"photos.s3.example.test.", "photos"},
      {"my.dotted.bucket.s3.example.test", "my.dotted.bucket"},
      {"logs.cdn.test:80", "logs"},
      {"s3.example.test", ""},
      {"s3.example.test:9000", ""},
      {".s3.example.test", ""},
      {"photoss3.example.test", ""},
      {"photos.s3.example.test.evil", ""},
      {"127.0.0.1:9000", ""},
      {"[::1]:9000", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bucketFromHost(c.host, domains), c.bucket) << c.host;
  }
  EXPECT_EQ(bucketFromHost("photos.s3.example.test", {}), "");
}

TEST(VirtualHost, RewritesToPathStyleAndSignsThePathAsSent) {
  const std::vector<std::string> domains{"s3.example.test"};
  struct Case {
    const char* name;
    const char* rawPath;
    const char* path;
    const char* routedPath;
    const char* signedPath;
    const char* v2Resource;
  };
  const Case cases[] = {
      {"bucket level", "/", "/", "/photos/", "/", "/photos/"},
      {"object", "/a%20b/c.txt", "/a b/c.txt", "/photos/a b/c.txt", "/a%20b/c.txt",
       "/photos/a b/c.txt"},
      {"reserved-looking key", "/-/healthz", "/-/healthz", "/photos/-/healthz", "/-/healthz",
       "/photos/-/healthz"},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = "GET";
    request.rawPath = c.rawPath;
    request.path = c.path;
    request.target = c.rawPath;
    request.host = "photos.s3.example.test:9000";
    // Only the routed path gains the bucket: "/a%20b/c.txt" is still signed as sent, while the V2
    // resource is the decoded "/photos/a b/c.txt".
    ASSERT_TRUE(applyVirtualHost(request, domains)) << c.name;
    EXPECT_EQ(request.virtualBucket, "photos") << c.name;
    EXPECT_EQ(request.path, c.routedPath) << c.name;
    EXPECT_EQ(escapedRequestPath(request), c.signedPath) << c.name;
    EXPECT_EQ(buildStringToSignV2(Larder{}, request, "now"),
              std::string("GET\n\n\nnow\n") + c.v2Resource)
        << c.name;
  }
  Request pathStyle;
  pathStyle.rawPath = pathStyle.path = pathStyle.target = "/photos/k";
  pathStyle.host = "s3.example.test";
  // The bare domain carries no bucket, so the call returns false and must leave the path as it
  // was.
  EXPECT_FALSE(applyVirtualHost(pathStyle, domains));
  EXPECT_EQ(pathStyle.path, "/photos/k");
  EXPECT_EQ(escapedRequestPath(pathStyle), "/photos/k");
}

}  // namespace
}  // namespace hollin::s3
