/*
 * Sends PUT requests through the router and then looks at the disk: the bytes of the object's
 * file, the record kept with it, and the bucket's staging folder. Put describes one request, and
 * the fixture turns it into a call of serve and hands back the answer. Refused writes are compared
 * with the state saved before them, since a failed write has to leave the old object whole and
 * nothing in staging. Objects sit in numbered layer folders under the bucket, starting with 0.
 */
#include "s3/ops/object_put.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "s3/ops/object_metadata.h"
#include "store/metadata_xattr.h"
#include "support/aws_chunked_bodies.h"
#include "support/digests.h"
#include "support/file_text.h"
#include "support/folder_store_test.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

namespace fs = std::filesystem;

using testing::checksumOf;
using testing::md5Hex;
using testing::unsignedChunked;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Put {
  // A length of -1 sends the body without declaring its size. The constructor lets the tables
  // below build a request from nested braces and leave off trailing arguments. Inside std::move
  // each name means the parameter, which hides the member.
  Put(std::string key, std::string body, Headers headers = {}, int64_t length = -2,
      QueryMap query = {})
      : key(std::move(key)),
        body(std::move(body)),
        headers(std::move(headers)),
        length(length),
        query(std::move(query)) {}
  std::string key;
  std::string body;
  Headers headers;
  int64_t length;  // -2: the body's size
  QueryMap query;
};

// A folder store with one bucket, written through the router as a client would.
class ObjectPutTest : public testing::FolderStoreTest {
 protected:
  ObjectPutTest() : FolderStoreTest("AKIDPUT") {}
  void SetUp() override {
    FolderStoreTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // bucket.
    ASSERT_EQ(send("PUT", "/bkt", Put("", "")).status, 200);
  }

  // Bodies are read seven bytes at a time, so every framing is split across reads.
  Answer send(const std::string& method, const std::string& path, const Put& put) {
    return serve(method, path, put.query, put.headers, put.body, put.length, 7);
  }
  // The key is joined to the path as it stands, without percent-encoding, so "%41" in a key stays
  // three characters down to the file name.
  Answer put(const Put& p) { return send("PUT", "/bkt/" + p.key, p); }

  fs::path bucket() const { return bucketDir("bkt"); }
  fs::path layer0(const std::string& key) const { return bucket() / "0" / key; }
  // A record that cannot be read becomes text starting with "absent: ", so callers handle one
  // string in either case.
  std::string record(const fs::path& path) const {
    auto meta = store::readJsonMeta(path.string());
    return meta ? util::dumpJson(*meta) : "absent: " + meta.error().message;
  }
  // A staging folder that does not exist counts as empty; a file left in it would mean that a
  // write was neither finished nor removed.
  bool stagingEmpty() const {
    return !fs::exists(bucket() / "staging") || fs::is_empty(bucket() / "staging");
  }
};

TEST_F(ObjectPutTest, StoresBytesWithItsRecordAndAnswersTheEtag) {
  const std::string body = "hello, objects";
  // The headers mix what is kept with what must not be. Of Content-Encoding only gzip remains, in
  // lower case, because aws-chunked describes the transfer and not the object. The tag sent twice
  // is dropped altogether, and the date, the session token and the metadata directive concern the
  // request alone. The decoded length of 14 is two chunks of 7 bytes.
  const Answer answer = put({"docs/a b+%41.txt",
                             unsignedChunked({"hello, ", "objects"}, ""),
                             {{"Content-Type", "text/plain"},
                              {"Cache-Control", "no-cache"},
                              {"Content-Encoding", "aws-chunked, GZip "},
                              {"X-Amz-Content-Sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
                              {"X-Amz-Decoded-Content-Length", "14"},
                              {"x-amz-meta-Color", "red"},
                              {"x-amz-meta-tag", "one"},
                              {"x-amz-meta-tag", "two"},
                              {"X-Amz-Date", "20260101T000000Z"},
                              {"x-amz-security-token", "session-secret"},
                              {"x-amz-metadata-directive", "REPLACE"},
                              {"x-amz-storage-class", "STANDARD"}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.headers.get("ETag"), "\"" + md5Hex(body) + "\"");
  EXPECT_EQ(answer.body, "");
  const fs::path file = layer0("docs/a b+%41.txt");
  EXPECT_EQ(testing::readText(file.string()), body);
  EXPECT_EQ(record(file),
            "{\"cache-control\":\"no-cache\",\"content-encoding\":\"gzip\",\"content-sha256\":"
            "\"STREAMING-UNSIGNED-PAYLOAD-TRAILER\",\"content-type\":\"text/plain\","
            "\"decoded-content-length\":\"14\",\"etag\":\"" +
                md5Hex(body) + "\",\"meta-color\":\"red\",\"storage-class\":\"STANDARD\"}");
  EXPECT_TRUE(stagingEmpty());

  // A second write replaces bytes and record as a whole.
  ASSERT_EQ(put({"docs/a b+%41.txt", "v2"}).status, 200);
  EXPECT_EQ(testing::readText(file.string()), "v2");
  // Just the etag is left: nothing from the first write's headers carries over.
  EXPECT_EQ(record(file), "{\"etag\":\"" + md5Hex("v2") + "\"}");
}

TEST_F(ObjectPutTest, ChecksumsAndFramingsStoreTheDecodedBodyAndItsChecksum) {
  const std::string body = "hello world";
  const std::string crc = checksumOf("crc32", body);
  struct Case {
    const char* name;
    Put put;
    std::string checksumKey;  // expected record key and response header, or empty
    std::string checksum;
  };
  // Content-MD5 is taken in base64 or in hex, and checking it adds no checksum to the record. With
  // crc32 announced, the sha1 value beside it is ignored: it has 16 characters, too few for a
  // SHA-1 in base64, and yet the write succeeds. An unannounced sha256 is stored all the same. In
  // the last case the checksum arrives after the final chunk, under the name that x-amz-trailer
  // promised.
  std::vector<Case> cases = {
      {"empty object", {"empty", "", {}}, "", ""},
      {"content-md5 in base64", {"md5", body, {{"Content-MD5", checksumOf("md5", body)}}}, "", ""},
      {"content-md5 in upper-case hex",
       {"md5hex", body, {{"Content-MD5", util::toUpper(md5Hex(body))}}},
       "",
       ""},
      {"announced crc32 beside an unchecked sha1",
       {"crc",
        body,
        {{"x-amz-sdk-checksum-algorithm", "CRC32"},
         {"x-amz-checksum-crc32", crc},
         {"x-amz-checksum-sha1", "bm90IGNoZWNrZWQ="}}},
       "crc32",
       crc},
      {"unannounced sha256",
       {"sha", body, {{"x-amz-checksum-sha256", checksumOf("sha256", body)}}},
       "sha256",
       checksumOf("sha256", body)},
      {"signed payload hash",
       {"hash", body, {{"x-amz-content-sha256", util::getSha256HexString(body)}}},
       "",
       ""},
      {"chunked transfer without length",
       {"chunked", body, {{"Transfer-Encoding", "chunked"}}, -1},
       "",
       ""},
      {"unsigned aws-chunked with trailing crc32c",
       {"trailer",
        unsignedChunked({"hello", " world"},
                        "x-amz-checksum-crc32c:" + checksumOf("crc32c", body) + "\r\n"),
        {{"X-Amz-Content-Sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
         {"Content-Encoding", "aws-chunked"},
         {"x-amz-sdk-checksum-algorithm", "CRC32C"},
         {"x-amz-trailer", "x-amz-checksum-crc32c"},
         {"X-Amz-Decoded-Content-Length", "11"}}},
       "crc32c",
       checksumOf("crc32c", body)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = put(c.put);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The request's own body would not do here, because in the trailer case it still contains the
    // chunk framing.
    const std::string stored = c.put.key == "empty" ? "" : body;
    EXPECT_EQ(testing::readText(layer0(c.put.key).string()), stored);
    EXPECT_EQ(answer.headers.get("ETag"), "\"" + md5Hex(stored) + "\"");
    auto meta = store::readJsonMeta(layer0(c.put.key).string());
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(util::jsonString(*meta, "etag"), md5Hex(stored));
    // Collecting every such key catches a second checksum that a lookup of the expected one would
    // miss. The match is case-sensitive and so passes over checksum-algorithm.
    std::vector<std::string> checksumKeys;
    for (const auto& [name, value] : meta->items()) {
      if (name.starts_with("Checksum")) {
        checksumKeys.push_back(name);
      }
    }
    EXPECT_EQ(checksumKeys, c.checksumKey.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{
                                                        "Checksum" + util::toUpper(c.checksumKey)});
    if (!c.checksumKey.empty()) {
      EXPECT_EQ(answer.headers.get("x-amz-checksum-" + c.checksumKey), c.checksum);
      EXPECT_EQ(answer.headers.get("x-amz-checksum-type"), "FULL_OBJECT");
      EXPECT_EQ(util::jsonString(*meta, "Checksum" + util::toUpper(c.checksumKey)), c.checksum);
    } else {
      EXPECT_FALSE(answer.headers.contains("x-amz-checksum-type"));
    }
  }
  // Ties the helper to the known MD5 of zero bytes, since the ETag checks above compare against
  // its results.
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_TRUE(stagingEmpty());
}

TEST_F(ObjectPutTest, RefusedWritesKeepThePreviousObject) {
  ASSERT_EQ(put({"keep", "old", {}}).status, 200);
  const std::string oldRecord = record(layer0("keep"));
  const std::string body = "new body";
  struct Case {
    const char* name;
    Put put;
    int status;
    const char* code;
  };
  // Together with its one-letter name this value comes to one byte over the limit; the check after
  // the loop takes one byte off and lands on it.
  const std::string bigValue(kMaxUserMetadataBytes, 'v');
  // The body is 8 bytes long. Declaring 20 makes it incomplete, while the trailer case declares
  // the right 8 and fails for the promised checksum that never comes. A wrong Content-MD5 or
  // checksum is BadDigest, as is an announced algorithm without a value, but a wrong payload hash
  // has a code of its own. The conditional cases are measured against the stored "old".
  std::vector<Case> cases = {
      {"body shorter than declared", {"keep", body, {}, 20}, 400, "IncompleteBody"},
      {"wrong content-md5", {"keep", body, {{"Content-MD5", md5Hex("other")}}}, 400, "BadDigest"},
      {"wrong payload hash",
       {"keep", body, {{"x-amz-content-sha256", util::getSha256HexString("other")}}},
       400,
       "XAmzContentSHA256Mismatch"},
      {"announced algorithm without value",
       {"keep", body, {{"x-amz-sdk-checksum-algorithm", "crc32"}}},
       400,
       "BadDigest"},
      {"wrong crc32",
       {"keep",
        body,
        {{"x-amz-sdk-checksum-algorithm", "crc32"},
         {"x-amz-checksum-crc32", checksumOf("crc32", "other")}}},
       400,
       "BadDigest"},
      {"wrong unannounced sha1",
       {"keep", body, {{"x-amz-checksum-sha1", checksumOf("sha1", "other")}}},
       400,
       "BadDigest"},
      {"trailer missing",
       {"keep",
        unsignedChunked({body}, ""),
        {{"X-Amz-Content-Sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
         {"Content-Encoding", "aws-chunked"},
         {"x-amz-trailer", "x-amz-checksum-crc32"},
         {"X-Amz-Decoded-Content-Length", "8"}}},
       400,
       "IncompleteBody"},
      {"signed chunks without signing inputs",
       {"keep",
        body,
        {{"X-Amz-Content-Sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
         {"X-Amz-Decoded-Content-Length", "8"}}},
       403,
       "InvalidSecurity"},
      {"unknown length without chunked transfer",
       {"keep", body, {}, -1},
       411,
       "MissingContentLength"},
      {"user metadata over the limit",
       {"keep", body, {{"x-amz-meta-a", bigValue}}},
       400,
       "InvalidArgument"},
      {"if-none-match star on an existing key",
       {"keep", body, {{"If-None-Match", "*"}}},
       412,
       "PreconditionFailed"},
      {"if-none-match with the stored etag",
       {"keep", body, {{"If-None-Match", "\"" + md5Hex("old") + "\""}}},
       412,
       "PreconditionFailed"},
      {"if-match with another etag",
       {"keep", body, {{"If-Match", md5Hex("other")}}},
       412,
       "PreconditionFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = put(c.put);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_TRUE(answer.hasCode(c.code)) << answer.body;
    EXPECT_NE(answer.body.find("<Resource>/bkt/keep</Resource>"), std::string::npos) << answer.body;
    EXPECT_FALSE(answer.headers.contains("ETag"));
    // A wrong digest shows only once the whole body has been read, so the old file survives only
    // if new bytes do not replace it before the checks have passed.
    EXPECT_EQ(testing::readText(layer0("keep").string()), "old");
    EXPECT_EQ(record(layer0("keep")), oldRecord);
    EXPECT_TRUE(stagingEmpty());
  }
  // Exactly at the limit is still accepted.
  const std::string atLimit(kMaxUserMetadataBytes - 1, 'v');
  // Has to come after the loop, because it replaces the object that the cases rely on.
  EXPECT_EQ(put({"keep", body, {{"x-amz-meta-a", atLimit}}}).status, 200);
}

TEST_F(ObjectPutTest, WriteConditionsThatPass) {
  struct Case {
    const char* name;
    Headers headers;
  };
  ASSERT_EQ(put({"cond", "v1", {}}).status, 200);
  // The first case names the etag of "v1" and so has to run first: each accepted write changes the
  // content and with it the etag.
  const std::vector<Case> cases = {
      {"if-match with the stored etag in quotes", {{"If-Match", "\"" + md5Hex("v1") + "\""}}},
      {"if-match star on an existing key", {{"If-Match", "*"}}},
      {"if-none-match with another etag", {{"If-None-Match", md5Hex("other")}}},
  };
  // Grows by one plus sign for each accepted write, v1, v1+, v1++, so a write that did not reach
  // the disk is noticed.
  std::string current = "v1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string next = current + "+";
    const Answer answer = put({"cond", next, c.headers});
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(testing::readText(layer0("cond").string()), next);
    current = next;
  }
  EXPECT_EQ(put({"fresh", "x", {{"If-None-Match", "*"}}}).status, 200);
  // If-Match with a star on a missing key is answered with 404, not with 412 as for an etag that
  // differs.
  const Answer missing = put({"absent", "x", {{"If-Match", "*"}}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.hasCode("NoSuchKey")) << missing.body;
  EXPECT_FALSE(fs::exists(layer0("absent")));

  // A folder of the key's name is not the object: the file goes to the next layer.
  ASSERT_EQ(put({"dir/inner", "x", {}}).status, 200);
  EXPECT_EQ(put({"dir", "file", {{"If-None-Match", "*"}}}).status, 200);
  EXPECT_EQ(testing::readText((bucket() / "1" / "dir").string()), "file");
  // Now the file in layer 1 is the object and the same condition fails, so the check has to look
  // beyond the first layer.
  EXPECT_EQ(put({"dir", "file2", {{"If-None-Match", "*"}}}).status, 412);
}

TEST_F(ObjectPutTest, FolderWrites) {
  const Answer made = put({"photos/", "", {}});
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_FALSE(made.headers.contains("ETag"));
  EXPECT_TRUE(fs::is_directory(layer0("photos")));
  // rfind with position 0 tests whether the text starts with "absent": this folder gets no record.
  EXPECT_EQ(record(layer0("photos")).rfind("absent", 0), 0u);

  // The content type alone, matched without regard to case, makes a folder of a key that has no
  // closing slash.
  const Answer typed = put({"docs", "", {{"Content-Type", "Application/X-Directory"}}});
  EXPECT_EQ(typed.status, 200) << typed.body;
  EXPECT_TRUE(fs::is_directory(layer0("docs")));

  struct Case {
    const char* name;
    Put put;
  };
  // In the first case the declared length gives the content away; in the second no length is
  // declared, so it takes reading the body to find the one byte. Either way no folder may be left
  // behind.
  const std::vector<Case> refused = {
      {"declared content", {"with/", "x", {}}},
      {"chunked transfer with content", {"chunked/", "x", {{"Transfer-Encoding", "chunked"}}, -1}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Answer answer = put(c.put);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(answer.hasCode("InvalidRequest")) << answer.body;
    EXPECT_NE(answer.body.find("Folder uploads must not have content"), std::string::npos);
    EXPECT_FALSE(fs::exists(layer0(c.put.key)));
  }
  EXPECT_EQ(put({"empty-chunked/", "", {{"Transfer-Encoding", "chunked"}}, -1}).status, 200);
  EXPECT_TRUE(fs::is_directory(layer0("empty-chunked")));
}

TEST_F(ObjectPutTest, AppendsAtTheObjectsSize) {
  const std::string crc = checksumOf("crc32", "abc");
  // The record starts out with a checksum, its algorithm and a user value, so that the append can
  // be seen to drop the first two and keep the third.
  ASSERT_EQ(put({"log",
                 "abc",
                 {{"x-amz-sdk-checksum-algorithm", "CRC32"},
                  {"x-amz-checksum-crc32", crc},
                  {"x-amz-meta-k", "v"}}})
                .status,
            200);
  const fs::path file = layer0("log");

  // The offset may be hexadecimal: 0x3 equals the object's 3 bytes, so the write lands exactly at
  // its end.
  const Answer appended = put({"log", "def", {{"x-amz-write-offset-bytes", "0x3"}}});
  EXPECT_EQ(appended.status, 200) << appended.body;
  EXPECT_FALSE(appended.headers.contains("ETag"));
  EXPECT_EQ(testing::readText(file.string()), "abcdef");
  auto meta = store::readJsonMeta(file.string());
  ASSERT_TRUE(meta.has_value());
  // The old checksum would contradict the new content; the ETag must change with it.
  EXPECT_EQ(meta->value("ChecksumCRC32", ""), "");
  EXPECT_EQ(meta->value("checksum-algorithm", ""), "");
  EXPECT_EQ(meta->value("meta-k", ""), "v");
  // The value itself is left open: the test asks for 32 characters that differ from the MD5 of the
  // old content.
  const std::string etag = util::jsonString(*meta, "etag");
  EXPECT_EQ(etag.size(), 32u);
  EXPECT_NE(etag, md5Hex("abc"));

  struct Case {
    const char* name;
    Put put;
    int status;
    const char* code;
  };
  // The object now has 6 bytes, so an append has to name offset 6, and 5 is refused. The short
  // body and the wrong digest do name 6 and fail on the body instead, and neither may leave its
  // bytes at the end of the file.
  const std::vector<Case> refused = {
      {"offset one off", {"log", "x", {{"x-amz-write-offset-bytes", "5"}}}, 400, "InvalidArgument"},
      {"offset not a number",
       {"log", "x", {{"x-amz-write-offset-bytes", "six"}}},
       400,
       "InvalidArgument"},
      {"short body", {"log", "xy", {{"x-amz-write-offset-bytes", "6"}}, 5}, 400, "IncompleteBody"},
      {"wrong content-md5",
       {"log", "xy", {{"x-amz-write-offset-bytes", "6"}, {"Content-MD5", md5Hex("zz")}}},
       400,
       "BadDigest"},
      {"missing object", {"nolog", "x", {{"x-amz-write-offset-bytes", "1"}}}, 404, "NoSuchKey"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Answer answer = put(c.put);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_TRUE(answer.hasCode(c.code)) << answer.body;
    EXPECT_EQ(testing::readText(file.string()), "abcdef");
    EXPECT_EQ(util::jsonString(*store::readJsonMeta(file.string()), "etag"), etag);
  }
  // An empty append changes nothing; an offset of 0 is a whole new write.
  EXPECT_EQ(put({"log", "", {{"x-amz-write-offset-bytes", "6"}}}).status, 200);
  EXPECT_EQ(testing::readText(file.string()), "abcdef");
  EXPECT_EQ(put({"log", "new", {{"x-amz-write-offset-bytes", "0"}}}).status, 200);
  EXPECT_EQ(testing::readText(file.string()), "new");
}

TEST_F(ObjectPutTest, OtherPutsAndMissingBuckets) {
  struct Case {
    const char* name;
    std::string path;
    Put put;
    int status;
    const char* code;
    const char* text;
  };
  // Copy and rename are PUTs without a body, told apart by their headers. When both headers are
  // present the copy is carried out, which shows in the 404 for its source. The -2 keeps the
  // default length just to reach the query argument, whose uploadId makes the rename one of a
  // part. A key with a ".." part is refused, as it would lead to a path outside the bucket.
  const std::vector<Case> cases = {
      {"copy of a missing source",
       "/bkt/k",
       {"", "", {{"x-amz-copy-source", "/bkt/src"}}},
       404,
       "NoSuchKey",
       "<Message>The specified key does not exist.</Message>"},
      {"copy wins over rename",
       "/bkt/k",
       {"", "", {{"x-amz-rename-source", "a"}, {"x-amz-copy-source", "/bkt/src"}}},
       404,
       "NoSuchKey",
       "<Message>The specified key does not exist.</Message>"},
      {"rename of a part",
       "/bkt/k",
       {"", "", {{"x-amz-rename-source", "/bkt/src"}}, -2, {{"uploadId", {"u1"}}}},
       400,
       "InvalidRequest",
       "RenameObject does not allow renaming multipart parts"},
      {"missing bucket", "/nobkt/k", {"", "x", {}}, 404, "NoSuchBucket", "<Resource>/nobkt<"},
      {"key leaving the bucket",
       "/bkt/../x",
       {"", "x", {}},
       400,
       "InvalidArgument",
       "has a part \"..\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = send("PUT", c.path, c.put);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_TRUE(answer.hasCode(c.code)) << answer.body;
    EXPECT_NE(answer.body.find(c.text), std::string::npos) << answer.body;
  }
  // Neither the failed copies nor the refused rename may create their target.
  EXPECT_FALSE(fs::exists(layer0("k")));
  EXPECT_TRUE(stagingEmpty());
}

TEST_F(ObjectPutTest, RecordsStayWithObjectsInFurtherLayers) {
  ASSERT_EQ(put({"a", "file a", {{"x-amz-meta-n", "1"}}}).status, 200);
  // The file a occupies that name in layer 0, so no folder a can exist beside it there; a/b goes
  // to layer 1 and has its own record.
  ASSERT_EQ(put({"a/b", "file b", {{"x-amz-meta-n", "2"}}}).status, 200);
  EXPECT_EQ(testing::readText(layer0("a").string()), "file a");
  EXPECT_EQ(record(layer0("a")), "{\"etag\":\"" + md5Hex("file a") + "\",\"meta-n\":\"1\"}");
  const fs::path below = bucket() / "1" / "a" / "b";
  EXPECT_EQ(testing::readText(below.string()), "file b");
  EXPECT_EQ(record(below), "{\"etag\":\"" + md5Hex("file b") + "\",\"meta-n\":\"2\"}");
}

}  // namespace
}  // namespace hollin::s3
