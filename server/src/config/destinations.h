#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

// Where an outgoing connection may go. A place the operator configured may be anywhere; a place that a
// client, a route grant or another server named must be a public address, or lie in a range the operator
// opened with `[friends] private_peers`, so that nobody outside can steer the server at its own loopback,
// its private network or a port scan of either.
namespace harbek::server::net {

// An IP address as the network carries it: IPv4 in the first four bytes, or the sixteen of IPv6.
struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  static IpAddress v6(const std::array<std::uint8_t, 16>& octets);
  // The standard spellings only: a dotted quad, or IPv6 without brackets.
  static std::optional<IpAddress> parse(std::string_view text);
  // Also the older IPv4 spellings the system's name look-up takes as addresses ("127.1", "2130706433",
  // "0x7f.1", "0177.0.0.1"): a host written so is an address, not a name.
  static std::optional<IpAddress> parse_numeric_host(std::string_view text);
  // The IPv4 address inside an IPv4-mapped, IPv4-compatible or 64:ff9b::/96 IPv6 address, or this one's.
  std::optional<IpAddress> embedded_v4() const;

  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// A CIDR range ("10.0.0.0/8", "fd00::/8").
struct IpRange {
  IpAddress base;
  unsigned prefix = 0;

  bool contains(const IpAddress& address) const;
  bool operator==(const IpRange&) const = default;
};

// "address/prefix", white space around it ignored; the address may have no bits set past the prefix.
Result<IpRange> parse_ip_range(std::string_view text);

// Not loopback, private, link-local, shared, multicast, reserved or unspecified, in either family and in
// the IPv6 forms that carry an IPv4 address.
bool is_public(const IpAddress& address);

class DestinationRule {
 public:
  // For places the operator configured.
  static DestinationRule anywhere() { return DestinationRule(false, {}); }
  // For places others named: public addresses and the ranges opened.
  static DestinationRule public_only(std::vector<IpRange> opened) { return DestinationRule(true, std::move(opened)); }
  // `public_only` with the operator's `[friends] private_peers`; fails on the first entry that is no range.
  static Result<DestinationRule> for_peers(const std::vector<std::string>& private_peers);

  bool allows(const IpAddress& address) const;
  bool restricted() const { return public_only_; }

 private:
  DestinationRule(bool public_only, std::vector<IpRange> opened)
      : public_only_(public_only), opened_(std::move(opened)) {}

  bool public_only_ = false;
  std::vector<IpRange> opened_;
};

}  // namespace harbek::server::net
