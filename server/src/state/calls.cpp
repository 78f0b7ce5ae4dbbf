/*
 * Carries direct calls from ringing to accepted to removed. Public methods that change the table
 * go through `settle`, which takes the lock and hands the step a `Held`; `Held` does the work and
 * takes no lock itself. The public lookups lock directly and share their search helpers with
 * `Held`. Calls are handed back by value, so a result stays usable after the lock is released,
 * though the table may have moved on by then.
 */
#include "state/calls.h"

#include <algorithm>

namespace harbek::server {

namespace {

std::optional<Call> find_call(const CallTable::Calls& calls, const CallId& id) {
  auto found = calls.find(id);
  if (found == calls.end()) {
    return std::nullopt;
  }
  return found->second;
}

// The map is ordered by call id, so finding a user means walking the calls. The first match is
// enough, because `insert` refuses a call when either party already has one.
std::optional<Call> call_for_user(const CallTable::Calls& calls, std::uint32_t user) {
  for (const auto& [id, call] : calls) {
    if (call.involves(user)) {
      return call;
    }
  }
  return std::nullopt;
}

template <class Pred>
std::vector<Call> take_calls_if(CallTable::Calls& calls, Pred matches) {
  std::vector<Call> out;
  for (auto it = calls.begin(); it != calls.end();) {
    if (matches(it->second)) {
      out.push_back(std::move(it->second));
      // `erase` gives the next position, so the loop steps forward itself only when it keeps a
      // call.
      it = calls.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace

bool CallTable::Held::insert(const Call& call) {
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

std::optional<Call> CallTable::Held::accept(const CallId& id, std::uint64_t now_ms) {
  auto found = calls_.find(id);
  // When two devices answer, the second finds the call no longer ringing and gets nothing, so
  // `since` keeps the time of the first answer.
  if (found == calls_.end() || found->second.state != CallStage::ringing) {
    return std::nullopt;
  }
  found->second.state = CallStage::accepted;
  found->second.since = now_ms;
  return found->second;
}

std::optional<Call> CallTable::Held::remove(const CallId& id) {
  auto found = calls_.find(id);
  if (found == calls_.end()) {
    return std::nullopt;
  }
  Call out = found->second;
  calls_.erase(found);
  return out;
}

Decline CallTable::Held::decline(const CallId& id) {
  auto found = calls_.find(id);
  if (found == calls_.end()) {
    // The default `Decline` carries the outcome `gone` and an empty call.
    return Decline{};
  }
  if (found->second.state != CallStage::ringing) {
    return Decline{DeclineOutcome::already_accepted, found->second};
  }
  // The call is copied into the answer before the erase destroys the entry.
  Decline out{DeclineOutcome::declined, found->second};
  calls_.erase(found);
  return out;
}

std::optional<Call> CallTable::Held::find(const CallId& id) const { return find_call(calls_, id); }

std::optional<Call> CallTable::Held::for_user(std::uint32_t user) const { return call_for_user(calls_, user); }

std::vector<Call> CallTable::Held::take_for_user(std::uint32_t user) {
  return take_calls_if(calls_, [user](const Call& call) { return call.involves(user); });
}

std::vector<Call> CallTable::Held::take_if(const std::function<bool(const Call&)>& ends) {
  return take_calls_if(calls_, ends);
}

std::vector<Call> CallTable::Held::expire_ringing(std::uint64_t now_ms) {
  return take_calls_if(calls_, [now_ms](const Call& call) {
    // Unsigned subtraction would wrap to a huge age if `since` were ahead. With `since` 1000, a
    // `now_ms` of 45999 gives 44999 and the call rings on, 46000 gives 45000 and it is removed,
    // and 900 gives 0.
    const std::uint64_t age = now_ms > call.since ? now_ms - call.since : 0;
    return call.state == CallStage::ringing && age >= kCallRingMs;
  });
}

CallTable::CallTable(const SessionTable& sessions) : sessions_(sessions) {}

bool CallTable::insert(const Call& call) {
  return settle([&call](Held& held) { return held.insert(call); });
}

std::optional<Call> CallTable::accept(const CallId& id, std::uint64_t now_ms) {
  return settle([&](Held& held) { return held.accept(id, now_ms); });
}

std::optional<Call> CallTable::remove(const CallId& id) {
  return settle([&id](Held& held) { return held.remove(id); });
}

Decline CallTable::decline(const CallId& id) {
  return settle([&id](Held& held) { return held.decline(id); });
}

std::optional<Call> CallTable::find(const CallId& id) const {
  MutexLock lock(mutex_);
  return find_call(calls_, id);
}

std::optional<Call> CallTable::for_user(std::uint32_t user) const {
  MutexLock lock(mutex_);
  return call_for_user(calls_, user);
}

// A call still ringing on this channel, or accepted on another, gives nothing.
std::optional<Call> CallTable::accepted_for(std::uint64_t channel, std::uint32_t user) const {
  MutexLock lock(mutex_);
  for (const auto& [id, call] : calls_) {
    if (call.channel == channel && call.state == CallStage::accepted && call.involves(user)) {
      return call;
    }
  }
  return std::nullopt;
}

std::vector<Call> CallTable::take_for_user(std::uint32_t user) {
  return settle([user](Held& held) { return held.take_for_user(user); });
}

std::vector<Call> CallTable::expire_ringing(std::uint64_t now_ms) {
  return settle([now_ms](Held& held) { return held.expire_ringing(now_ms); });
}

}  // namespace harbek::server
