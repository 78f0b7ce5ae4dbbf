/*
 * Checks that the address helpers turn a client's address into a stable text key, so that one
 * client written in several ways is counted once.
 */
#include "session/address.h"

#include <string>

#include <gtest/gtest.h>

namespace harbek::server {
namespace {

TEST(CanonicalIp, gives_one_form_per_client) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The all-hex mapped form is the same client: cb, 00, 71 and 07 are 203, 0, 113 and 7. Text that
  // is no address comes back unchanged, the empty text included.
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"::FFFF:cb00:7107", "203.0.113.7"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::1", "::1"},
      {"::203.0.113.7", "::203.0.113.7"},  // IPv4-compatible is not mapped
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_ip(c.in), c.out) << c.in;
  }
}

TEST(AddressKeys, count_an_ipv6_client_by_its_slash_64_and_a_network_by_its_slash_24_or_slash_64) {
  struct Key {
    std::string ip;
    std::string address;
    std::string network;
  };
  // An IPv4 client has a key of its own inside its /24, while an IPv6 client keeps only its first
  // four groups, so its two keys are equal.
  const Key keys[] = {
      {"10.0.0.1", "10.0.0.1", "10.0.0.0/24"},
      {"::ffff:10.0.0.1", "10.0.0.1", "10.0.0.0/24"},
      {"192.168.7.255", "192.168.7.255", "192.168.7.0/24"},
      {"fd00:1:2:3:4:5:6:7", "fd00:1:2:3::/64", "fd00:1:2:3::/64"},
      {"fd00:1:2:3::9", "fd00:1:2:3::/64", "fd00:1:2:3::/64"},
      {"fe80::1:2", "fe80::/64", "fe80::/64"},
      {"::1", "::/64", "::/64"},
      {"not an address", "not an address", "not an address"},
  };
  for (const Key& k : keys) {
    EXPECT_EQ(address_key(k.ip), k.address) << k.ip;
    EXPECT_EQ(network_key(k.ip), k.network) << k.ip;
  }
}

}  // namespace
}  // namespace harbek::server
