#include "store/object_files.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/object_paths.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace hollin::store {
namespace {

namespace fs = std::filesystem;
using hollin::testing::readText;
using hollin::testing::TempDir;
using hollin::testing::writeText;

// A bucket directory with layer 0 and a staging folder, as CreateBucket makes it.
class Bucket : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m + "/0");
    fs::create_directories(m + "/staging");
  }

  // Stages `content` and places it at `key`; returns the final path or "" on failure.
  std::string put(const std::string& key, const std::string& content) {
    const std::string staged = m + "/staging/s" + std::to_string(++counter_);
    writeText(staged, content);
    auto placed = createObjectFrom(m, key, staged);
    EXPECT_TRUE(placed) << key << ": " << (placed ? "" : placed.error().message);
    return placed ? *placed : "";
  }

  std::string get(const std::string& key) {
    auto opened = openObject(m, key, O_RDONLY);
    if (!opened) {
      return "<" + opened.error().message + ">";
    }
    const std::string rel = opened->path.substr(m.size() + 1);
    return S_ISDIR(opened->info.st_mode) ? rel + "/" : rel + "=" + readText(opened->path);
  }

  bool isDir(const std::string& rel) { return fs::is_directory(m + "/" + rel); }
  bool isFile(const std::string& rel) { return fs::is_regular_file(m + "/" + rel); }

  TempDir dir;
  const std::string m = dir.path();

 private:
  int counter_ = 0;
};

// Entries never move: a key whose path is blocked in a layer by another key's entry goes to
// the next layer, and the blocking entry stays where readers find it.
TEST_F(Bucket, FileThenChildGoesToNextLayer) {
  put("a", "A");
  EXPECT_EQ(put("a/b", "B"), m + "/1/a/b");
  EXPECT_TRUE(isFile("0/a"));
  EXPECT_EQ(get("a"), "0/a=A");
  EXPECT_EQ(get("a/b"), "1/a/b=B");
}

TEST_F(Bucket, ChildThenFileGoesToNextLayer) {
  put("a/b", "B");
  EXPECT_EQ(put("a", "A"), m + "/1/a");
  EXPECT_TRUE(isDir("0/a"));
  EXPECT_EQ(get("a"), "1/a=A");
  EXPECT_EQ(get("a/b"), "0/a/b=B");
}

TEST_F(Bucket, DeepChildGoesPastTheBlockingFile) {
  put("a", "A");
  put("a/b/c", "C");
  EXPECT_EQ(get("a"), "0/a=A");
  EXPECT_EQ(get("a/b/c"), "1/a/b/c=C");
}

TEST_F(Bucket, NewKeyTakesTheLowestFreeLayer) {
  put("a/b", "B");
  put("a", "A");    // layer 1
  put("a/c", "C");  // layer 0 has the folder a: fits there
  EXPECT_EQ(get("a"), "1/a=A");
  EXPECT_EQ(get("a/c"), "0/a/c=C");
}

TEST_F(Bucket, ReplacingKeepsOneCopyWhereItIs) {
  put("a", "A");
  put("a/b", "old");  // layer 1
  EXPECT_TRUE(deleteObjectImpl(m, "a"));
  // Layer 0 is free again, yet the object is replaced where it is, never copied.
  EXPECT_EQ(put("a/b", "new"), m + "/1/a/b");
  EXPECT_EQ(get("a/b"), "1/a/b=new");
  EXPECT_FALSE(fs::exists(m + "/0/a"));
  put("k", "old");
  put("k", "new");
  EXPECT_EQ(get("k"), "0/k=new");
}

TEST_F(Bucket, DeleteRemovesTheFoldersItEmptied) {
  put("a", "A");
  put("a/b", "B");
  EXPECT_TRUE(deleteObjectImpl(m, "a/b"));
  EXPECT_FALSE(fs::exists(m + "/1/a"));
  EXPECT_TRUE(isDir("1"));  // layers stay
  EXPECT_EQ(get("a"), "0/a=A");
}

TEST_F(Bucket, DeleteKeepsFolderThatStillHoldsObjects) {
  put("a", "A");
  put("a/b", "B");
  put("a/c", "C");
  EXPECT_TRUE(deleteObjectImpl(m, "a/b"));
  EXPECT_EQ(get("a/c"), "1/a/c=C");
  EXPECT_EQ(get("a"), "0/a=A");
}

TEST_F(Bucket, DeleteFileKeyWhoseLayer0PathIsAFolder) {
  put("a/b", "B");
  put("a", "A");  // layer 1
  EXPECT_TRUE(deleteObjectImpl(m, "a"));
  EXPECT_TRUE(get("a").ends_with(": No such file or directory>"));
  EXPECT_EQ(get("a/b"), "0/a/b=B");
}

// A file key never removes the folder object of the same name (and the other way round).
TEST_F(Bucket, DeleteFileKeyKeepsFolderObject) {
  EXPECT_TRUE(createObjectFrom(m, "x/", ""));
  put("x", "X");  // the folder holds the path: the file goes to layer 1
  EXPECT_TRUE(deleteObjectImpl(m, "x"));
  EXPECT_TRUE(isDir("0/x"));
  EXPECT_FALSE(fs::exists(m + "/1/x"));
  EXPECT_TRUE(deleteObjectImpl(m, "x/"));
  EXPECT_FALSE(fs::exists(m + "/0/x"));
}

TEST_F(Bucket, DeleteMissingChangesNothing) {
  put("a", "A");
  EXPECT_TRUE(deleteObjectImpl(m, "nope"));
  EXPECT_TRUE(deleteObjectImpl(m, "a/b"));
  EXPECT_TRUE(deleteObjectImpl(m, "q/r/s"));
  EXPECT_TRUE(deleteObjectImpl(m, "a/"));
  EXPECT_EQ(get("a"), "0/a=A");
}

TEST_F(Bucket, FolderThenFileSameName) {
  auto folder = createObjectFrom(m, "x/", "");
  EXPECT_TRUE(folder && *folder == m + "/0/x");
  EXPECT_EQ(put("x", "X"), m + "/1/x");
  EXPECT_EQ(get("x"), "1/x=X");
  EXPECT_EQ(get("x/"), "0/x/");
}

TEST_F(Bucket, FileThenFolderSameNameGoesToNextLayer) {
  put("other", "O");
  put("x", "X");
  auto folder = createObjectFrom(m, "x/", "");
  EXPECT_TRUE(folder && *folder == m + "/1/x");
  EXPECT_EQ(get("x"), "0/x=X");
  EXPECT_EQ(get("x/"), "1/x/");
  EXPECT_EQ(get("other"), "0/other=O");
}

// A folder object and the keys below it are separate objects: each comes and goes alone.
TEST_F(Bucket, FolderObjectAndTheKeysBelowItAreIndependent) {
  put("a/b", "B");
  EXPECT_EQ(get("a/"), "<open " + m + "/0/a: No such file or directory>");
  ASSERT_TRUE(createObjectFrom(m, "a/", ""));
  EXPECT_EQ(get("a/"), "0/a/");
  EXPECT_TRUE(deleteObjectImpl(m, "a/b"));
  EXPECT_EQ(get("a/"), "0/a/");  // not taken with the folder's last key
  put("a/c", "C");
  EXPECT_TRUE(deleteObjectImpl(m, "a/"));
  EXPECT_TRUE(get("a/").starts_with("<")) << get("a/");
  EXPECT_EQ(get("a/c"), "0/a/c=C");
  EXPECT_TRUE(deleteObjectImpl(m, "a/c"));
  EXPECT_FALSE(fs::exists(m + "/0/a"));
}

// The sequence from the field: every step answered success, yet a deleted object came back.
TEST_F(Bucket, DeletedObjectsStayDeletedAcrossLayers) {
  put("a/b", "B");
  ASSERT_TRUE(createObjectFrom(m, "a/", ""));
  put("a", "A");
  put("a/b/c", "C");
  EXPECT_TRUE(deleteObjectImpl(m, "a/b"));
  ASSERT_TRUE(createObjectFrom(m, "a/", ""));
  EXPECT_TRUE(deleteObjectImpl(m, "a/b/c"));
  EXPECT_TRUE(deleteObjectImpl(m, "a"));
  EXPECT_TRUE(get("a").starts_with("<")) << get("a");
  EXPECT_TRUE(get("a/b").starts_with("<")) << get("a/b");
  EXPECT_TRUE(get("a/b/c").starts_with("<")) << get("a/b/c");
  EXPECT_TRUE(get("a/").ends_with("/a/")) << get("a/");
}

// A store written before entries stayed in their layer may hold a key twice; a deletion
// takes every copy, so none comes back.
TEST_F(Bucket, DeleteTakesCopiesInFurtherLayers) {
  writeText(m + "/0/k", "newer");
  fs::create_directories(m + "/1");
  writeText(m + "/2/k", "older");
  EXPECT_EQ(get("k"), "0/k=newer");
  EXPECT_TRUE(deleteObjectImpl(m, "k"));
  EXPECT_TRUE(get("k").starts_with("<")) << get("k");
  EXPECT_FALSE(fs::exists(m + "/2/k"));
}

TEST_F(Bucket, InvalidKeysAreArgumentErrors) {
  for (const char* key :
       {"..", "../etc", "", "a/../../x", "../staging/x", "a//b", "a/./b", "/a", "a/x/../b"}) {
    SCOPED_TRACE(key);
    writeText(m + "/staging/s", "x");
    auto placed = createObjectFrom(m, key, m + "/staging/s");
    EXPECT_FALSE(placed);
    if (!placed) {
      EXPECT_EQ(placed.error().code, EINVAL);
    }
    auto removed = deleteObjectImpl(m, key);
    EXPECT_FALSE(removed);
    if (!removed) {
      EXPECT_EQ(removed.error().code, EINVAL);
    }
  }
  EXPECT_TRUE(isFile("staging/s"));
}

TEST_F(Bucket, VanishedStagingFileIsInvalidRequest) {
  put("a", "A");
  // a/b is blocked; by the time the collision is looked at the staged file is gone.
  auto placed = createObjectFrom(m, "a/b", m + "/staging/gone");
  EXPECT_FALSE(placed);
  if (!placed) {
    EXPECT_EQ(placed.error().code, ENOENT);
  }
}

TEST_F(Bucket, FailedConditionKeepsItsRowAndChangesNothing) {
  put("k", "old");
  writeText(m + "/staging/s", "new");
  int calls = 0;
  PutCondition refuse = [&](const std::string& path) {
    ++calls;
    EXPECT_EQ(path, m + "/0/k");
    return ConditionOutcome{Error{ECANCELED, "At least one of the preconditions failed"},
                            std::nullopt, false};
  };
  auto placed = createObjectFrom(m, "k", m + "/staging/s", refuse);
  EXPECT_FALSE(placed);
  if (!placed) {
    EXPECT_EQ(placed.error().code, ECANCELED);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(get("k"), "0/k=old");
}

TEST_F(Bucket, DeleteConditionStopsRemoval) {
  put("k", "v");
  DeleteCondition refuse = [](const std::string&) {
    return std::optional<Error>(Error{ECANCELED, "precondition"});
  };
  auto removed = deleteObjectImpl(m, "k", refuse);
  EXPECT_FALSE(removed);
  EXPECT_EQ(get("k"), "0/k=v");
}

// Layer L holds a file at depth 11 - L on the new key's path, so every layer up to 10 is
// blocked at another folder: the key goes to the first free layer and every object stays
// readable where it was.
TEST_F(Bucket, DeepBlockerChainIsPlacedInTheFirstFreeLayer) {
  std::string key;
  std::vector<std::string> blockers;
  for (int depth = 1; depth <= 12; ++depth) {
    key += (depth > 1 ? "/k" : "k") + std::to_string(depth);
    if (depth <= 11) {
      blockers.push_back(key);
    }
  }
  for (int layer = 0; layer <= 10; ++layer) {
    writeText(m + "/" + std::to_string(layer) + "/" + blockers[10 - layer], "block");
  }
  writeText(m + "/staging/s", "x");
  auto placed = createObjectFrom(m, key, m + "/staging/s");
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_TRUE(get(key).ends_with("=x")) << get(key);
  for (const std::string& blocker : blockers) {
    EXPECT_TRUE(get(blocker).ends_with("=block")) << blocker << ": " << get(blocker);
  }
}

// A deletion that empties a folder removes it; a writer placing a sibling between making that
// folder and its rename must make it again instead of failing.
TEST(ObjectFilesRace, PlacementSurvivesItsParentFolderBeingRemoved) {
  TempDir dir;
  const std::string m = dir.path();
  fs::create_directories(m + "/0");
  fs::create_directories(m + "/staging");
  std::atomic<bool> stop = false;
  std::thread deleter([&] {
    int n = 0;
    while (!stop) {
      const std::string staged = m + "/staging/d" + std::to_string(++n);
      writeText(staged, "d");
      (void)createObjectFrom(m, "a/b/d", staged);
      (void)deleteObjectImpl(m, "a/b/d");
    }
  });
  int failures = 0;
  std::string lastError;
  for (int i = 0; i < 3000; ++i) {
    const std::string staged = m + "/staging/c" + std::to_string(i);
    writeText(staged, "c");
    auto placed = createObjectFrom(m, "a/b/c", staged);
    if (!placed) {
      ++failures;
      lastError = placed.error().message;
    }
    (void)deleteObjectImpl(m, "a/b/c");
  }
  stop = true;
  deleter.join();
  EXPECT_EQ(failures, 0) << lastError;
}

}  // namespace
}  // namespace hollin::store
