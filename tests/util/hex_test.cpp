/*
 * Checks that hex text is written in lower case, read in either case, and refused when malformed.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

namespace hollin::util {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  Bytes bytes{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(encodeHex(bytes), "007fabff");
  EXPECT_EQ(encodeHex(std::string_view("")), "");
  EXPECT_EQ(decodeHex("007fabff"), bytes);
  EXPECT_EQ(decodeHex("007FABFF"), bytes);
  EXPECT_EQ(decodeHex(""), Bytes{});
}

TEST(Hex, RefusesMalformedText) {
  // Covers odd lengths, a bad digit in the second place or in both, and spaces, which are not
  // skipped.
  for (const char* text : {"0", "abc", "0g", "zz", " 00", "00 "}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeHex(text).has_value());
  }
}

}  // namespace
}  // namespace hollin::util
