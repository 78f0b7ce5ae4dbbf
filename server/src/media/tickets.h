#pragma once

// Access tickets for the media server: the signed tokens clients present to it for a direct call or a
// screen share, the token this server presents to its room service, the room names and the address
// clients reach it at. Everything here is synchronous and reads nothing but the wall clock.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error.h"
#include "frame/records.h"

namespace harbek::server::tickets {

// A stream ticket lives this long, and a publishing claim keeps its share alive for as long.
inline constexpr std::uint64_t kStreamTicketLifetimeS = 600;
// A call ticket's lifetime when `token_ttl_s` is 0.
inline constexpr std::uint64_t kDefaultCallLifetimeS = 3600;
inline constexpr std::uint64_t kAdminTokenLifetimeS = 60;
// Tickets are good from a little before they were minted: the media server's clock may be behind ours.
inline constexpr std::uint64_t kNotBeforeSlackS = 10;

// What a stream ticket lets its holder do in the room.
enum class StreamRole : std::uint8_t { viewer, sharer };

// A managed child, or an outside server with a URL, and in both cases a key and a secret (tested as
// stored, untrimmed).
bool is_configured(const LiveKitSection& section);

// The WebSocket address clients reach the media server at: the public URL without trailing slashes when
// one is set; for a managed child "wss://" and the client's own Host (or 127.0.0.1 and `port` without
// one), since clients reach it through this server's proxy; else the outside server's URL.
std::string signalling_url(const LiveKitSection& section, std::string_view host, std::uint16_t port);

// A direct call's room, named after its DM channel.
std::string room_name(std::string_view server_id_hex, std::uint64_t channel);
// The room of a voice channel's screen shares.
std::string stream_room_name(std::string_view server_id_hex, std::uint64_t channel);

// A call ticket: join, publish, subscribe and send data in `room`, for `token_ttl_s` seconds.
Result<core::CallTicket> mint_ticket(const LiveKitSection& section, std::string url, std::string room,
                                     std::uint64_t user);
Result<core::CallTicket> mint_ticket(const LiveKitSection& section, std::string url, std::string room,
                                     std::uint64_t user, std::uint64_t now_s);

// A screen-share ticket for 600 seconds: a sharer may publish the screen and its sound, a viewer only
// watches.
Result<core::CallTicket> mint_stream_ticket(const LiveKitSection& section, std::string url, std::string room,
                                            std::uint64_t user, StreamRole role);
Result<core::CallTicket> mint_stream_ticket(const LiveKitSection& section, std::string url, std::string room,
                                            std::uint64_t user, StreamRole role, std::uint64_t now_s);

// What a token presented to the media server names, as this server reads the tickets it hands.
enum class TokenRoom : std::uint8_t {
  // No room of this server's screen shares (a call's, another server's), or no token the media server could
  // read at all: the media server's to judge.
  elsewhere,
  // A screen-share room of this server, with the channel it belongs to and the holder read.
  stream,
  // A screen-share room of this server, but no channel or holder this server hands tickets for.
  unreadable,
};
struct TokenReading {
  TokenRoom room = TokenRoom::elsewhere;
  std::uint64_t channel = 0;
  std::uint32_t user = 0;
  // Lets its holder publish; a token that does not say so lets it, as the media server reads one.
  bool publish = false;
  // Within the token read.
  std::string_view signature;
};
// Reads the claims of a compact token without checking its signature: only tokens signed under this server's
// secret get past the media server, and those this server or the media server wrote.
TokenReading read_token(std::string_view token, std::string_view server_id_hex);
// A compact token's signature: its part after the last dot.
std::string_view signature_of(std::string_view token);

// The token this server's requests to the room service carry: administration of `room`, for 60 seconds.
Result<std::string> admin_token(const LiveKitSection& section, std::string_view room);
Result<std::string> admin_token(const LiveKitSection& section, std::string_view room, std::uint64_t now_s);

// The compact JWS of `claims` (a JSON object's text) under HS256 with the raw bytes of `secret`.
Result<std::string> sign(std::span<const std::uint8_t> secret, std::string_view claims);

}  // namespace harbek::server::tickets
