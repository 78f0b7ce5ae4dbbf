/*
 * Opens a TCP connection to one endpoint and runs a TLS client handshake over it that trusts just
 * the given PEM, giving back the encrypted stream or an error.
 */
#include "selftest/pinned_tls.h"

#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tls_client.h"

namespace harbek::server::selftest {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<Result<std::unique_ptr<http::Stream>>> connect_pinned(tcp::endpoint address, std::string cert_pem,
                                                                     std::string server_name) {
  auto tls = HARBEK_CO_TRY(net::TlsClient::create(net::Trust::pinned(std::move(cert_pem))));
  tcp::socket socket(co_await asio::this_coro::executor);
  // With as_tuple a failed connect comes back as a value, not an exception, so the address can be
  // added to it.
  if (auto [ec] = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable)); ec) {
    std::ostringstream where;
    where << address;
    co_return tl::unexpected(Error(ec.message()).context("connecting to " + where.str()));
  }
  co_return co_await tls.handshake(std::move(socket), std::move(server_name));
}

}  // namespace harbek::server::selftest
