#include "s3/auth/credential_cache.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "accounts/credential_file.h"
#include "s3/larder.h"
#include "support/folder_store_test.h"
#include "util/format.h"

namespace hollin::s3 {
namespace {

namespace fs = std::filesystem;

// A folder store in a fresh temp folder with a writable credential file.
class CredentialCacheTest : public testing::FolderStoreTest {
 protected:
  CredentialCacheTest() : FolderStoreTest("AKIDCACHE") {}
  void SetUp() override {
    FolderStoreTest::SetUp();
    fs::create_directories(root_ / "hollin");
  }

  void writeCreds(const util::Json& all) {
    auto stored = accounts::queryStoreAllCreds(*larder_, all);
    if (!stored) {
      FAIL() << stored.error().message;
    }
  }
  static util::Json record(const std::string& access, const std::string& secret) {
    return util::Json{{"access", access}, {"secret", secret}};
  }
  static std::string credKey(int i) { return util::formatText("%064d", i); }
};

TEST_F(CredentialCacheTest, NewAccountResolvesOnFirstLookupWithoutRefresh) {
  writeCreds({{credKey(1), record("alice", "s1")}});
  if (auto r = refreshMainCache(larder_->credentialLookup()); !r) {
    FAIL() << r.error().message;
  }
  writeCreds({{credKey(1), record("alice", "s1")}, {credKey(2), record("bob", "s2")}});
  auto found = findAnotherKeyForAccount(larder_->credentialLookup(), "bob", nullptr);
  if (!found) {
    FAIL() << found.error().message;
  }
  EXPECT_EQ(found->key, credKey(2));
  EXPECT_EQ(found->account->secret, "s2");
}

TEST_F(CredentialCacheTest, RemovedAccountFailsAfterRefresh) {
  writeCreds({{credKey(1), record("alice", "s1")}, {credKey(2), record("bob", "s2")}});
  if (auto found = findAnotherKeyForAccount(larder_->credentialLookup(), "alice", nullptr);
      !found) {
    FAIL() << found.error().message;
  }
  writeCreds({{credKey(2), record("bob", "s2")}});
  if (auto r = refreshMainCache(larder_->credentialLookup()); !r) {
    FAIL() << r.error().message;
  }
  auto gone = findAnotherKeyForAccount(larder_->credentialLookup(), "alice", nullptr);
  if (gone) {
    ADD_FAILURE() << "removed account still resolves";
  } else {
    EXPECT_EQ(gone.error().message, "Credential lookup failed for key \"\"");
  }
  auto byKey = resolveAccountFromKey(larder_->credentialLookup(), credKey(1));
  EXPECT_FALSE(byKey.has_value());
}

TEST_F(CredentialCacheTest, OneAccessKeyYieldsEachOfItsRecordsOnce) {
  writeCreds({{credKey(1), record("shared", "a")},
              {credKey(2), record("shared", "b")},
              {credKey(3), record("shared", "c")}});
  std::set<std::string> attempted;
  std::set<std::string> secrets;
  for (int i = 0; i < 3; ++i) {
    auto found = findAnotherKeyForAccount(larder_->credentialLookup(), "shared", &attempted);
    if (!found) {
      FAIL() << found.error().message;
    }
    secrets.insert(found->account->secret);
  }
  EXPECT_EQ(secrets, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(attempted.size(), 3u);
  EXPECT_FALSE(
      findAnotherKeyForAccount(larder_->credentialLookup(), "shared", &attempted).has_value());
}

TEST_F(CredentialCacheTest, RecordWithoutSecretFailsRebuildAndKeepsOldCache) {
  writeCreds({{credKey(1), record("alice", "s1")}});
  if (auto r = refreshMainCache(larder_->credentialLookup()); !r) {
    FAIL() << r.error().message;
  }
  writeCreds({{credKey(1), record("alice", "s1")}, {credKey(2), util::Json{{"access", "bob"}}}});
  for (int i = 0; i < 2; ++i) {
    auto r = refreshMainCache(larder_->credentialLookup());
    if (r) {
      ADD_FAILURE() << "rebuild succeeded";
    } else {
      EXPECT_EQ(r.error().message,
                "Access and/or secret keys were missing for entry \"" + credKey(2) + "\"");
    }
  }
  auto alice = resolveAccountFromKey(larder_->credentialLookup(), "junk," + credKey(1));
  if (!alice) {
    FAIL() << alice.error().message;
  }
  EXPECT_EQ(alice->account->access, "alice");
}

TEST_F(CredentialCacheTest, SixtyFifthKeyReplacesFirstWrittenSlot) {
  util::Json all = util::Json::object();
  for (int i = 1; i <= 65; ++i) {
    all[credKey(i)] = record("user" + std::to_string(i), "s");
  }
  writeCreds(all);
  if (auto r = refreshMainCache(larder_->credentialLookup()); !r) {
    FAIL() << r.error().message;
  }
  for (int i = 1; i <= 65; ++i) {
    if (auto found = resolveAccountFromKey(larder_->credentialLookup(), credKey(i)); !found) {
      FAIL() << found.error().message;
    }
  }
  auto pulled = larder_->credentials.rings().Pull();
  if (!pulled) {
    FAIL() << "no cache in the pool";
  }
  const LruKeyCache& cache = **pulled;
  EXPECT_FALSE(larder_->credentials.rings().Pull().has_value())
      << "one lookup at a time needs one cache";
  EXPECT_EQ(cache.cur, 1);
  EXPECT_EQ(cache.keys[1], credKey(65));
  EXPECT_EQ(cache.keys[2], credKey(2));
  EXPECT_EQ(cache.keys[0], credKey(64));
}

TEST_F(CredentialCacheTest, CacheLentOutDuringRebuildForgetsOldRecords) {
  writeCreds({{credKey(1), record("alice", "s1")}});
  if (auto found = findAnotherKeyForAccount(larder_->credentialLookup(), "alice", nullptr);
      !found) {
    FAIL() << found.error().message;
  }
  // Hold the ring as a lookup would while the rebuild runs, then give it back.
  auto lent = larder_->credentials.rings().Pull();
  if (!lent) {
    FAIL() << "no cache in the pool";
  }
  writeCreds({{credKey(2), record("alice", "s2")}});
  if (auto r = refreshMainCache(larder_->credentialLookup()); !r) {
    FAIL() << r.error().message;
  }
  larder_->credentials.rings().Push(std::move(*lent));
  auto found = findAnotherKeyForAccount(larder_->credentialLookup(), "alice", nullptr);
  if (!found) {
    FAIL() << found.error().message;
  }
  EXPECT_EQ(found->key, credKey(2));
  EXPECT_EQ(found->account->secret, "s2");
}

TEST_F(CredentialCacheTest, PublicationsByRootWithSlashAsFallback) {
  EXPECT_EQ(getLivePublication(larder_->credentialLookup(), "site"), nullptr);
  auto withSite = record("alice", "s1");
  withSite["publications"] = util::Json::array({{{"path", "/"}, {"web-folder", "/srv/all"}},
                                                {{"path", "/site"}, {"web-folder", "/srv/site"}}});
  writeCreds({{credKey(1), withSite}});
  if (auto r = refreshMainCache(larder_->credentialLookup()); !r) {
    FAIL() << r.error().message;
  }
  struct Case {
    const char* name;
    const char* folder;
  };
  for (const Case& c :
       {Case{"site", "/srv/site"}, Case{"other", "/srv/all"}, Case{"", "/srv/all"}}) {
    SCOPED_TRACE(c.name);
    auto publication = getLivePublication(larder_->credentialLookup(), c.name);
    if (!publication) {
      ADD_FAILURE() << "no publication";
    } else {
      EXPECT_EQ(publication->webFolder, c.folder);
    }
  }
}

}  // namespace
}  // namespace hollin::s3
