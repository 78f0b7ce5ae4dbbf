#pragma once

// The store's erasure queries (defined in store/erasure.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <cstdint>
#include <vector>

#include "error.h"
#include "store/family.h"

namespace harbek::server {

// What erasing a user removed: rows of the user's own, and direct-message channels left without members
// (whose rows are not in `rows`), by id.
struct ErasureCounts {
  std::uint64_t rows = 0;
  std::vector<std::uint64_t> dm_channels;

  bool operator==(const ErasureCounts&) const = default;
};

namespace store {

// Erasing a user with everything kept under the user's id or key.
class Erasure : Family {
 public:
  // Removes the user and every row kept under the user's id or key, in one transaction.
  Result<ErasureCounts> delete_user_data(std::uint32_t user_id);

 private:
  friend class harbek::server::Store;
  explicit Erasure(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
