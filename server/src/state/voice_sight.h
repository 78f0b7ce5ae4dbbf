#pragma once

// Who may see where a member sits in voice, and the member records and voice events each session gets.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sync.h"

namespace harbek::core {
struct Channel;
struct Member;
struct StreamState;
struct UserEvent;
}  // namespace harbek::core

namespace harbek::server {

class PermissionView;
class SeenSeat;
class ServerState;
class Session;
struct ChannelViewer;

// Who sits in a direct message's voice is its two members' business; who sits in another channel is for
// those who may view it, and for every admin session. Read once for a fan-out from the in-memory views (the
// relay's channel view for a channel's kind and a direct message's members, the permission view for the
// rest), then asked per viewer with no store call.
//
// A sight read on its own holds the voice sight lock to read for as long as it lives, so what a fan-out
// decides with it is sent before a change of who may see tells anyone anything (`SightChange`). One sight
// at a time on a thread, and never across a wait.
class VoiceSight {
 public:
  // The facts of `channels` (0 and repeats allowed), in one hold of the media lock.
  static VoiceSight read(ServerState& state, std::span<const std::uint64_t> channels) HARBEK_NO_THREAD_SAFETY_ANALYSIS;

  // Whether `viewer` may see who sits in `channel`. A session without a user sees no channel; one the
  // relay's view does not hold (or that `read` was not given) is seen by nobody.
  bool sees(const ChannelViewer& viewer, std::uint64_t channel) const;
  // Whether it may see that `member` sits in `channel`: a member's own user always may.
  bool sees_member_in(const ChannelViewer& viewer, std::uint64_t member, std::uint64_t channel) const;
  // What a plain session of `user` sitting in `channel` keeps there, from one reading of its mask. In a channel
  // the permission view governs (the relay holds it and it is no direct message), its seat needs the view and
  // its voice speak too; elsewhere, and everywhere while the view could not be loaded, it keeps both.
  struct SeatRights {
    bool seat = true;
    bool voice = true;
  };
  SeatRights rights_in(std::uint32_t user, std::uint64_t channel) const;
  // Whether who may see `channel` follows the permission view: the relay holds it and it is no direct message.
  bool follows_view(std::uint64_t channel) const;

 private:
  friend class SightChange;
  struct Place {
    std::uint64_t channel = 0;
    bool dm = false;
    // A direct message's members, ascending.
    std::vector<std::uint32_t> dm_members;
  };
  struct Release {
    void operator()(SharedMutex* lock) const HARBEK_NO_THREAD_SAFETY_ANALYSIS;
  };

  static VoiceSight gather(ServerState& state, std::span<const std::uint64_t> channels);
  const Place* place(std::uint64_t channel) const;

  std::vector<Place> places_;
  std::shared_ptr<const PermissionView> permissions_;
  std::unique_ptr<SharedMutex, Release> hold_;
};

// A change of who may see voice, made while no fan-out of voice runs: it holds the voice sight lock to write
// for as long as it lives. The join lock, when held, is taken before it; the sights it reads take no hold of
// their own.
class SightChange {
 public:
  explicit SightChange(ServerState& state) HARBEK_NO_THREAD_SAFETY_ANALYSIS;
  ~SightChange() HARBEK_NO_THREAD_SAFETY_ANALYSIS;
  SightChange(const SightChange&) = delete;
  SightChange& operator=(const SightChange&) = delete;

  VoiceSight read(std::span<const std::uint64_t> channels) const;

 private:
  ServerState& state_;
};

// What one who may not see where a member sits reads of its record: the voice facet (channel, mute, deaf,
// speaking, the server's mute and deafen) of a member in no voice.
void hide_voice_of(core::Member& member);
// What one who may not see who sits in a voice channel reads of its row: nobody in it and no status. A row
// of another kind tells nothing of voice and stays as it is.
void hide_voice_of(core::Channel& row);
// `viewer`'s rows of the channel list, each voice channel it may not see read as `hide_voice_of` leaves it.
void hide_unseen_voice(ServerState& state, std::vector<core::Channel>& rows, const ChannelViewer& viewer);

// `user`'s authenticated sessions, as the relay's roster names them: found without a walk of every session.
std::vector<std::shared_ptr<Session>> roster_sessions_of(ServerState& state, std::uint32_t user);
// Where others see `user` sit, read from its authenticated sessions.
SeenSeat seen_seat(ServerState& state, std::uint32_t user);
// The record others are told of `user`: its earliest session's, placed where it is seen to sit; none without
// an authenticated session that gives one.
std::optional<core::Member> member_record(ServerState& state, std::uint32_t user);
// `session`'s own record placed where its user is seen to sit: a change of that session, told to others.
std::optional<core::Member> member_record(ServerState& state, const Session& session);
// `ended`, one of its user's sessions, left the table and others of the user stay: when others saw the user in
// the seat it held, those who may see that channel or where the user is now seen are told so, as of a leave,
// the user's own sessions too. Under the join lock, as every seat's change is told.
void tell_seat_of_ended_session(ServerState& state, const Session& ended);

// The connected users' member records (one per user, by user id) as `viewer` may see them: each placed at the
// latest of the member's seats it may see, or with the facet of a member in no voice where it may see none.
std::vector<core::Member> members_seen_by(ServerState& state, const ChannelViewer& viewer);

// A USER_EVENT carrying a member record, to every authenticated session but `excluded`'s: one that may
// not see the record's voice channel gets it placed at the latest of the member's seats it may see, or the
// facet of a member in no voice, and that channel in the event.
// Views that come out equal share one encoding.
std::size_t broadcast_member_event(ServerState& state, const core::UserEvent& event,
                                   std::optional<std::uint32_t> excluded);

// A USER_EVENT of a change in the voice of a member who sits in the record's channel (a moderator's mute
// or deafen, speak taken or given back): only sessions that may see it sit there, or in another of its seats
// (told it there), hear of it. With `sight`, one already read for the member's seats.
std::size_t broadcast_voice_flags(ServerState& state, const core::UserEvent& event);
std::size_t broadcast_voice_flags(ServerState& state, const VoiceSight& sight, const core::UserEvent& event);

// A STREAM_STATE: only sessions that may view the share's channel hear of it, and the sharer's own. With
// `sight`, one already read for the share's channel.
std::size_t broadcast_share_state(ServerState& state, const core::StreamState& share);
std::size_t broadcast_share_state(ServerState& state, const VoiceSight& sight, const core::StreamState& share);

// A voice event: the member left each of `left` (0s ignored) for the record's channel (0: out of voice).
// Only sessions that may see the channel joined or one left hear it; one that sees only a channel left
// hears a leave (the record of a member in no voice). With no channel on either side nothing is private and
// everyone hears it. With `sight`, one already read for those channels.
// One who may not see the record's channel but sees the member in another seat of its reads it there instead.
// Without `seat_moved` the record's seat did not change, and those who see it there hear nothing.
std::size_t broadcast_voice_event(ServerState& state, const core::UserEvent& event, std::span<const std::uint64_t> left,
                                  std::optional<std::uint32_t> excluded, bool seat_moved = true);
std::size_t broadcast_voice_event(ServerState& state, const VoiceSight& sight, const core::UserEvent& event,
                                  std::span<const std::uint64_t> left, std::optional<std::uint32_t> excluded,
                                  bool seat_moved = true);

}  // namespace harbek::server
