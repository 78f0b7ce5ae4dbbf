/*
 * Turns client address text into the forms used to compare and count clients. canonical_ip settles
 * the spelling first; address_key and network_key then parse such text and widen it to a prefix
 * where needed. Text that does not parse passes through unchanged, so it still serves as a key of
 * its own.
 */
#include "session/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace harbek::server {

namespace asio = boost::asio;

std::string canonical_ip(std::string_view text) {
  if (text.size() >= INET6_ADDRSTRLEN) {
    return std::string(text);
  }
  // A string_view need not end in a NUL but inet_pton needs one; the length check above leaves
  // room for it in the zeroed buffer.
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  in_addr v4{};
  if (inet_pton(AF_INET, buffer, &v4) == 1) {
    return std::string(text);
  }
  std::array<unsigned char, 16> v6{};
  if (inet_pton(AF_INET6, buffer, v6.data()) != 1) {
    return std::string(text);
  }
  static constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(v6.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    std::memcpy(&v4, v6.data() + 12, 4);
    inet_ntop(AF_INET, &v4, out, sizeof out);
  } else {
    inet_ntop(AF_INET6, v6.data(), out, sizeof out);
  }
  return out;
}

std::string address_key(const std::string& ip) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(ip, ec);
  if (ec || address.is_v4()) {
    return ip;
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  }
  auto bytes = v6.to_bytes();
  // Clears the lower 64 bits: 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string network_key(const std::string& ip) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(ip, ec);
  if (ec) {
    return ip;
  }
  std::optional<asio::ip::address_v4> v4;
  if (address.is_v4()) {
    v4 = address.to_v4();
  } else if (address.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (!v4) {
    return address_key(ip);
  }
  auto bytes = v4->to_bytes();
  bytes[3] = 0;
  return asio::ip::address_v4(bytes).to_string() + "/24";
}

}  // namespace harbek::server
