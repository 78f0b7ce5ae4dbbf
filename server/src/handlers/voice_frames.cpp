#include "handlers/voice_frames.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handlers/checks.h"
#include "handlers/profiles.h"
#include "handlers/seated_claims.h"
#include "handlers/whisper.h"
#include "log.h"
#include "media/streaming.h"
#include "session/session.h"
#include "state/calls.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "state/voice_sight.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/rows.h"
#include "store/users.h"
#include "utf8.h"
#include "voice_name/voice_name.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;

constexpr std::uint64_t kVoiceEventOp = 8;

bool kind_is(const ChannelRecord& row, ChannelKind kind) { return row.kind == static_cast<std::uint64_t>(kind); }

// What VOICE_STATE found the target to be before it takes the join lock.
struct VoiceTarget {
  std::uint64_t limit = 0;
  // A direct message, where voice is the accepted call's.
  bool direct = false;
};

constexpr std::string_view kNoCallOnDm = "only an accepted direct call takes voice state on a DM";

// Step one of VOICE_STATE: the channel exists and the caller may take voice state there; none when it was
// refused (the refusal sent).
boost::asio::awaitable<Result<std::optional<VoiceTarget>>> voice_target(ServerState& state, Session& caller,
                                                                        std::uint64_t channel) {
  using Found = std::optional<VoiceTarget>;
  auto read = [channel](Store& store) { return store.channels().channel_by_id(channel); };
  auto row = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(row);
  if (!*row) {
    not_found(caller, "channel", channel);
    co_return Found{};
  }
  VoiceTarget target{(*row)->voice_limit};
  if (kind_is(**row, ChannelKind::voice)) {
    // A channel's voice belongs to those who may view it, as its messages do; speak comes on top.
    for (const std::uint64_t needed : {Permission::VIEW_CHANNELS, Permission::SPEAK}) {
      if (!may(state, caller, channel, needed)) {
        refuse_perm(caller, needed);
        co_return Found{};
      }
    }
  } else {
    auto refused = co_await refuse_non_member(state, caller, channel);
    HARBEK_CO_CHECK(refused);
    if (*refused) {
      co_return Found{};
    }
    if (!kind_is(**row, ChannelKind::dm)) {
      caller.reply_error(ErrorCode::invalid, "only voice channels take voice state");
      co_return Found{};
    }
    const auto user = caller.user_id();
    if (!user) {
      co_return Found{};
    }
    if (!state.voice().accepted_call_for(channel, *user)) {
      caller.reply_error(ErrorCode::invalid, std::string(kNoCallOnDm));
      co_return Found{};
    }
    target.direct = true;
  }
  // A session keeps its voice channel in 16 bits: a wider id (a DM's, as a rule) would alias another
  // channel. Such a call keeps its media-server room but takes no voice state.
  if (refuse_unaddressable_voice_channel(caller, channel)) {
    co_return Found{};
  }
  co_return Found{std::move(target)};
}

// What `vacate` found: whether the session left, and whose it is.
struct LeftVoice {
  bool left = false;
  std::optional<std::uint32_t> user;
};

// Takes the session out of `channel`'s voice when it is authenticated and sits there: its voice channel
// reads 0 and the shares it watched go with it.
LeftVoice vacate(Session& session, std::uint64_t channel) {
  return session.with([&](SessionState& s) {
    if (s.phase != Phase::Authenticated || s.voice_channel == 0 || s.voice_channel != channel) {
      return LeftVoice{};
    }
    s.voice_channel = 0;
    s.stream_subscriptions.clear();
    return LeftVoice{true, s.user_id};
  });
}

// The session alone is told it sits in no voice channel.
void tell_left(Session& session) {
  if (auto member = session.member()) {
    session.send(core::UserEvent{kVoiceEventOp, std::move(*member), std::nullopt, 0, std::nullopt});
  }
}

// Takes each of `sessions` that is authenticated and in `channel`'s voice out of it.
template <class Sessions>
void leave_voice(ServerState& state, std::uint64_t channel, const Sessions& sessions) {
  for (const auto& session : sessions) {
    const LeftVoice was = vacate(*session, channel);
    if (!was.left) {
      continue;
    }
    if (was.user) {
      clear_whisper(state, *was.user);
      streaming::end_share(state, channel, *was.user);
    }
    tell_left(*session);
  }
}

}  // namespace

void empty_voice(ServerState& state, std::uint64_t channel) { leave_voice(state, channel, *state.sessions().list()); }

void take_out_of_voice(ServerState& state, std::uint64_t channel, std::span<const std::uint32_t> users) {
  // A join that checked the call before it ended is refused where it would place the session.
  state.voice().count_closing(channel);
  // Only the users' own sessions are visited, whatever the number of connections.
  for (const std::uint32_t user : users) {
    leave_voice(state, channel, state.sessions().of(user));
  }
}

namespace {

// A session sitting in a channel's voice, as the unseen-voice sweep reads it.
struct VoiceSeat {
  std::shared_ptr<Session> session;
  std::uint32_t user = 0;
  std::uint64_t channel = 0;
};

// One user's leave of one channel: its sessions taken out of it.
struct VoiceDeparture {
  std::uint32_t user = 0;
  std::uint64_t channel = 0;
  std::vector<std::shared_ptr<Session>> sessions;
};

// Under the join lock: every session sitting in the voice of a channel its user may no longer view, taken
// out of it, and that user's whisper stopped. Admin sessions, which every check lets through, keep their
// seats.
std::vector<VoiceDeparture> vacate_unseen(ServerState& state) {
  std::vector<VoiceSeat> seated;
  std::vector<std::uint64_t> places;
  const auto sessions = state.sessions().list();
  for (const auto& session : *sessions) {
    const auto seat =
        session->with([](const SessionState& s) -> std::optional<std::pair<std::uint32_t, std::uint64_t>> {
          if (s.phase != Phase::Authenticated || !s.user_id || s.voice_channel == 0 || holds_admin_pass(s)) {
            return std::nullopt;
          }
          return std::make_pair(*s.user_id, std::uint64_t{s.voice_channel});
        });
    if (!seat) {
      continue;
    }
    seated.push_back(VoiceSeat{session, seat->first, seat->second});
    if (std::find(places.begin(), places.end(), seat->second) == places.end()) {
      places.push_back(seat->second);
    }
  }
  std::vector<VoiceDeparture> out;
  if (seated.empty()) {
    return out;
  }
  const VoiceSight sight = VoiceSight::read(state, places);
  for (const VoiceSeat& seat : seated) {
    if (!sight.turns_away(seat.user, seat.channel) || !vacate(*seat.session, seat.channel).left) {
      continue;
    }
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const VoiceDeparture& d) { return d.user == seat.user && d.channel == seat.channel; });
    if (same == out.end()) {
      clear_whisper(state, seat.user);
      same = out.insert(out.end(), VoiceDeparture{seat.user, seat.channel, {}});
    }
    same->sessions.push_back(seat.session);
  }
  return out;
}

// Whether some session of `user` still sits in `channel` (an admin session kept its seat).
bool still_seated(ServerState& state, std::uint32_t user, std::uint64_t channel) {
  for (const auto& session : state.sessions().of(user)) {
    if (session->with([&](const SessionState& s) { return s.voice_channel != 0 && s.voice_channel == channel; })) {
      return true;
    }
  }
  return false;
}

}  // namespace

boost::asio::awaitable<std::size_t> leave_unseen_voice(ServerState& state) {
  std::vector<VoiceDeparture> departed;
  {
    VoiceSlotsLock slots = state.voice().lock_slots();
    departed = vacate_unseen(state);
  }
  for (const VoiceDeparture& d : departed) {
    if (still_seated(state, d.user, d.channel)) {
      // An admin session of the user kept its seat, and with it the user's share and room: only the
      // sessions that left are told.
      for (const auto& session : d.sessions) {
        tell_left(*session);
      }
      continue;
    }
    // Its tickets into the channel's screen-share room, a viewer's as well as a sharer's, are its own no more.
    streaming::end_participation(state, d.channel, d.user);
    std::optional<core::Member> member = d.sessions.front()->member();
    if (!member) {
      continue;
    }
    if (state.voice().drop_status_if_departed(d.channel, d.user)) {
      // The status is gone either way; a row that cannot be sent again is only stale.
      (void)co_await state.broadcast_voice_row(d.channel);
    }
    core::UserEvent event;
    event.op = kVoiceEventOp;
    event.user = std::move(*member);
    event.channel = 0;
    // Those who may view the channel hear the leave; the member's own sessions are told it sits nowhere.
    broadcast_voice_event(state, event, std::span<const std::uint64_t>(&d.channel, 1), std::nullopt);
  }
  co_return departed.size();
}

void close_voice(ServerState& state, std::uint64_t channel) {
  state.voice().count_closing(channel);
  empty_voice(state, channel);
  state.voice().clear_status(channel);
}

boost::asio::awaitable<Result<void>> handle_voice_state(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::VoiceState& frame) {
  Session& caller = *session;
  const std::uint64_t channel = frame.channel;
  // Read before the channel and a DM's call are looked up; see `close_voice` and `take_out_of_voice`.
  const std::uint64_t closings = state.voice().closings(channel);
  VoiceTarget target;
  if (channel != 0) {
    auto found = co_await voice_target(state, caller, channel);
    HARBEK_CO_CHECK(found);
    if (!*found) {
      co_return ok();
    }
    target = std::move(**found);
  }
  const std::uint64_t now = now_ms();

  struct Before {
    std::uint64_t channel = 0;
    std::optional<std::uint32_t> user;
    bool timed_out = false;
  };
  Before before;
  {
    VoiceSlotsLock slots = state.voice().lock_slots();
    if (state.voice().closings(channel) != closings) {
      // Closed since it was looked up, its voice already emptied: the join loses to the delete or the end.
      slots.unlock();
      if (target.direct) {
        caller.reply_error(ErrorCode::invalid, std::string(kNoCallOnDm));
      } else {
        not_found(caller, "channel", channel);
      }
      co_return ok();
    }
    // A change may have taken the view since it was checked. The leave that follows such a change takes
    // this lock too: a join placed here before it is taken out by it, and one after it is refused here.
    if (channel != 0 && !target.direct && !may(state, caller, channel, Permission::VIEW_CHANNELS)) {
      slots.unlock();
      refuse_perm(caller, Permission::VIEW_CHANNELS);
      co_return ok();
    }
    before = caller.with([&](const SessionState& s) {
      return Before{s.voice_channel, s.user_id, s.timeout_until > now};
    });
    const bool moves = channel != before.channel;
    if (channel != 0 && moves) {
      if (const std::optional<std::size_t> count = state.voice().full(channel, target.limit)) {
        slots.unlock();
        caller.reply_error(ErrorCode::server_full, "the voice channel is full, " + std::to_string(*count) + " of " +
                                                       std::to_string(target.limit));
        co_return ok();
      }
    }
    if (moves && before.user) {
      clear_whisper(state, *before.user);
    }
    caller.with([&](SessionState& s) {
      s.voice_channel = static_cast<std::uint16_t>(channel);
      s.self_mute = frame.mute || before.timed_out;
      s.self_deaf = frame.deaf;
      s.speaking = frame.speaking && !before.timed_out;
    });
  }

  const bool left = before.channel != 0 && before.channel != channel;
  if (left && before.user) {
    streaming::end_share(state, before.channel, *before.user);
  }
  caller.with([&](SessionState& s) {
    std::erase_if(s.stream_subscriptions, [&](const auto& pair) { return pair.first != channel; });
  });

  auto member = caller.member();
  if (!member) {
    co_return ok();
  }
  const std::uint32_t user = static_cast<std::uint32_t>(member->id);
  if (left && state.voice().drop_status_if_departed(before.channel, user)) {
    // The status is gone either way; a row that cannot be sent again is only stale.
    (void)co_await state.broadcast_voice_row(before.channel);
  }
  core::UserEvent event;
  event.op = kVoiceEventOp;
  event.user = std::move(*member);
  event.channel = channel;
  // A direct call's voice is heard of only by its other party: the DM's members are all who see it.
  broadcast_voice_event(state, event, std::span<const std::uint64_t>(&before.channel, 1), user);
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_voice_status(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::VoiceStatus& frame) {
  Session& caller = *session;
  const std::uint64_t channel = frame.channel;
  auto read = [channel](Store& store) { return store.channels().channel_by_id(channel); };
  auto row = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(row);
  if (!*row) {
    not_found(caller, "channel", channel);
    co_return ok();
  }
  if (!kind_is(**row, ChannelKind::voice)) {
    caller.reply_error(ErrorCode::invalid, "only voice channels take a status");
    co_return ok();
  }
  if (!may(state, caller, channel, Permission::VIEW_CHANNELS)) {
    refuse_perm(caller, Permission::VIEW_CHANNELS);
    co_return ok();
  }
  constexpr std::string_view kJoinToSetStatus = "join the voice channel before setting its status";
  // Widened, never narrowed: channel 65541 is not the session's channel 5.
  const auto [in_voice, user] =
      caller.with([](const SessionState& s) { return std::make_pair(std::uint64_t{s.voice_channel}, s.user_id); });
  if (in_voice == 0 || in_voice != channel) {
    caller.reply_error(ErrorCode::invalid, std::string(kJoinToSetStatus));
    co_return ok();
  }
  if (!user) {
    co_return ok();
  }
  std::string text = voice_name::fold(frame.text);
  if (core::utf8::count_code_points(text) > kMaxVoiceStatusCharacters) {
    caller.reply_error(ErrorCode::invalid,
                       "a voice status is " + std::to_string(kMaxVoiceStatusCharacters) + " characters at most");
    co_return ok();
  }
  // Set where a leave that follows a loss of view drops the status of the one who set it.
  const std::uint32_t setter = *user;
  const auto set = claim_seated(state, caller, channel, SeatIn::the_channel, [&] {
    if (text.empty()) {
      state.voice().clear_status(channel);
    } else {
      state.voice().set_status(channel, setter, std::move(text));
    }
  });
  if (!set) {
    refuse_unseated(caller, set.error(), kJoinToSetStatus);
    co_return ok();
  }
  co_return co_await state.broadcast_voice_row(channel);
}

std::string voice_name_wait_text(std::uint64_t elapsed_ms) {
  const std::uint64_t remaining = elapsed_ms < kVoiceNameIntervalMs ? kVoiceNameIntervalMs - elapsed_ms : 0;
  const std::uint64_t minutes = (remaining + 59999) / 60000;
  if (elapsed_ms <= 86459999) {
    return std::to_string((minutes + 720) / 1440) + " days";
  }
  if (elapsed_ms <= 252059999) {
    return std::to_string(minutes / 60) + " hours";
  }
  return std::to_string(minutes) + " minutes";
}

boost::asio::awaitable<Result<void>> handle_voice_name_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                           const core::VoiceNameSet& frame) {
  Session& caller = *session;
  const auto user = caller.user_id();
  if (!user) {
    co_return ok();
  }
  auto checked = voice_name::check(frame.name);
  if (!checked) {
    caller.reply_error(ErrorCode::invalid, checked.error().message());
    co_return ok();
  }
  auto read = [id = *user](Store& store) { return store.users().user_by_id(id); };
  auto row = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(row);
  if (!*row) {
    co_return ok();
  }
  const std::uint64_t now = now_ms();
  if (const std::uint64_t set_at = (*row)->voice_name_set_at; set_at != 0) {
    const std::uint64_t elapsed = now > set_at ? now - set_at : 0;
    if (elapsed < kVoiceNameIntervalMs) {
      caller.reply_error(ErrorCode::rate_limited,
                         "the name in voice can change again in " + voice_name_wait_text(elapsed));
      co_return ok();
    }
  }
  auto write = [id = *user, name = *checked, now](Store& store) { return store.users().set_voice_name(id, name, now); };
  auto written = co_await state.db().run(std::move(write));
  HARBEK_CO_CHECK(written);
  const std::optional<std::string> spoken = checked->empty() ? std::nullopt : std::optional<std::string>(*checked);
  for (const auto& own : state.sessions().of(*user)) {
    own->set_voice_name(spoken);
  }
  announce_member(state, *user);
  co_return ok();
}

}  // namespace harbek::server::handlers
