#include "store/object_paths.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/file_text.h"
#include "support/temp_dir.h"

namespace hollin::store {
namespace {

using hollin::testing::TempDir;
using hollin::testing::writeText;

struct KeyCase {
  const char* name;
  std::string key;
  const char* path;  // below the mount; nullptr when invalid
  bool isFolder;
};

TEST(BuildObjectPath, Table) {
  const KeyCase cases[] = {
      {"plain", "a", "0/a", false},
      {"nested", "a/b", "0/a/b", false},
      {"folder", "x/", "0/x", true},
      {"many_trailing_slashes", "x///", "0/x", true},
      {"dotdot_inside_stays", "a/../b", "0/b", false},
      {"repeated_slashes", "a//b", "0/a/b", false},
      {"empty", "", nullptr, false},
      {"slash_only", "/", nullptr, true},
      {"dot", ".", nullptr, false},
      {"dotdot", "..", nullptr, false},
      {"parent_escape", "../etc", nullptr, false},
      {"deep_escape", "a/../../x", nullptr, false},
      {"into_staging", "../staging/f", nullptr, false},
      {"into_other_layer", "../1/a", nullptr, false},
      {"nul_byte", std::string("a\0b", 3), nullptr, false},
  };
  for (const KeyCase& row : cases) {
    SCOPED_TRACE(row.name);
    auto built = buildObjectPath("/m", row.key);
    if (row.path == nullptr) {
      EXPECT_FALSE(built);
      if (!built) {
        EXPECT_TRUE(built.error().message.starts_with("Invalid path \"")) << built.error().message;
      }
    } else {
      EXPECT_TRUE(built);
      if (built) {
        EXPECT_EQ(built->path, std::string("/m/") + row.path);
        EXPECT_EQ(built->isFolder, row.isFolder);
      }
    }
  }
  auto bad = buildObjectPath("/m", "../etc");
  EXPECT_FALSE(bad);
  if (!bad) {
    EXPECT_EQ(bad.error().message, "Invalid path \"../etc\"");
  }
}

TEST(OpenObject, FindsLowestLayerOfTheRightKind) {
  TempDir dir;
  const std::string m = dir.path();
  std::filesystem::create_directories(m + "/0/x/inner");
  writeText(m + "/1/x", "file in layer 1");
  writeText(m + "/0/y", "y");

  auto file = openObject(m, "x", O_RDONLY);
  EXPECT_TRUE(file);
  if (file) {
    EXPECT_EQ(file->path, m + "/1/x");
    EXPECT_TRUE(S_ISREG(file->info.st_mode));
  }
  auto folder = openObject(m, "x/", O_RDONLY);
  EXPECT_TRUE(folder);
  if (folder) {
    EXPECT_EQ(folder->path, m + "/0/x");
  }
  auto missing = openObject(m, "nope", O_RDONLY);
  EXPECT_FALSE(missing);
  if (!missing) {
    EXPECT_EQ(missing.error().code, ENOENT);
  }
}

TEST(OpenObject, WrongKindAtLastLayerNamesIt) {
  TempDir dir;
  const std::string m = dir.path();
  std::filesystem::create_directories(m + "/0/x");
  writeText(m + "/0/f", "f");
  auto asFile = openObject(m, "x", O_RDONLY);
  EXPECT_FALSE(asFile);
  if (!asFile) {
    EXPECT_EQ(asFile.error().message, "error: is a directory");
  }
  auto asFolder = openObject(m, "f/", O_RDONLY);
  EXPECT_FALSE(asFolder);
  if (!asFolder) {
    EXPECT_EQ(asFolder.error().message, "error: not a directory");
  }
}

}  // namespace
}  // namespace hollin::store
