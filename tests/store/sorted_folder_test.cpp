/*
 * Checks that a folder is listed in sort-key order and that a large listing is reused only while
 * the folder stays unchanged. The comparisons of two results look at the handles, not the
 * contents: equal means one shared listing, unequal means the folder was read again. The cache
 * limits are set by a free function and outlive a test, so the fixture puts them back after each
 * one.
 */
#include "store/sorted_folder.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/file_text.h"
#include "support/temp_dir.h"

namespace hollin::store {
namespace {

namespace fs = std::filesystem;
using hollin::testing::TempDir;
using hollin::testing::writeText;

std::vector<std::string> sortKeys(const SortedFolder& folder) {
  std::vector<std::string> keys;
  for (const auto& entry : folder.entries) {
    keys.push_back(entry.sortKey + (entry.isDir ? " (dir)" : ""));
  }
  return keys;
}

// Stamps a distinct modification time, so a change is seen whatever the clock's tick.
void touchFolder(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // A failed ASSERT leaves only this helper; the test that called it carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class SortedFolderTest : public ::testing::Test {
 protected:
  void TearDown() override { setSortedFolderCacheLimits({}); }
  TempDir dir;
};

TEST_F(SortedFolderTest, FilesAndFoldersInByteOrderWithoutLinksOrOtherKinds) {
  for (const char* name : {"b", "a-b", "a.txt", "A"}) {
    writeText(dir / name, "x");
  }
  fs::create_directories(dir / "a");
  // The link points at a regular file, so following it would add an entry named link to the list.
  fs::create_symlink(dir / "b", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  // Folder a is listed twice, as "a" and as "a/". In bytes '-' is 0x2d, '.' is 0x2e and '/' is
  // 0x2f, which puts "a/" behind both a-b and a.txt.
  auto folder = readSortedFolder(dir.path());
  ASSERT_TRUE(folder) << folder.error().message;
  // "a/" sorts after "a-b" and "a.txt": the folder's contents come where their keys do.
  EXPECT_EQ(sortKeys(**folder),
            (std::vector<std::string>{"A", "a (dir)", "a-b", "a.txt", "a/ (dir)", "b"}));
}

TEST_F(SortedFolderTest, RefusesALinkedOrMissingFolder) {
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "linked");
  EXPECT_FALSE(readSortedFolder(dir / "linked")) << "never read through a link";
  EXPECT_EQ(readSortedFolder(dir / "missing").error().code, ENOENT);
}

TEST_F(SortedFolderTest, CachedLargeFoldersFollowEveryChange) {
  // Five files pass the minimum of 3, and a zero settle time lets a folder changed a moment ago be
  // kept at once.
  setSortedFolderCacheLimits({.minEntries = 3, .maxEntries = 100, .settleTime = {}});
  const std::string big = dir / "big";
  fs::create_directories(big);
  for (int i = 0; i < 5; ++i) {
    writeText(big + "/" + std::to_string(i), "x");
  }
  auto first = readSortedFolder(big);
  ASSERT_TRUE(first);
  EXPECT_EQ(*readSortedFolder(big), *first) << "a large unchanged folder is read once";

  writeText(big + "/5", "x");
  // Second 1000 is far older than the time the first reading saw, so a modification time that
  // moves backwards has to count as a change too.
  touchFolder(big, 1000);
  auto grown = readSortedFolder(big);
  EXPECT_NE(*grown, *first);
  EXPECT_EQ((*grown)->entries.size(), 6u);

  fs::remove(big + "/0");
  touchFolder(big, 2000);
  EXPECT_EQ((*readSortedFolder(big))->entries.front().sortKey, "1");

  // Replaced by another folder of the same name and times: a new identity.
  fs::rename(big, dir / "old");
  fs::create_directories(big);
  writeText(big + "/only", "x");
  touchFolder(big, 2000);
  EXPECT_EQ(sortKeys(**readSortedFolder(big)), (std::vector<std::string>{"only"}));
}

TEST_F(SortedFolderTest, KeepsOnlyWhatFitsAndWhatHasSettled) {
  const std::string small = dir / "small";
  const std::string large = dir / "large";
  fs::create_directories(small);
  fs::create_directories(large);
  for (int i = 0; i < 4; ++i) {
    writeText(small + "/" + std::to_string(i), "x");
  }
  for (int i = 0; i < 20; ++i) {
    writeText(large + "/" + std::to_string(i), "x");
  }

  // With room for 10 entries, the 20 files of large are read anew each time, while the 4 of small
  // lie between the limits and are kept.
  setSortedFolderCacheLimits({.minEntries = 3, .maxEntries = 10, .settleTime = {}});
  EXPECT_NE(*readSortedFolder(large), *readSortedFolder(large)) << "larger than the cache";
  EXPECT_EQ(*readSortedFolder(small), *readSortedFolder(small));

  // Changed within the settle time: its times may not show the next change yet.
  setSortedFolderCacheLimits({.minEntries = 3, .maxEntries = 100});
  // These limits leave the settle time at its default, and the write has just changed the folder,
  // so neither reading may be reused.
  writeText(small + "/new", "x");
  EXPECT_NE(*readSortedFolder(small), *readSortedFolder(small));
}

}  // namespace
}  // namespace hollin::store
