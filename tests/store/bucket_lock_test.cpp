#include "store/bucket_lock.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace hollin::store {
namespace {

namespace fs = std::filesystem;
using hollin::testing::TempDir;

// The locks are open-file-description locks: two acquisitions in one process exclude each
// other as two servers on one store do.
class BucketLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(account / "alpha");
    fs::create_directories(account / "beta");
  }
  std::string bucket(const char* name) { return (account / name).string(); }

  TempDir temp;
  fs::path account = fs::path(temp.path()) / "acct";
};

TEST_F(BucketLockTest, WritersShareADeletionExcludesThem) {
  auto writer = BucketLock::acquire(bucket("alpha"), LockMode::shared);
  ASSERT_TRUE(writer);
  EXPECT_TRUE(fs::exists(account / "hollin-buckets.lock"));
  EXPECT_TRUE(BucketLock::acquire(bucket("alpha"), LockMode::shared));
  // Another bucket's deletion does not wait for this bucket's writers.
  EXPECT_TRUE(BucketLock::acquire(bucket("beta"), LockMode::exclusive));

  std::atomic<bool> deleting{false};
  auto deletion = std::async(std::launch::async, [&] {
    auto lock = BucketLock::acquire(bucket("alpha"), LockMode::exclusive);
    deleting = true;
    return lock.has_value();
  });
  EXPECT_EQ(deletion.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(deleting);
  writer = fail("released");
  EXPECT_TRUE(deletion.get());
}

TEST_F(BucketLockTest, AWriterThatWaitedOutTheDeletionFindsTheBucketGone) {
  auto deletion = BucketLock::acquire(bucket("alpha"), LockMode::exclusive);
  ASSERT_TRUE(deletion);
  auto writer = std::async(std::launch::async, [&] {
    auto lock = BucketLock::acquire(bucket("alpha"), LockMode::shared);
    return lock ? 0 : lock.error().code;
  });
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  fs::remove_all(account / "alpha");
  deletion = fail("released");
  EXPECT_EQ(writer.get(), ENOENT);
  // A bucket made again under the same name is locked afresh.
  fs::create_directories(account / "alpha");
  EXPECT_TRUE(BucketLock::acquire(bucket("alpha") + "/", LockMode::shared));
}

}  // namespace
}  // namespace hollin::store
