#pragma once

// What the server-wide abuse and moderation limits keep, and the rules that hold their maps near a fixed
// size. The operations themselves are members of `ServerState` (state/abuse.cpp).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "session/clock.h"

namespace harbek::server {

// Maps keyed by outside input (addresses, users, channels) are bounded by size, not by timers: at this many
// entries the next insert first drops what carries no information, or empties the map outright.
inline constexpr std::size_t kLimitMapBound = 4096;

inline constexpr std::chrono::seconds kAuthFailureWindow{3600};
inline constexpr std::size_t kAuthFailuresForCoolOff = 20;
inline constexpr std::chrono::seconds kAuthCoolOff{900};

// Failed password logins per source address and the cool-offs they started.
struct FailureTracker {
  // Oldest first.
  std::unordered_map<std::string, std::vector<MonoTime>> failures;
  std::unordered_map<std::string, MonoTime> cool_offs;
};

// Once `map` holds `kLimitMapBound` entries, drops those whose value `is_idle` finds to carry nothing.
template <class Map, class Pred>
void prune_at_bound(Map& map, Pred is_idle) {
  if (map.size() >= kLimitMapBound) {
    std::erase_if(map, [&](const auto& entry) { return is_idle(entry.second); });
  }
}

// Forgets the instants of an oldest-first list that are `window` old or older.
void forget_older(std::vector<MonoTime>& instants, MonoTime now, MonoClock::duration window);

// Whether an oldest-first list still holds an instant younger than `window`.
inline bool holds_recent(const std::vector<MonoTime>& instants, MonoTime now, MonoClock::duration window) {
  return !instants.empty() && now - instants.back() < window;
}

// The admin-state key under which a source's cool-off end is kept, in Unix seconds.
std::string cool_off_key(std::string_view canonical_address);

// Seconds left of a persisted cool-off end; 0 for no entry, a text that is not an unsigned decimal or an
// end that is not in the future.
std::uint64_t stored_cool_off_left(const std::optional<std::string>& stored, std::uint64_t now_unix_s);

}  // namespace harbek::server
