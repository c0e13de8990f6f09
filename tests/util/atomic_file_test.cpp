/*
 * Runs the atomic file writers against real files in a folder made fresh for each test, and checks
 * what is on disk afterwards rather than only the returned result. The fixture makes the folder in
 * SetUp, the tests name their files in it through path(), and TearDown removes it with everything
 * inside. Two tests also count the folder's entries, because a leftover temporary file would not
 * show in the target's contents or mode.
 */
#include "util/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/unique_fd.h"

namespace hollin::util {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hollin-atomic-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so dir_ can be set only after this
    // call succeeds.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string read(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Keeps only the nine permission bits. If stat fails, the zeroed struct makes the result 0 and
  // the failure is recorded here.
  static mode_t modeOf(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  std::string dir_;
};

TEST_F(AtomicFileTest, PermissionBits) {
  struct Row {
    const char* name;
    AtomicWriteOptions options;
    mode_t want;  // under the mask 027
  };
  // Mask 027 turns 0666 into 0640 and leaves 0600 as it is. In the third row 0644 would also
  // become 0640 if the mask applied, so a result of 0644 proves that exactMode bypasses it.
  const Row rows[] = {
      {"record_less_mask", {.mode = 0666}, 0640},
      {"secret_less_mask", {.mode = 0600}, 0600},
      {"exact_ignores_mask", {.mode = 0644, .exactMode = true}, 0644},
      {"exact_secret", {.mode = 0600, .exactMode = true}, 0600},
  };
  // The mask belongs to the whole process. The checks in the loop are non-fatal, so a failing row
  // cannot return before the old mask is put back.
  const mode_t oldMask = ::umask(027);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = path(row.name);
    // The first pass creates the file and the second replaces it, so the mode must hold in both
    // cases.
    for (const char* contents : {"first", "second, longer"}) {
      if (auto written = replaceFileAtomically(file, contents, row.options); !written) {
        ADD_FAILURE() << written.error().message;
      }
      EXPECT_EQ(read(file), contents);
      EXPECT_EQ(modeOf(file), row.want);
    }
  }
  ::umask(oldMask);
  EXPECT_EQ(entries(), std::size(rows)) << "a temporary file was left behind";
}

TEST_F(AtomicFileTest, NoReplaceKeepsTheExistingFile) {
  const UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  const AtomicWriteOptions createOnly{.noReplace = true};
  EXPECT_TRUE(writeFileAtomicallyAt(dir.get(), dir_, "info", "one", createOnly));
  auto second = writeFileAtomicallyAt(dir.get(), dir_, "info", "two", createOnly);
  // FAIL returns from the test, so error() below is read only when the second write was refused.
  if (second) {
    FAIL() << "replaced a file that create-only placement must keep";
  }
  EXPECT_EQ(second.error().code, EEXIST);
  EXPECT_NE(second.error().message.find(path("info")), std::string::npos) << second.error().message;
  EXPECT_EQ(read(path("info")), "one");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, LinkAtTheTargetIsReplacedNotWrittenThrough) {
  const std::string outside = path("outside");
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, path("target"));
  EXPECT_TRUE(replaceFileAtomically(path("target"), "new"));
  // read() follows links, so this check is what shows that the link itself was replaced.
  EXPECT_FALSE(fs::is_symlink(path("target")));
  EXPECT_EQ(read(path("target")), "new");
  EXPECT_EQ(read(outside), "keep");
}

TEST_F(AtomicFileTest, FailuresNameThePath) {
  struct Row {
    const char* name;
    std::string file;
    int code;
  };
  const Row rows[] = {
      {"missing_folder", path("absent/f.json"), ENOENT},
      {"folder_is_a_file", path("plain/f.json"), ENOTDIR},
  };
  // Makes "plain" a regular file, so using it as a folder gives ENOTDIR, while "absent" does not
  // exist at all and gives ENOENT.
  std::ofstream(path("plain")) << "x";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto written = replaceFileAtomically(row.file, "x");
    if (written) {
      ADD_FAILURE() << "wrote " << row.file;
      continue;
    }
    EXPECT_EQ(written.error().code, row.code);
    EXPECT_NE(written.error().message.find(row.file), std::string::npos) << written.error().message;
  }
}

}  // namespace
}  // namespace hollin::util
