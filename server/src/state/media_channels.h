#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "store/store.h"

namespace harbek::server {

// What the relay needs of one channel it can address.
struct MediaChannel {
  std::uint64_t kind = 0;
  // The current key epoch, 65535 when larger.
  std::uint16_t epoch = 0;
  // A direct message's members, ascending; empty for other kinds.
  std::vector<std::uint32_t> dm_members;

  bool operator==(const MediaChannel&) const = default;
};

// The channels a datagram can name (ids up to 65535), read from the store at one moment and never changed
// after: the relay checks kind, epoch and direct-message membership without a store call. A newer view
// replaces it whenever the store's channel rows change.
class MediaChannels {
 public:
  // Runs on the store's thread, whose one connection no other call interleaves with.
  static Result<MediaChannels> load(Store& store);

  const MediaChannel* find(std::uint16_t channel) const;
  void put(std::uint16_t channel, MediaChannel facts) { channels_[channel] = std::move(facts); }
  std::size_t size() const { return channels_.size(); }

 private:
  std::unordered_map<std::uint16_t, MediaChannel> channels_;
};

}  // namespace harbek::server
