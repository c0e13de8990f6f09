/*
 * Checks the exchange with the mount daemon over a pair of named pipes: the dataset name goes out,
 * a text comes back, and that text alone decides between success and failure. The fixture supplies
 * the pool name, the pipe paths and a daemon that can be told what to reply. Failures from a
 * missing pipe, a refusal or a timeout share one message prefix.
 */
#include "store/mount_request.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store/pool_fixture.h"

namespace hollin::store {
namespace {

using MountRequest = testing::PoolFixture;

constexpr std::string_view kFailure =
    "Unexpected mount error: failed to delegate mounting a dataset";

// One reply and the verdict expected for it. An empty reply, one that starts with capital "OK", or
// one that contains "filesystem already mounted" in either case of the first letter counts as
// success.
struct ReplyCase {
  const char* name;
  std::string reply;
  bool success;
};

TEST_F(MountRequest, RepliesAreJudgedByTheRules) {
  const ReplyCase cases[] = {
      {"empty", "", true},
      {"ok_capitals_then_words", "OK mounted it for you", true},
      {"ok_alone", "OK", true},
      {"already_mounted_capital_and_line_break", "Filesystem already mounted\n", true},
      {"already_mounted_padded", "  cannot mount 'p/x': filesystem already mounted  ", true},
      {"ok_lower_case", "ok", false},
      {"refusal", "cannot mount 'p/x': permission denied", false},
      {"ok_not_at_start", " OK", false},
  };
  for (const ReplyCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(startDaemon({"--max", "1", "--reply", row.reply}));
    Status status = sendMountRequest(pool + "/hollin");
    EXPECT_EQ(bool(status), row.success);
    if (!status) {
      // The reply is appended unchanged: for " OK" the message ends in a colon and two spaces
      // before OK.
      EXPECT_EQ(status.error().message, std::string(kFailure) + ": " + row.reply);
    }
    daemon.stop();
  }
  // The request is exactly the name: no length, no terminator, no line break (the daemon's
  // log puts one line break after each request it received).
  std::string expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    expected += pool + "/hollin\n";
  }
  EXPECT_EQ(requests(), expected);
}

TEST_F(MountRequest, MissingRequestPipe) {
  Status status = sendMountRequest(pool + "/hollin");
  EXPECT_FALSE(status);
  if (!status) {
    EXPECT_EQ(status.error().message, std::string(kFailure) + ": open " + pipes.requestPath +
                                          ": No such file or directory");
  }
}

struct TimeoutCase {
  const char* name;
  bool daemonRuns;  // false: the pipes exist but nobody reads them
};

TEST_F(MountRequest, SilentOrAbsentDaemonTimesOut) {
  for (TimeoutCase row : {TimeoutCase{"nobody_reads", false}, TimeoutCase{"never_answers", true}}) {
    SCOPED_TRACE(row.name);
    // Works on a copy with a 300 ms limit, so the test is quick and the paths stay those of the
    // fixture.
    MountPipes quick = pipes;
    quick.timeLimit = std::chrono::milliseconds(300);
    setMountPipesForTesting(quick);
    if (row.daemonRuns) {
      EXPECT_TRUE(startDaemon({"--silent"}));
    } else {
      // Opening a pipe for writing normally blocks until a reader opens it, so the time limit has
      // to cover the sending as well as the wait for a reply.
      EXPECT_EQ(::mkfifo(pipes.requestPath.c_str(), 0600), 0);
      EXPECT_EQ(::mkfifo(pipes.responsePath.c_str(), 0600), 0);
    }
    Status status = sendMountRequest(pool + "/hollin");
    EXPECT_FALSE(status);
    if (!status) {
      EXPECT_EQ(status.error().message,
                std::string(kFailure) + ": the mount daemon did not answer within 300 ms");
    }
    daemon.stop();
    // The pipes are removed so that the next row starts without them; mkfifo fails on a path that
    // exists.
    std::filesystem::remove(pipes.requestPath);
    std::filesystem::remove(pipes.responsePath);
  }
}

}  // namespace
}  // namespace hollin::store
