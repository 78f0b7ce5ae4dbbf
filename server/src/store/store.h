#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "store/rows_people.h"
#include "store/rows_accounts.h"
#include "store/rows_messages.h"
#include "store/rows_social.h"

namespace harbek::server {

namespace sqlite {
class Connection;
}

// The configured defaults that start-up hands to `Store::load_settings`.
struct SettingsDefaults {
  std::string gif_provider;
  std::string gif_key;
  std::uint64_t retention_days = 0;
  std::uint64_t dm_ttl_s = 0;
};

struct GifSettings {
  std::string provider;
  std::string key;

  bool operator==(const GifSettings&) const = default;
};

// The database handle: one SQLite connection behind one mutex that every method holds for its whole
// body, plus in-memory copies of the settings the hot paths read. Methods are spread over the files of
// store/ by family; each locks `conn_mutex_` first and never calls another store method while holding it.
// One per process, shared by reference counting.
class Store {
 public:
  // Opens or creates the database file (and its missing parent folders) and migrates it.
  static Result<std::shared_ptr<Store>> open(const std::filesystem::path& path, std::uint64_t messages_per_channel);
  // A private in-memory database, prepared and migrated like a file.
  static Result<std::shared_ptr<Store>> in_memory(std::uint64_t messages_per_channel);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // How many messages each channel keeps (0: no history); fixed at opening.
  std::uint64_t messages_per_channel() const { return messages_per_channel_; }

  Result<std::int64_t> schema_version();

  Result<std::optional<std::string>> meta_get(std::string_view key);
  Result<void> meta_set(std::string_view key, std::string_view value);
  Result<std::optional<std::string>> state_get(std::string_view key);
  Result<void> state_set(std::string_view key, std::string_view value);

  // Fills the three settings caches from `server_meta`, falling back on the configured defaults.
  Result<void> load_settings(const SettingsDefaults& defaults);
  std::uint64_t retention_days() const;
  Result<void> set_retention_days(std::uint64_t days);
  // The direct-message lifetime in seconds; when none is set, the retention in seconds.
  std::uint64_t dm_ttl_s() const;
  // Changes the cached lifetime only and answers the effective one.
  std::uint64_t set_dm_ttl_s(std::uint64_t seconds);
  GifSettings gif_settings() const;
  // Persists the provider, then the key; the cache changes only once both are stored.
  Result<void> set_gif_settings(std::string_view provider, std::string_view key);

  // ---- users, channels, roles, permission resolution, channel-key custody rows
  // (store/users.cpp, store/channels.cpp, store/roles.cpp, store/permissions.cpp, store/channel_keys.cpp)

  // ---- login accounts, e-mail tokens, identity backups and sync, profiles, erasure
  // (store/accounts.cpp, store/email.cpp, store/backups.cpp, store/profiles.cpp, store/erasure.cpp)

  // ---- messages, pins, direct-message channels, attachments, invites, bans, timeouts, audit
  // (store/messages.cpp, store/dm.cpp, store/attachments.cpp, store/invites.cpp, store/moderation.cpp)

  // Stores a message with its ready attachments (linking them) and trims the channel to the cap.
  Result<AppendOutcome> append_message_with(std::uint64_t channel_id, const Id16& msg_id, std::uint32_t sender,
                                            std::span<const std::uint8_t> ct, const std::array<std::uint8_t, 64>& sig,
                                            std::uint64_t sent_at, std::uint64_t kind,
                                            const std::optional<Id16>& reply_to, std::span<const Id16> attachments);
  Result<AppendOutcome> append_message(std::uint64_t channel_id, const Id16& msg_id, std::uint32_t sender,
                                       std::span<const std::uint8_t> ct, const std::array<std::uint8_t, 64>& sig,
                                       std::uint64_t sent_at, std::uint64_t kind, const std::optional<Id16>& reply_to);
  // Up to `limit` (1 to 200) messages below `before` (0: from the newest), oldest first.
  Result<HistoryPage> history_page(std::uint64_t channel_id, std::uint64_t before, std::uint64_t limit);
  Result<std::pair<std::vector<core::MsgFields>, bool>> history(std::uint64_t channel_id, std::uint64_t before,
                                                                std::uint64_t limit);
  Result<EditOutcome> edit_message(std::uint64_t channel_id, const Id16& msg_id, std::uint32_t editor,
                                   std::span<const std::uint8_t> ct, const std::array<std::uint8_t, 64>& sig,
                                   std::uint64_t edited_at);
  // Turns the message into a tombstone and removes its attachments, their shares and clips, and its pin.
  Result<DeleteOutcome> delete_message(std::uint64_t channel_id, const Id16& msg_id, std::uint32_t actor,
                                       bool may_moderate, std::uint64_t deleted_at);
  Result<std::uint64_t> message_count(std::uint64_t channel_id);
  // Removes messages past the retention window and direct messages past their lifetime; answers how many.
  Result<std::uint64_t> prune_older_than(std::uint64_t now);
  // Newest pin first.
  Result<std::vector<core::MsgFields>> pinned_messages(std::uint64_t channel_id);
  Result<PinOutcome> set_pin(std::uint64_t channel_id, const Id16& msg_id, std::uint32_t by, bool pin,
                             std::uint64_t at);

  // A new direct-message channel with these members; its id is never one an earlier one had.
  Result<std::uint64_t> create_dm(std::uint32_t created_by, std::span<const std::uint32_t> members, std::uint64_t now);
  // None when the channel is not a direct-message channel; otherwise its members ascending.
  Result<std::optional<std::vector<std::uint32_t>>> dm_members(std::uint64_t channel_id);
  // The oldest direct-message channel of exactly these two users.
  Result<std::optional<std::uint64_t>> dm_for_pair(std::uint32_t user_a, std::uint32_t user_b);
  Result<std::vector<DmRow>> list_dms_for_user(std::uint32_t user_id);
  Result<std::uint64_t> count_dms_for_user(std::uint32_t user_id);
  // The members left, ascending; empty when the last one left and the channel went with them.
  Result<std::vector<std::uint32_t>> remove_dm_member(std::uint64_t channel_id, std::uint32_t user_id);
  Result<void> delete_dm(std::uint64_t channel_id);

  // The declared bytes of every attachment row.
  Result<std::uint64_t> attachment_total();
  // False, writing nothing, when the size does not fit the budget; else a new upload row.
  Result<bool> attachment_create(const Id16& id, std::uint64_t channel_id, std::uint32_t uploader, std::uint64_t size,
                                 const std::array<std::uint8_t, 32>& sha256, std::uint64_t now, std::uint64_t budget);
  Result<std::optional<AttachmentRow>> attachment_row(const Id16& id);
  Result<void> attachment_set_ready(const Id16& id);
  // Links every id to the message, or none of them.
  Result<bool> attachment_link(std::span<const Id16> ids, const Id16& message_id, std::uint64_t channel_id,
                               std::uint32_t uploader);
  // A blob fetched from a peer; false when the id exists or the budget does not allow it.
  Result<bool> attachment_receive(const Id16& id, std::uint64_t channel_id, std::uint32_t uploader,
                                  std::uint64_t size, const std::array<std::uint8_t, 32>& sha256,
                                  const Id16& message_id, std::uint64_t now, std::string_view source_server,
                                  std::uint64_t budget);
  Result<void> attachment_expire(const Id16& id, const Id16& message_id);
  Result<std::vector<ExpiringAttachment>> attachments_to_expire(std::uint64_t now, std::uint64_t ttl_s);
  Result<std::vector<AttachmentRow>> attachments_to_sweep(std::uint64_t now, std::uint64_t stale_s);
  Result<void> attachment_delete(const Id16& id);
  Result<std::vector<Id16>> attachment_ids_for_message(const Id16& message_id);

  Result<std::int64_t> create_invite(std::uint32_t created_by, std::string_view label,
                                     const std::array<std::uint8_t, 32>& token_hash, std::uint64_t created_at,
                                     std::uint64_t expires_at, std::uint64_t max_uses);
  Result<std::int64_t> create_admin_invite(std::uint32_t created_by, std::string_view label,
                                           const std::array<std::uint8_t, 32>& token_hash, std::uint64_t created_at,
                                           std::uint64_t expires_at, std::uint64_t max_uses);
  Result<std::optional<InviteRow>> invite_by_id(std::int64_t id);
  Result<std::optional<InviteRow>> invite_by_token_hash(const std::array<std::uint8_t, 32>& token_hash);
  // Newest first, whatever their state.
  Result<std::vector<InviteRow>> list_invites();
  Result<SpendOutcome> spend_invite(std::int64_t id, std::uint64_t now);
  Result<bool> revoke_invite(std::int64_t id, std::uint64_t now);
  Result<bool> has_live_admin_invite(std::uint64_t now);

  Result<void> ban_user(std::uint32_t user_id, const std::optional<std::string>& reason, std::uint64_t until,
                        std::uint32_t banned_by, std::uint64_t now);
  Result<void> unban_user(std::uint32_t user_id);
  // The ban while it lasts; one found expired is deleted.
  Result<std::optional<BanRow>> active_ban(std::uint32_t user_id, std::uint64_t now);
  Result<std::vector<BanRow>> list_bans();
  // The end of the user's timeout while it runs; one found expired is deleted.
  Result<std::optional<std::uint64_t>> user_timeout(std::uint32_t user_id, std::uint64_t now);
  // `until` 0 lifts the timeout.
  Result<void> set_user_timeout(std::uint32_t user_id, std::uint64_t until, std::uint32_t set_by, std::uint64_t now);
  Result<void> audit(std::uint32_t actor, std::string_view action, const std::optional<std::string>& detail,
                     std::uint64_t at);
  // The newest `limit` rows, newest first.
  Result<std::vector<AuditLogRow>> audit_tail(std::uint64_t limit);

  // ---- friends, relay threads and outbox, peers and blob shares, soundboard, events, news, admin tables
  // (store/friends.cpp, store/relay.cpp, store/outbox.cpp, store/peers.cpp, store/soundboard.cpp,
  //  store/events.cpp, store/news.cpp, store/admin.cpp)


 private:
  friend struct StoreTestAccess;

  Store(std::unique_ptr<sqlite::Connection> conn, std::uint64_t messages_per_channel);
  static Result<std::shared_ptr<Store>> prepare(std::unique_ptr<sqlite::Connection> conn,
                                                std::uint64_t messages_per_channel);
  Result<void> migrate();

  std::mutex conn_mutex_;
  std::unique_ptr<sqlite::Connection> conn_;

  mutable std::mutex retention_mutex_;
  std::uint64_t retention_days_cache_ = 0;
  mutable std::mutex dm_ttl_mutex_;
  std::uint64_t dm_ttl_s_cache_ = 0;
  const std::uint64_t messages_per_channel_;
  mutable std::mutex gif_mutex_;
  GifSettings gif_cache_;
};

// Copies exactly 32 bytes into a key or id; anything else fails with "expected 32 bytes, got {n}".
Result<std::array<std::uint8_t, 32>> fixed32(std::span<const std::uint8_t> bytes);

}  // namespace harbek::server
