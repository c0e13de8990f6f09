/*
 * Checks the XML a bucket listing answers, for both versions of the object listing and for the
 * versions listing. The tests place files and folders straight into the bucket's numbered layer
 * folders, without a PUT, then send a GET through serve and compare the answer with text assembled
 * by small helper functions. Many comparisons cover the whole body, so element order, newlines and
 * modification times count; that is why files and folders get one fixed time. SetUp creates the
 * bucket first, since a listing of a missing bucket is refused.
 */
#include "s3/ops/object_listing.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "s3/answers/s3_xml.h"
#include "s3/url_encoding.h"
#include "store/metadata_xattr.h"
#include "support/folder_store_test.h"
#include "util/xml_iterator.h"

namespace hollin::s3 {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModified = "2024-05-01T13:04:05Z";
// The same instant as kModified in Unix seconds: 1714521600 is midnight UTC on that day and
// 13:04:05 adds 47045. The two must change together, since files are stamped with this one and
// expected bodies print the other.
constexpr time_t kModifiedSeconds = 1714568645;

// A folder store in a fresh temp folder with one bucket, served through the router.
class ObjectListingTest : public testing::FolderStoreTest {
 protected:
  ObjectListingTest() : FolderStoreTest("AKIDLISTING") {}
  void SetUp() override {
    FolderStoreTest::SetUp();
    if (serve("PUT", "/bkt").status != 200) {
      ADD_FAILURE() << "bucket not created";
    }
  }
  // Objects live in subfolders named 0, 1 and so on; a further layer holds a key whose name
  // clashes with a file or folder in an earlier one.
  fs::path layer(int n) { return bucketDir("bkt") / std::to_string(n); }

  // A file of `size` bytes at the key in the layer, with an etag record when one is given.
  void putFile(const std::string& key, size_t size, const std::string& etag = "", int n = 0) {
    writeObject(layer(n) / key, std::string(size, 'x'),
                etag.empty() ? util::Json() : util::Json{{"etag", etag}}, kModifiedSeconds);
  }
  void putFolder(const std::string& key, int n = 0) {
    // Missing parents are created too, but only the last folder is stamped. That is enough, since
    // a parent that holds something is not listed as an entry of its own.
    fs::create_directories(layer(n) / key);
    stamp(layer(n) / key);
  }
  static void stamp(const fs::path& path) {
    const struct timespec times[2] = {{kModifiedSeconds, 0}, {kModifiedSeconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
};

// The account's owner element, as every listing and ACL names it.
constexpr const char* kOwner =
    "<Owner>\n<ID>AKIDLISTING</ID>\n<DisplayName>AKIDLISTING</DisplayName></Owner>";

// Every entry carries its ETag: the recorded one, "" for a file without a record. Version 1
// entries name their owner unasked.
std::string contents(const std::string& key, int64_t size, const std::string& etag = "",
                     bool owner = true) {
  // Keys are pasted in as given, so a test that expects an encoded key has to pass the encoded
  // form, such as a%20b%2Bc.
  return "\n<Contents>\n<Key>" + key + "</Key>\n<ETag>\"" + etag + "\"</ETag>\n<Size>" +
         std::to_string(size) + "</Size>\n<LastModified>" + kModified +
         "</LastModified>\n<StorageClass>STANDARD</StorageClass>" + (owner ? kOwner : "") +
         "</Contents>";
}
// Version 2 names the owner only when fetch-owner asks for it.
std::string v2contents(const std::string& key, int64_t size, const std::string& etag) {
  return contents(key, size, etag, false);
}
std::string folderEntry(const std::string& key) {
  return contents(key, 0, "d41d8cd98f00b204e9800998ecf8427e");
}
std::string prefixEntry(const std::string& prefix) {
  return "\n<CommonPrefixes><Prefix>" + prefix + "</Prefix></CommonPrefixes>";
}
std::string document(const std::string& inner) {
  return std::string(kXmlPrologue) + "<ListBucketResult>" + inner + "</ListBucketResult>";
}

struct Case {
  const char* name;
  QueryMap query;
  std::string body;
};

// With the delimiter "/" the four files fold to one object, b, and two common prefixes, a/ and c/.
// Objects come before prefixes, so the page order is b, a/, c/ although a/ sorts before b by
// bytes. Markers therefore depend on their ending: after b, an object, every prefix still follows,
// while a/, which ends with the delimiter, means that the objects are done and only c/ is left.
TEST_F(ObjectListingTest, PagesFoldAndMarkWithBothVersions) {
  putFile("a/1", 1, "e1");
  putFile("a/2", 2, "e2");
  putFile("b", 3, "e3");
  putFile("c/x", 4, "e4");
  const std::string tail1 = "\n<MaxKeys>1000</MaxKeys>\n<Name>bkt</Name>";
  // Max-keys counts objects and prefixes together: with 2, the version 2 page holds b and a/,
  // reports KeyCount 2 and gives a/ as the next token. A truncated version 1 page without a
  // delimiter has no NextMarker, so a client goes on from the last key it got, here a/2. When a
  // token and start-after are both sent, the larger decides: a/ beats 0 and leaves c/. Max-keys 0
  // reports IsTruncated false although keys exist.
  const Case cases[] = {
      {"delimiter_puts_objects_before_prefixes",
       {{"delimiter", {"/"}}},
       document(contents("b", 3, "e3") + prefixEntry("a/") + prefixEntry("c/") +
                "\n<Prefix></Prefix>\n<Delimiter>/</Delimiter>\n<Marker></Marker>" + tail1 +
                "\n<IsTruncated>false</IsTruncated>")},
      {"first_page_of_one_holds_the_object",
       {{"delimiter", {"/"}}, {"max-keys", {"1"}}},
       document(contents("b", 3, "e3") +
                "\n<Prefix></Prefix>\n<Delimiter>/</Delimiter>\n<Marker></Marker>"
                "\n<NextMarker>b</NextMarker>\n<MaxKeys>1</MaxKeys>\n<Name>bkt</Name>"
                "\n<IsTruncated>true</IsTruncated>")},
      {"marker_after_objects_lists_every_prefix",
       {{"delimiter", {"/"}}, {"max-keys", {"1"}}, {"marker", {"b"}}},
       document(prefixEntry("a/") +
                "\n<Prefix></Prefix>\n<Delimiter>/</Delimiter>\n<Marker>b</Marker>"
                "\n<NextMarker>a/</NextMarker>\n<MaxKeys>1</MaxKeys>\n<Name>bkt</Name>"
                "\n<IsTruncated>true</IsTruncated>")},
      {"marker_ending_with_delimiter_lists_later_prefixes_only",
       {{"delimiter", {"/"}}, {"marker", {"a/"}}},
       document(prefixEntry("c/") +
                "\n<Prefix></Prefix>\n<Delimiter>/</Delimiter>\n<Marker>a/</Marker>" + tail1 +
                "\n<IsTruncated>false</IsTruncated>")},
      {"version1_without_delimiter_has_no_next_marker_but_etags",
       {{"max-keys", {"2"}}},
       document(contents("a/1", 1, "e1") + contents("a/2", 2, "e2") +
                "\n<Prefix></Prefix>\n<Marker></Marker>\n<MaxKeys>2</MaxKeys>\n<Name>bkt</Name>"
                "\n<IsTruncated>true</IsTruncated>")},
      {"version2_token",
       {{"list-type", {"2"}}, {"delimiter", {"/"}}, {"max-keys", {"2"}}},
       document(v2contents("b", 3, "e3") + prefixEntry("a/") +
                "\n<Prefix></Prefix>\n<Delimiter>/</Delimiter>\n<KeyCount>2</KeyCount>"
                "\n<ContinuationToken></ContinuationToken>"
                "\n<NextContinuationToken>a/</NextContinuationToken>\n<MaxKeys>2</MaxKeys>"
                "\n<Name>bkt</Name>\n<IsTruncated>true</IsTruncated>")},
      {"version2_larger_of_token_and_start_after",
       {{"list-type", {"2"}},
        {"delimiter", {"/"}},
        {"continuation-token", {"a/"}},
        {"start-after", {"0"}}},
       document(prefixEntry("c/") +
                "\n<Prefix></Prefix>\n<Delimiter>/</Delimiter>\n<KeyCount>1</KeyCount>"
                "\n<ContinuationToken>a/</ContinuationToken>\n<StartAfter>0</StartAfter>" +
                tail1 + "\n<IsTruncated>false</IsTruncated>")},
      {"version2_prefix_start_after_and_owner",
       {{"list-type", {"2"}},
        {"prefix", {"a/"}},
        {"start-after", {"a/1"}},
        {"fetch-owner", {"TRUE"}}},
       document("\n<Contents>\n<Key>a/2</Key>\n<ETag>\"e2\"</ETag>\n<Size>2</Size>"
                "\n<LastModified>" +
                std::string(kModified) + "</LastModified>\n<StorageClass>STANDARD</StorageClass>" +
                kOwner +
                "</Contents>"
                "\n<Prefix>a/</Prefix>\n<KeyCount>1</KeyCount>"
                "\n<ContinuationToken></ContinuationToken>\n<StartAfter>a/1</StartAfter>" +
                tail1 + "\n<IsTruncated>false</IsTruncated>")},
      {"zero_keys_is_an_empty_complete_page",
       {{"max-keys", {"0"}}},
       document("\n<Prefix></Prefix>\n<Marker></Marker>\n<MaxKeys>0</MaxKeys>\n<Name>bkt</Name>"
                "\n<IsTruncated>false</IsTruncated>")},
      {"dot_dot_alone_lists_nothing",
       {{"prefix", {".."}}},
       document("\n<Prefix>..</Prefix>\n<Marker></Marker>" + tail1 +
                "\n<IsTruncated>false</IsTruncated>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = serve("GET", "/bkt", c.query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
  }
}

// A ".." inside a longer prefix such as photos/../x is refused, unlike a prefix that is nothing
// but "..", which lists nothing. The combination of allow-unordered with a delimiter is what gets
// refused; allow-unordered alone is answered normally. A missing bucket gives the same 404 for the
// versions listing as for the object listing.
TEST_F(ObjectListingTest, RefusesBadQueriesAndMissingBuckets) {
  struct Refusal {
    const char* name;
    std::string path;
    QueryMap query;
    int status;
    std::string text;
  };
  const Refusal refusals[] = {
      {"unordered_with_delimiter",
       "/bkt",
       {{"allow-unordered", {"True"}}, {"delimiter", {"/"}}},
       400,
       "<Message>unsorted ListObjects requests must not use the delimiter parameter</Message>"},
      {"dot_dot_part",
       "/bkt",
       {{"prefix", {"photos/../x"}}},
       400,
       "<Message>Prefixes must not contain \"..\" path parts</Message>"},
      {"max_keys_not_a_number",
       "/bkt",
       {{"max-keys", {"ten"}}},
       400,
       "<Message>Invalid MaxKeys parameter in ListObjects: \"ten\"</Message>"},
      {"max_keys_negative",
       "/bkt",
       {{"max-keys", {"-1"}}},
       400,
       "<Message>MaxKeys parameter in ListObjects must not be negative: (-1)</Message>"},
      {"missing_bucket", "/nope", {}, 404, "<Code>NoSuchBucket</Code>"},
      {"versions_of_missing_bucket",
       "/nope",
       {{"versions", {""}}},
       404,
       "<Code>NoSuchBucket</Code>"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const Answer answer = serve("GET", r.path, r.query);
    EXPECT_EQ(answer.status, r.status);
    EXPECT_NE(answer.body.find(r.text), std::string::npos) << answer.body;
  }
}

TEST_F(ObjectListingTest, UrlEncodingCoversKeysPrefixesAndEchoedMarkers) {
  // The flag decides about the slash: false keeps it, true turns it into %2F. Letters, digits and
  // _ - . stay as they are, ~ and the backtick are encoded, and é goes byte by byte, C3 A9 giving
  // %C3%A9.
  EXPECT_EQ(encodeUrlString("a b+c/é~_-.9`", false), "a%20b%2Bc/%C3%A9%7E_-.9%60");
  // The length 7 is passed because the text ends with a zero byte, which a plain C string would
  // lose.
  EXPECT_EQ(encodeUrlString(std::string("a/b\x01\x1f\x7f\0", 7), true), "a%2Fb%01%1F%7F%00");
  putFile("a b+c", 1, "e1");
  putFile("é/x", 2);
  putFile("é/y", 2);
  // The encoding name is accepted in upper case and echoed as url. One entry fits on the page and
  // objects come first, so it holds "a b+c", and the é/ prefix waits for the next page.
  const Answer answer =
      serve("GET", "/bkt", {{"encoding-type", {"URL"}}, {"delimiter", {"/"}}, {"max-keys", {"1"}}});
  EXPECT_EQ(answer.body,
            document(contents("a%20b%2Bc", 1, "e1") +
                     "\n<Prefix></Prefix>\n<Delimiter>/</Delimiter>\n<Marker></Marker>"
                     "\n<NextMarker>a%20b%2Bc</NextMarker>\n<EncodingType>url</EncodingType>"
                     "\n<MaxKeys>1</MaxKeys>\n<Name>bkt</Name>\n<IsTruncated>true</IsTruncated>"));
  const Answer next = serve(
      "GET", "/bkt", {{"encoding-type", {"url"}}, {"delimiter", {"/"}}, {"marker", {"a b+c"}}});
  EXPECT_NE(next.body.find(prefixEntry("%C3%A9/")), std::string::npos) << next.body;
  EXPECT_NE(next.body.find("<Marker>a%20b%2Bc</Marker>"), std::string::npos);
}

// Each page of one key carries the next page's token; a token is the key itself when the
// key is plain printable ASCII, else an opaque form XML carries exactly, and every key is
// listed once whatever bytes it holds.
TEST_F(ObjectListingTest, ContinuationTokensCarryEveryKeyBack) {
  // The first key is written as two literals because \x takes every hex digit after it, and
  // "\x01b" would be the single byte 1B. The last key, FF, is a byte that valid UTF-8 never
  // contains.
  const std::vector<std::string> keys = {
      "a\x01"
      "b",
      "a\rb",
      "hollin-b64:YQ==",
      "plain",
      "\xC3\xA9t\xC3\xA9",
      "\xFF"};
  for (const std::string& key : keys) {
    putFile(key, 1);
  }
  std::vector<std::string> listed, tokens;
  std::string token;
  // Six keys need six pages. If a token failed to move the listing forward, the limit of ten would
  // end the loop and the comparison of listed keys would fail, instead of the test hanging.
  for (int page = 0; page < 10; ++page) {
    QueryMap query = {{"list-type", {"2"}}, {"max-keys", {"1"}}, {"encoding-type", {"url"}}};
    if (!token.empty()) {
      query["continuation-token"] = {token};
    }
    const Answer answer = serve("GET", "/bkt", query);
    ASSERT_EQ(answer.status, 200);
    std::string next;
    util::XmlIterator iterator;
    (void)iterator.Iterate(
        std::span<const char>(answer.body.data(), answer.body.size()),
        [&](std::string_view parent, std::string_view name, std::string_view text) -> Status {
          if (parent == "Contents" && name == "Key") {
            listed.push_back(std::string(text));
          } else if (name == "NextContinuationToken") {
            next = text;
          }
          return {};
        });
    // The last page carries no token, which leaves one token fewer than there are keys.
    if (next.empty()) {
      break;
    }
    tokens.push_back(next);
    token = next;
  }
  std::vector<std::string> sorted = keys;
  // std::string compares bytes as unsigned values, so C3 and FF sort after ASCII, the order the
  // listing has to give.
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> encoded;
  for (const std::string& key : sorted) {
    encoded.push_back(encodeUrlString(key, false));
  }
  EXPECT_EQ(listed, encoded);
  // A fatal check, because the last line indexes tokens by a key's position.
  ASSERT_EQ(tokens.size(), keys.size() - 1);
  for (const std::string& t : tokens) {
    // Accepts 21 to 7E in hex. Bytes from 80 up fail whether char is signed or not: as negative
    // numbers they fall below the lower bound, otherwise they exceed the upper one.
    EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](char c) { return c > 0x20 && c < 0x7F; })) << t;
  }
  // The token at index i comes from the page that listed sorted[i]. "plain" is at index 3, behind
  // the two keys that start with a and the one that starts with h.
  EXPECT_EQ(tokens[std::find(sorted.begin(), sorted.end(), "plain") - sorted.begin()], "plain");
}

// Without url encoding, characters XML 1.0 cannot carry are character references, as S3
// writes them; with it, every key, prefix and echoed marker is plain ASCII.
TEST_F(ObjectListingTest, ControlCharactersInKeysKeepTheDocumentWellFormed) {
  // Two literals again: "\x011" would be read as the one byte 11 in hex instead of 01 followed by
  // the digit 1.
  putFile(
      "k\x01"
      "1",
      1);
  putFile("k\x1f/2", 1);
  putFile("k\r3", 1);
  // The marker is a strict prefix of the first key and so sorts just before it; all three files
  // stay on the page, the one with a slash folded into its common prefix.
  const Answer raw = serve("GET", "/bkt", {{"delimiter", {"/"}}, {"marker", {"k\x01"}}});
  EXPECT_NE(raw.body.find("<Key>k&#x1;1</Key>"), std::string::npos) << raw.body;
  // A raw carriage return is legal in XML, but a parser turns it into a newline, so the client
  // would see another key.
  EXPECT_NE(raw.body.find("<Key>k&#xd;3</Key>"), std::string::npos) << raw.body;
  EXPECT_NE(raw.body.find("<Prefix>k&#x1f;/</Prefix>"), std::string::npos) << raw.body;
  EXPECT_NE(raw.body.find("<Marker>k&#x1;</Marker>"), std::string::npos) << raw.body;
  const Answer url = serve("GET", "/bkt",
                           {{"list-type", {"2"}},
                            {"delimiter", {"/"}},
                            {"encoding-type", {"url"}},
                            {"prefix", {"k"}},
                            {"start-after", {"k\x01"}}});
  // The ampersand is in the set so that no character reference may remain either; the special
  // bytes must all have gone through percent-encoding.
  EXPECT_EQ(url.body.find_first_of(std::string("\x01\x1f\r&", 4)), std::string::npos) << url.body;
  EXPECT_NE(url.body.find("<Key>k%0D3</Key>"), std::string::npos) << url.body;
  EXPECT_NE(url.body.find("<Prefix>k%1F/</Prefix>"), std::string::npos) << url.body;
  EXPECT_NE(url.body.find("<StartAfter>k%01</StartAfter>"), std::string::npos) << url.body;
  // Version 1 echoes its prefix as sent, as S3 does (clients decode only the rest).
  const Answer v1 = serve(
      "GET", "/bkt", {{"encoding-type", {"url"}}, {"prefix", {"k\x02"}}, {"marker", {"k\x01"}}});
  // No key starts with k and 02, so this page is empty and shows just how the request's values are
  // echoed.
  EXPECT_NE(v1.body.find("<Prefix>k&#x2;</Prefix>"), std::string::npos) << v1.body;
  EXPECT_NE(v1.body.find("<Marker>k%01</Marker>"), std::string::npos) << v1.body;
  const Answer versions =
      serve("GET", "/bkt", {{"versions", {""}}, {"encoding-type", {"url"}}, {"max-keys", {"1"}}});
  // %011 is the encoded byte 01 followed by the digit 1. This key sorts first of the three, and on
  // a page of one it is also the key to resume after.
  EXPECT_NE(versions.body.find("<Key>k%011</Key>"), std::string::npos) << versions.body;
  EXPECT_NE(versions.body.find("<NextKeyMarker>k%011</NextKeyMarker>"), std::string::npos)
      << versions.body;
}

// A file and a folder cannot share a name inside one layer, so the clashing files sit in layer 1
// and the listing has to merge the layers into one sorted run.
TEST_F(ObjectListingTest, FoldersAndKeysCollidingAcrossLayers) {
  putFolder("photos/empty");
  putFile("photos/keep", 1);
  putFile("d", 1);  // a stray copy in layer 1 must not be listed twice
  // Size 7 marks the copy in layer 1. The listing is expected to show size 1, so the earlier layer
  // wins.
  putFile("d", 7, "", 1);
  putFolder("e");  // an empty folder and a file at one name: two keys, "e" and "e/"
  putFile("e", 2, "", 1);
  putFile("x/y", 3);  // a file beside a folder of the same name
  putFile("x", 4, "", 1);
  // The folder x holds y and so gives no entry x/, unlike the empty folder e.
  const Answer answer = serve("GET", "/bkt");
  EXPECT_EQ(answer.body, document(contents("d", 1) + contents("e", 2) + folderEntry("e/") +
                                  folderEntry("photos/empty/") + contents("photos/keep", 1) +
                                  contents("x", 4) + contents("x/y", 3) +
                                  "\n<Prefix></Prefix>\n<Marker></Marker>\n<MaxKeys>1000</MaxKeys>"
                                  "\n<Name>bkt</Name>\n<IsTruncated>false</IsTruncated>"));

  // Unordered single pages hold the same keys.
  const Answer unordered = serve("GET", "/bkt", {{"allow-unordered", {"true"}}});
  EXPECT_EQ(unordered.body, answer.body);
}

// A folder object is listed under its key with the "/", where bytes sort it ("dir-x" and
// "dir.txt" before "dir/", "dir0" after), with no size and an empty body's ETag; with the
// delimiter it is a common prefix, as in S3. A page may end on a key that ends with the
// delimiter without the next page skipping the objects after it.
TEST_F(ObjectListingTest, FolderObjectsListUnderTheirKeys) {
  // The order rests on the byte values 2D for "-", 2E for ".", 2F for "/" and 30 for "0".
  putFolder("dir");
  putFile("dir-x", 1, "e1");
  putFile("dir.txt", 2, "e2");
  putFile("dir0", 3, "e3");
  putFile("x-", 4, "e4");
  putFile("x-1", 5, "e5");
  const std::string v1tail =
      "\n<MaxKeys>1000</MaxKeys>\n<Name>bkt</Name>"
      "\n<IsTruncated>false</IsTruncated>";
  // The delimiter is looked for only after the prefix. With prefix dir the key dir/ folds; with
  // prefix dir/ nothing is left to fold and it is listed as an object. In the same way x- and x-1
  // are both objects under prefix x- with delimiter "-". The marker x- ends with the delimiter but
  // equals the prefix, and a folded prefix is always longer than that, so it has to be read as an
  // object's key, and x-1 follows.
  const Case cases[] = {
      {"bytes_order_the_folder_among_its_neighbours",
       {{"prefix", {"dir"}}},
       document(contents("dir-x", 1, "e1") + contents("dir.txt", 2, "e2") + folderEntry("dir/") +
                contents("dir0", 3, "e3") + "\n<Prefix>dir</Prefix>\n<Marker></Marker>" + v1tail)},
      {"with_the_delimiter_it_is_a_common_prefix",
       {{"prefix", {"dir"}}, {"delimiter", {"/"}}},
       document(contents("dir-x", 1, "e1") + contents("dir.txt", 2, "e2") +
                contents("dir0", 3, "e3") + prefixEntry("dir/") +
                "\n<Prefix>dir</Prefix>\n<Delimiter>/</Delimiter>\n<Marker></Marker>" + v1tail)},
      {"its_own_prefix_lists_it",
       {{"prefix", {"dir/"}}, {"delimiter", {"/"}}},
       document(folderEntry("dir/") +
                "\n<Prefix>dir/</Prefix>\n<Delimiter>/</Delimiter>\n<Marker></Marker>" + v1tail)},
      {"marker_before_it",
       {{"prefix", {"dir"}}, {"marker", {"dir.txt"}}},
       document(folderEntry("dir/") + contents("dir0", 3, "e3") +
                "\n<Prefix>dir</Prefix>\n<Marker>dir.txt</Marker>" + v1tail)},
      {"marker_on_it",
       {{"list-type", {"2"}}, {"prefix", {"dir"}}, {"start-after", {"dir/"}}},
       document(v2contents("dir0", 3, "e3") +
                "\n<Prefix>dir</Prefix>\n<KeyCount>1</KeyCount>"
                "\n<ContinuationToken></ContinuationToken>\n<StartAfter>dir/</StartAfter>" +
                v1tail)},
      {"page_ending_on_a_key_ending_with_the_delimiter",
       {{"prefix", {"x-"}}, {"delimiter", {"-"}}, {"max-keys", {"1"}}},
       document(contents("x-", 4, "e4") +
                "\n<Prefix>x-</Prefix>\n<Delimiter>-</Delimiter>\n<Marker></Marker>"
                "\n<NextMarker>x-</NextMarker>\n<MaxKeys>1</MaxKeys>\n<Name>bkt</Name>"
                "\n<IsTruncated>true</IsTruncated>")},
      {"next_page_after_that_key",
       {{"prefix", {"x-"}}, {"delimiter", {"-"}}, {"marker", {"x-"}}},
       document(contents("x-1", 5, "e5") +
                "\n<Prefix>x-</Prefix>\n<Delimiter>-</Delimiter>\n<Marker>x-</Marker>" + v1tail)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = serve("GET", "/bkt", c.query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
  }
  const Answer versions = serve("GET", "/bkt", {{"versions", {""}}, {"prefix", {"dir/"}}});
  EXPECT_NE(versions.body.find("\n<Version>\n<Key>dir/</Key>"), std::string::npos) << versions.body;
  EXPECT_NE(versions.body.find("<ETag>\"d41d8cd98f00b204e9800998ecf8427e\"</ETag>\n<Size>0</Size>"),
            std::string::npos)
      << versions.body;
}

// This listing pages in plain byte order: a/, b, c/. A page of two thus ends on b and the next
// holds c/ alone, where the object listings would give b and a/ first. Resuming in the other order
// would skip or repeat entries at the page boundary.
TEST_F(ObjectListingTest, VersionsListEveryObjectAsItsNullVersion) {
  putFile("a/1", 1, "e1");
  putFile("b", 3, "e3");
  putFile("c/x", 4, "e4");
  const std::string head = std::string(kXmlPrologue) + "<ListVersionsResult>";
  // Written out because a version orders its elements differently from contents, with LastModified
  // before the ETag, and adds VersionId and IsLatest.
  const std::string version =
      "\n<Version>\n<Key>b</Key>\n<VersionId>null</VersionId>"
      "\n<IsLatest>true</IsLatest>\n<LastModified>" +
      std::string(kModified) +
      "</LastModified>\n<ETag>\"e3\"</ETag>\n<Size>3</Size>"
      "\n<StorageClass>STANDARD</StorageClass>" +
      kOwner + "</Version>";
  const Answer first =
      serve("GET", "/bkt", {{"versions", {""}}, {"delimiter", {"/"}}, {"max-keys", {"2"}}});
  // The two next markers appear only on a truncated page; the second answer below has none.
  EXPECT_EQ(first.body,
            head +
                "\n<IsTruncated>true</IsTruncated>\n<KeyMarker></KeyMarker>"
                "\n<VersionIdMarker></VersionIdMarker>\n<NextKeyMarker>b</NextKeyMarker>"
                "\n<NextVersionIdMarker>null</NextVersionIdMarker>\n<Name>bkt</Name>"
                "\n<Prefix></Prefix>\n<Delimiter>/</Delimiter>\n<MaxKeys>2</MaxKeys>" +
                prefixEntry("a/") + version + "</ListVersionsResult>");
  const Answer second = serve("GET", "/bkt",
                              {{"versions", {""}},
                               {"delimiter", {"/"}},
                               {"key-marker", {"b"}},
                               {"version-id-marker", {"null"}}});
  EXPECT_EQ(second.body, head +
                             "\n<IsTruncated>false</IsTruncated>\n<KeyMarker>b</KeyMarker>"
                             "\n<VersionIdMarker>null</VersionIdMarker>\n<Name>bkt</Name>"
                             "\n<Prefix></Prefix>\n<Delimiter>/</Delimiter>"
                             "\n<MaxKeys>1000</MaxKeys>" +
                             prefixEntry("c/") + "</ListVersionsResult>");
  const Answer all = serve("GET", "/bkt", {{"versions", {""}}, {"prefix", {"c/"}}});
  EXPECT_NE(all.body.find("\n<Version>\n<Key>c/x</Key>"), std::string::npos) << all.body;
}

TEST_F(ObjectListingTest, AnswerLargerThanOneMebibyteArrivesWhole) {
  // Keys of about 1,000 bytes: 1,000 of them make a document past the pooled buffer.
  const std::string part(240, 'k');
  for (int i = 0; i < 1000; ++i) {
    putFile(part + "/" + part + "/" + part + "/" + part + std::to_string(i), 0);
  }
  // A thousand keys is also the default page size, so one answer holds them all without being
  // truncated.
  const Answer answer = serve("GET", "/bkt");
  EXPECT_GT(answer.body.size(), size_t{1} << 20);
  int keys = 0;
  std::string truncated;
  util::XmlIterator iterator;
  // Parsing and counting can reveal a piece lost or doubled in the middle, which the size alone
  // would not show.
  const Status parsed = iterator.Iterate(
      std::span<const char>(answer.body.data(), answer.body.size()),
      [&](std::string_view parent, std::string_view name, std::string_view text) -> Status {
        keys += parent == "Contents" && name == "Key";
        if (name == "IsTruncated") {
          truncated = text;
        }
        return {};
      });
  EXPECT_TRUE(parsed.has_value());
  EXPECT_EQ(keys, 1000);
  EXPECT_EQ(truncated, "false");
  EXPECT_TRUE(answer.body.ends_with("</ListBucketResult>"));
}

}  // namespace
}  // namespace hollin::s3
