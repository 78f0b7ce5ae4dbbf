/*
 * Turns a parsed request into an answer and writes it to the stream. serve_request is the way in:
 * it gives an attachment fetch the stream itself, and for the rest takes a finished Answer from
 * route, picks cache and cross-origin headers by path and origin, writes and shuts down. route
 * chooses by method and path, with static files as the fallback for reads and a 405 for the rest.
 * Handlers that need the database pass a lambda to state.db().run and build their JSON by hand
 * from the values it returns.
 */
#include "web/routes.h"

#include <utility>

#include "config/text.h"
#include "crypto.h"
#include "limits/limits.h"
#include "log.h"
#include "media/streaming.h"
#include "net/upgrade.h"
#include "people/accounts.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/services.h"
#include "state/sessions.h"
#include "store/accounts.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/email.h"
#include "store/rows.h"
#include "store/users.h"
#include "web/attach_fetch.h"
#include "web/favicons.h"
#include "web/pages.h"
#include "web/recovery.h"
#include "web/relay_dm.h"
#include "web/static_files.h"
#include "web/voice_clip.h"

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "harbek_server::http";
constexpr std::string_view kProfilePrefix = "/api/profile/";
constexpr std::string_view kNotAllowed = "only GET, HEAD and the documented POST routes are served\n";
constexpr std::string_view kTokenWanted =
    "this route answers for the caller's own session: send the session media token from AUTH_OK field 3 as ?token= or "
    "as an Authorization: Bearer header";
// The control protocol version this server speaks.
constexpr int kProto = 1;

// std::to_string would turn a bool into 1 or 0, which JSON reads as numbers.
const char* json_bool(bool value) { return value ? "true" : "false"; }

Answer plain_answer(std::string_view status, std::string_view text) {
  const auto bytes = as_bytes(text);
  return Answer{std::string(status), std::string(kPlainText), {bytes.begin(), bytes.end()}};
}

Answer html_answer(std::string page) {
  return Answer{"200 OK", "text/html; charset=utf-8", {page.begin(), page.end()}};
}

// The HTTP status and the code in the body are independent: email_state_json refuses with code 3
// under a 200 OK.
Answer refusal(std::string_view status, std::uint64_t code, std::string_view detail) {
  return json_answer(status, json_error_body(code, detail));
}

// The screen-share capability, or "null".
std::string stream_json(const ServerState& state) {
  // info_json writes the "stream" key either way, so a server without the capability shows null
  // rather than lacking the key.
  const auto offer = streaming::capability(state);
  if (!offer) {
    return "null";
  }
  return "{\"quality_max\":" + json_string(offer->quality_max) +
         ",\"max_shares\":" + std::to_string(offer->max_shares) + "}";
}

// Surrounding whitespace is dropped before decoding. Exactly 32 bytes are wanted, which is 64 hex
// digits: 62 digits decode to 31 bytes and give none. That test also keeps the copy below within
// the array.
std::optional<std::array<std::uint8_t, 32>> key_from_hex(std::string_view text) {
  const std::string_view trimmed = core::limits::trim_unicode_whitespace(text);
  auto bytes = config_text::hex_decode(trimmed);
  if (!bytes || bytes->size() != 32) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The session token an e-mail state request names, as sent.
std::optional<std::string_view> session_token_text(const Request& request) {
  // The query wins: once a token parameter is there, the header is not looked at, even if the
  // parameter turns out to match no session. The result is a view, so the request has to outlive
  // its use.
  if (auto query = request.query_param("token")) {
    return query;
  }
  const auto authorization = request.header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization && authorization->starts_with(kBearer)) {
    return authorization->substr(kBearer.size());
  }
  return std::nullopt;
}

// Carries both look-ups back from a single store job. The user member keeps three cases apart: an
// error becomes a 500, an empty optional a 404, and a record the profile.
struct ProfileRead {
  Result<std::optional<UserRecord>> user;
  std::string username;
};

}  // namespace

// Copies the bytes and does not check them, so the caller must pass finished JSON, or nothing at
// all as the OPTIONS answer does.
Answer json_answer(std::string_view status, std::string body) {
  return Answer{std::string(status), std::string(json_type()), {body.begin(), body.end()}};
}

std::string info_json(const ServerState& state) {
  const Config& config = state.config();
  const EmailAvailability email = state.email_availability();
  // The name is free text and needs json_string for quoting and escapes. The hex id below cannot
  // contain a character that needs escaping, so plain quotes do.
  std::string out = "{\"name\":" + json_string(config.name);
  out += ",\"server_id\":\"" + core::crypto::to_hex(state.identity().server_id) + "\"";
  out += ",\"identity_fingerprint\":\"" + core::crypto::format_fingerprint(state.identity().fingerprint) + "\"";
  // Without TLS the key is left out altogether, not set to null.
  if (state.tls()) {
    out += ",\"certificate_fingerprint\":\"" + state.tls()->cert_sha256_hex + "\"";
  }
  out += ",\"email_enabled\":";
  out += json_bool(email.enabled);
  out += ",\"email_mode\":";
  // This is the configured mode only. It can say "recovery" while recovery_enabled below is false,
  // because that one also needs mail to be usable.
  out += config.email.mode_is_recovery() ? "\"recovery\"" : "\"verify-only\"";
  out += ",\"email_usable\":";
  out += json_bool(email.usable);
  out += ",\"recovery_enabled\":";
  out += json_bool(email.recovery && email.usable);
  out += ",\"og_limit\":" + std::to_string(config.badges.og_limit);
  out += ",\"proto\":" + std::to_string(kProto);
  out += ",\"voice\":true,\"join_password\":";
  out += json_bool(config.join.enabled);
  out += ",\"auto_share_keys\":";
  out += json_bool(config.auto_share_keys);
  out += ",\"stream\":" + stream_json(state) + "}";
  return out;
}

asio::awaitable<Answer> health_json(ServerState& state) {
  // Counting the channels doubles as the health test: if the store cannot answer, the caller gets
  // a 500 instead of "ok".
  auto count = co_await state.db().run([](Store& store) { return store.channels().channel_count(); });
  if (!count) {
    co_return refusal("500 Internal Server Error", 8,
                      "the server could not read its own state: " + count.error().message());
  }
  std::string out = "{\"status\":\"ok\",\"server_id\":\"" + core::crypto::to_hex(state.identity().server_id) + "\"";
  out += ",\"proto\":" + std::to_string(kProto);
  out += ",\"uptime_s\":" + std::to_string(state.uptime_s());
  out += ",\"channels\":" + std::to_string(*count);
  out += ",\"clients\":" + std::to_string(state.sessions().client_count());
  // Present only when the hub is on; a reader has to take a missing key as off.
  if (state.config().hub.enabled) {
    out += ",\"hub\":true";
  }
  out += "}";
  co_return json_answer("200 OK", std::move(out));
}

asio::awaitable<Answer> profile_json(ServerState& state, std::string_view key_text) {
  // The same status and text as for an unknown key, so the answer does not tell a disabled hub
  // from a missing profile.
  if (!state.config().hub.enabled) {
    co_return refusal("404 Not Found", 6, "no such profile");
  }
  const auto key = key_from_hex(key_text);
  if (!key) {
    co_return refusal("400 Bad Request", 8, "a profile is asked for by key");
  }
  // The key is captured by value because the lambda runs as a store job. Both look-ups sit in it,
  // so one trip to the store is enough.
  auto lookup = [key = *key](Store& store) {
    ProfileRead read{store.users().user_by_ed25519(key), {}};
    if (read.user && *read.user) {
      // A missing or unreadable account leaves the login name empty.
      if (auto account = store.accounts().account_for_user((*read.user)->id); account && *account) {
        read.username = std::move(**account);
      }
    }
    return read;
  };
  ProfileRead read = co_await state.db().run(std::move(lookup));
  // The error has to be ruled out before the optional inside is read; the next test then separates
  // nobody found from a record.
  if (!read.user) {
    log::warn(kTarget, "a profile lookup failed", {{"error", read.user.error().message()}});
    co_return refusal("500 Internal Server Error", 8, "the lookup failed");
  }
  if (!*read.user) {
    co_return refusal("404 Not Found", 6, "no such profile");
  }
  const UserRecord& user = **read.user;
  // Keys in byte order, as a client that sorts them expects.
  std::string out = "{\"display_name\":" + json_string(user.display_name);
  // A new key goes in at its sorted place, not at the end: "status" would belong between
  // member_since and username.
  out += ",\"member_since\":" + std::to_string(user.created_at);
  out += ",\"username\":" + json_string(read.username);
  out += ",\"voice_name\":" + (user.voice_name ? json_string(*user.voice_name) : std::string("null")) + "}";
  co_return json_answer("200 OK", std::move(out));
}

asio::awaitable<Answer> email_state_json(ServerState& state, const Request& request) {
  const auto text = session_token_text(request);
  // Each step passes its emptiness on, so a missing token, an unreadable one and one without a
  // live session all reach the same refusal.
  const auto token = text ? accounts::token_from_link_part(*text) : std::nullopt;
  const auto session = token ? state.sessions().by_media_token(*token) : nullptr;
  if (!session) {
    co_return refusal("200 OK", 3, kTokenWanted);
  }
  // A session can be found by its token and still have no user, so this needs its own test before
  // the store is asked.
  const auto user = session->user_id();
  if (!user) {
    co_return refusal("200 OK", 3, "that session is not authenticated");
  }
  const EmailAvailability email = state.email_availability();
  auto read = [user = *user](Store& store) { return store.email().user_email(user); };
  auto row = co_await state.db().run(std::move(read));
  // Applies when there is no address on record: with usable mail that is "unset", otherwise
  // "disabled". A stored address overrides it, so a verified user still sees "verified" while mail
  // is unusable.
  std::string_view kind = email.usable ? "unset" : "disabled";
  std::string hint;
  if (row && *row) {
    kind = (*row)->verified_at ? "verified" : "pending";
    hint = (*row)->hint;
  }
  std::string out = "{\"state\":\"" + std::string(kind) + "\",\"hint\":" + json_string(hint);
  // The key appears only when there is a reason to give, and it can accompany any of the states.
  if (email.refusal) {
    out += ",\"detail\":" + json_string(*email.refusal);
  }
  out += "}";
  co_return json_answer("200 OK", std::move(out));
}

// Holds the shared state for the whole coroutine, which keeps the plain references given to the
// handlers valid while they are suspended. dm_relay gets the pointer itself, because its store job
// keeps a copy.
asio::awaitable<Answer> route(std::shared_ptr<ServerState> state, const Request& request,
                              std::span<const std::uint8_t> body, PeerAddress peer) {
  // Makes "get" match as "GET" does; serve_request ignores case for the attachment fetch in the
  // same way.
  const std::string method = ascii_uppercase(request.method);
  const std::string_view path = request.path();
  const bool reading = method == "GET" || method == "HEAD";

  // What follows the prefix is the key: "/api/profile/ab" passes on "ab", which profile_json
  // refuses as too short.
  if (reading && path.starts_with(kProfilePrefix)) {
    co_return co_await profile_json(*state, path.substr(kProfilePrefix.size()));
  }
  if (reading) {
    if (path == "/join" || path == "/join/") {
      co_return html_answer(join_page(*state));
    }
    if (path == "/health") {
      co_return co_await health_json(*state);
    }
    if (path == "/verify") {
      co_return html_answer(verify_page(*state, request));
    }
    if (path == "/recover") {
      co_return html_answer(recover_page(*state, request));
    }
    if (path == "/api/info") {
      co_return json_answer("200 OK", info_json(*state));
    }
    if (path == "/favicon.ico") {
      co_return Answer{"200 OK", "image/x-icon", favicon_ico()};
    }
    if (path == "/favicon.svg") {
      co_return Answer{"200 OK", "image/svg+xml", favicon_svg()};
    }
    if (path == "/api/email/state") {
      co_return co_await email_state_json(*state, request);
    }
    if (path.starts_with("/voice/")) {
      co_return co_await voice_clip(*state, path, peer.ip);
    }
  } else if (method == "POST") {
    if (path == "/api/relay/dm") {
      co_return co_await dm_relay(state, body);
    }
    if (path == "/api/email/verify") {
      co_return co_await email_verify(*state, body);
    }
    if (path == "/api/recovery/request") {
      co_return co_await recovery_request(*state, body, peer);
    }
    if (path == "/api/recovery/redeem") {
      co_return co_await recovery_redeem(*state, body);
    }
    if (path == "/api/recovery/backup") {
      co_return co_await recovery_backup(*state, body);
    }
  } else if (method == "OPTIONS" && path == "/api/relay/dm") {
    // Answers a browser's preflight with an empty body; the cross-origin headers it is after are
    // added by serve_request.
    co_return json_answer("204 No Content", {});
  }
  // A read that matched no route ends here, one under /api/ included, so serve_static decides what
  // an unknown path gets.
  if (reading) {
    co_return co_await serve_static(*state, path);
  }
  // A POST to an unknown path ends here too and gets this 405 rather than a 404.
  co_return plain_answer("405 Method Not Allowed", kNotAllowed);
}

asio::awaitable<Result<void>> serve_request(std::shared_ptr<ServerState> state, Stream& stream, const Request& request,
                                            std::span<const std::uint8_t> body, const PeerAddress& peer,
                                            HeadOnly head_only) {
  const std::string_view path = request.path();
  // Tested before route because this handler writes to the stream itself instead of returning an
  // Answer. It returns directly, so the write and shutdown below do not run for it.
  if (path == "/api/attach/fetch" && equals_ignoring_ascii_case(request.method, "POST")) {
    co_return co_await serve_attach_fetch(std::move(state), stream, request, body, peer.ip, head_only);
  }
  const Answer answer = co_await route(std::move(state), request, body, peer);
  Result<void> written;
  // Comes first so that just one set of cross-origin lines is written. A favicon asked for with an
  // origin that gets lines here is therefore sent under kNoStore, not with the long cache time
  // below.
  if (auto lines = desktop_origin_cors(path, request.header("origin").value_or(""))) {
    written = co_await write_response_inner(stream, answer.status, answer.content_type, answer.body, kNoStore,
                                            *lines + answer.extra, head_only);
  } else if (path == "/api/relay/dm" || path.starts_with("/voice/")) {
    // Appending the extra text is what carries the Retry-After of a 429 from the relay to the
    // sending server.
    written = co_await write_response_inner(stream, answer.status, answer.content_type, answer.body, kNoStore,
                                            std::string(kCorsLines) + answer.extra, head_only);
  } else if (is_favicon(path)) {
    // 604800 seconds is 7 × 24 × 3600, one week.
    written = co_await write_response_inner(stream, answer.status, answer.content_type, answer.body,
                                            "public, max-age=604800", answer.extra, head_only);
  } else {
    written = co_await write_response_inner(stream, answer.status, answer.content_type, answer.body, kNoStore,
                                            answer.extra, head_only);
  }
  // Every HTTP answer ends the connection; a failed shutdown changes nothing about the answer.
  co_await stream.shutdown();
  // Returned only after the shutdown, so a failed write still closes the stream and the caller
  // still learns of the failure.
  co_return written;
}

}  // namespace harbek::server::http
