#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.h"
#include "http/stream.h"

namespace boost::asio::ssl {
class context;
}

// OpenSSL's certificate store, as <openssl/types.h> names it.
struct x509_store_st;

// The client side of TLS, shared by every outgoing connection: the HTTPS client and the self-test's tools.
namespace harbek::server::net {

// Which server certificates an outgoing connection accepts.
struct Trust {
  enum class Kind : std::uint8_t { system_roots, any_certificate, pinned, authorities };
  Kind kind = Kind::system_roots;
  // For `pinned`: the PEM certificates that are the only trust anchors.
  std::string pinned_pem;
  // For `authorities`: the only trust anchors, each chain checked whole up to one of them.
  std::shared_ptr<x509_store_st> authorities;

  static Trust system_roots() { return {}; }
  // Between peer servers the requests themselves carry Ed25519 signatures; the certificate proves nothing.
  static Trust any_certificate() { return {Kind::any_certificate, {}, {}}; }
  static Trust pinned(std::string cert_pem) { return {Kind::pinned, std::move(cert_pem), {}}; }
  static Trust of_authorities(std::shared_ptr<x509_store_st> store) {
    return {Kind::authorities, {}, std::move(store)};
  }
};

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

// A DNS name as a TLS server name: dot-separated labels of letters, digits, '-' and '_', none empty.
bool valid_dns_name(std::string_view name);

}  // namespace harbek::server::net
