/*
 * Checks that replacing a file leaves either the old content or the new, never a mixture. Tests
 * pass their own write function to stop the process or report a full disk partway, then read the
 * target file again. The others let the real write run and look at the resulting mode or at the
 * error.
 */
#include "util/atomic_file.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "accounts/credential_file.h"
#include "accounts/temp_store.h"

namespace hollin::accounts {
namespace {

using testing::TempStore;

// The credential file's rule: exactly 0600, whatever the file-creation mask.
util::AtomicWriteOptions kSecret(util::WriteFunction writeFn = {}) {
  return {.mode = 0600, .exactMode = true, .writeFn = std::move(writeFn)};
}

class AtomicFileTest : public ::testing::Test {
 protected:
  TempStore store;
  const std::string before = R"({"k":{"access":"A","secret":"S"}})";
  // Long enough that half of it, 50,000 bytes, is a clear partial write.
  const std::string after = std::string(100000, 'x');
};

// The process dies after half of the new bytes reached the temporary file.
TEST_F(AtomicFileTest, CrashMidWriteLeavesOldFileWhole) {
  store.writeKeys(before);
  // The crash needs a process of its own. The child leaves through _exit, which runs no
  // destructors, so its copy of the fixture cleans nothing up.
  const pid_t child = ::fork();
  if (child == 0) {
    size_t written = 0;
    auto dieHalfway = [&](int fd, const char* data, size_t size) -> ssize_t {
      if (written >= after.size() / 2) {
        ::_exit(9);
      }
      // Caps the total at 50,000 bytes; the call after that point ends the process.
      const ssize_t n = ::write(fd, data, std::min(size, after.size() / 2 - written));
      written += n > 0 ? static_cast<size_t>(n) : 0;
      return n;
    };
    (void)util::replaceFileAtomically(store.keysPath(), after, kSecret(dieHalfway));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 9 proves that the write was cut short. A status of 0 would mean the replacement
  // returned in the child.
  EXPECT_EQ(WEXITSTATUS(status), 9);
  EXPECT_EQ(store.readKeys(), before);

  // The next writer is not disturbed by what the dead one left.
  if (auto loaded = queryLoadAllCreds(store.source()); !loaded) {
    FAIL() << loaded.error().message;
  }
  if (auto replaced = util::replaceFileAtomically(store.keysPath(), after, kSecret()); !replaced) {
    FAIL() << replaced.error().message;
  }
  EXPECT_EQ(store.readKeys(), after);
}

TEST_F(AtomicFileTest, FailedWriteKeepsOldFileAndRemovesTemporary) {
  store.writeKeys(before);
  auto noSpace = [](int, const char*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  auto replaced = util::replaceFileAtomically(store.keysPath(), after, kSecret(noSpace));
  if (replaced) {
    FAIL() << "a failed write was reported as success";
  }
  // The errno set by the write function must reach the caller unchanged.
  EXPECT_EQ(replaced.error().code, ENOSPC);
  EXPECT_EQ(store.readKeys(), before);
  EXPECT_EQ(store.strayFiles(), 0);
}

TEST_F(AtomicFileTest, NewFileIsPrivateWhateverTheMask) {
  // The mask belongs to the whole process, so it is put back before any check can leave the test.
  // With a mask of 0, nothing hides a mode that is too open.
  const mode_t oldMask = ::umask(0);
  auto replaced = util::replaceFileAtomically(store.keysPath(), before, kSecret());
  ::umask(oldMask);
  if (!replaced) {
    FAIL() << replaced.error().message;
  }
  EXPECT_EQ(store.keysMode(), 0600u);
  EXPECT_EQ(store.readKeys(), before);
}

TEST_F(AtomicFileTest, MissingFolderFailsNamingThePath) {
  const std::string path = store.root() + "/absent/hollin-keys.json";
  auto replaced = util::replaceFileAtomically(path, before, kSecret());
  if (replaced) {
    FAIL() << "wrote into a folder that does not exist";
  }
  EXPECT_NE(replaced.error().message.find(path), std::string::npos) << replaced.error().message;
}

}  // namespace
}  // namespace hollin::accounts
