/*
 * Checks how an IP and port are joined into one address: plain for IPv4, bracketed for IPv6 with
 * or without a zone, and only the port when the IP is empty.
 */
#include "http/address.h"

#include <gtest/gtest.h>

namespace hollin::http {
namespace {

struct AddressCase {
  const char* name;
  const char* ip;
  uint16_t port;
  const char* want;  // nullptr: must fail
};

TEST(FormatIpPortAddress, Table) {
  const AddressCase cases[] = {
      {"all_interfaces", "", 9000, ":9000"},
      {"ipv4", "127.0.0.1", 80, "127.0.0.1:80"},
      {"ipv6_bracketed", "::1", 0, "[::1]:0"},
      {"ipv6_zone", "fe80::1%eth0", 8080, "[fe80::1%eth0]:8080"},
      {"host_name", "localhost", 80, nullptr},
      {"bracketed_input", "[::1]", 80, nullptr},
      {"empty_zone", "fe80::1%", 80, nullptr},
      {"ipv4_with_port", "127.0.0.1:80", 80, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = formatIpPortAddress(c.ip, c.port);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      EXPECT_TRUE(got.has_value());
      // EXPECT_TRUE carries on after a failure, so this guard keeps a missing result from being
      // dereferenced.
      if (got) {
        EXPECT_EQ(*got, c.want);
      }
    }
  }
}

}  // namespace
}  // namespace hollin::http
