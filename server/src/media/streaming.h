#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "error.h"
#include "frame/records.h"
#include "media/tickets.h"
#include "state/voice.h"

namespace harbek::server {
class ServerState;
namespace net {
class HttpsClient;
}
}  // namespace harbek::server

// A voice channel's screen shares: the slots they hold, which of them are alive, their media-server
// tickets, and ending them.
namespace harbek::server::streaming {

// A share relayed through the control connection stays alive this long after its last chunk or claim.
inline constexpr std::uint64_t kRelayedShareLifeMs = 10000;

// What keeps a claimed slot alive: the chunks its sharer keeps relaying, or a publishing ticket for as
// long as that ticket is good.
enum class Backing : std::uint8_t { chunks, ticket };

// The screen-share offer WELCOME and the server-information route carry: none on a hub, with screen share
// switched off, or while the media server cannot serve (a managed child not yet answering, or an outside
// one without a URL or credentials).
std::optional<core::StreamCapability> capability(const ServerState& state);

// A ticket whose expiry has not passed, or a refresh within the last 10 s (a `seen_ms` ahead of now
// counts as now).
bool is_live(const StreamInfo& share, std::uint64_t now_ms);

// Takes or refreshes the user's slot in the channel, after dropping the channel's stale shares. A user
// who holds a slot keeps it whatever the limit; a claim backed by chunks clears an earlier ticket's
// expiry. False when the channel is full.
bool claim_slot(ServerState& state, std::uint64_t channel, std::uint32_t user, Backing backing);
bool claim_slot(ServerState& state, std::uint64_t channel, std::uint32_t user, Backing backing, std::uint64_t now_ms);

// The chunk relay's test: true when the user's share in the channel is there and was refreshed within
// 10 s, which refreshes it again; a share older than that is removed, silently, and false answered.
bool refresh_share(ServerState& state, std::uint64_t channel, std::uint32_t user, std::uint64_t now_ms);

// The channel's live shares in claim order, after dropping the stale ones.
std::vector<StreamInfo> live_shares(ServerState& state, std::uint64_t channel, std::uint64_t now_ms);

// The media-server ticket for the channel's screen-share room, remembered as resting on the user's seat
// there: handed where that seat was found, under the join lock, so that the seat's end finds it.
Result<core::CallTicket> hand_ticket(ServerState& state, std::string_view host, std::uint64_t channel,
                                     std::uint32_t user, tickets::StreamRole role);

// Whether `token`, presented at /rtc, may go on to the media server. A ticket into a screen-share room of
// this server gets in only while its holder sits in that channel, on the seat it was handed on (see
// `StreamTickets::honours`); a ticket whose seat ended, or whose channel is gone, never does again. Any
// other token is the media server's to judge.
bool admits(ServerState& state, std::string_view token);

// Removes the user's share, forgets every viewer's choice of it and tells everybody it ended; false (and
// nothing else done) when the user had none.
bool retire_share(ServerState& state, std::uint64_t channel, std::uint32_t user);

// `retire_share`, then the user is taken out of the media server's room by a detached request, and the
// tickets it was handed into the room end with its place there. For shares that end for a reason other than
// the sharer's own stop. Channel 0 is no channel.
void end_share(ServerState& state, std::uint64_t channel, std::uint32_t user);
// The user's seat in the channel ended: the tickets handed on it end, and a holder of one is taken out of
// the media server's room, as a sharer is. Channel 0 is no channel.
void end_tickets(ServerState& state, std::uint64_t channel, std::uint32_t user);
// For one who may no longer take part in the channel at all: `retire_share` and the seat's tickets ended,
// then the user is taken out of the media server's room whatever it held there, since a ticket this server
// no longer knows of may have let it in. Channel 0 is no channel.
void end_participation(ServerState& state, std::uint64_t channel, std::uint32_t user);
// The channel is gone: every ticket into its room ends, and each holder whose seat did not end it already
// is taken out of the room.
void close_room(ServerState& state, std::uint64_t channel);
// `end_share` for every share of the channel, in claim order.
void end_all_shares(ServerState& state, std::uint64_t channel);

// The base of the media server's HTTP API: an outside server's URL reduced to scheme and authority, else
// the managed child on loopback.
std::string http_base(const LiveKitSection& section);

// Takes the participant "u{user}" out of `room` through the room service; outcomes go to the log only.
boost::asio::awaitable<void> remove_participant(std::shared_ptr<ServerState> state, std::string room,
                                                std::uint32_t user);

}  // namespace harbek::server::streaming
