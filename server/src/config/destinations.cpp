/*
 * Parses IP addresses and CIDR ranges and decides whether an outgoing connection may go to a given
 * address. Text becomes an IpAddress or IpRange, and range tests over fixed tables sort addresses
 * into public and closed, looking through IPv6 forms that wrap an IPv4 address.
 * DestinationRule::allows joins the parts: ranges the operator opened pass first, and anything
 * else must be public and not among the machine's own addresses. Those come from OwnAddresses, a
 * cache shared between threads under a mutex, which keeps its last good list when a new read
 * fails.
 */
#include "config/destinations.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "config/text.h"

namespace harbek::server::net {

namespace {

IpAddress v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return IpAddress::v4({a, b, c, d}); }

// Not public: "this network", private, shared (carrier NAT), loopback, link-local, the IETF's protocol
// assignments, the three documentation ranges, private again, benchmarking, and multicast with everything
// above it (the limited broadcast address among it).
const std::array<IpRange, 13>& v4_closed() {
  static const std::array<IpRange, 13> ranges = {
      IpRange{v4_of(0, 0, 0, 0), 8},      IpRange{v4_of(10, 0, 0, 0), 8},       IpRange{v4_of(100, 64, 0, 0), 10},
      IpRange{v4_of(127, 0, 0, 0), 8},    IpRange{v4_of(169, 254, 0, 0), 16},   IpRange{v4_of(172, 16, 0, 0), 12},
      IpRange{v4_of(192, 0, 0, 0), 24},   IpRange{v4_of(192, 0, 2, 0), 24},     IpRange{v4_of(198, 51, 100, 0), 24},
      IpRange{v4_of(203, 0, 113, 0), 24}, IpRange{v4_of(192, 168, 0, 0), 16},   IpRange{v4_of(198, 18, 0, 0), 15},
      IpRange{v4_of(224, 0, 0, 0), 3},
  };
  return ranges;
}

// Builds an address from (byte index, value) pairs and leaves the other bytes zero: {1, 0x64}, {2,
// 0xff}, {3, 0x9b} gives 64:ff9b::. An index is not checked and must be below 16.
IpAddress v6_with(std::initializer_list<std::pair<std::size_t, std::uint8_t>> set) {
  std::array<std::uint8_t, 16> bytes{};
  for (const auto& [at, value] : set) {
    bytes[at] = value;
  }
  return IpAddress::v6(bytes);
}

// Unspecified, loopback, discard-only, the IETF's protocol assignments, documentation, local-use NAT64,
// unique local, link-local, site-local (deprecated, but a stack may still route it) and multicast.
const std::array<IpRange, 10>& v6_closed() {
  static const std::array<IpRange, 10> ranges = {
      IpRange{v6_with({}), 128},
      IpRange{v6_with({{15, 1}}), 128},
      IpRange{v6_with({{0, 0x01}}), 64},
      IpRange{v6_with({{0, 0x20}, {1, 0x01}}), 23},
      IpRange{v6_with({{0, 0x20}, {1, 0x01}, {2, 0x0d}, {3, 0xb8}}), 32},
      IpRange{v6_with({{1, 0x64}, {2, 0xff}, {3, 0x9b}, {5, 0x01}}), 48},
      IpRange{v6_with({{0, 0xfc}}), 7},
      IpRange{v6_with({{0, 0xfe}, {1, 0x80}}), 10},
      IpRange{v6_with({{0, 0xfe}, {1, 0xc0}}), 10},
      IpRange{v6_with({{0, 0xff}}), 8},
  };
  return ranges;
}

// 6to4: the IPv4 address of the site follows the prefix.
const IpRange& six_to_four() {
  static const IpRange range{v6_with({{0, 0x20}, {1, 0x02}}), 16};
  return range;
}

// The IPv6 forms that carry an IPv4 address in their last four bytes: mapped, compatible (deprecated, but a
// stack may still route it) and the NAT64 well-known prefix.
const std::array<IpRange, 3>& v4_carriers() {
  static const std::array<IpRange, 3> ranges = {
      IpRange{v6_with({{10, 0xff}, {11, 0xff}}), 96},
      IpRange{v6_with({}), 96},
      IpRange{v6_with({{1, 0x64}, {2, 0xff}, {3, 0x9b}}), 96},
  };
  return ranges;
}

template <std::size_t N>
bool in_any(const std::array<IpRange, N>& ranges, const IpAddress& address) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const IpRange& r) { return r.contains(address); });
}

std::size_t width_of(IpAddress::Family family) { return family == IpAddress::Family::v4 ? 4 : 16; }

Error not_a_range(std::string_view text, std::string_view why) {
  return Error(quote_text(text) + " is not a CIDR range: " + std::string(why));
}

}  // namespace

// The twelve bytes after the octets stay zero. Equality compares all sixteen, so two equal IPv4
// addresses match only because of this.
IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress out;
  std::copy(octets.begin(), octets.end(), out.bytes.begin());
  return out;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) { return IpAddress{Family::v6, octets}; }

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1) {
    return IpAddress{Family::v4, bytes};
  }
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) {
    return IpAddress{Family::v6, bytes};
  }
  return std::nullopt;
}

// The standard spellings go first, which also settles IPv6; what is left is tried as an older IPv4
// form. "2130706433" is 0x7f000001 and so gives 127.0.0.1. A name such as "cafe" passes the
// character test, as all its letters are hex digits, but inet_aton refuses it and the result is
// empty.
std::optional<IpAddress> IpAddress::parse_numeric_host(std::string_view text) {
  if (auto standard = parse(text)) {
    return standard;
  }
  // inet_aton takes what follows a blank as a comment; only the characters of its numbers count here.
  const bool numeric = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return config_text::hex_digit(c) >= 0 || c == '.' || c == 'x' || c == 'X';
  });
  in_addr parsed{};
  const std::string copy(text);
  if (!numeric || inet_aton(copy.c_str(), &parsed) == 0) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 4> octets{};
  // s_addr is in network byte order, so copying its bytes gives the octets in written order on any
  // machine.
  std::memcpy(octets.data(), &parsed.s_addr, octets.size());
  return v4(octets);
}

std::optional<IpAddress> IpAddress::embedded_v4() const {
  if (family == Family::v4) {
    return *this;
  }
  // In 6to4 the IPv4 address sits in bytes 2 to 5, not at the end: 2002:c000:204:: yields
  // 192.0.2.4.
  if (six_to_four().contains(*this)) {
    return v4({bytes[2], bytes[3], bytes[4], bytes[5]});
  }
  if (!in_any(v4_carriers(), *this)) {
    return std::nullopt;
  }
  return v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

std::string IpAddress::text() const {
  std::array<char, INET6_ADDRSTRLEN> out{};
  const int family_code = family == Family::v4 ? AF_INET : AF_INET6;
  if (inet_ntop(family_code, bytes.data(), out.data(), out.size()) == nullptr) {
    return "?";
  }
  return out.data();
}

bool IpRange::contains(const IpAddress& address) const {
  if (address.family != base.family) {
    return false;
  }
  const unsigned whole = prefix / 8;
  if (!std::equal(base.bytes.begin(), base.bytes.begin() + whole, address.bytes.begin())) {
    return false;
  }
  const unsigned rest = prefix % 8;
  // Returning here also keeps a /128 from reading bytes[16], one past the end.
  if (rest == 0) {
    return true;
  }
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (base.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

Result<IpRange> parse_ip_range(std::string_view text) {
  const std::string_view trimmed = config_text::trim(text);
  const auto slash = trimmed.find('/');
  if (slash == std::string_view::npos) {
    return tl::unexpected(not_a_range(text, "it needs a /prefix, as in 10.0.0.0/8 or fd00::/8"));
  }
  const auto address = IpAddress::parse(trimmed.substr(0, slash));
  if (!address) {
    return tl::unexpected(not_a_range(text, "what comes before the / is no IP address"));
  }
  const unsigned widest = static_cast<unsigned>(width_of(address->family) * 8);
  const std::string_view digits = trimmed.substr(slash + 1);
  unsigned prefix = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "8x". A sign is refused too, while leading zeros within three digits pass, as in "008".
  if (digits.empty() || digits.size() > 3 || ec != std::errc() || end != digits.data() + digits.size() ||
      prefix > widest) {
    return tl::unexpected(not_a_range(text, "the prefix must be a number from 0 to " + std::to_string(widest)));
  }
  IpRange range{*address, prefix};
  IpRange masked = range;
  for (std::size_t i = 0; i < width_of(address->family); ++i) {
    // How many bits of byte i the prefix covers, 0 to 8. For a /12 the bytes keep 8, 4, 0 and 0
    // bits. The comparison before the subtraction stops the unsigned value from wrapping.
    const unsigned kept = std::min(8u, prefix > i * 8 ? prefix - static_cast<unsigned>(i * 8) : 0u);
    masked.base.bytes[i] &= static_cast<std::uint8_t>(kept == 0 ? 0 : 0xff << (8 - kept));
  }
  if (masked != range) {
    return tl::unexpected(not_a_range(text, "the address has bits set past its prefix (the range is " +
                                                masked.base.text() + "/" + std::to_string(prefix) + ")"));
  }
  return range;
}

bool is_public(const IpAddress& address) {
  if (address.family == IpAddress::Family::v4) {
    return !in_any(v4_closed(), address);
  }
  if (in_any(v6_closed(), address)) {
    return false;
  }
  const auto inner = address.embedded_v4();
  return !inner || is_public(*inner);
}

std::optional<std::vector<IpAddress>> interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return std::nullopt;
  }
  std::vector<IpAddress> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface entry may have no address, so the pointer is tested before its family is read.
    const sockaddr* at = entry->ifa_addr;
    if (at != nullptr && at->sa_family == AF_INET) {
      sockaddr_in v4{};
      std::memcpy(&v4, at, sizeof v4);
      std::array<std::uint8_t, 4> octets{};
      std::memcpy(octets.data(), &v4.sin_addr, octets.size());
      out.push_back(IpAddress::v4(octets));
    } else if (at != nullptr && at->sa_family == AF_INET6) {
      sockaddr_in6 v6{};
      std::memcpy(&v6, at, sizeof v6);
      std::array<std::uint8_t, 16> octets{};
      std::memcpy(octets.data(), &v6.sin6_addr, octets.size());
      out.push_back(IpAddress::v6(octets));
    }
  }
  freeifaddrs(list);
  return out;
}

std::shared_ptr<OwnAddresses> OwnAddresses::of_this_machine() {
  // Creating the object reads nothing; the first call to holds does. Later callers share the same
  // cache.
  static const auto machine = std::make_shared<OwnAddresses>(interface_addresses, std::chrono::seconds(10));
  return machine;
}

// Returns a snapshot that stays valid for its holder even if another thread replaces the list
// meanwhile. It is null only while no read has ever succeeded.
OwnAddresses::List OwnAddresses::current() {
  const auto now = std::chrono::steady_clock::now();
  {
    MutexLock lock(mutex_);
    if (list_ && now - read_at_ < max_age_) {
      return list_;
    }
  }
  // Read outside the lock, so a slow read holds up no other thread's check; of two that raced, the later
  // read stays.
  auto fresh = source_();
  MutexLock lock(mutex_);
  // `now` was taken before the read, so a thread that started earlier cannot overwrite the result
  // of one that started later. A failed read leaves both the list and its time alone: the old list
  // is still returned, and the next call tries the source again.
  if (fresh && (!list_ || now >= read_at_)) {
    list_ = std::make_shared<const std::vector<IpAddress>>(std::move(*fresh));
    read_at_ = now;
  }
  return list_;
}

std::optional<bool> OwnAddresses::holds(const IpAddress& address) {
  const List list = current();
  if (!list) {
    return std::nullopt;
  }
  // An address reached through its mapped, compatible, NAT64 or 6to4 form is the same host.
  const auto host = [](const IpAddress& a) { return a.embedded_v4().value_or(a); };
  const IpAddress wanted = host(address);
  return std::any_of(list->begin(), list->end(), [&](const IpAddress& own) { return host(own) == wanted; });
}

Result<DestinationRule> DestinationRule::for_peers(const std::vector<std::string>& private_peers,
                                                   std::shared_ptr<OwnAddresses> own) {
  std::vector<IpRange> opened;
  for (const std::string& text : private_peers) {
    auto range = parse_ip_range(text);
    if (!range) {
      return tl::unexpected(Error("[friends] private_peers: " + range.error().message()));
    }
    opened.push_back(*range);
  }
  return public_only(std::move(opened), std::move(own));
}

bool DestinationRule::allows(const IpAddress& address) const {
  if (!public_only_) {
    return true;
  }
  const auto inner = address.embedded_v4();
  if (std::any_of(opened_.begin(), opened_.end(),
                  [&](const IpRange& r) { return r.contains(address) || (inner && r.contains(*inner)); })) {
    return true;
  }
  // A public address of this machine's own reaches every service that listens on all its interfaces from
  // the inside. While they cannot be read, only the ranges opened pass.
  return is_public(address) && (!own_ || own_->holds(address) == false);
}

}  // namespace harbek::server::net
