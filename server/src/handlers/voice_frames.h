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
struct SessionState;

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

// ---- what rests on a seat in voice, and its end
//
// A seat carries what was claimed on it (`claim_seated`): a screen share, the tickets into the channel's
// screen-share room, to publish or to watch, the sessions' picks of shares, a whisper, the channel's status.
// Every way a seat ends (its own leave or switch, a moderator's move, a loss of view, the channel's delete, a
// call's end, the end of the member's sessions) gives it up in a hold of the join lock, the whisper stopped
// and the picks dropped with it, and ends the rest through `retire_seated`: a claim made before that hold is
// found there, and one after it is refused for the seat.

// The session sits in `channel` from now on (0: in none). The shares it picked go with a seat it leaves: one
// picks only in the channel it sits in. A seat taken stands after every other taken so far, so its member
// is seen there (`SeenSeat`).
void reseat(SessionState& s, std::uint16_t channel);

// How a member's seat in a channel went, which decides when the media server is asked to take it out of the
// channel's screen-share room.
enum class SeatGone : std::uint8_t {
  // It left, was moved or taken out: its share there ends, the tickets handed on the seat end once none of
  // the member's sessions sits there, and the media server takes it out of the room when it shared or held
  // such a ticket, as a sharer or a viewer alike.
  left,
  // It may no longer view the channel: the same, and the media server takes it out of the room whatever it
  // held there.
  unseen,
};

// A member's seat in a channel, given up.
struct VacatedSeat {
  std::uint64_t channel = 0;
  std::uint32_t user = 0;
};

// What rested on `seat` ends, once the seat was given up: the member's share there (those who may view the
// channel told it ended, every pick of it forgotten), its tickets into the channel's screen-share room (the
// /rtc proxy refuses them from then on) and its place in that room as `how` says, and the channel's status
// when the member set it or left the channel empty. Channel 0 is no seat.
// True when the status went, and with it the row told before; `end_seated` sends the row again. Must not wait.
bool retire_seated(ServerState& state, const VacatedSeat& seat, SeatGone how);
// `retire_seated` for each of `seats`, all of them before anything is awaited; then the row of each channel
// whose status went, sent again.
boost::asio::awaitable<void> end_seated(ServerState& state, std::span<const VacatedSeat> seats, SeatGone how);
// A session of `user` ended (closed, timed out, kicked): each share and each seat's tickets the user holds in
// a channel where none of its sessions sits any longer end as its leave would end them, and its whisper stops
// once none sits anywhere. Decided
// under the join lock, so another of its sessions joining that channel (and claiming the share again) comes
// wholly before, and keeps it, or after.
boost::asio::awaitable<void> end_seats_of_ended_session(ServerState& state, std::uint32_t user);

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
// every check lets through, stay, and so does a direct message's call. Every session that stays is heard
// only while its user may speak where it sits (`SessionState::speak_denied`): one whose voice goes or comes
// back has its member's record told to its own sessions and those who may see the channel, muted and not
// speaking while silenced. Reads the in-memory views only; the number of users' leaves.
boost::asio::awaitable<std::size_t> leave_unseen_voice(ServerState& state);
// For a deleted channel, on the store's thread in the call that deleted it, once committed and taken out of
// the relay's view: refuses every join that looked the channel up before now, then empties its voice, drops
// its status and ends every ticket into its screen-share room. A channel given the same id later starts with
// nobody in it, and no ticket handed before opens its room.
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
