#pragma once

// The store's channels queries (defined in store/channels.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "store/family.h"
#include "store/refusal.h"
#include "store/rows.h"

namespace harbek::server {

// Why a channel was not created or changed.
struct ChannelRefusal {
  enum class Kind : std::uint8_t { LimitReached, NameTaken, VoiceLimitTooHigh };

  Kind kind = Kind::LimitReached;
  // LimitReached: the channels there are and the limit.
  std::uint64_t channels = 0;
  std::uint64_t limit = 0;
  // NameTaken: the name a sibling of the same kind already has.
  std::string name;

  std::string text() const;
  bool operator==(const ChannelRefusal&) const = default;
};

using ChannelError = std::variant<ChannelRefusal, Error>;

// What the media relay reads of a channel: one row per direct-message member, one row with no member for
// any other channel (and for a direct message without members).
struct ChannelMediaRow {
  std::uint64_t channel = 0;
  std::uint64_t kind = 0;
  std::uint64_t epoch = 0;
  std::optional<std::uint32_t> dm_member;

  bool operator==(const ChannelMediaRow&) const = default;
};

namespace store {

// Channel rows: creation within the server's limit, changes, deletion, slow mode and the key epoch.
class Channels : Family {
 public:
  Result<std::vector<ChannelRecord>> list_channels();
  // Only the categories' ids: what a channel's row needs of the others, without reading every direct message.
  Result<std::vector<std::uint64_t>> category_ids();
  Result<std::optional<ChannelRecord>> channel_by_id(std::uint64_t id);
  Result<std::uint64_t> channel_count();
  // The id the next `create_channel_with_limit` gives: one past the highest in use.
  Result<std::uint64_t> next_channel_id();
  tl::expected<std::uint64_t, ChannelError> create_channel_with_limit(std::uint64_t kind, std::string_view name,
                                                                      std::uint64_t parent, std::uint64_t position,
                                                                      std::uint32_t created_by,
                                                                      std::uint64_t voice_limit, std::uint64_t limit,
                                                                      std::uint64_t now_ms);
  tl::expected<std::uint64_t, ChannelError> create_channel(std::uint64_t kind, std::string_view name,
                                                           std::uint64_t parent, std::uint64_t position,
                                                           std::uint32_t created_by, std::uint64_t limit,
                                                           std::uint64_t now_ms);
  // Writes each given field in turn (name, parent, position, voice limit); not one transaction.
  tl::expected<void, ChannelError> update_channel(std::uint64_t id, std::optional<std::string_view> name,
                                                  std::optional<std::uint64_t> parent,
                                                  std::optional<std::uint64_t> position,
                                                  std::optional<std::uint64_t> voice_limit);
  // Deletes the channel with its messages, pins, keys, denials, overrides and events.
  Result<void> delete_channel(std::uint64_t id);
  Result<void> set_channel_slowmode(std::uint64_t id, std::uint64_t seconds);
  Result<void> set_channel_epoch(std::uint64_t id, std::uint64_t epoch);
  // The channels with ids from `first` to `last`, by id and then member, in one query whatever the
  // number of direct messages.
  Result<std::vector<ChannelMediaRow>> media_rows(std::uint64_t first, std::uint64_t last);

 private:
  friend class harbek::server::Store;
  explicit Channels(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
