// Time formats of S3 answers, all in UTC: RFC 3339 in XML, the HTTP date in headers.
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace hollin::s3 {

using TimePoint = std::chrono::system_clock::time_point;

// "No time": formats as the empty text with the maybe* functions.
inline constexpr TimePoint kNoTime = TimePoint::min();

// "2024-05-01T13:04:05Z" (whole seconds).
std::string formatS3Time(TimePoint time);
// "Wed, 01 May 2024 13:04:05 GMT".
std::string formatHttpTime(TimePoint time);
// As above, or "" for a time before the year 1900 (kNoTime, an unset time).
std::string maybeFormatS3Time(TimePoint time);
std::string maybeFormatHttpTime(TimePoint time);

}  // namespace hollin::s3
