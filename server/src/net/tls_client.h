#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/text.h"
#include "config/trust.h"
#include "error.h"
#include "net/stream.h"

namespace boost::asio::ssl {
class context;
}

// The client side of TLS, shared by every outgoing connection: the HTTPS client and the self-test's tools.
namespace harbek::server::net {

// The client side of TLS for one kind of trust, set up once for any number of connections.
class TlsClient {
 public:
  static Result<TlsClient> create(const Trust& trust);

  // Handshakes over a connected socket. The server name goes out as SNI only when it is a host name, never
  // for an IP address; unless any certificate is accepted, the certificate must name `server_name` (a DNS
  // name or an IP address). No time limit of its own: callers race it against theirs.
  boost::asio::awaitable<Result<std::unique_ptr<http::Stream>>> handshake(boost::asio::ip::tcp::socket socket,
                                                                          std::string server_name) const;

 private:
  TlsClient(std::shared_ptr<boost::asio::ssl::context> context, bool check_name)
      : context_(std::move(context)), check_name_(check_name) {}

  std::shared_ptr<boost::asio::ssl::context> context_;
  bool check_name_ = true;
};

using config_text::valid_dns_name;

}  // namespace harbek::server::net
