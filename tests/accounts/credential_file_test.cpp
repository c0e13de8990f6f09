/*
 * Checks the key derivation, the file path and the reading and writing of the credential file,
 * which holds one JSON object with a record for each derived key. Storing and removing rewrite
 * that file, so the tests look at its exact text, its mode and any leftover temporary files, and
 * not just at the returned results.
 */
#include "accounts/credential_file.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "accounts/temp_store.h"

namespace hollin::accounts {
namespace {

using testing::TempStore;

// The hashed bytes are one length byte, the access key and the secret. The length keeps only its
// low eight bits: 300 gives 300 - 256 = 44, 256 gives 0 and 255 still fits. Stored records are
// found by these digests, so a change here would make existing files unreadable by key.
TEST(DeriveHollinKey, HashesLengthByteAccessAndSecret) {
  struct Case {
    const char* name;
    std::string access;
    std::string secret;
    const char* key;
  };
  // Expected digests computed independently over the byte strings named in each row.
  const Case cases[] = {
      {"four_letters_one_letter_six_bytes", "ABCD", "x",
       "706463fa9d8c35320b1279e8a9d5cfed0a48d720affc66ca19e89b8fd50f8f02"},
      {"300_byte_access_gives_length_byte_44", std::string(300, 'a'), "secret",
       "40f4baf7117fffa99f22db99c9409e252c1607f3465253d91664fcd5c95540f8"},
      {"256_byte_access_gives_length_byte_0", std::string(256, 'k'), "s",
       "d325f4f3cabd3067d71a1dacea5b03476ef73b52466987644f16cb29d433e58f"},
      {"255_byte_access_gives_length_byte_255", std::string(255, 'k'), "s",
       "1c8aae95241f9f3b39b7a20f286e3c9fcc44941ddea706a3a1ebf6e2664df3ff"},
      {"empty_access_hashes_zero_byte_and_secret", "", "secret",
       "7c8cc910759bf004c2a3e02379c08e20d1215469f19c0f5831879acfc2089387"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(deriveHollinKey(row.access, row.secret), row.key);
  }
}

TEST(DeriveHollinKey, LengthByteSeparatesAccessFromSecret) {
  // Without the length byte "ab"+"c" and "a"+"bc" would share a key.
  EXPECT_NE(deriveHollinKey("ab", "c"), deriveHollinKey("a", "bc"));
}

// A pool name gets a leading slash, while a folder is used as given and stays relative. The
// folder's own trailing slash must not be doubled.
TEST(CredentialFilePath, PoolAndFolder) {
  store::StoreSource pool{"tank", false};
  store::StoreSource folder{"data/store/", true};
  EXPECT_EQ(credentialFilePath(pool), "/tank/hollin/hollin-keys.json");
  EXPECT_EQ(credentialFilePath(folder), "data/store/hollin/hollin-keys.json");
}

class CredentialFileTest : public ::testing::Test {
 protected:
  TempStore store;
};

// The first store has no file to start from and must create it. "k2" is stored before "k1", and
// its members are given out of order, so the sorted text shows that the order comes from the
// writer and not from the caller.
TEST_F(CredentialFileTest, StoreWritesCompactSortedPrivateFile) {
  const util::Json record = {{"secret", "S"}, {"access", "A"}, {"readonly", true}};
  if (auto stored = queryStoreCredentials(store.source(), "k2", record); !stored) {
    FAIL() << stored.error().message;
  }
  if (auto stored = queryStoreCredentials(store.source(), "k1", {{"access", "B"}}); !stored) {
    FAIL() << stored.error().message;
  }
  EXPECT_EQ(store.readKeys(),
            R"({"k1":{"access":"B"},"k2":{"access":"A","readonly":true,"secret":"S"}})");
  EXPECT_EQ(store.keysMode(), 0600u);
  EXPECT_EQ(store.strayFiles(), 0);

  auto loaded = queryLoadCredentials(store.source(), "k2");
  if (!loaded) {
    FAIL() << loaded.error().message;
  }
  EXPECT_EQ(loaded->record, record);
  EXPECT_EQ(loaded->all.size(), 2u);
}

TEST_F(CredentialFileTest, StoreTightensAnOpenFileAndKeepsOtherRecords) {
  store.writeKeys("{ \"old\" : {\"access\":\"O\",\"secret\":\"P\"} }");
  ::chmod(store.keysPath().c_str(), 0666);
  // Adding a record rewrites the whole file. The old record survives, its loose spacing
  // disappears, and the mode goes from 0666 to 0600.
  if (auto stored = queryStoreCredentials(store.source(), "new", {{"access", "N"}}); !stored) {
    FAIL() << stored.error().message;
  }
  EXPECT_EQ(store.readKeys(), R"({"new":{"access":"N"},"old":{"access":"O","secret":"P"}})");
  EXPECT_EQ(store.keysMode(), 0600u);
}

// A file that cannot be parsed or read may still hold keys worth rescuing, so storing and removing
// must both fail and leave it as it was.
TEST_F(CredentialFileTest, UnusableFileIsNeverReplaced) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: the file's place holds a directory
  };
  const Case cases[] = {
      {"not_json", "{\"k\":{\"access\":\"A\""},
      {"not_an_object", "[1,2]"},
      {"unreadable", nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The row before may have left a file or a directory in this place; remove_all handles both
    // and accepts a path that does not exist.
    std::filesystem::remove_all(store.keysPath());
    if (row.text != nullptr) {
      store.writeKeys(row.text);
    } else {
      std::filesystem::create_directory(store.keysPath());
    }
    auto stored = queryStoreCredentials(store.source(), "k", {{"access", "A"}});
    if (stored) {
      ADD_FAILURE() << "an unusable credential file was overwritten";
      continue;
    }
    // The error must name the file, so that a user can find and repair it.
    EXPECT_NE(stored.error().message.find(store.keysPath()), std::string::npos)
        << stored.error().message;
    if (row.text != nullptr) {
      EXPECT_EQ(store.readKeys(), row.text);
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(store.keysPath()));
    }
    auto removed = queryRemoveKey(store.source(), "k");
    EXPECT_FALSE(removed.has_value());
    // Neither refused call may leave a temporary file behind.
    EXPECT_EQ(store.strayFiles(), 0);
  }
}

TEST_F(CredentialFileTest, MissingFileAndMissingKey) {
  auto all = queryLoadAllCreds(store.source());
  if (all) {
    FAIL() << "loaded a file that does not exist";
  }
  // Callers can tell a missing file from a damaged one through this check.
  EXPECT_TRUE(isMissingFileError(all.error()));
  // Removing from a missing file is an error, whereas removing an absent key from an existing file
  // succeeds, as RemoveKeyTwiceSucceeds shows.
  EXPECT_FALSE(queryRemoveKey(store.source(), "k").has_value());

  store.writeKeys(R"({"k":"not an object"})");
  auto loaded = queryLoadCredentials(store.source(), "k");
  if (loaded) {
    FAIL() << "a record that is not an object was found";
  }
  // A record that is not an object is reported with the same message as one that is absent.
  EXPECT_EQ(loaded.error().message, "Could not find key \"k\" in credentials store");
  auto missing = queryLoadCredentials(store.source(), "other");
  if (missing) {
    FAIL() << "a missing record was found";
  }
  EXPECT_EQ(missing.error().message, "Could not find key \"other\" in credentials store");
}

// The second round finds "a" already gone and must still succeed, with "b" left untouched.
TEST_F(CredentialFileTest, RemoveKeyTwiceSucceeds) {
  store.writeKeys(R"({"a":{},"b":{}})");
  for (int i = 0; i < 2; ++i) {
    if (auto removed = queryRemoveKey(store.source(), "a"); !removed) {
      FAIL() << removed.error().message;
    }
  }
  EXPECT_EQ(store.readKeys(), R"({"b":{}})");
}

}  // namespace
}  // namespace hollin::accounts
