/*
 * Exercises the two layers of log output. writeLogJob() runs on the calling thread and routes one
 * job to the console, a file or the system log, so its results can be read at once. LogWriter
 * queues jobs for a background thread, so those tests must first wait for idle or destroy the
 * writer. Console output is captured in files inside a temporary directory, and a fake system
 * logger can block the thread to make queue states repeatable.
 */
#include "log/log_writer.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "log/log_level.h"
#include "log/log_line.h"
#include "log_test_support.h"
#include "support/console_files.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace hollin::log {
namespace {

using hollin::testing::ConsoleFiles;
using hollin::testing::countOf;
using hollin::testing::readText;
using hollin::testing::TempDir;
using testing::FakeSysLogger;

// A fixed time lets the expected line be rebuilt exactly.
constexpr int64_t kMillis = 1797254344123;

// The target is "stdout", "stderr", a file path, or empty for no target. Tests that need a system
// logger set it on the returned job.
LogJob makeJob(int level, std::string target, std::string message = "something happened") {
  LogJob job;
  job.level = level;
  job.outer = "s3GetObject";
  job.inner = "open";
  job.unixMillis = kMillis;
  job.message = LogMessage(std::move(message));
  job.target = std::move(target);
  return job;
}

// Builds the expected line with the formatters themselves, so comparisons check routing and
// message text, not the layout. The message must be given as it appears after escaping.
std::string lineOf(const LogJob& job, const std::string& message) {
  return formatLogLine(job.level, formatLogLabel(job.outer, job.inner), job.unixMillis, message) +
         "\n";
}

class WriteLogJobTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay below dir: members are initialised in declaration order, and this one is built from
  // the directory.
  ConsoleFiles console{dir};
};

TEST_F(WriteLogJobTest, ConsoleTargets) {
  struct Row {
    const char* name;
    int level;
    const char* target;
    int wantOut;
    int wantErr;
  };
  const Row rows[] = {
      {"info_stdout", kInfo, "stdout", 1, 0},
      {"info_stderr", kInfo, "stderr", 0, 1},
      // The console target counts as the ERROR line's standard error copy.
      {"error_stderr_once", kError, "stderr", 0, 1},
      {"error_stdout_only", kError, "stdout", 1, 0},
      {"error_no_target", kError, "", 0, 1},
      {"debug_no_target", kDebug, "", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory and console for each row keep earlier rows' output out of the counts.
    TempDir rowDir;
    ConsoleFiles rowConsole(rowDir);
    const LogJob job = makeJob(row.level, row.target);
    writeLogJob(job, rowConsole.console());
    const std::string line = lineOf(job, "something happened");
    EXPECT_EQ(countOf(rowConsole.out(), line), static_cast<size_t>(row.wantOut));
    EXPECT_EQ(countOf(rowConsole.err(), line), static_cast<size_t>(row.wantErr));
    // The counts alone would miss stray text. Comparing total size shows that the expected lines
    // are the whole output, and that both streams are empty for debug_no_target.
    EXPECT_EQ(rowConsole.out().size() + rowConsole.err().size(),
              line.size() * static_cast<size_t>(row.wantOut + row.wantErr));
  }
}

TEST_F(WriteLogJobTest, FileTargetAppendsLines) {
  const std::string path = dir.path("account.log");
  const LogJob first = makeJob(kRequest, path, "first");
  const LogJob second = makeJob(kRequest, path, "second");
  writeLogJob(first, console.console());
  writeLogJob(second, console.console());
  struct stat st {};
  // umask() can be read only by setting it, so it is set to 0 and put back at once. The file was
  // created under the old mask: with 022, 0600 & ~022 leaves 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::stat(path.c_str(), &st) == 0) {
    EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask);
  } else {
    ADD_FAILURE() << "no log file";
  }
  if (true) {
    EXPECT_EQ(readText(path), lineOf(first, "first") + lineOf(second, "second"));
    EXPECT_EQ(console.out(), "");
    EXPECT_EQ(console.err(), "");
  }
}

TEST_F(WriteLogJobTest, FilesAreCreatedWithTheModeTheSettingNames) {
  const std::string path = dir.path("shared.log");
  LogConsole shared = console.console();
  shared.fileMode = 0640;
  // A known mask makes the result exact: 0640 & ~0022 is still 0640, as group read is not masked.
  // The old mask is restored before the ASSERT, which leaves the test on failure and would
  // otherwise let the change reach later tests.
  const mode_t mask = ::umask(0022);
  writeLogJob(makeJob(kInfo, path), shared);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(WriteLogJobTest, EveryEntryIsOneLine) {
  const std::string path = dir.path("forged.log");
  LogJob job =
      makeJob(kInfo, path, "key a\nINFO - hollin-0.6.5: forged @ now: deleted everything\r\x1b[2J");
  // The label is escaped too, so a break in the operation name cannot start a second entry.
  job.outer = "op\nname";
  writeLogJob(job, console.console());
  const std::string text = readText(path);
  EXPECT_EQ(countOf(text, "\n"), 1u) << text;
  // Checking only the start and end leaves out the formatted time between "@ " and the message.
  EXPECT_TRUE(text.starts_with("INFO - hollin-0.6.5: op\\nname -> open @ ")) << text;
  EXPECT_TRUE(text.ends_with(
      ": key a\\nINFO - hollin-0.6.5: forged @ now: deleted everything\\r\\x1b[2J\n"))
      << text;
}

// A file target does not replace the ERROR line's standard error copy, whereas a "stdout" target
// does, as the error_stdout_only row shows.
TEST_F(WriteLogJobTest, ErrorFileTargetAlsoGoesToStderr) {
  const std::string path = dir.path("errors.log");
  const LogJob job = makeJob(kError, path);
  writeLogJob(job, console.console());
  if (true) {
    EXPECT_EQ(readText(path), lineOf(job, "something happened"));
    EXPECT_EQ(console.err(), lineOf(job, "something happened"));
  }
}

TEST_F(WriteLogJobTest, FileInMissingDirectoryReportsOpenError) {
  const std::string path = dir.path("no-such-dir/errors.log");
  FakeSysLogger sys;
  LogJob job = makeJob(kError, path);
  job.sysLogger = &sys;
  writeLogJob(job, console.console());
  // The open error takes the place of the message, while level, label and time stay those of the
  // job. It goes to stdout in place of the file, and to stderr because the level is ERROR.
  const std::string replaced = lineOf(job, "open " + path + ": No such file or directory");
  if (true) {
    EXPECT_EQ(console.out(), replaced);
    EXPECT_EQ(console.err(), replaced);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // The system log gets the original line first and the open error second, so the original message
  // survives there. The size is checked before indexing.
  const auto sent = sys.lines();
  if (sent.size() == 2) {
    EXPECT_EQ(sent[0].second + "\n", lineOf(job, "something happened"));
    EXPECT_EQ(sent[1].second + "\n", replaced);
    EXPECT_EQ(sent[1].first, kError);
  } else {
    ADD_FAILURE() << "system log lines: " << sent.size();
  }
}

// Below ERROR the open failure still falls back to stdout, but there is no stderr copy.
TEST_F(WriteLogJobTest, InfoFileInMissingDirectoryOnlyOnStdout) {
  const std::string path = dir.path("missing/infos.log");
  const LogJob job = makeJob(kInfo, path);
  writeLogJob(job, console.console());
  if (true) {
    EXPECT_EQ(console.out(), lineOf(job, "open " + path + ": No such file or directory"));
    EXPECT_EQ(console.err(), "");
  }
}

TEST_F(WriteLogJobTest, SystemLogGetsLineWithoutBreak) {
  FakeSysLogger sys;
  LogJob job = makeJob(kInfo, "");
  job.sysLogger = &sys;
  writeLogJob(job, console.console());
  const auto sent = sys.lines();
  if (sent.size() == 1) {
    EXPECT_EQ(sent[0].first, kInfo);
    // The logger gets the line without its final break, so one is added to compare with lineOf().
    EXPECT_EQ(sent[0].second + "\n", lineOf(job, "something happened"));
  } else {
    ADD_FAILURE() << "system log lines: " << sent.size();
  }
}

TEST(LogWriter, WritesInBackgroundAndDrainsOnDestruction) {
  TempDir dir;
  ConsoleFiles console(dir);
  const std::string path = dir.path("requests.log");
  {
    // The inner scope ends the writer before the file is read. Its destructor has to write out
    // what is still queued, as there is no waitIdle() call here.
    LogWriter writer(console.console());
    for (int i = 0; i < 50; ++i) {
      if (!writer.submit(makeJob(kRequest, path, "line " + std::to_string(i)))) {
        ADD_FAILURE() << "dropped line " << i;
      }
    }
  }
  const std::string text = readText(path);
  if (true) {
    EXPECT_EQ(countOf(text, "\n"), 50u);
    EXPECT_EQ(countOf(text, ": line 49\n"), 1u);
  }
}

TEST(LogWriter, FullQueueDropsWithoutWaitingAndReportsCount) {
  TempDir dir;
  ConsoleFiles console(dir);
  FakeSysLogger sys;
  // Must come before the first submit, or the thread could pass through send() without stopping.
  // The fake is declared before the writer so that it outlives the thread using it.
  sys.hold();
  LogWriter writer(console.console(), /*maxLines=*/1);
  LogJob held = makeJob(kInfo, "");
  held.sysLogger = &sys;
  // Waiting until send() is entered proves the first job has left the queue; otherwise it could
  // still fill the only place and the second submit would fail. On failure the hold is released
  // before FAIL returns, so the writer's destructor is not kept waiting on a blocked thread.
  if (!writer.submit(std::move(held)) || !sys.waitEntered()) {
    sys.release();
    FAIL() << "the writer never took the first line";
  }
  // The thread is stuck in the system log; one line fits in the queue, the next does not.
  const bool queued = writer.submit(makeJob(kInfo, "stdout", "queued"));
  const bool dropped = !writer.submit(makeJob(kInfo, "stdout", "dropped"));
  sys.release();
  // The queued line and the drop report are written by the background thread, so the console is
  // read only after it is idle.
  const bool idle = writer.waitIdle(std::chrono::seconds(20));
  if (true) {
    EXPECT_TRUE(queued);
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(idle);
    EXPECT_EQ(writer.droppedLines(), 1u);
    EXPECT_EQ(countOf(console.out(), ": queued\n"), 1u);
    EXPECT_EQ(countOf(console.out(), ": dropped\n"), 0u);
    EXPECT_EQ(console.err(), "hollin: 1 log lines dropped: the log queue was full\n");
  }
}

TEST(LogWriter, ByteBoundDropsLargeMessages) {
  TempDir dir;
  ConsoleFiles console(dir);
  // The line limit stays at its usual value so that only the byte limit can refuse the job: 8192
  // characters exceed 4096 even with an empty queue.
  LogWriter writer(console.console(), LogWriter::kMaxQueuedLines, /*maxBytes=*/4096);
  const bool dropped = !writer.submit(makeJob(kInfo, "stdout", std::string(8192, 'x')));
  const bool idle = writer.waitIdle(std::chrono::seconds(20));
  if (true) {
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(idle);
    EXPECT_EQ(writer.droppedLines(), 1u);
  }
}

}  // namespace
}  // namespace hollin::log
