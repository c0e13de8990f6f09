/*
 * Table-driven checks of integer parsing, plus splitting and trimming of text.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

namespace hollin::util {
namespace {

TEST(ParseInteger, AcceptsGoIntegerSyntax) {
  struct Row {
    const char* text;
    std::optional<int64_t> want;
  };
  // A leading 0 means octal, so 017 is 8 + 7 = 15 and 08 is refused. An underscore must sit
  // between digits or right after a base prefix, and a value one past INT64_MAX gives nullopt, not
  // a clamped number.
  const Row rows[] = {
      {"0", 0},
      {"9000", 9000},
      {"-12", -12},
      {"+7", 7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"80abc", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"08", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseInteger(row.text), row.want);
  }
}

TEST(Split, KeepsEmptyPieces) {
  // Three commas give four pieces, and empty input still gives one.
  EXPECT_EQ(split("a,,b,", ","), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
}

TEST(TrimSpace, BothEnds) { EXPECT_EQ(trimSpace(" \t x y \r\n"), "x y"); }

}  // namespace
}  // namespace hollin::util
