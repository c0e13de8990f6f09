/*
 * Checks that the CRC of joined data can be computed from the CRCs of its parts and the length of
 * the later part. crcOf gives the reference values by hashing through createHasher, and pattern
 * supplies repeatable data, so each combined value is compared with a direct hash of the whole
 * text.
 */
#include "util/crc_combine.h"

#include <string>

#include <gtest/gtest.h>

#include "util/digest.h"

namespace hollin::util {
namespace {

// Folds the digest bytes into a number, first byte most significant: cb f4 39 26 becomes
// 0xcbf43926. The hasher is not checked for null, so the algorithm name must be a known one.
uint64_t crcOf(std::string_view algorithm, std::string_view bytes) {
  auto hasher = createHasher(algorithm);
  hasher->update(bytes);
  uint64_t value = 0;
  for (uint8_t b : hasher->sum()) {
    value = (value << 8) | b;
  }
  return value;
}

// The same size and seed always give the same text, as unsigned arithmetic wraps. The byte is
// taken from bit 16 upwards because the low bits of such a generator repeat quickly.
std::string pattern(size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    text[i] = static_cast<char>(seed >> 16);
  }
  return text;
}

TEST(CrcCombine, MatchesTheCrcOfTheConcatenation) {
  struct Split {
    const char* name;
    size_t first;
    size_t second;
  };
  const Split splits[] = {{"both_small", 9, 17},
                          {"empty_first", 0, 1000},
                          {"empty_second", 1000, 0},
                          {"one_byte_each", 1, 1},
                          {"odd_large", 4097, 1048579}};
  for (const char* algorithm : {"crc32", "crc32c", "crc64nvme"}) {
    const CrcKind kind = *crcKindFromName(algorithm);
    for (const Split& split : splits) {
      SCOPED_TRACE(std::string(algorithm) + " " + split.name);
      const std::string a = pattern(split.first, 1);
      const std::string b = pattern(split.second, 2);
      EXPECT_EQ(crcCombine(kind, crcOf(algorithm, a), crcOf(algorithm, b), b.size()),
                crcOf(algorithm, a + b));
    }
  }
}

TEST(CrcCombine, FoldsManyParts) {
  const std::string parts[] = {pattern(5, 3), pattern(0, 4), pattern(70000, 5), pattern(13, 6)};
  for (const char* algorithm : {"crc32", "crc32c", "crc64nvme"}) {
    SCOPED_TRACE(algorithm);
    const CrcKind kind = *crcKindFromName(algorithm);
    std::string whole;
    // The CRC of empty text is the neutral start: combining it with the first part must give that
    // part's own CRC.
    uint64_t combined = crcOf(algorithm, "");
    for (const std::string& part : parts) {
      combined = crcCombine(kind, combined, crcOf(algorithm, part), part.size());
      whole += part;
    }
    EXPECT_EQ(combined, crcOf(algorithm, whole));
  }
}

TEST(CrcCombine, KnowsItsAlgorithmsByName) {
  EXPECT_EQ(crcKindFromName("CRC32C"), CrcKind::crc32c);
  EXPECT_EQ(crcKindFromName("crc64NVME"), CrcKind::crc64nvme);
  // An unknown name gives no value, so the unchecked dereferences in the tests above rely on their
  // fixed names.
  EXPECT_FALSE(crcKindFromName("sha256"));
  EXPECT_EQ(crcWidthBytes(CrcKind::crc32), 4);
  EXPECT_EQ(crcWidthBytes(CrcKind::crc64nvme), 8);
}

}  // namespace
}  // namespace hollin::util
