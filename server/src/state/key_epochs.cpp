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
  // A store failure answers like a missing channel, and neither is cached. Cached on the store's thread,
  // where a writer's change forgets the entry (`channels_changed`): an epoch read before a rotation is
  // never cached after the rotation forgot it.
  auto read_epoch = [this, channel](Store& store) -> std::optional<std::uint16_t> {
    auto row = store.channels().channel_by_id(channel);
    if (!row || !*row) {
      return std::nullopt;
    }
    const auto epoch = static_cast<std::uint16_t>(std::min((*row)->epoch, kEpochCap));
    cache_epoch(channel, epoch);
    return epoch;
  };
  co_return co_await db_.run(std::move(read_epoch));
}

void MediaState::forget_channel_epoch(std::uint16_t channel) {
  MutexLock lock(epoch_cache_mutex_);
  epoch_cache_.erase(channel);
}

}  // namespace harbek::server
