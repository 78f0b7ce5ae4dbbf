/*
 * Signs the admin in to the panel and keeps the session that follows. A login passes the limiter,
 * takes a seat, derives a verifier on the blocking pool and compares it with the server's; only
 * then is a random token made, whose SHA-256 goes to the store while the token itself goes to the
 * browser in a cookie. Later requests come back the other way: authorise takes the token out of
 * the cookie, hashes it and looks the hash up. Logout ends the stored session first and clears the
 * cookie after.
 */
#include "admin_web/login.h"

#include <nlohmann/json.hpp>

#include "admin_web/overview.h"
#include "admin_web/readers.h"
#include "config/text.h"
#include "crypto.h"
#include "log.h"
#include "net/request.h"
#include "runtime/blocking_pool.h"
#include "state/server_state.h"
#include "store/admin.h"
#include "store/database.h"
#include "store/store.h"

namespace harbek::server::admin_web {
namespace {

namespace crypto = core::crypto;
using json = nlohmann::json;
constexpr std::string_view kTarget = "harbek_server::admin_web";

constexpr std::string_view kCookieAttributes = "; Path=/; HttpOnly; SameSite=Strict; Max-Age=";

// The length is checked before the loop, so its indexing cannot run past the text. Each pair of
// digits makes one byte: "a3" gives 10 * 16 + 3 = 163.
std::optional<std::array<std::uint8_t, 32>> token_of_hex(std::string_view text) {
  std::array<std::uint8_t, 32> token{};
  if (text.size() != token.size() * 2) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < token.size(); ++i) {
    const int high = config_text::hex_digit(text[2 * i]);
    const int low = config_text::hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    token[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return token;
}

// The derivation runs on the blocking pool behind the panel's one gate, so the panel never holds more than
// one of the pool's threads nor more than one derivation's memory.
boost::asio::awaitable<Result<Verifier>> derive_in_turn(AdminWeb& web, std::string password, Salt salt,
                                                        FifoGate::Turn turn) {
  // The pass stays in the coroutine's frame until the derivation has finished. Dropped any
  // earlier, it would let a second derivation start beside this one.
  auto pass = co_await web.derivation_gate().enter(turn);
  auto derive = [derive = web.derive(), password = std::move(password), salt] { return derive(password, salt); };
  co_return co_await web.state().blocking_pool().run(std::move(derive));
}

}  // namespace

bool login_possible(const AdminWeb& web) { return web.state().admin_enabled(); }

std::string session_cookie(std::string_view token_hex, std::uint64_t max_age_s, bool secure) {
  std::string cookie = std::string(kCookieName) + "=" + std::string(token_hex) + std::string(kCookieAttributes) +
                       std::to_string(max_age_s);
  if (secure) {
    cookie += "; Secure";
  }
  return cookie;
}

// Max-Age=0 makes the browser drop the cookie at once. The name and path must match those of the
// cookie that was set, or the browser would keep the old one; going through session_cookie ensures
// that.
std::string clear_cookie(bool secure) { return session_cookie("", 0, secure); }

std::optional<std::array<std::uint8_t, 32>> cookie_token(const http::Request& request) {
  const auto header = request.header("cookie");
  if (!header) {
    return std::nullopt;
  }
  std::string_view rest = *header;
  while (true) {
    const auto semicolon = rest.find(';');
    // Without a semicolon this takes all that is left, so the last piece is examined like the
    // others before the loop ends.
    const std::string_view piece = config_text::trim(rest.substr(0, semicolon));
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos && config_text::trim(piece.substr(0, equals)) == kCookieName) {
      return token_of_hex(config_text::trim(piece.substr(equals + 1)));
    }
    if (semicolon == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(semicolon + 1);
  }
}

boost::asio::awaitable<std::optional<PanelSession>> authorise(AdminWeb& web, const http::Request& request) {
  const auto token = cookie_token(request);
  if (!token) {
    co_return std::nullopt;
  }
  // Login stores sessions under the token's SHA-256, so the lookup hashes the same way and the raw
  // token never reaches the store.
  const auto hash = crypto::sha256({*token});
  auto find = [hash, now = now_ms()](Store& store) { return store.admin().admin_session_live(hash, now); };
  auto live = co_await web.state().db().run(std::move(find));
  // The outer result is a database failure, the inner one a session that is not live. Both leave
  // the request signed out; only the failure is logged.
  if (!live) {
    log::warn(kTarget, "admin panel could not read the session table", {{"error", error_text(live.error())}});
    co_return std::nullopt;
  }
  if (!*live) {
    co_return std::nullopt;
  }
  co_return PanelSession{hash, **live};
}

boost::asio::awaitable<Response> login(const Call& call) {
  AdminWeb& web = call.web;
  if (!login_possible(web)) {
    co_return text(409, "this server has no admin password; set one with harbek-server admin-passwd");
  }
  const std::string& ip = call.peer.ip;
  LoginLimiter& limiter = web.login_limiter();
  const LoginLimiter::Admission admission = limiter.try_take(ip, web.state().clock().now());
  if (!admission) {
    co_return text(429, "too many attempts; wait and try again");
  }
  auto password = json_str(call.body, "password");
  if (!password) {
    co_return text(400, password.error());
  }
  // An absent password is refused here along with an overlong one; 512 bytes still pass, 513 do
  // not.
  if (!*password || (*password)->size() > kMaxPasswordBytes) {
    co_return text(400, "a password is required");
  }
  // The verifier the server runs with: one changed over the control plane counts from that moment. Its
  // salt is the one the control plane's admin proof derives with.
  const auto server_salt = web.state().config().server_salt();
  if (!server_salt) {
    co_return internal(Error(server_salt.error()).context("reading the server salt"));
  }
  const auto verifier = web.state().admin_verifier();
  if (!verifier) {
    co_return internal(Error(verifier.error()).context("reading the admin verifier"));
  }
  // Turned away at the gate costs what a wrong password costs, or a flood could try again for nothing
  // and keep every seat.
  auto seat = limiter.take_seat(ip);
  if (!seat) {
    limiter.failed(admission, web.state().clock().now());
    co_return text(429, "too many logins are waiting; try again shortly");
  }
  const auto turn = seat->kept() ? FifoGate::Turn::first : FifoGate::Turn::in_order;
  auto derived = co_await derive_in_turn(web, std::move(**password), Config::admin_salt_for(*server_salt), turn);
  // The seat is given back as soon as the derivation ends, so it is not held during the database
  // work below.
  seat.reset();
  // A derivation that could not run says nothing about the password, so it is not reported to the
  // limiter as a failed attempt.
  if (!derived) {
    co_return text(500, "the password could not be checked");
  }
  if (!crypto::constant_time_eq(*derived, *verifier)) {
    limiter.failed(admission, web.state().clock().now());
    log::warn(kTarget, "admin panel login failed", {{"peer", ip}});
    co_return text(401, "that password is not right");
  }
  limiter.signed_in(ip);

  const auto token = crypto::random_32();
  const std::uint64_t lifetime_ms = web.config().session_ms();
  // The session and its audit entry are written in one database job, and the entry only once the
  // session exists. The closure holds copies of the hash and the address, not the token.
  auto open = [hash = crypto::sha256({token}), ip, now = now_ms(), lifetime_ms](Store& store) {
    auto expires_at = store.admin().admin_session_create(hash, ip, now, lifetime_ms);
    if (expires_at) {
      audit_quietly(store, "admin_login", "panel login from " + ip, now);
    }
    return expires_at;
  };
  auto expires_at = co_await web.state().db().run(std::move(open));
  if (!expires_at) {
    co_return internal(expires_at.error());
  }
  log::info(kTarget, "admin panel login", {{"peer", ip}});
  Response answer = json_ok(json{{"expires_at", *expires_at}, {"ok", true}});
  // The lifetime is in milliseconds and Max-Age in seconds; the division rounds down, so 90500 ms
  // gives 90.
  answer.headers.emplace_back("Set-Cookie", session_cookie(hex(token), lifetime_ms / 1000, web.secure()));
  co_return answer;
}

boost::asio::awaitable<Response> logout(const Call& call) {
  AdminWeb& web = call.web;
  auto end = [hash = call.session.token_hash, ip = call.peer.ip](Store& store) -> Result<void> {
    auto ended = store.admin().admin_session_end(hash);
    if (!ended) {
      return tl::unexpected(std::move(ended.error()));
    }
    audit_quietly(store, "admin_logout", "panel logout from " + ip, now_ms());
    return {};
  };
  auto ended = co_await web.state().db().run(std::move(end));
  // When the session could not be ended, the cookie is left alone, so the browser does not look
  // signed out while the session is still live.
  if (!ended) {
    co_return internal(ended.error());
  }
  Response answer = json_ok(json{{"ok", true}});
  answer.headers.emplace_back("Set-Cookie", clear_cookie(web.secure()));
  co_return answer;
}

boost::asio::awaitable<Response> me(const Call& call) {
  co_return json_ok(json{{"expires_at", call.session.expires_at}, {"ok", true}, {"server", server_summary(call.web)}});
}

}  // namespace harbek::server::admin_web
