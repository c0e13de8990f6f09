/*
 * Checks that callers syncing one folder share flushes without being served by a flush that was
 * already running when they called. The first test passes in a slow counting flush and lets
 * threads race. The second passes none and looks at how a missing folder's error comes back.
 */
#include "store/folder_sync.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace hollin::store {
namespace {

using namespace std::chrono_literals;

// Many writers of one folder: each returns only after a flush that began after its call
// ended, and the flushes are shared (far fewer than the calls).
TEST(FolderSync, ConcurrentCallersShareFlushesThatBeganAfterThem) {
  testing::TempDir dir;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  const FolderFlush slowFlush = [&](const std::string&) -> Status {
    ++started;
    std::this_thread::sleep_for(2ms);
    ++finished;
    return {};
  };
  constexpr int kThreads = 16;
  constexpr int kCalls = 20;
  std::atomic<int> uncovered{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        // Read before the call. If 5 flushes had started by then, only the sixth or a later one
        // covers this caller, so finished must be at least 6 on return.
        const int startedBefore = started.load();
        if (!syncFolderShared(dir.path(), slowFlush)) {
          ++failed;
        }
        if (finished.load() < startedBefore + 1) {
          ++uncovered;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(uncovered.load(), 0);
  // 320 calls must cost fewer than 160 flushes, or they are hardly shared.
  EXPECT_LT(started.load(), kThreads * kCalls / 2);
}

TEST(FolderSync, FlushFailureReachesTheCallers) {
  testing::TempDir dir;
  auto outcome = syncFolderShared(dir.path() + "/missing");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, ENOENT);
  EXPECT_TRUE(syncFolderShared(dir.path()).has_value());
}

}  // namespace
}  // namespace hollin::store
