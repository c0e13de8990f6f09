/*
 * Turns an IP literal and a port into address text, trying inet_pton as IPv4 first and then as
 * IPv6.
 */
#include "http/address.h"

#include <arpa/inet.h>

#include "util/format.h"

namespace hollin::http {

Result<std::string> formatIpPortAddress(std::string_view ip, uint16_t port) {
  if (ip.empty()) {
    return util::formatText(":%d", port);
  }
  const std::string text(ip);
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    return util::formatText("%s:%d", text, port);
  }
  // The zone is cut off before parsing but kept in the result: fe80::1%eth0 passes, while fe80::1%
  // with nothing after the sign fails.
  const size_t zoneAt = text.find('%');
  const std::string bare = text.substr(0, zoneAt);
  const bool zoneOk = zoneAt == std::string::npos || zoneAt + 1 < text.size();
  if (zoneOk && inet_pton(AF_INET6, bare.c_str(), bytes) == 1) {
    return util::formatText("[%s]:%d", text, port);
  }
  return fail(util::formatText("ParseAddr(%q): unable to parse IP", text));
}

}  // namespace hollin::http
