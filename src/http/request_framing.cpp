/*
 * Judges a request head by its Host count and transfer codings alone; the first check that fails
 * decides the refusal, and nullopt lets the head pass.
 */
#include "http/request_framing.h"

#include <string>
#include <vector>

#include "util/strings.h"

namespace hollin::http {

std::optional<FramingRefusal> refuseRequestFraming(
    unsigned version, size_t hostFields, std::span<const std::string_view> transferEncodings) {
  static constexpr FramingRefusal kBadRequest{400, "Bad Request"};
  if (hostFields > 1 || (version >= 11 && hostFields == 0)) {
    return kBadRequest;
  }
  if (transferEncodings.empty()) {
    return std::nullopt;
  }
  if (version < 11) {
    return kBadRequest;
  }
  // Values of repeated fields join one list in order, so "gzip" then "chunked" counts as "gzip,
  // chunked"; a blank value adds nothing and, alone, ends in 400.
  std::vector<std::string> codings;
  for (const std::string_view value : transferEncodings) {
    for (const std::string& piece : util::split(value, ",")) {
      const std::string_view coding = util::trimSpace(piece);
      if (!coding.empty()) {
        codings.push_back(util::toLower(coding));
      }
    }
  }
  bool unknown = false;
  size_t chunked = 0;
  for (const std::string& coding : codings) {
    if (coding == "chunked") {
      ++chunked;
    } else if (coding != "aws-chunked") {
      unknown = true;
    }
  }
  // Without "chunked" last the body's end cannot be found.
  if (codings.empty() || codings.back() != "chunked" || chunked != 1) {
    return kBadRequest;
  }
  // Tested after the framing check, so "gzip, chunked" gets 501 but "gzip" alone gets 400.
  if (unknown) {
    return FramingRefusal{501, "Not Implemented"};
  }
  return std::nullopt;
}

}  // namespace hollin::http
