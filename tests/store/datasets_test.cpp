/*
 * Covers creating, locating, listing and destroying the datasets that hold accounts and buckets,
 * in two modes: plain folders, and a pool driven through zfs commands. The same functions serve
 * both, chosen by the flag in StoreSource, and some expected messages are the same in either mode.
 * Creation starts from the wanted path and fills in missing parents up to the top level, which
 * must sit in an existing store. The pool tests start a daemon first and then compare the recorded
 * commands and requests with the expected order.
 */
#include "store/datasets.h"

#include <cerrno>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/pool_fixture.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace hollin::store {
namespace {

namespace fs = std::filesystem;
using hollin::testing::TempDir;
using hollin::testing::writeText;

struct AccountPathCase {
  const char* name;
  const char* root;
  const char* account;
  const char* service;
  const char* path;  // nullptr: refused
};

// Names are checked even when they are not used: a service without an account is dropped from the
// path, yet ".." in that position is still refused. Two dots are refused anywhere in a name, as in
// "a..b". A trailing slash on the root is not doubled: "data/" gives "data/hollin/A/b".
TEST(BuildAccountPath, Table) {
  const AccountPathCase cases[] = {
      {"top", "/s", "", "", "/s/hollin"},
      {"service_ignored_without_account", "/s", "", "b", "/s/hollin"},
      {"account", "/s", "AKIA", "", "/s/hollin/AKIA"},
      {"bucket", "/s", "AKIA", "bkt", "/s/hollin/AKIA/bkt"},
      {"relative_root_stays_relative", "data/", "A", "b", "data/hollin/A/b"},
      {"pool_name", "tank", "A", "", "tank/hollin/A"},
      {"slash_in_account", "/s", "a/b", "", nullptr},
      {"dots_in_bucket", "/s", "A", "a..b", nullptr},
      {"dotdot_service_without_account", "/s", "", "..", nullptr},
  };
  for (const AccountPathCase& row : cases) {
    SCOPED_TRACE(row.name);
    auto built = buildAccountPath(row.root, row.account, row.service);
    if (row.path == nullptr) {
      EXPECT_FALSE(built);
      if (!built) {
        EXPECT_EQ(built.error().message,
                  "account name and service name must not contain \"..\" or \"/\"");
      }
    } else {
      EXPECT_TRUE(built && *built == row.path);
    }
  }
}

TEST(FolderMode, FreshFolderCreatesTheChain) {
  TempDir dir;
  // The flag is true for a store kept in a plain folder and false for one named by its pool.
  const StoreSource source{dir.path(), true};
  auto top = maybeCreateAccountDataset(source, "", "");
  EXPECT_TRUE(top && top->path == dir / "hollin" && !top->existedAlready);
  // Account A does not exist yet, so this one call has to make both A and A/B.
  auto bucket = maybeCreateAccountDataset(source, "A", "B");
  EXPECT_TRUE(bucket);
  if (bucket) {
    EXPECT_EQ(bucket->path, dir / "hollin/A/B");
    EXPECT_FALSE(bucket->existedAlready);
  }
  EXPECT_TRUE(fs::is_directory(dir / "hollin/A/B"));
  auto again = maybeCreateAccountDataset(source, "A", "B");
  EXPECT_TRUE(again && again->path == dir / "hollin/A/B" && again->existedAlready);
  // The mask can be read just by setting it, so it is set to 0 and put back at once; it applies to
  // the whole process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Folders are made with 0777 less the mask: a mask of 022 gives 0755.
  EXPECT_EQ(fs::status(dir / "hollin/A").permissions() & fs::perms::all,
            static_cast<fs::perms>(0777 & ~mask));
}

TEST(FolderMode, MissingStoreFolderFailsAtTheTop) {
  TempDir dir;
  const StoreSource source{dir / "none", true};
  auto bucket = maybeCreateAccountDataset(source, "A", "B");
  EXPECT_FALSE(bucket);
  if (!bucket) {
    EXPECT_EQ(bucket.error().message,
              "Unexpected error when creating a dataset: the parent dataset does not exist, "
              "despite being at the top level.");
  }
  // The missing store folder must not be created as a side effect, or a mistyped path would
  // quietly become a new store.
  EXPECT_FALSE(fs::exists(dir / "none"));
}

TEST(FolderMode, CreateFolderMessages) {
  TempDir dir;
  const StoreSource source{dir.path(), true};
  fs::create_directories(dir / "exists");
  struct Row {
    const char* name;
    std::string path;
    std::string message;
  };
  const Row rows[] = {
      {"exists", dir / "exists", "folder create " + (dir / "exists") + ": dataset already exists"},
      {"parent_missing", dir / "no/child",
       "folder create " + (dir / "no/child") + ": parent does not exist"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // This call makes a single level: with "no" absent, "no/child" is refused and not built up
    // from its parent.
    Status status = queryCreateDataset(source, row.path);
    EXPECT_FALSE(status);
    if (!status) {
      EXPECT_EQ(status.error().message, row.message);
    }
  }
}

TEST(FolderMode, RelativeFolderBecomesAbsoluteOnlyForMountPoints) {
  TempDir dir;
  char previous[4096];
  // The working directory belongs to the whole process, so it is saved here and restored at the
  // end. The checks are EXPECT, which lets a failed one run on to that restore.
  EXPECT_NE(::getcwd(previous, sizeof previous), nullptr);
  EXPECT_EQ(::chdir(dir.path().c_str()), 0);
  const StoreSource source{"data", true};
  fs::create_directory("data");
  auto made = maybeCreateAccountDataset(source, "A", "b");
  EXPECT_TRUE(made && made->path == "data/hollin/A/b");
  auto mount = getAccountMountPoint(source, "A", "b");
  // The temporary folder may itself be reached through a symbolic link, so the expected path is
  // made canonical before the comparison.
  EXPECT_TRUE(mount && *mount == fs::canonical(dir.path()).string() + "/data/hollin/A/b");
  EXPECT_EQ(::chdir(previous), 0);
}

TEST(FolderMode, MountPointFailures) {
  TempDir dir;
  const StoreSource source{dir.path(), true};
  // No folder was made beforehand; writeText creates hollin/A on the way to the file.
  writeText(dir / "hollin/A/file", "x");
  auto missing = getAccountMountPoint(source, "A", "nope");
  EXPECT_FALSE(missing);
  if (!missing) {
    EXPECT_EQ(missing.error().message, "Could not resolve bucket: stat " + (dir / "hollin/A/nope") +
                                           ": No such file or directory");
  }
  auto notDir = getAccountMountPoint(source, "A", "file");
  EXPECT_FALSE(notDir);
  if (!notDir) {
    EXPECT_EQ(notDir.error().message, "Could not resolve bucket: not a directory");
  }
  EXPECT_FALSE(getAccountMountPoint(source, "A", ".."));
}

TEST(FolderMode, ListAndDestroy) {
  TempDir dir;
  const StoreSource source{dir.path(), true};
  fs::create_directories(dir / "hollin/A/b1/0/k");
  fs::create_directories(dir / "hollin/A/b2");
  writeText(dir / "hollin/A/file", "x");
  auto names = listInnerAccountDatasets(source, "A");
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  // The plain file next to the two buckets is left out of the list.
  EXPECT_EQ(names, (std::vector<std::string>{"b1", "b2"}));
  // A missing account and a refused name both give an empty list, so a caller cannot tell either
  // from an account without buckets.
  EXPECT_TRUE(listInnerAccountDatasets(source, "missing").empty());
  EXPECT_TRUE(listInnerAccountDatasets(source, "..").empty());

  // b1 contains nested folders, so the removal has to be recursive.
  CommandOutcome destroyed = queryDestroyDataset(source, dir / "hollin/A/b1");
  EXPECT_TRUE(destroyed.status);
  EXPECT_EQ(destroyed.output, "");
  EXPECT_FALSE(fs::exists(dir / "hollin/A/b1"));
  // Destroying a folder that is not there succeeds, so a destroy can be repeated.
  EXPECT_TRUE(queryDestroyDataset(source, dir / "hollin/A/none").status);
}

using PoolMode = testing::PoolFixture;

TEST_F(PoolMode, BucketUnderMissingAccountCreatesTheChain) {
  EXPECT_TRUE(startDaemon());
  const StoreSource source{pool, false};
  auto top = maybeCreateAccountDataset(source, "", "");
  EXPECT_TRUE(top && top->path == "/" + pool + "/hollin");
  EXPECT_TRUE(fs::is_directory("/" + pool + "/hollin"));
  // calls() returns everything recorded so far; the length of this copy is used below to cut off
  // the earlier part.
  const std::string afterTop = calls();

  auto bucket = maybeCreateAccountDataset(source, "A", "B");
  EXPECT_TRUE(bucket);
  if (bucket) {
    EXPECT_EQ(bucket->path, "/" + pool + "/hollin/A/B");
    EXPECT_FALSE(bucket->existedAlready);
  }
  const std::string p = pool + "/hollin";
  // The full path is tried first. That fails because A is missing, so A is created and A/B is
  // tried again: three commands for two new datasets.
  EXPECT_EQ(calls().substr(afterTop.size()),
            "create " + p + "/A/B\ncreate " + p + "/A\ncreate " + p + "/A/B\n");
  // One line per dataset that was created: the failed first attempt at A/B left no request behind.
  EXPECT_EQ(requests(), p + "\n" + p + "/A\n" + p + "/A/B\n");
  EXPECT_TRUE(fs::is_directory("/" + p + "/A/B"));

  auto mount = getAccountMountPoint(source, "A", "B");
  EXPECT_TRUE(mount && *mount == "/" + p + "/A/B");

  // Existing mount point: no zfs call at all.
  const std::string before = calls();
  auto again = maybeCreateAccountDataset(source, "A", "B");
  EXPECT_TRUE(again && again->existedAlready);
  EXPECT_EQ(calls(), before);
}

TEST_F(PoolMode, MissingPoolFailsAtTheTop) {
  EXPECT_TRUE(startDaemon());
  const StoreSource source{pool + "missing", false};
  auto top = maybeCreateAccountDataset(source, "", "");
  EXPECT_FALSE(top);
  if (!top) {
    EXPECT_EQ(top.error().message,
              "Unexpected error when creating a dataset: the parent dataset does not exist, "
              "despite being at the top level.");
  }
}

TEST_F(PoolMode, FirstMountFailureIsRetriedOnce) {
  // The daemon fails the first request, so the same dataset has to appear twice in the log while
  // the caller sees one success.
  EXPECT_TRUE(startDaemon({"--fail-first"}));
  const StoreSource source{pool, false};
  EXPECT_TRUE(queryCreateDataset(source, pool + "/hollin"));
  EXPECT_EQ(requests(), pool + "/hollin\n" + pool + "/hollin\n");
  EXPECT_TRUE(fs::is_directory("/" + pool + "/hollin"));
}

TEST_F(PoolMode, DestroyMessagesEndAsCallersExpect) {
  EXPECT_TRUE(startDaemon());
  const StoreSource source{pool, false};
  EXPECT_TRUE(maybeCreateAccountDataset(source, "A", "B"));
  const std::string bucket = pool + "/hollin/A/B";
  struct Row {
    const char* name;
    std::string target;
    bool busy;
    const char* ending;  // "" for success
    int code;
  };
  // The rows share one dataset and depend on their order: both refusals need it to exist, so the
  // successful destroy comes last.
  const Row rows[] = {
      {"leading_slash", "/" + bucket, false, "leading slash in name", EINVAL},
      {"busy", bucket, true, "pool or dataset is busy", EBUSY},
      {"destroyed", bucket, false, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The marker's name is the dataset name with % in place of each slash; while the file exists,
    // destroying that dataset fails as busy.
    const std::string busyMarker = temp / ("state/busy/" + pool + "%hollin%A%B");
    if (row.busy) {
      writeText(busyMarker, "\n");
    }
    CommandOutcome outcome = queryDestroyDataset(source, row.target);
    // Removed before the checks, since the next row destroys the same dataset and an ASSERT could
    // leave the loop early.
    fs::remove(busyMarker);
    if (std::string(row.ending).empty()) {
      EXPECT_TRUE(outcome.status);
    } else {
      ASSERT_FALSE(outcome.status);
      // The ending and the error code are compared, so the text in front of them is free to
      // change.
      EXPECT_TRUE(outcome.status.error().message.ends_with(row.ending));
      EXPECT_EQ(outcome.status.error().code, row.code);
    }
  }
  EXPECT_FALSE(fs::exists("/" + bucket));
  // The name with the leading slash is in the log too, so it was passed to the command as given.
  EXPECT_TRUE(calls().ends_with("destroy /" + bucket + "\ndestroy " + bucket + "\ndestroy " +
                                bucket + "\n"));
}

}  // namespace
}  // namespace hollin::store
