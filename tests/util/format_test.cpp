/*
 * Checks formatText with one table row per verb or special case, comparing the finished text with
 * what is expected. All the calls run while the table is built, before the loop compares anything.
 */
#include "util/format.h"

#include <gtest/gtest.h>

namespace hollin::util {
namespace {

TEST(FormatText, Verbs) {
  const std::vector<std::string> list{"a", "b c"};
  // Written with z first, but std::map iterates in key order, so the expected text starts with a.
  const std::map<std::string, std::string> map{{"z", "1"}, {"a", "2"}};
  struct Row {
    const char* name;
    std::string got;
    const char* want;
  };
  // In "quote_utf8" the valid pair C3 A9 stays as it is and the lone FF is escaped. 2.25 is exact
  // in binary, so "%.1f" meets a true tie and rounds to the even digit, 2.2. The "unsigned" value
  // would print as -1 if treated as signed.
  const Row rows[] = {
      {"text", formatText("Option \"%s\" requires a value", "port"),
       "Option \"port\" requires a value"},
      {"decimal", formatText("%d %s: %s", 404, "op", "step"), "404 op: step"},
      {"zero_pad", formatText("%02d:%04d", 7, 33), "07:0033"},
      {"char", formatText("%c", 'x'), "x"},
      {"value_bool", formatText("%v/%v", true, false), "true/false"},
      {"value_list", formatText("%v", list), "[a b c]"},
      {"value_map", formatText("%v", map), "map[a:2 z:1]"},
      {"value_error", formatText("%v", Error{5, "boom"}), "boom"},
      {"quote", formatText("%q", "a\"b\n\x01"), "\"a\\\"b\\n\\x01\""},
      {"quote_utf8", formatText("%q", "\xC3\xA9\xFF"), "\"\xC3\xA9\\xff\""},
      {"percent", formatText("100%%"), "100%"},
      {"missing", formatText("%s"), "%!s(MISSING)"},
      {"unsigned", formatText("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {"float", formatText("%.1f", 2.25), "2.2"},
      {"hex_text", formatText("%x", std::string_view("\x01\xAB", 2)), "01ab"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

}  // namespace
}  // namespace hollin::util
