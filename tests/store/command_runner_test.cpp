/*
 * Runs real child processes and checks what comes back: captured output, a status, and an error
 * text built from stderr or from the way the child ended. It also covers the search for a program
 * on the path.
 */
#include "store/command_runner.h"

#include <gtest/gtest.h>

namespace hollin::store {
namespace {

struct RunCase {
  const char* name;
  std::vector<std::string> args;  // given to sh -c
  const char* output;
  const char* error;  // "" for success
};

// Text on stderr makes a run fail even when the exit status is 0, and it takes precedence over the
// status. One final newline is dropped from it, so "a\n\n" becomes "a\n". Output is kept on
// failure too.
TEST(RunCommand, CapturesStreamsAndBuildsTheError) {
  const RunCase cases[] = {
      {"success", {"-c", "printf out"}, "out", ""},
      {"warning_on_exit_0_is_a_failure", {"-c", "printf out; echo careful >&2"}, "out", "careful"},
      {"only_one_final_line_break_removed", {"-c", "printf 'a\\n\\n' >&2"}, "", "a\n"},
      {"exit_status_without_stderr", {"-c", "exit 3"}, "", "exit status 3"},
      {"stderr_wins_over_exit_status",
       {"-c", "echo 'dataset already exists' >&2; exit 1"},
       "",
       "dataset already exists"},
      {"killed_by_signal", {"-c", "kill -KILL $$"}, "", "signal: KILL"},
      {"arguments_are_not_split_by_a_shell",
       {"-c", "printf '%s|' \"$0\" \"$1\"", "a b", "$HOME"},
       "a b|$HOME|",
       ""},
  };
  for (const RunCase& row : cases) {
    SCOPED_TRACE(row.name);
    CommandOutcome outcome = runCommand("sh", row.args);
    EXPECT_EQ(outcome.output, row.output);
    if (std::string(row.error).empty()) {
      EXPECT_TRUE(outcome.status) << outcome.status.error().message;
    } else {
      EXPECT_FALSE(outcome.status);
      if (!outcome.status) {
        EXPECT_EQ(outcome.status.error().message, row.error);
      }
    }
  }
}

TEST(RunCommand, MissingProgramNamesIt) {
  // The message carries the system's own text for the failed start, unlike lookPath, which words
  // the same situation differently.
  CommandOutcome outcome = runCommand("hollin-no-such-program", {"create", "x"});
  EXPECT_FALSE(outcome.status);
  if (!outcome.status) {
    EXPECT_EQ(outcome.status.error().message,
              "exec: \"hollin-no-such-program\": No such file or directory");
  }
}

// Both pipes are read together: a child that fills one while the other is being waited on
// must not stall.
TEST(RunCommand, LargeOutputOnBothStreams) {
  // 300000 bytes exceed the usual 64 KiB pipe capacity on Linux, so the child blocks until the
  // parent drains the pipe.
  CommandOutcome outcome =
      runCommand("sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 0"});
  EXPECT_EQ(outcome.output.size(), 300000u);
  EXPECT_FALSE(outcome.status);
  if (!outcome.status) {
    // The stream consists of zero bytes, so the full size also shows that the message is not cut
    // at the first NUL.
    EXPECT_EQ(outcome.status.error().message.size(), 300000u);
  }
}

TEST(LookPath, FindsAndRefuses) {
  auto found = lookPath("sh");
  EXPECT_TRUE(found && found->ends_with("/sh"));
  auto missing = lookPath("hollin-no-such-program");
  EXPECT_FALSE(missing);
  if (!missing) {
    EXPECT_EQ(missing.error().message,
              "exec: \"hollin-no-such-program\": executable file not found in $PATH");
  }
}

}  // namespace
}  // namespace hollin::store
