/*
 * Tests copying from a reader to a writer through a caller-supplied buffer, first with in-memory
 * ends and then with real files. The in-memory ends can deliver small pieces, run out of space,
 * fail or throw, which drives the copy through its partial and error paths. A copy reports both a
 * status and a byte count, and the count is checked on failures as well.
 */
#include "store/copy_stream.h"

#include <fcntl.h>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "store/fs_ops.h"
#include "support/file_text.h"
#include "support/string_reader.h"
#include "support/temp_dir.h"

namespace hollin::store {
namespace {

using hollin::testing::readText;
using hollin::testing::TempDir;
using hollin::testing::writeText;

// Hands out its text in pieces of at most `piece` bytes, then fails or throws if told to.
using TextReader = hollin::testing::StringReader;

// Collects what is written and acts as a disk of `capacity` bytes. A write that does not fit is
// taken in part, and the one after it fails: with capacity 4, "abcdef" stores "abcd" and returns
// 4.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(size_t capacity = SIZE_MAX) : capacity_(capacity) {}
  Result<size_t> write(std::span<const char> data) override {
    // Tested before the size is computed, so a full writer reports an error instead of a count of
    // 0, which would give a caller that retries the rest no progress.
    if (text.size() >= capacity_) {
      return fail("disk full");
    }
    const size_t n = std::min(data.size(), capacity_ - text.size());
    text.append(data.data(), n);
    return n;
  }
  std::string text;

 private:
  size_t capacity_;
};

// A `limit` of zero or below means the whole source is copied.
struct CopyCase {
  const char* name;
  std::string source;
  size_t piece;
  size_t bufferSize;
  int64_t limit;
  std::string expected;
};

TEST(CopyStream, LimitsAndPieces) {
  const std::string text = "0123456789abcdefghij";
  const CopyCase cases[] = {
      {"limit_above_source", "abcd", 4, 16, 10, "abcd"},   {"no_limit", text, 3, 4, 0, text},
      {"negative_is_no_limit", text, 7, 5, -1, text},      {"limit_cuts", text, 3, 4, 6, "012345"},
      {"limit_equals_buffer", text, 20, 8, 8, "01234567"}, {"empty_source", "", 1, 4, 0, ""},
  };
  for (const CopyCase& row : cases) {
    SCOPED_TRACE(row.name);
    TextReader reader(row.source, row.piece);
    StringWriter writer;
    std::vector<char> buffer(row.bufferSize);
    std::string seen;
    // The callback sees each chunk, and its collected text must equal the written text, so bytes
    // beyond the limit must not reach it either.
    CopyOutcome outcome =
        copyStream(writer, reader, buffer, row.limit,
                   [&](std::span<const char> chunk) { seen.append(chunk.data(), chunk.size()); });
    EXPECT_TRUE(outcome.status);
    EXPECT_EQ(writer.text, row.expected);
    EXPECT_EQ(seen, row.expected);
    EXPECT_EQ(outcome.written, static_cast<int64_t>(row.expected.size()));
  }
}

TEST(CopyStream, ReadErrorStillWritesWhatWasRead) {
  // The reader gives "ab" and "c" before it fails; all three bytes must arrive and be counted
  // despite the error.
  TextReader reader("abc", 2, /*failAtEnd=*/true);
  StringWriter writer;
  std::vector<char> buffer(16);
  CopyOutcome outcome = copyStream(writer, reader, buffer, 0);
  EXPECT_EQ(writer.text, "abc");
  EXPECT_EQ(outcome.written, 3);
  EXPECT_FALSE(outcome.status);
  if (!outcome.status) {
    EXPECT_EQ(outcome.status.error().message, "read error: connection reset");
  }
}

TEST(CopyStream, WriteErrorIsNamed) {
  TextReader reader("abcdef", 6);
  StringWriter writer(4);
  std::vector<char> buffer(16);
  CopyOutcome outcome = copyStream(writer, reader, buffer, 0);
  // The four bytes of the short write count, even though the copy fails on the remaining "ef".
  EXPECT_EQ(outcome.written, 4);
  EXPECT_FALSE(outcome.status);
  if (!outcome.status) {
    EXPECT_EQ(outcome.status.error().message, "write error: disk full");
  }
}

TEST(FileContents, WriteAtOffsetThenReadBack) {
  TempDir dir;
  const std::string path = dir / "f";
  writeText(path, "0123456789");
  std::vector<char> buffer(4);
  auto fd = openFile(path, O_WRONLY);
  EXPECT_TRUE(fd);
  if (!fd) {
    return;
  }
  TextReader reader("ABCDEFG", 3);
  // Three bytes go to offset 5, turning "0123456789" into "01234ABC89". The tail survives because
  // the file was opened without O_TRUNC. The descriptor is handed over, so reading back needs a
  // new one.
  auto written = writeFileContents(reader, std::move(*fd), path, 3, 5, buffer);
  EXPECT_TRUE(written && *written == 3);
  EXPECT_EQ(readText(path), "01234ABC89");

  auto in = openFile(path, O_RDONLY);
  EXPECT_TRUE(in);
  if (in) {
    StringWriter out;
    // Four bytes from offset 2 of "01234ABC89" are "234A".
    EXPECT_TRUE(readFileContents(out, std::move(*in), path, 4, 2, buffer));
    EXPECT_EQ(out.text, "234A");
  }
}

TEST(FileContents, UnexpectedFailureCarriesALocation) {
  TempDir dir;
  const std::string path = dir / "f";
  writeText(path, "");
  auto fd = openFile(path, O_WRONLY);
  EXPECT_TRUE(fd);
  if (!fd) {
    return;
  }
  TextReader reader("abc", 3, false, /*throwAtEnd=*/true);
  std::vector<char> buffer(8);
  // An exception from the reader must come back as an error result and not leave the call.
  auto written = writeFileContents(reader, std::move(*fd), path, 0, 0, buffer);
  EXPECT_FALSE(written);
  if (!written) {
    EXPECT_TRUE(written.error().message.starts_with("reader blew up @ "))
        << written.error().message;
    // The location names this test file, so it points at the calling side and not into the store's
    // own source.
    EXPECT_NE(written.error().message.find("copy_stream_test.cpp:"), std::string::npos);
  }
}

}  // namespace
}  // namespace hollin::store
