/*
 * Checks the Base64 encoders and decoders for the standard and URL alphabets, first with fixed
 * pairs of bytes and text, then by round trips, then with text that must be refused. The strict
 * decoders each take one alphabet, while decodeBase64 and base64ToHexString are also tried as the
 * combined form.
 */
#include "util/base64.h"

#include <string>

#include <gtest/gtest.h>

#include "util/hex.h"

namespace hollin::util {
namespace {

TEST(Base64, EncodesBothAlphabetsWithPadding) {
  struct Row {
    std::string bytes;
    const char* standard;
    const char* url;
  };
  // The bytes fb ff fe split into the six-bit values 62, 63, 63, 62. Those are the two digits on
  // which the alphabets differ, giving "+//+" in one and "-__-" in the other.
  const Row rows[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
      {"\xfb\xff", "+/8=", "-_8="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.standard);
    EXPECT_EQ(encodeBase64(row.bytes), row.standard);
    EXPECT_EQ(encodeBase64Url(row.bytes), row.url);
    std::optional<Bytes> standard = decodeBase64Standard(row.standard);
    std::optional<Bytes> url = decodeBase64Url(row.url);
    Bytes want(row.bytes.begin(), row.bytes.end());
    EXPECT_EQ(standard, want);
    EXPECT_EQ(url, want);
    EXPECT_EQ(decodeBase64(row.standard), want);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  Bytes data;
  for (int i = 0; i < 300; ++i) {
    // 37 is odd, so 256 steps in a row produce every byte value once. The lengths run from 1 to
    // 300 and so meet each padding case.
    data.push_back(static_cast<uint8_t>(i * 37));
    std::span<const uint8_t> view(data);
    // An empty optional compares unequal to data, so a refused decode counts as a failed round
    // trip too.
    if (decodeBase64Standard(encodeBase64(view)) != data ||
        decodeBase64Url(encodeBase64Url(view)) != data) {
      ADD_FAILURE() << "round trip failed at length " << data.size();
      return;
    }
  }
}

TEST(Base64, RefusesMalformedText) {
  struct Row {
    const char* name;
    const char* text;
  };
  const Row rows[] = {
      {"unpadded", "Zg"},
      {"length_not_multiple_of_four", "Zm9vY"},
      {"padding_in_middle", "Zg==Zm9v"},
      {"three_pad", "Z==="},
      {"all_pad", "===="},
      {"pad_then_digit", "Zm=v"},
      {"space", "Zm9 "},
      {"newline", "Zm9v\n"},
      {"foreign_char", "Zm9*"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(decodeBase64Standard(row.text).has_value());
    EXPECT_FALSE(decodeBase64Url(row.text).has_value());
    EXPECT_FALSE(decodeBase64(row.text).has_value());
    // This helper returns a plain string, so a refusal shows as empty text.
    EXPECT_EQ(base64ToHexString(row.text), "");
  }
}

TEST(Base64, EachAlphabetRefusesTheOthersDigits) {
  EXPECT_FALSE(decodeBase64Standard("-__-").has_value());
  EXPECT_FALSE(decodeBase64Url("+//+").has_value());
  // The combined decoder accepts either.
  EXPECT_EQ(base64ToHexString("-__-"), "fbfffe");
  EXPECT_EQ(base64ToHexString("+//+"), "fbfffe");
}

}  // namespace
}  // namespace hollin::util
