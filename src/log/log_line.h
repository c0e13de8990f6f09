// The text of one log line: "LEVEL - hollin-VERSION: LABEL @ TIME: MESSAGE".
// Pure functions (local time follows the process's TZ); safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hollin::log {

inline constexpr std::string_view kProgramVersion = "0.6.5";

// "outer -> inner" with both names, the one given with one, "error" with neither.
std::string formatLogLabel(std::string_view outer, std::string_view inner);

// Local time with milliseconds, e.g. "Mon, 14 Dec 2026 13:19:04.123 UTC".
std::string formatLogTime(int64_t unixMillis);

// The whole line without its line break. The message is cut before the first
// "The following properties are supported".
std::string formatLogLine(int level, std::string_view label, int64_t unixMillis,
                          std::string_view message);

}  // namespace hollin::log
