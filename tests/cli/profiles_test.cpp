/*
 * Tests where the profile config lives and how profiles are saved, read, listed and removed. The
 * path tests steer getConfigFilePath through environment variables, and the others work on the
 * file at configPath(). Several tests write that file by hand to create states setProfile would
 * not produce, then compare its full text afterwards. Saved JSON has its members sorted by name,
 * which makes such exact comparisons possible.
 */
#include "cli/profiles.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/cli_test_support.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace hollin::cli {
namespace {

using hollin::testing::modeOf;
using hollin::testing::readText;
using hollin::testing::TempDir;
using testing::ProfileEnvTest;
using testing::ScopedEnv;

// A folder named by XDG_CONFIG_HOME is taken without checking, and asking for the path must not
// create it.
TEST(GetConfigFilePath, XdgUsedAsItIsAndNotCreated) {
  TempDir dir;
  const std::string xdg = dir.path() + "/not-there";
  ScopedEnv env("XDG_CONFIG_HOME", xdg);
  EXPECT_EQ(getConfigFilePath(), xdg + "/quenwell-s3.json");
  EXPECT_FALSE(std::filesystem::exists(xdg));
}

TEST(GetConfigFilePath, HomeConfigCreatedPrivate) {
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", "");
  ScopedEnv home("HOME", dir.path());
  EXPECT_EQ(getConfigFilePath(), dir.path() + "/.config/quenwell-s3.json");
  EXPECT_EQ(modeOf(dir.path() + "/.config"), 0700u);
}

TEST(GetConfigFilePath, EmptyHomeMeansWorkingDirectory) {
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", "");
  // The working directory belongs to the whole process, so it is put back before the check and
  // later tests are not affected.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string path = getConfigFilePath();
  std::filesystem::current_path(old);
  // The working directory is reported with symbolic links resolved, so the temporary path has to
  // be resolved as well before the two can match.
  EXPECT_EQ(path, std::filesystem::canonical(dir.path()).string() + "/.config/quenwell-s3.json");
}

class ProfilesTest : public ProfileEnvTest {};

// The arguments after the name are zpool, folder, remote, access and secret, and an empty text
// means not given. Mode 0600 matters because the secret is stored as plain text.
TEST_F(ProfilesTest, SetThenGetAndPrivateFile) {
  if (auto set = setProfile("work", "tank", "", "", "K", "S"); !set) {
    FAIL() << set.error().message;
  }
  EXPECT_EQ(readText(configPath()),
            R"({"work":{"access":"K","secret":"S","source":"tank","type":"zpool"}})");
  EXPECT_EQ(modeOf(configPath()), 0600u);
  auto profile = getProfile("work");
  if (!profile) {
    FAIL() << profile.error().message;
  }
  EXPECT_EQ(profile->kind, "zpool");
  EXPECT_EQ(profile->source, "tank");
  EXPECT_EQ(profile->access, "K");
  EXPECT_EQ(profile->secret, "S");
  // Only the config file is left in the folder: no temporary files behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// Updating changes just the values that are given. The member "note", which setProfile has no
// argument for, must survive the rewrite.
TEST_F(ProfilesTest, UpdateKeepsOtherMembers) {
  std::ofstream(configPath())
      << R"({"work":{"type":"zpool","source":"tank","access":"K","secret":"S","note":"x"}})";
  if (auto set = setProfile("work", "", "", "", "", "S2"); !set) {
    FAIL() << set.error().message;
  }
  EXPECT_EQ(readText(configPath()),
            R"({"work":{"access":"K","note":"x","secret":"S2","source":"tank","type":"zpool"}})");
}

// With both a folder and a remote given, the folder wins and the remote is not reported as a
// conflict.
TEST_F(ProfilesTest, SourcePrecedenceAndKinds) {
  ASSERT_TRUE(setProfile("a", "", "/srv/data", "h:9", "", ""));
  ASSERT_TRUE(setProfile("b", "", "", "http://h:9", "", ""));
  EXPECT_EQ(getProfile("a")->kind, "folder");
  EXPECT_EQ(getProfile("a")->source, "/srv/data");
  EXPECT_EQ(getProfile("b")->kind, "remote");
}

TEST_F(ProfilesTest, Failures) {
  struct Row {
    const char* name;
    // No file and a file holding the JSON word null are different cases: the first fails on
    // opening, the second gives "config was nil".
    const char* file;  // nullptr: no file
    // Stored as a function so that the call happens after the loop has prepared the file for its
    // row.
    std::function<Status()> call;
    std::string expected;
  };
  // Turns the result of getProfile into a Status, so that calls with different result types fit in
  // one table. The captured pointer stays valid because the names are string literals.
  auto getStatus = [](const char* name) {
    return [name]() -> Status {
      auto got = getProfile(name);
      return got ? Status{} : std::unexpected(got.error());
    };
  };
  // An entry that is not an object counts as not found when read, but is an error of its own when
  // set. Setting a profile without a file does not fail on opening; it gets as far as the check
  // for a source.
  const Row rows[] = {
      {"get_missing_file", nullptr, getStatus("work"),
       "open " + configPath() + ": No such file or directory"},
      {"get_null_file", "null", getStatus("work"), "config was nil"},
      {"get_missing_name", "{}", getStatus("work"),
       "Could not find \"work\" in config " + configPath()},
      {"get_not_object", R"({"work":"x"})", getStatus("work"),
       "Could not find \"work\" in config " + configPath()},
      {"get_without_source", R"({"work":{"type":"zpool"}})", getStatus("work"),
       "Profile \"work\" does not contain a type, source or a key"},
      {"get_source_not_string", R"({"work":{"type":"zpool","source":5}})", getStatus("work"),
       "Profile \"work\" does not contain a type, source or a key"},
      {"set_new_without_source", nullptr, [] { return setProfile("n", "", "", "", "", "S"); },
       "At least one of --zpool, --folder or --remote must be provided"},
      {"set_member_not_object", R"({"n":[1]})", [] { return setProfile("n", "p", "", "", "", ""); },
       "Existing configuration error: profile must be a key-value pair"},
      {"list_null", "null",
       [] {
         auto l = listProfiles();
         return l ? Status{} : std::unexpected(l.error());
       },
       "config was nil"},
      {"remove_null", "null", [] { return removeProfile("x"); }, "config was nil"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row left. Removing a file that does not exist is not an error.
    std::filesystem::remove(configPath());
    if (row.file != nullptr) {
      std::ofstream(configPath()) << row.file;
    }
    Status status = row.call();
    if (status) {
      ADD_FAILURE() << "expected failure";
    } else {
      EXPECT_EQ(status.error().message, row.expected);
    }
  }
}

// Removing from a config that does not exist already has the wanted result, so it succeeds, and it
// must not create an empty file on the way.
TEST_F(ProfilesTest, ListBeforeAnyProfileFailsRemoveSucceeds) {
  auto listed = listProfiles();
  if (listed) {
    FAIL() << "list without a file must fail";
  }
  EXPECT_EQ(listed.error().message, "open " + configPath() + ": No such file or directory");
  EXPECT_TRUE(removeProfile("work"));
  EXPECT_FALSE(std::filesystem::exists(configPath()));
}

// Both calls have to stop at the parse error before writing, or a single typing mistake in the
// file would cost the user the other profiles.
TEST_F(ProfilesTest, BadJsonIsNeverOverwritten) {
  std::ofstream(configPath()) << "{not json";
  EXPECT_FALSE(setProfile("work", "tank", "", "", "", ""));
  EXPECT_FALSE(removeProfile("work"));
  EXPECT_EQ(readText(configPath()), "{not json");
}

// Removing an unknown name succeeds and changes nothing. Entry "b" has neither type nor source,
// yet it is kept, because removal does not judge the other entries.
TEST_F(ProfilesTest, RemoveDeletesOnlyThatMember) {
  std::ofstream(configPath()) << R"({"a":{"type":"zpool","source":"t"},"b":{"x":1}})";
  EXPECT_TRUE(removeProfile("a"));
  EXPECT_TRUE(removeProfile("missing"));
  EXPECT_EQ(readText(configPath()), R"({"b":{"x":1}})");
}

// Entries without a source, or that are not objects, are left out, so two of the four remain,
// sorted by name. The longest source has 10 characters, which makes that column 12 wide: "/srv"
// needs 8 spaces, and the empty ACCESS cell adds 8 more, giving 16.
TEST_F(ProfilesTest, TableShowsOnlyUsableProfiles) {
  const auto config = util::parseJson(
      R"({"zz":{"type":"remote","source":"http://h:1","access":"AK","secret":"SK"},)"
      R"("a":{"type":"folder","source":"/srv"},"nosource":{"type":"zpool"},"str":"x"})");
  ASSERT_TRUE(config);
  EXPECT_EQ(buildProfileList(*config).size(), 2u);
  EXPECT_EQ(makeProfileTable(*config),
            "NAME  TYPE    SOURCE      ACCESS  SECRET\n"
            "a     folder  /srv" +
                std::string(16, ' ') + "\n" +

                "zz    remote  http://h:1  AK      SK\n");
}

}  // namespace
}  // namespace hollin::cli
