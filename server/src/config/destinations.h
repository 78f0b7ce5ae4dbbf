#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "sync.h"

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
  // The IPv4 address inside an IPv4-mapped, IPv4-compatible, 64:ff9b::/96 or 6to4 (2002::/16) IPv6 address,
  // or this one's.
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

// Not loopback, private, link-local, shared, multicast, documentation, reserved or unspecified, in either
// family and in the IPv6 forms that carry an IPv4 address.
bool is_public(const IpAddress& address);

// Every address of every interface of this machine, both families; none when they cannot be read.
std::optional<std::vector<IpAddress>> interface_addresses();

// This machine's own addresses, read again from their source once the copy is older than `max_age`, so an
// address added while the server runs counts soon after. Asked from several threads at once.
class OwnAddresses {
 public:
  using Source = std::function<std::optional<std::vector<IpAddress>>()>;

  OwnAddresses(Source source, std::chrono::steady_clock::duration max_age)
      : source_(std::move(source)), max_age_(max_age) {}
  // The interfaces', read at most every ten seconds; one copy for the whole process.
  static std::shared_ptr<OwnAddresses> of_this_machine();

  // Whether the address, in any of its forms, is one of ours; none when the source could never be read.
  std::optional<bool> holds(const IpAddress& address) HARBEK_EXCLUDES(mutex_);

 private:
  using List = std::shared_ptr<const std::vector<IpAddress>>;
  List current() HARBEK_EXCLUDES(mutex_);

  const Source source_;
  const std::chrono::steady_clock::duration max_age_;
  Mutex mutex_;
  List list_ HARBEK_GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point read_at_ HARBEK_GUARDED_BY(mutex_);
};

class DestinationRule {
 public:
  // For places the operator configured.
  static DestinationRule anywhere() { return DestinationRule(false, {}, nullptr); }
  // For places others named: public addresses that are not this machine's own, and the ranges opened.
  static DestinationRule public_only(std::vector<IpRange> opened,
                                     std::shared_ptr<OwnAddresses> own = OwnAddresses::of_this_machine()) {
    return DestinationRule(true, std::move(opened), std::move(own));
  }
  // `public_only` with the operator's `[friends] private_peers`; fails on the first entry that is no range.
  static Result<DestinationRule> for_peers(const std::vector<std::string>& private_peers,
                                           std::shared_ptr<OwnAddresses> own = OwnAddresses::of_this_machine());

  bool allows(const IpAddress& address) const;
  bool restricted() const { return public_only_; }

 private:
  DestinationRule(bool public_only, std::vector<IpRange> opened, std::shared_ptr<OwnAddresses> own)
      : public_only_(public_only), opened_(std::move(opened)), own_(std::move(own)) {}

  bool public_only_ = false;
  std::vector<IpRange> opened_;
  std::shared_ptr<OwnAddresses> own_;
};

}  // namespace harbek::server::net
