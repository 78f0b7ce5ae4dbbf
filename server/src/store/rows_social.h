#pragma once

// Rows the store returns for friends, relay, outbox, peers, soundboard, events, news and the admin panel.
// Times are milliseconds since the Unix epoch; a duration says its unit in its name (`slowmode_s`).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A queued delivery; `id` is what the caller confirms once the delivery reached a session.
struct FriendDelivery {
  std::int64_t id = 0;
  std::array<std::uint8_t, 32> from_fp{};
  std::vector<std::uint8_t> payload;
  std::uint64_t created_at = 0;

  bool operator==(const FriendDelivery&) const = default;
};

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

struct SoundboardRow {
  std::uint64_t id = 0;
  std::array<std::uint8_t, 16> attachment{};
  std::uint64_t channel = 0;
  std::uint32_t uploader_id = 0;
  std::string name;
  std::uint64_t duration_ms = 0;
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 24> nonce{};
  std::array<std::uint8_t, 32> sha256{};
  std::uint64_t size = 0;
  std::uint64_t created_at = 0;

  bool operator==(const SoundboardRow&) const = default;
};

// An event is live for two hours from its start.
inline constexpr std::uint64_t kEventLiveMs = 7'200'000;

struct EventRecord {
  std::uint64_t id = 0;
  std::string title;
  std::uint64_t starts_at = 0;
  std::uint64_t channel_id = 0;
  std::uint32_t created_by = 0;

  bool operator==(const EventRecord&) const = default;
};

struct NewsRow {
  std::int64_t id = 0;
  std::string kind;
  std::string title;
  std::string body;
  std::optional<std::string> link;
  std::optional<std::string> version;
  std::uint64_t published_at = 0;

  bool operator==(const NewsRow&) const = default;
};

// The domain under which the hub publishes the servers it manages.
inline constexpr std::string_view kHubPublicZone = "harbek.example";

// One managed server of the admin panel's registry.
struct AdminServerRow {
  std::int64_t id = 0;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string notes;
  std::uint64_t created_at = 0;
  std::uint64_t last_checked_at = 0;
  bool last_ok = false;
  std::string last_detail;
  std::string status;
  bool is_public = false;
  std::string subdomain;
  std::uint32_t ctid = 0;
  std::string ip;
  std::string fingerprint;
  std::string server_id;
  std::string join_password;
  std::string admin_password;
  std::string error;
  std::string log_tail;
  std::uint64_t updated_at = 0;
  bool created_by_panel = false;

  // Where a client joins the server: the published name, else the container's address, else the
  // recorded host; empty when none is known.
  std::string join_url() const;

  bool operator==(const AdminServerRow&) const = default;
};

// The counters of the admin panel's overview.
enum class AdminCount : std::uint8_t {
  Users = 0,
  Accounts = 1,
  Admins = 2,
  Superadmins = 3,
  Bans = 4,
  Channels = 5,
  Messages = 6,
  Badges = 7,
};

}  // namespace harbek::server
