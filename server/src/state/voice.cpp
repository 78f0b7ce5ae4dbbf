#include "state/voice.h"

#include <limits>
#include <unordered_set>

#include "session/session.h"

namespace harbek::server {

namespace {

// Compared at 64 bits: channel 65543 is not channel 7.
bool sits_in(const SessionState& s, std::uint64_t channel) {
  return s.voice_channel != 0 && s.voice_channel == channel;
}

bool counts_in(const SessionState& s, std::uint64_t channel) {
  return s.phase == Phase::Authenticated && sits_in(s, channel);
}

}  // namespace

VoiceState::VoiceState(const SessionTable& sessions) : sessions_(sessions), calls_(sessions) {}

std::size_t VoiceState::user_count(std::uint64_t channel) const {
  std::unordered_set<std::uint32_t> users;
  const auto list = sessions_.list();
  for (const auto& session : *list) {
    const auto user = session->with([&](const SessionState& s) -> std::optional<std::uint32_t> {
      return counts_in(s, channel) ? s.user_id : std::nullopt;
    });
    if (user) {
      users.insert(*user);
    }
  }
  return users.size();
}

std::optional<std::size_t> VoiceState::full(std::uint64_t channel, std::uint64_t limit) const {
  if (limit == 0) {
    return std::nullopt;
  }
  const std::size_t count = user_count(channel);
  return count >= limit ? std::optional<std::size_t>(count) : std::nullopt;
}

std::size_t VoiceState::session_count(std::uint64_t channel) const {
  std::size_t count = 0;
  const auto list = sessions_.list();
  for (const auto& session : *list) {
    if (session->with([&](const SessionState& s) { return counts_in(s, channel); })) {
      ++count;
    }
  }
  return count;
}

std::string VoiceState::status(std::uint64_t channel) const {
  MutexLock lock(statuses_mutex_);
  auto found = statuses_.find(channel);
  return found == statuses_.end() ? std::string() : found->second.text;
}

void VoiceState::set_status(std::uint64_t channel, std::uint32_t user, std::string text) {
  MutexLock lock(statuses_mutex_);
  statuses_[channel] = VoiceStatus{std::move(text), user};
}

void VoiceState::clear_status(std::uint64_t channel) {
  MutexLock lock(statuses_mutex_);
  statuses_.erase(channel);
}

bool VoiceState::drop_status_if_departed(std::uint64_t channel, std::uint32_t user) {
  {
    // Most channels have none: a leave from them is spared the walk of every session below.
    MutexLock lock(statuses_mutex_);
    if (!statuses_.contains(channel)) {
      return false;
    }
  }
  // In one walk: whether the user is still there (any phase: its own sessions say) and whether anyone is.
  bool still_in = false;
  bool anyone_in = false;
  const auto list = sessions_.list();
  for (const auto& session : *list) {
    session->with([&](const SessionState& s) {
      still_in = still_in || (s.user_id == user && sits_in(s, channel));
      anyone_in = anyone_in || counts_in(s, channel);
    });
    if (still_in && anyone_in) {
      return false;
    }
  }
  MutexLock lock(statuses_mutex_);
  auto found = statuses_.find(channel);
  if (found == statuses_.end() || (anyone_in && found->second.set_by != user)) {
    return false;
  }
  statuses_.erase(found);
  return true;
}

// Counted for every id: a write that rests on a channel it read before a wait (an event, a key's copies) reads
// the count too, and again in the store step that writes, where a delete counts its closing. Ids above 65535
// share the count of their low 16 bits: a closing of either refuses a claim on the other, never lets one pass,
// and the map never holds more than 65,535 counts.
std::uint64_t VoiceState::closings(std::uint64_t channel) const {
  if (channel == 0) {
    return 0;
  }
  MutexLock lock(closings_mutex_);
  const auto found = closings_.find(static_cast<std::uint16_t>(channel));
  return found == closings_.end() ? 0 : found->second;
}

void VoiceState::count_closing(std::uint64_t channel) {
  if (channel == 0) {
    return;
  }
  MutexLock slots(slots_);
  MutexLock lock(closings_mutex_);
  ++closings_[static_cast<std::uint16_t>(channel)];
}

std::uint64_t VoiceState::deletes(std::uint64_t channel) const {
  if (channel == 0) {
    return 0;
  }
  MutexLock lock(closings_mutex_);
  const auto found = deletes_.find(static_cast<std::uint16_t>(channel));
  return found == deletes_.end() ? 0 : found->second;
}

void VoiceState::count_delete(std::uint64_t channel) {
  if (channel == 0) {
    return;
  }
  MutexLock slots(slots_);
  MutexLock lock(closings_mutex_);
  ++closings_[static_cast<std::uint16_t>(channel)];
  ++deletes_[static_cast<std::uint16_t>(channel)];
}

std::optional<std::string> VoiceState::playing_of(std::uint32_t user) const {
  const auto list = sessions_.list();
  for (const auto& session : *list) {
    auto playing = session->with([&](const SessionState& s) -> std::optional<std::string> {
      return s.user_id == user ? s.playing : std::nullopt;
    });
    if (playing) {
      return playing;
    }
  }
  return std::nullopt;
}

}  // namespace harbek::server
