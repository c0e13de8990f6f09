/*
 * Runs each date text through three parsers and compares every result with its own expected Unix
 * time, so a form accepted by the wrong parser fails as surely as one wrongly refused. The cases
 * are rows of a parameterized test, and unixSeconds turns the parsers' optional times into plain
 * numbers for comparison.
 */
#include "util/http_date.h"

#include <gtest/gtest.h>

namespace hollin::util {
namespace {

using std::chrono::sys_seconds;

// 2006-01-02 15:04:05 UTC.
constexpr int64_t kReference = 1136214245;

// An empty optional means that the parser must refuse the text.
struct DateCase {
  const char* name;
  const char* text;
  std::optional<int64_t> any;      // parseHttpDate
  std::optional<int64_t> strict;   // parseStrictHttpDate
  std::optional<int64_t> numeric;  // parseNumericZoneHttpDate
};

// Keeps a refusal distinct from time 0, which is a valid date.
std::optional<int64_t> unixSeconds(std::optional<sys_seconds> time) {
  if (!time) {
    return std::nullopt;
  }
  return time->time_since_epoch().count();
}

class HttpDateTable : public ::testing::TestWithParam<DateCase> {};

TEST_P(HttpDateTable, EachParserTakesOnlyItsForms) {
  const DateCase& c = GetParam();
  EXPECT_EQ(unixSeconds(parseHttpDate(c.text)), c.any) << c.text;
  EXPECT_EQ(unixSeconds(parseStrictHttpDate(c.text)), c.strict) << c.text;
  EXPECT_EQ(unixSeconds(parseNumericZoneHttpDate(c.text)), c.numeric) << c.text;
}

constexpr std::nullopt_t kNo = std::nullopt;

// "one_digit_hour" is 5:04:05, ten hours or 36000 seconds before the reference. Numeric zones are
// subtracted: 16:34:05 +0130 and 10:04:05 -0500 both mean 15:04:05 UTC. The two-digit year 06 is
// read as 2006 but 99 as 1999, and 946684799 is the last second before 2000. The final lambda
// names each test after its row, so row names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, HttpDateTable,
    ::testing::Values(
        DateCase{"imf_fixdate", "Mon, 02 Jan 2006 15:04:05 GMT", kReference, kReference, kNo},
        DateCase{"names_any_case", "mon, 02 jAN 2006 15:04:05 GMT", kReference, kReference, kNo},
        DateCase{"one_digit_hour", "Mon, 02 Jan 2006 5:04:05 GMT", kReference - 36000, kNo, kNo},
        DateCase{"rfc850", "Monday, 02-Jan-06 15:04:05 GMT", kReference, kNo, kNo},
        DateCase{"rfc850_other_zone_as_utc", "Monday, 02-Jan-06 15:04:05 PST", kReference, kNo,
                 kNo},
        DateCase{"rfc850_last_century", "Friday, 31-Dec-99 23:59:59 GMT", 946684799, kNo, kNo},
        DateCase{"asctime", "Mon Jan  2 15:04:05 2006", kReference, kNo, kNo},
        DateCase{"numeric_east", "Mon, 02 Jan 2006 16:34:05 +0130", kNo, kNo, kReference},
        DateCase{"numeric_west", "Mon, 02 Jan 2006 10:04:05 -0500", kNo, kNo, kReference},
        DateCase{"numeric_day_name_unchecked", "Xyz, 02 Jan 2006 15:04:05 +0000", kNo, kNo,
                 kReference},
        DateCase{"no_such_day", "Thu, 31 Feb 2006 15:04:05 GMT", kNo, kNo, kNo},
        DateCase{"hour_out_of_range", "Mon, 02 Jan 2006 24:04:05 GMT", kNo, kNo, kNo},
        DateCase{"trailing_text", "Mon, 02 Jan 2006 15:04:05 GMT ", kNo, kNo, kNo},
        DateCase{"zone_not_gmt", "Mon, 02 Jan 2006 15:04:05 UTC", kNo, kNo, kNo},
        DateCase{"empty", "", kNo, kNo, kNo}),
    [](const auto& info) { return std::string(info.param.name); });

// Index 0 is Sunday and January, so a month number counted from 1 must be lowered by one before it
// is used as an index.
TEST(HttpDateNames, TablesStartAtSundayAndJanuary) {
  EXPECT_EQ(kWeekdayNames.front(), "Sun");
  EXPECT_EQ(kWeekdayNames.back(), "Sat");
  EXPECT_EQ(kMonthNames.front(), "Jan");
  EXPECT_EQ(kMonthNames.back(), "Dec");
}

}  // namespace
}  // namespace hollin::util
