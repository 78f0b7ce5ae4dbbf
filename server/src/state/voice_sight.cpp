#include "state/voice_sight.h"

#include <algorithm>
#include <cassert>
#include <map>
#include <tuple>
#include <utility>

#include "frame/frame.h"
#include "limits/limits.h"
#include "session/session.h"
#include "state/media_channels.h"
#include "state/media_state.h"
#include "state/permission_view.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/rows.h"

namespace harbek::server {

namespace {

// Holds of the voice sight lock taken on this thread. A second would wait for a change that waits for the
// first: a thread holds one at a time.
thread_local int sight_holds_here = 0;

// What one session gets of a member event, by view: the event whole, the event as of a member in no voice, or
// its record placed at one of the member's seats (`kPlacedAt` plus the seat's place in `SeenSeat::channels`).
constexpr std::size_t kWhole = 0;
constexpr std::size_t kBlank = 1;
constexpr std::size_t kPlacedAt = 2;
using View = std::optional<std::size_t>;

core::UserEvent voiceless(core::UserEvent event) {
  if (event.user) {
    hide_voice_of(*event.user);
  }
  if (event.channel) {
    event.channel = 0;
  }
  return event;
}

// USER_EVENT's op for a change in a member's voice.
constexpr std::uint64_t kVoiceEventOp = 8;

// An event that names no place hides nothing.
View whole_to_all(const ChannelViewer&) { return kWhole; }

// Sends `event` to every authenticated session but `excluded`'s as `view_of(viewer)` decides, each view
// encoded once, and only when some session gets it. `seen` places the record for a view of a seat.
template <class Decide>
std::size_t fan_out_member_event(ServerState& state, const core::UserEvent& event, const SeenSeat* seen,
                                 std::optional<std::uint32_t> excluded, Decide&& view_of) {
  const core::UserEvent blank = voiceless(event);
  // An event that names no place is the same for everyone: one encoding serves both views.
  const bool same = blank == event;
  auto chosen = [&](const ChannelViewer& viewer) -> View {
    const View view = view_of(viewer);
    return view == kBlank && same ? View(kWhole) : view;
  };
  auto encode = [&](std::size_t view) {
    if (view == kWhole) {
      return encode_shared(core::Frame(event), std::nullopt);
    }
    if (view == kBlank || seen == nullptr || !event.user) {
      return encode_shared(core::Frame(blank), std::nullopt);
    }
    core::UserEvent placed = event;
    placed.user = seen->placed_at(*event.user, view - kPlacedAt);
    if (placed.channel) {
      placed.channel = placed.user->channel;
    }
    return encode_shared(core::Frame(placed), std::nullopt);
  };
  return state.sessions().fan_out(excluded, chosen, encode);
}

// The view of the latest of the member's seats `viewer` may see, none when it may see none.
View seat_seen_by(const VoiceSight& sight, const ChannelViewer& viewer, const SeenSeat& seen, std::uint64_t member) {
  const auto seat =
      seen.latest_where([&](std::uint64_t channel) { return sight.sees_member_in(viewer, member, channel); });
  return seat ? View(kPlacedAt + *seat) : std::nullopt;
}

// The channels `places` and those of `seen`'s seats, for one sight.
std::vector<std::uint64_t> with_seats(std::vector<std::uint64_t> places, const SeenSeat& seen) {
  const std::vector<std::uint64_t> seats = seen.channels();
  places.insert(places.end(), seats.begin(), seats.end());
  return places;
}

}  // namespace

void hide_voice_of(core::Member& member) { take_voice_facet(member, core::Member{}); }

void hide_voice_of(core::Channel& row) {
  if (row.kind != static_cast<std::uint64_t>(ChannelKind::voice)) {
    return;
  }
  row.members = 0;
  row.status.clear();
}

void hide_unseen_voice(ServerState& state, std::vector<core::Channel>& rows, const ChannelViewer& viewer) {
  std::vector<std::uint64_t> voice;
  for (const core::Channel& row : rows) {
    if (row.kind == static_cast<std::uint64_t>(ChannelKind::voice)) {
      voice.push_back(row.id);
    }
  }
  if (voice.empty()) {
    return;
  }
  const VoiceSight sight = VoiceSight::read(state, voice);
  for (core::Channel& row : rows) {
    if (!sight.sees(viewer, row.id)) {
      hide_voice_of(row);
    }
  }
}

void VoiceSight::Release::operator()(SharedMutex* lock) const {
  --sight_holds_here;
  lock->unlock_shared();
}

// The hold outlives this function: the sight carries it.
VoiceSight VoiceSight::read(ServerState& state, std::span<const std::uint64_t> channels) {
  assert(sight_holds_here == 0 && "a voice sight or change is already held on this thread");
  SharedMutex& lock = state.voice().sight_lock();
  lock.lock_shared();
  ++sight_holds_here;
  std::unique_ptr<SharedMutex, Release> hold(&lock);
  VoiceSight out = gather(state, channels);
  out.hold_ = std::move(hold);
  return out;
}

VoiceSight VoiceSight::gather(ServerState& state, std::span<const std::uint64_t> channels) {
  VoiceSight out;
  out.permissions_ = state.permissions().view();
  MediaState::Locked media(state.media());
  for (const std::uint64_t channel : channels) {
    // Sessions hold their voice channel in 16 bits: a wider id is nowhere anyone sits.
    if (channel == 0 || channel > 0xFFFF) {
      continue;
    }
    const bool repeated =
        std::any_of(out.places_.begin(), out.places_.end(), [channel](const Place& p) { return p.channel == channel; });
    if (repeated) {
      continue;
    }
    const MediaChannel* facts = media.channels().find(static_cast<std::uint16_t>(channel));
    if (facts == nullptr) {
      continue;
    }
    const bool dm = facts->kind == static_cast<std::uint64_t>(ChannelKind::dm);
    out.places_.push_back(Place{channel, dm, dm ? facts->dm_members : std::vector<std::uint32_t>{}});
  }
  return out;
}

const VoiceSight::Place* VoiceSight::place(std::uint64_t channel) const {
  auto found = std::find_if(places_.begin(), places_.end(), [channel](const Place& p) { return p.channel == channel; });
  return found == places_.end() ? nullptr : &*found;
}

bool VoiceSight::sees(const ChannelViewer& viewer, std::uint64_t channel) const {
  if (channel == 0) {
    return true;
  }
  if (!viewer.user) {
    return false;
  }
  const Place* found = place(channel);
  if (found == nullptr) {
    return false;
  }
  if (found->dm) {
    return std::binary_search(found->dm_members.begin(), found->dm_members.end(), *viewer.user);
  }
  // Every check lets an admin session view every channel; a direct message's voice stays its members'.
  return viewer.admin || (permissions_->member_mask(channel, *viewer.user) & Permission::VIEW_CHANNELS) != 0;
}

bool VoiceSight::sees_member_in(const ChannelViewer& viewer, std::uint64_t member, std::uint64_t channel) const {
  return (viewer.user && *viewer.user == member) || sees(viewer, channel);
}

VoiceSight::SeatRights VoiceSight::rights_in(std::uint32_t user, std::uint64_t channel) const {
  // Read as 0 everywhere, a view that failed would empty and silence every channel's voice.
  if (permissions_->failure() || !follows_view(channel)) {
    return {};
  }
  const std::uint64_t mask = permissions_->member_mask(channel, user);
  return {(mask & Permission::VIEW_CHANNELS) != 0, (mask & Permission::SPEAK) != 0};
}

bool VoiceSight::follows_view(std::uint64_t channel) const {
  const Place* found = place(channel);
  return found != nullptr && !found->dm;
}

SightChange::SightChange(ServerState& state) : state_(state) {
  assert(sight_holds_here == 0 && "a voice sight or change is already held on this thread");
  state_.voice().sight_lock().lock();
  ++sight_holds_here;
}

SightChange::~SightChange() {
  --sight_holds_here;
  state_.voice().sight_lock().unlock();
}

VoiceSight SightChange::read(std::span<const std::uint64_t> channels) const {
  return VoiceSight::gather(state_, channels);
}

std::vector<std::shared_ptr<Session>> roster_sessions_of(ServerState& state, std::uint32_t user) {
  MediaState::Locked media(state.media());
  const auto held = media.roster().sessions_of(user);
  return {held.begin(), held.end()};
}

SeenSeat seen_seat(ServerState& state, std::uint32_t user) {
  SeenSeat seen;
  for (const auto& session : roster_sessions_of(state, user)) {
    seen.add(*session);
  }
  return seen;
}

std::optional<core::Member> member_record(ServerState& state, std::uint32_t user) {
  return seen_seat(state, user).record();
}

std::optional<core::Member> member_record(ServerState& state, const Session& session) {
  auto own = session.member();
  if (!own) {
    return std::nullopt;
  }
  return seen_seat(state, static_cast<std::uint32_t>(own->id)).placed(std::move(*own));
}

void tell_seat_of_ended_session(ServerState& state, const Session& ended) {
  const auto held = ended.seated_member();
  // A session in no seat still matters when it carried a moderator's mute or deafen that held for the member.
  if (!held || (held->record.channel == 0 && !held->record.server_mute && !held->record.server_deaf)) {
    return;
  }
  const auto user = static_cast<std::uint32_t>(held->record.id);
  const VoiceSlotsLock slots = state.voice().lock_slots();
  SeenSeat seen = seen_seat(state, user);
  const std::optional<core::Member> record = seen.record();
  if (!record) {
    return;
  }
  seen.add(ended);
  const auto facet = [](const core::Member& m) {
    return std::make_tuple(m.channel, m.mute, m.deaf, m.speaking, m.server_mute, m.server_deaf);
  };
  core::UserEvent event;
  event.op = kVoiceEventOp;
  event.channel = record->channel;
  event.user = record;
  const std::uint64_t left = held->record.channel;
  const bool changed = facet(*seen.record()) != facet(*record);
  if (left == 0 && !changed) {
    return;
  }
  // Those who saw the user in the seat that ended hear of it; those who see it where it is now, when what they
  // read there changed (the seat was that one, or the ended session alone carried a moderator's mute).
  broadcast_voice_event(state, event, std::span<const std::uint64_t>(&left, left == 0 ? 0 : 1), std::nullopt,
                        changed);
}

std::vector<core::Member> members_seen_by(ServerState& state, const ChannelViewer& viewer) {
  const std::map<std::uint32_t, SeenSeat> seen = state.sessions().seen_seats();
  std::vector<std::uint64_t> places;
  for (const auto& [user, seat] : seen) {
    places = with_seats(std::move(places), seat);
  }
  std::optional<VoiceSight> sight;
  if (!places.empty()) {
    sight.emplace(VoiceSight::read(state, places));
  }
  std::vector<core::Member> members;
  members.reserve(seen.size());
  for (const auto& [user, seat] : seen) {
    // clang 14 cannot capture a structured binding.
    auto record = seat.record_where([&, member = user](std::uint64_t channel) {
      return sight && sight->sees_member_in(viewer, member, channel);
    });
    members.push_back(std::move(*record));
  }
  return members;
}

std::size_t broadcast_member_event(ServerState& state, const core::UserEvent& event,
                                   std::optional<std::uint32_t> excluded) {
  const std::uint64_t place = event.user ? event.user->channel : 0;
  if (place == 0) {
    return fan_out_member_event(state, event, nullptr, excluded, whole_to_all);
  }
  const std::uint64_t member = event.user->id;
  const SeenSeat seen = seen_seat(state, static_cast<std::uint32_t>(member));
  const VoiceSight sight = VoiceSight::read(state, with_seats({place}, seen));
  return fan_out_member_event(state, event, &seen, excluded, [&](const ChannelViewer& viewer) -> View {
    if (sight.sees_member_in(viewer, member, place)) {
      return kWhole;
    }
    const View elsewhere = seat_seen_by(sight, viewer, seen, member);
    return elsewhere ? elsewhere : View(kBlank);
  });
}

std::size_t broadcast_voice_event(ServerState& state, const core::UserEvent& event, std::span<const std::uint64_t> left,
                                  std::optional<std::uint32_t> excluded, bool seat_moved) {
  const std::uint64_t joined = event.user ? event.user->channel : 0;
  const bool left_any = std::any_of(left.begin(), left.end(), [](std::uint64_t c) { return c != 0; });
  if (joined == 0 && !left_any) {
    return fan_out_member_event(state, event, nullptr, excluded, whole_to_all);
  }
  std::vector<std::uint64_t> places(left.begin(), left.end());
  places.push_back(joined);
  if (event.user) {
    places = with_seats(std::move(places), seen_seat(state, static_cast<std::uint32_t>(event.user->id)));
  }
  return broadcast_voice_event(state, VoiceSight::read(state, places), event, left, excluded, seat_moved);
}

std::size_t broadcast_voice_event(ServerState& state, const VoiceSight& sight, const core::UserEvent& event,
                                  std::span<const std::uint64_t> left, std::optional<std::uint32_t> excluded,
                                  bool seat_moved) {
  const std::uint64_t joined = event.user ? event.user->channel : 0;
  const bool left_any = std::any_of(left.begin(), left.end(), [](std::uint64_t c) { return c != 0; });
  if (joined == 0 && !left_any) {
    return fan_out_member_event(state, event, nullptr, excluded, whole_to_all);
  }
  const std::uint64_t member = event.user ? event.user->id : 0;
  const SeenSeat seen = seen_seat(state, static_cast<std::uint32_t>(member));
  // Channel 0 is no place to hear of; a member's own sessions (told of a moderator's move) see its own.
  auto sees_place = [&](const ChannelViewer& viewer, std::uint64_t channel) {
    return channel != 0 && sight.sees_member_in(viewer, member, channel);
  };
  return fan_out_member_event(state, event, &seen, excluded, [&](const ChannelViewer& viewer) -> View {
    if (sees_place(viewer, joined)) {
      return seat_moved ? View(kWhole) : std::nullopt;
    }
    const bool saw_leave =
        std::any_of(left.begin(), left.end(), [&](std::uint64_t c) { return sees_place(viewer, c); });
    if (!saw_leave) {
      return std::nullopt;
    }
    // Still seated where this session may see, it reads the member there; else out of voice, the record is one
    // everyone may read, and moved where this session may not see, it reads as out of voice.
    const View elsewhere = seat_seen_by(sight, viewer, seen, member);
    if (elsewhere) {
      return elsewhere;
    }
    return joined == 0 ? View(kWhole) : View(kBlank);
  });
}

std::size_t broadcast_voice_flags(ServerState& state, const core::UserEvent& event) {
  const std::uint64_t place = event.user ? event.user->channel : 0;
  const SeenSeat seen = seen_seat(state, static_cast<std::uint32_t>(event.user ? event.user->id : 0));
  return broadcast_voice_flags(state, VoiceSight::read(state, with_seats({place}, seen)), event);
}

std::size_t broadcast_voice_flags(ServerState& state, const VoiceSight& sight, const core::UserEvent& event) {
  const std::uint64_t place = event.user ? event.user->channel : 0;
  const std::uint64_t member = event.user ? event.user->id : 0;
  const SeenSeat seen = seen_seat(state, static_cast<std::uint32_t>(member));
  return fan_out_member_event(state, event, &seen, std::nullopt, [&](const ChannelViewer& viewer) -> View {
    if (place == 0) {
      return std::nullopt;
    }
    if (sight.sees_member_in(viewer, member, place)) {
      return kWhole;
    }
    // Its flags hold wherever it sits: one who sees it only in another seat reads them there.
    return seat_seen_by(sight, viewer, seen, member);
  });
}

std::size_t broadcast_share_state(ServerState& state, const core::StreamState& share) {
  return broadcast_share_state(state, VoiceSight::read(state, std::span<const std::uint64_t>(&share.channel, 1)),
                               share);
}

std::size_t broadcast_share_state(ServerState& state, const VoiceSight& sight, const core::StreamState& share) {
  auto view_of = [&](const ChannelViewer& viewer) -> std::optional<std::size_t> {
    if (!sight.sees_member_in(viewer, share.user, share.channel)) {
      return std::nullopt;
    }
    return 0;
  };
  auto encode = [&](std::size_t) { return encode_shared(core::Frame(share), std::nullopt); };
  return state.sessions().fan_out(std::nullopt, view_of, encode);
}

}  // namespace harbek::server
