/*
 * Opens TLS connections as a client and presents them as `Stream`s. `TlsClient::create` turns a
 * choice of trust into one context that settles which certificate chains are accepted; `handshake`
 * then wraps a connected socket with that context, sets the expected server name on that
 * connection alone and negotiates. The stream is handed over only once the handshake has
 * succeeded. Chain and name are separate checks: the context governs the first, and `check_name_`
 * decides whether the second takes place.
 */
#include "net/tls_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <functional>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "config/tls.h"

namespace harbek::server::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error io_error(const boost::system::error_code& ec) { return Error(ec.message()); }

class ClientTlsStream final : public http::Stream {
 public:
  // The context is moved into its member first and the stream is built from that member, so
  // `context_` has to stay declared ahead of `stream_`. Each stream shares ownership of the
  // context, which lets a connection outlive the `TlsClient` it came from.
  ClientTlsStream(std::shared_ptr<ssl::context> context, tcp::socket socket)
      : context_(std::move(context)), stream_(std::move(socket), *context_) {}

  ssl::stream<tcp::socket>& raw() { return stream_; }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()), kTuple);
    // A truncated close reads as an end: whoever reads a framed message sees it cut short there.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset) {
      co_return std::size_t{0};
    }
    if (ec) {
      co_return tl::unexpected(io_error(ec));
    }
    co_return n;
  }

  asio::awaitable<Result<void>> wait_readable() override {
    auto [ec] = co_await stream_.next_layer().async_wait(tcp::socket::wait_read, kTuple);
    if (ec) {
      co_return tl::unexpected(io_error(ec));
    }
    co_return Result<void>{};
  }

  void when_readable(std::function<void(bool)> ready) override {
    stream_.next_layer().async_wait(tcp::socket::wait_read,
                                    [ready = std::move(ready)](const boost::system::error_code& ec) { ready(!ec); });
  }

  // Clients drive their streams from one coroutine at a time.
  void interrupt() override { close(); }

  asio::awaitable<Result<void>> write(std::span<const std::span<const std::uint8_t>> parts) override {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(parts.size());
    for (const auto& part : parts) {
      buffers.emplace_back(part.data(), part.size());
    }
    auto [ec, n] = co_await asio::async_write(stream_, buffers, kTuple);
    if (ec) {
      co_return tl::unexpected(io_error(ec));
    }
    co_return Result<void>{};
  }

  asio::awaitable<void> shutdown() override {
    // The close notification is a courtesy a client's peer does not need: the client has read what it wanted.
    close();
    co_return;
  }

  // Closes the TCP socket beneath the TLS layer, so the peer gets no close notification.
  // Operations still pending end with an error, and closing again does nothing.
  void close() override {
    boost::system::error_code ignored;
    stream_.next_layer().close(ignored);
  }

 private:
  std::shared_ptr<ssl::context> context_;
  ssl::stream<tcp::socket> stream_;
};

// The common start for all four kinds of trust: client side only, with TLS 1.2 as the floor. It
// sets no verification mode, so each caller has to choose one itself.
std::shared_ptr<ssl::context> base_context() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  return context;
}

Result<std::shared_ptr<ssl::context>> pinned_context(const std::string& cert_pem) {
  auto certs = HARBEK_TRY(tls::read_certificates(cert_pem), "parsing the server certificate");
  // Without this check a text holding no certificates would leave the store empty, and the mistake
  // would surface only later, as a failed verification in every handshake.
  if (certs.empty()) {
    return tl::unexpected(Error("the text holds no certificate").context("parsing the server certificate"));
  }
  auto context = base_context();
  SSL_CTX* native = context->native_handle();
  // An empty store: the system's anchors are never loaded.
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  for (const auto& der : certs) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    const bool added = cert != nullptr && X509_STORE_add_cert(store, cert) == 1;
    // The store takes its own reference to a certificate it accepts, so this one is released
    // whether or not adding worked; freeing null is harmless.
    X509_free(cert);
    if (!added) {
      return tl::unexpected(Error("the certificate was refused").context("adding the server certificate as a trust anchor"));
    }
  }
  // The server's certificate may be a leaf of some other chain: trusting it alone must be enough.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return context;
}

// The context takes its own reference to `store`, so the caller may drop its pointer afterwards.
Result<std::shared_ptr<ssl::context>> authorities_context(x509_store_st* store) {
  if (store == nullptr) {
    return fail("no certificate authorities were given");
  }
  auto context = base_context();
  // The store is shared, not copied: every connection built from it sees the same anchors.
  SSL_CTX_set1_cert_store(context->native_handle(), store);
  SSL_CTX_set_verify(context->native_handle(), SSL_VERIFY_PEER, nullptr);
  return context;
}

Result<std::shared_ptr<ssl::context>> system_context() {
  auto context = base_context();
  if (SSL_CTX_set_default_verify_paths(context->native_handle()) != 1) {
    return fail("the system's certificate authorities could not be loaded");
  }
  SSL_CTX_set_verify(context->native_handle(), SSL_VERIFY_PEER, nullptr);
  return context;
}

}  // namespace

Result<TlsClient> TlsClient::create(const Trust& trust) {
  switch (trust.kind) {
    case Trust::Kind::system_roots: {
      auto context = HARBEK_TRY(system_context());
      return TlsClient(std::move(context), true);
    }
    case Trust::Kind::any_certificate: {
      auto context = base_context();
      // The handshake goes through whatever certificate the server shows, and the false flag below
      // leaves out the name comparison as well.
      SSL_CTX_set_verify(context->native_handle(), SSL_VERIFY_NONE, nullptr);
      return TlsClient(std::move(context), false);
    }
    case Trust::Kind::pinned: {
      auto context = HARBEK_TRY(pinned_context(trust.pinned_pem));
      return TlsClient(std::move(context), true);
    }
    case Trust::Kind::authorities: {
      auto context = HARBEK_TRY(authorities_context(trust.authorities.get()));
      return TlsClient(std::move(context), true);
    }
  }
  return fail("unknown kind of trust");
}

asio::awaitable<Result<std::unique_ptr<http::Stream>>> TlsClient::handshake(tcp::socket socket,
                                                                          std::string server_name) const {
  auto stream = std::make_unique<ClientTlsStream>(context_, std::move(socket));
  // The name settings go on this connection's own SSL object, since the context is shared by every
  // handshake of the client.
  SSL* ssl = stream->raw().native_handle();
  boost::system::error_code parsed;
  // Parsing decides how the name is used. An address literal is matched against the certificate's
  // IP entries and is not sent as the server name, an extension meant for DNS names. A name such
  // as "example.org" fails to parse and takes the other branch, where it is sent even if
  // `check_name_` is false and compared only if it is true.
  const auto ip = asio::ip::make_address(server_name, parsed);
  if (!parsed) {
    if (check_name_ && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str()) != 1) {
      co_return tl::unexpected(Error("not usable for a check").context("server name"));
    }
  } else if (!valid_dns_name(server_name) || SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1 ||
             (check_name_ && SSL_set1_host(ssl, server_name.c_str()) != 1)) {
    co_return tl::unexpected(Error("\"" + server_name + "\" is not a DNS name or an IP address").context("server name"));
  }
  // The names must be set before this point, because they are sent and checked during the
  // handshake. On failure the unique pointer destroys the stream and its socket with it, so the
  // caller has nothing left to close.
  if (auto [ec] = co_await stream->raw().async_handshake(ssl::stream_base::client, kTuple); ec) {
    co_return tl::unexpected(io_error(ec).context("TLS handshake"));
  }
  co_return std::unique_ptr<http::Stream>(std::move(stream));
}

}  // namespace harbek::server::net
