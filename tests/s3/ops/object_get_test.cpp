/*
 * Reads objects through the router with GET and HEAD and checks status, headers and body as a
 * client would see them. The tests place files and their metadata records directly in the bucket's
 * layer folders, so reading is tested without PutObject, except for one folder object that is
 * written by a PUT. The fixture's own serve narrows the base answer to what was fixed when the
 * status was sent, and header() looks up single values in it. Ranges, conditions, stored headers,
 * part numbers and layer lookup each have their own test, and a last one covers the spelling of
 * header names.
 */
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "s3/ops/object_read.h"
#include "store/metadata_xattr.h"
#include "support/folder_store_test.h"

namespace hollin::s3 {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<HeaderMap::Entry>;

// 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT; objects get that time plus half a second.
constexpr time_t kMtime = 1700000000;
// HTTP dates have whole seconds, so the extra half second of the objects is dropped here.
constexpr const char* kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";

// A folder store with one bucket, objects written the way PutObject leaves them (file in
// layer 0, metadata record in "larder-meta"), served through the router.
class ObjectGetTest : public testing::FolderStoreTest {
 protected:
  ObjectGetTest() : FolderStoreTest("AKIDGET") {}
  void SetUp() override {
    FolderStoreTest::SetUp();
    fs::create_directories(bucketDir() / "0");
    fs::create_directories(bucketDir() / "staging");
  }

  // Hides the base method of the same name, which is why the call has to be qualified:
  // unqualified, it would find only this version without parameters.
  fs::path bucketDir() { return FolderStoreTest::bucketDir("bkt"); }

  // Writes the file and its metadata record under the given layer without going through the
  // server. A layer other than 0 sets up a key whose name is already taken by a folder further up.
  void putObject(const std::string& key, const std::string& content, util::Json meta,
                 int layer = 0) {
    writeObject(bucketDir() / std::to_string(layer) / key, content, meta, kMtime, 500'000'000);
  }

  // GET answers are checked as a client receives them: the headers sent with the status.
  struct Answer {
    int status = 0;
    Headers headers;
    std::string body;
    // How many times the status was sent; a correct answer sends it once.
    int statusCalls = 0;
  };
  Answer serve(const std::string& method, const std::string& path, QueryMap query = {},
               const Headers& headers = {}) {
    auto answer = FolderStoreTest::serve(method, path, std::move(query), headers, "", -1);
    // Takes the headers as they stood when the status went out. A header set later would never
    // reach the client, so it must be missing here too.
    return {answer.status, answer.headersAtStatus, answer.body, answer.statusCalls};
  }
};

std::string header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) {
      return value;
    }
  }
  return "<none>";
}

// The ETag is stored without quotes and in lower case; answers add the quotes.
const util::Json kTenMeta = {{"etag", "0123abcd"}, {"content-type", "text/plain"}};

// Checks ranges on a ten-byte object, whose valid offsets are 0 to 9. Each digit equals its own
// offset, so the body shows directly which bytes were chosen.
TEST_F(ObjectGetTest, RangesSelectBytesAndAnswerExactHeaders) {
  putObject("ten", "0123456789", kTenMeta);
  struct Row {
    const char* name;
    std::string range;
    int status;
    std::string body;          // for 416: a piece of the error document
    std::string contentRange;  // "<none>" when absent
  };
  // A suffix counts from the end: -3 starts at 10 - 3 = 7 and gives 7-9. An end past the object is
  // cut to 9, and a suffix longer than the object starts at 0, both still as 206. A start of 10 is
  // already past the last byte and is refused. An unknown unit or a list of ranges is also refused
  // with 416 rather than ignored.
  const std::vector<Row> rows = {
      {"no range", "", 200, "0123456789", "<none>"},
      {"first byte", "bytes=0-0", 206, "0", "bytes 0-0/10"},
      {"suffix", "bytes=-3", 206, "789", "bytes 7-9/10"},
      {"open ended", "bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"last byte beyond end is cut", "bytes=0-99", 206, "0123456789", "bytes 0-9/10"},
      {"suffix beyond start is whole", "bytes=-50", 206, "0123456789", "bytes 0-9/10"},
      {"first byte beyond end", "bytes=10-20", 416,
       "<Message>Invalid range offset 10 (object size: 10)</Message>", "<none>"},
      {"multiple ranges", "bytes=0-1,4-5", 416,
       "<Message>S3 does not support multiple ranges</Message>", "<none>"},
      {"malformed unit", "lines=1-2", 416, "<Code>InvalidRange</Code>", "<none>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Headers headers;
    if (!row.range.empty()) {
      headers.push_back({"Range", row.range});
    }
    const Answer answer = serve("GET", "/bkt/ten", {}, headers);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(header(answer.headers, "Content-Range"), row.contentRange);
    // An error document has its own length and type, so the checks on object headers below do not
    // apply.
    if (row.status == 416) {
      EXPECT_NE(answer.body.find(row.body), std::string::npos) << answer.body;
      continue;
    }
    EXPECT_EQ(answer.body, row.body);
    // The length is that of the bytes sent, not of the object: 3 for the suffix row.
    EXPECT_EQ(header(answer.headers, "Content-Length"), std::to_string(row.body.size()));
    EXPECT_EQ(header(answer.headers, "Accept-Ranges"), row.range.empty() ? "<none>" : "bytes");
    EXPECT_EQ(answer.statusCalls, 1);
  }
}

// Checks the four conditional headers against an object modified at 22:13:20.5, with one date
// before that moment and one after it. Whichever way a condition goes, the answer carries the
// stored ETag.
TEST_F(ObjectGetTest, ConditionalHeaders) {
  putObject("ten", "0123456789", kTenMeta);
  struct Row {
    const char* name;
    Headers headers;
    int status;
    bool etagOnly;  // a bare answer carrying just the stored ETag
  };
  const std::string past = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string future = "Tue, 14 Nov 2023 22:13:21 GMT";
  // ETags match without regard to quotes or letter case. A date that cannot be parsed in
  // If-Modified-Since gives 304, the same as a later date. In the last row If-Match alone would
  // give 412 and If-None-Match alone 304; the 412 wins.
  const std::vector<Row> rows = {
      {"if-match equal", {{"If-Match", "\"0123ABCD\""}}, 200, false},
      {"if-match differs", {{"If-Match", "\"ffff\""}}, 412, false},
      {"if-none-match equal other case", {{"If-None-Match", "\"0123ABCD\""}}, 304, true},
      {"if-none-match differs", {{"If-None-Match", "\"ffff\""}}, 200, false},
      {"modified since past", {{"If-Modified-Since", past}}, 200, false},
      {"not modified since future", {{"If-Modified-Since", future}}, 304, true},
      {"unparsable modified-since", {{"If-Modified-Since", "not a date"}}, 304, true},
      {"unmodified since future", {{"If-Unmodified-Since", future}}, 200, false},
      {"modified after unmodified-since", {{"If-Unmodified-Since", past}}, 412, false},
      {"if-match beats if-none-match",
       {{"If-Match", "ffff"}, {"If-None-Match", "0123abcd"}},
       412,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Answer answer = serve("GET", "/bkt/ten", {}, row.headers);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(header(answer.headers, "ETag"), "\"0123abcd\"");
    if (row.status == 200) {
      EXPECT_EQ(answer.body, "0123456789");
    } else if (row.status == 304) {
      EXPECT_EQ(answer.body, "");
    } else if (row.status == 412) {
      EXPECT_NE(answer.body.find("<Code>PreconditionFailed</Code>"), std::string::npos);
    }
    if (row.etagOnly) {
      // The record does hold a content type, so its absence shows that the 304 left it out.
      EXPECT_EQ(header(answer.headers, "Content-Type"), "<none>");
    }
  }
}

// Compares complete header lists, order included, so that an extra header, such as an internal
// record entry, fails the test just as a missing one does.
TEST_F(ObjectGetTest, StoredHeadersOverridesAndChecksums) {
  // The record uses its own names: "meta-color" is sent as x-amz-meta-color, the checksum entries
  // go out only on request, and "hollin-secret" is never sent.
  putObject("doc", "hello world",
            {{"etag", "5eb63bbbe01eeed093cb22bb8f5acdc3"},
             {"content-type", "text/plain"},
             {"cache-control", "no-cache"},
             {"content-encoding", "gzip"},
             {"content-disposition", "inline; filename=\"hello.txt\""},
             {"content-language", "en-GB"},
             {"expires", "Wed, 21 Oct 2037 07:28:00 GMT"},
             {"meta-color", "Blue"},
             {"ChecksumSHA256", "uU0nuZNNPgilLlLX2n2r+sSE7+N6U4DukIj3rOLvzek="},
             {"checksum-type", "FULL_OBJECT"},
             {"hollin-secret", "never sent"}});
  const std::string etag = "\"5eb63bbbe01eeed093cb22bb8f5acdc3\"";
  // Stored entries follow in the record's key order (capitals first).
  const Headers plain = {{"Content-Length", "11"},
                         {"Last-Modified", kLastModified},
                         {"Cache-Control", "no-cache"},
                         {"Content-Disposition", "inline; filename=\"hello.txt\""},
                         {"Content-Encoding", "gzip"},
                         {"Content-Language", "en-GB"},
                         {"Content-Type", "text/plain"},
                         {"ETag", etag},
                         {"Expires", "Wed, 21 Oct 2037 07:28:00 GMT"},
                         {"x-amz-meta-color", "Blue"}};
  EXPECT_EQ(serve("GET", "/bkt/doc").headers, plain);

  // The checksum lands right after Last-Modified because its record name starts with a capital,
  // and capitals sort before small letters. Its type is stored as "checksum-type" and so falls
  // between Cache-Control and Content-Disposition.
  const Headers withChecksums = {
      {"Content-Length", "11"},
      {"Last-Modified", kLastModified},
      {"x-amz-checksum-sha256", "uU0nuZNNPgilLlLX2n2r+sSE7+N6U4DukIj3rOLvzek="},
      {"Cache-Control", "no-cache"},
      {"x-amz-checksum-type", "FULL_OBJECT"},
      {"Content-Disposition", "inline; filename=\"hello.txt\""},
      {"Content-Encoding", "gzip"},
      {"Content-Language", "en-GB"},
      {"Content-Type", "text/plain"},
      {"ETag", etag},
      {"Expires", "Wed, 21 Oct 2037 07:28:00 GMT"},
      {"x-amz-meta-color", "Blue"}};
  EXPECT_EQ(serve("GET", "/bkt/doc", {}, {{"x-amz-checksum-mode", "ENABLED"}}).headers,
            withChecksums);

  const Answer part =
      serve("GET", "/bkt/doc", {}, {{"x-amz-checksum-mode", "ENABLED"}, {"Range", "bytes=0-4"}});
  EXPECT_EQ(part.body, "hello");
  // The stored checksum covers all 11 bytes and would not match the 5 sent, so it is left out even
  // though the client asked for it.
  EXPECT_EQ(header(part.headers, "x-amz-checksum-sha256"), "<none>");

  // An override replaces the stored header of its name, which is then not sent as well; only
  // the six headers S3 lets a signer choose can be overridden.
  const Answer overridden = serve("GET", "/bkt/doc",
                                  {{"response-content-type", {"application/json"}},
                                   {"Response-Content-Disposition", {"attachment"}},
                                   {"response-content-language", {"fr"}},
                                   {"response-expires", {"Thu, 01 Jan 2037 00:00:00 GMT"}},
                                   {"response-content-length", {"5"}},
                                   {"response-transfer-encoding", {"chunked"}},
                                   {"response-connection", {"close"}},
                                   {"response-x-amz-meta-color", {"Red"}}});
  // Overrides come before the remaining stored headers, and their parameter names match in any
  // letter case. The length, transfer encoding, connection and metadata parameters have no effect:
  // Content-Length stays 11 and the colour stays Blue.
  const Headers expected = {{"Content-Length", "11"},
                            {"Last-Modified", kLastModified},
                            {"Content-Disposition", "attachment"},
                            {"Content-Language", "fr"},
                            {"Content-Type", "application/json"},
                            {"Expires", "Thu, 01 Jan 2037 00:00:00 GMT"},
                            {"Cache-Control", "no-cache"},
                            {"Content-Encoding", "gzip"},
                            {"ETag", etag},
                            {"x-amz-meta-color", "Blue"}};
  EXPECT_EQ(overridden.headers, expected);
  EXPECT_EQ(overridden.body, "hello world");
}

// The "hollin-multi" entry lists part sizes as count x size. "2x5,1x3" means two parts of 5 bytes
// and one of 3, which adds up to the 13 bytes of the object. Part 2 therefore starts at offset 5
// and part 3 at offset 10.
TEST_F(ObjectGetTest, PartNumbers) {
  putObject("multi", "aaaaabbbbbccc", {{"etag", "abc-3"}, {"hollin-multi", "2x5,1x3"}});
  putObject("single", "plain", {{"etag", "e1"}});
  // The last group has a count but no size. That is a damaged record and not a bad request, so it
  // is answered with 500.
  putObject("broken", "xyz", {{"etag", "e2"}, {"hollin-multi", "2x5,1"}});
  struct Row {
    const char* name;
    std::string key;
    std::string part;  // empty: no partNumber
    std::string range;
    int status;
    std::string body;
    std::string partsCount;
    std::string etag;
    std::string amzEtag;
  };
  // A part on its own answers 200; 206 appears only when a range is applied within it. An object
  // without a part list accepts part 1 as the whole object, yet its count is given as 0 when part
  // 2 is refused. Zero and text are invalid part numbers.
  const std::vector<Row> rows = {
      {"whole multipart object", "multi", "", "", 200, "aaaaabbbbbccc", "3", "\"abc-3\"", "<none>"},
      {"second part", "multi", "2", "", 200, "bbbbb", "3", "\"abc-3\"", "<none>"},
      {"last part", "multi", "3", "", 200, "ccc", "3", "\"abc-3\"", "<none>"},
      {"range within part", "multi", "2", "bytes=1-2", 206, "bb", "3", "\"abc-3\"", "<none>"},
      {"part beyond count", "multi", "4", "", 400, "partNumber 4 exceeds number of parts 3", "", "",
       ""},
      {"part one of single object", "single", "1", "", 200, "plain", "<none>", "\"e1\"", "<none>"},
      {"part two of single object", "single", "2", "", 400,
       "partNumber 2 exceeds number of parts 0", "", "", ""},
      {"part zero", "single", "0", "", 400, "<Code>InvalidArgument</Code>", "", "", ""},
      {"part not a number", "single", "x", "", 400, "<Code>InvalidArgument</Code>", "", "", ""},
      {"unpaired record", "broken", "1", "", 500, "<Code>InternalError</Code>", "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QueryMap query;
    if (!row.part.empty()) {
      query["partNumber"] = {row.part};
    }
    Headers headers;
    if (!row.range.empty()) {
      headers.push_back({"Range", row.range});
    }
    const Answer answer = serve("GET", "/bkt/" + row.key, query, headers);
    EXPECT_EQ(answer.status, row.status);
    // For refused rows the body field is a piece of the error document, and the header fields are
    // left unused.
    if (row.status >= 400) {
      EXPECT_NE(answer.body.find(row.body), std::string::npos) << answer.body;
      continue;
    }
    EXPECT_EQ(answer.body, row.body);
    EXPECT_EQ(header(answer.headers, "x-amz-mp-parts-count"), row.partsCount);
    EXPECT_EQ(header(answer.headers, "ETag"), row.etag);
    EXPECT_EQ(header(answer.headers, "x-amz-etag"), row.amzEtag);
    // The part list is internal and must not reach the client, even when it was used to answer.
    EXPECT_EQ(header(answer.headers, "hollin-multi"), "<none>");
  }
  const Answer ranged =
      serve("GET", "/bkt/multi", {{"partNumber", {"2"}}}, {{"Range", "bytes=1-2"}});
  // Both the offsets and the total are relative to the part: of its 5 bytes, 1 and 2 are sent,
  // which are bytes 6 and 7 of the object.
  EXPECT_EQ(header(ranged.headers, "Content-Range"), "bytes 1-2/5");
}

// HEAD must announce what GET would send, here the 8 bytes from offset 2, without sending them.
TEST_F(ObjectGetTest, HeadSendsTheSameHeadersWithoutBody) {
  putObject("ten", "0123456789", kTenMeta);
  const Answer get = serve("GET", "/bkt/ten", {}, {{"Range", "bytes=2-"}});
  const Answer head = serve("HEAD", "/bkt/ten", {}, {{"Range", "bytes=2-"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_EQ(head.body, "");

  struct Row {
    const char* name;
    std::string path;
    Headers headers;
    int status;
  };
  // Errors have no body either: the status is all that tells a HEAD client what went wrong, so no
  // error document may follow it.
  const std::vector<Row> rows = {
      {"missing key", "/bkt/nothing", {}, 404},
      {"missing bucket", "/nobucket/ten", {}, 404},
      {"not modified", "/bkt/ten", {{"If-None-Match", "0123abcd"}}, 304},
      {"precondition", "/bkt/ten", {{"If-Match", "other"}}, 412},
      {"bad range", "/bkt/ten", {{"Range", "bytes=30-"}}, 416},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Answer answer = serve("HEAD", row.path, {}, row.headers);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.body, "");
  }
}

// Follows one name, "dir", through its three roles: a folder holding an object in layer 0, a file
// in layer 1, and a folder object "dir/". The steps build on each other, so their order matters.
TEST_F(ObjectGetTest, MissingKeysFoldersAndLayers) {
  // Makes "dir" a folder in layer 0, which is what forces the file of that name into layer 1.
  putObject("dir/inner", "x", {{"etag", "e"}});
  putObject("dir", "from layer one", {{"etag", "l1"}}, 1);

  const Answer missing = serve("GET", "/bkt/nothing/here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("<Code>NoSuchKey</Code>"), std::string::npos);
  EXPECT_NE(missing.body.find("<Resource>/bkt/nothing/here</Resource>"), std::string::npos);

  const Answer noBucket = serve("GET", "/nobucket/ten");
  EXPECT_EQ(noBucket.status, 404);
  EXPECT_NE(noBucket.body.find("<Code>NoSuchBucket</Code>"), std::string::npos);

  // "dir" is a directory in layer 0, so the file key is found in layer 1.
  const Answer file = serve("GET", "/bkt/dir");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "from layer one");

  // The folder that holds dir/inner is not the folder object dir/ until one is written.
  EXPECT_EQ(serve("GET", "/bkt/dir/").status, 404);
  // Uses the base serve, since the fixture's version has no parameter for a request body.
  EXPECT_EQ(FolderStoreTest::serve("PUT", "/bkt/dir/", {}, {}, "", 0).status, 200);
  const Answer folder = serve("GET", "/bkt/dir/");
  EXPECT_EQ(folder.status, 200);
  EXPECT_EQ(folder.body, "");
  // The PUT sent no headers, so the type and the ETag below were supplied by the server.
  EXPECT_EQ(header(folder.headers, "Content-Type"), "application/x-directory");
  EXPECT_EQ(header(folder.headers, "Content-Length"), "0");
  EXPECT_EQ(header(folder.headers, "ETag"), "\"d41d8cd98f00b204e9800998ecf8427e\"");

  // The file dir/inner exists, but the trailing slash asks for a folder object, and a file must
  // not answer for one.
  const Answer fileAsFolder = serve("GET", "/bkt/dir/inner/");
  EXPECT_EQ(fileAsFolder.status, 404);
  EXPECT_NE(fileAsFolder.body.find("<Code>NoSuchKey</Code>"), std::string::npos);

  // Without a further layer a directory never reads as a file key.
  fs::remove_all(bucketDir() / "1");
  // By now "dir/" is a written folder object, and still the key without the slash does not find
  // it.
  EXPECT_EQ(serve("GET", "/bkt/dir").status, 404);
}

// Each word between hyphens gets a capital and the rest small letters, whatever the case before. A
// name with a space is not a valid header name and comes back unchanged, not partly converted.
TEST(CanonicalHeaderNameTest, GoStyleCase) {
  EXPECT_EQ(canonicalHeaderName("content-disposition"), "Content-Disposition");
  EXPECT_EQ(canonicalHeaderName("CONTENT-LANGUAGE"), "Content-Language");
  EXPECT_EQ(canonicalHeaderName("x-amz-meta-a"), "X-Amz-Meta-A");
  EXPECT_EQ(canonicalHeaderName("bad name"), "bad name");
}

}  // namespace
}  // namespace hollin::s3
