#pragma once

// The address this machine reaches the wider network from, as its kernel picks it, found without
// reading the interfaces: a UDP socket "connected" to a documentation address sends nothing but takes the
// source address of the route there.

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config/destinations.h"

namespace harbek::server::testing_support {

// None when the machine has no route of that family.
inline std::optional<net::IpAddress> outward_address(net::IpAddress::Family family) {
  namespace asio = boost::asio;
  using asio::ip::udp;
  asio::io_context io;
  udp::socket socket(io);
  const bool v4 = family == net::IpAddress::Family::v4;
  boost::system::error_code ec;
  socket.open(v4 ? udp::v4() : udp::v6(), ec);
  if (!ec) {
    socket.connect(udp::endpoint(asio::ip::make_address(v4 ? "198.51.100.1" : "2001:db8::1"), 9), ec);
  }
  if (ec) {
    return std::nullopt;
  }
  const auto local = socket.local_endpoint(ec).address();
  if (ec) {
    return std::nullopt;
  }
  return v4 ? net::IpAddress::v4(local.to_v4().to_bytes()) : net::IpAddress::v6(local.to_v6().to_bytes());
}

}  // namespace harbek::server::testing_support
