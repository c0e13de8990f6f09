/*
 * Exercises a streaming XML reader that calls back with parent, name and text as elements close.
 * One shared table of documents is fed to the iterator whole and byte by byte, then through the
 * stream parser with several buffer sizes, and the same reports are expected each time. The
 * remaining tests cover the token limit and how a parse ends: callback error, read failure, or the
 * body size being reached.
 */
#include "util/xml_iterator.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/string_reader.h"

namespace hollin::util {
namespace {

// Hands out a text in reads of at most maxPerRead bytes, then fails if asked to.
using TextReader = hollin::testing::StringReader;

struct Recorder {
  std::vector<std::string> reports;
  // The returned callback holds this, so the Recorder must stay alive and in place while parsing
  // runs. The views are copied into strings, so the reports do not depend on how long the parser's
  // buffers last. An empty Status means carry on.
  XmlTagCallback callback() {
    return [this](std::string_view parent, std::string_view name, std::string_view text) {
      reports.push_back(std::string(parent) + "|" + std::string(name) + "|" + std::string(text));
      return Status{};
    };
  }
};

struct XmlCase {
  const char* name;
  std::string document;
  // An empty list reports every element. Otherwise an entry matches as a prefix, so Part also
  // selects PartNumber and Checksum selects ChecksumCRC32.
  std::vector<std::string> matching;
  std::vector<std::string> want;  // parent|name|text
};

// Reports come at closing tags, so children precede parents, and text is only what followed the
// latest tag: in the whitespace row a gets a single newline. The parent is empty at the outermost
// level. The XML declaration opens a level that nothing closes, which makes ?xml the parent of
// Delete. In <a>x>y</a> the stray > opens a nameless level, and </a> closes that one, giving a, no
// name, y. The table is built on the first call and then shared.
const std::vector<XmlCase>& xmlCases() {
  static const std::vector<XmlCase> cases = {
      {"complete_multipart_upload",
       "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"abc\"</ETag></Part>"
       "</CompleteMultipartUpload>",
       {"Part", "ETag", "Checksum"},
       {"Part|PartNumber|1", "Part|ETag|\"abc\"", "CompleteMultipartUpload|Part|"}},
      {"prefix_matches_every_checksum",
       "<Part><ChecksumCRC32>AAAAAA==</ChecksumCRC32><ChecksumSHA1>x</ChecksumSHA1>"
       "<ETag>e</ETag></Part>",
       {"Checksum"},
       {"Part|ChecksumCRC32|AAAAAA==", "Part|ChecksumSHA1|x"}},
      {"all_tags_with_raw_whitespace_text", "<a>\n <b>x</b>\n</a>", {}, {"a|b|x", "|a|\n"}},
      {"declaration_is_an_opening_tag",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete><Quiet>true</Quiet></Delete>",
       {},
       {"Delete|Quiet|true", "?xml|Delete|"}},
      {"attributes_skipped_slash_inside_ignored",
       "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Object><Key>k</Key></Object>"
       "</Delete>",
       {"Object", "Key"},
       {"Object|Key|k", "Delete|Object|"}},
      {"entities_not_decoded", "<Key>a&amp;b &lt;c&gt;</Key>", {}, {"|Key|a&amp;b &lt;c&gt;"}},
      {"name_trimmed_text_not", "<Key >  spaced  </Key>", {}, {"|Key|  spaced  "}},
      {"tab_stays_in_name", "<a\tb>v</a\tb>", {}, {"|a\tb|v"}},
      {"self_closing_reports_enclosing_element", "<a><b/></a>", {}, {"|a|b"}},
      {"gt_in_text_raises_level_without_a_name", "<a>x>y</a>", {}, {"a||y"}},
      {"closing_without_opening_reports_nothing", "</a>text", {}, {}},
      {"unmatched_names_not_reported", "<Other><Size>3</Size></Other>", {"Key"}, {}},
  };
  return cases;
}

TEST(XmlIterator, ReportsElementsTheSameWhateverTheChunking) {
  for (const XmlCase& row : xmlCases()) {
    SCOPED_TRACE(row.name);
    Recorder whole;
    XmlIterator wholeIterator;
    wholeIterator.matchingTags = row.matching;
    if (Status s = wholeIterator.Iterate(row.document, whole.callback()); !s) {
      ADD_FAILURE() << s.error().message;
    }
    EXPECT_EQ(whole.reports, row.want);

    Recorder bytewise;
    XmlIterator byteIterator;
    byteIterator.matchingTags = row.matching;
    // Tags and text are now split at every possible point, so unfinished pieces have to survive
    // from one Iterate call to the next. For the same reason each document gets a new iterator.
    for (char c : row.document) {
      if (Status s = byteIterator.Iterate(std::span<const char>(&c, 1), bytewise.callback()); !s) {
        ADD_FAILURE() << s.error().message;
      }
    }
    EXPECT_EQ(bytewise.reports, row.want);
  }
}

TEST(ParseXmlFromInputStream, SameReportsFromOneByteReadsAndSmallBuffers) {
  for (const XmlCase& row : xmlCases()) {
    SCOPED_TRACE(row.name);
    for (size_t bufferSize : {size_t{1}, size_t{7}, size_t{1048576}}) {
      SCOPED_TRACE(bufferSize);
      // The reader gives one byte per read whatever the buffer size, so even the largest buffer is
      // only partly filled each time.
      TextReader reader(row.document, 1);
      std::vector<char> buffer(bufferSize);
      Recorder recorder;
      XmlParseResult result =
          parseXmlFromInputStream(reader, static_cast<int64_t>(row.document.size()), buffer,
                                  row.matching, recorder.callback());
      EXPECT_TRUE(result.status.has_value());
      EXPECT_EQ(result.bytesRead, static_cast<int64_t>(row.document.size()));
      EXPECT_EQ(recorder.reports, row.want);
    }
  }
}

TEST(XmlIterator, TokenLimitIsOneMebibyte) {
  struct Row {
    const char* name;
    std::string document;
    bool ok;
  };
  // The limit is inclusive and holds for text and names alike: exactly kMaxXmlToken bytes pass,
  // one more fails.
  const Row rows[] = {
      {"text_at_limit", "<a>" + std::string(kMaxXmlToken, 'x') + "</a>", true},
      {"text_one_over", "<a>" + std::string(kMaxXmlToken + 1, 'x') + "</a>", false},
      {"name_one_over", "<" + std::string(kMaxXmlToken + 1, 'n') + ">", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    XmlIterator iterator;
    size_t textLength = 0;
    Status s = iterator.Iterate(row.document, [&](auto, auto, std::string_view text) {
      textLength = text.size();
      return Status{};
    });
    EXPECT_EQ(s.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(textLength, kMaxXmlToken);
    } else if (!s) {
      EXPECT_EQ(s.error().message, "Individual XML Tag/Value too long (exceeds 1MB)");
    }
  }
}

TEST(ParseXmlFromInputStream, CallbackErrorStopsTheParse) {
  std::string document = "<a><b>1</b><b>2</b><b>3</b></a>";
  // The read size and the 64-byte buffer both cover the 31-byte document, so it can arrive in one
  // piece. The error then has to stop the parse in the middle of a chunk, with the third b already
  // in memory but not reported.
  TextReader reader(document, document.size());
  std::vector<char> buffer(64);
  std::vector<std::string> seen;
  XmlParseResult result = parseXmlFromInputStream(
      reader, static_cast<int64_t>(document.size()), buffer, {},
      [&](std::string_view, std::string_view, std::string_view text) -> Status {
        seen.emplace_back(text);
        if (text == "2") {
          return fail("bad part", 42);
        }
        return {};
      });
  if (result.status) {
    ADD_FAILURE() << "callback error lost";
  } else {
    EXPECT_EQ(result.status.error().message, "bad part");
    EXPECT_EQ(result.status.error().code, 42);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
}

TEST(ParseXmlFromInputStream, ReadFailureIsReported) {
  TextReader reader("<a>", 1, /*failAtEnd=*/true);
  std::vector<char> buffer(64);
  Recorder recorder;
  // The stated size of 100 is more than the 3 bytes available, so the parser has to read again and
  // meets the failure.
  XmlParseResult result = parseXmlFromInputStream(reader, 100, buffer, {}, recorder.callback());
  if (result.status) {
    ADD_FAILURE() << "read failure lost";
  } else {
    EXPECT_EQ(result.status.error().message, "read error: connection reset");
  }
}

TEST(ParseXmlFromInputStream, BodySizeZeroOrBelowReadsNothing) {
  for (int64_t size : {int64_t{0}, int64_t{-1}}) {
    SCOPED_TRACE(size);
    TextReader reader("<a>1</a>", 8);
    std::vector<char> buffer(64);
    Recorder recorder;
    XmlParseResult result = parseXmlFromInputStream(reader, size, buffer, {}, recorder.callback());
    EXPECT_TRUE(result.status.has_value());
    EXPECT_EQ(result.bytesRead, 0);
    // An empty result alone would not show that the reader was left untouched; the read count
    // does.
    EXPECT_EQ(reader.reads, 0);
    EXPECT_TRUE(recorder.reports.empty());
  }
}

TEST(ParseXmlFromInputStream, StopsAtBodySizeWhenReadsAreExact) {
  // One-byte reads cannot overshoot, so the trailing element past the size is never seen.
  std::string document = "<a>1</a><b>2</b>";
  TextReader reader(document, 1);
  std::vector<char> buffer(64);
  Recorder recorder;
  // The size 8 is exactly the length of <a>1</a>.
  XmlParseResult result = parseXmlFromInputStream(reader, 8, buffer, {}, recorder.callback());
  EXPECT_TRUE(result.status.has_value());
  EXPECT_EQ(result.bytesRead, 8);
  EXPECT_EQ(recorder.reports, (std::vector<std::string>{"|a|1"}));
}

}  // namespace
}  // namespace hollin::util
