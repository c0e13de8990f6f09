/*
 * Checks the hashers, HMAC functions and digest helpers against known values, and the hashers also
 * against themselves. Each hasher is made by name through createHasher, fed with update and read
 * with sum or a helper that formats the sum as hex or Base64. The tests also cover the hasher's
 * state: splitting the input must not change the result, sum must leave the running state intact,
 * and reset must return it to the start.
 */
#include "util/digest.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "util/base64.h"
#include "util/hex.h"

namespace hollin::util {
namespace {

// One known digest. wantHex is in lower case, since it is compared as text with the hex helper's
// output.
struct DigestCase {
  const char* algorithm;
  const char* input;
  const char* wantHex;
};

TEST(CreateHasher, MatchesCheckValuesAndKnownVectors) {
  const DigestCase rows[] = {
      {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5", "123456789", "25f9e794323b453885f5181f1b624d0b"},
      {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha512", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
       "feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"crc32", "", "00000000"},
      {"crc32", "123456789", "cbf43926"},
      {"crc32", "abc", "352441c2"},
      {"crc32c", "", "00000000"},
      {"crc32c", "123456789", "e3069283"},
      {"crc32c", "abc", "364b3fb7"},
      {"crc64nvme", "", "0000000000000000"},
      {"crc64nvme", "123456789", "ae8b14860a799888"},
      {"CRC32C", "123456789", "e3069283"},
      {"Sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const DigestCase& row : rows) {
    SCOPED_TRACE(std::string(row.algorithm) + " of \"" + row.input + "\"");
    std::unique_ptr<Hasher> hasher = createHasher(row.algorithm);
    // Without a hasher the checks below would dereference null, so the row is reported and the
    // next one still runs.
    if (!hasher) {
      ADD_FAILURE() << "no hasher";
      continue;
    }
    hasher->update(std::string_view(row.input));
    EXPECT_EQ(getHashSumHex(*hasher), row.wantHex);
    // Each byte takes two hex digits, so a crc32 size of 4 must match 8 characters.
    EXPECT_EQ(hasher->size() * 2, std::string_view(row.wantHex).size());
  }
}

TEST(CreateHasher, UnknownNamesGiveNone) {
  // Near misses matter here: "md5 " shows that names are not trimmed, and "crc64" that a prefix of
  // a known name is not enough.
  for (const char* name : {"", "sha224", "crc64", "md5 ", "crc32x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(createHasher(name), nullptr);
  }
}

TEST(CreateHasher, OddSizedPiecesEqualOneShotAndSumLeavesStateAlone) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string data(100003, '\0');
  for (char& c : data) {
    c = static_cast<char>(random());
  }
  for (const char* name : {"md5", "sha1", "sha256", "sha512", "crc32", "crc32c", "crc64nvme"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<Hasher> oneShot = createHasher(name);
    std::unique_ptr<Hasher> pieces = createHasher(name);
    oneShot->update(data);
    size_t pos = 0;
    // Piece sizes run 1, 4, 13, 40, 121 and so on, and the remainder keeps them at 4099 or less.
    // The added 1 keeps a piece from being zero, which would stop pos from advancing.
    for (size_t piece = 1; pos < data.size(); piece = piece * 3 % 4099 + 1) {
      size_t n = std::min(piece, data.size() - pos);
      pieces->update(std::string_view(data).substr(pos, n));
      pos += n;
      // True for exactly one piece, the one that carries pos past the halfway point of 50001
      // bytes.
      if (pos > data.size() / 2 && pos - n <= data.size() / 2) {
        (void)pieces->sum();  // a sum midway must not disturb the running state
      }
    }
    EXPECT_EQ(pieces->sum(), oneShot->sum());

    // The hasher has already taken in all of data and been summed, so matching a fresh hasher
    // shows that nothing of it survives reset.
    pieces->reset();
    pieces->update(std::string_view("123456789"));
    std::unique_ptr<Hasher> fresh = createHasher(name);
    fresh->update(std::string_view("123456789"));
    EXPECT_EQ(pieces->sum(), fresh->sum());
  }
}

TEST(CreateHasher, CrcSumIsBigEndianBase64OnTheWire) {
  std::unique_ptr<Hasher> crc = createHasher("crc32");
  crc->update(std::string_view("123456789"));
  // 0xCBF43926, most significant byte first.
  EXPECT_EQ(getHashSumBase64(*crc), "y/Q5Jg==");
}

// The parentheses select the constructor taking a count and a value; braces would be read as a
// list of elements.
Bytes repeated(uint8_t byte, size_t count) { return Bytes(count, byte); }

TEST(Hmac, MatchesPublishedVectors) {
  const std::string largeKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Row {
    const char* name;
    Bytes key;
    std::string data;
    const char* wantSha1;
    const char* wantSha256;
  };
  // A null digest means the row has no expected value for that function. The long keys, 80 and 131
  // bytes, exceed the 64-byte block of SHA-1 and SHA-256, so HMAC must hash them before use.
  const Row rows[] = {
      {"case1_0b_key", repeated(0x0b, 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case2_jefe", Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"sha1_key_longer_than_block", repeated(0xaa, 80), largeKeyText,
       "aa4ae5e15272d00e95705637ce8a3b55ed402112", nullptr},
      {"sha256_key_longer_than_block", repeated(0xaa, 131), largeKeyText, nullptr,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // After other keys on the same thread: an empty key must not mean "the last key".
      {"empty_key", Bytes{}, "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Comparing a string with a null char pointer is undefined, so the missing values have to be
    // skipped.
    if (row.wantSha1 != nullptr) {
      EXPECT_EQ(encodeHex(hmacSha1(row.key, asBytes(row.data))), row.wantSha1);
    }
    if (row.wantSha256 != nullptr) {
      EXPECT_EQ(encodeHex(hmacSha256(row.key, asBytes(row.data))), row.wantSha256);
    }
  }
  // Repeats the second row through the text arguments, which must agree with the byte form.
  EXPECT_EQ(encodeHex(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(ConstantTimeEquals, ComparesContentAndLength) {
  struct Row {
    const char* a;
    const char* b;
    bool want;
  };
  // "abc" against "ab" guards against comparing only the shared length, where the two would look
  // equal.
  const Row rows[] = {
      {"", "", true},       {"abc", "abc", true}, {"abc", "abd", false},
      {"abc", "ab", false}, {"", "a", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    EXPECT_EQ(constantTimeEquals(std::string_view(row.a), std::string_view(row.b)), row.want);
  }
}

TEST(DigestHelpers, Sha256HexAndMd5OfHex) {
  EXPECT_EQ(getSha256HexString("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // "616263" stands for "abc".
  EXPECT_EQ(getMd5SumFromHexToHex("616263"), "900150983cd24fb0d6963f7d28e17f72");
  // The first two pairs are valid, yet the result is empty rather than the MD5 of "ab".
  EXPECT_EQ(getMd5SumFromHexToHex("6162ZZ"), "");
  // Empty input also gives an empty string, not d41d8cd9..., the MD5 of no bytes.
  EXPECT_EQ(getMd5SumFromHexToHex(""), "");
}

}  // namespace
}  // namespace hollin::util
