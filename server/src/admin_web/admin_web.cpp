/*
 * Runs the admin panel's HTTP server, which answers one request on each connection and then closes
 * it. The accept loop judges the peer's address, takes a permit and spawns a coroutine that sets
 * up a plain or TLS stream. The request head then passes the ambiguity and cross-site checks
 * before its body is read and both go to the router. Beside that path, two limiters ration sign-in
 * and recovery attempts with token buckets, each guarding its state with its own mutex. The panel
 * object should come from its create function, which closes interrupted runs and loads the
 * certificate first.
 */
#include "admin_web/admin_web.h"

#include <algorithm>
#include <cassert>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "admin_web/readers.h"
#include "admin_web/routes.h"
#include "admin_web/static_files.h"
#include "config/text.h"
#include "crypto.h"
#include "log.h"
#include "net/deadline.h"
#include "net/request.h"
#include "net/tcp_stream.h"
#include "net/tls_stream.h"
#include "runtime/blocking_pool.h"
#include "runtime/spawn.h"
#include "session/address.h"
#include "state/server_state.h"
#include "store/admin.h"
#include "store/database.h"
#include "store/store.h"

namespace harbek::server::admin_web {
namespace {

namespace asio = boost::asio;
namespace crypto = core::crypto;
using tcp = asio::ip::tcp;
// Errors come back as part of the awaited tuple instead of being thrown.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "harbek_server::admin_web";

// Inline scripts and styles are blocked by this policy, so the pages must keep them in files of
// their own. With form-action 'none' a plain form submit is blocked too, so pages have to send
// their changes from script.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "form-action 'none'; base-uri 'none'; frame-ancestors 'none'";

bool v4_allowed(const asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  if (address.to_uint() == 0) {
    return true;
  }
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xc0) == 64);
}

bool v6_allowed(const asio::ip::address_v6& address) {
  if (address.is_v4_mapped()) {
    return v4_allowed(asio::ip::make_address_v4(asio::ip::v4_mapped, address));
  }
  const auto b = address.to_bytes();
  if (address.is_unspecified() || address.is_loopback()) {
    return true;
  }
  // Unique local fc00::/7 and link-local fe80::/10. A first byte of 0xfd becomes 0xfc under the
  // mask, and fe80 to febf all keep 0x80 in the second byte.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

// Reads exactly `into.size()` bytes: never one past them, since they are all the request owns.
asio::awaitable<bool> read_exactly(http::Stream& stream, std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    auto n = co_await stream.read_some(into.subspan(got));
    // A read of zero bytes means the peer closed early; without this test the loop would never
    // end.
    if (!n || *n == 0) {
      co_return false;
    }
    got += *n;
  }
  co_return true;
}

std::string joined_ip(const PeerAddress& peer) { return http::peer_text(peer); }

// A file body goes out through one buffer of this size, so a connection costs the same whatever the file's
// size.
constexpr std::size_t kFileChunk = 64 * 1024;

// Exactly the size the head announced. A file that shrank since it was opened ends the connection short,
// which the client sees as a body cut off rather than as a whole one.
asio::awaitable<Result<void>> write_file(http::Stream& stream, const FileBody& file) {
  // A small file gets a buffer of just its own size, and an empty one gets no buffer and skips the
  // loop.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file.size())));
  std::uint64_t sent = 0;
  while (sent < file.size()) {
    // Capped by what is left of the announced size, so a file that grew meanwhile still sends no
    // more than its Content-Length. With full reads, 100000 bytes go out as 65536 and then 34464.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file.size() - sent));
    const auto got = co_await file.read(sent, std::span(buffer).first(want));
    if (!got || *got == 0) {
      co_return fail("the file ended before its length");
    }
    // A read may give less than was asked for, so only the bytes it filled are sent and the offset
    // advances by that count.
    const std::span<const std::uint8_t> parts[] = {std::span<const std::uint8_t>(buffer).first(*got)};
    auto written = co_await stream.write(parts);
    if (!written) {
      co_return tl::unexpected(std::move(written.error()));
    }
    sent += *got;
  }
  co_return Result<void>{};
}

// The declared length: a malformed one counts as none, as it always has.
std::uint64_t declared_length(const http::Request& request) {
  if (auto declared = request.header("content-length")) {
    return parse_decimal(config_text::trim(*declared)).value_or(0);
  }
  return 0;
}

// A page of another site, or of another port or subdomain of this one (which SameSite cookies do not keep
// out), can make a signed-in administrator's browser send a form to the panel. Such a request names its
// page's origin in Origin or says where it comes from in Sec-Fetch-Site, and a form cannot declare a JSON
// body without the browser asking the panel first.
constexpr std::string_view kOtherSite = "the admin panel takes changes only from its own pages";

// The fields the cross-site rule and the body reader judge by. A browser sends each once; with two copies
// a proxy in front of the panel may have judged by another one than we would, so none is chosen.
std::optional<Response> ambiguity_refusal(const http::Request& request) {
  if (http::has_conflicting_lengths(request)) {
    return text(400, http::kConflictingLengths);
  }
  for (const std::string_view name : {"Origin", "Sec-Fetch-Site", "Content-Type"}) {
    if (request.header_count(name) > 1) {
      return text(400, "the request has two " + std::string(name) + " fields");
    }
  }
  return std::nullopt;
}

// Returns the refusal to send, or nothing when the request may go on. A request with neither
// header passes the first two tests, so a client that is not a browser has to meet only the JSON
// rule.
std::optional<Response> cross_site_refusal(const http::Request& request, bool secure) {
  // These methods skip every test below, so a route that changes anything must not answer to them.
  if (request.method == "GET" || request.method == "HEAD") {
    return std::nullopt;
  }
  if (auto site = request.header("sec-fetch-site")) {
    const std::string value = http::ascii_lowercase(config_text::trim(*site));
    // The values same-origin and none fall through to the Origin test.
    if (value == "cross-site" || value == "same-site") {
      return text(403, kOtherSite);
    }
  }
  if (auto origin = request.header("origin")) {
    const std::string own = std::string(secure ? "https://" : "http://") +
                            std::string(config_text::trim(request.header("host").value_or("")));
    if (http::ascii_lowercase(config_text::trim(*origin)) != http::ascii_lowercase(own)) {
      return text(403, kOtherSite);
    }
  }
  if (declared_length(request) > 0) {
    const std::string_view type = request.header("content-type").value_or("");
    // Parameters are cut off, so "application/json; charset=utf-8" still counts as JSON. Without a
    // semicolon, find gives npos and substr keeps the whole value.
    const std::string media = http::ascii_lowercase(config_text::trim(type.substr(0, type.find(';'))));
    if (media != "application/json") {
      return text(415, "the body must be JSON, sent as application/json");
    }
  }
  return std::nullopt;
}

}  // namespace

// The panel's seed is a hash of a fixed label and the server's seed, so a server gets the same
// panel keys at each start without storing them. Changing the label would change all of these
// keys.
PanelIdentity PanelIdentity::derive(const ServerIdentity& server) {
  PanelIdentity identity;
  identity.seed = crypto::blake2b256({crypto::text_bytes(kLabel), server.seed});
  identity.sign_pub = crypto::ed25519_public(identity.seed);
  identity.x25519_pub = crypto::ed25519_to_x25519_public(identity.seed);
  return identity;
}

// The seed is left out on purpose, because both private keys follow from it.
std::string PanelIdentity::debug_text() const {
  return "PanelIdentity { sign_pub: " + hex(sign_pub) + ", x25519_pub: " + hex(x25519_pub) + " }";
}

// Sets kKeptSeats aside for remembered addresses and leaves the rest open to others. The
// subtraction is unsigned and happens before the assert, so the limit must be greater than
// kKeptSeats.
LoginLimiter::LoginLimiter(std::size_t most_at_gate) : open_seats_(most_at_gate - kKeptSeats) {
  assert(most_at_gate > kKeptSeats);
}

// Takes no lock itself, so callers must already hold mutex_. The list is searched from end to end,
// which stays cheap because signed_in caps its length.
bool LoginLimiter::remembered(const std::string& key) const {
  return std::find(remembered_.begin(), remembered_.end(), key) != remembered_.end();
}

// A remembered address gets a kept seat while one is free and otherwise competes for an open one.
// Open seats go one to a network key, so a single network cannot fill the gate. The value stored
// in the Seat, a prefix or nothing, tells leave which kind to give back.
std::optional<LoginLimiter::Seat> LoginLimiter::take_seat(const std::string& ip) {
  MutexLock lock(mutex_);
  if (kept_taken_ < kKeptSeats && remembered(address_key(ip))) {
    ++kept_taken_;
    return Seat(*this, std::nullopt);
  }
  std::string prefix = network_key(ip);
  if (seated_.size() >= open_seats_ || seated_.contains(prefix)) {
    return std::nullopt;
  }
  seated_.insert(prefix);
  return Seat(*this, std::move(prefix));
}

// Must run once for each seat taken. A second call without a prefix would free a kept seat that
// someone else holds, or take the count below zero.
void LoginLimiter::leave(const std::optional<std::string>& prefix) {
  MutexLock lock(mutex_);
  if (prefix) {
    seated_.erase(*prefix);
  } else {
    assert(kept_taken_ > 0);
    --kept_taken_;
  }
}

// An attempt needs a token from its address's own bucket and, unless the address is clean or
// remembered, one from the shared failures_ budget. The first slows a single address, the second
// slows many addresses acting together.
LoginLimiter::Admission LoginLimiter::try_take(const std::string& ip, MonoTime now) {
  MutexLock lock(mutex_);
  const std::string key = address_key(ip);
  // An existing bucket keeps its level; only an address without one starts anew.
  auto [entry, created] = buckets_.try_emplace(key, kPerSecond, kBurst, now);
  // An address whose bucket is full has no attempt on record: the admin at a fresh address.
  const bool clean = entry->second.full_at(now);
  // The check for a full bucket has to come before this, since taking a token leaves even a fresh
  // bucket short of full.
  if (!entry->second.try_take(1.0, now)) {
    return {};
  }
  // Spent before the derivation, so attempts admitted at once cannot overrun it.
  Admission admission{true, false};
  // Clean and remembered addresses are let past a drained shared budget, so failures from
  // elsewhere do not lock the administrator out. If their attempt fails, failed charges it
  // afterwards.
  if (!clean && !remembered(key)) {
    // The address's own token stays spent even when the shared budget refuses.
    if (!failures_.try_take(1.0, now)) {
      return {};
    }
    admission.spent_budget = true;
  }
  // A full bucket behaves like a newly made one, so dropping it forgets no attempt. The scan waits
  // for the map to pass kPruneAbove, which spares most calls its cost.
  if (buckets_.size() > kPruneAbove) {
    std::erase_if(buckets_, [now](const auto& kept) { return kept.second.full_at(now); });
  }
  return admission;
}

// Charges a failed attempt to the shared budget unless try_take already did, so it is not counted
// twice. The result is ignored because the attempt is already over and an empty budget has nothing
// more to give.
void LoginLimiter::failed(const Admission& attempt, MonoTime now) {
  if (attempt.spent_budget) {
    return;
  }
  MutexLock lock(mutex_);
  (void)failures_.try_take(1.0, now);
}

// Dropping the bucket makes the address clean again for its next attempt. The older entry is
// removed before the key goes to the front, so the list holds no duplicates and, once over
// kRemembered, loses the address whose last sign-in is the oldest.
void LoginLimiter::signed_in(const std::string& ip) {
  MutexLock lock(mutex_);
  std::string key = address_key(ip);
  buckets_.erase(key);
  std::erase(remembered_, key);
  remembered_.push_front(std::move(key));
  if (remembered_.size() > kRemembered) {
    remembered_.pop_back();
  }
}

std::size_t LoginLimiter::size() const {
  MutexLock lock(mutex_);
  return buckets_.size();
}

bool RecoveryLimit::try_take(const std::array<std::uint8_t, 32>& key, MonoTime now) {
  MutexLock lock(mutex_);
  // Pruning comes before the lookup here. Done between the lookup and the take, it could erase the
  // new, still full bucket that entry points to.
  if (buckets_.size() > kPruneAbove) {
    std::erase_if(buckets_, [now](const auto& kept) { return kept.second.full_at(now); });
  }
  auto [entry, created] = buckets_.try_emplace(key, kPerSecond, kBurst, now);
  return entry->second.try_take(1.0, now);
}

std::size_t RecoveryLimit::size() const {
  MutexLock lock(mutex_);
  return buckets_.size();
}

// Keeps only the verifier from the derivation and passes a failure on by its message. This is the
// default when the options bring no derive function.
Result<Verifier> argon2_verifier(std::string_view password, const Salt& salt) {
  auto derived = crypto::PasswordDerivation::from_password(crypto::text_bytes(password), salt);
  if (!derived) {
    return fail(derived.error().message());
  }
  return derived->verifier;
}

// An empty derive falls back to argon2_verifier and an empty peer_check to peer_allowed, so both
// members can be called without a test.
AdminWeb::AdminWeb(std::shared_ptr<ServerState> state, AdminWebSection section, tls::ServerConfig tls,
                   PanelIdentity identity, Options options)
    : state_(std::move(state)),
      config_(std::move(section)),
      tls_(std::move(tls)),
      identity_(identity),
      limits_(options.limits),
      derive_(options.derive ? std::move(options.derive) : DeriveVerifier(argon2_verifier)),
      limiter_(options.limits.logins_at_gate),
      runner_(options.runner),
      peer_check_(options.peer_check ? std::move(options.peer_check)
                                     : std::function<bool(std::string_view)>(peer_allowed)) {}

bool AdminWeb::admits(std::string_view ip) const { return peer_check_(ip); }

// A failed recovery is only logged and the panel still starts. A certificate that fails to load
// ends creation instead, so a panel configured for TLS does not fall back to plain HTTP.
asio::awaitable<Result<std::shared_ptr<AdminWeb>>> AdminWeb::create(std::shared_ptr<ServerState> state,
                                                                    AdminWebSection section, Options options) {
  // Runs still marked in flight at this point were cut off by a restart, so they are closed before
  // this panel begins to serve.
  auto recover = [now = now_ms()](Store& store) { return store.admin().admin_server_recover_in_flight(now); };
  auto recovered = co_await state->db().run(std::move(recover));
  if (!recovered) {
    log::warn(kTarget, "could not close interrupted server runs", {{"error", error_text(recovered.error())}});
  } else if (*recovered > 0) {
    log::warn(kTarget, "closed the server runs a restart interrupted", {{"runs", *recovered}});
  }

  // Stays empty when no certificate paths are configured, and serve_connection then speaks plain
  // HTTP.
  tls::ServerConfig tls;
  if (auto paths = section.tls_paths()) {
    auto load = [paths = *paths] { return tls::load_pair(paths.first, paths.second); };
    // Reading the files can block, so it is done on the blocking pool while this coroutine waits.
    auto loaded = co_await state->blocking_pool().run(std::move(load));
    if (!loaded) {
      co_return tl::unexpected(std::move(loaded.error()).context("loading the [admin_web] certificate"));
    }
    tls = std::move(loaded->server_config);
    log::info(kTarget, "admin panel serving TLS", {{"certificate", paths->first}});
  }

  PanelIdentity identity = PanelIdentity::derive(state->identity());
  co_return std::make_shared<AdminWeb>(std::move(state), std::move(section), std::move(tls), identity,
                                       std::move(options));
}

// Takes a literal address only: a host name or malformed text fails to parse and is refused, with
// no lookup.
bool peer_allowed(std::string_view ip) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(ip), ec);
  if (ec) {
    return false;
  }
  return address.is_v4() ? v4_allowed(address.to_v4()) : v6_allowed(address.to_v6());
}

std::string response_head(const Response& response) {
  std::string head;
  head.reserve(512);
  head.append("HTTP/1.1 ").append(response.status).append("\r\n");
  head.append("Content-Type: ").append(response.content_type).append("\r\n");
  // A file's size takes precedence over the body's. A response with a file must leave its body
  // empty, because write_response sends both and the announced length would be too short.
  const std::uint64_t length = response.file ? response.file->size() : response.body.size();
  head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  head.append("Connection: close\r\n");
  head.append("X-Content-Type-Options: nosniff\r\n");
  head.append("Referrer-Policy: no-referrer\r\n");
  head.append("X-Frame-Options: DENY\r\n");
  head.append("Content-Security-Policy: ").append(kPolicy).append("\r\n");
  // Answers are not cached unless the handler says otherwise. The name is compared exactly, so a
  // handler must spell it "Cache-Control", or its field would go out beside no-store.
  const bool own_cache_control = std::any_of(response.headers.begin(), response.headers.end(),
                                             [](const auto& h) { return h.first == "Cache-Control"; });
  if (!own_cache_control) {
    head.append("Cache-Control: no-store\r\n");
  }
  // Names and values are written as they stand, so they must not contain line breaks.
  for (const auto& [name, value] : response.headers) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

// A HEAD request gets the same head, including the full Content-Length, but no body or file. When
// a write fails the function returns before the shutdown, so the stream is not ended in the
// orderly way.
asio::awaitable<Result<void>> write_response(http::Stream& stream, const Response& response, bool head_only) {
  const std::string head = response_head(response);
  const std::span<const std::uint8_t> head_bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  const std::span<const std::uint8_t> parts[] = {head_bytes, head_only ? std::span<const std::uint8_t>()
                                                                       : std::span<const std::uint8_t>(response.body)};
  auto written = co_await stream.write(parts);
  if (!written) {
    co_return tl::unexpected(std::move(written.error()).context("writing the answer"));
  }
  if (response.file && !head_only) {
    auto streamed = co_await write_file(stream, *response.file);
    if (!streamed) {
      co_return tl::unexpected(std::move(streamed.error()).context("writing the answer"));
    }
  }
  co_await stream.shutdown();
  co_return Result<void>{};
}

asio::awaitable<tl::expected<std::vector<std::uint8_t>, Response>> read_body(http::Stream& stream,
                                                                             const http::Request& request,
                                                                             std::chrono::milliseconds limit) {
  const std::uint64_t length = declared_length(request);
  // Checked before the vector is allocated, so a large declared length alone cannot make the panel
  // reserve that memory.
  if (length > kMaxPanelBody) {
    co_return tl::unexpected(text(413, "body too large"));
  }
  // A chunked body that declares no length would otherwise be taken for an empty one.
  if (auto coding = request.header("transfer-encoding");
      coding && http::ascii_lowercase(*coding).find("chunked") != std::string::npos) {
    co_return tl::unexpected(text(411, "a content-length is required"));
  }
  std::vector<std::uint8_t> body(length);
  if (length == 0) {
    co_return body;
  }
  // There are two results to test: the outer one is missing when time ran out, and the inner one
  // is false when the stream ended early. Both get the same answer.
  auto read = co_await net::within(limit, read_exactly(stream, body));
  if (!read || !*read) {
    co_return tl::unexpected(text(400, "short body"));
  }
  co_return body;
}

// Both header checks run before the body is read, so a request they refuse costs no wait for its
// body. A refusal is written through the same path as a normal answer, and HEAD is respected once
// the method is known.
asio::awaitable<Result<void>> handle_io(AdminWeb& web, http::Stream& stream, PeerAddress peer) {
  auto head = co_await net::within(web.limits().head, http::read_request(stream));
  // A head that timed out or could not be read ends the connection quietly, since there is no
  // request to answer.
  if (!head || !*head) {
    co_return Result<void>{};
  }
  if (const auto* refused = std::get_if<http::RefusedHead>(&**head)) {
    const Response bad = text(400, refused->reason);
    co_return co_await write_response(stream, bad, false);
  }
  if (!std::holds_alternative<http::Request>(**head)) {
    co_return Result<void>{};
  }
  // This refers into head, which therefore has to stay alive and unchanged until the answer is
  // written.
  const http::Request& request = std::get<http::Request>(**head);
  const bool head_only = request.method == "HEAD";
  if (auto refused = ambiguity_refusal(request)) {
    co_return co_await write_response(stream, *refused, head_only);
  }
  if (auto refused = cross_site_refusal(request, web.secure())) {
    co_return co_await write_response(stream, *refused, head_only);
  }
  auto body = co_await read_body(stream, request, web.limits().body);
  if (!body) {
    co_return co_await write_response(stream, body.error(), head_only);
  }
  const Response answer = co_await route(web, peer, request, *body);
  co_return co_await write_response(stream, answer, head_only);
}

// Sends a fixed answer without reading the request or taking a permit. Errors are ignored because
// the socket is closed next in either case.
asio::awaitable<void> refuse_busy(tcp::socket socket) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kBusyAnswer.data(), kBusyAnswer.size()), kTuple);
  (void)n;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// The permit is not used in the body. It sits in the coroutine's frame so that it lasts as long as
// the connection, whichever return is taken; web is shared for the same reason.
asio::awaitable<void> serve_connection([[maybe_unused]] http::Permit permit, tcp::socket socket, PeerAddress peer,
                                       std::shared_ptr<AdminWeb> web) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::unique_ptr<http::Stream> stream;
  if (web->tls()) {
    // The handshake has a time limit of its own, so a peer that connects and stays silent cannot
    // hold its permit for long.
    auto shaken = co_await net::within(web->limits().handshake, http::tls_accept(std::move(socket), web->tls()));
    // Running out of time ends the connection without a log line, unlike the failed handshake
    // below.
    if (!shaken) {
      co_return;
    }
    if (!*shaken) {
      log::debug(kTarget, "admin panel TLS handshake failed",
                 {{"error", shaken->error().message()}, {"peer", [&] { return joined_ip(peer); }}});
      co_return;
    }
    stream = std::move(**shaken);
  } else {
    stream = http::make_tcp_stream(std::move(socket));
  }
  auto served = co_await handle_io(*web, *stream, peer);
  if (!served) {
    log::debug(kTarget, "admin panel connection ended",
               {{"error", [&] { return error_text(served.error()); }}, {"peer", [&] { return joined_ip(peer); }}});
  }
}

// Runs until accept_next gives no more connections, then closes the listener. Connections already
// spawned are not waited for; each goes on with its own share of web.
asio::awaitable<void> serve(tcp::acceptor listener, std::shared_ptr<AdminWeb> web, WatchFlag::Watcher shutdown) {
  const auto executor = co_await asio::this_coro::executor;
  const auto pool = std::make_shared<http::PermitPool>(web->limits().connections);
  while (auto accepted =
             co_await http::accept_next(listener, shutdown, web->limits().accept_pause, kTarget, "admin panel accept failed")) {
    // Judged before a permit is taken, so peers that may not use the panel cannot hold the slots of those
    // who may, nor make it run a handshake for them.
    if (const PeerAddress peer = http::peer_address(accepted->endpoint); !web->admits(peer.ip)) {
      log::warn(kTarget, "admin panel refused a connection from a non-private address",
                {{"peer", [&] { return joined_ip(peer); }}});
      continue;
    }
    // Taking a permit does not wait, so a full pool leads to a refusal at once and the loop stays
    // free to accept.
    auto permit = http::Permit::try_take(pool);
    if (!permit && web->secure()) {
      // The raw answer would reach a TLS client as garbage, and a handshake is what the limit saves.
      continue;
    }
    if (!permit) {
      spawn_on_strand(executor, refuse_busy(std::move(accepted->socket)), asio::detached);
      continue;
    }
    // The socket is moved and the endpoint read within one call. They are separate members, so the
    // order in which the arguments are evaluated does not matter.
    spawn_on_strand(
        executor,
        serve_connection(std::move(*permit), std::move(accepted->socket), http::peer_address(accepted->endpoint), web),
        asio::detached);
  }
  boost::system::error_code ignored;
  listener.close(ignored);
}

}  // namespace harbek::server::admin_web
