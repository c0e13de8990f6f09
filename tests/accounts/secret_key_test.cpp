#include "accounts/secret_key.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace hollin::accounts {
namespace {

TEST(MakeSecretKey, SixteenUrlSafeCharactersNeverRepeating) {
  std::set<std::string> seen;
  std::set<char> characters;
  for (int i = 0; i < 200; ++i) {
    auto key = makeSecretKey();
    if (!key) {
      FAIL() << key.error().message;
    }
    ASSERT_EQ(key->size(), 16u) << *key;
    for (char c : *key) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << *key;
      characters.insert(c);
    }
    seen.insert(*key);
  }
  EXPECT_EQ(seen.size(), 200u);
  // 3200 draws from 64 characters: a generator stuck on part of the alphabet shows here.
  EXPECT_GT(characters.size(), 60u);
}

}  // namespace
}  // namespace hollin::accounts
