#pragma once

// The voice channels' own state: statuses, the join lock, direct calls with the blocks between people
// they obey, and screen shares.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "state/blocks.h"
#include "state/calls.h"
#include "state/sessions.h"
#include "state/stream_tickets.h"
#include "sync.h"

namespace harbek::server {

// A voice channel's status text and who set it.
struct VoiceStatus {
  std::string text;
  std::uint32_t set_by = 0;
};

// One active screen share of a voice channel.
struct StreamInfo {
  std::uint64_t seen_ms = 0;     // Unix ms of the last claim or relayed chunk
  std::uint64_t expires_ms = 0;  // Unix ms until which the sharer's ticket keeps it alive; 0: no ticket
  std::uint32_t user = 0;
};

// Held across a voice join or move, from reading the session's channel to setting the new one, so two
// joins cannot both take the last place under a channel's limit; and across a claim that rests on a seat
// and a view (handlers/seated_claims.h), so the leave that follows a loss of view either finds it or
// refuses it.
using VoiceSlotsLock = std::unique_lock<Mutex>;

// Who sits in a voice channel is read from the sessions; what the channel carries beyond them lives here.
// A channel id above 65535 matches no session: sessions hold theirs in 16 bits and the comparison widens
// them, never narrows the id. Where two locks are held at once: the join lock or the call table's, then
// the voice sight lock, then the session table's, then a session's own, which is always the innermost. The
// join lock is also held around the media lock (state/media_state.h), the screen shares', the statuses' and
// the stream tickets', never taken inside them.
class VoiceState {
 public:
  // `sessions` outlives this.
  explicit VoiceState(const SessionTable& sessions);
  VoiceState(const VoiceState&) = delete;
  VoiceState& operator=(const VoiceState&) = delete;

  // Distinct authenticated users in the channel: what a voice limit is compared with.
  std::size_t user_count(std::uint64_t channel) const;
  // The rule a join or a move into the channel meets, under `lock_slots`: the number of its users when
  // they already fill its limit (0: none), else none.
  std::optional<std::size_t> full(std::uint64_t channel, std::uint64_t limit) const;
  // Authenticated sessions in the channel: a user on two devices counts twice.
  std::size_t session_count(std::uint64_t channel) const;
  // The `playing` of the first of the user's sessions that has one, in table order.
  std::optional<std::string> playing_of(std::uint32_t user) const;

  // Empty when the channel has none.
  std::string status(std::uint64_t channel) const;
  void set_status(std::uint64_t channel, std::uint32_t user, std::string text);
  void clear_status(std::uint64_t channel);
  // Removes the channel's status when its setter left it or it emptied; true when one was removed.
  bool drop_status_if_departed(std::uint64_t channel, std::uint32_t user);
  [[nodiscard]] VoiceSlotsLock lock_slots() { return VoiceSlotsLock(slots_); }

  // Who may see voice (state/voice_sight.h): every fan-out of voice holds this to read from its reading of who
  // may see to its last send; a change of who may see (the permission view installed, an admin pass taken)
  // holds it to write, after the join lock, while it tells each session what the change owes it. So no
  // session hears a fan-out decided before the change after what the change told it.
  SharedMutex& sight_lock() HARBEK_RETURN_CAPABILITY(sight_) { return sight_; }

  // How many times the voice of a channel with this id was closed: the channel deleted, or a direct call on
  // it ended. A join or a move reads it before it looks the channel (and a DM's call) up and again under
  // `lock_slots` where it places the session: a closing that landed in between changed it.
  std::uint64_t closings(std::uint64_t channel) const;
  // A closing, once the channel or the call is gone, counts itself here under the join lock, and only then
  // takes people out of the voice. The call table's hold may be held around it.
  void count_closing(std::uint64_t channel) HARBEK_EXCLUDES(slots_);
  // How many times a channel or DM with this id was deleted; a call's end does not count. A write or an
  // answer that rests on a channel read before a wait reads it before the look-up and again where it writes
  // or answers: a call ending meanwhile must not refuse a message into a DM that still stands.
  std::uint64_t deletes(std::uint64_t channel) const;
  // A delete, in the store step that deletes the row: counted as a delete and as a closing.
  void count_delete(std::uint64_t channel) HARBEK_EXCLUDES(slots_);

  // ---- the blocks between people (state/blocks.h): no call signal or RTC signal passes between two of
  // them one of whom blocked the other
  BlockList& blocks() { return blocks_; }

  // ---- direct calls (state/calls.h)
  // A change of the calls and the frames that tell it, in one hold of the table's lock.
  template <class Step>
  decltype(auto) settle_calls(Step&& step) {
    return calls_.settle(std::forward<Step>(step));
  }
  bool insert_call(const Call& call) { return calls_.insert(call); }
  std::optional<Call> accept_call(const CallId& id, std::uint64_t now_ms) { return calls_.accept(id, now_ms); }
  std::optional<Call> remove_call(const CallId& id) { return calls_.remove(id); }
  Decline decline_call(const CallId& id) { return calls_.decline(id); }
  std::optional<Call> call(const CallId& id) const { return calls_.find(id); }
  std::optional<Call> call_for_user(std::uint32_t user) const { return calls_.for_user(user); }
  std::optional<Call> accepted_call_for(std::uint64_t channel, std::uint32_t user) const {
    return calls_.accepted_for(channel, user);
  }
  std::vector<Call> take_calls_for_user(std::uint32_t user) { return calls_.take_for_user(user); }
  std::vector<Call> expire_ringing_calls(std::uint64_t now_ms) { return calls_.expire_ringing(now_ms); }

  // ---- screen shares: each voice channel's active shares in the order they were claimed, at most one per
  // user; a channel without shares has no entry. `f` runs under the lock and must not wait.
  template <class F>
  auto with_streams(F&& f) {
    MutexLock lock(streams_mutex_);
    return std::forward<F>(f)(streams_);
  }
  // The screen-share tickets handed and the seats they rest on (state/stream_tickets.h).
  StreamTickets& stream_tickets() { return stream_tickets_; }

 private:
  const SessionTable& sessions_;

  // Serialises voice joins and moves, the closings they check, and the claims resting on a seat against the
  // leave after a loss of view.
  Mutex slots_ HARBEK_ACQUIRED_BEFORE(sight_, sessions_.lock_order());
  SharedMutex sight_ HARBEK_ACQUIRED_BEFORE(sessions_.lock_order());
  mutable Mutex closings_mutex_;
  // Only ids a session can sit in (up to 65535), so it never outgrows the channels there ever were.
  std::unordered_map<std::uint16_t, std::uint64_t> closings_ HARBEK_GUARDED_BY(closings_mutex_);
  std::unordered_map<std::uint16_t, std::uint64_t> deletes_ HARBEK_GUARDED_BY(closings_mutex_);
  mutable Mutex statuses_mutex_;
  std::unordered_map<std::uint64_t, VoiceStatus> statuses_ HARBEK_GUARDED_BY(statuses_mutex_);
  CallTable calls_;
  BlockList blocks_;
  Mutex streams_mutex_;
  std::unordered_map<std::uint64_t, std::vector<StreamInfo>> streams_ HARBEK_GUARDED_BY(streams_mutex_);
  StreamTickets stream_tickets_;
};

}  // namespace harbek::server
