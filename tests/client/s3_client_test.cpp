/*
 * Checks the parts of the S3 client that need no network: turning error answers into messages,
 * reading listing pages from XML, and formatting listings and progress lines. parseListPage()
 * yields entries with a kind of 0 for a bucket, 1 for a prefix and 2 for an object, and
 * formatListing() prints entries of the same type. Listing times depend on the process time zone,
 * so those tests share a fixture that fixes it to UTC.
 */
#include "client/s3_client.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "client/progress.h"

namespace hollin::client {
namespace {

TEST(ReadErrorFromXmlBuffer, FormsOfTheMessage) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* message;  // nullptr: no error
  };
  // The status decides whether there is an error, so a 200 passes whatever its body says. The code
  // falls back to the standard phrase for the status, and a missing resource leaves its place
  // empty, as in "Forbidden: : m".
  const Case cases[] = {
      {"success", 200, "<Error><Code>X</Code></Error>", nullptr},
      {"empty_body", 500, "", "Error 500 Internal Server Error"},
      {"document", 404,
       "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The key &amp; more</Message>"
       "<Resource>/b/k</Resource></Error>",
       "Error 404 NoSuchKey: /b/k: The key & more"},
      {"no_code", 403, "<Error><Message>m</Message></Error>", "Error 403 Forbidden: : m"},
      {"redirect_is_an_error", 301, "", "Error 301 Moved Permanently"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status result = readErrorFromXmlBuffer(c.status, c.body);
    if (c.message == nullptr) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.message);
    }
  }
}

TEST(ParseListPage, ObjectsPrefixesAndPaging) {
  auto page = parseListPage(
      "<ListBucketResult><Name>bkt</Name><Prefix>p/</Prefix><IsTruncated> True </IsTruncated>"
      "<NextMarker>p/b&amp;c</NextMarker>"
      "<Contents><Key>p/a&lt;1</Key><LastModified>2020-01-02T03:04:05.000Z</LastModified>"
      "<Size>12</Size></Contents>"
      "<Contents><Key>p/b</Key><Size>x</Size></Contents>"
      "<CommonPrefixes><Prefix>p/sub/</Prefix></CommonPrefixes></ListBucketResult>");
  ASSERT_TRUE(page.has_value());
  // Two objects and one common prefix; the page's own top-level Prefix does not become an entry.
  ASSERT_EQ(page->entries.size(), 3u);
  EXPECT_EQ(page->entries[0].name, "p/a<1");
  EXPECT_EQ(page->entries[0].kind, 2);
  EXPECT_EQ(page->entries[0].size, 12);
  EXPECT_EQ(page->entries[0].timestamp, "2020-01-02T03:04:05.000Z");
  // A size that is not a number reads as 0 and does not fail the page.
  EXPECT_EQ(page->entries[1].size, 0);
  EXPECT_EQ(page->entries[2].name, "p/sub/");
  EXPECT_EQ(page->entries[2].kind, 1);
  // " True " counts as true, so spaces and letter case do not matter here.
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->marker, "p/b&c");
}

TEST(ParseListPage, Buckets) {
  auto page = parseListPage(
      "<ListAllMyBucketsResult><Owner><ID>o</ID><DisplayName>d</DisplayName></Owner><Buckets>"
      "<Bucket><Name>one</Name><CreationDate>2001-02-03T04:05:06Z</CreationDate></Bucket>"
      "</Buckets></ListAllMyBucketsResult>");
  ASSERT_TRUE(page.has_value());
  // The owner's ID and DisplayName do not add an entry.
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].name, "one");
  EXPECT_EQ(page->entries[0].kind, 0);
  EXPECT_FALSE(page->truncated);
}

class FormatListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string, since setenv() may invalidate the pointer from getenv(). An unset
    // variable is kept apart from an empty one so that TearDown() can restore either.
    oldTz_ = tz == nullptr ? std::nullopt : std::optional<std::string>(tz);
    setenv("TZ", "UTC", 1);
    // The C library keeps its own zone data, so it has to be told to read TZ again after a change.
    tzset();
  }
  void TearDown() override {
    if (oldTz_) {
      setenv("TZ", oldTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> oldTz_;
};

TEST_F(FormatListingTest, AlignsSizesAndTimes) {
  // Passed in as the current time, so the choice between clock time and year does not depend on
  // the day the test runs.
  const std::time_t now = 1718000000;  // 2024-06-10
  const std::vector<ClientListEntry> entries = {
      {2, "photos/a.jpg", "2024-03-05T07:08:09.123Z", 12345},
      {2, "photos/b.txt", "2019-11-20T23:59:59+02:00", 7},
      {1, "photos/2024/", "", 0},
      {2, "photos/odd", "yesterday", 0},
  };
  // A recent date shows its time and an old one its year. Text that does not parse as a time is
  // shown as it stands, aligned to the right, and the listed prefix is cut from the names.
  EXPECT_EQ(formatListing(entries, "photos/", now),
            "OBJECT  12345   5 Mar 07:08  a.jpg\n"
            "OBJECT      7  20 Nov  2019  b.txt\n"
            "PREFIX      0                2024/\n"
            "OBJECT      0     yesterday  odd\n");
}

// The time column stays 12 characters wide even when no entry has a time, and a bucket name gains
// a trailing slash.
TEST_F(FormatListingTest, BucketsAndTheObjectAPrefixNamed) {
  const std::time_t now = 1718000000;
  EXPECT_EQ(formatListing({{0, "bkt", "2024-01-01T00:00:00Z", 0}}, "", now),
            "BUCKET  0   1 Jan 00:00  bkt/\n");
  // Listed again without the trailing "/": the name is shorter than the first prefix.
  EXPECT_EQ(formatListing({{2, "dir/file", "", 3}}, "dir/file/", now),
            "OBJECT  3                file\n");
  EXPECT_EQ(formatListing({}, "", now), "");
}

TEST(Progress, LinesAreClampedAndMeasuredInBytes) {
  struct Case {
    const char* name;
    std::string label;
    int64_t bar;
    size_t reversed;  // visible characters inside reverse video
  };
  const Case cases[] = {
      {"empty_bar", "0 / 1", 0, 0},
      {"full", "1 / 1", 77, 77},
      {"past_the_end", "x", 500, 77},
      {"negative", "x", -3, 0},
      {"long_utf8_label", std::string(60, 'a') + "ééééééééééééé", 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = formatProgressLine(c.label, c.bar);
    // 1 + 4 + 77 + 4 + 2: the left edge, two escape codes around the bar, 77 cells, and the right
    // edge with its newline.
    EXPECT_EQ(line.size(), 88u);
    EXPECT_EQ(line.substr(0, 5), "|\x1b[7m");
    EXPECT_EQ(line.find("\x1b[0m"), 5 + c.reversed);
    EXPECT_EQ(line.substr(86), "|\n");
  }
  // The label is centred: of the 75 free cells, 37 go to the left and the odd one to the right.
  EXPECT_EQ(formatProgressLine("ab", 0),
            "|\x1b[7m\x1b[0m" + std::string(37, ' ') + "ab" + std::string(38, ' ') + "|\n");
}

TEST(Progress, ObjectLabel) {
  EXPECT_EQ(formatObjectLabel("/b/dir/file.bin", 1536, 1048576), "file.bin 1.5K / 1.0M");
  // A total of -1 is left out of the label, while a total of 0 is shown as a real size.
  EXPECT_EQ(formatObjectLabel("/b/dir/", 1, -1), "dir 1 byte");
  EXPECT_EQ(formatObjectLabel("", 0, 0), ". 0 bytes / 0 bytes");
  const std::string label = formatObjectLabel("/b/" + std::string(100, 'n'), 0, 0);
  // The long name is cut to 54 bytes; with "... " and the 17 bytes of sizes the label has 75,
  // which fits the 77 cells.
  EXPECT_EQ(label, std::string(71 - 17, 'n') + "... 0 bytes / 0 bytes");
  EXPECT_EQ(progressBar(50, 100), 38);
  EXPECT_EQ(progressBar(200, 100), 77);
  // A total of 0 gives an empty bar instead of a division by zero.
  EXPECT_EQ(progressBar(1, 0), 0);
}

}  // namespace
}  // namespace hollin::client
