/*
 * Checks the text of a log line from its parts up: the label, the local time stamp, then the whole
 * line with level name, program version and message. Time stamps depend on the process-wide TZ
 * variable, so the tests that print one choose a zone first through a fixture that puts the old
 * one back.
 */
#include "log/log_line.h"

#include <stdlib.h>
#include <string>
#include <time.h>

#include <gtest/gtest.h>

namespace hollin::log {
namespace {

constexpr int64_t kMonday14Dec2026 = 1797254344123;  // 13:19:04.123 UTC

// Sets TZ for one test and restores it after.
class LocalZone : public ::testing::Test {
 protected:
  // Changing the variable is not enough by itself: tzset() makes the C library take up the new
  // zone before the next conversion.
  void use(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  void SetUp() override {
    // The value is copied because a later setenv() may invalidate the pointer from getenv(). had_
    // keeps an unset TZ apart from one set to an empty string.
    const char* old = ::getenv("TZ");
    had_ = old != nullptr;
    old_ = had_ ? old : "";
  }
  void TearDown() override {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(FormatLogLabel, OuterInnerOrError) {
  struct Row {
    const char* name;
    const char* outer;
    const char* inner;
    const char* want;
  };
  const Row rows[] = {
      {"both", "s3GetObject", "getAccountMountPoint", "s3GetObject -> getAccountMountPoint"},
      {"outer_only", "S3 Request", "", "S3 Request"},
      {"inner_only", "", "refreshMainCache", "refreshMainCache"},
      {"neither", "", "", "error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(formatLogLabel(row.outer, row.inner), row.want);
  }
}

TEST_F(LocalZone, TimeStampInLocalTimeWithMilliseconds) {
  struct Row {
    const char* zone;
    int64_t millis;
    const char* want;
  };
  // POSIX zone strings count hours west of UTC, so JST-9 is nine hours ahead (13:19 becomes 22:19)
  // and EST5 is five behind (08:19). The EST row ends in 7 ms to check zero padding, ".007". The
  // last row takes 13:19:04 off to reach midnight, then adds five days: Monday 14 becomes Saturday
  // 19.
  const Row rows[] = {
      {"UTC0", kMonday14Dec2026, "Mon, 14 Dec 2026 13:19:04.123 UTC"},
      {"JST-9", kMonday14Dec2026, "Mon, 14 Dec 2026 22:19:04.123 JST"},
      {"EST5", kMonday14Dec2026 - 123 + 7, "Mon, 14 Dec 2026 08:19:04.007 EST"},
      {"UTC0", 1797254344000 - 13 * 3600000 - 19 * 60000 - 4000 + 3600000 * 24 * 5,
       "Sat, 19 Dec 2026 00:00:00.000 UTC"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.zone);
    use(row.zone);
    EXPECT_EQ(formatLogTime(row.millis), row.want);
  }
}

TEST_F(LocalZone, LineFormat) {
  use("UTC0");
  if (true) {
    EXPECT_EQ(formatLogLine(5, "s3GetObject -> open", kMonday14Dec2026, "404 NoSuchKey: gone"),
              "ERROR - hollin-0.6.5: s3GetObject -> open @ Mon, 14 Dec 2026 13:19:04.123 UTC: "
              "404 NoSuchKey: gone");
    // An empty message still leaves the colon and the space after the time.
    EXPECT_EQ(formatLogLine(0, "error", kMonday14Dec2026, ""),
              "DEBUG - hollin-0.6.5: error @ Mon, 14 Dec 2026 13:19:04.123 UTC: ");
  }
}

TEST_F(LocalZone, LineCutsHelpTail) {
  use("UTC0");
  // The help phrase occurs twice and the cut is at the first one. Cutting at the second would
  // leave "a, b." in the line. The space before the phrase stays.
  const std::string line = formatLogLine(
      4, "x", kMonday14Dec2026,
      "bad option. The following properties are supported: a, b. The following properties "
      "are supported");
  if (true) {
    EXPECT_EQ(line, "INFO - hollin-0.6.5: x @ Mon, 14 Dec 2026 13:19:04.123 UTC: bad option. ");
  }
}

}  // namespace
}  // namespace hollin::log
