#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <type_traits>
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "sync.h"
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

// The database handle: one SQLite connection with one caller at a time, plus in-memory copies of the
// settings the hot paths read. The server reaches it only through `Database`, whose thread is its one
// owner, so no network thread ever waits on SQLite; the operator commands call it directly. Methods are
// spread over the files of store/ by family. One per process, shared by reference counting.
// Times are milliseconds since the Unix epoch (`now_ms`, `*_at_ms`); a duration says its unit in its name.
class Store {
 public:
  // Opens or creates the database file (and its missing parent folders) and migrates it.
  static Result<std::shared_ptr<Store>> open(const std::filesystem::path& path, std::uint64_t messages_per_channel);
  // A private in-memory database, prepared and migrated like a file.
  static Result<std::shared_ptr<Store>> in_memory(std::uint64_t messages_per_channel);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Rises with every change to a row of `channels` or `dm_member`, whoever made it (a change rolled back
  // included), so views of the channels kept in memory know when to read them again. Any thread may read it.
  std::uint64_t channel_rows_generation() const { return channel_rows_generation_.load(std::memory_order_acquire); }

  // How many messages each channel keeps (0: no history); fixed at opening.
  std::uint64_t messages_per_channel() const { return messages_per_channel_; }

  Result<std::int64_t> schema_version();

  // Runs `body(*this)` inside one write transaction so that several calls agree: commits when its
  // result holds a value, rolls back otherwise. Transactions opened inside nest as savepoints.
  template <class F>
  auto transaction(F&& body) -> std::invoke_result_t<F&, Store&>;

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

  // Registers a new identity, or refreshes the X25519 key, display name and last-seen time of a known
  // one. The first user of the server gets tier 4 and the Admin role.
  tl::expected<UserRecord, RegisterError> register_user(const std::array<std::uint8_t, 32>& ed25519,
                                                        const std::array<std::uint8_t, 32>& x25519,
                                                        std::string_view display_name, std::uint64_t limit,
                                                        std::uint64_t now_ms);
  Result<std::optional<UserRecord>> user_by_id(std::uint32_t id);
  Result<std::optional<UserRecord>> user_by_ed25519(const std::array<std::uint8_t, 32>& ed25519);
  Result<std::vector<UserRecord>> list_users();
  Result<std::uint64_t> user_count();
  Result<bool> has_superadmin();
  Result<void> touch_user(std::uint32_t id, std::uint64_t now_ms);
  Result<void> set_display_name(std::uint32_t id, std::string_view name);
  Result<void> set_nickname(std::uint32_t id, std::optional<std::string_view> nickname);
  Result<void> set_voice_name(std::uint32_t id, std::string_view name, std::uint64_t changed_at_ms);
  // A hub's profile fields; a voice field the hub sent without a value is passed as the empty text.
  // Answers whether any update ran.
  Result<bool> apply_hub_profile(std::uint32_t id, std::optional<std::string_view> display_name,
                                 std::optional<std::string_view> voice_name);
  Result<void> rebind_user_keys(std::uint32_t id, const std::array<std::uint8_t, 32>& ed25519,
                                const std::array<std::uint8_t, 32>& x25519);

  Result<std::vector<ChannelRecord>> list_channels();
  Result<std::optional<ChannelRecord>> channel_by_id(std::uint64_t id);
  Result<std::uint64_t> channel_count();
  // The id the next `create_channel_with_limit` gives: one past the highest in use.
  Result<std::uint64_t> next_channel_id();
  tl::expected<std::uint64_t, ChannelError> create_channel_with_limit(std::uint64_t kind, std::string_view name,
                                                                      std::uint64_t parent, std::uint64_t position,
                                                                      std::uint32_t created_by,
                                                                      std::uint64_t voice_limit, std::uint64_t limit,
                                                                      std::uint64_t now_ms);
  tl::expected<std::uint64_t, ChannelError> create_channel(std::uint64_t kind, std::string_view name,
                                                           std::uint64_t parent, std::uint64_t position,
                                                           std::uint32_t created_by, std::uint64_t limit,
                                                           std::uint64_t now_ms);
  // Writes each given field in turn (name, parent, position, voice limit); not one transaction.
  tl::expected<void, ChannelError> update_channel(std::uint64_t id, std::optional<std::string_view> name,
                                                  std::optional<std::uint64_t> parent,
                                                  std::optional<std::uint64_t> position,
                                                  std::optional<std::uint64_t> voice_limit);
  // Deletes the channel with its messages, pins, keys, denials, overrides and events.
  Result<void> delete_channel(std::uint64_t id);
  Result<void> set_channel_slowmode(std::uint64_t id, std::uint64_t seconds);
  Result<void> set_channel_epoch(std::uint64_t id, std::uint64_t epoch);

  Result<std::vector<RoleRecord>> list_roles();
  Result<std::optional<RoleRecord>> role_by_id(std::uint64_t id);
  tl::expected<std::uint64_t, PermissionError> create_role(std::string_view name, std::uint64_t colour, bool hoist,
                                                           bool mentionable, std::uint64_t perms);
  tl::expected<void, PermissionError> update_role(std::uint64_t id, std::optional<std::string_view> name,
                                                  std::optional<std::uint64_t> colour, std::optional<bool> hoist,
                                                  std::optional<bool> mentionable,
                                                  std::optional<std::uint64_t> perms);
  tl::expected<void, PermissionError> delete_role(std::uint64_t id);
  // Top role first; @everyone always ends at position 0.
  Result<void> reorder_roles(std::span<const std::uint64_t> ids);
  Result<std::vector<std::uint64_t>> member_roles(std::uint32_t user);
  Result<std::vector<std::uint32_t>> role_members(std::uint64_t role);
  Result<std::vector<MemberRoleRow>> all_member_roles();
  // Replaces every held role but @everyone; all or nothing.
  tl::expected<void, PermissionError> set_member_roles(std::uint32_t user, std::span<const std::uint64_t> roles);
  Result<std::vector<RoleColourRow>> role_colours();
  Result<void> set_role_colour(std::uint64_t tier, std::uint64_t colour);
  Result<void> set_role(std::uint32_t user, std::uint64_t tier);
  tl::expected<void, PermissionError> assign_tier(std::uint32_t user, std::uint64_t tier);

  Result<BaseMask> base_mask(std::uint32_t user);
  Result<std::uint64_t> member_mask(std::uint64_t channel, std::uint32_t user);
  Result<std::optional<ChannelWithMask>> channel_for_user(std::uint64_t channel, std::uint32_t user);
  Result<std::vector<OverrideRecord>> channel_overrides(std::uint64_t channel);
  // Every channel's overrides, ordered by channel, then as `channel_overrides` orders them.
  Result<std::vector<ChannelOverrideRow>> all_channel_overrides();
  // Allow and deny both 0 deletes the override.
  tl::expected<void, PermissionError> set_channel_override(std::uint64_t channel, std::uint64_t kind,
                                                           std::uint64_t target, std::uint64_t allow,
                                                           std::uint64_t deny);
  Result<std::uint64_t> tier_mask(std::uint64_t channel, std::uint64_t tier);
  Result<std::uint64_t> effective_perms(std::uint64_t channel, std::uint64_t tier);
  // Stores a legacy tier mask as overrides of the three built-in roles.
  tl::expected<void, PermissionError> set_channel_perm(std::uint64_t channel, std::uint64_t tier,
                                                       std::uint64_t mask);
  // Recomputes the legacy tier from the roles' permissions; 0 for an unknown user.
  Result<std::uint64_t> refresh_tier(std::uint32_t user);

  // Inserts a member's wrapped key, or replaces its bytes while keeping any stored rotation data that
  // this write does not give, and the first write time.
  Result<void> put_channel_key(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user,
                               std::span<const std::uint8_t> wrapped,
                               std::optional<std::span<const std::uint8_t>> proof,
                               std::optional<std::uint64_t> old_epoch,
                               const std::optional<std::array<std::uint8_t, 32>>& new_key_hash, std::uint64_t now_ms);
  Result<std::optional<KeyRow>> key_row_for(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user);
  Result<std::optional<std::vector<std::uint8_t>>> key_for(std::uint64_t channel, std::uint64_t epoch,
                                                           std::uint32_t user);
  Result<bool> user_holds_epoch(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user);
  // Newest epoch first.
  Result<std::vector<KeyRow>> keys_for_user_channel(std::uint32_t user, std::uint64_t channel);
  Result<std::vector<KeyRow>> keys_for_user(std::uint32_t user);
  Result<void> delete_channel_key_for(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user);
  Result<bool> channel_has_key(std::uint64_t channel);
  Result<void> put_sealed_channel_key(std::uint64_t channel, std::uint64_t epoch,
                                      std::span<const std::uint8_t> key_sealed);
  // One atomic insert: true when this call stored the copy, false when the epoch already had one.
  Result<bool> put_sealed_channel_key_if_absent(std::uint64_t channel, std::uint64_t epoch,
                                                std::span<const std::uint8_t> key_sealed);
  Result<std::optional<std::vector<std::uint8_t>>> sealed_channel_key(std::uint64_t channel, std::uint64_t epoch);
  Result<std::vector<std::uint64_t>> sealed_channel_epochs_for(std::uint64_t channel);
  Result<std::vector<SealedEpochRow>> sealed_channel_epochs();
  // Keeps the first time of an existing denial.
  Result<void> deny_channel_key(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user, std::uint64_t now_ms);
  Result<void> allow_channel_key(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user);
  Result<bool> channel_key_denied(std::uint64_t channel, std::uint64_t epoch, std::uint32_t user);
  // The highest epoch anything of the channel names (its row, custodian copies, wrapped copies, denials);
  // 0 when none does. A new epoch above it collides with no key a member may already hold.
  Result<std::uint64_t> highest_channel_epoch(std::uint64_t channel);

  // ---- login accounts, e-mail tokens, identity backups and sync, profiles, erasure
  // (store/accounts.cpp, store/email.cpp, store/backups.cpp, store/profiles.cpp, store/erasure.cpp)
  // Login names are folded before they are stored or compared.

  // Creates the user's account or renames it; a rename holds the old name for the user for 14 days.
  tl::expected<void, PutAccountError> put_account(std::uint32_t user_id, std::string_view username,
                                                  std::span<const std::uint8_t> salt,
                                                  std::span<const std::uint8_t> wrapped, std::uint64_t now_ms);
  // The stored (folded) name.
  Result<std::optional<std::string>> account_for_user(std::uint32_t user_id);
  Result<std::optional<AccountLogin>> account_by_username(std::string_view username);
  // Holds are not consulted.
  Result<bool> account_name_taken(std::string_view username);
  Result<void> account_login_seen(std::uint32_t user_id, std::uint64_t now_ms);
  Result<std::optional<UsernameHold>> username_hold(std::string_view username, std::uint64_t now_ms);
  // The live hold for the user that ends last.
  Result<std::optional<UsernameHold>> username_hold_for_user(std::uint32_t user_id, std::uint64_t now_ms);
  // Removes the account, then its sync row; places no hold.
  Result<void> delete_account(std::uint32_t user_id);
  Result<bool> has_any_account();

  Result<std::optional<EmailRow>> user_email(std::uint32_t user_id);
  Result<std::optional<EmailRow>> user_email_by_hash(const std::array<std::uint8_t, 32>& address_hash);
  // Every write, even of the same address, leaves the row unverified.
  Result<void> put_user_email(std::uint32_t user_id, const std::optional<std::string>& address,
                              const std::array<std::uint8_t, 32>& address_hash, std::string_view hint,
                              std::uint64_t now_ms);
  Result<void> set_email_verified(std::uint32_t user_id, std::uint64_t now_ms);
  Result<void> create_email_token(const std::array<std::uint8_t, 32>& token_hash, std::uint32_t user_id,
                                  std::string_view kind, std::uint64_t expires_at_ms, std::uint64_t now_ms);
  Result<ClaimOutcome> claim_email_token(const std::array<std::uint8_t, 32>& token_hash, std::string_view kind,
                                         std::uint64_t now_ms);
  // The user of a live token of that kind; spends nothing.
  Result<std::optional<std::uint32_t>> email_token_holder(const std::array<std::uint8_t, 32>& token_hash,
                                                          std::string_view kind, std::uint64_t now_ms);
  Result<std::uint64_t> email_token_count(std::uint32_t user_id, std::string_view kind);
  // Marks the user's unspent tokens of that kind as used; answers how many.
  Result<std::uint64_t> invalidate_email_tokens(std::uint32_t user_id, std::string_view kind, std::uint64_t now_ms);

  Result<std::optional<IdentityBackupRow>> identity_backup(std::uint32_t user_id);
  Result<void> put_identity_backup(std::uint32_t user_id, std::span<const std::uint8_t> blob, std::uint64_t now_ms);
  Result<bool> delete_identity_backup(std::uint32_t user_id);
  Result<std::optional<AccountSyncRow>> account_sync(std::uint32_t user_id);
  // Writes only when the stored version is `expected_version` (0: nothing stored yet).
  Result<SyncWrite> put_account_sync(std::uint32_t user_id, std::uint64_t expected_version,
                                     std::span<const std::uint8_t> blob, std::uint64_t now_ms);
  Result<std::optional<GlobalAccountRow>> global_account_for(std::uint32_t user_id);
  Result<void> bind_global_account(std::uint32_t user_id, std::uint64_t account_id, std::string_view hub_id,
                                   std::span<const std::uint8_t> token, std::uint64_t expires_at_ms,
                                   std::uint64_t now_ms);

  Result<std::optional<ProfileRow>> profile(std::uint32_t user_id);
  // Never touches the avatar columns; an absent `findable` keeps the stored value (1 on a new row).
  Result<void> upsert_profile(std::uint32_t user_id, std::string_view status_id, std::string_view status_text,
                              std::string_view about, const std::vector<std::string>& hidden_badges,
                              std::string_view banner_colour, std::string_view accent_colour,
                              std::optional<bool> findable, std::uint64_t now_ms);
  // `shown` is (avatar id, media type); absent clears both.
  Result<void> set_profile_avatar(std::uint32_t user_id,
                                  const std::optional<std::pair<std::string, std::string>>& shown,
                                  std::uint64_t now_ms);
  Result<std::optional<AvatarRow>> avatar(std::uint32_t user_id);
  // Replaces the user's one avatar; another id drops the old avatar and all its wraps.
  Result<void> put_avatar(std::uint32_t user_id, std::string_view avatar_id, std::string_view mime,
                          std::span<const std::uint8_t> blob, const std::vector<AvatarWrap>& wraps,
                          std::uint64_t now_ms);
  Result<std::uint64_t> put_avatar_wraps(std::uint32_t owner, std::string_view avatar_id,
                                         const std::vector<AvatarWrap>& wraps, std::uint64_t now_ms);
  Result<std::optional<std::vector<std::uint8_t>>> avatar_wrap(std::uint32_t owner, std::string_view avatar_id,
                                                               std::uint32_t viewer);
  Result<std::uint64_t> avatar_wrap_count(std::uint32_t owner, std::string_view avatar_id);
  // False when the user already holds the badge.
  Result<bool> issue_badge(std::uint32_t user_id, std::string_view badge_id, std::uint64_t now_ms);
  // Also false when `limit` users already hold the badge.
  Result<bool> issue_badge_within(std::uint32_t user_id, std::string_view badge_id, std::uint64_t limit,
                                  std::uint64_t now_ms);
  Result<bool> revoke_badge(std::uint32_t user_id, std::string_view badge_id);
  Result<bool> has_badge(std::uint32_t user_id, std::string_view badge_id);
  Result<std::vector<BadgeRow>> badges_for_user(std::uint32_t user_id);
  Result<std::vector<BadgeRow>> all_badges();

  // Removes the user and every row kept under the user's id or key, in one transaction.
  Result<ErasureCounts> delete_user_data(std::uint32_t user_id);

  // ---- messages, pins, direct-message channels, attachments, invites, bans, timeouts, audit
  // (store/messages.cpp, store/dm.cpp, store/attachments.cpp, store/invites.cpp, store/moderation.cpp)

  // Stores a message with its ready attachments (linking them) and trims the channel to the cap; refuses an
  // id the channel already holds.
  tl::expected<AppendOutcome, AppendError> append_message_with(std::uint64_t channel_id, const Id16& msg_id,
                                                               std::uint32_t sender, std::span<const std::uint8_t> ct,
                                                               const std::array<std::uint8_t, 64>& sig,
                                                               std::uint64_t sent_at_ms, std::uint64_t kind,
                                                               const std::optional<Id16>& reply_to,
                                                               std::span<const Id16> attachments);
  Result<AppendOutcome> append_message(std::uint64_t channel_id, const Id16& msg_id, std::uint32_t sender,
                                       std::span<const std::uint8_t> ct, const std::array<std::uint8_t, 64>& sig,
                                       std::uint64_t sent_at_ms, std::uint64_t kind,
                                       const std::optional<Id16>& reply_to);
  // Up to `limit` (1 to 200) messages below `before` (0: from the newest), oldest first.
  Result<HistoryPage> history_page(std::uint64_t channel_id, std::uint64_t before, std::uint64_t limit);
  Result<std::pair<std::vector<core::MsgFields>, bool>> history(std::uint64_t channel_id, std::uint64_t before,
                                                                std::uint64_t limit);
  Result<EditOutcome> edit_message(std::uint64_t channel_id, const Id16& msg_id, std::uint32_t editor,
                                   std::span<const std::uint8_t> ct, const std::array<std::uint8_t, 64>& sig,
                                   std::uint64_t edited_at_ms);
  // Turns the message into a tombstone and removes its attachments, their shares and clips, and its pin.
  Result<DeleteOutcome> delete_message(std::uint64_t channel_id, const Id16& msg_id, std::uint32_t actor,
                                       bool may_moderate, std::uint64_t deleted_at_ms);
  Result<std::uint64_t> message_count(std::uint64_t channel_id);
  // Removes messages past the retention window and direct messages past their lifetime; answers how many.
  Result<std::uint64_t> prune_older_than(std::uint64_t now_ms);
  // Newest pin first.
  Result<std::vector<core::MsgFields>> pinned_messages(std::uint64_t channel_id);
  Result<PinOutcome> set_pin(std::uint64_t channel_id, const Id16& msg_id, std::uint32_t by, bool pin,
                             std::uint64_t at_ms);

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

  // The declared bytes of every attachment row.
  Result<std::uint64_t> attachment_total();
  // False, writing nothing, when the size does not fit the budget; else a new upload row.
  Result<bool> attachment_create(const Id16& id, std::uint64_t channel_id, std::uint32_t uploader, std::uint64_t size,
                                 const std::array<std::uint8_t, 32>& sha256, std::uint64_t now_ms,
                                 std::uint64_t budget);
  Result<std::optional<AttachmentRow>> attachment_row(const Id16& id);
  Result<void> attachment_set_ready(const Id16& id);
  // Links every id to the message, or none of them.
  Result<bool> attachment_link(std::span<const Id16> ids, const Id16& message_id, std::uint64_t channel_id,
                               std::uint32_t uploader);
  // A blob fetched from a peer; false when the id exists or the budget does not allow it.
  Result<bool> attachment_receive(const Id16& id, std::uint64_t channel_id, std::uint32_t uploader,
                                  std::uint64_t size, const std::array<std::uint8_t, 32>& sha256,
                                  const Id16& message_id, std::uint64_t now_ms, std::string_view source_server,
                                  std::uint64_t budget);
  Result<void> attachment_expire(const Id16& id, const Id16& message_id);
  Result<std::vector<ExpiringAttachment>> attachments_to_expire(std::uint64_t now_ms, std::uint64_t ttl_s);
  Result<std::vector<AttachmentRow>> attachments_to_sweep(std::uint64_t now_ms, std::uint64_t stale_s);
  Result<void> attachment_delete(const Id16& id);
  Result<std::vector<Id16>> attachment_ids_for_message(const Id16& message_id);

  Result<std::int64_t> create_invite(std::uint32_t created_by, std::string_view label,
                                     const std::array<std::uint8_t, 32>& token_hash, std::uint64_t created_at_ms,
                                     std::uint64_t expires_at_ms, std::uint64_t max_uses);
  Result<std::int64_t> create_admin_invite(std::uint32_t created_by, std::string_view label,
                                           const std::array<std::uint8_t, 32>& token_hash, std::uint64_t created_at_ms,
                                           std::uint64_t expires_at_ms, std::uint64_t max_uses);
  Result<std::optional<InviteRow>> invite_by_id(std::int64_t id);
  Result<std::optional<InviteRow>> invite_by_token_hash(const std::array<std::uint8_t, 32>& token_hash);
  // Newest first, whatever their state.
  Result<std::vector<InviteRow>> list_invites();
  Result<SpendOutcome> spend_invite(std::int64_t id, std::uint64_t now_ms);
  Result<bool> revoke_invite(std::int64_t id, std::uint64_t now_ms);
  Result<bool> has_live_admin_invite(std::uint64_t now_ms);

  Result<void> ban_user(std::uint32_t user_id, const std::optional<std::string>& reason, std::uint64_t until_ms,
                        std::uint32_t banned_by, std::uint64_t now_ms);
  Result<void> unban_user(std::uint32_t user_id);
  // The ban while it lasts; one found expired is deleted.
  Result<std::optional<BanRow>> active_ban(std::uint32_t user_id, std::uint64_t now_ms);
  Result<std::vector<BanRow>> list_bans();
  // The end of the user's timeout while it runs; one found expired is deleted.
  Result<std::optional<std::uint64_t>> user_timeout(std::uint32_t user_id, std::uint64_t now_ms);
  // `until_ms` 0 lifts the timeout.
  Result<void> set_user_timeout(std::uint32_t user_id, std::uint64_t until_ms, std::uint32_t set_by,
                                std::uint64_t now_ms);
  Result<void> audit(std::uint32_t actor, std::string_view action, const std::optional<std::string>& detail,
                     std::uint64_t at_ms);
  // The newest `limit` rows, newest first.
  Result<std::vector<AuditLogRow>> audit_tail(std::uint64_t limit);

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
                                  const std::optional<std::vector<std::uint8_t>>& note, std::uint64_t now_ms);
  // The asker's row and the answerer's mirror row both become accepted.
  Result<void> accept_friend(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer,
                             std::uint64_t now_ms);
  // `users` is (owner's user id, peer's user id): their one-to-one direct message goes too.
  Result<void> block_friend(const std::array<std::uint8_t, 32>& owner, const std::array<std::uint8_t, 32>& peer,
                            std::optional<std::pair<std::uint32_t, std::uint32_t>> users, std::uint64_t now_ms);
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

  // The pair's row id whatever its outcome; none when 1000 rows are pending.
  Result<std::optional<std::int64_t>> enqueue_outbox(const std::array<std::uint8_t, 32>& thread,
                                                     const std::array<std::uint8_t, 16>& msg_id,
                                                     std::string_view peer_server, std::span<const std::uint8_t> body,
                                                     std::uint64_t now_ms);
  Result<std::vector<OutboxRow>> outbox_due(std::uint64_t now_ms, std::uint64_t limit);
  Result<std::optional<OutboxRow>> outbox_row(std::int64_t id);
  Result<std::optional<OutboxRow>> outbox_for_message(const std::array<std::uint8_t, 32>& thread,
                                                      const std::array<std::uint8_t, 16>& msg_id);
  Result<void> outbox_retry(std::int64_t id, std::uint32_t attempts, std::uint64_t next_try_at_ms);
  Result<void> outbox_delivered(std::int64_t id, std::uint64_t at_ms);
  Result<void> outbox_dropped(std::int64_t id, std::uint64_t at_ms);
  // Expires every pending row created before the cutoff; answers them with their bodies.
  Result<std::vector<OutboxRow>> outbox_expire(std::uint64_t cutoff_ms);
  Result<std::uint64_t> outbox_pending();

  // Trust on first use: none when another key is pinned for the peer.
  Result<std::optional<PeerServerRow>> pin_peer_server(std::string_view peer,
                                                       const std::array<std::uint8_t, 32>& server_id,
                                                       std::uint64_t now_ms);
  Result<std::optional<PeerServerRow>> peer_server(std::string_view peer);
  // A blob already shared with the peer keeps its first thread.
  Result<void> record_attachment_share(const std::array<std::uint8_t, 16>& attachment,
                                       const std::array<std::uint8_t, 32>& thread, std::string_view peer,
                                       std::uint64_t now_ms);
  Result<bool> attachment_shared_with(const std::array<std::uint8_t, 16>& attachment,
                                      const std::array<std::uint8_t, 32>& thread, std::string_view peer);
  // A queued id, in any state, is left as it is.
  Result<void> attachment_fetch_enqueue(const std::array<std::uint8_t, 16>& attachment,
                                        const std::array<std::uint8_t, 32>& thread,
                                        const std::array<std::uint8_t, 16>& msg_id, std::uint64_t channel,
                                        std::uint32_t user_id, std::string_view origin, std::string_view peer,
                                        const std::array<std::uint8_t, 32>& to_fp, std::uint64_t now_ms);
  // Pending rows due by now, oldest due first, at most min(limit, 64).
  Result<std::vector<AttachmentFetchRow>> attachment_fetch_due(std::uint64_t now_ms, std::uint64_t limit);
  Result<std::optional<AttachmentFetchRow>> attachment_fetch_row(const std::array<std::uint8_t, 16>& attachment);
  Result<void> attachment_fetch_retry(const std::array<std::uint8_t, 16>& attachment, std::uint32_t attempts,
                                      std::uint64_t next_try_at_ms);
  Result<void> attachment_fetch_failed(const std::array<std::uint8_t, 16>& attachment);
  Result<void> attachment_fetch_reset(const std::array<std::uint8_t, 16>& attachment, std::uint64_t now_ms);
  Result<void> attachment_fetch_done(const std::array<std::uint8_t, 16>& attachment);

  // None when the board holds `most_clips` or the attachment is a clip already; `clip.id` is not read
  // and `clip.created_at` is the time of adding.
  Result<std::optional<std::int64_t>> soundboard_add(const SoundboardRow& clip, std::uint64_t most_clips);
  Result<std::optional<SoundboardRow>> soundboard_row(std::uint64_t id);
  Result<std::optional<SoundboardRow>> soundboard_row_for_attachment(const std::array<std::uint8_t, 16>& attachment);
  Result<std::vector<SoundboardRow>> soundboard_clips();
  Result<bool> soundboard_delete(std::uint64_t id);

  Result<EventRecord> event_create(std::string_view title, std::uint64_t starts_at_ms, std::uint64_t channel_id,
                                   std::uint32_t created_by, std::uint64_t now_ms);
  Result<std::optional<EventRecord>> event_by_id(std::uint64_t id);
  // Events not yet over, by start, at most 200.
  Result<std::vector<EventRecord>> events_upcoming(std::uint64_t now_ms);
  // Events started within their live window and not yet reminded, marked reminded; events whose
  // window passed unreminded are marked without being answered.
  Result<std::vector<EventRecord>> events_due_reminders(std::uint64_t now_ms);
  // False when there is no such event.
  Result<bool> event_set_interest(std::uint64_t event_id, std::uint32_t user_id, bool interested, std::uint64_t now_ms);
  Result<bool> event_is_interested(std::uint64_t event_id, std::uint32_t user_id);
  Result<std::uint64_t> event_interest_count(std::uint64_t event_id);
  Result<std::vector<std::uint32_t>> event_interested_users(std::uint64_t event_id);

  Result<std::int64_t> insert_news(std::string_view kind, std::string_view title, std::string_view body,
                                   const std::optional<std::string>& link, const std::optional<std::string>& version,
                                   std::uint64_t published_at_ms);
  Result<bool> remove_news(std::int64_t id);
  // Newest first.
  Result<std::vector<NewsRow>> news(std::uint64_t limit);

  Result<std::optional<AdminServerRow>> admin_server(std::int64_t id);
  Result<std::vector<AdminServerRow>> admin_servers();
  Result<std::int64_t> admin_server_add(std::string_view name, std::string_view host, std::uint16_t port,
                                        std::string_view notes, std::uint64_t now_ms);
  // A panel-made row whose provisioning run is starting.
  Result<std::int64_t> admin_server_pending(std::string_view name, std::string_view subdomain,
                                            std::string_view join_password, std::string_view admin_password,
                                            bool is_public, std::uint64_t now_ms);
  Result<void> admin_server_started(std::int64_t id, std::uint32_t ctid, std::string_view ip, std::string_view host,
                                    std::uint16_t port, std::string_view fingerprint, std::string_view server_id,
                                    std::uint64_t now_ms);
  Result<void> admin_server_failed(std::int64_t id, std::string_view error, std::string_view log_tail,
                                   std::uint64_t now_ms);
  // Claims a "ready", "public" or "failed" row for a run; false for any other state.
  Result<bool> admin_server_busy(std::int64_t id, std::string_view status, const std::optional<std::string>& subdomain,
                                 std::uint64_t now_ms);
  Result<void> admin_server_settle(std::int64_t id, std::string_view status, std::string_view error,
                                   std::string_view log_tail, std::uint64_t now_ms);
  Result<void> admin_server_published(std::int64_t id, std::string_view host, std::uint16_t port, std::uint64_t now_ms);
  // A "failed" or "ready" row goes back to provisioning.
  Result<bool> admin_server_retry(std::int64_t id, std::uint64_t now_ms);
  Result<void> admin_server_log(std::int64_t id, std::string_view log_tail, std::uint64_t now_ms);
  Result<void> admin_server_record(std::int64_t id, bool ok, std::string_view detail, std::uint64_t checked_at_ms);
  Result<bool> admin_server_credentials(std::int64_t id, std::string_view join_password,
                                        std::string_view admin_password, std::uint64_t now_ms);
  Result<bool> admin_server_remove(std::int64_t id);
  // Ends every run a restart interrupted; answers the rows changed.
  Result<std::uint64_t> admin_server_recover_in_flight(std::uint64_t now_ms);
  // Sweeps expired sessions, stores this one and answers its end.
  Result<std::uint64_t> admin_session_create(const std::array<std::uint8_t, 32>& token_hash, std::string_view peer,
                                             std::uint64_t now_ms, std::uint64_t ttl_ms);
  // The session's end while it lasts; an expired session is deleted.
  Result<std::optional<std::uint64_t>> admin_session_live(const std::array<std::uint8_t, 32>& token_hash,
                                                          std::uint64_t now_ms);
  Result<bool> admin_session_end(const std::array<std::uint8_t, 32>& token_hash);
  // One page of users in id order, matching `query` (trimmed and lower-cased, then a LIKE pattern) against
  // display names and login names, and the number of all matches.
  Result<std::pair<std::vector<UserRecord>, std::uint64_t>> admin_user_page(std::string_view query,
                                                                            std::uint64_t limit,
                                                                            std::uint64_t offset);
  Result<std::map<std::uint32_t, std::string>> admin_usernames();
  Result<std::optional<std::string>> admin_username(std::uint32_t user_id);
  Result<std::uint64_t> admin_count(AdminCount counter);


 private:
  friend struct StoreTestAccess;

  // Entered first by every method. The store has one caller at a time: in the server the `Database`
  // thread, offline the command's own thread; a second thread entering while a call is open is a bug.
  // A statement that fails inside the call carries its phrase as context.
  class Call {
   public:
    Call(Store& store, const char* phrase);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    Store& store_;
    const char* outer_phrase_;
    bool outermost_;
  };

  Store(std::unique_ptr<sqlite::Connection> conn, std::uint64_t messages_per_channel);
  static Result<std::shared_ptr<Store>> prepare(std::unique_ptr<sqlite::Connection> conn,
                                                std::uint64_t messages_per_channel);
  Result<void> migrate();
  // Runs `run_body(body)` inside one write transaction, committed when it answers true.
  Result<void> run_transaction(void* body, bool (*run_body)(void*));

  std::atomic<std::thread::id> owner_{};
  std::unique_ptr<sqlite::Connection> conn_;
  std::atomic<std::uint64_t> channel_rows_generation_{0};
  const std::uint64_t messages_per_channel_;

  // The run-time settings the hot paths read without a store call. Written only by the store's caller
  // right after the row commits, so the cache changes in the same order as the database.
  struct CachedSettings {
    std::uint64_t retention_days = 0;
    std::uint64_t dm_ttl_s = 0;
    GifSettings gif;
  };
  mutable Mutex settings_mutex_;
  CachedSettings settings_ HARBEK_GUARDED_BY(settings_mutex_);
};

template <class F>
auto Store::transaction(F&& body) -> std::invoke_result_t<F&, Store&> {
  using R = std::invoke_result_t<F&, Store&>;
  struct Frame {
    Store& store;
    F& body;
    std::optional<R> result;
  } frame{*this, body, std::nullopt};
  auto ran = run_transaction(&frame, [](void* p) {
    auto& f = *static_cast<Frame*>(p);
    f.result.emplace(f.body(f.store));
    return static_cast<bool>(*f.result);
  });
  if (!ran) {
    return tl::unexpected(std::move(ran.error()));
  }
  return std::move(*frame.result);
}

}  // namespace harbek::server
