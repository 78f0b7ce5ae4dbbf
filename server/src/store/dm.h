#pragma once

// The store's dm queries (defined in store/dm.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "store/family.h"

namespace harbek::server {

struct DmRow {
  std::uint64_t channel_id = 0;
  std::uint64_t created_at = 0;
  // Every member ascending, the asking user included.
  std::vector<std::uint32_t> members;
  bool operator==(const DmRow&) const = default;
};

namespace store {

// Direct-message channels and their members.
class Dm : Family {
 public:
  // A new direct-message channel with these members; its id is never one an earlier one had.
  Result<std::uint64_t> create_dm(std::uint32_t created_by, std::span<const std::uint32_t> members,
                                  std::uint64_t now_ms);
  // None when the channel is not a direct-message channel; otherwise its members ascending.
  Result<std::optional<std::vector<std::uint32_t>>> dm_members(std::uint64_t channel_id);
  // The oldest direct-message channel of exactly these two users.
  Result<std::optional<std::uint64_t>> dm_for_pair(std::uint32_t user_a, std::uint32_t user_b);
  Result<std::vector<DmRow>> list_dms_for_user(std::uint32_t user_id);
  Result<std::uint64_t> count_dms_for_user(std::uint32_t user_id);
  // The members left, ascending; empty when the last one left and the channel went with them.
  Result<std::vector<std::uint32_t>> remove_dm_member(std::uint64_t channel_id, std::uint32_t user_id);
  Result<void> delete_dm(std::uint64_t channel_id);

 private:
  friend class harbek::server::Store;
  explicit Dm(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
