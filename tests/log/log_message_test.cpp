/*
 * Pins down how log text is built, rendered and judged to be an error. A message made by format()
 * keeps its format string and arguments apart and joins them only when text() is called.
 * looksLikeError() therefore tests the pieces, while text() escapes the joined result, and lines()
 * marks text whose breaks must survive.
 */
#include "log/log_message.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hollin::log {
namespace {

// Matching is by substring, so "forewarned" counts through "warn", and a word broken by a space or
// a non-ASCII letter does not count.
TEST(IsErrorString, WordsAnywhereWithoutCase) {
  struct Row {
    const char* name;
    const char* text;
    bool want;
  };
  const Row rows[] = {
      {"error", "some error here", true},
      {"upper_errors", "Errors happened", true},
      {"unexpected", "unexpected end", true},
      {"warn_inside", "forewarned", true},
      {"write_failed", "disk WRITE FAILED now", true},
      {"read_failed", "Read Failed", true},
      {"at_end", "expected", true},
      {"missing_object", "object did not exist", false},
      {"split_word", "err or", false},
      {"partial", "erro", false},
      {"empty", "", false},
      {"non_ascii_near_word", "\xC3\xA9rror", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isErrorString(row.text), row.want);
  }
}

TEST(LogMessage, FormatsLazilyFromOwnedCopies) {
  LogMessage message;
  {
    std::string temporary = "key";
    std::string_view view = temporary;
    message = LogMessage::format("%d %s: %v", 404, view, std::vector<std::string>{"a", "b"});
    // Overwrites the characters the view pointed at, and the string then dies with the scope. A
    // message holding only the view could not still give "key" below.
    temporary.assign("XXX");
  }
  if (true) {
    EXPECT_EQ(message.text(), "404 key: [a b]");
  }
}

TEST(LogMessage, LooksLikeErrorTestsFormatAndEachArgument) {
  struct Row {
    const char* name;
    LogMessage message;
    bool want;
  };
  // One matching piece is enough: "warn: %s" matches through its format, the 500 row through its
  // argument "InternalError".
  const Row rows[] = {
      {"plain_text", LogMessage("read failed: disk"), true},
      {"error_value", LogMessage(Error{0, "Errors"}), true},
      {"format_word", LogMessage::format("warn: %s", "fine"), true},
      {"argument_word", LogMessage::format("%d %s: %s", 500, "InternalError", ""), true},
      {"error_argument", LogMessage::format("%v", Error{0, "unexpected"}), true},
      {"quiet", LogMessage::format("%d %s: %s", 404, "NoSuchKey", ""), false},
      // The word only appears once the pieces are joined, so no piece reads as an error.
      {"joined_only", LogMessage::format("%s%s", "err", "or"), false},
      {"empty", LogMessage(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.message.looksLikeError(), row.want);
  }
}

TEST(LogMessage, TextIsOneLineWithControlCharactersEscaped) {
  struct Row {
    const char* name;
    LogMessage message;
    std::string want;
  };
  // A line feed becomes a backslash and an n, and a control character without a short form becomes
  // hex, as 0x1b gives \x1b. Breaks at the end are removed, not escaped. The length 17 carries the
  // text past its NUL, where a plain C string would stop after "nul".
  const Row rows[] = {
      {"plain", LogMessage("nothing to escape"), "nothing to escape"},
      {"line_feed_in_text", LogMessage("404 NoSuchKey: a\nERROR - forged"),
       "404 NoSuchKey: a\\nERROR - forged"},
      {"line_feed_in_argument", LogMessage::format("key %s gone", "a\r\nb"), "key a\\r\\nb gone"},
      {"other_controls", LogMessage(std::string("nul\0tab\tesc\x1b del\x7f", 17)),
       "nul\\x00tab\\tesc\\x1b del\\x7f"},
      {"format_lines", LogMessage::format("--- a ---\n%s\n", "x"), "--- a ---\\nx"},
      {"trailing_breaks_dropped", LogMessage("L2: found\n\n"), "L2: found"},
      {"non_ascii_kept", LogMessage("caf\xC3\xA9"), "caf\xC3\xA9"},
      // A request head: its maker escaped each field and owns the line breaks.
      {"lines", LogMessage::lines("GET /a\\nb HTTP/1.1\r\n\r\n"), "GET /a\\nb HTTP/1.1\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.message.text(), row.want);
  }
}

}  // namespace
}  // namespace hollin::log
