#include "handlers/voice_frames.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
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
#include "state/channel_view.h"
#include "state/permission_view.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "state/voice_row.h"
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

constexpr std::string_view kTarget = "harbek_server::handlers";

constexpr std::uint64_t kVoiceEventOp = 8;
// CHAN_EVENT's op for a channel's row sent again.
constexpr std::uint64_t kChannelUpdatedOp = 2;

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
    reseat(s, 0);
    return LeftVoice{true, s.user_id};
  });
}

// The session alone is told it sits in no voice channel.
void tell_left(Session& session) {
  if (auto member = session.member()) {
    session.send(core::UserEvent{kVoiceEventOp, std::move(*member), std::nullopt, 0, std::nullopt});
  }
}

// Those who may see where `user` is now seen to sit, when that is somewhere, or `left`, hear of it (the
// member's sessions taken out of `left` were told their own leave first). Without `seat_moved` others saw it
// elsewhere, and only those who saw it in `left` hear.
void tell_seen_elsewhere(ServerState& state, std::uint32_t user, std::uint64_t left, bool seat_moved) {
  std::optional<core::Member> member = member_record(state, user);
  if (!member || member->channel == 0) {
    return;
  }
  core::UserEvent event;
  event.op = kVoiceEventOp;
  event.channel = member->channel;
  event.user = std::move(member);
  broadcast_voice_event(state, event, std::span<const std::uint64_t>(&left, 1), std::nullopt, seat_moved);
}

// Takes each of `sessions` that is authenticated and in `channel`'s voice out of it. Nobody else hears of a
// seat in a channel whose voice closed (its delete or the call's end tells them), but a member others saw there
// who is still seated elsewhere is told where it is seen now.
template <class Sessions>
void leave_voice(ServerState& state, std::uint64_t channel, const Sessions& sessions) {
  // Where a member was seen is read in the hold that tells where it is seen next, as a join's is.
  const VoiceSlotsLock slots = state.voice().lock_slots();
  // Each user that sat here, and whether most saw it here.
  std::vector<std::pair<std::uint32_t, bool>> seen_here;
  for (const auto& session : sessions) {
    const std::optional<std::uint32_t> user = session->user_id();
    const bool sits_here =
        session->with([channel](const SessionState& s) { return s.voice_channel != 0 && s.voice_channel == channel; });
    const bool counted = std::any_of(seen_here.begin(), seen_here.end(),
                                     [&](const auto& seen) { return user && seen.first == *user; });
    const bool sat_there = sits_here && user && !counted;
    const bool seen_there = sat_there && seen_seat(state, *user).channel() == channel;
    const LeftVoice was = vacate(*session, channel);
    if (!was.left) {
      continue;
    }
    if (was.user) {
      clear_whisper(state, *was.user);
      // No row is owed: a deleted channel's status is cleared by its close, and a direct message has none.
      (void)retire_seated(state, VacatedSeat{channel, *was.user}, SeatGone::left);
    }
    if (sat_there) {
      seen_here.emplace_back(*user, seen_there);
    }
    tell_left(*session);
  }
  for (const auto& [user, seen_there] : seen_here) {
    tell_seen_elsewhere(state, user, channel, seen_there);
  }
}

// Whether some session of `user` still sits in `channel`: an admin session kept its seat, or another sits there.
// Only an authenticated session sits anywhere.
bool still_seated(ServerState& state, std::uint32_t user, std::uint64_t channel) {
  for (const auto& session : roster_sessions_of(state, user)) {
    if (session->with([&](const SessionState& s) { return s.voice_channel != 0 && s.voice_channel == channel; })) {
      return true;
    }
  }
  return false;
}

// Each channel of `channels` sent again as a row, once.
boost::asio::awaitable<void> send_rows_again(ServerState& state, std::vector<std::uint64_t> channels) {
  std::sort(channels.begin(), channels.end());
  channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
  for (const std::uint64_t channel : channels) {
    // The status is gone either way; a row that cannot be sent again is only stale.
    (void)co_await state.broadcast_voice_row(channel);
  }
}

}  // namespace

void reseat(SessionState& s, std::uint16_t channel) {
  if (s.voice_channel != channel) {
    s.stream_subscriptions.clear();
    // Every seat taken stands after those taken before it, whichever session took them.
    static std::atomic<std::uint64_t> seats_taken{0};
    s.seat_order = channel == 0 ? 0 : seats_taken.fetch_add(1, std::memory_order_relaxed) + 1;
    s.speak_denied = false;
  }
  s.voice_channel = channel;
}

bool retire_seated(ServerState& state, const VacatedSeat& seat, SeatGone how) {
  if (seat.channel == 0) {
    return false;
  }
  if (how == SeatGone::unseen) {
    streaming::end_participation(state, seat.channel, seat.user);
  } else {
    streaming::end_share(state, seat.channel, seat.user);
    // A ticket is its user's, as the room's participant is: it rests on a seat while any of the user's
    // sessions sits there.
    if (!still_seated(state, seat.user, seat.channel)) {
      streaming::end_tickets(state, seat.channel, seat.user);
    }
  }
  return state.voice().drop_status_if_departed(seat.channel, seat.user);
}

boost::asio::awaitable<void> end_seated(ServerState& state, std::span<const VacatedSeat> seats, SeatGone how) {
  std::vector<std::uint64_t> rows;
  for (const VacatedSeat& seat : seats) {
    if (retire_seated(state, seat, how)) {
      rows.push_back(seat.channel);
    }
  }
  co_await send_rows_again(state, std::move(rows));
}

boost::asio::awaitable<void> end_seats_of_ended_session(ServerState& state, std::uint32_t user) {
  std::vector<std::uint64_t> rows;
  {
    const VoiceSlotsLock slots = state.voice().lock_slots();
    const auto sessions = state.sessions().of(user);
    const bool seated = std::any_of(sessions.begin(), sessions.end(), [](const auto& session) {
      return session->with([](const SessionState& s) { return s.voice_channel != 0; });
    });
    // A whisper rests on a seat in any channel: with none left, it goes.
    if (!seated) {
      clear_whisper(state, user);
    }
    // Where the user shares, or holds a ticket on a seat.
    std::vector<std::uint64_t> rested_on = state.voice().with_streams([user](const auto& shares) {
      std::vector<std::uint64_t> out;
      for (const auto& [channel, list] : shares) {
        if (std::any_of(list.begin(), list.end(), [user](const StreamInfo& s) { return s.user == user; })) {
          out.push_back(channel);
        }
      }
      return out;
    });
    const std::vector<std::uint64_t> ticketed = state.voice().stream_tickets().seats_of(user);
    rested_on.insert(rested_on.end(), ticketed.begin(), ticketed.end());
    std::sort(rested_on.begin(), rested_on.end());
    rested_on.erase(std::unique(rested_on.begin(), rested_on.end()), rested_on.end());
    for (const std::uint64_t channel : rested_on) {
      if (!still_seated(state, user, channel) && retire_seated(state, VacatedSeat{channel, user}, SeatGone::left)) {
        rows.push_back(channel);
      }
    }
  }
  co_await send_rows_again(state, std::move(rows));
}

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

// A session sitting in a channel's voice, as the sweep that follows a change of permissions reads it.
struct VoiceSeat {
  std::shared_ptr<Session> session;
  std::uint32_t user = 0;
  std::uint64_t channel = 0;
  // Every check lets it through: it keeps its seat and its voice.
  bool admin = false;
  bool speak_denied = false;
  // What the new view leaves it, once read.
  VoiceSight::SeatRights rights;
};

// One user's leave of one channel: its sessions taken out of it.
struct VoiceDeparture {
  std::uint32_t user = 0;
  std::uint64_t channel = 0;
  std::vector<std::shared_ptr<Session>> sessions;
  // An admin session of the user kept its seat, and with it the user's share and room.
  bool seat_kept = false;
};

// Every authenticated session sitting in voice (admin sessions, which every check lets through, marked), and
// the channels where any session sits: a member taken out of one may still be seen in another.
std::vector<VoiceSeat> seats_to_check(ServerState& state, std::vector<std::uint64_t>& places) {
  std::vector<VoiceSeat> seated;
  const auto sessions = state.sessions().list();
  for (const auto& session : *sessions) {
    const auto seat = session->with([&session](const SessionState& s) -> std::optional<VoiceSeat> {
      if (s.phase != Phase::Authenticated || !s.user_id || s.voice_channel == 0) {
        return std::nullopt;
      }
      return VoiceSeat{session, *s.user_id, s.voice_channel, holds_admin_pass(s), s.speak_denied};
    });
    if (!seat) {
      continue;
    }
    if (std::find(places.begin(), places.end(), seat->channel) == places.end()) {
      places.push_back(seat->channel);
    }
    seated.push_back(std::move(*seat));
  }
  return seated;
}

// Under the join lock: each of `seated` whose rights no longer hold its seat, taken out of it, and that user's
// whisper stopped.
std::vector<VoiceDeparture> vacate_unseen(ServerState& state, const std::vector<VoiceSeat>& seated) {
  std::vector<VoiceDeparture> out;
  for (const VoiceSeat& seat : seated) {
    if (seat.rights.seat || !vacate(*seat.session, seat.channel).left) {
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

// Under the join lock, with the sight that decided the leave: those who may view the channel hear it and the
// member's sessions are told it sits nowhere; where an admin session of the user kept its seat, only the
// sessions that left are told.
void tell_departure(ServerState& state, const VoiceSight& sight, VoiceDeparture& d) {
  if (still_seated(state, d.user, d.channel)) {
    d.seat_kept = true;
    for (const auto& session : d.sessions) {
      tell_left(*session);
    }
    return;
  }
  std::optional<core::Member> member = member_record(state, d.user);
  if (!member) {
    return;
  }
  // Seen where another of its sessions sits, its sessions that left are told their own leave first.
  if (member->channel != 0) {
    for (const auto& session : d.sessions) {
      tell_left(*session);
    }
  }
  core::UserEvent event;
  event.op = kVoiceEventOp;
  event.channel = member->channel;
  event.user = std::move(*member);
  broadcast_voice_event(state, sight, event, std::span<const std::uint64_t>(&d.channel, 1), std::nullopt);
}

// ---- what a change of who may see owes each session

// An authenticated session as a change of who may see looks at it.
struct Onlooker {
  // Kept alive by the seating's list.
  const std::shared_ptr<Session>* session = nullptr;
  ChannelViewer viewer;
  std::uint64_t seat = 0;
};

// Who looks and where they sit, and the channels somebody sits or shares in: the only ones whose voice a
// change of sight has anything to tell of.
struct Seating {
  SessionTable::List sessions;
  std::vector<Onlooker> onlookers;
  std::vector<std::uint64_t> occupied;
};

Seating read_seating(ServerState& state) {
  Seating out;
  out.sessions = state.sessions().list();
  out.onlookers.reserve(out.sessions->size());
  for (const auto& session : *out.sessions) {
    Onlooker o{&session, {}, 0};
    const bool authenticated = session->with([&o](const SessionState& s) {
      o.viewer = viewer_of(s);
      o.seat = s.voice_channel;
      return s.phase == Phase::Authenticated;
    });
    if (!authenticated) {
      continue;
    }
    if (o.seat != 0) {
      out.occupied.push_back(o.seat);
    }
    out.onlookers.push_back(o);
  }
  state.voice().with_streams([&](const auto& shares) {
    for (const auto& [channel, list] : shares) {
      out.occupied.push_back(channel);
    }
  });
  std::sort(out.occupied.begin(), out.occupied.end());
  out.occupied.erase(std::unique(out.occupied.begin(), out.occupied.end()), out.occupied.end());
  return out;
}

// One session that began (or ceased) to see the voice of one channel.
struct Owed {
  const Onlooker* onlooker = nullptr;
  std::uint64_t channel = 0;
  bool sees = false;
};

// The rows a change of sight still owes, by channel: they are read from the store once it is told.
using RowsOwed = std::map<std::uint64_t, std::vector<std::shared_ptr<Session>>>;

bool may_view(const PermissionView& view, std::uint64_t channel, std::uint32_t user) {
  return (view.member_mask(channel, user) & Permission::VIEW_CHANNELS) != 0;
}

// The sessions that see the voice of an occupied channel otherwise by `after` than by `before`. Only the
// masks the change may have moved are read again. Admin sessions see every channel by either, and a direct
// message's voice is its members'.
std::vector<Owed> sight_moved(const SightChange& change, const Seating& seating, const PermissionView& before,
                              const PermissionView& after, const PermissionView::Changes& changes) {
  std::vector<Owed> out;
  const VoiceSight places = change.read(seating.occupied);
  // Every occupied channel the view governs, and those of them where any user's mask may have moved.
  std::vector<std::uint64_t> governed;
  std::vector<std::uint64_t> overridden;
  for (const std::uint64_t channel : seating.occupied) {
    if (places.follows_view(channel)) {
      governed.push_back(channel);
      if (changes.everything || changes.channels.contains(channel)) {
        overridden.push_back(channel);
      }
    }
  }
  // Where only overrides of members changed, in a governed channel not read again whole: whose masks to read.
  std::vector<std::pair<std::uint64_t, const std::vector<std::uint32_t>*>> named_in;
  for (const auto& [channel, members] : changes.members_in) {
    const bool occupied = std::find(governed.begin(), governed.end(), channel) != governed.end();
    const bool counted = std::find(overridden.begin(), overridden.end(), channel) != overridden.end();
    if (occupied && !counted) {
      named_in.emplace_back(channel, &members);
    }
  }
  auto compare = [&](const Onlooker& o, std::uint64_t channel) {
    const std::uint32_t user = *o.viewer.user;
    const bool sees = may_view(after, channel, user);
    if (sees != may_view(before, channel, user)) {
      out.push_back(Owed{&o, channel, sees});
    }
  };
  for (const Onlooker& o : seating.onlookers) {
    if (!o.viewer.user || o.viewer.admin) {
      continue;
    }
    const bool standing_moved = changes.users.contains(*o.viewer.user);
    for (const std::uint64_t channel : standing_moved ? governed : overridden) {
      compare(o, channel);
    }
    if (standing_moved) {
      continue;
    }
    for (const auto& [channel, members] : named_in) {
      if (std::find(members->begin(), members->end(), *o.viewer.user) != members->end()) {
        compare(o, channel);
      }
    }
  }
  return out;
}

// Under the change: tells each owed session, of its channel, each member with a session sitting there (the
// member's record as the session now sees it, as AUTH_OK's and ROSTER_REQ's would read), and each live share
// (live for a channel now seen, ended for one no longer); its own facet and share it always saw. Answers the
// rows still owed.
RowsOwed tell_owed(ServerState& state, const SightChange& change, const Seating& seating,
                   const std::vector<Owed>& owed) {
  RowsOwed rows;
  if (owed.empty()) {
    return rows;
  }
  // Who is told of for each owed channel: each user with a session sitting there.
  std::map<std::uint64_t, std::vector<std::uint64_t>> told_of;
  std::vector<std::uint32_t> users;
  for (const Owed& o : owed) {
    auto [who, fresh] = told_of.try_emplace(o.channel);
    if (!fresh) {
      continue;
    }
    for (const Onlooker& l : seating.onlookers) {
      if (l.seat == o.channel && l.viewer.user) {
        who->second.push_back(*l.viewer.user);
        users.push_back(*l.viewer.user);
      }
    }
  }
  // As a fresh ROSTER_REQ would read them.
  const std::map<std::uint32_t, SeenSeat> seen = state.sessions().seen_seats_among(std::move(users));
  // A record names where one of its user's sessions sits: a channel occupied.
  const VoiceSight sight = change.read(seating.occupied);
  // Each frame is encoded once, whoever it goes to.
  std::map<std::pair<std::uint64_t, std::uint64_t>, SessionTable::Bytes> records;
  std::map<std::tuple<std::uint64_t, std::uint64_t, bool>, SessionTable::Bytes> shares;
  std::map<std::uint64_t, std::vector<StreamInfo>> live;
  for (auto& [channel, who] : told_of) {
    std::sort(who.begin(), who.end());
    who.erase(std::unique(who.begin(), who.end()), who.end());
    live.emplace(channel, streaming::live_shares(state, channel, now_ms()));
  }
  for (const Owed& o : owed) {
    const std::uint64_t channel = o.channel;
    const ChannelViewer& viewer = o.onlooker->viewer;
    Session& session = **o.onlooker->session;
    for (const std::uint64_t user : told_of[channel]) {
      const auto found = seen.find(static_cast<std::uint32_t>(user));
      if (found == seen.end() || viewer.user == user) {
        continue;
      }
      const SeenSeat& seat = found->second;
      const auto at = seat.latest_where([&](std::uint64_t c) { return sight.sees_member_in(viewer, user, c); });
      // Of two seats of one channel the latest is always the one shown: the channel names the record.
      const std::uint64_t shown_in = at ? seat.channels()[*at] : 0;
      SessionTable::Bytes& bytes = records[{user, shown_in}];
      if (!bytes) {
        core::Member shown = seat.placed_at(*seat.record(), at);
        const std::uint64_t place = shown.channel;
        bytes = encode_shared(core::UserEvent{kVoiceEventOp, std::move(shown), std::nullopt, place, std::nullopt},
                              std::nullopt);
      }
      if (bytes) {
        session.send_owed(bytes);
      }
    }
    for (const StreamInfo& share : live[channel]) {
      if (viewer.user == share.user) {
        continue;
      }
      SessionTable::Bytes& bytes = shares[{channel, share.user, o.sees}];
      if (!bytes) {
        bytes = encode_shared(core::StreamState{channel, share.user, o.sees}, std::nullopt);
      }
      if (bytes) {
        session.send_owed(bytes);
      }
    }
    rows[channel].push_back(*o.onlooker->session);
  }
  return rows;
}

// Each owed session gets the channel's row as it now sees it: its headcount and status, or nobody and no
// status. Rows are read from the store in one trip; who sees is read again as they go out.
boost::asio::awaitable<void> send_owed_rows(ServerState& state, RowsOwed owed) {
  if (owed.empty()) {
    co_return;
  }
  struct Read {
    std::vector<core::Channel> rows;
    std::unordered_set<std::uint64_t> categories;
  };
  std::vector<std::uint64_t> channels;
  for (const auto& [channel, sessions] : owed) {
    channels.push_back(channel);
  }
  auto read = [channels](Store& store) -> Result<Read> {
    Read out;
    auto categories = HARBEK_TRY(store.channels().category_ids());
    out.categories = {categories.begin(), categories.end()};
    for (const std::uint64_t channel : channels) {
      auto row = HARBEK_TRY(store.channels().channel_by_id(channel));
      if (row && kind_is(*row, ChannelKind::voice)) {
        out.rows.push_back(HARBEK_TRY(shared_channel_row(store, *row, 0, std::string())));
      }
    }
    return out;
  };
  auto got = co_await state.db().run(std::move(read));
  if (!got) {
    log::warn(kTarget, "could not read the rows a change of sight owes", {{"error", got.error().message()}});
    co_return;
  }
  const VoiceSight sight = VoiceSight::read(state, channels);
  const auto permissions = state.permissions().view();
  for (core::Channel& shared : got->rows) {
    shared.members = state.voice().user_count(shared.id);
    shared.status = state.voice().status(shared.id);
    std::vector<std::pair<core::Channel, SessionTable::Bytes>> encoded;
    for (const auto& session : owed[shared.id]) {
      const auto viewer = session->with([](const SessionState& s) -> std::optional<ChannelViewer> {
        return s.phase == Phase::Authenticated ? std::optional<ChannelViewer>(viewer_of(s)) : std::nullopt;
      });
      if (!viewer) {
        continue;
      }
      core::Channel row = channel_row(shared, *viewer, got->categories, *permissions);
      if (!sight.sees(*viewer, row.id)) {
        hide_voice_of(row);
      }
      auto same = std::find_if(encoded.begin(), encoded.end(), [&](const auto& e) { return e.first == row; });
      if (same == encoded.end()) {
        SessionTable::Bytes bytes = encode_shared(core::ChanEvent{kChannelUpdatedOp, row, std::nullopt}, std::nullopt);
        same = encoded.insert(encoded.end(), {std::move(row), std::move(bytes)});
      }
      if (same->second) {
        session->send_owed(same->second);
      }
    }
  }
}

// ---- speak, followed where one sits

// Under the join lock, with the sight of the change: each of `seated` still sitting where it was read is
// heard there only while its rights keep its voice. Where that changed, the member's record goes to its own
// sessions and to those who may see where it sits, as a moderator's mute does: muted and not speaking while
// silenced, its own flags again once speak is back.
void follow_speak(ServerState& state, const VoiceSight& sight, const std::vector<VoiceSeat>& seated) {
  std::vector<std::uint64_t> changed;
  for (const VoiceSeat& seat : seated) {
    const bool denied = !seat.rights.voice;
    if (denied == seat.speak_denied) {
      continue;
    }
    const bool set = seat.session->with([&](SessionState& s) {
      if (s.voice_channel != seat.channel || s.speak_denied == denied) {
        return false;
      }
      s.speak_denied = denied;
      s.speaking = s.speaking && !denied;
      return true;
    });
    if (set) {
      changed.push_back(seat.user);
    }
  }
  if (changed.empty()) {
    return;
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  for (const std::uint64_t user : changed) {
    std::optional<core::Member> member = member_record(state, static_cast<std::uint32_t>(user));
    if (!member) {
      continue;
    }
    core::UserEvent event;
    event.op = kVoiceEventOp;
    event.channel = member->channel;
    event.user = std::move(member);
    broadcast_voice_flags(state, sight, event);
  }
}

}  // namespace

boost::asio::awaitable<void> install_permission_view(ServerState& state, PermissionView view) {
  RowsOwed rows;
  std::shared_ptr<const PermissionView> before;
  {
    // The join lock first: a seat given up and its leave heard are one step a change never falls between.
    VoiceSlotsLock slots = state.voice().lock_slots();
    const SightChange change(state);
    before = state.permissions().view();
    state.permissions().install(std::move(view));
    const std::shared_ptr<const PermissionView> after = state.permissions().view();
    const PermissionView::Changes changes = after == before ? PermissionView::Changes{} : after->changes_since(*before);
    if (!changes.none()) {
      const Seating seating = read_seating(state);
      rows = tell_owed(state, change, seating, sight_moved(change, seating, *before, *after, changes));
    }
  }
  // The view it replaced is freed here, outside the locks.
  before.reset();
  co_await send_owed_rows(state, std::move(rows));
}

boost::asio::awaitable<void> tell_admin_sight(ServerState& state, const std::shared_ptr<Session>& session) {
  RowsOwed rows;
  {
    const SightChange change(state);
    const Seating seating = read_seating(state);
    auto mine = std::find_if(seating.onlookers.begin(), seating.onlookers.end(),
                             [&](const Onlooker& o) { return *o.session == session; });
    if (mine == seating.onlookers.end() || !mine->viewer.admin) {
      co_return;
    }
    ChannelViewer plain = mine->viewer;
    plain.admin = false;
    const VoiceSight sight = change.read(seating.occupied);
    std::vector<Owed> owed;
    for (const std::uint64_t channel : seating.occupied) {
      if (!sight.sees(plain, channel) && sight.sees(mine->viewer, channel)) {
        owed.push_back(Owed{&*mine, channel, true});
      }
    }
    rows = tell_owed(state, change, seating, owed);
  }
  co_await send_owed_rows(state, std::move(rows));
}

boost::asio::awaitable<std::size_t> leave_unseen_voice(ServerState& state) {
  std::vector<VoiceDeparture> departed;
  {
    VoiceSlotsLock slots = state.voice().lock_slots();
    std::vector<std::uint64_t> places;
    std::vector<VoiceSeat> seated = seats_to_check(state, places);
    if (seated.empty()) {
      co_return 0;
    }
    const VoiceSight sight = VoiceSight::read(state, places);
    for (VoiceSeat& seat : seated) {
      seat.rights = seat.admin ? VoiceSight::SeatRights{} : sight.rights_in(seat.user, seat.channel);
    }
    departed = vacate_unseen(state, seated);
    // Heard under the join lock, with the sight that decided them: a change of who may see, which takes the
    // lock too, never falls between a seat given up and its leave heard.
    for (VoiceDeparture& d : departed) {
      tell_departure(state, sight, d);
    }
    // Those who stay are heard as speak now says, from this change on, on both media roads.
    follow_speak(state, sight, seated);
  }
  std::vector<VacatedSeat> seats;
  for (const VoiceDeparture& d : departed) {
    if (!d.seat_kept) {
      seats.push_back(VacatedSeat{d.channel, d.user});
    }
  }
  // Its tickets into the channel's screen-share room, a viewer's as well as a sharer's, are its own no more.
  co_await end_seated(state, seats, SeatGone::unseen);
  co_return departed.size();
}

void close_voice(ServerState& state, std::uint64_t channel) {
  state.voice().count_delete(channel);
  empty_voice(state, channel);
  state.voice().clear_status(channel);
  // No ticket into the room outlives the channel: one named by its id must not open the room of a channel
  // given the id next.
  streaming::close_room(state, channel);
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
  bool status_went = false;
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
    // Taken out of the table since (kicked, banned, closed): its seat was ended or is ended under this lock
    // after, so it claims none.
    if (caller.retired()) {
      co_return ok();
    }
    // A change may have taken the view or speak since they were checked. The sweep that follows such a
    // change takes this lock too: a seat placed here before it is taken out or silenced by it, and one
    // after it is refused here.
    if (channel != 0 && !target.direct) {
      for (const std::uint64_t needed : {Permission::VIEW_CHANNELS, Permission::SPEAK}) {
        if (!may(state, caller, channel, needed)) {
          slots.unlock();
          refuse_perm(caller, needed);
          co_return ok();
        }
      }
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
    // Where others saw the member before: one who saw it there and not where it is seen next hears a leave.
    const std::uint64_t seen_before = before.user ? seen_seat(state, *before.user).channel() : 0;
    caller.with([&](SessionState& s) {
      reseat(s, static_cast<std::uint16_t>(channel));
      // Speak was checked above under this lock, or the seat is a call's: it is heard there.
      s.speak_denied = false;
      s.self_mute = frame.mute || before.timed_out;
      s.self_deaf = frame.deaf;
      s.speaking = frame.speaking && !before.timed_out;
    });
    // Heard under the join lock, as the seat changes: a change of who may see, which takes the lock too,
    // never falls between the two and tells a session of a seat whose news it then misses.
    if (auto member = member_record(state, caller)) {
      core::UserEvent event;
      event.op = kVoiceEventOp;
      event.channel = member->channel;
      event.user = std::move(*member);
      // A direct call's voice is heard of only by its other party: the DM's members are all who see it. One who
      // saw the member only in the seat this session had hears of it too.
      const std::uint64_t left[] = {seen_before, before.channel};
      broadcast_voice_event(state, event, left, before.user);
    }
    // What rested on the seat given up ends in the hold that gave it up: another session of the member
    // switching into that channel, which takes this lock too, comes wholly after, and a ticket the gap
    // between the two seats ended stays ended.
    if (moves && before.user) {
      status_went = retire_seated(state, VacatedSeat{before.channel, *before.user}, SeatGone::left);
    }
  }

  if (status_went) {
    // Named before the co_await: g++ 12 cannot keep a braced list's array across one.
    std::vector<std::uint64_t> rows = {before.channel};
    co_await send_rows_again(state, std::move(rows));
  }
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
  // Read ahead, so the row goes out in the hold that sets the status: a move or a loss of view that drops
  // it comes wholly after, and its own row is the last word.
  auto ahead = co_await read_voice_row(state, channel);
  HARBEK_CO_CHECK(ahead);
  // Set where a leave that follows a loss of view drops the status of the one who set it.
  const std::uint32_t setter = *user;
  const auto set = claim_seated(state, caller, channel, SeatIn::the_channel, [&] {
    if (text.empty()) {
      state.voice().clear_status(channel);
    } else {
      state.voice().set_status(channel, setter, std::move(text));
    }
    send_voice_row(state, *ahead);
  });
  if (!set) {
    refuse_unseated(caller, set.error(), kJoinToSetStatus);
  }
  co_return ok();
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
  // The holder, the interval and the write in one step: two sessions cannot both pass the interval, and
  // a name judged for an erased user never lands on the newcomer who took its id.
  struct Change {
    bool gone = false;
    // Set when the interval has not passed.
    std::optional<std::uint64_t> elapsed;
  };
  const auto key = caller.with([](const SessionState& s) { return s.ed25519_key; });
  auto change = [id = *user, key, name = *checked, now = now_ms()](Store& store) -> Result<Change> {
    auto row = HARBEK_TRY(store.users().user_by_id(id));
    if (!row || (key && row->ed25519 != *key)) {
      return Change{.gone = true};
    }
    if (const std::uint64_t set_at = row->voice_name_set_at; set_at != 0) {
      const std::uint64_t elapsed = now > set_at ? now - set_at : 0;
      if (elapsed < kVoiceNameIntervalMs) {
        return Change{.elapsed = elapsed};
      }
    }
    HARBEK_TRY(store.users().set_voice_name(id, name, now));
    return Change{};
  };
  auto changed = co_await state.db().run(std::move(change));
  HARBEK_CO_CHECK(changed);
  if (changed->gone) {
    co_return ok();
  }
  if (changed->elapsed) {
    caller.reply_error(ErrorCode::rate_limited,
                       "the name in voice can change again in " + voice_name_wait_text(*changed->elapsed));
    co_return ok();
  }
  const std::optional<std::string> spoken = checked->empty() ? std::nullopt : std::optional<std::string>(*checked);
  for (const auto& own : state.sessions().of(*user, key)) {
    own->set_voice_name(spoken);
  }
  announce_member(state, *user);
  co_return ok();
}

}  // namespace harbek::server::handlers
