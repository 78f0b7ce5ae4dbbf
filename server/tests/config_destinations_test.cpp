#include "config/destinations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbek::server::net {
namespace {

IpAddress address_of(const std::string& text) {
  const auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

TEST(Destinations, only_public_addresses_pass_at_the_edges_of_every_closed_range) {
  struct Case {
    std::string address;
    bool open;
  };
  const Case cases[] = {
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.0", false},
      {"127.255.255.255", false},
      {"128.0.0.0", true},
      {"169.253.255.255", true},
      {"169.254.0.0", false},
      {"169.254.255.255", false},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"191.255.255.255", true},
      {"192.0.0.0", false},
      {"192.0.0.255", false},
      {"192.0.1.0", true},
      {"192.167.255.255", true},
      {"192.168.0.0", false},
      {"192.168.255.255", false},
      {"192.169.0.0", true},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"223.255.255.255", true},
      {"224.0.0.0", false},
      {"239.255.255.255", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::2", false},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fc00::", false},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fe00::", true},
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fe80::", false},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fec0::", true},
      {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"ff00::", false},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:4860:4860::8888", true},
      // The IPv4 ranges again inside the IPv6 forms that carry an IPv4 address.
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:100.64.0.0", false},
      {"::ffff:224.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::127.0.0.1", false},
      {"::192.168.1.1", false},
      {"::8.8.8.8", true},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::a00:1", false},
      {"64:ff9b::c0a8:1", false},
      {"64:ff9b::808:808", true},
  };
  const DestinationRule closed = DestinationRule::public_only({});
  for (const auto& c : cases) {
    const IpAddress address = address_of(c.address);
    EXPECT_EQ(is_public(address), c.open) << c.address;
    EXPECT_EQ(closed.allows(address), c.open) << c.address;
    EXPECT_TRUE(DestinationRule::anywhere().allows(address)) << c.address;
  }
}

TEST(Destinations, an_opened_range_lets_in_its_addresses_in_every_form_and_nothing_else) {
  struct Case {
    std::vector<std::string> opened;
    std::string address;
    bool allowed;
  };
  const Case cases[] = {
      {{"127.0.0.0/8"}, "127.0.0.1", true},
      {{"127.0.0.0/8"}, "127.255.0.9", true},
      {{"127.0.0.0/8"}, "::ffff:127.0.0.1", true},
      {{"127.0.0.0/8"}, "64:ff9b::7f00:1", true},
      {{"127.0.0.0/8"}, "::1", false},
      {{"127.0.0.0/8"}, "10.0.0.1", false},
      {{"::1/128"}, "::1", true},
      {{"::1/128"}, "127.0.0.1", false},
      {{"100.64.0.0/10"}, "100.127.255.255", true},
      {{"100.64.0.0/10"}, "100.63.255.255", true},
      {{"100.64.0.0/10"}, "100.128.0.0", true},
      {{"100.96.0.0/11"}, "100.64.0.1", false},
      {{"fd00::/8"}, "fd12::1", true},
      {{"fd00::/8"}, "fc00::1", false},
      {{"::ffff:10.0.0.0/104"}, "10.1.2.3", false},
      {{"::ffff:10.0.0.0/104"}, "::ffff:10.1.2.3", true},
      {{"10.0.0.0/8", "192.168.7.0/24"}, "192.168.7.200", true},
      {{"10.0.0.0/8", "192.168.7.0/24"}, "192.168.8.1", false},
      {{"0.0.0.0/0"}, "169.254.1.1", true},
  };
  for (const auto& c : cases) {
    const auto rule = DestinationRule::for_peers(c.opened);
    ASSERT_TRUE(rule) << rule.error().message();
    EXPECT_EQ(rule->allows(address_of(c.address)), c.allowed) << c.address << " with " << c.opened[0];
  }
}

TEST(Destinations, a_host_written_as_an_address_in_any_spelling_is_read_as_one) {
  const std::pair<std::string, std::string> numeric[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0X7F.0.0.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"0", "0.0.0.0"},
      {"::1", "::1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
  };
  for (const auto& [text, address] : numeric) {
    const auto parsed = IpAddress::parse_numeric_host(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->text(), address) << text;
  }
  for (const std::string name : {"localhost", "peer.example", "127.0.0.1 x", "1e", "0x", "", "[::1]"}) {
    EXPECT_FALSE(IpAddress::parse_numeric_host(name)) << "\"" << name << "\" was read as an address";
  }
}

}  // namespace
}  // namespace harbek::server::net
