#include "state/calls.h"

#include <algorithm>

namespace harbek::server {

bool CallTable::insert(const Call& call) {
  MutexLock lock(mutex_);
  // Checked and stored under one hold: two invites that share a user cannot both pass.
  const bool busy = std::any_of(calls_.begin(), calls_.end(), [&](const auto& entry) {
    return entry.second.involves(call.from) || entry.second.involves(call.to);
  });
  if (busy) {
    return false;
  }
  calls_[call.id] = call;
  return true;
}

std::optional<Call> CallTable::accept(const CallId& id, std::uint64_t now_ms) {
  MutexLock lock(mutex_);
  auto found = calls_.find(id);
  if (found == calls_.end() || found->second.state != CallStage::ringing) {
    return std::nullopt;
  }
  found->second.state = CallStage::accepted;
  found->second.since = now_ms;
  return found->second;
}

std::optional<Call> CallTable::remove(const CallId& id) {
  MutexLock lock(mutex_);
  auto found = calls_.find(id);
  if (found == calls_.end()) {
    return std::nullopt;
  }
  Call out = found->second;
  calls_.erase(found);
  return out;
}

Decline CallTable::decline(const CallId& id) {
  MutexLock lock(mutex_);
  auto found = calls_.find(id);
  if (found == calls_.end()) {
    return Decline{};
  }
  if (found->second.state != CallStage::ringing) {
    return Decline{DeclineOutcome::already_accepted, found->second};
  }
  Decline out{DeclineOutcome::declined, found->second};
  calls_.erase(found);
  return out;
}

std::optional<Call> CallTable::find(const CallId& id) const {
  MutexLock lock(mutex_);
  auto found = calls_.find(id);
  if (found == calls_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::optional<Call> CallTable::for_user(std::uint32_t user) const {
  MutexLock lock(mutex_);
  for (const auto& [id, call] : calls_) {
    if (call.involves(user)) {
      return call;
    }
  }
  return std::nullopt;
}

std::optional<Call> CallTable::accepted_for(std::uint64_t channel, std::uint32_t user) const {
  MutexLock lock(mutex_);
  for (const auto& [id, call] : calls_) {
    if (call.channel == channel && call.state == CallStage::accepted && call.involves(user)) {
      return call;
    }
  }
  return std::nullopt;
}

template <class Pred>
std::vector<Call> CallTable::take_if(Pred matches) {
  MutexLock lock(mutex_);
  std::vector<Call> out;
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (matches(it->second)) {
      out.push_back(std::move(it->second));
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<Call> CallTable::take_for_user(std::uint32_t user) {
  return take_if([user](const Call& call) { return call.involves(user); });
}

std::vector<Call> CallTable::expire_ringing(std::uint64_t now_ms) {
  return take_if([now_ms](const Call& call) {
    const std::uint64_t age = now_ms > call.since ? now_ms - call.since : 0;
    return call.state == CallStage::ringing && age >= kCallRingMs;
  });
}

}  // namespace harbek::server
