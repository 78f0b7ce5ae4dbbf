#pragma once

// The store's outbox queries (defined in store/outbox.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "store/family.h"

namespace harbek::server {

struct OutboxRow {
  std::int64_t id = 0;
  std::array<std::uint8_t, 32> thread{};
  std::array<std::uint8_t, 16> msg_id{};
  std::string peer_server;
  // Empty once the row has an outcome.
  std::vector<std::uint8_t> body;
  std::uint64_t created_at = 0;
  std::uint32_t attempts = 0;

  bool operator==(const OutboxRow&) const = default;
};

namespace store {

// The relay outbox: direct messages on their way to other servers, their retries and outcomes.
class Outbox : Family {
 public:
  // The pair's row id whatever its outcome; none when 1000 rows are pending.
  Result<std::optional<std::int64_t>> enqueue_outbox(const std::array<std::uint8_t, 32>& thread,
                                                     const std::array<std::uint8_t, 16>& msg_id,
                                                     std::string_view peer_server, std::span<const std::uint8_t> body,
                                                     std::uint64_t now_ms);
  // Due rows in turn across peers: every peer's oldest before any peer's second, each peer's in id order.
  // None for a peer in `skip_peers`.
  Result<std::vector<OutboxRow>> outbox_due(std::uint64_t now_ms, std::uint64_t limit,
                                            std::span<const std::string> skip_peers = {});
  Result<std::optional<OutboxRow>> outbox_row(std::int64_t id);
  Result<std::optional<OutboxRow>> outbox_for_message(const std::array<std::uint8_t, 32>& thread,
                                                      const std::array<std::uint8_t, 16>& msg_id);
  Result<void> outbox_retry(std::int64_t id, std::uint32_t attempts, std::uint64_t next_try_at_ms);
  Result<void> outbox_delivered(std::int64_t id, std::uint64_t at_ms);
  Result<void> outbox_dropped(std::int64_t id, std::uint64_t at_ms);
  // Expires every pending row created before the cutoff; answers them with their bodies.
  Result<std::vector<OutboxRow>> outbox_expire(std::uint64_t cutoff_ms);
  Result<std::uint64_t> outbox_pending();

 private:
  friend class harbek::server::Store;
  explicit Outbox(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
