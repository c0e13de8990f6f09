/*
 * Maps level numbers to names and picks one level from a range; chooseLogLevel consults the
 * message's text only when the range reaches above kRequest.
 */
#include "log/log_level.h"

#include <algorithm>
#include <array>
#include <utility>

namespace hollin::log {

std::string_view logLevelName(int level) {
  // Indexed by level, so the order must follow the LogLevel values.
  static constexpr std::array<std::string_view, 6> kNames = {"DEBUG",   "AUTH", "S3DATA",
                                                             "REQUEST", "INFO", "ERROR"};
  if (level < kLowestLevel || level > kHighestLevel) {
    return {};
  }
  return kNames[static_cast<size_t>(level)];
}

int determineLogLevel(const LogMessage& message, int defaultLevel) {
  return message.looksLikeError() ? kError : defaultLevel;
}

int chooseLogLevel(const LogMessage& message, int lowest, int highest) {
  int lo = std::clamp(lowest, kLowestLevel, kHighestLevel);
  int hi = std::clamp(highest, kLowestLevel, kHighestLevel);
  if (lo > hi) {
    std::swap(lo, hi);
  }
  if (hi > kRequest) {
    // For the range (2, 4), a message that reads as an error yields 5, capped to 4; other text
    // yields 2.
    return std::min(hi, std::max(lo, determineLogLevel(message, lo)));
  }
  return lo;
}

}  // namespace hollin::log
