/*
 * Checks the steps that ready a store: creating its top level, refusing unusable pool names or a
 * missing zfs program, and picking the source from command parameters. A StoreSource whose flag is
 * true uses a plain folder as the pool, so most tests need no ZFS. The set-up result has two
 * layers: the outer one tells success from failure, and the inner one holds the saved keys, or
 * nothing when there is no keys file.
 */
#include "store/store_setup.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "store/json_files.h"
#include "store/pool_fixture.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace hollin::store {
namespace {

namespace fs = std::filesystem;
using hollin::testing::TempDir;
using hollin::testing::writeText;

TEST(EnsureZfsPoolSetup, FolderMode) {
  TempDir dir;
  const StoreSource source{dir.path(), true};
  auto first = ensureZfsPoolSetup(source);
  EXPECT_TRUE(first && !first->has_value());
  EXPECT_TRUE(fs::is_directory(dir / "hollin"));
  // A top level that exists already is fine.
  EXPECT_TRUE(ensureZfsPoolSetup(source));

  EXPECT_TRUE(writeJsonFile(dir / "hollin/hollin-keys.json", util::Json{{"k", {{"access", "A"}}}}));
  auto loaded = ensureZfsPoolSetup(source);
  EXPECT_TRUE(loaded && loaded->has_value() && (**loaded)["k"]["access"] == "A");

  // Only the hollin folder is created, never its parent, so a mistyped path ends in an error
  // instead of a new store.
  auto missing = ensureZfsPoolSetup(StoreSource{dir / "none", true});
  EXPECT_FALSE(missing);
  if (!missing) {
    EXPECT_EQ(missing.error().message,
              "Unexpected error when creating a dataset: the parent dataset does not exist, "
              "despite being at the top level.");
  }
}

TEST(ValidateZfs, PoolNamesAndProgram) {
  EXPECT_TRUE(validateZfs(StoreSource{"any/thing", true}));
  // The slash message is expected whether or not zfs is installed, so the name has to be checked
  // before the program is looked for.
  auto slash = validateZfs(StoreSource{"tank/sub", false});
  EXPECT_FALSE(slash);
  if (!slash) {
    EXPECT_EQ(slash.error().message, "A ZFS pool must not contain forward slashes \"tank/sub\"\n");
  }
  ::setenv("HOLLIN_ZFS", "hollin-no-such-zfs", 1);
  auto exists = checkZfsExists();
  EXPECT_FALSE(exists);
  if (!exists) {
    EXPECT_EQ(exists.error().message,
              "exec: \"hollin-no-such-zfs\": executable file not found in $PATH\nIf there's an "
              "alternate ZFS binary, try setting the HOLLIN_ZFS environment variable");
  }
  // The same missing program now yields an install hint instead of the lookup error. The variable
  // belongs to the whole process and is unset right after this call, so later tests do not inherit
  // it.
  auto missing = validateZfs(StoreSource{"tank", false});
  ::unsetenv("HOLLIN_ZFS");
  EXPECT_FALSE(missing);
  if (!missing) {
    EXPECT_EQ(missing.error().message,
              "The zfs utility was not found. Make sure it's installed on your system.\nOn "
              "Ubuntu, it can be installed with: \x1b[1msudo apt install zfsutils-linux\x1b[0m");
  }
}

TEST(GetAdminSource, Sources) {
  TempDir dir;
  std::ostringstream out;
  // An empty zpool counts as not given, so it does not clash with the folder.
  auto folder = getAdminSource(util::ParamsMap{{"folder", dir.path()}, {"zpool", ""}}, out);
  EXPECT_TRUE(folder);
  if (folder) {
    EXPECT_EQ(folder->source.zpool, dir.path());
    EXPECT_TRUE(folder->source.shouldUseFolderAsPool);
    EXPECT_EQ(folder->folder, dir.path());
    EXPECT_EQ(folder->pool, "");
  }
  EXPECT_EQ(out.str(), "");

  auto remote = getAdminSource(util::ParamsMap{{"remote", "http://127.0.0.1:1"}}, out);
  EXPECT_FALSE(remote);
  if (!remote) {
    EXPECT_EQ(remote.error().message,
              "Admin and www commands cannot be run against a remote origin");
  }
  auto none = getAdminSource(util::ParamsMap{}, out);
  EXPECT_FALSE(none);
  EXPECT_EQ(out.str(), "");

  // The stream is shared by all the cases, so the exact text shows that the earlier ones printed
  // nothing. Here the parameters are acceptable but the folder is missing, and the banner is
  // printed although the call fails.
  auto broken = getAdminSource(util::ParamsMap{{"folder", dir / "none"}}, out);
  EXPECT_FALSE(broken);
  EXPECT_EQ(out.str(), "Quenwell Hollin 0.6.5\n");
}

using PoolSetup = testing::PoolFixture;

TEST_F(PoolSetup, CreatesTheTopDatasetOnce) {
  EXPECT_TRUE(startDaemon());
  const StoreSource source{pool, false};
  auto first = ensureZfsPoolSetup(source);
  EXPECT_TRUE(first && !first->has_value());
  EXPECT_TRUE(fs::is_directory("/" + pool + "/hollin"));
  EXPECT_EQ(calls(), "create " + pool + "/hollin\n");
  // The record of calls keeps growing, so an unchanged single line proves that the second set-up
  // issued no create.
  EXPECT_TRUE(ensureZfsPoolSetup(source));
  EXPECT_EQ(calls(), "create " + pool + "/hollin\n");
}

}  // namespace
}  // namespace hollin::store
