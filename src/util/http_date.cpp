/*
 * Parses HTTP dates by walking a DateScanner from left to right and collecting fields in a Civil.
 * A failed step is remembered in the scanner, so the parsers chain their steps without testing
 * each one, and the values read after a failure mean nothing. toTime is the gate where this is
 * settled: it looks at the scanner, requires the whole text to be consumed and checks the ranges
 * before it builds a time. Each form gets its own scanner, so a failed attempt leaves nothing
 * behind for the next.
 */
#include "util/http_date.h"

#include <cctype>
#include <cstddef>

#include "util/strings.h"

namespace hollin::util {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kLongWeekdayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

struct Civil {
  int year = 0;
  int month = 0;  // January is 1
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// A cursor over the text being parsed; every step fails once one step failed.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : rest_(text) {}

  bool atEnd() const { return ok_ && rest_.empty(); }

  void literal(std::string_view expected) {
    // substr clamps to what is left, so a text that ends too early compares unequal instead of
    // being read past its end.
    if (ok_ && rest_.substr(0, expected.size()) == expected) {
      rest_.remove_prefix(expected.size());
    } else {
      ok_ = false;
    }
  }

  // Index of the name (compared without ASCII case) that the text starts with.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    if (ok_) {
      for (size_t i = 0; i < N; ++i) {
        if (rest_.size() >= names[i].size() &&
            equalsIgnoreCase(rest_.substr(0, names[i].size()), names[i])) {
          rest_.remove_prefix(names[i].size());
          return static_cast<int>(i);
        }
      }
    }
    ok_ = false;
    // Also a valid index, so a caller can't tell failure from the first name by the result; only
    // ok_ records it.
    return 0;
  }

  // Any count bytes, unchecked.
  void skip(size_t count) {
    if (ok_ && rest_.size() >= count) {
      rest_.remove_prefix(count);
    } else {
      ok_ = false;
    }
  }

  // Between minDigits and maxDigits decimal digits.
  int number(size_t minDigits, size_t maxDigits) {
    size_t count = 0;
    int value = 0;
    // The callers' limit of at most four digits keeps value far from int overflow. With limits 2
    // and 2, "123" gives 12 and leaves "3" for the next step to reject.
    while (ok_ && count < maxDigits && count < rest_.size() &&
           std::isdigit(static_cast<unsigned char>(rest_[count]))) {
      value = value * 10 + (rest_[count] - '0');
      ++count;
    }
    if (count < minDigits) {
      ok_ = false;
    }
    rest_.remove_prefix(ok_ ? count : 0);
    return value;
  }

  // A zone abbreviation such as GMT or PST (3 to 5 capital letters).
  void zone() {
    size_t count = 0;
    // Stops after five letters, so a sixth capital stays in the text and fails the end check in
    // toTime.
    while (count < rest_.size() && count < 5 && rest_[count] >= 'A' && rest_[count] <= 'Z') {
      ++count;
    }
    if (!ok_ || count < 3) {
      ok_ = false;
      return;
    }
    rest_.remove_prefix(count);
  }

  // "15:04:05", the hour with minHourDigits or two digits.
  void clock(Civil& civil, size_t minHourDigits) {
    // Only digit counts are checked here; 25:61:61 passes this step and is refused by toTime.
    civil.hour = number(minHourDigits, 2);
    literal(":");
    civil.minute = number(2, 2);
    literal(":");
    civil.second = number(2, 2);
  }

  // Skips one space when the text has one (the padded day of the asctime form).
  void optionalSpace() {
    if (ok_ && !rest_.empty() && rest_[0] == ' ') {
      rest_.remove_prefix(1);
    }
  }

  // '+' or '-'; true for '+'.
  bool sign() {
    if (ok_ && !rest_.empty() && (rest_[0] == '+' || rest_[0] == '-')) {
      const bool east = rest_[0] == '+';
      rest_.remove_prefix(1);
      return east;
    }
    ok_ = false;
    return false;
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

std::optional<sys_seconds> toTime(const DateScanner& scan, const Civil& civil) {
  // A leap second written as 60 is refused too.
  if (!scan.atEnd() || civil.hour > 23 || civil.minute > 59 || civil.second > 59) {
    return std::nullopt;
  }
  const year_month_day ymd{year{civil.year}, month{static_cast<unsigned>(civil.month)},
                           day{static_cast<unsigned>(civil.day)}};
  // Catches days the month doesn't have, such as 30 Feb, or 29 Feb outside a leap year, which the
  // digit counts let through.
  if (!ymd.ok()) {
    return std::nullopt;
  }
  return sys_days{ymd} + hours{civil.hour} + minutes{civil.minute} + seconds{civil.second};
}

// "Mon, 02 Jan 2006 15:04:05" and what follows it, left to the caller.
Civil scanDayMonthYearClock(DateScanner& scan, size_t minHourDigits) {
  Civil civil;
  scan.literal(", ");
  civil.day = scan.number(2, 2);
  scan.literal(" ");
  civil.month = scan.name(kMonthNames) + 1;
  scan.literal(" ");
  civil.year = scan.number(4, 4);
  scan.literal(" ");
  scan.clock(civil, minHourDigits);
  return civil;
}

// The day name must be a known one but isn't compared with the date: "Tue, 02 Jan 2006" is
// accepted although that day was a Monday.
std::optional<sys_seconds> parseImfFixdate(std::string_view text, size_t minHourDigits) {
  DateScanner scan(text);
  scan.name(kWeekdayNames);
  const Civil civil = scanDayMonthYearClock(scan, minHourDigits);
  scan.literal(" GMT");
  return toTime(scan, civil);
}

std::optional<sys_seconds> parseRfc850(std::string_view text) {
  DateScanner scan(text);
  Civil civil;
  scan.name(kLongWeekdayNames);
  scan.literal(", ");
  civil.day = scan.number(2, 2);
  scan.literal("-");
  civil.month = scan.name(kMonthNames) + 1;
  scan.literal("-");
  const int shortYear = scan.number(2, 2);
  // 69 becomes 1969 and 68 becomes 2068.
  civil.year = shortYear >= 69 ? 1900 + shortYear : 2000 + shortYear;
  scan.literal(" ");
  scan.clock(civil, 1);
  scan.literal(" ");
  scan.zone();
  return toTime(scan, civil);
}

std::optional<sys_seconds> parseAsctime(std::string_view text) {
  DateScanner scan(text);
  Civil civil;
  scan.name(kWeekdayNames);
  scan.literal(" ");
  civil.month = scan.name(kMonthNames) + 1;
  scan.literal(" ");
  // A one-digit day is padded, as in "Jan  2": the literal above takes the first space and this
  // takes the second. "Jan 12" has no second space.
  scan.optionalSpace();
  civil.day = scan.number(1, 2);
  scan.literal(" ");
  scan.clock(civil, 1);
  scan.literal(" ");
  civil.year = scan.number(4, 4);
  return toTime(scan, civil);
}

}  // namespace

std::optional<sys_seconds> parseHttpDate(std::string_view text) {
  // The forms part early: "Monday, ..." matches "Mon" here, then fails because "day" stands where
  // ", " is expected, and falls to the next parser.
  if (auto time = parseImfFixdate(text, 1)) {
    return time;
  }
  if (auto time = parseRfc850(text)) {
    return time;
  }
  return parseAsctime(text);
}

std::optional<sys_seconds> parseStrictHttpDate(std::string_view text) {
  return parseImfFixdate(text, 2);
}

std::optional<sys_seconds> parseNumericZoneHttpDate(std::string_view text) {
  DateScanner scan(text);
  scan.skip(3);
  const Civil civil = scanDayMonthYearClock(scan, 2);
  scan.literal(" ");
  const bool east = scan.sign();
  const int offset = scan.number(4, 4);
  // Yields the written clock time as if it were UTC; the offset is applied only once the scan is
  // known to be good.
  const auto local = toTime(scan, civil);
  if (!local) {
    return std::nullopt;
  }
  // The four digits are read as one number and split: "0130" gives 130, so 1 hour and 30 minutes.
  const seconds offsetSeconds = hours{offset / 100} + minutes{offset % 100};
  // East of UTC the local clock is ahead, so the offset is taken away: 15:04:05 +0100 is 14:04:05
  // UTC.
  return east ? *local - offsetSeconds : *local + offsetSeconds;
}

}  // namespace hollin::util
