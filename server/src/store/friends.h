#pragma once

// The store's friends queries (defined in store/friends.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "store/family.h"

namespace harbek::server {

// One side of a relationship: what `owner_fp` holds about `peer_fp`.
struct FriendRow {
  static constexpr std::int64_t kPending = 1;
  static constexpr std::int64_t kAccepted = 2;
  static constexpr std::int64_t kBlocked = 3;

  std::array<std::uint8_t, 32> owner_fp{};
  std::array<std::uint8_t, 32> peer_fp{};
  std::int64_t state = 0;
  std::optional<std::vector<std::uint8_t>> note;
  std::uint64_t created_at = 0;
  std::uint64_t answered_at = 0;
  std::optional<std::array<std::uint8_t, 32>> peer_box;
  std::string home;

  bool operator==(const FriendRow&) const = default;
};

// One of an owner's rows with what a listing shows of its peer: the user holding `peer_fp`, when any, and
// that user's last-seen time (0: never seen).
struct FriendView {
  FriendRow row;
  std::optional<std::uint32_t> peer_user;
  std::uint64_t peer_last_seen = 0;

  bool operator==(const FriendView&) const = default;
};

// A queued delivery; `id` is what the caller confirms once the delivery reached a session.
struct FriendDelivery {
  std::int64_t id = 0;
  std::array<std::uint8_t, 32> from_fp{};
  std::vector<std::uint8_t> payload;
  std::uint64_t created_at = 0;

  bool operator==(const FriendDelivery&) const = default;
};

namespace store {

// Friend rows, one for each side, and the deliveries queued for a recipient who is away. Identities
// are their 32-byte Ed25519 public keys; guards that do not hold answer as values.
class Friends : Family {
 public:
  Result<std::optional<FriendRow>> friend_row(const std::array<std::uint8_t, 32>& owner,
                                              const std::array<std::uint8_t, 32>& peer);
  // Every state, by `created_at`, then peer.
  Result<std::vector<FriendRow>> list_friends(const std::array<std::uint8_t, 32>& owner);
  // The same rows with their peers' users, read together: a listing costs one query, not one per row.
  Result<std::vector<FriendView>> list_friend_views(const std::array<std::uint8_t, 32>& owner);
  Result<std::optional<FriendView>> friend_view(const std::array<std::uint8_t, 32>& owner,
                                                const std::array<std::uint8_t, 32>& peer);
  // A new pending row; a pending row takes the new note; an accepted or blocked row stays.
  Result<void> put_friend_request(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer,
                                  const std::optional<std::vector<std::uint8_t>>& note, std::uint64_t now_ms);
  // The asker's row and the answerer's mirror row both become accepted.
  Result<void> accept_friend(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer,
                             std::uint64_t now_ms);
  // `users` is (owner's user id, peer's user id): their one-to-one direct message goes too, and its channel
  // is answered.
  Result<std::optional<std::uint64_t>> block_friend(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer,
                            std::optional<std::pair<std::uint32_t, std::uint32_t>> users, std::uint64_t now_ms);
  Result<bool> unblock_friend(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer);
  Result<bool> delete_friend_row(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer);
  // Both sides, whatever their state; answers how many rows went.
  Result<std::uint64_t> delete_friend_both(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b);
  // Everyone holding an accepted row about `peer`, ascending.
  Result<std::vector<std::array<std::uint8_t, 32>>> friend_owners_of(const std::array<std::uint8_t, 32>& peer);
  Result<std::uint64_t> count_accepted_friends(const std::array<std::uint8_t, 32>& owner);
  // Whether either of the two holds a blocked row about the other.
  Result<bool> blocked_between(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b);
  // Every blocked row as (owner, peer).
  Result<std::vector<std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>>>> blocked_pairs();
  Result<void> set_friend_home(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer,
                               std::string_view home);
  Result<void> queue_friend_delivery(const std::array<std::uint8_t, 32>& recipient,
                                     const std::array<std::uint8_t, 32>& sender, std::span<const std::uint8_t> payload,
                                     std::uint64_t now_ms, std::uint64_t expires_at_ms);
  // The recipient's unexpired deliveries in queue order; they stay queued until
  // `confirm_friend_deliveries` names them, so one that never reached a session is offered again.
  // The recipient's expired deliveries are dropped here.
  Result<std::vector<FriendDelivery>> take_friend_deliveries(const std::array<std::uint8_t, 32>& recipient,
                                                             std::uint64_t now_ms);
  // Deletes the recipient's deliveries with these ids; answers how many went.
  Result<std::uint64_t> confirm_friend_deliveries(const std::array<std::uint8_t, 32>& recipient,
                                                  std::span<const std::int64_t> ids);
  // Pending rows older than `max_pending_age_s` and expired deliveries; answers the rows deleted.
  Result<std::uint64_t> prune_friends(std::uint64_t now_ms, std::uint64_t max_pending_age_s);

 private:
  friend class harbek::server::Store;
  explicit Friends(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
