#pragma once

// Moderators acting on members: kicks, bans and the ban list, timeouts, moves and the server mute.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "frame/frames_channels.h"
#include "handlers/checks.h"
#include "media/streaming.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// USER_KICK past the dispatcher's check: every session of a member below the caller gets ERROR 5 and is
// closed ("kicked") and taken out of the table, everyone hears USER_EVENT 4, and the channels the member
// could read move to a new key epoch. Nothing is stored: the member may come back at once.
boost::asio::awaitable<Result<void>> handle_user_kick(ServerState& state, const std::shared_ptr<Session>& session,
                                                      const core::UserKick& frame,
                                                      EndShare end_share = streaming::end_share);

// USER_BAN past the dispatcher's check: the ban is stored (replacing an earlier one whole; no duration or
// 0 is for ever) as `ban_member` does, then the member is removed as by a kick, with "banned" and USER_EVENT 5.
boost::asio::awaitable<Result<void>> handle_user_ban(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::UserBan& frame,
                                                     EndShare end_share = streaming::end_share);

// Stores the ban of `user` (`until_ms` 0 for ever; `banned_by` 0 for the admin panel) and, in the same store
// step, ends the member's copies still waiting in the outbox as dropped; then tells the member's sessions,
// which the caller closes next, that each of those copies failed (RELAY_STATE 3). A ban thereby frees the
// member's share of the outbox at once, connected or not.
// The ban is written only while `target` holds its id, checked in the same step: an erasure that landed
// since it was read leaves nothing to ban.
enum class BanOutcome : std::uint8_t { banned, user_gone };
boost::asio::awaitable<Result<BanOutcome>> ban_member(ServerState& state, const UserRecord& target,
                                                  std::optional<std::string> reason, std::uint64_t until_ms,
                                                  std::uint32_t banned_by, std::uint64_t now_ms);

// BAN_LIST: every stored ban by user id, expired ones included, for a holder of ban members.
boost::asio::awaitable<Result<void>> handle_ban_list(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::BanList& frame);

// BAN_LIFT: deletes the user's ban, if any, and answers the new BANS.
boost::asio::awaitable<Result<void>> handle_ban_lift(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::BanLift& frame);

// USER_TIMEOUT past the dispatcher's check: silences a member below the caller for one of the fixed
// lengths (0 lifts), in the store, the server's map and every session of the member; a member in voice
// is muted and its screen share ended.
boost::asio::awaitable<Result<void>> handle_user_timeout(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::UserTimeout& frame,
                                                         EndShare end_share = streaming::end_share);

// USER_MOVE past the dispatcher's check: every session of a connected member into a voice channel, in
// voice or not, unless the channel is full and the member not already there. What rested on its seat in a
// channel it left ends there as its own leave would end it: its whisper and its sessions' picks of shares go
// with the seat, and `end_seated` ends its share (told ended to those who may view that channel), its
// sharer's place in the screen-share room and the status it set. No rank rule: moving is not removing.
boost::asio::awaitable<Result<void>> handle_user_move(ServerState& state, const std::shared_ptr<Session>& session,
                                                      const core::UserMove& frame);

// USER_VOICE past the dispatcher's check: the server mute and deafen of a member below the caller, on
// those of its sessions that are in voice.
boost::asio::awaitable<Result<void>> handle_user_voice(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::UserVoice& frame);

}  // namespace handlers
}  // namespace harbek::server
