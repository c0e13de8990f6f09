/*
 * Tests prepareLarderBucket(), which turns a plain folder into a bucket by moving its contents
 * into layer folder "0". Each case builds a small tree, runs the function and compares the
 * complete set of resulting paths, so leftover temporary folders would show up too. The failure
 * test covers bad paths and the case where no temporary folder can be made.
 */
#include "store/prepare_bucket.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "support/file_text.h"
#include "support/temp_dir.h"

namespace hollin::store {
namespace {

namespace fs = std::filesystem;
using hollin::testing::readText;
using hollin::testing::TempDir;
using hollin::testing::writeText;

// Every path below root, relative, with a trailing "/" on folders.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(entry.path(), root).string();
    paths.insert(entry.is_directory() ? rel + "/" : rel);
  }
  return paths;
}

struct PrepareCase {
  const char* name;
  std::vector<std::string> before;  // trailing "/" makes a folder
  std::set<std::string> after;
};

TEST(PrepareLarderBucket, Cases) {
  // A folder "0" alone does not prove that the bucket is prepared. With the file "f" beside it,
  // the old "0" is treated as content and ends up as "0/0".
  const PrepareCase cases[] = {
      {"empty_folder_untouched", {}, {}},
      {"prepared_folder_untouched", {"0/", "0/k", "staging/"}, {"0/", "0/k", "staging/"}},
      {"plain_files_move_into_layer_0",
       {"a.txt", "docs/", "docs/b.txt"},
       {"0/", "0/a.txt", "0/docs/", "0/docs/b.txt"}},
      {"old_0_beside_a_file_moves_inside_new_0",
       {"0/", "0/k", "f"},
       {"0/", "0/0/", "0/0/k", "0/f"}},
      {"folders_without_0_move", {"x/", "y/"}, {"0/", "0/x/", "0/y/"}},
      {"existing_temporary_name_skipped", {"hollin_temp_1", "g"}, {"0/", "0/hollin_temp_1", "0/g"}},
  };
  for (const PrepareCase& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // Entries are made in the order given, so a folder is listed before the files in it.
    for (const std::string& entry : row.before) {
      if (entry.ends_with('/')) {
        fs::create_directories(dir / entry);
      } else {
        writeText(dir / entry, entry);
      }
    }
    EXPECT_TRUE(prepareLarderBucket(dir.path()));
    EXPECT_EQ(tree(dir.path()), row.after);
  }
}

TEST(PrepareLarderBucket, Failures) {
  auto relative = prepareLarderBucket("relative/path");
  EXPECT_FALSE(relative);
  if (!relative) {
    EXPECT_EQ(relative.error().message, "\"prepare\" requires an absolute path");
  }
  TempDir dir;
  auto missing = prepareLarderBucket(dir / "none");
  EXPECT_FALSE(missing);

  writeText(dir / "file", "x");
  // Takes all the names from hollin_temp_1 to hollin_temp_1000, so that no temporary folder can be
  // created.
  for (int n = 1; n <= 1000; ++n) {
    fs::create_directory(dir / ("hollin_temp_" + std::to_string(n)));
  }
  auto full = prepareLarderBucket(dir.path());
  EXPECT_FALSE(full);
  if (!full) {
    EXPECT_EQ(full.error().message,
              "Failed to create temporary directory in \"" + dir.path() + "\"");
  }
  // The failure must come before anything is moved: the file is still in its old place with its
  // content.
  EXPECT_EQ(readText(dir / "file"), "x");
}

}  // namespace
}  // namespace hollin::store
