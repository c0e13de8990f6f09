#include "store/object_paths.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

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

// Keys are placed as they are: no two keys share a path, and one that would is refused.
TEST(BuildObjectPath, Table) {
  const KeyCase cases[] = {
      {"plain", "a", "0/a", false},
      {"nested", "a/b", "0/a/b", false},
      {"folder", "x/", "0/x", true},
      {"dots_inside_names", "a..b/.c", "0/a..b/.c", false},
      {"many_trailing_slashes", "x///", nullptr, true},
      {"dotdot_inside", "a/../b", nullptr, false},
      {"repeated_slashes", "a//b", nullptr, false},
      {"leading_slash", "/a/b", nullptr, false},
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
        EXPECT_EQ(built.error().code, EINVAL) << built.error().message;
      }
    } else {
      EXPECT_TRUE(built);
      if (built) {
        EXPECT_EQ(built->path, std::string("/m/") + row.path);
        EXPECT_EQ(built->isFolder, row.isFolder);
      }
    }
  }
}

TEST(OpenObject, FindsLowestLayerOfTheRightKind) {
  TempDir dir;
  const std::string m = dir.path();
  std::filesystem::create_directories(m + "/0/x/inner");
  writeText(m + "/1/x", "file in layer 1");
  writeText(m + "/0/y", "y");
  // A folder that holds other keys is the folder object only when marked as one; one without
  // a mark (an older store's) is a folder object while empty.
  ASSERT_EQ(::setxattr((m + "/0/x").c_str(), "user.hollin-folder", "object", 6, 0), 0);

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

// A directory is the folder object of its key when marked as one, or, without a mark (as an
// older store or `prepare` leaves it), while it holds nothing; one marked as a parent only
// never is. A folder key reads from the lowest layer holding its object.
TEST(OpenObject, FolderObjectsAreMarkedOrEmpty) {
  struct Row {
    const char* name;
    const char* mark;  // nullptr: none
    bool holdsKeys;
    bool isObject;
  };
  const Row rows[] = {
      {"unmarked_empty", nullptr, false, true},
      {"unmarked_holding_keys", nullptr, true, false},
      {"object_holding_keys", "object", true, true},
      {"object_empty", "object", false, true},
      {"parent_empty", "parent", false, false},
      {"parent_holding_keys", "parent", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string m = dir.path();
    std::filesystem::create_directories(m + "/0/x");
    std::filesystem::create_directories(m + "/1/x");  // a folder object further down
    if (row.holdsKeys) {
      writeText(m + "/0/x/inner", "i");
    }
    if (row.mark != nullptr) {
      ASSERT_EQ(::setxattr((m + "/0/x").c_str(), "user.hollin-folder", row.mark,
                           std::strlen(row.mark), 0),
                0);
    }
    auto folder = openObject(m, "x/", O_RDONLY);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->path, m + (row.isObject ? "/0/x" : "/1/x"));
    std::filesystem::remove(m + "/1/x");
    EXPECT_EQ(openObject(m, "x/", O_RDONLY).has_value(), row.isObject);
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

// The content of the object at key, or "" when it does not open.
std::string readObject(const std::string& mount, std::string_view key) {
  auto opened = openObject(mount, key, O_RDONLY);
  if (!opened) {
    return "";
  }
  std::string text(64, '\0');
  const ssize_t got = ::pread(opened->file.get(), text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

// Objects are opened from a descriptor of the store's top kept per thread; what lies between
// it and the object must still be looked at as it is now.
TEST(OpenObject, ReadsThroughTheStoreTopAsTheFoldersAreNow) {
  TempDir dir;
  const std::string top = dir.path() + "/top";
  const std::string mount = top + "/account/bucket";
  std::filesystem::create_directories(mount + "/0");
  writeText(mount + "/0/k", "first");
  EXPECT_EQ(readObject(mount, "k"), "first");

  // A bucket deleted and made again is read anew at once.
  std::filesystem::remove_all(mount);
  EXPECT_EQ(readObject(mount, "k"), "");
  std::filesystem::create_directories(mount + "/0");
  writeText(mount + "/0/k", "second");
  EXPECT_EQ(readObject(mount, "k"), "second");

  // A bucket reached through a link an administrator made still reads (the slower walk).
  std::filesystem::create_directories(dir.path() + "/elsewhere/0");
  writeText(dir.path() + "/elsewhere/0/k", "linked");
  std::filesystem::create_symlink(dir.path() + "/elsewhere", top + "/account/linked");
  EXPECT_EQ(readObject(top + "/account/linked", "k"), "linked");

  // A whole store top moved away and replaced is noticed within a second.
  std::filesystem::rename(top, dir.path() + "/old-top");
  std::filesystem::create_directories(mount + "/0");
  writeText(mount + "/0/k", "replaced");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(readObject(mount, "k"), "replaced");
}

}  // namespace
}  // namespace hollin::store
