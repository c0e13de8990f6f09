/*
 * Checks how account records are read from JSON, written back, looked up, cleared and revoked. The
 * first tests work on values in memory; those built on AccountRecordsTest go through a credential
 * file in a TempStore, often writing its text directly to set up records that the storing
 * functions would not produce. Results are tested for failure before they are dereferenced. Loops
 * over rows record a failure and continue, because FAIL would return and leave the remaining rows
 * untested.
 */
#include "accounts/account_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/credential_file.h"
#include "accounts/temp_store.h"

namespace hollin::accounts {
namespace {

using testing::TempStore;
using util::Json;

// A member of the wrong type falls back to its default and does not make the parse fail. The text
// "true" counts as true, while the number 1 and the text "yes" do not.
TEST(ParseAccountParams, ReadsMembersAndIgnoresWrongTypes) {
  struct Case {
    const char* name;
    Json record;
    bool readonly;
    bool bucketDeletion;
    std::string errorsLog;
  };
  const Case cases[] = {
      {"flag_true", {{"readonly", true}, {"bucket-deletion", true}}, true, true, ""},
      {"flag_text_true", {{"readonly", "true"}}, true, false, ""},
      {"flag_false", {{"readonly", false}}, false, false, ""},
      {"flag_number", {{"readonly", 1}, {"bucket-deletion", "yes"}}, false, false, ""},
      {"log_text", {{"log-errors", "/var/log/e"}}, false, false, "/var/log/e"},
      {"log_number", {{"log-errors", 5}}, false, false, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A null first argument means there is no earlier account to update, so members missing from
    // the record take their defaults.
    auto account = parseAccountParams(nullptr, "A", "S", row.record);
    if (!account) {
      ADD_FAILURE() << account.error().message;
      continue;
    }
    EXPECT_EQ(account->access, "A");
    EXPECT_EQ(account->secret, "S");
    EXPECT_EQ(account->readonly, row.readonly);
    EXPECT_EQ(account->allowBucketDeletion, row.bucketDeletion);
    EXPECT_EQ(account->errorsLog, row.errorsLog);
  }
}

TEST(ParseAccountParams, ExistingRecordIsUpdatedOnlyWithItsOwnKeys) {
  LarderAccess existing;
  existing.access = "A";
  existing.secret = "S";
  existing.readonly = true;
  existing.errorsLog = "old";
  existing.proxy = {"http://p", "pa", "ps"};

  // The record repeats both look-up keys and adds only log-infos. Members it does not mention must
  // come from the existing account: readonly stays true and errorsLog stays "old".
  auto updated = parseAccountParams(&existing, "A", "S",
                                    {{"access", "A"}, {"secret", "S"}, {"log-infos", "i"}});
  if (!updated) {
    FAIL() << updated.error().message;
  }
  EXPECT_TRUE(updated->readonly);
  EXPECT_EQ(updated->errorsLog, "old");
  EXPECT_EQ(updated->infosLog, "i");
  EXPECT_EQ(updated->proxy.url, "http://p");

  // The rows hold a different secret, no secret at all and an empty access key. A missing or empty
  // key is refused just like a wrong one, so an update must carry both.
  const Json mismatches[] = {
      {{"access", "A"}, {"secret", "other"}},
      {{"access", "A"}},
      {{"access", ""}, {"secret", "S"}},
  };
  for (const Json& record : mismatches) {
    SCOPED_TRACE(record.dump());
    auto refused = parseAccountParams(&existing, "A", "S", record);
    if (refused) {
      ADD_FAILURE() << "accepted keys that differ from the look-up keys";
      continue;
    }
    EXPECT_EQ(refused.error().message,
              "Access and secret keys inside this credential do not match the keys used to "
              "look up the credential");
  }
}

// The same four entries are parsed without and with a proxy. The one with an empty web-folder and
// the one that is not an object are dropped without an error, which leaves two.
TEST(ParseAccountParams, PublicationsGoThroughTheProxyWhenThereIsOne) {
  const Json publications = Json::array({
      {{"path", "/"}, {"web-folder", "/srv/www"}, {"bucket", "b"}},
      {{"path", "/docs"}, {"web-folder", "/srv/docs"}},
      {{"path", "/skipped"}, {"web-folder", ""}},
      "not an object",
  });
  auto direct = parseAccountParams(nullptr, "A", "S", {{"publications", publications}});
  if (!direct) {
    FAIL() << direct.error().message;
  }
  ASSERT_EQ(direct->publications.size(), 2u);
  // The path "/" is stored as an empty root, while "/docs" is kept as it stands.
  EXPECT_EQ(direct->publications[0].root, "");
  EXPECT_EQ(direct->publications[0].bucket, "b");
  EXPECT_EQ(direct->publications[0].webFolder, "/srv/www");
  // Without a proxy the remote has no URL, but it still carries the account's own keys.
  EXPECT_EQ(direct->publications[0].remote.url, "");
  EXPECT_EQ(direct->publications[0].remote.access, "A");
  EXPECT_EQ(direct->publications[0].remote.secret, "S");
  EXPECT_EQ(direct->publications[1].root, "/docs");

  auto proxied = parseAccountParams(
      nullptr, "A", "S",
      {{"proxy", {{"url", "http://up"}, {"access", 3}}}, {"publications", publications}});
  if (!proxied) {
    FAIL() << proxied.error().message;
  }
  EXPECT_EQ(proxied->proxy.url, "http://up");
  // The proxy's access was given as the number 3. It reads as empty, and the valid URL beside it
  // is still used.
  EXPECT_EQ(proxied->proxy.access, "");
  ASSERT_EQ(proxied->publications.size(), 2u);
  EXPECT_EQ(proxied->publications[1].remote.url, "http://up");
}

// Empty strings and false flags are left out of the record, also inside the proxy object: its
// empty access does not appear, although url and secret do.
TEST(ExtractParamsFromCreds, OnlySetMembers) {
  LarderAccess account;
  account.access = "A";
  account.secret = "S";
  EXPECT_EQ(extractParamsFromCreds(account), (Json{{"access", "A"}, {"secret", "S"}}));

  account.proxy = {"http://p", "", "ps"};
  account.debugLog = "d";
  account.s3DataLog = "syslog";
  account.allowBucketDeletion = true;
  // Added to show that publications are not written out: the expected record below has no such
  // member. StoringKeepsPublications covers what this means for a stored account.
  account.publications.push_back({"b", "", "/w", {}});
  EXPECT_EQ(extractParamsFromCreds(account),
            (Json{{"access", "A"},
                  {"secret", "S"},
                  {"proxy", {{"url", "http://p"}, {"secret", "ps"}}},
                  {"log-debug", "d"},
                  {"log-s3-data", "syslog"},
                  {"bucket-deletion", true}}));
}

// A cause is put on a new line and closed with a full stop, so "inner" becomes "inner." after the
// general message. Without one, the message ends with no full stop.
TEST(MakeCredentialError, WithAndWithoutCause) {
  EXPECT_EQ(makeCredentialError(std::nullopt).message,
            "Could not find credentials for this account");
  EXPECT_EQ(makeCredentialError(Error{0, "inner"}).message,
            "Could not find credentials for this account.\ninner.");
}

// GoogleTest builds a new fixture object for each test, so records stored by one test do not reach
// another through temp.
class AccountRecordsTest : public ::testing::Test {
 protected:
  // FAIL returns from this helper only. The calling test is marked as failed but carries on with
  // its next statement.
  void store(const std::string& access, const std::string& secret, LarderAccess account = {}) {
    if (auto stored = storeCredentials(temp.source(), access, secret, account); !stored) {
      FAIL() << stored.error().message;
    }
  }
  // Gives a default Json when the load fails, so a comparison with an expected record fails in the
  // test and no error is dereferenced. It reads by derived key, past the look-up by access name.
  Json record(const std::string& access, const std::string& secret) {
    auto loaded = queryLoadCredentials(temp.source(), deriveHollinKey(access, secret));
    return loaded ? loaded->record : Json();
  }

  TempStore temp;
};

// An empty secret is enough while one record has the access key. Storing a second secret under
// "AK" adds a record and does not replace the first, because the secret is part of the derived
// key; from then on the secret is required.
TEST_F(AccountRecordsTest, SecondSecretMakesTheAccessKeyAmbiguous) {
  store("AK", "one");
  auto single = loadCredentials(temp.source(), "AK", "");
  if (!single) {
    FAIL() << single.error().message;
  }
  EXPECT_EQ(single->account.secret, "one");
  EXPECT_EQ(single->key, deriveHollinKey("AK", "one"));

  store("AK", "two");
  auto ambiguous = loadCredentials(temp.source(), "AK", "");
  if (ambiguous) {
    FAIL() << "an ambiguous access key was resolved";
  }
  EXPECT_EQ(ambiguous.error().message,
            "Since more than one credential exists under the access name \"AK\", a --secret "
            "must be provided");
  for (const char* secret : {"one", "two"}) {
    SCOPED_TRACE(secret);
    auto loaded = loadCredentials(temp.source(), "AK", secret);
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message;
      continue;
    }
    EXPECT_EQ(loaded->account.secret, secret);
    // The result carries the whole file's records beside the chosen one, hence two here.
    EXPECT_EQ(loaded->all.size(), 2u);
  }

  auto unknown = loadCredentials(temp.source(), "nobody", "");
  if (unknown) {
    FAIL() << "an unknown access key was found";
  }
  EXPECT_EQ(unknown.error().message, "Could not find credential with access name \"nobody\"");
}

// Four entries, of which only "c" has the access key and a usable secret. The empty secret, the
// absent secret and the entry that is not an object must neither be returned nor make "AK"
// ambiguous.
TEST_F(AccountRecordsTest, LookupSkipsRecordsWithoutKeys) {
  temp.writeKeys(R"({"a":{"access":"AK","secret":""},"b":{"access":"AK"},)"
                 R"("c":{"access":"AK","secret":"real"},"d":"junk"})");
  auto secret = lookupSecretKey(temp.source(), "AK");
  if (!secret) {
    FAIL() << secret.error().message;
  }
  EXPECT_EQ(*secret, "real");
}

TEST_F(AccountRecordsTest, LookupReportsAnUnusableFile) {
  temp.writeKeys("{broken");
  auto secret = lookupSecretKey(temp.source(), "AK");
  if (secret) {
    FAIL() << "looked up a key in a broken file";
  }
  // Only the path is looked for, so the rest of the wording may change without breaking the test.
  EXPECT_NE(secret.error().message.find(temp.keysPath()), std::string::npos);
}

// extractParamsFromCreds leaves publications out, yet storing a loaded and changed account must
// not lose those already in the file. The file is written by hand under the derived key, so that
// loading and storing both meet this record.
TEST_F(AccountRecordsTest, StoringKeepsPublications) {
  temp.writeKeys(R"({")" + deriveHollinKey("AK", "S") +
                 R"(":{"access":"AK","secret":"S","log-errors":"old",)"
                 R"("publications":[{"path":"/","web-folder":"/w","bucket":""}]}})");
  auto loaded = loadCredentials(temp.source(), "AK", "S");
  if (!loaded) {
    FAIL() << loaded.error().message;
  }
  loaded->account.errorsLog = "new";
  store("AK", "S", loaded->account);
  EXPECT_EQ(record("AK", "S"),
            Json::parse(R"({"access":"AK","secret":"S","log-errors":"new",)"
                        R"("publications":[{"path":"/","web-folder":"/w","bucket":""}]})"));
}

// Clears stored members by name, accepting both log_errors and log-errors spellings. The account
// starts with each member that the rows clear, apart from proxy-secret and log-debug in the last
// row.
TEST_F(AccountRecordsTest, InheritClearsNamedMembers) {
  LarderAccess account;
  account.readonly = true;
  account.allowBucketDeletion = true;
  account.errorsLog = "e";
  account.infosLog = "i";
  account.proxy = {"http://p", "pa", "ps"};
  store("AK", "S", account);

  struct Case {
    const char* name;
    std::vector<std::string> names;
    Json expected;
  };
  // The rows share one stored account and run in order, so each expected record builds on the row
  // before. The first removes log-errors and readonly, the second only the proxy's access, and the
  // third the whole proxy, because its URL is named. Moving or removing a row changes what the
  // later ones must expect.
  const Case cases[] = {
      {"underscores_read_as_hyphens",
       {"log_errors", "readonly"},
       {{"access", "AK"},
        {"secret", "S"},
        {"bucket-deletion", true},
        {"log-infos", "i"},
        {"proxy", {{"url", "http://p"}, {"access", "pa"}, {"secret", "ps"}}}}},
      {"proxy_access_clears_that_member",
       {"proxy-access"},
       {{"access", "AK"},
        {"secret", "S"},
        {"bucket-deletion", true},
        {"log-infos", "i"},
        {"proxy", {{"url", "http://p"}, {"secret", "ps"}}}}},
      {"proxy_url_clears_the_proxy",
       {"proxy_url", "bucket-deletion"},
       {{"access", "AK"}, {"secret", "S"}, {"log-infos", "i"}}},
      {"clearing_absent_members_is_no_error",
       {"proxy-secret", "log-debug", "readonly"},
       {{"access", "AK"}, {"secret", "S"}, {"log-infos", "i"}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The empty secret works because "AK" has a single record in this store.
    if (auto cleared = inheritCredsProperties(temp.source(), "AK", "", row.names); !cleared) {
      ADD_FAILURE() << cleared.error().message;
      continue;
    }
    EXPECT_EQ(record("AK", "S"), row.expected);
  }
}

// Clearing is all or nothing. Several rows put the valid name "readonly" before a bad one, so a
// version that cleared names as it met them would change the file and be caught.
TEST_F(AccountRecordsTest, InheritRefusalsChangeNothing) {
  LarderAccess account;
  account.readonly = true;
  store("AK", "S", account);
  const std::string before = temp.readKeys();

  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string secret;
    std::string message;
  };
  const Case cases[] = {
      {"unknown_names_listed_as_typed",
       {"readonly", "colour", "log_colour"},
       "",
       "Unrecognised properties:\ncolour\nlog_colour"},
      {"access_refused",
       {"readonly", "access"},
       "",
       "The property \"access\" cannot be cleared: an account must keep its access and secret "
       "keys"},
      {"secret_refused",
       {"secret"},
       "S",
       "The property \"secret\" cannot be cleared: an account must keep its access and secret "
       "keys"},
      {"unknown_account",
       {"readonly"},
       "wrong",
       "Could not find key \"" + deriveHollinKey("AK", "wrong") + "\" in credentials store"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto cleared = inheritCredsProperties(temp.source(), "AK", row.secret, row.names);
    if (cleared) {
      ADD_FAILURE() << "a refused change succeeded";
      continue;
    }
    EXPECT_EQ(cleared.error().message, row.message);
    // Compares the file's text and not the parsed record, so even a rewrite with another layout
    // counts as a change.
    EXPECT_EQ(temp.readKeys(), before);
  }
}

// Revoking demands the secret even though "AK" has only one record, unlike loading and clearing,
// which accept an empty one here.
TEST_F(AccountRecordsTest, RevokeNeedsTheSecretAndSucceedsTwice) {
  store("AK", "S");
  store("other", "O");
  auto noSecret = revokeCredentials(temp.source(), "AK", "");
  if (noSecret) {
    FAIL() << "revoked without a secret";
  }
  EXPECT_EQ(noSecret.error().message, "Secret key must be provided when revoking a credential");
  // The second round finds no such record and must still succeed, so a repeated revoke is
  // harmless.
  for (int i = 0; i < 2; ++i) {
    if (auto revoked = revokeCredentials(temp.source(), "AK", "S"); !revoked) {
      FAIL() << revoked.error().message;
    }
  }
  auto listing = listAllCredentials(temp.source());
  // Two levels are checked: the outer result fails on an error, and the inner optional is empty
  // when there is no file.
  if (!listing || !*listing) {
    FAIL() << "no listing";
  }
  EXPECT_EQ((*listing)->records.size(), 1u);
  EXPECT_TRUE((*listing)->records.contains(deriveHollinKey("other", "O")));
}

// Before anything is written, the listing succeeds with an empty optional, so a missing file is
// not an error here.
TEST_F(AccountRecordsTest, ListingCollectsMemberNames) {
  auto empty = listAllCredentials(temp.source());
  if (!empty) {
    FAIL() << empty.error().message;
  }
  EXPECT_FALSE(empty->has_value());

  temp.writeKeys(R"({"a":{"access":"A","readonly":true},"b":{"secret":"S","log-x":1},"c":7})");
  auto listing = listAllCredentials(temp.source());
  if (!listing || !*listing) {
    FAIL() << "no listing";
  }
  // Names are merged over all records and include ones with no known meaning, such as log-x. The
  // number under "c" adds no name but is still counted as a record.
  EXPECT_EQ((*listing)->memberNames,
            (std::set<std::string>{"access", "log-x", "readonly", "secret"}));
  EXPECT_EQ((*listing)->records.size(), 3u);
}

}  // namespace
}  // namespace hollin::accounts
