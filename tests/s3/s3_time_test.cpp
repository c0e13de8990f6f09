/*
 * Checks the two time formats used in answers, the S3 form and the HTTP form, and the reading of
 * HTTP dates. Times are built from Unix seconds, formatted, and compared with fixed text; for
 * parsing, a small helper chains parseHttpDate into formatS3Time, so a wrong result shows as
 * readable text.
 */
#include "s3/s3_time.h"

#include <gtest/gtest.h>

#include "util/http_date.h"

namespace hollin::s3 {
namespace {

// Relies on a default TimePoint being the Unix epoch, which the "epoch" row confirms.
TimePoint at(int64_t unixSeconds) { return TimePoint{} + std::chrono::seconds(unixSeconds); }

// An HTTP date read back in the S3 form; "" when none of the forms parses.
std::string convertDateHttpToS3(std::string_view text) {
  const auto time = util::parseHttpDate(text);
  return time ? formatS3Time(*time) : std::string();
}

TEST(S3Time, Formats) {
  struct Row {
    const char* name;
    TimePoint time;
    const char* s3;
    const char* http;
  };
  // Fractions are cut, not rounded: 999 ms past 13:04:05 still prints 05. The time one second
  // before the epoch must give the last second of 1969, which guards the arithmetic for negative
  // counts.
  const Row rows[] = {
      {"may_2024", at(1714568645), "2024-05-01T13:04:05Z", "Wed, 01 May 2024 13:04:05 GMT"},
      {"fraction_dropped", at(1714568645) + std::chrono::milliseconds(999), "2024-05-01T13:04:05Z",
       "Wed, 01 May 2024 13:04:05 GMT"},
      {"epoch", at(0), "1970-01-01T00:00:00Z", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"before_epoch", at(-1), "1969-12-31T23:59:59Z", "Wed, 31 Dec 1969 23:59:59 GMT"},
      {"leap_day", at(951782400), "2000-02-29T00:00:00Z", "Tue, 29 Feb 2000 00:00:00 GMT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(formatS3Time(row.time), row.s3);
    EXPECT_EQ(formatHttpTime(row.time), row.http);
    // For a time that is set, the maybe forms must agree with the plain ones.
    EXPECT_EQ(maybeFormatS3Time(row.time), row.s3);
    EXPECT_EQ(maybeFormatHttpTime(row.time), row.http);
  }
}

// The limit is the start of 1900: one second earlier counts as unset and gives an empty string,
// while the first second of 1900 is printed.
TEST(S3Time, MaybeFormatsLeaveOutUnsetTimes) {
  const TimePoint year1899 = at(-2208988801);  // 1899-12-31T23:59:59Z
  const TimePoint year1900 = at(-2208988800);
  if (true) {
    EXPECT_EQ(maybeFormatS3Time(kNoTime), "");
    EXPECT_EQ(maybeFormatHttpTime(kNoTime), "");
    EXPECT_EQ(maybeFormatS3Time(year1899), "");
    EXPECT_EQ(maybeFormatS3Time(year1900), "1900-01-01T00:00:00Z");
    EXPECT_EQ(maybeFormatHttpTime(year1900), "Mon, 01 Jan 1900 00:00:00 GMT");
  }
}

TEST(ConvertDateHttpToS3, ThreeFormsAndFailures) {
  struct Row {
    const char* name;
    const char* input;
    const char* want;
  };
  // Two-digit years turn at 69: 69 is read as 1969 and 68 as 2068. A one-digit day is accepted
  // only in the asctime form, padded with a space. Days are checked against their month, so 30 Feb
  // fails, and so does second 60.
  const Row rows[] = {
      {"imf_fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"imf_lower_case_names", "sun, 06 nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"rfc850_year_69", "Wednesday, 01-Jan-69 00:00:00 GMT", "1969-01-01T00:00:00Z"},
      {"rfc850_year_68", "Sunday, 01-Jan-68 00:00:00 GMT", "2068-01-01T00:00:00Z"},
      {"asctime_padded_day", "Sun Nov  6 08:49:37 1994", "1994-11-06T08:49:37Z"},
      {"asctime_two_digit_day", "Wed Nov 16 08:49:37 1994", "1994-11-16T08:49:37Z"},
      {"empty", "", ""},
      {"garbage", "yesterday", ""},
      {"rfc3339_is_not_http", "1994-11-06T08:49:37Z", ""},
      {"imf_other_zone", "Sun, 06 Nov 1994 08:49:37 PST", ""},
      {"imf_trailing_text", "Sun, 06 Nov 1994 08:49:37 GMT x", ""},
      {"imf_one_digit_day", "Sun, 6 Nov 1994 08:49:37 GMT", ""},
      {"day_out_of_range", "Fri, 30 Feb 2024 08:49:37 GMT", ""},
      {"hour_out_of_range", "Sun, 06 Nov 1994 24:00:00 GMT", ""},
      {"second_out_of_range", "Sun, 06 Nov 1994 23:59:60 GMT", ""},
      {"bad_month", "Sun, 06 Foo 1994 08:49:37 GMT", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(convertDateHttpToS3(row.input), row.want);
  }
}

// Works on a whole second, because a fraction would be lost in the HTTP form.
TEST(ConvertDateHttpToS3, RoundTripsFormatHttpTime) {
  const TimePoint time = at(1797254344);
  if (true) {
    EXPECT_EQ(convertDateHttpToS3(formatHttpTime(time)), formatS3Time(time));
  }
}

}  // namespace
}  // namespace hollin::s3
