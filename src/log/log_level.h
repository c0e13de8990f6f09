// Log levels, their names, and the choice of a message's level within a caller's range.
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "log/log_message.h"

namespace hollin::log {

enum LogLevel : int {
  kDebug = 0,
  kAuth = 1,
  kS3Data = 2,
  kRequest = 3,
  kInfo = 4,
  kError = 5,
};

inline constexpr int kLowestLevel = kDebug;
inline constexpr int kHighestLevel = kError;

// "DEBUG", "AUTH", "S3DATA", "REQUEST", "INFO", "ERROR"; "" outside 0..5.
std::string_view logLevelName(int level);

// kError when the message reads as an error (LogMessage::looksLikeError), else defaultLevel.
int determineLogLevel(const LogMessage& message, int defaultLevel);

// The level of a message logged with the range (lowest, highest): both are clamped into
// the levels 0 to 5 and swapped when reversed; a range reaching above kRequest gives its top for a
// message that reads as an error and its bottom otherwise; any other range gives its bottom.
int chooseLogLevel(const LogMessage& message, int lowest, int highest);

}  // namespace hollin::log
