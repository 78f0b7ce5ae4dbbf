#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "error.h"

namespace harbek::server {

class Store;

// What the relay needs of one channel it can address.
struct MediaChannel {
  std::uint64_t kind = 0;
  // The current key epoch, 65535 when larger.
  std::uint16_t epoch = 0;
  // A direct message's members, ascending; empty for other kinds.
  std::vector<std::uint32_t> dm_members;

  bool operator==(const MediaChannel&) const = default;
};

// The channels a datagram can name (ids up to 65535): the relay checks kind, epoch and direct-message
// membership without a store call. Read whole when the server starts and when the store's channel rows
// changed in a way no writer reported; a writer sets the channels it changed one by one.
class MediaChannels {
 public:
  // Both run on the store's thread, whose one connection no other call interleaves with. `load` reads
  // every channel in one transaction and one query, whatever the number of direct messages.
  static Result<MediaChannels> load(Store& store);
  // One channel as the store holds it now: none when it is gone.
  static Result<std::optional<MediaChannel>> read(Store& store, std::uint16_t channel);

  const MediaChannel* find(std::uint16_t channel) const;
  void put(std::uint16_t channel, MediaChannel facts) { channels_[channel] = std::move(facts); }
  // The channel as `read` found it: its facts, or gone.
  void set(std::uint16_t channel, std::optional<MediaChannel> facts);
  std::size_t size() const { return channels_.size(); }
  // The channels this view holds and `newer` does not.
  std::vector<std::uint16_t> missing_from(const MediaChannels& newer) const;

 private:
  std::unordered_map<std::uint16_t, MediaChannel> channels_;
};

}  // namespace harbek::server
