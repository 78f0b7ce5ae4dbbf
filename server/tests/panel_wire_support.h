#pragma once

// A hub's panel reached over raw loopback sockets, from source addresses of the test's choosing, and the
// panel as start-up builds it with a derivation of the test's own.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "admin_web/admin_web.h"
#include "server/startup.h"

namespace harbek::server::testing_support {

// Everything the server sends on `socket` until it ends the connection, after `bytes`.
inline boost::asio::awaitable<std::string> rest_of(boost::asio::ip::tcp::socket& socket, std::string bytes = {}) {
  namespace asio = boost::asio;
  if (!bytes.empty()) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  }
  std::string out;
  std::array<char, 4096> buffer{};
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    out.append(buffer.data(), n);
    if (ec) {
      co_return out;
    }
  }
}

// Sends `bytes` on a new connection, from the loopback address `source` when one is given, and reads until
// the server ends it; empty when the connection is refused.
inline boost::asio::awaitable<std::string> ask_raw_from(boost::asio::ip::tcp::endpoint at,
                                                        std::optional<std::string> source, std::string bytes) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  tcp::socket socket(co_await asio::this_coro::executor);
  if (source) {
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    socket.bind(tcp::endpoint(asio::ip::make_address(*source), 0), ec);
    EXPECT_FALSE(ec) << *source << ": " << ec.message();
  }
  auto [refused] = co_await socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
  if (refused) {
    co_return "";
  }
  co_return co_await rest_of(socket, std::move(bytes));
}

// Sends `bytes` on a new connection and reads until the server ends it.
inline boost::asio::awaitable<std::string> ask_raw(boost::asio::ip::tcp::endpoint at, std::string bytes) {
  return ask_raw_from(at, std::nullopt, std::move(bytes));
}

// A JSON POST, with the session cookie when one is given.
inline std::string post(std::string_view target, std::string_view body, std::string_view cookie = {}) {
  std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!cookie.empty()) {
    request += "Cookie: " + std::string(cookie) + "\r\n";
  }
  return request + "\r\n" + std::string(body);
}

// The panel as start-up builds it, deriving with `derive` in place of Argon2id; `built`, when given,
// receives the panel so a test can look at its gates.
inline BuildPanel panel_deriving_with(DeriveVerifier derive,
                                      std::shared_ptr<admin_web::AdminWeb>* built = nullptr) {
  return [derive = std::move(derive), built](std::shared_ptr<ServerState> state,
                                             AdminWebSection section) -> boost::asio::awaitable<Result<PanelLoop>> {
    admin_web::AdminWeb::Options options;
    options.derive = derive;
    auto web = co_await admin_web::AdminWeb::create(std::move(state), std::move(section), std::move(options));
    HARBEK_CO_CHECK(web);
    if (built != nullptr) {
      *built = *web;
    }
    co_return PanelLoop([web = std::move(*web)](boost::asio::ip::tcp::acceptor listener, WatchFlag::Watcher shutdown) {
      return admin_web::serve(std::move(listener), web, std::move(shutdown));
    });
  };
}

}  // namespace harbek::server::testing_support
