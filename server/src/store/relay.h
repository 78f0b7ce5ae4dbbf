#pragma once

// The store's relay queries (defined in store/relay.cpp) and the rows only they return. Times are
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

// The thread a direct-message channel carries and the identity at its far end.
struct ThreadTag {
  std::array<std::uint8_t, 32> thread{};
  std::array<std::uint8_t, 32> peer{};

  bool operator==(const ThreadTag&) const = default;
};

struct RouteGrant {
  std::array<std::uint8_t, 32> owner_fp{};
  std::array<std::uint8_t, 32> peer_fp{};
  std::string peer_server;
  // 0: never expires.
  std::uint64_t expires_at = 0;
  std::uint64_t created_at = 0;

  bool operator==(const RouteGrant&) const = default;
};

// The id of the direct-message thread between two identities: the same on every server and for either
// order of the keys.
std::array<std::uint8_t, 32> dm_thread(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b);

inline constexpr std::size_t kMinRelayedCiphertext = 40;
inline constexpr std::size_t kMaxRelayedCiphertext = 8192;
inline constexpr std::size_t kMaxRelayedAttachments = 4;

// What a relayed copy's receiving server refuses in it before any look-up, in the order it looks.
enum class RelayedCopyFault : std::uint8_t { attachments, thread, ciphertext_length, signature };

// The relayed copy of a message as both servers judge it: the sender's before it queues the copy, the
// receiver's when it arrives. A copy the sender lets through can fail only on what the receiver alone knows.
struct RelayedCopyView {
  std::array<std::uint8_t, 32> thread{};
  std::array<std::uint8_t, 32> from{};
  std::array<std::uint8_t, 32> to{};
  std::array<std::uint8_t, 16> msg_id{};
  std::span<const std::uint8_t> ct;
  std::array<std::uint8_t, 64> sig{};
  std::size_t attachments = 0;
};

// The first fault of the copy: at most 4 attachment ids, the thread of its two identities, a ciphertext of 40
// to 8192 bytes, and the sender's signature over the message id and the ciphertext after its 24-byte nonce.
std::optional<RelayedCopyFault> relayed_copy_fault(const RelayedCopyView& copy);

// A message relayed from another server, whose sender has no local user row.
struct RelayedMessage {
  std::uint64_t channel_id = 0;
  std::array<std::uint8_t, 16> msg_id{};
  std::array<std::uint8_t, 32> sender_fp{};
  std::vector<std::uint8_t> ct;
  std::array<std::uint8_t, 64> sig{};
  std::uint64_t sent_at = 0;
  std::int64_t kind = 0;
  std::optional<std::array<std::uint8_t, 16>> reply_to;
  std::vector<std::array<std::uint8_t, 16>> attach_ids;
};

namespace store {

// Direct messages between servers: the thread a channel stands for, route grants, and messages
// relayed from other servers. Identities are their 32-byte Ed25519 public keys.
class Relay : Family {
 public:
  // The thread a channel stands for, when both of its tags are set.
  Result<std::optional<ThreadTag>> thread_of_channel(std::uint64_t channel_id);
  // The user's channel for the thread; a new one-member direct message tagged with it when there is
  // none, in the same step, so concurrent first deliveries share one channel.
  Result<std::uint64_t> ensure_thread_channel(const std::array<std::uint8_t, 32>& thread,
                                              const std::array<std::uint8_t, 32>& far_end, std::uint32_t user_id,
                                              std::uint64_t now_ms);
  // A grant whose `expires_at` is 0 or later than now.
  Result<std::optional<RouteGrant>> route_grant(const std::array<std::uint8_t, 32>& owner,
                                                const std::array<std::uint8_t, 32>& peer, std::uint64_t now_ms);
  Result<void> put_route_grant(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer,
                               std::string_view peer_server, std::uint64_t expires_at_ms, std::uint64_t now_ms);
  Result<std::vector<RouteGrant>> list_route_grants(const std::array<std::uint8_t, 32>& owner, std::uint64_t now_ms);
  Result<bool> remove_route_grant(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer);
  // False when the channel already holds that message id.
  Result<bool> append_relayed_message(const RelayedMessage& message);
  // Whether any direct message the user is a member of holds the message id.
  Result<bool> message_seen_by(std::uint32_t user_id, const std::array<std::uint8_t, 16>& msg_id);

 private:
  friend class harbek::server::Store;
  explicit Relay(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
