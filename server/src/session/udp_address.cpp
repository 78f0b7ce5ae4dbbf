/*
 * Converts UDP addresses between the kernel's socket structures and a comparable value, and prints
 * them. Ports and flow information are held in host byte order and swapped at the socket boundary,
 * while address bytes stay in network order throughout. The family decides which fields are filled
 * and how many bytes are copied.
 */
#include "session/udp_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace harbek::server {

UdpAddress UdpAddress::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  UdpAddress out;
  // The other twelve bytes keep their zeros, which the defaulted equality relies on, as it
  // compares all sixteen.
  std::memcpy(out.ip.data(), ip.data(), ip.size());
  out.port = port;
  return out;
}

UdpAddress UdpAddress::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t flow_info,
                          std::uint32_t scope_id) {
  UdpAddress out;
  out.family = Family::v6;
  out.ip = ip;
  out.port = port;
  out.flow_info = flow_info;
  out.scope_id = scope_id;
  return out;
}

std::optional<UdpAddress> UdpAddress::from_sockaddr(const sockaddr* address, std::size_t length) {
  if (address == nullptr) {
    return std::nullopt;
  }
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    // Copied into a local of the right type, so the caller's buffer needs no particular alignment.
    std::memcpy(&in, address, sizeof in);
    UdpAddress out;
    std::memcpy(out.ip.data(), &in.sin_addr, 4);
    out.port = ntohs(in.sin_port);
    return out;
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    UdpAddress out;
    out.family = Family::v6;
    std::memcpy(out.ip.data(), &in6.sin6_addr, 16);
    out.port = ntohs(in6.sin6_port);
    out.flow_info = ntohl(in6.sin6_flowinfo);
    // Not swapped, unlike the port and flow information: the scope id is already in host order.
    out.scope_id = in6.sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

std::size_t UdpAddress::to_sockaddr(void* out) const {
  if (family == Family::v4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, ip.data(), 4);
    in.sin_port = htons(port);
    std::memcpy(out, &in, sizeof in);
    // The family's own size, not that of the caller's larger buffer.
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  std::memcpy(&in6.sin6_addr, ip.data(), 16);
  in6.sin6_port = htons(port);
  in6.sin6_flowinfo = htonl(flow_info);
  in6.sin6_scope_id = scope_id;
  std::memcpy(out, &in6, sizeof in6);
  return sizeof in6;
}

std::string UdpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family == Family::v4) {
    ::inet_ntop(AF_INET, ip.data(), text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, ip.data(), text, sizeof text);
  // Brackets keep the address's colons apart from the port's, as in [fe80::1%2]:9000 for scope 2.
  // Flow information is not printed, so two unequal addresses can give the same text.
  std::string out = "[" + std::string(text);
  if (scope_id != 0) {
    out += "%" + std::to_string(scope_id);
  }
  return out + "]:" + std::to_string(port);
}

}  // namespace harbek::server
