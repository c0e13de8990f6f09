/*
 * Checks the multipart/form-data reader and the parsing of its boundary from a Content-Type
 * header. Bodies come from strings through readers that cut them at chosen points, so a delimiter,
 * a header or content can arrive in fragments. readAllParts drives a whole body: nextPart(), then
 * read() until it returns 0, then nextPart() again until it yields an empty optional. It turns a
 * failure of either call into one errno, so the malformed bodies can be compared by a single
 * value.
 */
#include "s3/body/form_data.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/string_reader.h"

namespace hollin::s3 {
namespace {

// Hands out the text in two reads split at `at`, then in pieces of `piece` bytes.
class SplitReader final : public util::Reader {
 public:
  // The default piece of 1 MiB is far larger than kBody, so by default just the split point and
  // the caller's buffer limit a read.
  SplitReader(std::string text, size_t at, size_t piece = 1 << 20)
      : text_(std::move(text)), at_(at), piece_(piece) {}
  Result<size_t> read(std::span<char> buf) override {
    // Once pos_ reaches the end this is 0, which readers here use to signal the end of the data.
    size_t n = std::min({buf.size(), text_.size() - pos_, piece_});
    // Before the split a read stops exactly at it: with at_ 10 and pos_ 8 it gives at most 2
    // bytes, and the next read starts at byte 10. An at_ of 0 or of the full length splits
    // nothing.
    if (pos_ < at_) {
      n = std::min(n, at_ - pos_);
    }
    text_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t at_;
  size_t piece_;
  size_t pos_ = 0;
};

struct ReadPart {
  std::string name;
  std::string filename;  // "-" when none
  std::string contentType;
  std::string content;
};

// Every part of the body, or the errno of the first failure.
std::expected<std::vector<ReadPart>, int> readAllParts(util::Reader& source,
                                                       std::string_view boundary) {
  FormDataReader reader(source, boundary);
  std::vector<ReadPart> parts;
  while (true) {
    auto part = reader.nextPart();
    if (!part) {
      return std::unexpected(part.error().code);
    }
    // Success with an empty optional means that no part is left; an error was already handled
    // above.
    if (!*part) {
      return parts;
    }
    // The "-" keeps a missing filename distinct from one that is present but empty.
    ReadPart read{(*part)->name, (*part)->filename.value_or("-"), (*part)->contentType, ""};
    char chunk[7];  // small reads, so content crosses many calls too
    while (true) {
      auto got = reader.read(chunk);
      if (!got) {
        return std::unexpected(got.error().code);
      }
      if (*got == 0) {
        break;
      }
      read.content.append(chunk, *got);
    }
    parts.push_back(std::move(read));
  }
}

// Begins with dashes of its own; a delimiter line puts two more in front, which gives the six
// dashes of "------b0und" in the body.
constexpr std::string_view kBoundary = "----b0und";

// A file whose content holds line ends, dashes and a near-delimiter.
const std::string kFileContent = "line one\r\n--\r\n------b0un\r\n----b0unx\r\n\r\n--";
// Must stay below kFileContent, since strings at namespace scope are initialized in order of
// definition. The body also covers a preamble, blanks after a delimiter, a lower-case header name,
// an empty value, and a quoted filename with escaped quotes and a semicolon. The line end before a
// delimiter belongs to the delimiter, not to the content.
const std::string kBody =
    "preamble to ignore\r\n"
    "------b0und\r\n"
    "Content-Disposition: form-data; name=\"key\"\r\n"
    "\r\n"
    "uploads/${filename}\r\n"
    "------b0und  \r\n"
    "content-disposition: form-data; name=\"x-amz-meta-note\"\r\n"
    "\r\n"
    "\r\n"
    "------b0und\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\";.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n" +
    kFileContent +
    "\r\n"
    "------b0und--\r\n"
    "epilogue\r\n";

TEST(FormDataReader, SameFieldsWhereverTheBodyIsSplit) {
  const std::vector<ReadPart> expected = {
      {"key", "-", "", "uploads/${filename}"},
      {"x-amz-meta-note", "-", "", ""},
      {"file", "a \"q\";.txt", "text/plain", kFileContent},
  };
  // Tries each offset, both ends included, so the cut falls once inside every delimiter, header
  // and near-delimiter.
  for (size_t at = 0; at <= kBody.size(); ++at) {
    SCOPED_TRACE(at);
    SplitReader source(kBody, at);
    auto parts = readAllParts(source, kBoundary);
    // Stops here on an error, because the checks below dereference the result.
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ((*parts)[i].name, expected[i].name);
      EXPECT_EQ((*parts)[i].filename, expected[i].filename);
      EXPECT_EQ((*parts)[i].contentType, expected[i].contentType);
      EXPECT_EQ((*parts)[i].content, expected[i].content);
    }
  }
  // One byte per read is the harshest split: no delimiter ever arrives whole.
  testing::StringReader byteByByte(kBody, 1);
  auto parts = readAllParts(byteByByte, kBoundary);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->back().content, kFileContent);
}

// Each row ends in "\r\n--", the first four bytes of the delimiter "\r\n--b", so the reader keeps
// meeting false starts that it must hand out as content. The last row's false start is followed
// directly by the real delimiter.
TEST(FormDataReader, LargeFileStreamsThroughInPieces) {
  std::string content;
  for (int i = 0; content.size() < 1'000'000; ++i) {
    content += "row " + std::to_string(i) + "\r\n--";
  }
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + content + "\r\n--b--";
  // The odd size of 65539 bytes makes the cuts drift by 3 bytes per read against any 64 KiB
  // boundary, so they land at varying places in the rows.
  testing::StringReader source(body, 65536 + 3);
  FormDataReader reader(source, "b");
  auto part = reader.nextPart();
  ASSERT_TRUE(part && *part);
  std::string read;
  std::vector<char> buf(1 << 20);
  while (true) {
    auto got = reader.read(buf);
    ASSERT_TRUE(got);
    if (*got == 0) {
      break;
    }
    read.append(buf.data(), *got);
  }
  EXPECT_EQ(read, content);
  // The closing delimiter has to give success without a part, not an error.
  auto end = reader.nextPart();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Each body breaks one rule and must end in EINVAL, whether the failure shows in nextPart() or
// while content is read, as readAllParts reports both alike.
TEST(FormDataReader, MalformedBodiesFail) {
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"no delimiter", "just text"},
      {"ends inside a part", "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc"},
      {"ends after a delimiter", "--b"},
      {"garbage after a delimiter", "--bx\r\n"},
      {"no name", "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--"},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b--"},
      {"no disposition", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--"},
      {"header without colon", "--b\r\nContent-Disposition form-data\r\n\r\nx\r\n--b--"},
      {"ends inside headers", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
      {"headers too long", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\nX: " +
                               std::string(200'000, 'y') + "\r\n\r\nx\r\n--b--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::StringReader source(c.body);
    auto parts = readAllParts(source, "b");
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error(), EINVAL);
  }
}

// The value is 100 bytes and the limit 99, so it is too long by a single byte. The error is E2BIG,
// which a caller can tell from the EINVAL of a malformed body.
TEST(FormDataReader, ReadAllStopsAtItsLimit) {
  testing::StringReader source("--b\r\nContent-Disposition: form-data; name=\"policy\"\r\n\r\n" +
                               std::string(100, 'p') + "\r\n--b--");
  FormDataReader reader(source, "b");
  ASSERT_TRUE(reader.nextPart());
  auto text = reader.readAll(99);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, E2BIG);
}

// The media type and the parameter name match in any case, and a quoted value keeps its semicolon
// and space. Another media type, or a missing, empty or overlong boundary, gives none.
TEST(FormDataBoundary, FromContentType) {
  struct Case {
    const char* contentType;
    const char* boundary;  // null: none
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a;b c\"", "a;b c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=x", "x"},
      {"multipart/form-data", nullptr},
      {"multipart/mixed; boundary=abc", nullptr},
      {"application/x-www-form-urlencoded", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; "
       "boundary=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    auto boundary = formDataBoundary(c.contentType);
    // Has to be tested first: comparing a string with a null char pointer is undefined.
    if (c.boundary == nullptr) {
      EXPECT_FALSE(boundary);
    } else {
      ASSERT_TRUE(boundary);
      EXPECT_EQ(*boundary, c.boundary);
    }
  }
}

}  // namespace
}  // namespace hollin::s3
