#pragma once

// The store's peers queries (defined in store/peers.cpp) and the rows only they return. Times are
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

struct PeerServerRow {
  std::string peer;
  std::array<std::uint8_t, 32> server_id{};
  std::uint64_t first_seen = 0;
  std::uint64_t last_seen = 0;

  bool operator==(const PeerServerRow&) const = default;
};

// A blob a relayed message named and this server still has to fetch from `origin`.
struct AttachmentFetchRow {
  static constexpr std::uint8_t kPending = 0;
  static constexpr std::uint8_t kRefused = 1;

  std::array<std::uint8_t, 16> attachment{};
  std::array<std::uint8_t, 32> thread{};
  std::array<std::uint8_t, 16> msg_id{};
  std::uint64_t channel = 0;
  std::uint32_t user_id = 0;
  std::string origin;
  std::string peer;
  std::array<std::uint8_t, 32> to_fp{};
  std::uint8_t state = 0;
  std::uint32_t attempts = 0;
  std::uint64_t next_try_at = 0;

  bool operator==(const AttachmentFetchRow&) const = default;
};

// A due fetch as the worker takes it: the row and the place it goes to.
struct DueFetch {
  AttachmentFetchRow row;
  std::string place;

  bool operator==(const DueFetch&) const = default;
};

// What queuing a blob's fetch came to.
enum class FetchQueued : std::uint8_t {
  queued,
  // A row for that blob was there already, in any state, and is left as it is.
  known,
  // Too many fetches wait for that origin: the row is written as refused.
  origin_full,
};

namespace store {

// Other servers: the key pinned on first use, the blobs shared with them and the blobs to fetch
// from them.
class Peers : Family {
 public:
  // Trust on first use: none when another key is pinned for the peer.
  Result<std::optional<PeerServerRow>> pin_peer_server(std::string_view peer,
                                                       const std::array<std::uint8_t, 32>& server_id,
                                                       std::uint64_t now_ms);
  Result<std::optional<PeerServerRow>> peer_server(std::string_view peer);
  // How many peer names have a pinned key.
  Result<std::uint64_t> peer_server_count();
  // A blob already shared with the peer keeps its first thread.
  Result<void> record_attachment_share(const std::array<std::uint8_t, 16>& attachment,
                                       const std::array<std::uint8_t, 32>& thread, std::string_view peer,
                                       std::uint64_t now_ms);
  Result<bool> attachment_shared_with(const std::array<std::uint8_t, 16>& attachment,
                                      const std::array<std::uint8_t, 32>& thread, std::string_view peer);
  // A queued id, in any state, is left as it is. Past 100 fetches waiting for one place, the fetch fails at
  // once: one granted peer cannot fill the queue. `place` is the origin as one name (see `net::place_key`).
  Result<FetchQueued> attachment_fetch_enqueue(const std::array<std::uint8_t, 16>& attachment,
                                        const std::array<std::uint8_t, 32>& thread,
                                        const std::array<std::uint8_t, 16>& msg_id, std::uint64_t channel,
                                        std::uint32_t user_id, std::string_view origin, std::string_view place,
                                        std::string_view peer, const std::array<std::uint8_t, 32>& to_fp,
                                        std::uint64_t now_ms);
  // Every pending row due by now, with its place, oldest due first (then oldest queued): the fetch worker takes
  // turns among them in memory.
  Result<std::vector<DueFetch>> attachment_fetch_due(std::uint64_t now_ms);
  Result<std::optional<AttachmentFetchRow>> attachment_fetch_row(const std::array<std::uint8_t, 16>& attachment);
  Result<void> attachment_fetch_retry(const std::array<std::uint8_t, 16>& attachment, std::uint32_t attempts,
                                      std::uint64_t next_try_at_ms);
  Result<void> attachment_fetch_failed(const std::array<std::uint8_t, 16>& attachment);
  Result<void> attachment_fetch_reset(const std::array<std::uint8_t, 16>& attachment, std::uint64_t now_ms);
  Result<void> attachment_fetch_done(const std::array<std::uint8_t, 16>& attachment);

 private:
  friend class harbek::server::Store;
  explicit Peers(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
