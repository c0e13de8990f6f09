/*
 * Tests copying and hashing byte ranges between open files. The same copies run once without
 * hashers, where the bytes can stay in the kernel, and once with a hasher, which needs them to
 * pass through a buffer; both must give the same file and count. Further cases cover a requester
 * that has gone, a destination that cannot be written, and hashing without a destination.
 */
#include "store/file_copy.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/digest.h"
#include "util/unique_fd.h"

namespace hollin::store {
namespace {

using testing::TempDir;
using util::UniqueFd;

// 3000 bytes that differ from one position to the next, so a shifted copy shows.
std::string pattern() {
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    // Steps of 7 modulo 26 give a, h, o, v, c and so on, passing through all 26 letters before
    // repeating, so a shift of 1 to 25 positions changes the text.
    text += static_cast<char>('a' + (i * 7) % 26);
  }
  return text;
}

// Truncates an existing file, so the rows below can reuse one name. After the write the file
// position is at the end of the content, not at the start.
UniqueFd openWith(const std::string& path, const std::string& content) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!content.empty()) {
    EXPECT_EQ(::write(fd.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
  }
  return fd;
}

std::string contentOf(int fd) {
  // Seeking to the end yields the size but moves the descriptor's position; pread then reads from
  // offset 0 regardless of it.
  std::string text(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  return text;
}

TEST(CopyFileBytes, CopiesTheAskedBytesInTheKernelAndThroughTheBuffer) {
  const std::string source = pattern();
  // A `length` of -1 means up to the end of the source, and `copied` is the count the call must
  // return.
  struct Row {
    const char* name;
    int64_t inOffset, outOffset, length;
    std::string expected;  // the destination afterwards, which starts as "xyz"
    int64_t copied;
  };
  // A source shorter than the request is no error: 100 bytes asked from offset 2995 of 3000 give
  // 5. Starting exactly at the end gives 0.
  const std::vector<Row> rows = {
      {"whole file", 0, 0, -1, source, 3000},
      {"a range", 100, 0, 10, source.substr(100, 10), 10},
      {"to the end", 2990, 0, -1, source.substr(2990), 10},
      {"at an offset of the destination", 0, 3, 5, "xyz" + source.substr(0, 5), 5},
      {"a source that ends first", 2995, 0, 100, source.substr(2995), 5},
      {"nothing", 3000, 0, -1, "", 0},
  };
  TempDir dir;
  // The position of this descriptor stays at 3000 after the write, so the copies must go by the
  // offset they are given.
  UniqueFd in = openWith(dir / "in", source);
  // Passing all 3000 bytes through 7 at a time takes at least 429 rounds, the last one with 4
  // bytes.
  char scratch[7];  // a buffer far smaller than the copy: many rounds
  for (bool hashed : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (hashed ? ", hashed" : ", in the kernel"));
      // "xyz" is present just for the row that starts at offset 3, to show that the bytes ahead of
      // the offset are kept.
      UniqueFd out = openWith(dir / "out", row.outOffset > 0 ? "xyz" : "");
      auto md5 = util::createHasher("md5");
      std::vector<util::Hasher*> hashers;
      if (hashed) {
        hashers.push_back(md5.get());
      }
      auto copied = copyFileBytes(FileCopy{in.get(),
                                           row.inOffset,
                                           out.get(),
                                           dir / "out",
                                           row.outOffset,
                                           row.length,
                                           scratch,
                                           hashers,
                                           {}});
      ASSERT_TRUE(copied) << copied.error().message;
      EXPECT_EQ(*copied, row.copied);
      EXPECT_EQ(contentOf(out.get()), row.expected);
      if (hashed) {
        auto expected = util::createHasher("md5");
        // A separate hasher is fed the same range directly, so a chunk that was skipped, repeated
        // or taken out of order would change the digest.
        expected->update(std::string_view(source).substr(static_cast<size_t>(row.inOffset),
                                                         static_cast<size_t>(row.copied)));
        EXPECT_EQ(util::getHashSumHex(*md5), util::getHashSumHex(*expected));
      }
    }
  }
}

TEST(CopyFileBytes, StopsWhenTheRequesterHasGone) {
  TempDir dir;
  UniqueFd in = openWith(dir / "in", pattern());
  UniqueFd out = openWith(dir / "out", "");
  for (bool hashed : {false, true}) {
    auto md5 = util::createHasher("md5");
    std::vector<util::Hasher*> hashers;
    if (hashed) {
      hashers.push_back(md5.get());
    }
    // The callback says from the first call on that the requester has gone; both ways of copying
    // must consult it and end with ECONNABORTED, so a caller can tell this from an I/O error.
    auto copied = copyFileBytes(
        FileCopy{in.get(), 0, out.get(), dir / "out", 0, -1, {}, hashers, [] { return true; }});
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().code, ECONNABORTED);
  }
}

TEST(CopyFileBytes, ReportsAWriteFailure) {
  TempDir dir;
  UniqueFd in = openWith(dir / "in", pattern());
  // Writing to a descriptor opened for reading fails with EBADF, and that code must reach the
  // caller unchanged.
  UniqueFd readOnly(::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
  auto copied = copyFileBytes(FileCopy{in.get(), 0, readOnly.get(), "ro", 0, -1, {}, {}, {}});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().code, EBADF);
}

TEST(HashFileBytes, HashesARangeWithoutWriting) {
  TempDir dir;
  const std::string source = pattern();
  UniqueFd in = openWith(dir / "in", source);
  auto md5 = util::createHasher("md5");
  util::Hasher* hashers[] = {md5.get()};
  // Takes 20 bytes from offset 10 and returns the number read.
  auto read = hashFileBytes(in.get(), 10, 20, {}, hashers);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 20);
  auto expected = util::createHasher("md5");
  expected->update(std::string_view(source).substr(10, 20));
  EXPECT_EQ(util::getHashSumHex(*md5), util::getHashSumHex(*expected));
}

}  // namespace
}  // namespace hollin::store
