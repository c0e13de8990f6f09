/*
 * Checks that JSON records are written in one fixed compact form, replace the old file as a whole
 * and get the requested mode, and that unreadable or non-object files come back as failures. Each
 * test works in its own temporary folder and compares the raw file text or the folder's entries,
 * not just what the reader returns.
 */
#include "store/json_files.h"

#include <errno.h>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/file_text.h"
#include "support/temp_dir.h"

namespace hollin::store {
namespace {

using hollin::testing::readText;
using hollin::testing::TempDir;
using hollin::testing::writeText;

TEST(JsonFiles, WritesCompactSortedAndReadsBack) {
  TempDir dir;
  const std::string path = dir / "hollin-keys.json";
  util::Json record = {{"b", "x<y"}, {"a", {{"z", 1}, {"c", true}}}};
  EXPECT_TRUE(writeJsonFile(path, record));
  EXPECT_EQ(readText(path), "{\"a\":{\"c\":true,\"z\":1},\"b\":\"x\\u003cy\"}");
  auto read = readJsonFile(path);
  EXPECT_TRUE(read && *read == record);
}

TEST(JsonFiles, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "r.json";
  // The first record is much longer than the second, so a write over the old bytes would leave a
  // tail of x after the short text.
  EXPECT_TRUE(writeJsonFile(path, util::Json{{"long", std::string(1000, 'x')}}));
  EXPECT_TRUE(writeJsonFile(path, util::Json{{"s", "1"}}));
  EXPECT_EQ(readText(path), "{\"s\":\"1\"}");
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(JsonFiles, ModeForSecrets) {
  TempDir dir;
  struct Row {
    const char* name;
    mode_t mode;
  };
  // The umask is fixed so that the result does not depend on the caller's shell: 0666 becomes 0644
  // and 0600 stays 0600. The old mask is put back after the loop.
  const mode_t mask = ::umask(022);
  for (Row row : {Row{"secret", 0600}, Row{"plain", 0666}}) {
    SCOPED_TRACE(row.name);
    const std::string path = dir / row.name;
    EXPECT_TRUE(writeJsonFile(path, util::Json::object(), JsonFileOptions{row.mode}));
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, row.mode & ~mode_t{022});
  }
  ::umask(mask);
}

TEST(JsonFiles, ReadFailures) {
  TempDir dir;
  auto missing = readJsonFile(dir / "none.json");
  EXPECT_FALSE(missing);
  if (!missing) {
    EXPECT_EQ(missing.error().code, ENOENT);
  }
  // The last two texts are valid JSON but not objects, and they are refused like the cut-off ones.
  for (const char* text : {"", "{\"a\":", "[1,2]", "\"text\""}) {
    SCOPED_TRACE(text);
    writeText(dir / "bad.json", text);
    EXPECT_FALSE(readJsonFile(dir / "bad.json"));
  }
}

TEST(JsonFiles, WriteIntoMissingFolderFails) {
  TempDir dir;
  EXPECT_FALSE(writeJsonFile(dir / "no/such/f.json", util::Json::object()));
}

}  // namespace
}  // namespace hollin::store
