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

// The peer's answers among a copy's failed attempts: its 429s, and its refusals of this very copy (a 2xx that
// does not say it took it). A 5xx, a 408, a cut or a time-out tells of the peer's state and counts in neither.
struct PeerAnswers {
  std::uint32_t busy = 0;
  std::uint32_t refused = 0;

  bool operator==(const PeerAnswers&) const = default;
};

struct OutboxRow {
  std::int64_t id = 0;
  std::array<std::uint8_t, 32> thread{};
  std::array<std::uint8_t, 16> msg_id{};
  std::string peer_server;
  // Empty once the row has an outcome.
  std::vector<std::uint8_t> body;
  std::uint64_t created_at = 0;
  // Failed attempts, whatever failed them.
  std::uint32_t attempts = 0;
  PeerAnswers answers;
  // When its attempts began failing for the peer's state (a 5xx, a 408, a cut, a time-out); none before.
  std::optional<std::uint64_t> failing_since;

  bool operator==(const OutboxRow&) const = default;
};

// A pending copy without its body: what choosing the next copy to post needs.
struct PendingCopy {
  std::int64_t id = 0;
  std::array<std::uint8_t, 32> thread{};
  std::string peer_server;
  // The peer server as one name, by which the worker takes turns.
  std::string place;
  // The member who queued it, and the network the member connected from (empty: none known).
  std::uint32_t sender = 0;
  std::string network;
  std::uint64_t created_at = 0;
  std::uint64_t next_try_at = 0;
  std::uint32_t attempts = 0;
  PeerAnswers answers;
  std::optional<std::uint64_t> failing_since;

  bool operator==(const PendingCopy&) const = default;
};

// When a place last took a copy.
struct PlaceDelivery {
  std::string place;
  std::uint64_t at = 0;

  bool operator==(const PlaceDelivery&) const = default;
};

// Which limit turned a copy away.
enum class OutboxLimit : std::uint8_t { none, server, sender, network };

// What queuing a copy came to: the pair's row, new or from before, or the limit that refused it.
struct OutboxQueued {
  std::optional<std::int64_t> row;
  OutboxLimit refused = OutboxLimit::none;

  bool operator==(const OutboxQueued&) const = default;
};

namespace store {

// The relay outbox: direct messages on their way to other servers, their retries and outcomes.
class Outbox : Family {
 public:
  // The pair's row id whatever its outcome. A new pair is refused while `sender` holds 100 pending copies,
  // while `network` (the sender's source network, see `network_key`; empty counts toward none) holds 200, or
  // while 1000 are pending in all: neither one member nor the identities of one network can fill the outbox
  // for everyone. `place` is the peer server as one name (see `net::place_key`), by which the worker takes
  // turns.
  Result<OutboxQueued> enqueue_outbox(const std::array<std::uint8_t, 32>& thread,
                                      const std::array<std::uint8_t, 16>& msg_id, std::string_view peer_server,
                                      std::string_view place, std::uint32_t sender, std::string_view network,
                                      std::span<const std::uint8_t> body, std::uint64_t now_ms);
  // The pending copies without their bodies, oldest first: all of them, or those queued after `after_id` (ids
  // grow and are never reused, so these are the copies queued since that one was read).
  Result<std::vector<PendingCopy>> outbox_pending_copies(std::int64_t after_id = 0);
  // The row while it is pending; none once it has an outcome or is gone.
  Result<std::optional<OutboxRow>> outbox_pending_row(std::int64_t id);
  // For each place a pending copy goes to, when it last took a copy, if it ever did.
  Result<std::vector<PlaceDelivery>> outbox_place_deliveries();
  // When the soonest conversation that waits for a retry is due again, if one waits past `now_ms`.
  Result<std::optional<std::uint64_t>> outbox_next_due(std::uint64_t now_ms);
  Result<std::optional<OutboxRow>> outbox_row(std::int64_t id);
  Result<std::optional<OutboxRow>> outbox_for_message(const std::array<std::uint8_t, 32>& thread,
                                                      const std::array<std::uint8_t, 16>& msg_id);
  // Another failed attempt: the counts as they now stand and when the copy is due again. The peer's answers and
  // when the copy began failing are left as they were unless given.
  Result<void> outbox_retry(std::int64_t id, std::uint32_t attempts, std::uint64_t next_try_at_ms,
                            std::optional<PeerAnswers> answers = std::nullopt,
                            std::optional<std::uint64_t> failing_since_ms = std::nullopt);
  Result<void> outbox_delivered(std::int64_t id, std::uint64_t at_ms);
  Result<void> outbox_dropped(std::int64_t id, std::uint64_t at_ms);
  // Ends every pending copy `sender` queued as dropped, bodies gone, in one transaction; answers their message
  // ids, oldest first.
  Result<std::vector<std::array<std::uint8_t, 16>>> outbox_drop_sender(std::uint32_t sender, std::uint64_t now_ms);
  // Expires every pending row created before the cutoff; answers them with their bodies.
  Result<std::vector<OutboxRow>> outbox_expire(std::uint64_t cutoff_ms);
  Result<std::uint64_t> outbox_pending();

 private:
  friend class harbek::server::Store;
  explicit Outbox(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
