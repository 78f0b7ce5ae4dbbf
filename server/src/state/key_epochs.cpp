#include <algorithm>
#include <chrono>

#include "state/media_state.h"
#include "store/channels.h"
#include "store/database.h"

namespace harbek::server {

namespace {

// Whole seconds a cached epoch is trusted: a key rotation reaches the media relay within this.
constexpr std::uint64_t kEpochFreshSeconds = 2;
// The cache is keyed by what datagrams name; emptied whole at this size rather than evicted entry by entry.
constexpr std::size_t kEpochCacheLimit = 512;
constexpr std::uint64_t kEpochCap = 65535;

}  // namespace

// Locks stay out of the coroutine's body: each is taken and released within one plain call.
std::optional<std::uint16_t> MediaState::fresh_epoch(std::uint16_t channel) {
  MutexLock lock(epoch_cache_mutex_);
  auto found = epoch_cache_.find(channel);
  if (found == epoch_cache_.end() ||
      whole_seconds_between(found->second.fetched_at, clock_.now()) >= kEpochFreshSeconds) {
    return std::nullopt;
  }
  return found->second.epoch;
}

void MediaState::cache_epoch(std::uint16_t channel, std::uint16_t epoch) {
  MutexLock lock(epoch_cache_mutex_);
  if (epoch_cache_.size() >= kEpochCacheLimit) {
    epoch_cache_.clear();
  }
  epoch_cache_[channel] = EpochEntry{epoch, clock_.now()};
}

boost::asio::awaitable<std::optional<std::uint16_t>> MediaState::channel_epoch(std::uint16_t channel) {
  if (auto cached = fresh_epoch(channel)) {
    co_return cached;
  }
  // A store failure answers like a missing channel, and neither is cached.
  auto read_epoch = [channel](Store& store) -> std::optional<std::uint64_t> {
    auto row = store.channels().channel_by_id(channel);
    if (!row || !*row) {
      return std::nullopt;
    }
    return (*row)->epoch;
  };
  const std::optional<std::uint64_t> stored = co_await db_.run(std::move(read_epoch));
  if (!stored) {
    co_return std::nullopt;
  }
  const auto epoch = static_cast<std::uint16_t>(std::min(*stored, kEpochCap));
  cache_epoch(channel, epoch);
  co_return epoch;
}

void MediaState::forget_channel_epoch(std::uint16_t channel) {
  MutexLock lock(epoch_cache_mutex_);
  epoch_cache_.erase(channel);
}

}  // namespace harbek::server
