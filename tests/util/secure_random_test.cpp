/*
 * Checks the length, alphabet and distinctness of random names over 20 draws, and the sign of
 * random 63-bit integers.
 */
#include "util/secure_random.h"

#include <set>

#include <gtest/gtest.h>

#include "util/bytes.h"

namespace hollin::util {
namespace {

TEST(SecureRandom, RandomNamesHaveTheirShapeAndDiffer) {
  std::set<std::string> keys;
  std::set<std::string> secrets;
  for (int i = 0; i < 20; ++i) {
    Result<std::string> key = makeRandomKey256("bucket/key");
    Result<std::string> secret = makeRandomBase64("seed");
    if (!key || !secret) {
      ADD_FAILURE() << "random source failed";
      return;
    }
    // 64 hex digits at 4 bits each hold 256 bits; the 16 characters of the secret at 6 bits hold
    // 96, which needs no = padding.
    EXPECT_EQ(key->size(), 64u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << *key;
    EXPECT_EQ(secret->size(), 16u);
    EXPECT_EQ(secret->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *secret;
    keys.insert(*key);
    secrets.insert(*secret);
  }
  // A set drops repeats, so a size of 20 means no two draws were equal.
  EXPECT_EQ(keys.size(), 20u);
  EXPECT_EQ(secrets.size(), 20u);
}

TEST(SecureRandom, Int63IsNonNegative) {
  for (int i = 0; i < 100; ++i) {
    Result<int64_t> value = secureRandomInt63();
    if (!value) {
      ADD_FAILURE() << value.error().message;
      return;
    }
    EXPECT_GE(*value, 0);
  }
}

}  // namespace
}  // namespace hollin::util
