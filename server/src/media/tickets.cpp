/*
 * Builds and reads the compact HS256 tokens that the media server's rooms are entered with. Each
 * ticket function settles the lifetime and the grants, then `mint` checks its inputs, writes the
 * claims and has them serialized and signed; the room-service token takes a shorter path to the
 * same signing step. `read_token` goes the other way, recovering channel and holder from the room
 * name and subject written here, so the two directions must agree on those formats. No state is
 * kept between calls, and the overloads without a time pass the wall clock to those that take one.
 */
#include "media/tickets.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "crypto.h"
#include "limits/limits.h"
#include "state/server_state.h"

namespace harbek::server::tickets {

namespace {

using Json = nlohmann::ordered_json;

// The standard header of HS256. Written as text: a JSON object type that sorts its keys would not keep
// this order.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kSigningContext = "signing the livekit ticket";

// Compares against the room left above `a`, so the test itself cannot wrap. A huge configured
// lifetime then pins the expiry at the maximum instead of wrapping round to a time already past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The guard keeps the unsigned subtraction from wrapping: at 1000 the result is 990, at 4 it is 0.
std::uint64_t not_before(std::uint64_t now_s) { return now_s > kNotBeforeSlackS ? now_s - kNotBeforeSlackS : 0; }

// User 7 becomes "u7". `read_token` takes this form apart again, so the prefix has to change in
// both places.
std::string identity_of(std::uint64_t user) { return "u" + std::to_string(user); }

std::string_view trimmed(std::string_view text) { return core::limits::trim_unicode_whitespace(text); }

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Compact, keys in the order they were written; a text that is not UTF-8 is refused, not repaired.
Result<std::string> claims_text(const Json& claims) {
  // `dump` throws on text that is not UTF-8; catching it here gives callers an error result like
  // the other failures.
  try {
    return claims.dump();
  } catch (const Json::exception& e) {
    return tl::unexpected(Error(e.what()).context(std::string(kSigningContext)));
  }
}

Result<std::string> sign_claims(const LiveKitSection& section, const Json& claims) {
  auto text = HARBEK_TRY(claims_text(claims));
  return sign(bytes_of(section.api_secret), text);
}

// What a ticket's holder may do in its room besides joining and subscribing.
struct Grants {
  // Callers fill these flags by position, so reordering them would still compile and hand out the
  // wrong rights.
  bool publish = false;
  bool publish_data = false;
  bool screen_sources = false;
};

Result<core::CallTicket> mint(const LiveKitSection& section, std::string url, std::string room, std::uint64_t user,
                              const Grants& grants, std::uint64_t lifetime_s, std::uint64_t now_s) {
  if (!is_configured(section)) {
    return fail("livekit is not configured");
  }
  if (room.empty()) {
    return fail("a livekit ticket needs a room");
  }
  if (url.empty()) {
    return fail("a livekit ticket needs a signalling url");
  }
  Json video = Json::object();
  video["roomJoin"] = true;
  video["room"] = room;
  video["canPublish"] = grants.publish;
  video["canSubscribe"] = true;
  video["canPublishData"] = grants.publish_data;
  // Without this list the media server lets a publisher send from any source, which is what a call
  // needs. A sharer is held to the screen and its sound.
  if (grants.screen_sources) {
    video["canPublishSources"] = Json::array({"screen_share", "screen_share_audio"});
  }
  Json claims = Json::object();
  claims["iss"] = section.api_key;
  claims["sub"] = identity_of(user);
  claims["nbf"] = not_before(now_s);
  // Minted at 1000 with a lifetime of 600, a ticket is good from 990 to 1600.
  claims["exp"] = saturating_add(now_s, lifetime_s);
  claims["video"] = std::move(video);
  auto token = HARBEK_TRY(sign_claims(section, claims));
  return core::CallTicket{std::move(url), std::move(room), std::move(token), lifetime_s};
}

// A decimal written as this server writes one (no sign, no leading zero), from 1 up to `max`.
std::optional<std::uint64_t> written_number(std::string_view text, std::uint64_t max) {
  // The largest 64-bit number has 20 digits. Refusing a leading zero also refuses "0" itself,
  // hence the lower bound of 1.
  if (text.empty() || text.size() > 20 || text.front() == '0') {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `value` never overflows. With `max` 65535 and `value` 6553, a
    // digit 5 passes (65530 / 10 is 6553) and a digit 6 is refused (65529 / 10 is 6552). `max`
    // must be at least 9, or the subtraction would wrap.
    if (value > (max - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// A string member of `object`, or none.
std::optional<std::string> text_at(const Json& object, std::string_view key) {
  auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

}  // namespace

std::string_view signature_of(std::string_view token) {
  const std::size_t dot = token.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : token.substr(dot + 1);
}

// The result moves through three stages: returns before the room prefix matches leave `elsewhere`,
// later failures leave `unreadable`, and `stream` is set once both channel and user are known.
TokenReading read_token(std::string_view token, std::string_view server_id_hex) {
  TokenReading out;
  const std::size_t first = token.find('.');
  const std::size_t last = token.rfind('.');
  // Insists on exactly two dots: none, one, or a third between the first and the last ends here.
  if (first == std::string_view::npos || first == last || token.find('.', first + 1) != last) {
    return out;
  }
  const auto payload = core::crypto::base64_any_to_vec(token.substr(first + 1, last - first - 1));
  if (!payload) {
    return out;
  }
  // With exceptions switched off, bad JSON yields a discarded value, which the object test below
  // turns away.
  const Json claims = Json::parse(payload->begin(), payload->end(), nullptr, false);
  if (!claims.is_object()) {
    return out;
  }
  auto video = claims.find("video");
  if (video == claims.end() || !video->is_object()) {
    return out;
  }
  const std::optional<std::string> room = text_at(*video, "room");
  // Must match `stream_room_name`. A call's room has no "v" before its number, so it fails this
  // test and stays `elsewhere`.
  const std::string prefix = "harbek-" + std::string(server_id_hex) + "-v";
  if (!room || !room->starts_with(prefix)) {
    return out;
  }
  out.signature = signature_of(token);
  out.room = TokenRoom::unreadable;
  const std::optional<std::string> subject = text_at(claims, "sub");
  // Only a channel a session can sit in has a room this server hands tickets for.
  const auto channel = written_number(std::string_view(*room).substr(prefix.size()), 65535);
  // The 32-bit bound makes the narrowing cast below lossless.
  const auto user = subject && subject->starts_with("u") ? written_number(std::string_view(*subject).substr(1),
                                                                          std::numeric_limits<std::uint32_t>::max())
                                                         : std::nullopt;
  if (!channel || !user) {
    return out;
  }
  auto publish = video->find("canPublish");
  out.room = TokenRoom::stream;
  out.channel = *channel;
  out.user = static_cast<std::uint32_t>(*user);
  // The order matters: the iterator is dereferenced only after the end test. A value that is not a
  // boolean counts as permission, like a missing one.
  out.publish = publish == video->end() || !publish->is_boolean() || publish->get<bool>();
  return out;
}

bool is_configured(const LiveKitSection& section) {
  return (section.managed || !trimmed(section.url).empty()) && !section.api_key.empty() && !section.api_secret.empty();
}

std::string signalling_url(const LiveKitSection& section, std::string_view host, std::uint16_t port) {
  if (const std::string_view public_url = trimmed(section.public_url); !public_url.empty()) {
    const std::size_t end = public_url.find_last_not_of('/');
    return std::string(end == std::string_view::npos ? std::string_view() : public_url.substr(0, end + 1));
  }
  if (section.managed) {
    const std::string_view own = trimmed(host);
    // `port` is used just for the loopback fallback; a Host goes in as the client sent it,
    // trimmed, with whatever port it carries.
    return own.empty() ? "wss://127.0.0.1:" + std::to_string(port) : "wss://" + std::string(own);
  }
  return std::string(trimmed(section.url));
}

std::string room_name(std::string_view server_id_hex, std::uint64_t channel) {
  return "harbek-" + std::string(server_id_hex) + "-" + std::to_string(channel);
}

// The "v" keeps the two kinds of room apart: channel 12 gives a name ending in "-v12" here and
// "-12" in `room_name`.
std::string stream_room_name(std::string_view server_id_hex, std::uint64_t channel) {
  return "harbek-" + std::string(server_id_hex) + "-v" + std::to_string(channel);
}

Result<core::CallTicket> mint_ticket(const LiveKitSection& section, std::string url, std::string room,
                                     std::uint64_t user) {
  return mint_ticket(section, std::move(url), std::move(room), user, now_unix_secs());
}

Result<core::CallTicket> mint_ticket(const LiveKitSection& section, std::string url, std::string room,
                                     std::uint64_t user, std::uint64_t now_s) {
  const std::uint64_t lifetime = section.token_ttl_s == 0 ? kDefaultCallLifetimeS : section.token_ttl_s;
  return mint(section, std::move(url), std::move(room), user, Grants{true, true, false}, lifetime, now_s);
}

Result<core::CallTicket> mint_stream_ticket(const LiveKitSection& section, std::string url, std::string room,
                                            std::uint64_t user, StreamRole role) {
  return mint_stream_ticket(section, std::move(url), std::move(room), user, role, now_unix_secs());
}

Result<core::CallTicket> mint_stream_ticket(const LiveKitSection& section, std::string url, std::string room,
                                            std::uint64_t user, StreamRole role, std::uint64_t now_s) {
  // One flag drives both publishing and the source list, so a viewer gets neither; sending data is
  // denied to both roles.
  const bool sharer = role == StreamRole::sharer;
  return mint(section, std::move(url), std::move(room), user, Grants{sharer, false, sharer}, kStreamTicketLifetimeS,
              now_s);
}

Result<std::string> admin_token(const LiveKitSection& section, std::string_view room) {
  return admin_token(section, room, now_unix_secs());
}

Result<std::string> admin_token(const LiveKitSection& section, std::string_view room, std::uint64_t now_s) {
  if (!is_configured(section)) {
    return fail("livekit is not configured");
  }
  Json video = Json::object();
  video["roomAdmin"] = true;
  video["room"] = std::string(room);
  Json claims = Json::object();
  claims["iss"] = section.api_key;
  // Not of the "u" and number form, so `read_token` finds no user in such a token and reports one
  // for a screen-share room as `unreadable`.
  claims["sub"] = "harbek-server";
  claims["nbf"] = not_before(now_s);
  claims["exp"] = saturating_add(now_s, kAdminTokenLifetimeS);
  claims["video"] = std::move(video);
  return sign_claims(section, claims);
}

Result<std::string> sign(std::span<const std::uint8_t> secret, std::string_view claims) {
  std::string token = core::crypto::base64_url(bytes_of(kHeader));
  token.push_back('.');
  token += core::crypto::base64_url(bytes_of(claims));
  // The MAC covers header, dot and claims, so it has to be taken before the second dot is
  // appended.
  const auto mac = core::crypto::hmac_sha256(secret, {bytes_of(token)});
  token.push_back('.');
  token += core::crypto::base64_url(mac);
  return token;
}

}  // namespace harbek::server::tickets
