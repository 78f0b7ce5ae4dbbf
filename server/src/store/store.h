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
  // Login names are folded before they are stored or compared.

  // Creates the user's account or renames it; a rename holds the old name for the user for 14 days.
  tl::expected<void, PutAccountError> put_account(std::uint32_t user_id, std::string_view username,
                                                  std::span<const std::uint8_t> salt,
                                                  std::span<const std::uint8_t> wrapped, std::uint64_t now);
  // The stored (folded) name.
  Result<std::optional<std::string>> account_for_user(std::uint32_t user_id);
  Result<std::optional<AccountLogin>> account_by_username(std::string_view username);
  // Holds are not consulted.
  Result<bool> account_name_taken(std::string_view username);
  Result<void> account_login_seen(std::uint32_t user_id, std::uint64_t now);
  Result<std::optional<UsernameHold>> username_hold(std::string_view username, std::uint64_t now);
  // The live hold for the user that ends last.
  Result<std::optional<UsernameHold>> username_hold_for_user(std::uint32_t user_id, std::uint64_t now);
  // Removes the account, then its sync row; places no hold.
  Result<void> delete_account(std::uint32_t user_id);
  Result<bool> has_any_account();

  Result<std::optional<EmailRow>> user_email(std::uint32_t user_id);
  Result<std::optional<EmailRow>> user_email_by_hash(const std::array<std::uint8_t, 32>& address_hash);
  // Every write, even of the same address, leaves the row unverified.
  Result<void> put_user_email(std::uint32_t user_id, const std::optional<std::string>& address,
                              const std::array<std::uint8_t, 32>& address_hash, std::string_view hint,
                              std::uint64_t now);
  Result<void> set_email_verified(std::uint32_t user_id, std::uint64_t now);
  Result<void> create_email_token(const std::array<std::uint8_t, 32>& token_hash, std::uint32_t user_id,
                                  std::string_view kind, std::uint64_t expires_at, std::uint64_t now);
  Result<ClaimOutcome> claim_email_token(const std::array<std::uint8_t, 32>& token_hash, std::string_view kind,
                                         std::uint64_t now);
  // The user of a live token of that kind; spends nothing.
  Result<std::optional<std::uint32_t>> email_token_holder(const std::array<std::uint8_t, 32>& token_hash,
                                                          std::string_view kind, std::uint64_t now);
  Result<std::uint64_t> email_token_count(std::uint32_t user_id, std::string_view kind);
  // Marks the user's unspent tokens of that kind as used; answers how many.
  Result<std::uint64_t> invalidate_email_tokens(std::uint32_t user_id, std::string_view kind, std::uint64_t now);

  Result<std::optional<IdentityBackupRow>> identity_backup(std::uint32_t user_id);
  Result<void> put_identity_backup(std::uint32_t user_id, std::span<const std::uint8_t> blob, std::uint64_t now);
  Result<bool> delete_identity_backup(std::uint32_t user_id);
  Result<std::optional<AccountSyncRow>> account_sync(std::uint32_t user_id);
  // Writes only when the stored version is `expected_version` (0: nothing stored yet).
  Result<SyncWrite> put_account_sync(std::uint32_t user_id, std::uint64_t expected_version,
                                     std::span<const std::uint8_t> blob, std::uint64_t now);
  Result<std::optional<GlobalAccountRow>> global_account_for(std::uint32_t user_id);
  Result<void> bind_global_account(std::uint32_t user_id, std::uint64_t account_id, std::string_view hub_id,
                                   std::span<const std::uint8_t> token, std::uint64_t expires_at, std::uint64_t now);

  Result<std::optional<ProfileRow>> profile(std::uint32_t user_id);
  // Never touches the avatar columns; an absent `findable` keeps the stored value (1 on a new row).
  Result<void> upsert_profile(std::uint32_t user_id, std::string_view status_id, std::string_view status_text,
                              std::string_view about, const std::vector<std::string>& hidden_badges,
                              std::string_view banner_colour, std::string_view accent_colour,
                              std::optional<bool> findable, std::uint64_t now);
  // `shown` is (avatar id, media type); absent clears both.
  Result<void> set_profile_avatar(std::uint32_t user_id,
                                  const std::optional<std::pair<std::string, std::string>>& shown, std::uint64_t now);
  Result<std::optional<AvatarRow>> avatar(std::uint32_t user_id);
  // Replaces the user's one avatar; another id drops the old avatar and all its wraps.
  Result<void> put_avatar(std::uint32_t user_id, std::string_view avatar_id, std::string_view mime,
                          std::span<const std::uint8_t> blob, const std::vector<AvatarWrap>& wraps, std::uint64_t now);
  Result<std::uint64_t> put_avatar_wraps(std::uint32_t owner, std::string_view avatar_id,
                                         const std::vector<AvatarWrap>& wraps, std::uint64_t now);
  Result<std::optional<std::vector<std::uint8_t>>> avatar_wrap(std::uint32_t owner, std::string_view avatar_id,
                                                               std::uint32_t viewer);
  Result<std::uint64_t> avatar_wrap_count(std::uint32_t owner, std::string_view avatar_id);
  // False when the user already holds the badge.
  Result<bool> issue_badge(std::uint32_t user_id, std::string_view badge_id, std::uint64_t now);
  // Also false when `limit` users already hold the badge.
  Result<bool> issue_badge_within(std::uint32_t user_id, std::string_view badge_id, std::uint64_t limit,
                                  std::uint64_t now);
  Result<bool> revoke_badge(std::uint32_t user_id, std::string_view badge_id);
  Result<bool> has_badge(std::uint32_t user_id, std::string_view badge_id);
  Result<std::vector<BadgeRow>> badges_for_user(std::uint32_t user_id);
  Result<std::vector<BadgeRow>> all_badges();

  // Removes the user and every row kept under the user's id or key, in one transaction.
  Result<ErasureCounts> delete_user_data(std::uint32_t user_id);

  // ---- messages, pins, direct-message channels, attachments, invites, bans, timeouts, audit
  // (store/messages.cpp, store/dm.cpp, store/attachments.cpp, store/invites.cpp, store/moderation.cpp)

  // ---- friends, relay threads and outbox, peers and blob shares, soundboard, events, news, admin tables
  // (store/friends.cpp, store/relay.cpp, store/outbox.cpp, store/peers.cpp, store/soundboard.cpp,
  //  store/events.cpp, store/news.cpp, store/admin.cpp)
  // Identities are their 32-byte Ed25519 public keys; guards that do not hold answer as values.

  Result<std::optional<FriendRow>> friend_row(const std::array<std::uint8_t, 32>& owner,
                                              const std::array<std::uint8_t, 32>& peer);
  // Every state, by `created_at`, then peer.
  Result<std::vector<FriendRow>> list_friends(const std::array<std::uint8_t, 32>& owner);
  // A new pending row; a pending row takes the new note; an accepted or blocked row stays.
  Result<void> put_friend_request(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer,
                                  const std::optional<std::vector<std::uint8_t>>& note, std::uint64_t now);
  // The asker's row and the answerer's mirror row both become accepted.
  Result<void> accept_friend(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer,
                             std::uint64_t now);
  // `users` is (owner's user id, peer's user id): their one-to-one direct message goes too.
  Result<void> block_friend(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer,
                            std::optional<std::pair<std::uint32_t, std::uint32_t>> users, std::uint64_t now);
  Result<bool> unblock_friend(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer);
  Result<bool> delete_friend_row(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer);
  // Both sides, whatever their state; answers how many rows went.
  Result<std::uint64_t> delete_friend_both(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b);
  // Everyone holding an accepted row about `peer`, ascending.
  Result<std::vector<std::array<std::uint8_t, 32>>> friend_owners_of(const std::array<std::uint8_t, 32>& peer);
  Result<std::uint64_t> count_accepted_friends(const std::array<std::uint8_t, 32>& owner);
  Result<void> set_friend_home(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer,
                               std::string_view home);
  Result<void> queue_friend_delivery(const std::array<std::uint8_t, 32>& recipient,
                                     const std::array<std::uint8_t, 32>& sender, std::span<const std::uint8_t> payload,
                                     std::uint64_t now, std::uint64_t expires_at);
  // The recipient's unexpired deliveries in queue order; they stay queued until
  // `confirm_friend_deliveries` names them, so one that never reached a session is offered again.
  // The recipient's expired deliveries are dropped here.
  Result<std::vector<FriendDelivery>> take_friend_deliveries(const std::array<std::uint8_t, 32>& recipient,
                                                             std::uint64_t now);
  // Deletes the recipient's deliveries with these ids; answers how many went.
  Result<std::uint64_t> confirm_friend_deliveries(const std::array<std::uint8_t, 32>& recipient,
                                                  std::span<const std::int64_t> ids);
  // Pending rows older than `max_pending_age_s` and expired deliveries; answers the rows deleted.
  Result<std::uint64_t> prune_friends(std::uint64_t now, std::uint64_t max_pending_age_s);

  // The thread a channel stands for, when both of its tags are set.
  Result<std::optional<ThreadTag>> thread_of_channel(std::uint64_t channel_id);
  // The user's channel for the thread; a new one-member direct message tagged with it when there is
  // none, in the same step, so concurrent first deliveries share one channel.
  Result<std::uint64_t> ensure_thread_channel(const std::array<std::uint8_t, 32>& thread,
                                              const std::array<std::uint8_t, 32>& far_end, std::uint32_t user_id,
                                              std::uint64_t now);
  // A grant whose `expires_at` is 0 or later than now.
  Result<std::optional<RouteGrant>> route_grant(const std::array<std::uint8_t, 32>& owner,
                                                const std::array<std::uint8_t, 32>& peer, std::uint64_t now);
  Result<void> put_route_grant(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer,
                               std::string_view peer_server, std::uint64_t expires_at, std::uint64_t now);
  Result<std::vector<RouteGrant>> list_route_grants(const std::array<std::uint8_t, 32>& owner, std::uint64_t now);
  Result<bool> remove_route_grant(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer);
  // False when the channel already holds that message id.
  Result<bool> append_relayed_message(const RelayedMessage& message);
  // Whether any direct message the user is a member of holds the message id.
  Result<bool> message_seen_by(std::uint32_t user_id, const std::array<std::uint8_t, 16>& msg_id);

  // The pair's row id whatever its outcome; none when 1000 rows are pending.
  Result<std::optional<std::int64_t>> enqueue_outbox(const std::array<std::uint8_t, 32>& thread,
                                                     const std::array<std::uint8_t, 16>& msg_id,
                                                     std::string_view peer_server, std::span<const std::uint8_t> body,
                                                     std::uint64_t now);
  Result<std::vector<OutboxRow>> outbox_due(std::uint64_t now, std::uint64_t limit);
  Result<std::optional<OutboxRow>> outbox_row(std::int64_t id);
  Result<std::optional<OutboxRow>> outbox_for_message(const std::array<std::uint8_t, 32>& thread,
                                                      const std::array<std::uint8_t, 16>& msg_id);
  Result<void> outbox_retry(std::int64_t id, std::uint32_t attempts, std::uint64_t next_try_at);
  Result<void> outbox_delivered(std::int64_t id, std::uint64_t at);
  Result<void> outbox_dropped(std::int64_t id, std::uint64_t at);
  // Expires every pending row created before the cutoff; answers them with their bodies.
  Result<std::vector<OutboxRow>> outbox_expire(std::uint64_t cutoff);
  Result<std::uint64_t> outbox_pending();

  // Trust on first use: none when another key is pinned for the peer.
  Result<std::optional<PeerServerRow>> pin_peer_server(std::string_view peer,
                                                       const std::array<std::uint8_t, 32>& server_id,
                                                       std::uint64_t now);
  Result<std::optional<PeerServerRow>> peer_server(std::string_view peer);
  // A blob already shared with the peer keeps its first thread.
  Result<void> record_attachment_share(const std::array<std::uint8_t, 16>& attachment,
                                       const std::array<std::uint8_t, 32>& thread, std::string_view peer,
                                       std::uint64_t now);
  Result<bool> attachment_shared_with(const std::array<std::uint8_t, 16>& attachment,
                                      const std::array<std::uint8_t, 32>& thread, std::string_view peer);
  // A queued id, in any state, is left as it is.
  Result<void> attachment_fetch_enqueue(const std::array<std::uint8_t, 16>& attachment,
                                        const std::array<std::uint8_t, 32>& thread,
                                        const std::array<std::uint8_t, 16>& msg_id, std::uint64_t channel,
                                        std::uint32_t user_id, std::string_view origin, std::string_view peer,
                                        const std::array<std::uint8_t, 32>& to_fp, std::uint64_t now);
  // Pending rows due by now, oldest due first, at most min(limit, 64).
  Result<std::vector<AttachmentFetchRow>> attachment_fetch_due(std::uint64_t now, std::uint64_t limit);
  Result<std::optional<AttachmentFetchRow>> attachment_fetch_row(const std::array<std::uint8_t, 16>& attachment);
  Result<void> attachment_fetch_retry(const std::array<std::uint8_t, 16>& attachment, std::uint32_t attempts,
                                      std::uint64_t next_try_at);
  Result<void> attachment_fetch_failed(const std::array<std::uint8_t, 16>& attachment);
  Result<void> attachment_fetch_reset(const std::array<std::uint8_t, 16>& attachment, std::uint64_t now);
  Result<void> attachment_fetch_done(const std::array<std::uint8_t, 16>& attachment);

  // None when the board holds `most_clips` or the attachment is a clip already; `clip.id` is not read
  // and `clip.created_at` is the time of adding.
  Result<std::optional<std::int64_t>> soundboard_add(const SoundboardRow& clip, std::uint64_t most_clips);
  Result<std::optional<SoundboardRow>> soundboard_row(std::uint64_t id);
  Result<std::optional<SoundboardRow>> soundboard_row_for_attachment(const std::array<std::uint8_t, 16>& attachment);
  Result<std::vector<SoundboardRow>> soundboard_clips();
  Result<bool> soundboard_delete(std::uint64_t id);

  Result<EventRecord> event_create(std::string_view title, std::uint64_t starts_at, std::uint64_t channel_id,
                                   std::uint32_t created_by, std::uint64_t now);
  Result<std::optional<EventRecord>> event_by_id(std::uint64_t id);
  // Events not yet over, by start, at most 200.
  Result<std::vector<EventRecord>> events_upcoming(std::uint64_t now);
  // Events started within their live window and not yet reminded, marked reminded; events whose
  // window passed unreminded are marked without being answered.
  Result<std::vector<EventRecord>> events_due_reminders(std::uint64_t now);
  // False when there is no such event.
  Result<bool> event_set_interest(std::uint64_t event_id, std::uint32_t user_id, bool interested, std::uint64_t now);
  Result<bool> event_is_interested(std::uint64_t event_id, std::uint32_t user_id);
  Result<std::uint64_t> event_interest_count(std::uint64_t event_id);
  Result<std::vector<std::uint32_t>> event_interested_users(std::uint64_t event_id);

  Result<std::int64_t> insert_news(std::string_view kind, std::string_view title, std::string_view body,
                                   const std::optional<std::string>& link, const std::optional<std::string>& version,
                                   std::uint64_t published_at);
  Result<bool> remove_news(std::int64_t id);
  // Newest first.
  Result<std::vector<NewsRow>> news(std::uint64_t limit);

  Result<std::optional<AdminServerRow>> admin_server(std::int64_t id);
  Result<std::vector<AdminServerRow>> admin_servers();
  Result<std::int64_t> admin_server_add(std::string_view name, std::string_view host, std::uint16_t port,
                                        std::string_view notes, std::uint64_t now);
  // A panel-made row whose provisioning run is starting.
  Result<std::int64_t> admin_server_pending(std::string_view name, std::string_view subdomain,
                                            std::string_view join_password, std::string_view admin_password,
                                            bool is_public, std::uint64_t now);
  Result<void> admin_server_started(std::int64_t id, std::uint32_t ctid, std::string_view ip, std::string_view host,
                                    std::uint16_t port, std::string_view fingerprint, std::string_view server_id,
                                    std::uint64_t now);
  Result<void> admin_server_failed(std::int64_t id, std::string_view error, std::string_view log_tail,
                                   std::uint64_t now);
  // Claims a "ready", "public" or "failed" row for a run; false for any other state.
  Result<bool> admin_server_busy(std::int64_t id, std::string_view status, const std::optional<std::string>& subdomain,
                                 std::uint64_t now);
  Result<void> admin_server_settle(std::int64_t id, std::string_view status, std::string_view error,
                                   std::string_view log_tail, std::uint64_t now);
  Result<void> admin_server_published(std::int64_t id, std::string_view host, std::uint16_t port, std::uint64_t now);
  // A "failed" or "ready" row goes back to provisioning.
  Result<bool> admin_server_retry(std::int64_t id, std::uint64_t now);
  Result<void> admin_server_log(std::int64_t id, std::string_view log_tail, std::uint64_t now);
  Result<void> admin_server_record(std::int64_t id, bool ok, std::string_view detail, std::uint64_t checked_at);
  Result<bool> admin_server_credentials(std::int64_t id, std::string_view join_password,
                                        std::string_view admin_password, std::uint64_t now);
  Result<bool> admin_server_remove(std::int64_t id);
  // Ends every run a restart interrupted; answers the rows changed.
  Result<std::uint64_t> admin_server_recover_in_flight(std::uint64_t now);
  // Sweeps expired sessions, stores this one and answers its end.
  Result<std::uint64_t> admin_session_create(const std::array<std::uint8_t, 32>& token_hash, std::string_view peer,
                                             std::uint64_t now, std::uint64_t ttl_ms);
  // The session's end while it lasts; an expired session is deleted.
  Result<std::optional<std::uint64_t>> admin_session_live(const std::array<std::uint8_t, 32>& token_hash,
                                                          std::uint64_t now);
  Result<bool> admin_session_end(const std::array<std::uint8_t, 32>& token_hash);
  Result<std::map<std::uint32_t, std::string>> admin_usernames();
  Result<std::optional<std::string>> admin_username(std::uint32_t user_id);
  Result<std::uint64_t> admin_count(AdminCount counter);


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
