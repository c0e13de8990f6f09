/*
 * Pins how a message and a requested range turn into one log level. Names are checked by number,
 * then the choice between ERROR and a given default, then the choice within a range. Messages come
 * as plain text or as a format with arguments, and both kinds must react to error words.
 */
#include "log/log_level.h"

#include <gtest/gtest.h>

namespace hollin::log {
namespace {

TEST(LogLevel, Names) {
  const char* want[] = {"DEBUG", "AUTH", "S3DATA", "REQUEST", "INFO", "ERROR"};
  for (int level = 0; level <= 5; ++level) {
    SCOPED_TRACE(level);
    EXPECT_EQ(logLevelName(level), want[level]);
  }
  if (true) {
    // 6 is one past ERROR, and a number without a level gives an empty name.
    EXPECT_EQ(logLevelName(6), "");
  }
}

TEST(DetermineLogLevel, ErrorOrDefault) {
  if (true) {
    // Text without an error word keeps the default, here 4. With one, the result is 5 even when
    // the default is 0.
    EXPECT_EQ(determineLogLevel(LogMessage("object did not exist"), 4), 4);
    EXPECT_EQ(determineLogLevel(LogMessage("read failed"), 0), 5);
    EXPECT_EQ(determineLogLevel(LogMessage::format("warn %s", "x"), 2), 5);
  }
}

// An error word raises the result to 5 when the range reaches that far; in 1 to 3 it stays at 1.
// Reversed ends are accepted, so 5 and 4 with "fine" give 4. Ends outside 0 to 5 are clamped: 0
// and 9 with "error" give 5, and -2 and -1 give 0.
TEST(ChooseLogLevel, RangesTable) {
  struct Row {
    const char* name;
    const char* text;
    int lowest;
    int highest;
    int want;
  };
  const Row rows[] = {
      {"debug_note", "anything", 0, 0, 0},
      {"debug_note_error_word_stays", "error", 0, 0, 0},
      {"auth_dump", "error", 1, 1, 1},
      {"body_data", "warn", 2, 2, 2},
      {"request_head", "error", 3, 3, 3},
      {"range_to_request_keeps_bottom", "error", 1, 3, 1},
      {"notice", "Refreshing main cache", 4, 4, 4},
      {"notice_with_error_word", "error", 4, 4, 4},
      {"server_error_plain", "object did not exist", 4, 5, 4},
      {"server_error_word", "read failed on disk", 4, 5, 5},
      {"s3_error_quiet", "404 NoSuchKey: ", 0, 5, 0},
      {"s3_error_loud", "500 InternalError: error: x", 0, 5, 5},
      {"swapped_plain", "fine", 5, 4, 4},
      {"swapped_error", "Errors", 5, 4, 5},
      {"clamped_high", "error", 0, 9, 5},
      {"clamped_low_plain", "fine", -3, 4, 0},
      {"both_below", "error", -2, -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(chooseLogLevel(LogMessage(row.text), row.lowest, row.highest), row.want);
  }
}

TEST(ChooseLogLevel, FormatTextWithWarnRaisesToTop) {
  if (true) {
    EXPECT_EQ(chooseLogLevel(LogMessage::format("a warn about %s", "nothing"), 4, 5), 5);
  }
}

}  // namespace
}  // namespace hollin::log
