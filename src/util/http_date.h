// HTTP dates: the English day and month names they use, and the one parser of their forms
// (IMF-fixdate, RFC 850, asctime, and the numeric-zone variant some version-2 signers send).
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

namespace hollin::util {

// Day names from Sunday, month names from January, as HTTP dates and our log lines write
// them (never the locale's).
inline constexpr std::array<std::string_view, 7> kWeekdayNames = {"Sun", "Mon", "Tue", "Wed",
                                                                  "Thu", "Fri", "Sat"};
inline constexpr std::array<std::string_view, 12> kMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Any of the three forms a server must accept, tried in this order:
//   "Mon, 02 Jan 2006 15:04:05 GMT"  (the hour may have one digit)
//   "Monday, 02-Jan-06 15:04:05 MST" (any zone of 3 to 5 capitals, taken as UTC; years
//                                     69..99 are 19xx)
//   "Mon Jan  2 15:04:05 2006"
// Names compare without ASCII case. Nothing when no form matches or the date does not exist.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

// Exactly "Mon, 02 Jan 2006 15:04:05 GMT" (29 bytes, names without ASCII case), as
// conditional request headers must carry it.
std::optional<std::chrono::sys_seconds> parseStrictHttpDate(std::string_view text);

// "Mon, 02 Jan 2006 15:04:05 +0100": a numeric zone east (+) or west (-) of UTC; the day
// name is not checked.
std::optional<std::chrono::sys_seconds> parseNumericZoneHttpDate(std::string_view text);

}  // namespace hollin::util
