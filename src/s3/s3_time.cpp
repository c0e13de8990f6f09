/*
 * Splits a time point into UTC calendar fields and writes them as the XML or the header form. Both
 * formatters take their fields from the same conversion, so they agree on the second shown. The
 * maybe variants test for an unset time first and then hand over to the plain ones.
 */
#include "s3/s3_time.h"

#include "util/format.h"
#include "util/http_date.h"

namespace hollin::s3 {
namespace {

using namespace std::chrono;

struct Civil {
  int year = 0;
  int month = 0;  // January is 1
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 0;  // 0 = Sunday
};

Civil toCivil(TimePoint time) {
  // Rounding down rather than toward zero keeps times before 1970 right: half a second before the
  // epoch becomes 23:59:59 on 1969-12-31, never a negative time of day.
  const auto secs = floor<seconds>(time);
  const auto dayPoint = floor<days>(secs);
  const year_month_day ymd{dayPoint};
  const hh_mm_ss<seconds> hms{secs - dayPoint};
  return Civil{
      .year = static_cast<int>(ymd.year()),
      .month = static_cast<int>(static_cast<unsigned>(ymd.month())),
      .day = static_cast<int>(static_cast<unsigned>(ymd.day())),
      .hour = static_cast<int>(hms.hours().count()),
      .minute = static_cast<int>(hms.minutes().count()),
      .second = static_cast<int>(hms.seconds().count()),
      .weekday = static_cast<int>(weekday{dayPoint}.c_encoding()),
  };
}

// The clock's minimum lies in 1677 and so counts as unset, while the epoch itself, 1970, is
// formatted as a real time.
bool isUnset(TimePoint time) { return toCivil(time).year < 1900; }

}  // namespace

std::string formatS3Time(TimePoint time) {
  const Civil c = toCivil(time);
  return util::formatText("%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour,
                          c.minute, c.second);
}

std::string formatHttpTime(TimePoint time) {
  // Written digit by digit: every object answer carries one (Last-Modified).
  // The clock's nanosecond time points span the years 1677 to 2262: four digits hold them.
  const Civil c = toCivil(time);
  std::string out;
  out.reserve(29);
  // Fills from the right and pads with zeros, so 5 at width 2 gives "05". The value must not be
  // negative, and the width must not exceed the buffer's 8.
  const auto digits = [&out](int value, int width) {
    char text[8];
    for (int i = width - 1; i >= 0; --i) {
      text[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    out.append(text, static_cast<size_t>(width));
  };
  out += util::kWeekdayNames[static_cast<size_t>(c.weekday)];
  out += ", ";
  digits(c.day, 2);
  out += ' ';
  out += util::kMonthNames[static_cast<size_t>(c.month - 1)];
  out += ' ';
  digits(c.year, 4);
  out += ' ';
  digits(c.hour, 2);
  out += ':';
  digits(c.minute, 2);
  out += ':';
  digits(c.second, 2);
  out += " GMT";
  return out;
}

std::string maybeFormatS3Time(TimePoint time) {
  return isUnset(time) ? std::string() : formatS3Time(time);
}

std::string maybeFormatHttpTime(TimePoint time) {
  return isUnset(time) ? std::string() : formatHttpTime(time);
}

}  // namespace hollin::s3
