/*
 * Deletes objects through the served S3 interface and checks both the answer and what is left on
 * disk. The tests write files straight into the numbered layer folders of one bucket, send a
 * single DELETE or a batch POST, then compare status, XML body and the file tree. The fixture
 * supplies the shared state, a store folder in which the objects written with putFile carry the
 * modification time kStamp, so that time conditions have a known answer. Bodies are mostly
 * compared as whole strings, so a change of element order or line breaks in the answers shows up
 * here.
 */
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "s3/ops/delete_conditions.h"
#include "store/metadata_xattr.h"
#include "support/folder_store_test.h"
#include "util/json.h"

namespace hollin::s3 {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrologue = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// 2024-05-01T13:04:05Z, which is Wed, 01 May 2024 13:04:05 GMT.
constexpr time_t kStamp = 1714568645;

// A folder store with the bucket "bkt" in a fresh temp folder, served as one account.
class ObjectDeleteTest : public testing::FolderStoreTest {
 protected:
  ObjectDeleteTest() : FolderStoreTest("AKIDDELETE") {}
  void SetUp() override {
    FolderStoreTest::SetUp();
    // Creates the missing parents too, so the bucket's own folder exists once layer 0 does.
    fs::create_directories(layer(0));
  }

  fs::path layer(int n) { return bucketDir("bkt") / std::to_string(n); }

  // A file object with content, an ETag in its metadata and the modification time kStamp.
  void putFile(const fs::path& path, std::string_view content, std::string_view etag = "") {
    // Without an ETag the metadata is an empty record, not one with an empty "etag" entry.
    writeObject(path, content,
                etag.empty() ? util::Json() : util::Json{{"etag", std::string(etag)}}, kStamp);
  }
  // Sets access and modification time alike. The assertion inside returns from this helper only: a
  // failed call marks the test as failed, but the caller runs on.
  static void setTime(const fs::path& path, time_t sec, long nsec) {
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // The batch delete is a POST on the bucket with a bare "delete" query parameter; the keys travel
  // in the XML body.
  Answer batch(const std::string& xml, std::vector<HeaderMap::Entry> headers = {}) {
    return serve("POST", "/bkt", {{"delete", {""}}}, std::move(headers), xml);
  }
};

// Builds the full error body expected for a single delete. The arguments go in as they are: quotes
// stand unescaped in the expected text, and a text with & or < would have to be passed already
// escaped. An empty message leaves out the whole Message element, not just its text.
std::string errorDocument(std::string_view code, std::string_view resource,
                          std::string_view message) {
  std::string doc = std::string(kPrologue) + "<Error>\n<Code>" + std::string(code) +
                    "</Code>\n<Resource>" + std::string(resource) + "</Resource>";
  if (!message.empty()) {
    doc += "\n<Message>" + std::string(message) + "</Message>";
  }
  return doc + "</Error>";
}

TEST_F(ObjectDeleteTest, DeleteObjectRemovesFilesAndFoldersAndAnswers204EvenWhenMissing) {
  putFile(layer(0) / "docs" / "a.txt", "hello");
  fs::create_directories(layer(0) / "empty");
  fs::create_directories(layer(0) / "full" / "inner");

  struct Case {
    const char* name;
    const char* path;
    // The path that must not exist afterwards. For docs/a.txt it is the parent folder, so the row
    // also proves that a folder emptied by the delete goes too; for the missing key it shows that
    // the request left no folder behind.
    fs::path gone;
  };
  const Case cases[] = {
      {"file_and_its_emptied_folder", "/bkt/docs/a.txt", layer(0) / "docs"},
      {"missing_key", "/bkt/never/there", layer(0) / "never"},
      {"folder_object", "/bkt/empty/", layer(0) / "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = serve("DELETE", c.path);
    EXPECT_EQ(answer.status, 204);
    EXPECT_EQ(answer.body, "");
    EXPECT_FALSE(fs::exists(c.gone));
  }
  // A folder object that still holds objects stays, and so do they.
  EXPECT_EQ(serve("DELETE", "/bkt/full/").status, 204);
  // The 204 alone would not tell a kept folder from a removed one, so the disk is checked as well.
  EXPECT_TRUE(fs::is_directory(layer(0) / "full" / "inner"));
  // A file key never removes the folder of the same name.
  EXPECT_EQ(serve("DELETE", "/bkt/full").status, 204);
  EXPECT_TRUE(fs::is_directory(layer(0) / "full" / "inner"));
}

TEST_F(ObjectDeleteTest, DeleteObjectAcrossLayersTakesTheObjectWhereItIs) {
  // a/b took layer 0's "a" as a folder, so the file a went one layer down.
  putFile(layer(0) / "a" / "b", "child", "e-child");
  // The two ETags differ so that each conditional delete below can pass only when it is checked
  // against the right one of the two objects.
  putFile(layer(1) / "a", "parent", "e-parent");

  // The file key a finds its file in layer 1; its conditions are checked there, not on the
  // folder of layer 0.
  EXPECT_EQ(serve("DELETE", "/bkt/a", {}, {{"If-Match", "e-parent"}}).status, 204);
  EXPECT_FALSE(fs::exists(layer(1) / "a"));
  // The child shares the name "a" with the deleted file but lives in the other layer, so it must
  // be untouched.
  EXPECT_TRUE(fs::exists(layer(0) / "a" / "b"));

  // Nothing moves between layers: the file a stays where readers find it.
  putFile(layer(1) / "a", "parent", "e-parent");
  EXPECT_EQ(serve("DELETE", "/bkt/a/b", {}, {{"If-Match", "e-child"}}).status, 204);
  // Removing b emptied the folder a in layer 0, so that folder went with it.
  EXPECT_FALSE(fs::exists(layer(0) / "a"));
  EXPECT_TRUE(fs::is_regular_file(layer(1) / "a"));
  // Layer 0 now has no entry "a" at all, so the read has to go on to layer 1 past a missing name,
  // not just past a folder.
  EXPECT_EQ(serve("GET", "/bkt/a").body, "parent");
}

TEST_F(ObjectDeleteTest, DeleteObjectErrors) {
  putFile(layer(0) / "keep", "x");
  {
    SCOPED_TRACE("key_leaving_the_bucket");
    // Taken as a path below layer 0, this key would climb out to "keep" in the bucket's own
    // folder. The refusal happens on the key text, and the resource in the answer repeats the path
    // as it was sent.
    const Answer answer = serve("DELETE", "/bkt/a/../../keep");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, errorDocument("InvalidArgument", "/bkt/a/../../keep",
                                         "Object key \"a/../../keep\" has a part \"..\": keys "
                                         "are kept as paths, in which such a part would name "
                                         "another key"));
    EXPECT_TRUE(fs::exists(layer(0) / "keep"));
  }
  {
    SCOPED_TRACE("missing_bucket");
    const Answer answer = serve("DELETE", "/nobkt/keep");
    EXPECT_EQ(answer.status, 404);
    // Only the start is compared, which leaves the wording after the resource open.
    EXPECT_TRUE(answer.body.starts_with(std::string(kPrologue) +
                                        "<Error>\n<Code>NoSuchBucket</Code>\n<Resource>/nobkt"
                                        "</Resource>"))
        << answer.body;
  }
  EXPECT_TRUE(fs::exists(layer(0) / "keep"));
}

// Runs the three delete conditions, If-Match, size and modification time, alone and together. A
// row with an empty message expects the delete to happen; the others expect 412 with exactly that
// message and the object still in place.
TEST_F(ObjectDeleteTest, ConditionalDeletes) {
  struct Case {
    const char* name;
    std::vector<HeaderMap::Entry> headers;
    const char* message;  // empty: deleted with 204
    // Targets the folder object "dir/" instead of the file "obj"; the folder is created bare,
    // without an ETag.
    bool folder = false;
  };
  // The first time is the stored one in whole seconds, so the half second set on the file does not
  // show. The %s is a plain marker for the replace below, not a printf format; without it, find
  // would give npos and replace would throw.
  const char* kTime =
      "object timestamp (Wed, 01 May 2024 13:04:05 GMT) was not within one "
      "second of the provided timestamp (%s)";
  auto timeMessage = [&](const std::string& sent) {
    std::string text = kTime;
    return text.replace(text.find("%s"), 2, sent);
  };
  // These strings must outlive the table, since its rows keep the pointers from c_str().
  const std::string late = timeMessage("Wed, 01 May 2024 13:04:07 GMT");
  const std::string early = timeMessage("Wed, 01 May 2024 13:04:04 GMT");
  const std::string garbled = timeMessage("yesterday");
  // The file is stamped 13:04:05.5. Sending 13:04:05 or 13:04:06 is half a second off and passes;
  // 13:04:04 and 13:04:07 are one and a half off and fail. Sizes are read as numbers: "0x5" equals
  // 5, while "five" becomes 0 and is reported as such. An unreadable time fails and is echoed
  // unchanged. If-Match ignores quotes here but not letter case, unlike the GET conditions, which
  // accept either case.
  const Case cases[] = {
      {"if_match_equal", {{"If-Match", "etag-1"}}, ""},
      {"if_match_quoted", {{"If-Match", "\"etag-1\""}}, ""},
      {"if_match_star", {{"If-Match", "*"}}, ""},
      {"if_match_other", {{"If-Match", "etag-2"}}, "object with etag \"etag-2\" was not found"},
      {"if_match_case_differs",
       {{"If-Match", "ETAG-1"}},
       "object with etag \"ETAG-1\" was not found"},
      {"size_equal", {{"x-amz-if-match-size", "5"}}, ""},
      {"size_hex", {{"x-amz-if-match-size", "0x5"}}, ""},
      {"size_other",
       {{"x-amz-if-match-size", "6"}},
       "object size (5) did not match expected size (6)"},
      {"size_garbled",
       {{"x-amz-if-match-size", "five"}},
       "object size (5) did not match expected size (0)"},
      {"time_half_second_earlier",
       {{"x-amz-if-match-last-modified-time", "Wed, 01 May 2024 13:04:05 GMT"}},
       ""},
      {"time_one_and_a_half_later",
       {{"x-amz-if-match-last-modified-time", "Wed, 01 May 2024 13:04:07 GMT"}},
       late.c_str()},
      {"time_one_and_a_half_earlier",
       {{"x-amz-if-match-last-modified-time", "Wed, 01 May 2024 13:04:04 GMT"}},
       early.c_str()},
      {"time_garbled", {{"x-amz-if-match-last-modified-time", "yesterday"}}, garbled.c_str()},
      {"all_three_pass",
       {{"If-Match", "etag-1"},
        {"x-amz-if-match-size", "5"},
        {"x-amz-if-match-last-modified-time", "Wed, 01 May 2024 13:04:06 GMT"}},
       ""},
      {"folder_size_zero", {{"x-amz-if-match-size", "0"}}, "", true},
      {"folder_etag_other",
       {{"If-Match", "etag-1"}},
       "object with etag \"etag-1\" was not found",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The target is made anew for each row, because a passing row deletes it.
    const fs::path path = c.folder ? layer(0) / "dir" : layer(0) / "obj";
    if (c.folder) {
      fs::create_directories(path);
    } else {
      putFile(path, "12345", "etag-1");
      // Has to follow putFile, since writing the content would change the time again. The half
      // second keeps the time rows clear of the one-second limit on both sides.
      setTime(path, kStamp, 500'000'000);
    }
    // The trailing slash makes the key name the folder object rather than a file.
    const std::string target = c.folder ? "/bkt/dir/" : "/bkt/obj";
    const Answer answer = serve("DELETE", target, {}, c.headers);
    if (std::string_view(c.message).empty()) {
      EXPECT_EQ(answer.status, 204) << answer.body;
      EXPECT_FALSE(fs::exists(path));
    } else {
      EXPECT_EQ(answer.status, 412);
      EXPECT_EQ(answer.body, errorDocument("PreconditionFailed", target, c.message));
      EXPECT_TRUE(fs::exists(path));
      // A refused delete leaves the target behind, so it is cleared by hand before the next row.
      fs::remove_all(path);
    }
  }
  // Conditions on a key that does not exist pass: the delete of nothing succeeds.
  EXPECT_EQ(
      serve("DELETE", "/bkt/none", {}, {{"If-Match", "x"}, {"x-amz-if-match-size", "9"}}).status,
      204);
}

// Mixes successes and failures in one request. The batch as a whole answers 200, and each entry
// reports its own result in the order of the request.
TEST_F(ObjectDeleteTest, BatchAnswersEachKeyInDocumentOrder) {
  putFile(layer(0) / "one", "1", "e1");
  putFile(layer(0) / "two", "22", "e2");
  putFile(layer(0) / "a&b", "3", "e3");
  putFile(layer(0) / "sub" / "four", "4", "e4");
  fs::create_directories(layer(0) / "folder");
  // Covers, in order: no condition, a wrong ETag, an ETag and size that match through XML
  // entities, a missing key with a version, a key with "..", an entry without a key, a matching
  // time, and a folder key. The stored time is exactly kStamp here, as putFile set it.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Object><Key>one</Key></Object>"
      "<Object><Key>two</Key><ETag>\"wrong\"</ETag></Object>"
      "<Object><Key>a&amp;b</Key><ETag>&quot;e3&quot;</ETag><Size>1</Size></Object>"
      "<Object><Key>missing</Key><VersionId>v1</VersionId></Object>"
      "<Object><Key>../../escape</Key></Object>"
      "<Object><ETag>e1</ETag></Object>"
      "<Object><Key>sub/four</Key><LastModifiedTime>Wed, 01 May 2024 13:04:05 "
      "GMT</LastModifiedTime></Object>"
      "<Object><Key>folder/</Key></Object>"
      "<Quiet>false</Quiet></Delete>";
  const Answer answer = batch(xml);
  EXPECT_EQ(answer.status, 200);
  // The key a&b is looked up decoded and escaped again in the answer. The missing key counts as
  // deleted and its version is not repeated. A failed condition carries a code without a message,
  // while a refused key carries both. The entry without a key is reported under an empty Key and
  // does not stop those after it.
  EXPECT_EQ(answer.body,
            std::string(kPrologue) +
                "<DeleteResult>"
                "<Deleted>\n<Key>one</Key></Deleted>"
                "<Error>\n<Key>two</Key>\n<Code>PreconditionFailed</Code></Error>"
                "<Deleted>\n<Key>a&amp;b</Key></Deleted>"
                "<Deleted>\n<Key>missing</Key></Deleted>"
                "<Error>\n<Key>../../escape</Key>\n<Code>InvalidArgument</Code>\n"
                "<Message>Object key \"../../escape\" has a part \"..\": keys are kept as paths, "
                "in which such a part would name another key</Message></Error>"
                "<Error>\n<Key></Key>\n<Code>InvalidArgument</Code>\n"
                "<Message>Object keys must not be empty</Message></Error>"
                "<Deleted>\n<Key>sub/four</Key></Deleted>"
                "<Deleted>\n<Key>folder/</Key></Deleted>"
                "</DeleteResult>");
  EXPECT_FALSE(fs::exists(layer(0) / "one"));
  EXPECT_TRUE(fs::exists(layer(0) / "two"));
  EXPECT_FALSE(fs::exists(layer(0) / "a&b"));
  // The folder "sub" was never named in the request; it goes because its last object went.
  EXPECT_FALSE(fs::exists(layer(0) / "sub"));
  EXPECT_FALSE(fs::exists(layer(0) / "folder"));
}

// Quiet drops the Deleted entries, so "one" disappears from disk without a mention. The ETag sent
// for "two" is that of "one", which makes it the one error to report.
TEST_F(ObjectDeleteTest, BatchQuietReportsOnlyErrors) {
  putFile(layer(0) / "one", "1", "e1");
  putFile(layer(0) / "two", "2", "e2");
  const Answer answer = batch(
      "<Delete><Quiet>true</Quiet><Object><Key>one</Key></Object>"
      "<Object><Key>two</Key><ETag>e1</ETag></Object></Delete>");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, std::string(kPrologue) +
                             "<DeleteResult><Error>\n<Key>two</Key>\n<Code>PreconditionFailed"
                             "</Code></Error></DeleteResult>");
  EXPECT_FALSE(fs::exists(layer(0) / "one"));
  EXPECT_TRUE(fs::exists(layer(0) / "two"));
}

TEST_F(ObjectDeleteTest, BatchRefusesBadBodiesAndDeletesNothing) {
  putFile(layer(0) / "keep", "1", "e1");
  std::string tooMany = "<Delete>";
  // One more than the 1000 keys S3 allows in a request. They all repeat the same key, so the count
  // is of entries, not of distinct keys.
  for (int i = 0; i < 1001; ++i) {
    tooMany += "<Object><Key>keep</Key></Object>";
  }
  tooMany += "</Delete>";
  // The Content-MD5 in the last request of this test belongs to exactly these bytes; after an edit
  // here it has to be computed again.
  const std::string whole = "<Delete><Object><Key>keep</Key></Object></Delete>";
  struct Case {
    const char* name;
    std::string body;
    std::vector<HeaderMap::Entry> headers;
    const char* code;
  };
  // The cut-short row holds a complete Object before the body breaks off, so the body must be read
  // to its end before anything is deleted. The two digest rows send a valid document, which shows
  // that the digests are checked before the deletes as well.
  const Case cases[] = {
      {"not_xml", "keep", {}, "MalformedXML"},
      {"empty_body", "", {}, "MalformedXML"},
      {"cut_short", "<Delete><Object><Key>keep</Key></Object>", {}, "MalformedXML"},
      {"object_not_closed", "<Delete><Object><Key>keep</Key></Delete>", {}, "MalformedXML"},
      {"too_many_keys", tooMany, {}, "MalformedXML"},
      {"wrong_content_md5", whole, {{"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="}}, "BadDigest"},
      {"wrong_checksum",
       whole,
       {{"x-amz-sdk-checksum-algorithm", "CRC32"}, {"x-amz-checksum-crc32", "AAAAAA=="}},
       "BadDigest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = batch(c.body, c.headers);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(answer.body.starts_with(std::string(kPrologue) + "<Error>\n<Code>" + c.code +
                                        "</Code>\n<Resource>/bkt</Resource>"))
        << answer.body;
    // The object is written once, before the loop, and has to survive all the rows: the final
    // request needs it to show that a good body does delete.
    EXPECT_TRUE(fs::exists(layer(0) / "keep"));
  }
  // The same body with its right Content-MD5 deletes.
  const Answer answer = batch(whole, {{"Content-MD5", "NpdAPA4VcdPkrACac5QaFw=="}});
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_FALSE(fs::exists(layer(0) / "keep"));
}

TEST_F(ObjectDeleteTest, BatchOnMissingBucket) {
  // Calls serve directly because batch always addresses "/bkt".
  const Answer answer = serve("POST", "/nobkt", {{"delete", {""}}}, {},
                              "<Delete><Object><Key>k</Key></Object></Delete>");
  EXPECT_EQ(answer.status, 404);
  EXPECT_TRUE(answer.body.starts_with(std::string(kPrologue) +
                                      "<Error>\n<Code>NoSuchBucket</Code>\n<Resource>/nobkt"
                                      "</Resource>"))
      << answer.body;
}

}  // namespace
}  // namespace hollin::s3
