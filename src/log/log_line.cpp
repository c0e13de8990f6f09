/*
 * Builds the text of a log line from values passed in, without reading the clock or writing
 * anywhere. formatLogLine takes a finished label, which formatLogLabel can build, and calls
 * formatLogTime itself.
 */
#include "log/log_line.h"

#include <time.h>

#include "log/log_level.h"
#include "util/format.h"
#include "util/http_date.h"

namespace hollin::log {
namespace {

// Long help texts end up in some error messages; the log keeps only their first part.
constexpr std::string_view kHelpTail = "The following properties are supported";

}  // namespace

std::string formatLogLabel(std::string_view outer, std::string_view inner) {
  if (!outer.empty() && !inner.empty()) {
    return std::string(outer) + " -> " + std::string(inner);
  }
  if (!outer.empty()) {
    return std::string(outer);
  }
  if (!inner.empty()) {
    return std::string(inner);
  }
  return "error";
}

std::string formatLogTime(int64_t unixMillis) {
  int64_t seconds = unixMillis / 1000;
  int64_t millis = unixMillis % 1000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1,
  // seconds 0 and millis -1 become -1 and 999, the last millisecond of the previous second.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  // Fails when the year does not fit in tm_year; the raw millisecond count then stands in for the
  // date.
  if (localtime_r(&t, &local) == nullptr) {
    return std::to_string(unixMillis);
  }
  // Names come from our own tables: the C library's would follow the process locale.
  return util::formatText("%s, %02d %s %04d %02d:%02d:%02d.%03d %s",
                          util::kWeekdayNames[static_cast<size_t>(local.tm_wday % 7)],
                          local.tm_mday, util::kMonthNames[static_cast<size_t>(local.tm_mon % 12)],
                          local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                          static_cast<int>(millis), local.tm_zone ? local.tm_zone : "");
}

std::string formatLogLine(int level, std::string_view label, int64_t unixMillis,
                          std::string_view message) {
  // Only the message is searched, so a label holding this phrase stays whole. A message that
  // starts with it becomes empty.
  if (size_t cut = message.find(kHelpTail); cut != std::string_view::npos) {
    message = message.substr(0, cut);
  }
  return util::formatText("%s - hollin-%s: %s @ %v: %s", logLevelName(level), kProgramVersion,
                          label, formatLogTime(unixMillis), message);
}

}  // namespace hollin::log
