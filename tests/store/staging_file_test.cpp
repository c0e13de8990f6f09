/*
 * Checks that an object is built under the staging folder and then appears at its key in one step,
 * data and metadata together. The order is create or link, write through the descriptor, attach
 * the record, commit; a handle dropped without a commit takes its staged file with it. Committed
 * objects land below the folder 0, which each test makes first. The last test runs writers and
 * readers at once to show that no half-made object is ever seen.
 */
#include "store/staging_file.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "store/file_metadata.h"
#include "store/object_files.h"
#include "store/object_paths.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace hollin::store {
namespace {

namespace fs = std::filesystem;
using hollin::testing::readText;
using hollin::testing::TempDir;

// One write has to take the whole text; a short count and an error both fail, with no retry.
Status writeAll(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return fail("short write");
  }
  return {};
}

TEST(StagingFile, CommitPlacesDataAndMetadataTogether) {
  TempDir dir;
  fs::create_directories(dir / "0");
  auto staged = StagingFile::create(dir.path());
  EXPECT_TRUE(staged);
  if (!staged) {
    return;
  }
  // Kept now because the last check needs the name the file had before it moved.
  const std::string stagedPath = staged->path();
  EXPECT_TRUE(stagedPath.starts_with(dir / "staging/"));
  EXPECT_EQ(fs::path(stagedPath).filename().string().size(), 64u);
  EXPECT_TRUE(writeAll(staged->fd(), "body"));
  // The record goes on before the commit. Attached afterwards, it would leave a moment in which
  // the key had data but no record.
  EXPECT_TRUE(staged->setMetadata(util::Json{{"etag", "841a2d689ad86bd1611447453c22c6fc"}}));
  auto placed = staged->commit(dir.path(), "dir/key");
  // Only the folder 0 exists beforehand, so the commit itself has to create the parent folder dir.
  EXPECT_TRUE(placed && *placed == dir / "0/dir/key");
  EXPECT_EQ(readText(dir / "0/dir/key"), "body");
  auto meta = getFileMetadata(-1, nullptr, dir / "0/dir/key", "dir/key");
  EXPECT_TRUE(meta && meta->etag == "841a2d689ad86bd1611447453c22c6fc");
  EXPECT_FALSE(fs::exists(stagedPath));
}

TEST(StagingFile, RemovedWhenNeverCommittedOrCommitFails) {
  TempDir dir;
  fs::create_directories(dir / "0");
  std::string abandoned;
  {
    // The handle lives only inside this block, so it has been destroyed, uncommitted, before the
    // check that follows.
    auto staged = StagingFile::create(dir.path());
    EXPECT_TRUE(staged);
    if (staged) {
      abandoned = staged->path();
      EXPECT_TRUE(fs::exists(abandoned));
    }
  }
  EXPECT_FALSE(fs::exists(abandoned));
  std::string refused;
  {
    auto staged = StagingFile::create(dir.path());
    EXPECT_TRUE(staged);
    if (staged) {
      refused = staged->path();
      // This key would climb out of the folder 0. The check for leftovers comes after the block,
      // so it holds whether the failed commit or the destructor removes the file.
      auto placed = staged->commit(dir.path(), "../escape");
      EXPECT_FALSE(placed);
    }
  }
  EXPECT_FALSE(fs::exists(refused));
  EXPECT_TRUE(fs::is_empty(dir / "staging"));
}

TEST(StagingFile, LinkedSourceMovesToTheKeyAndAnAbandonedLinkLeavesIt) {
  TempDir dir;
  fs::create_directories(dir / "0");
  { std::ofstream(dir / "0/src") << "moving"; }
  {
    // The staged name is a second hard link to the source's data. There is nothing to write, hence
    // no descriptor, and dropping it removes just that name.
    auto abandoned = StagingFile::linkFrom(dir.path(), dir / "0/src");
    ASSERT_TRUE(abandoned);
    EXPECT_EQ(abandoned->fd(), -1);
    EXPECT_EQ(readText(abandoned->path()), "moving");
  }
  EXPECT_TRUE(fs::is_empty(dir / "staging"));
  EXPECT_EQ(readText(dir / "0/src"), "moving");

  auto linked = StagingFile::linkFrom(dir.path(), dir / "0/src");
  ASSERT_TRUE(linked);
  auto placed = linked->commit(dir.path(), "dst/key");
  ASSERT_TRUE(placed);
  EXPECT_EQ(readText(dir / "0/dst/key"), "moving");
  // Both names still lead to one file, so nothing was copied, and the commit leaves the source
  // name in place.
  EXPECT_TRUE(fs::equivalent(dir / "0/dst/key", dir / "0/src"));
  EXPECT_TRUE(fs::is_empty(dir / "staging"));

  // A link in the bucket is never given a second name.
  fs::create_symlink("/etc/passwd", dir / "0/link");
  EXPECT_FALSE(StagingFile::linkFrom(dir.path(), dir / "0/link"));
}

// Writers replace colliding keys (a, a/b, a/b/c) while readers open them: every file a reader
// opens must be whole and carry the record that matches its content.
TEST(StagingFile, ConcurrentWritersNeverShowPartialObjects) {
  TempDir dir;
  fs::create_directories(dir / "0");
  const std::string m = dir.path();
  // Here a is an object and also the folder that a/b needs, and a/b stands in the same relation to
  // a/b/c, so these writes have to displace each other. The key x collides with no other key.
  const std::vector<std::string> keys = {"a", "a/b", "a/b/c", "a/b/", "x"};
  constexpr int kWriters = 3;
  constexpr int kRounds = 150;
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> badReads{0};
  std::atomic<int> goodReads{0};
  std::atomic<int> failedWrites{0};
  std::mutex failureLock;
  std::string firstFailure;
  // Counts each failure but keeps only the first reason, which is shown if the final check fails.
  auto noteFailure = [&](const std::string& why) {
    ++failedWrites;
    std::lock_guard lock(failureLock);
    if (firstFailure.empty()) {
      firstFailure = why;
    }
  };

  auto writer = [&](int id) {
    for (int round = 0; round < kRounds; ++round) {
      // The id shifts the sequence, so in round 0 writers 0, 1 and 2 take a, a/b and a/b/c, and in
      // the same round no two share a key.
      const std::string& key = keys[(round + id) % keys.size()];
      if (key.ends_with('/')) {
        (void)createObjectFrom(m, key, "");
        // Folder keys only stir the tree: their result is dropped and does not count as a failed
        // write.
        continue;
      }
      // Content length and record both name the writer and round.
      const std::string tag = std::to_string(id) + ":" + std::to_string(round);
      // The remainder is taken before the addition. Writer 2 in round 10 has the tag 2:10 and 1000
      // + 370 dots, so with the closing bar the body is 1375 bytes. The bar is the last byte, so a
      // cut-off body lacks it.
      const std::string body = tag + std::string(1000 + round * 37 % 5000, '.') + "|";
      auto staged = StagingFile::create(m);
      if (!staged || !writeAll(staged->fd(), body) ||
          !staged->setMetadata(util::Json{{"etag", tag}, {"size", std::to_string(body.size())}})) {
        noteFailure("staging " + key);
        continue;
      }
      if (auto committed = staged->commit(m, key); !committed) {
        noteFailure(key + ": " + committed.error().message);
      }
    }
    --writersLeft;
  };
  auto reader = [&] {
    for (int i = 0; i < 4000 && writersLeft.load() > 0; ++i) {
      const std::string& key = keys[i % keys.size()];
      if (key.ends_with('/')) {
        continue;
      }
      auto opened = openObject(m, key, O_RDONLY);
      if (!opened) {
        continue;  // between moves a key may be briefly absent
      }
      // Record and content are both read through the descriptor already open, so they belong to
      // one file even if a writer replaces the key meanwhile.
      auto meta = getFileMetadata(opened->file.get(), nullptr, opened->path, key);
      std::string content(static_cast<size_t>(opened->info.st_size), '\0');
      const ssize_t n = ::pread(opened->file.get(), content.data(), content.size(), 0);
      const bool whole = n == static_cast<ssize_t>(content.size()) && content.ends_with('|');
      // The added dot ends the tag; without it the record 1:1 would also match a body that starts
      // with 1:10.
      const bool matches = meta && meta->props.count("size") &&
                           meta->props.at("size") == std::to_string(content.size()) &&
                           content.starts_with(meta->etag + ".");
      if (whole && matches) {
        ++goodReads;
      } else {
        ++badReads;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < kWriters; ++id) {
    threads.emplace_back(writer, id);
  }
  threads.emplace_back(reader);
  threads.emplace_back(reader);
  // The threads use this function's locals by reference, so they must all end before it returns.
  // After the joins firstFailure can be read without the lock.
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(badReads.load(), 0);
  // Without this the test would also pass if no reader ever managed to open an object.
  EXPECT_GT(goodReads.load(), 0);
  EXPECT_EQ(failedWrites.load(), 0) << firstFailure;
  EXPECT_TRUE(fs::is_empty(dir / "staging"));
}

}  // namespace
}  // namespace hollin::store
