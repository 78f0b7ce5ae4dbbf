#pragma once

// A hub's admin panel in process, asked through its route table as a connection would ask it, with the
// real Argon2id behind its derivation gate; and the control-plane PING that shows how late the hub's
// network thread runs meanwhile.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/routes.h"
#include "frame/frame.h"
#include "handlers/session_frames.h"
#include "net/request.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/store.h"

namespace harbek::bench {

inline constexpr std::string_view kPanelPassword = "bench password";

struct Panel {
  std::shared_ptr<server::ServerState> state;
  std::shared_ptr<server::admin_web::AdminWeb> web;
  std::shared_ptr<server::Store> store;
};

// A hub with its panel over `given`, or over a fresh in-memory store; `adjust` changes the configuration first.
inline Panel make_panel(const std::function<void(server::Config&)>& adjust = {},
                        std::shared_ptr<server::Store> given = nullptr) {
  namespace asio = boost::asio;
  server::Config config = server::Config::defaults();
  config.hub.enabled = true;
  config.admin_web.enabled = true;
  if (adjust) {
    adjust(config);
  }
  if (!config.set_admin_password(kPanelPassword, server::admin_web::argon2_verifier)) {
    std::abort();
  }
  auto store = given ? harbek::Result<std::shared_ptr<server::Store>>(given) : server::Store::in_memory(5000);
  if (!store) {
    std::abort();
  }
  auto state = server::ServerState::create(config, server::ServerIdentity::generate(), std::nullopt, *store).first;
  asio::io_context io;
  std::shared_ptr<server::admin_web::AdminWeb> web;
  auto build = [&]() -> asio::awaitable<void> {
    auto built = co_await server::admin_web::AdminWeb::create(state, config.admin_web);
    web = built ? *built : nullptr;
  };
  asio::co_spawn(io, build(), asio::detached);
  io.run();
  if (!web) {
    std::abort();
  }
  return Panel{state, web, *store};
}

// One request through the route table from `ip`; `head` is the request line and headers, each line ended.
inline boost::asio::awaitable<server::admin_web::Response> ask(server::admin_web::AdminWeb& web, std::string head,
                                                               std::string body, std::string ip) {
  auto request = server::http::parse_request_head(head + "\r\n");
  if (!request) {
    std::abort();
  }
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  const server::PeerAddress peer{std::move(ip), 1};
  co_return co_await server::admin_web::route(web, peer, *request, bytes);
}

inline std::string login_body() { return R"({"password":")" + std::string(kPanelPassword) + "\"}"; }

inline std::string cookie_of(const server::admin_web::Response& r) {
  for (const auto& [name, value] : r.headers) {
    if (name == "Set-Cookie") {
      return value.substr(0, value.find(';'));
    }
  }
  std::abort();
}

// The cookie of one login from 127.0.0.1, made before any measuring.
inline std::string signed_in(Panel& panel) {
  namespace asio = boost::asio;
  std::string cookie;
  asio::io_context io(1);
  auto first = [&]() -> asio::awaitable<void> {
    cookie = cookie_of(co_await ask(*panel.web, "POST /api/admin/login HTTP/1.1\r\n", login_body(), "127.0.0.1"));
  };
  asio::co_spawn(io, first(), asio::detached);
  io.run();
  return cookie;
}

// Repeats `probe` every `period` until `done`, noting how late each finished after it was due.
template <class Probe>
boost::asio::awaitable<void> every(std::chrono::milliseconds period, const std::atomic<bool>& done,
                                   std::vector<double>& late_us, Probe probe) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done) {
    timer.expires_after(period);
    const auto due = timer.expiry();
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await probe();
    late_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - due).count());
  }
}

inline boost::asio::awaitable<void> ping_once(server::ServerState& state, std::shared_ptr<server::Session> session) {
  const core::Ping ping{7};
  (void)co_await server::handlers::handle_ping(state, session, ping);
  (void)session->take_outgoing();
}

// An authenticated session of `user` to send PINGs on.
inline std::shared_ptr<server::Session> ping_session(server::ServerState& state, std::uint32_t user) {
  auto session =
      std::make_shared<server::Session>(state.sessions().take_id(), server::PeerAddress{"127.0.0.1", 3}, state.clock());
  session->with([user](server::SessionState& s) {
    s.phase = server::Phase::Authenticated;
    s.user_id = user;
    s.role = 2;
  });
  return session;
}

}  // namespace harbek::bench
