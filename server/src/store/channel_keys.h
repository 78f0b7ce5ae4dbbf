#pragma once

// The store's channel keys queries (defined in store/channel_keys.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "store/family.h"

namespace harbek::server {

// One `channel_key_cache` row: a channel key sealed to one member, with the rotation data it came with.
struct KeyRow {
  std::uint64_t channel_id = 0;
  std::uint64_t epoch = 0;
  std::uint32_t user_id = 0;
  std::vector<std::uint8_t> wrapped;
  std::optional<std::uint64_t> old_epoch;
  std::optional<std::array<std::uint8_t, 32>> new_key_hash;
  std::optional<std::vector<std::uint8_t>> proof;

  bool operator==(const KeyRow&) const = default;
};

struct SealedEpochRow {
  std::uint64_t channel = 0;
  std::uint64_t epoch = 0;

  bool operator==(const SealedEpochRow&) const = default;
};

namespace store {

// Channel keys in custody: each member's wrapped copy with its rotation data, the server's own sealed
// copies, and the members denied an epoch.
class ChannelKeys : Family {
 public:
  // Inserts a member's wrapped key, or replaces its bytes while keeping any stored rotation data that
  // this write does not give, and the first write time.
  Result<void> put_channel_key(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user,
                               std::span<const std::uint8_t> wrapped,
                               std::optional<std::span<const std::uint8_t>> proof,
                               std::optional<std::uint64_t> old_epoch,
                               const std::optional<std::array<std::uint8_t, 32>>& new_key_hash, std::uint64_t now_ms);
  Result<std::optional<KeyRow>> key_row_for(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user);
  Result<std::optional<std::vector<std::uint8_t>>> key_for(std::uint64_t channel, std::uint64_t epoch,
                                                           std::uint32_t user);
  Result<bool> user_holds_epoch(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user);
  // Newest epoch first.
  Result<std::vector<KeyRow>> keys_for_user_channel(std::uint32_t user, std::uint64_t channel);
  Result<std::vector<KeyRow>> keys_for_user(std::uint32_t user);
  Result<void> delete_channel_key_for(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user);
  Result<bool> channel_has_key(std::uint64_t channel);
  Result<void> put_sealed_channel_key(std::uint64_t channel, std::uint64_t epoch,
                                      std::span<const std::uint8_t> key_sealed);
  // One atomic insert: true when this call stored the copy, false when the epoch already had one.
  Result<bool> put_sealed_channel_key_if_absent(std::uint64_t channel, std::uint64_t epoch,
                                                std::span<const std::uint8_t> key_sealed);
  Result<std::optional<std::vector<std::uint8_t>>> sealed_channel_key(std::uint64_t channel, std::uint64_t epoch);
  Result<std::vector<std::uint64_t>> sealed_channel_epochs_for(std::uint64_t channel);
  Result<std::vector<SealedEpochRow>> sealed_channel_epochs();
  // Keeps the first time of an existing denial.
  Result<void> deny_channel_key(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user, std::uint64_t now_ms);
  Result<void> allow_channel_key(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user);
  Result<bool> channel_key_denied(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user);
  // The highest epoch anything of the channel names (its row, custodian copies, wrapped copies, denials);
  // 0 when none does. A new epoch above it collides with no key a member may already hold.
  Result<std::uint64_t> highest_channel_epoch(std::uint64_t channel);

 private:
  friend class harbek::server::Store;
  explicit ChannelKeys(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
