/*
 * Runs the bucket's file operations on real temporary folders. An object's bytes are first written
 * to the staging folder, then createObjectFrom places them in a numbered layer folder, going to
 * the next layer when a folder already has the key's name; openObject and deleteObjectImpl find
 * them there. The tests check that symbolic links are never followed, that a create-only placement
 * replaces nothing, and that the sweep takes old leftovers while sparing objects, open uploads and
 * recent files.
 */
#include "store/bucket_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>

#include <gtest/gtest.h>

#include "store/object_files.h"
#include "store/object_paths.h"
#include "store/staging_file.h"
#include "store/temp_sweep.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace hollin::store {
namespace {

namespace fs = std::filesystem;
using hollin::testing::readText;
using hollin::testing::TempDir;
using hollin::testing::writeText;

// A bucket beside a folder outside the store holding "secret"; each test plants links from
// the bucket to the outside. Runs once with openat2 and once with the per-component walk.
class LinksInBucket : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The choice of path walk outlives the test object, so the earlier setting is kept and
    // TearDown puts it back; otherwise it would leak into later tests.
    previous_ = forceComponentWalkForTesting(GetParam());
    fs::create_directories(m + "/0/real");
    fs::create_directories(m + "/staging");
    fs::create_directories(outside);
    writeText(outside + "/secret", "outside bytes");
  }
  void TearDown() override { forceComponentWalkForTesting(previous_); }

  // The target is stored as given. A relative one such as "real" is resolved from the folder
  // holding the link, so 0/inner leads to 0/real.
  void link(const std::string& target, const std::string& rel) {
    fs::create_symlink(target, m + "/" + rel);
  }

  // Stages `content` and places it at `key`.
  Result<std::string> put(const std::string& key, const std::string& content) {
    // A new name for each call keeps a file left behind by a refused placement apart from the next
    // one.
    const std::string staged = m + "/staging/s" + std::to_string(++counter_);
    writeText(staged, content);
    return createObjectFrom(m, key, staged);
  }

  // Has to be declared before the two paths: members are initialised in this order, and both paths
  // are built from it.
  TempDir dir;
  const std::string m = dir / "bucket";
  const std::string outside = dir / "outside";

 private:
  bool previous_ = false;
  int counter_ = 0;
};

// The error must be ENOENT, the same as for a key that was never stored, whether the link is the
// last part of the path or a folder on the way.
TEST_P(LinksInBucket, ReadsTreatLinkedKeysAsAbsent) {
  link(outside + "/secret", "0/leaf");
  link(outside, "0/folder");
  link("real", "0/inner");  // even a link that stays inside the bucket is not followed
  writeText(m + "/0/real/file", "inside");
  for (const char* key : {"leaf", "folder/secret", "inner/file", "folder/"}) {
    SCOPED_TRACE(key);
    auto opened = openObject(m, key, O_RDONLY);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, ENOENT);
  }
  // The counterpart to "inner/file": the same file opens by its real path, so only the link made
  // the read above fail.
  auto real = openObject(m, "real/file", O_RDONLY);
  ASSERT_TRUE(real);
  EXPECT_EQ(readText(real->path), "inside");
}

TEST_P(LinksInBucket, ALinkedLayerIsNoLayer) {
  // SetUp made layer 0 as a real folder, which has to go before a link can take its name.
  fs::remove_all(m + "/0");
  fs::create_directories(outside + "/layer");
  writeText(outside + "/layer/key", "outside bytes");
  link(outside + "/layer", "0");
  EXPECT_FALSE(openObject(m, "key", O_RDONLY));
  auto placed = put("key", "new");
  ASSERT_FALSE(placed);
  // Unlike a read, which reports a linked key as absent, a write fails with ELOOP. Treating the
  // link as absent here would mean writing at its place.
  EXPECT_EQ(placed.error().code, ELOOP);
  EXPECT_EQ(readText(outside + "/layer/key"), "outside bytes");
}

TEST_P(LinksInBucket, WritesThroughLinksAreRefusedAndWriteNothingOutside) {
  link(outside + "/secret", "0/leaf");
  link(outside, "0/folder");
  for (const char* key : {"leaf", "folder/secret", "folder/new", "folder/deeper/new", "folder/"}) {
    SCOPED_TRACE(key);
    auto placed = put(key, "attacker bytes");
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().code, ELOOP);
  }
  EXPECT_EQ(readText(outside + "/secret"), "outside bytes");
  // Counts the entries of the outside folder: only "secret" may be there, so neither "new" nor a
  // "deeper" folder was made through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  // The link itself must survive as well; a plain rename onto the key would have replaced it.
  EXPECT_TRUE(fs::is_symlink(m + "/0/leaf"));
  // Appends open the existing object, through the same resolution.
  EXPECT_FALSE(openObject(m, "leaf", O_RDWR | O_APPEND));
}

// A linked key counts as absent, and deleting an absent key succeeds, so success is expected
// although nothing is removed.
TEST_P(LinksInBucket, DeletesNeitherFollowNorRemoveLinks) {
  link(outside + "/secret", "0/leaf");
  link(outside, "0/folder");
  EXPECT_TRUE(deleteObjectImpl(m, "leaf"));
  EXPECT_TRUE(deleteObjectImpl(m, "folder/secret"));
  EXPECT_TRUE(deleteObjectImpl(m, "folder/"));
  EXPECT_EQ(readText(outside + "/secret"), "outside bytes");
  EXPECT_TRUE(fs::is_symlink(m + "/0/leaf"));
  EXPECT_TRUE(fs::is_symlink(m + "/0/folder"));
}

TEST_P(LinksInBucket, ALinkedStagingFolderIsRefused) {
  fs::remove_all(m + "/staging");
  link(outside, "staging");
  EXPECT_FALSE(StagingFile::create(m));
  // Still one entry, so the refusal came before any staging file was created through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST_P(LinksInBucket, OrdinaryObjectsStillWork) {
  ASSERT_TRUE(put("a/b/c", "abc"));
  // The folder "a" made for "a/b/c" already holds that name in layer 0, so this object lands one
  // layer further down.
  ASSERT_TRUE(put("a", "moved down a layer"));
  auto opened = openObject(m, "a/b/c", O_RDONLY);
  ASSERT_TRUE(opened);
  EXPECT_EQ(readText(opened->path), "abc");
  EXPECT_TRUE(deleteObjectImpl(m, "a/b/c"));
  // Deleting "a/b/c" must not touch the object "a", nor hide it from a lookup that starts at layer
  // 0.
  auto moved = openObject(m, "a", O_RDONLY);
  ASSERT_TRUE(moved);
  EXPECT_EQ(readText(moved->path), "moved down a layer");
}

INSTANTIATE_TEST_SUITE_P(Resolution, LinksInBucket, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

TEST(CreateOnlyPlacement, NeverReplacesAnExistingObject) {
  TempDir dir;
  const std::string m = dir.path();
  fs::create_directories(m + "/0");
  fs::create_directories(m + "/staging");
  // The condition passes (as if checked before another writer's rename landed), so only the
  // placement itself can notice the object.
  PutCondition createOnly = [&](const std::string&) {
    ConditionOutcome outcome;
    outcome.createOnly = true;
    return outcome;
  };
  writeText(m + "/staging/first", "first");
  writeText(m + "/staging/second", "second");
  ASSERT_TRUE(createObjectFrom(m, "key", m + "/staging/first", createOnly));
  // Same key and same passing condition as the first placement. EEXIST and the unchanged bytes
  // show that the check and the placement are one step.
  auto second = createObjectFrom(m, "key", m + "/staging/second", createOnly);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EEXIST);
  EXPECT_EQ(readText(m + "/0/key"), "first");
  // A folder on the key's path is not the object: the file goes to the next layer.
  fs::create_directories(m + "/0/dir/x");
  writeText(m + "/staging/third", "third");
  // The test never makes layer 1, so the placement has to create it.
  ASSERT_TRUE(createObjectFrom(m, "dir", m + "/staging/third", createOnly));
  EXPECT_EQ(readText(m + "/1/dir"), "third");
}

// The sweep is run with an age limit of one hour on files dated two hours back. Three qualify: the
// two in staging and the temporary key file at the top.
TEST(TemporarySweep, RemovesOnlyStaleRegularFiles) {
  TempDir dir;
  StoreSource source{dir.path(), true};
  const std::string top = dir / "hollin";
  const std::string staging = top + "/acct/bucket/staging";
  fs::create_directories(staging);
  fs::create_directories(dir / "outside");
  writeText(dir / "outside/old", "not ours");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const std::string& path :
       {staging + "/stale1", staging + "/stale2", top + "/.hollin-keys.json.tmp-abc123",
        dir / "outside/old", top + "/acct/bucket/0-object-not-temporary"}) {
    writeText(path, "x");
    // The date is set after the write, since writing would make the file recent again.
    fs::last_write_time(path, old);
  }
  writeText(staging + "/in-flight", "recent");
  // Two ways out of the store: a link to an old file inside staging, and a link standing where a
  // bucket folder would be. Neither the links nor what they lead to may be removed.
  fs::create_symlink(dir / "outside/old", staging + "/link");
  fs::create_symlink(dir / "outside", top + "/acct/linked-bucket");

  const SweepCount count = sweepStaleTemporaryFiles(source, std::chrono::hours(1));
  EXPECT_EQ(count.removed, 3);
  EXPECT_EQ(count.failed, 0);
  EXPECT_FALSE(fs::exists(staging + "/stale1"));
  EXPECT_FALSE(fs::exists(top + "/.hollin-keys.json.tmp-abc123"));
  EXPECT_TRUE(fs::exists(staging + "/in-flight"));
  EXPECT_TRUE(fs::is_symlink(staging + "/link"));
  EXPECT_TRUE(fs::exists(dir / "outside/old"));
  EXPECT_TRUE(fs::exists(top + "/acct/bucket/0-object-not-temporary"));
}

// Placements stage the folders they make before renaming them into a layer; an interrupted one
// leaves an empty folder in staging.
TEST(TemporarySweep, TakesStaleEmptyStagedFolders) {
  TempDir dir;
  StoreSource source{dir.path(), true};
  const std::string staging = dir / "hollin/acct/bucket/staging";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const char* name : {"stale-empty", "stale-holding", "recent"}) {
    fs::create_directories(staging + "/" + name);
  }
  writeText(staging + "/stale-holding/x", "recent");
  for (const char* name : {"stale-empty", "stale-holding"}) {
    // Has to follow the write of "stale-holding/x", because adding an entry renews the folder's
    // own modification time.
    fs::last_write_time(staging + "/" + name, old);
  }
  const SweepCount count = sweepStaleTemporaryFiles(source, std::chrono::hours(1));
  EXPECT_EQ(count.removed, 1);
  // A folder that still holds something is passed over, not counted as a failure.
  EXPECT_EQ(count.failed, 0);
  EXPECT_FALSE(fs::exists(staging + "/stale-empty"));
  EXPECT_TRUE(fs::exists(staging + "/stale-holding/x"));
  EXPECT_TRUE(fs::exists(staging + "/recent"));
}

// Age alone doesn't decide in an upload's folder. "info" and the numbered files are as old as the
// leftovers but stay, since the upload may still be continued; only the old "all-" file and the
// temporary copy of "info" go, which makes two.
TEST(TemporarySweep, TakesUploadLeftoversButNeverAnOpenUpload) {
  TempDir dir;
  StoreSource source{dir.path(), true};
  const std::string upload = dir / ("hollin/acct/bucket/tmp_multi/" + std::string(64, 'a'));
  fs::create_directories(upload);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const char* name : {"info", "1", "2", "all-0123456789abcdef", ".info.tmp-0123"}) {
    writeText(upload + "/" + name, "x");
    fs::last_write_time(upload + "/" + name, old);
  }
  // Has the prefix of a leftover but is recent, so it stands for an assembly still under way and
  // must stay.
  writeText(upload + "/all-assembling", "recent");

  const SweepCount count = sweepStaleTemporaryFiles(source, std::chrono::hours(1));
  EXPECT_EQ(count.removed, 2);
  for (const char* name : {"info", "1", "2", "all-assembling"}) {
    EXPECT_TRUE(fs::exists(upload + "/" + name)) << name;
  }
}

}  // namespace
}  // namespace hollin::store
