#include "s3/s3_time.h"

#include <array>
#include <cctype>

#include "util/format.h"
#include "util/strings.h"

namespace hollin::s3 {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kShortWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongWeekdays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 0;  // 0 = Sunday
};

Civil toCivil(TimePoint time) {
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

// A cursor over the text being parsed; every step fails once one step failed.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : rest_(text) {}

  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && rest_.empty(); }

  void literal(std::string_view expected) {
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
            util::equalsIgnoreCase(rest_.substr(0, names[i].size()), names[i])) {
          rest_.remove_prefix(names[i].size());
          return static_cast<int>(i);
        }
      }
    }
    ok_ = false;
    return 0;
  }

  // Between minDigits and maxDigits decimal digits.
  int number(size_t minDigits, size_t maxDigits) {
    size_t count = 0;
    int value = 0;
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

  // A zone abbreviation such as GMT or PST (3 to 5 capital letters); taken as UTC.
  void zone() {
    size_t count = 0;
    while (count < rest_.size() && count < 5 && rest_[count] >= 'A' && rest_[count] <= 'Z') {
      ++count;
    }
    if (!ok_ || count < 3) {
      ok_ = false;
      return;
    }
    rest_.remove_prefix(count);
  }

  // "15:04:05" with one or two hour digits.
  void clock(Civil& civil) {
    civil.hour = number(1, 2);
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

 private:
  std::string_view rest_;
  bool ok_ = true;
};

std::optional<TimePoint> toTimePoint(const Civil& civil) {
  if (civil.hour > 23 || civil.minute > 59 || civil.second > 59) {
    return std::nullopt;
  }
  const year_month_day ymd{year{civil.year}, month{static_cast<unsigned>(civil.month)},
                           day{static_cast<unsigned>(civil.day)}};
  if (!ymd.ok()) {
    return std::nullopt;
  }
  return sys_days{ymd} + hours{civil.hour} + minutes{civil.minute} + seconds{civil.second};
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::optional<TimePoint> parseImfFixdate(std::string_view text) {
  DateScanner scan(text);
  Civil civil;
  scan.name(kShortWeekdays);
  scan.literal(", ");
  civil.day = scan.number(2, 2);
  scan.literal(" ");
  civil.month = scan.name(kMonths) + 1;
  scan.literal(" ");
  civil.year = scan.number(4, 4);
  scan.literal(" ");
  scan.clock(civil);
  scan.literal(" GMT");
  return scan.atEnd() ? toTimePoint(civil) : std::nullopt;
}

// "Monday, 02-Jan-06 15:04:05 MST"
std::optional<TimePoint> parseRfc850(std::string_view text) {
  DateScanner scan(text);
  Civil civil;
  scan.name(kLongWeekdays);
  scan.literal(", ");
  civil.day = scan.number(2, 2);
  scan.literal("-");
  civil.month = scan.name(kMonths) + 1;
  scan.literal("-");
  const int shortYear = scan.number(2, 2);
  civil.year = shortYear >= 69 ? 1900 + shortYear : 2000 + shortYear;
  scan.literal(" ");
  scan.clock(civil);
  scan.literal(" ");
  scan.zone();
  return scan.atEnd() ? toTimePoint(civil) : std::nullopt;
}

// "Mon Jan _2 15:04:05 2006"
std::optional<TimePoint> parseAsctime(std::string_view text) {
  DateScanner scan(text);
  Civil civil;
  scan.name(kShortWeekdays);
  scan.literal(" ");
  civil.month = scan.name(kMonths) + 1;
  scan.literal(" ");
  scan.optionalSpace();
  civil.day = scan.number(1, 2);
  scan.literal(" ");
  scan.clock(civil);
  scan.literal(" ");
  civil.year = scan.number(4, 4);
  return scan.atEnd() ? toTimePoint(civil) : std::nullopt;
}

bool isUnset(TimePoint time) { return toCivil(time).year < 1900; }

}  // namespace

std::string formatS3Time(TimePoint time) {
  const Civil c = toCivil(time);
  return util::formatText("%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour,
                          c.minute, c.second);
}

std::string formatHttpTime(TimePoint time) {
  const Civil c = toCivil(time);
  return util::formatText(
      "%s, %02d %s %04d %02d:%02d:%02d GMT", kShortWeekdays[static_cast<size_t>(c.weekday)], c.day,
      kMonths[static_cast<size_t>(c.month - 1)], c.year, c.hour, c.minute, c.second);
}

std::string maybeFormatS3Time(TimePoint time) {
  return isUnset(time) ? std::string() : formatS3Time(time);
}

std::string maybeFormatHttpTime(TimePoint time) {
  return isUnset(time) ? std::string() : formatHttpTime(time);
}

std::optional<TimePoint> parseHttpTime(std::string_view text) {
  if (auto time = parseImfFixdate(text)) {
    return time;
  }
  if (auto time = parseRfc850(text)) {
    return time;
  }
  return parseAsctime(text);
}

std::string convertDateHttpToS3(std::string_view text) {
  const std::optional<TimePoint> time = parseHttpTime(text);
  return time ? formatS3Time(*time) : std::string();
}

}  // namespace hollin::s3
