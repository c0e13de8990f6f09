/*
 * Checks how publication settings are cleaned, stored, removed and listed. Paths and web folders
 * are first brought to one form, which lets a stored "blog/" match a given "/blog". The set and
 * remove tests work on the account document from twoAccounts() and change it in place, so their
 * later steps depend on the earlier ones. Failures are checked by their exact message.
 */
#include "cli/www_command.h"

#include <string>

#include <gtest/gtest.h>

#include "util/json.h"

namespace hollin::cli {
namespace {

using util::Json;

// Slashes at both ends collapse into one leading slash, and a path with nothing else becomes "/".
TEST(PublicationPath, NormalisesEveryForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},          {"/", "/"},         {"//", "/"},           {"blog", "/blog"},
      {"/blog", "/blog"}, {"blog/", "/blog"}, {"//blog//", "/blog"}, {"a/b/", "/a/b"},
      {"s3", "/s3"},      {"/s3/", "/s3"},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(normalizePublicationPath(given), expected) << given;
  }
}

TEST(WebFolder, IsCleaned) {
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/www", "/srv/www"},      {"/srv/www/", "/srv/www"},  {"/srv/./www/", "/srv/www"},
      {"/srv/x/../www", "/srv/www"}, {"//srv//www", "/srv/www"}, {"/", "/"},
  };
  // The cleaning is done on the text, so the folders need not exist on the machine running the
  // test.
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(cleanWebFolder(given), expected) << given;
  }
}

// k1 holds one path in uncleaned form, "blog/", and k2 has no publications list at all; the tests
// below rely on both.
Json twoAccounts() {
  return Json::parse(R"({
    "k1": {"access": "one", "secret": "s1",
           "publications": [{"path": "blog/", "web-folder": "/w1", "bucket": ""},
                            {"path": "/docs", "web-folder": "/w2", "bucket": "d"}]},
    "k2": {"access": "two", "secret": "s2"}
  })");
}

TEST(SetPublicationConfig, ReplacesInPlaceAppendsAndGuardsOtherAccounts) {
  Json all = twoAccounts();
  auto replaced = setPublicationConfig(all, "k1", "/blog", "/w3", "b");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(all["k1"]["publications"][0],
            Json::parse(R"({"path":"/blog","web-folder":"/w3","bucket":"b"})"));
  // Still two entries: the match was overwritten, not appended.
  EXPECT_EQ(all["k1"]["publications"].size(), 2u);

  // The missing list of k2 is created by the first publication.
  ASSERT_TRUE(setPublicationConfig(all, "k2", "/", "/w4", ""));
  EXPECT_EQ(all["k2"]["publications"],
            Json::parse(R"([{"path":"/","web-folder":"/w4","bucket":""}])"));

  // A path belongs to one account across the whole document. The message names the owner by its
  // access value, "one", not by its key k1.
  auto taken = setPublicationConfig(all, "k2", "/docs", "/w5", "");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message,
            "Error: there already exists a publication with the path /docs belonging to \"one\"");
  auto missing = setPublicationConfig(all, "k9", "/x", "/w", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Key k9 was not found in Hollin account config");
}

TEST(RemovePublicationConfig, RemovesOnlyTheMatchKeepingOrder) {
  Json all = twoAccounts();
  ASSERT_TRUE(removePublicationConfig(all, "k1", "/blog"));
  EXPECT_EQ(all["k1"]["publications"],
            Json::parse(R"([{"path":"/docs","web-folder":"/w2","bucket":"d"}])"));
  ASSERT_TRUE(removePublicationConfig(all, "k1", "/docs"));
  // Removing the last entry leaves an empty list, not a missing field.
  EXPECT_EQ(all["k1"]["publications"], Json::array());
  auto gone = removePublicationConfig(all, "k1", "/docs");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Publication under --path \"/docs\" was not found in \"one\"");
}

TEST(PublicationsTable, RowsByPath) {
  const Json list = Json::parse(R"([
    {"path": "/z", "access": "a", "bucket": "", "web-folder": "/wz"},
    {"path": "/", "access": "b", "bucket": "x", "web-folder": "/w"}])");
  // Rows come out by path although "/z" is first in the input, and the empty bucket is padded so
  // that WEB-FOLDER stays aligned.
  EXPECT_EQ(makePublicationsTable(list, {"PATH", "ACCESS", "BUCKET", "WEB-FOLDER"}),
            "PATH  ACCESS  BUCKET  WEB-FOLDER\n"
            "/     b       x       /w\n"
            "/z    a               /wz\n");
}

}  // namespace
}  // namespace hollin::cli
