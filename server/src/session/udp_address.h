#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

struct sockaddr;

namespace harbek::server {

// A UDP peer as the relay tells peers apart. Asio's endpoint equality ignores IPv6 flow information; here
// an IPv6 peer is its address, port, flow information and scope id, an IPv4 peer its address and port.
struct UdpAddress {
  enum class Family : std::uint8_t { v4, v6 };

  Family family = Family::v4;
  // IPv4 uses the first four bytes; the rest stay zero.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;
  std::uint32_t scope_id = 0;

  static UdpAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static UdpAddress v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t flow_info = 0,
                       std::uint32_t scope_id = 0);
  // None for a family other than IPv4 and IPv6, or a length too short for its family.
  static std::optional<UdpAddress> from_sockaddr(const sockaddr* address, std::size_t length);
  // Fills `out` (a sockaddr_storage or larger); answers the length to pass to the kernel.
  std::size_t to_sockaddr(void* out) const;
  std::string to_string() const;

  bool operator==(const UdpAddress&) const = default;
};

}  // namespace harbek::server
