/*
 * Checks that a descriptor yields an input stream when it is a pipe, and nullptr when it is a
 * regular file, a device or closed.
 */
#include "cli/standard_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/cli_test_support.h"
#include "support/temp_dir.h"

namespace hollin::cli {
namespace {

TEST(OpenInputIfNamedPipe, OnlyPipesGiveABody) {
  hollin::testing::TempDir dir;
  const std::string file = dir.path() + "/body";
  {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
  }
  const int regular = ::open(file.c_str(), O_RDONLY);
  const int devNull = ::open("/dev/null", O_RDONLY);
  // Opened last and closed at once, so no later open can take over its number before the check.
  int closed = ::open("/dev/null", O_RDONLY);
  ::close(closed);
  EXPECT_EQ(openInputIfNamedPipe(regular), nullptr);
  EXPECT_EQ(openInputIfNamedPipe(devNull), nullptr);
  EXPECT_EQ(openInputIfNamedPipe(closed), nullptr);
  ::close(regular);
  ::close(devNull);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The explicit length of 6 keeps the bytes after the embedded zero.
  const std::string bytes("a\0b\r\n\xff", 6);  // binary-safe
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), 6);
  ::close(fds[1]);
  auto input = openInputIfNamedPipe(fds[0]);
  if (input == nullptr) {
    ::close(fds[0]);
    FAIL() << "a pipe must give an input stream";
  }
  // Reading to the end finishes because the write end was closed above.
  std::string read(std::istreambuf_iterator<char>(*input), {});
  EXPECT_EQ(read, bytes);
  input.reset();
  // close() would return -1 here if destroying the stream had already closed the descriptor.
  EXPECT_EQ(::close(fds[0]), 0) << "the stream must not close standard input";
}

}  // namespace
}  // namespace hollin::cli
