/*
 * Turns the relay facts of single sessions into running tallies per user and per voice channel, so
 * questions are answered by a lookup instead of a walk over sessions. A change to a counted
 * session is applied as a subtraction of its stored facts followed by an addition of the new ones,
 * so the three maps agree only while both halves mirror each other. Nothing here locks, and the
 * spans handed out point into the maps' own vectors, so a caller must finish with them before the
 * next change.
 */
#include "state/roster.h"

#include <algorithm>

namespace harbek::server {

namespace {

// Both halves of the tally ask this first, so an entry that was never added is never subtracted,
// and `*f.user` is read only when it is set.
bool counts(const RelayFacts& facts) { return facts.authenticated && facts.user.has_value(); }

}  // namespace

void VoiceRoster::add(std::shared_ptr<Session> session) {
  const std::uint64_t id = session->id();
  // An entry already under this id gives its tallies back first; otherwise its user would stay
  // listed in the channel with no session behind it.
  if (auto found = sessions_.find(id); found != sessions_.end()) {
    count_out(found->second);
    sessions_.erase(found);
  }
  sessions_.emplace(id, Entry{std::move(session), RelayFacts{}, 0});
}

void VoiceRoster::update(const Session& session, const RelayFacts& facts, std::uint64_t version) {
  auto found = sessions_.find(session.id());
  // The pointer check keeps a replaced session from writing over its successor under the same id.
  // With version 5 applied, 4 and 5 are dropped and 6 goes through.
  if (found == sessions_.end() || found->second.session.get() != &session || version <= found->second.version) {
    return;
  }
  // Must run before the facts are overwritten, since it subtracts what the entry still holds.
  count_out(found->second);
  found->second.facts = facts;
  found->second.version = version;
  count_in(found->second);
}

void VoiceRoster::remove(const Session& session) {
  auto found = sessions_.find(session.id());
  if (found == sessions_.end() || found->second.session.get() != &session) {
    return;
  }
  count_out(found->second);
  sessions_.erase(found);
}

void VoiceRoster::count_in(const Entry& entry) {
  const RelayFacts& f = entry.facts;
  if (!counts(f)) {
    return;
  }
  UserState& u = users_[*f.user];
  u.sessions.push_back(entry.session);
  u.muted += f.server_mute ? 1 : 0;
  u.deafened += f.server_deaf ? 1 : 0;
  if (f.voice_channel == 0) {
    return;
  }
  const std::uint32_t denied = f.speak_denied ? 1 : 0;
  // Two sessions of user 7 in channel 3, the second denied speech, give one seat that goes from
  // {3, 1, 0} to {3, 2, 1}, while 7 enters the member list once.
  auto seat =
      std::find_if(u.channels.begin(), u.channels.end(), [&](const Seat& c) { return c.channel == f.voice_channel; });
  if (seat != u.channels.end()) {
    ++seat->sessions;
    seat->denied += denied;
    return;
  }
  u.channels.push_back(Seat{f.voice_channel, 1, denied});
  std::vector<std::uint32_t>& members = channels_[f.voice_channel];
  members.insert(std::lower_bound(members.begin(), members.end(), *f.user), *f.user);
}

void VoiceRoster::count_out(const Entry& entry) {
  const RelayFacts& f = entry.facts;
  if (!counts(f)) {
    return;
  }
  auto found = users_.find(*f.user);
  if (found == users_.end()) {
    return;
  }
  UserState& u = found->second;
  std::erase(u.sessions, entry.session);
  u.muted -= f.server_mute ? 1 : 0;
  u.deafened -= f.server_deaf ? 1 : 0;
  if (f.voice_channel != 0) {
    auto seat =
        std::find_if(u.channels.begin(), u.channels.end(), [&](const Seat& c) { return c.channel == f.voice_channel; });
    if (seat != u.channels.end()) {
      seat->denied -= f.speak_denied ? 1 : 0;
    }
    // The session count drops inside this condition, and `seat` is invalid once erased, so
    // `denied` is settled above.
    if (seat != u.channels.end() && --seat->sessions == 0) {
      u.channels.erase(seat);
      auto members = channels_.find(f.voice_channel);
      if (members != channels_.end()) {
        auto at = std::lower_bound(members->second.begin(), members->second.end(), *f.user);
        if (at != members->second.end() && *at == *f.user) {
          members->second.erase(at);
        }
        if (members->second.empty()) {
          channels_.erase(members);
        }
      }
    }
  }
  // A user's state lasts only as long as it has a counted session, so a missing entry reads as
  // neither muted, deafened nor seated.
  if (u.sessions.empty()) {
    users_.erase(found);
  }
}

const VoiceRoster::UserState* VoiceRoster::user(std::uint32_t id) const {
  auto found = users_.find(id);
  return found == users_.end() ? nullptr : &found->second;
}

std::span<const std::uint32_t> VoiceRoster::members(std::uint16_t channel) const {
  auto found = channels_.find(channel);
  if (found == channels_.end()) {
    return {};
  }
  return found->second;
}

bool VoiceRoster::in_channel(std::uint32_t id, std::uint16_t channel) const {
  return presence_in(id, channel) != Presence::away;
}

VoiceRoster::Presence VoiceRoster::presence_in(std::uint32_t id, std::uint16_t channel) const {
  const UserState* u = user(id);
  if (u == nullptr || channel == 0) {
    return Presence::away;
  }
  auto seat = std::find_if(u->channels.begin(), u->channels.end(), [&](const Seat& c) { return c.channel == channel; });
  if (seat == u->channels.end()) {
    return Presence::away;
  }
  // One session allowed to speak is enough: 1 denied of 2 is heard, 2 of 2 is unheard.
  return seat->denied < seat->sessions ? Presence::heard : Presence::unheard;
}

bool VoiceRoster::server_muted(std::uint32_t id) const {
  const UserState* u = user(id);
  return u != nullptr && u->muted != 0;
}

bool VoiceRoster::server_deafened(std::uint32_t id) const {
  const UserState* u = user(id);
  return u != nullptr && u->deafened != 0;
}

std::span<const std::shared_ptr<Session>> VoiceRoster::sessions_of(std::uint32_t id) const {
  const UserState* u = user(id);
  if (u == nullptr) {
    return {};
  }
  return u->sessions;
}

}  // namespace harbek::server
