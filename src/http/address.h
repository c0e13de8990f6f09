// Listening addresses: an IP literal and a port in their text form. Pure functions; safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace hollin::http {

// Returns ":port" for an empty ip (every interface), "1.2.3.4:port" for an IPv4 literal and
// "[v6%zone]:port" for an IPv6 literal (given without brackets, optionally with a zone).
// Fails for anything else, host names included, with the parse failure as the message.
Result<std::string> formatIpPortAddress(std::string_view ip, uint16_t port);

}  // namespace hollin::http
