#include "state/voice_sight.h"

#include <algorithm>
#include <cassert>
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

// What one session gets of a member event: the event whole, the event as of a member in no voice, or
// nothing.
enum class Shown : std::uint8_t { whole, voiceless, nothing };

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
Shown whole_to_all(const ChannelViewer&) { return Shown::whole; }

// Sends `event` to every authenticated session but `excluded`'s as `shown(user)` decides, each view
// encoded once, and only when some session gets it.
template <class Decide>
std::size_t fan_out_member_event(ServerState& state, const core::UserEvent& event,
                                 std::optional<std::uint32_t> excluded, Decide&& shown) {
  const core::UserEvent blank = voiceless(event);
  // An event that names no place is the same for everyone: one encoding serves both views.
  const bool same = blank == event;
  constexpr std::size_t kWhole = 0;
  constexpr std::size_t kBlank = 1;
  auto view_of = [&](const ChannelViewer& viewer) -> std::optional<std::size_t> {
    switch (shown(viewer)) {
      case Shown::whole:
        return kWhole;
      case Shown::voiceless:
        return same ? kWhole : kBlank;
      case Shown::nothing:
        break;
    }
    return std::nullopt;
  };
  auto encode = [&](std::size_t view) {
    return encode_shared(core::Frame(view == kWhole ? event : blank), std::nullopt);
  };
  return state.sessions().fan_out(excluded, view_of, encode);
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

SeenSeat seen_seat(ServerState& state, std::uint32_t user) {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    MediaState::Locked media(state.media());
    const auto held = media.roster().sessions_of(user);
    sessions.assign(held.begin(), held.end());
  }
  SeenSeat seen;
  for (const auto& session : sessions) {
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
  if (!held || held->record.channel == 0) {
    return;
  }
  const auto user = static_cast<std::uint32_t>(held->record.id);
  const VoiceSlotsLock slots = state.voice().lock_slots();
  SeenSeat seen = seen_seat(state, user);
  const std::optional<core::Member> record = seen.record();
  seen.add(ended);
  // Others saw the user elsewhere, or it has no session left to be seen by.
  if (seen.seat_session() != ended.id() || !record) {
    return;
  }
  core::UserEvent event;
  event.op = kVoiceEventOp;
  event.channel = record->channel;
  event.user = record;
  const std::uint64_t left = held->record.channel;
  broadcast_voice_event(state, event, std::span<const std::uint64_t>(&left, 1), std::nullopt);
}

std::vector<core::Member> members_seen_by(ServerState& state, const ChannelViewer& viewer) {
  std::vector<core::Member> members = state.sessions().members();
  std::vector<std::uint64_t> places;
  for (const core::Member& member : members) {
    if (member.channel != 0) {
      places.push_back(member.channel);
    }
  }
  if (places.empty()) {
    return members;
  }
  const VoiceSight sight = VoiceSight::read(state, places);
  for (core::Member& member : members) {
    if (!sight.sees_member_in(viewer, member.id, member.channel)) {
      hide_voice_of(member);
    }
  }
  return members;
}

std::size_t broadcast_member_event(ServerState& state, const core::UserEvent& event,
                                   std::optional<std::uint32_t> excluded) {
  const std::uint64_t place = event.user ? event.user->channel : 0;
  if (place == 0) {
    return fan_out_member_event(state, event, excluded, whole_to_all);
  }
  const VoiceSight sight = VoiceSight::read(state, std::span<const std::uint64_t>(&place, 1));
  return fan_out_member_event(state, event, excluded, [&](const ChannelViewer& viewer) {
    return sight.sees_member_in(viewer, event.user->id, place) ? Shown::whole : Shown::voiceless;
  });
}

std::size_t broadcast_voice_event(ServerState& state, const core::UserEvent& event, std::span<const std::uint64_t> left,
                                  std::optional<std::uint32_t> excluded) {
  const std::uint64_t joined = event.user ? event.user->channel : 0;
  const bool left_any = std::any_of(left.begin(), left.end(), [](std::uint64_t c) { return c != 0; });
  if (joined == 0 && !left_any) {
    return fan_out_member_event(state, event, excluded, whole_to_all);
  }
  std::vector<std::uint64_t> places(left.begin(), left.end());
  places.push_back(joined);
  return broadcast_voice_event(state, VoiceSight::read(state, places), event, left, excluded);
}

std::size_t broadcast_voice_event(ServerState& state, const VoiceSight& sight, const core::UserEvent& event,
                                  std::span<const std::uint64_t> left, std::optional<std::uint32_t> excluded) {
  const std::uint64_t joined = event.user ? event.user->channel : 0;
  const bool left_any = std::any_of(left.begin(), left.end(), [](std::uint64_t c) { return c != 0; });
  if (joined == 0 && !left_any) {
    return fan_out_member_event(state, event, excluded, whole_to_all);
  }
  const std::uint64_t member = event.user ? event.user->id : 0;
  // Channel 0 is no place to hear of; a member's own sessions (told of a moderator's move) see its own.
  auto sees_place = [&](const ChannelViewer& viewer, std::uint64_t channel) {
    return channel != 0 && sight.sees_member_in(viewer, member, channel);
  };
  return fan_out_member_event(state, event, excluded, [&](const ChannelViewer& viewer) {
    if (sees_place(viewer, joined)) {
      return Shown::whole;
    }
    const bool saw_leave =
        std::any_of(left.begin(), left.end(), [&](std::uint64_t c) { return sees_place(viewer, c); });
    if (!saw_leave) {
      return Shown::nothing;
    }
    // Out of voice, the record is one everyone may read; moved where this session may not see, it reads as
    // out of voice.
    return joined == 0 ? Shown::whole : Shown::voiceless;
  });
}

std::size_t broadcast_voice_flags(ServerState& state, const core::UserEvent& event) {
  const std::uint64_t place = event.user ? event.user->channel : 0;
  return broadcast_voice_flags(state, VoiceSight::read(state, std::span<const std::uint64_t>(&place, 1)), event);
}

std::size_t broadcast_voice_flags(ServerState& state, const VoiceSight& sight, const core::UserEvent& event) {
  const std::uint64_t place = event.user ? event.user->channel : 0;
  const std::uint64_t member = event.user ? event.user->id : 0;
  return fan_out_member_event(state, event, std::nullopt, [&](const ChannelViewer& viewer) {
    return place != 0 && sight.sees_member_in(viewer, member, place) ? Shown::whole : Shown::nothing;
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
