/*
 * Runs getS3Metadata over lists of request headers and compares the JSON it fills in, printed as
 * text, with an expected record. Every case starts from a fresh request and an empty object, so
 * the record shows exactly what its headers left behind.
 */
#include "s3/ops/object_metadata.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace hollin::s3 {
namespace {

TEST(GetS3Metadata, KeepsTheHeadersAnObjectStores) {
  struct Case {
    const char* name;
    // A list of pairs rather than a map, so that repeated names and their order reach the
    // function.
    std::vector<std::pair<std::string, std::string>> headers;
    const char* record;
  };
  // Stored names are in lower case and lose the x-amz- prefix. Cache-Control sent twice keeps its
  // first value, a user metadata name sent twice is dropped, and Content-Encoding lines are joined
  // after aws-chunked is taken out. Without its prefix x-amz-content-type would land on the key
  // that Content-Type fills, so it is left out and the real header alone counts.
  const Case cases[] = {
      {"checksum names",
       {{"X-Amz-Sdk-Checksum-Algorithm", "crc64nvme"},
        {"x-amz-checksum-type", "FULL_OBJECT"},
        {"x-amz-checksum-crc64nvme", "AAAAAAAAAAA="}},
       R"({"checksum-algorithm":"crc64nvme"})"},
      {"only aws-chunked coding", {{"Content-Encoding", "aws-chunked"}}, "{}"},
      {"codings over several lines",
       {{"Content-Encoding", "GZIP"}, {"content-encoding", " aws-chunked , br"}},
       R"({"content-encoding":"gzip, br"})"},
      {"empty content type, first cache-control",
       {{"Content-Type", ""}, {"Cache-Control", "max-age=1"}, {"Cache-Control", "no-store"}},
       R"({"cache-control":"max-age=1"})"},
      {"headers never stored",
       {{"x-amz-", "bare"},
        {"x-amz-date", "d"},
        {"x-amz-copy-source-signature", "s"},
        {"x-amz-metadata-directive", "COPY"},
        {"x-amz-security-token", "secret"},
        {"x-amz-server-side-encryption-customer-key", "c2VjcmV0"},
        {"x-amz-server-side-encryption-customer-key-MD5", "bWQ1"},
        {"x-amz-copy-source-server-side-encryption-customer-key", "c2VjcmV0"},
        {"x-amz-meta-twice", "1"},
        {"X-Amz-Meta-Twice", "2"}},
       "{}"},
      {"content headers kept with their first value",
       {{"Content-Disposition", "attachment; filename=\"a b.txt\""},
        {"Content-Disposition", "inline"},
        {"Content-Language", "de-CH"},
        {"Expires", "Wed, 21 Oct 2037 07:28:00 GMT"}},
       R"({"content-disposition":"attachment; filename=\"a b.txt\"","content-language":"de-CH",)"
       R"("expires":"Wed, 21 Oct 2037 07:28:00 GMT"})"},
      {"store keys cannot be forged",
       {{"x-amz-hollin-multi", "99999999999x1"},
        {"x-amz-etag", "forged"},
        {"x-amz-content-type", "text/forged"},
        {"x-amz-content-disposition", "attachment"},
        {"x-amz-content-language", "xx"},
        {"x-amz-checksum-crc32", "AAAAAA=="},
        {"x-amz-checksum-type", "COMPOSITE"},
        {"Content-Type", "text/plain"}},
       R"({"content-type":"text/plain"})"},
      {"request mechanics kept",
       {{"x-amz-write-offset-bytes", "0"}, {"X-Amz-Meta-Ünï", "v"}},
       R"({"meta-Ünï":"v","write-offset-bytes":"0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    for (const auto& [name, value] : c.headers) {
      request.headers.add(name, value);
    }
    // Starting from an object makes the text {} when nothing is stored; a default Json would print
    // null.
    util::Json meta = util::Json::object();
    getS3Metadata(request, meta);
    EXPECT_EQ(util::dumpJson(meta), c.record);
  }
}

}  // namespace
}  // namespace hollin::s3
