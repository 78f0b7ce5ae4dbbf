#include <unordered_set>

#include "state/server_state.h"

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

std::size_t ServerState::voice_count(std::uint64_t channel) const {
  std::unordered_set<std::uint32_t> users;
  const auto list = session_list();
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

std::size_t ServerState::voice_members(std::uint64_t channel) const {
  std::size_t count = 0;
  const auto list = session_list();
  for (const auto& session : *list) {
    if (session->with([&](const SessionState& s) { return counts_in(s, channel); })) {
      ++count;
    }
  }
  return count;
}

std::string ServerState::voice_status(std::uint64_t channel) const {
  MutexLock lock(voice_statuses_mutex_);
  auto found = voice_statuses_.find(channel);
  return found == voice_statuses_.end() ? std::string() : found->second.text;
}

void ServerState::set_voice_status(std::uint64_t channel, std::uint32_t user, std::string text) {
  MutexLock lock(voice_statuses_mutex_);
  voice_statuses_[channel] = VoiceStatus{std::move(text), user};
}

void ServerState::clear_voice_status(std::uint64_t channel) {
  MutexLock lock(voice_statuses_mutex_);
  voice_statuses_.erase(channel);
}

bool ServerState::drop_voice_status_if_departed(std::uint64_t channel, std::uint32_t user) {
  // Any phase: the user's own sessions say whether the user is still there.
  bool still_in = false;
  const auto list = session_list();
  for (const auto& session : *list) {
    if (session->with([&](const SessionState& s) { return s.user_id == user && sits_in(s, channel); })) {
      still_in = true;
      break;
    }
  }
  const std::size_t members = voice_members(channel);
  if (still_in && members > 0) {
    return false;
  }
  MutexLock lock(voice_statuses_mutex_);
  auto found = voice_statuses_.find(channel);
  if (found == voice_statuses_.end() || (members != 0 && found->second.set_by != user)) {
    return false;
  }
  voice_statuses_.erase(found);
  return true;
}

std::optional<std::string> ServerState::playing_of(std::uint32_t user) const {
  const auto list = session_list();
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
