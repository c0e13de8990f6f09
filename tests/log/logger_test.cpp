/*
 * Checks the whole route of a submitted message: its level is chosen from the range and the text,
 * the level picks a target from the account or the context, and the writer carries it out in the
 * background. A table compares the returned decision with the lines that reach the system log and
 * the console, and a separate test covers a file target. Checks on output wait until the writer is
 * idle.
 */
#include "log/logger.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "log/log_level.h"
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

// One submitted message with its expected outcome. An empty account option is passed on as a null
// account, which differs from an account that sets no targets. The level is reported even when
// nothing is queued.
struct DestinationCase {
  const char* name;
  std::optional<LogTargets> account;
  const char* authLog;
  bool hasSysLog;
  int lowest;
  int highest;
  const char* message;
  // Expected:
  int level;
  bool queued;
  int sysLogLines;
  int stdoutLines;
  int stderrLines;
};

// An account with every target left at its default, used to show what happens without a configured
// destination.
const LogTargets kNoTargets{};

// INFO and ERROR lines go to the system log without being asked, while DEBUG and AUTH lines need
// "syslog" as their target. An ERROR line also reaches standard error, once even if that is its
// target, and naming "syslog" for errors does not send it twice. AUTH takes its target from the
// context's authLog and ignores the account. A job with nowhere to go is not queued, as with a
// "syslog" target but no system logger.
const DestinationCase kCases[] = {
    {"debug_no_target_nothing", kNoTargets, "", true, 0, 0, "note", 0, false, 0, 0, 0},
    {"info_syslog_only", kNoTargets, "", true, 4, 4, "Refreshing main cache", 4, true, 1, 0, 0},
    {"error_syslog_and_stderr", kNoTargets, "", true, 5, 5, "boom", 5, true, 1, 0, 1},
    {"no_account_error_stderr", std::nullopt, "", false, 4, 5, "read failed", 5, true, 0, 0, 1},
    {"info_without_syslog_nothing", kNoTargets, "", false, 4, 4, "x", 4, false, 0, 0, 0},
    {"server_error_plain_is_info", kNoTargets, "", true, 4, 5, "object did not exist", 4, true, 1,
     0, 0},
    {"infos_to_stdout", LogTargets{.infos = "stdout"}, "", true, 4, 4, "x", 4, true, 1, 1, 0},
    {"errors_to_stderr_once", LogTargets{.errors = "stderr"}, "", false, 4, 5, "error x", 5, true,
     0, 0, 1},
    {"errors_to_syslog_target", LogTargets{.errors = "syslog"}, "", true, 5, 5, "x", 5, true, 1, 0,
     1},
    {"debug_to_syslog", LogTargets{.debug = "syslog"}, "", true, 0, 0, "x", 0, true, 1, 0, 0},
    {"debug_syslog_target_without_syslog", LogTargets{.debug = "syslog"}, "", false, 0, 0, "x", 0,
     false, 0, 0, 0},
    {"data_to_stdout", LogTargets{.s3Data = "stdout"}, "", true, 2, 2, "bytes", 2, true, 0, 1, 0},
    {"requests_not_for_data", LogTargets{.requests = "stdout"}, "", true, 2, 2, "b", 2, false, 0, 0,
     0},
    {"auth_ignores_account",
     LogTargets{.debug = "stdout",
                .s3Data = "stdout",
                .requests = "stdout",
                .infos = "stdout",
                .errors = "stdout"},
     "", true, 1, 1, "dump", 1, false, 0, 0, 0},
    {"auth_log_stderr", kNoTargets, "stderr", true, 1, 1, "dump", 1, true, 0, 0, 1},
    {"auth_log_syslog", std::nullopt, "syslog", true, 1, 1, "dump", 1, true, 1, 0, 0},
    {"swapped_range", kNoTargets, "", true, 5, 4, "Errors", 5, true, 1, 0, 1},
};

TEST(SubmitLogMessage, DestinationsTable) {
  for (const DestinationCase& row : kCases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    ConsoleFiles console(dir);
    FakeSysLogger sys;
    // Declared after the console and the fake logger, so it is destroyed, and its thread finished,
    // before they are.
    LogWriter writer(console.console());
    const LogContext context{
        .writer = &writer, .sysLogger = row.hasSysLog ? &sys : nullptr, .authLog = row.authLog};
    const LogDecision decision =
        submitLogMessage(context, row.account ? &*row.account : nullptr, "outer", "inner",
                         row.lowest, row.highest, LogMessage(row.message));
    // The writer works on its own thread, so the counts below mean nothing until it is idle.
    EXPECT_TRUE(writer.waitIdle(std::chrono::seconds(20)));
    EXPECT_EQ(decision.level, row.level);
    EXPECT_EQ(decision.queued, row.queued);
    EXPECT_EQ(sys.lines().size(), static_cast<size_t>(row.sysLogLines));
    EXPECT_EQ(countOf(console.out(), "\n"), static_cast<size_t>(row.stdoutLines));
    EXPECT_EQ(countOf(console.err(), "\n"), static_cast<size_t>(row.stderrLines));
    // Counting newlines finds the number of lines; counting this ending shows that they carry the
    // message unchanged. For "boom" the tail is ": boom" plus a newline, expected 0 + 1 times over
    // both streams.
    const std::string tail = std::string(": ") + row.message + "\n";
    EXPECT_EQ(countOf(console.out() + console.err(), tail),
              static_cast<size_t>(row.stdoutLines + row.stderrLines));
  }
}

// With both ends of the range at 3 the level is fixed at REQUEST, which selects the account's
// requests target. The inner name is empty, so the label is just "S3 Request", and with no system
// logger in the context the file is the sole destination.
TEST(SubmitLogMessage, AccountFileTarget) {
  TempDir dir;
  ConsoleFiles console(dir);
  LogWriter writer(console.console());
  const std::string path = dir.path("requests.log");
  const LogTargets targets{.requests = path};
  const LogDecision decision = submitLogMessage(LogContext{.writer = &writer}, &targets,
                                                "S3 Request", "", 3, 3, LogMessage("GET / HTTP"));
  const bool idle = writer.waitIdle(std::chrono::seconds(20));
  if (true) {
    EXPECT_TRUE(idle);
    EXPECT_EQ(decision.level, kRequest);
    EXPECT_EQ(countOf(readText(path), "REQUEST - hollin-0.6.5: S3 Request @ "), 1u);
    EXPECT_EQ(countOf(readText(path), ": GET / HTTP\n"), 1u);
  }
}

}  // namespace
}  // namespace hollin::log
