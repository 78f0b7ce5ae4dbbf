#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "error.h"
#include "frame/frames_voice.h"

namespace harbek::server {

class PermissionView;
class ServerState;
class Session;

namespace handlers {

// How long a spoken name stays before it may change again.
inline constexpr std::uint64_t kVoiceNameIntervalMs = 259200000;
// A voice channel's status, counted in characters once its white space is folded.
inline constexpr std::size_t kMaxVoiceStatusCharacters = 80;

// VOICE_STATE: joins a voice channel (or the DM channel of the caller's accepted direct call), changes
// the caller's own flags there, moves, or leaves voice with channel 0. Everyone else hears of it (on a
// call, only the other party); the caller gets no answer.
boost::asio::awaitable<Result<void>> handle_voice_state(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::VoiceState& frame);

// Takes every authenticated session in `channel`'s voice out of it, as a VOICE_STATE leave takes the leaver
// out (its whisper stopped, its screen share there ended, the shares it watched dropped), and tells each
// session alone. The channel is compared at 64 bits: one above 65535 holds nobody.
void empty_voice(ServerState& state, std::uint64_t channel);
// The same for the sessions of `users` alone.
void take_out_of_voice(ServerState& state, std::uint64_t channel, std::span<const std::uint32_t> users);
// Installs `view` as the permission view and tells each session at once what the change of who may see voice
// owes it, so that what it knows of a channel's voice is what a fresh AUTH_OK and ROSTER_REQ would tell it. A
// session that began to see the voice of a channel where somebody sits or shares is told each member sitting
// there (its record as the session now sees it), the channel's row with its headcount and status, and its live
// shares; one that ceased to see it, the same members as of no voice, the row with nobody and no status, and
// the shares ended. From then on it hears of that voice as any fan-out decides. Made under the join lock and
// the voice sight lock, so no fan-out decided before the change reaches a session after what it was told.
boost::asio::awaitable<void> install_permission_view(ServerState& state, PermissionView view);
// The session now holds the admin pass, and with it the sight of every channel's voice (a direct message's
// aside): of the channels its user may not view, it is told what a gain of their view tells.
boost::asio::awaitable<void> tell_admin_sight(ServerState& state, const std::shared_ptr<Session>& session);
// After the permission view was read again: every authenticated session sitting in the voice of a channel its
// user may no longer view leaves it, as a VOICE_STATE leave would. Those who may view the channel hear the
// leave and the member's sessions are told channel 0; its whisper stops, its share there ends, the shares it
// watched go and the media server takes it out of the channel's screen-share room. Admin sessions, which
// every check lets through, stay, and so does a direct message's call. Reads the in-memory views only; the
// number of users' leaves.
boost::asio::awaitable<std::size_t> leave_unseen_voice(ServerState& state);
// For a deleted channel, on the store's thread in the call that deleted it, once committed and taken out of
// the relay's view: refuses every join that looked the channel up before now, then empties its voice and
// drops its status. A channel given the same id later starts with nobody in it.
void close_voice(ServerState& state, std::uint64_t channel);

// VOICE_STATUS: sets, or with an empty text clears, the status of the voice channel the caller is in;
// everyone gets the channel's row again.
boost::asio::awaitable<Result<void>> handle_voice_status(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::VoiceStatus& frame);

// VOICE_NAME_SET: the name spoken when the user joins or leaves voice; empty clears it. Once in three
// days, clearing included.
boost::asio::awaitable<Result<void>> handle_voice_name_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                           const core::VoiceNameSet& frame);

// The wait a refused spoken-name change quotes, `elapsed_ms` after the last change (under the interval):
// days (rounded) until about two are left, then whole hours, then minutes.
std::string voice_name_wait_text(std::uint64_t elapsed_ms);

}  // namespace handlers
}  // namespace harbek::server
