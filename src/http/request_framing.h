// The checks of an HTTP/1.1 request head that decide whether its body can be framed the way
// every party on the path frames it; what request smuggling relies on is refused before a
// byte of the body is read. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace hollin::http {

struct FramingRefusal {
  int status;
  std::string_view reason;
};

// `version` as Beast gives it (10, 11); `hostFields` the number of Host fields;
// `transferEncodings` every Transfer-Encoding field value as received. Refuses:
// - more than one Host, or none on HTTP/1.1: 400;
// - a Transfer-Encoding on HTTP/1.0, or one whose last coding is not "chunked" (or that names
//   "chunked" twice): 400;
// - a transfer coding other than "chunked" and "aws-chunked": 501.
std::optional<FramingRefusal> refuseRequestFraming(
    unsigned version, size_t hostFields, std::span<const std::string_view> transferEncodings);

}  // namespace hollin::http
