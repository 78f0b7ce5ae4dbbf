/*
 * Brings a SQLite database up to this build's schema, one numbered step at a time. The steps sit
 * in one constant table, and a step's place in it, counted from 1, is the `user_version` the
 * database holds once that step is in. `Store::migrate` asks `known_schema_version` where the
 * database stands, then walks the table and runs each step above that version in a transaction of
 * its own, together with the new version number. A later step may rename, convert or drop what an
 * earlier one made, so their order matters. A new database takes the same road from version 0;
 * there is no separate full schema.
 */
#include "store/migrations.h"

#include <algorithm>
#include <array>
#include <string>

#include "log.h"
#include "store/queries.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace harbek::server {

namespace {

// The names are part of the file format: they appear in the log and in failures. Never edit a step
// that has shipped; add a new one.
constexpr std::array<Migration, 44> kMigrations{{
    {"0001_initial", R"sql(
CREATE TABLE server_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE channels (
  id INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  name TEXT NOT NULL,
  parent INTEGER NOT NULL DEFAULT 0,
  position INTEGER NOT NULL DEFAULT 0,
  epoch INTEGER NOT NULL DEFAULT 1,
  created_by INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  ed25519 BLOB NOT NULL UNIQUE,
  x25519 BLOB NOT NULL,
  display_name TEXT NOT NULL,
  role INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL DEFAULT 0,
  last_seen INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE channel_keys (
  channel_id INTEGER NOT NULL,
  epoch INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  wrapped BLOB NOT NULL,
  proof BLOB,
  created_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (channel_id, epoch, user_id)
);
CREATE TABLE messages (
  channel_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  msg_id BLOB NOT NULL,
  sender_id INTEGER NOT NULL,
  ct BLOB NOT NULL,
  sig BLOB NOT NULL,
  sent_at INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  reply_to BLOB,
  PRIMARY KEY (channel_id, idx)
);
CREATE INDEX messages_by_channel_idx ON messages (channel_id, idx DESC);
CREATE TABLE bans (
  user_id INTEGER PRIMARY KEY,
  reason TEXT,
  until INTEGER NOT NULL DEFAULT 0,
  banned_by INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  actor INTEGER NOT NULL DEFAULT 0,
  action TEXT NOT NULL,
  detail TEXT
);
CREATE TABLE admin_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql"},
    {"0002_rotation_proofs", R"sql(
-- channel_keys is renamed to channel_key_cache by 0018.
ALTER TABLE channel_keys ADD COLUMN old_epoch INTEGER;
ALTER TABLE channel_keys ADD COLUMN new_key_hash BLOB;
)sql"},
    {"0003_accounts", R"sql(
CREATE TABLE user_email (
  user_id INTEGER PRIMARY KEY,
  address TEXT,
  address_hash BLOB NOT NULL,
  hint TEXT NOT NULL,
  verified_at INTEGER,
  created_at INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX user_email_by_address_hash ON user_email (address_hash);
CREATE TABLE email_token (
  token_hash BLOB PRIMARY KEY,
  user_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER,
  created_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX email_token_by_user_kind ON email_token (user_id, kind);
CREATE TABLE identity_backup (
  user_id INTEGER PRIMARY KEY,
  blob BLOB NOT NULL,
  updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE profile (
  user_id INTEGER PRIMARY KEY,
  status_id TEXT NOT NULL DEFAULT 'online',
  status_text TEXT NOT NULL DEFAULT '',
  about TEXT NOT NULL DEFAULT '',
  avatar_mime TEXT,
  avatar_id TEXT,
  hidden_badges TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE avatar (
  user_id INTEGER NOT NULL,
  avatar_id TEXT NOT NULL,
  mime TEXT NOT NULL,
  blob BLOB NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, avatar_id)
);
CREATE TABLE avatar_wrap (
  user_id INTEGER NOT NULL,
  avatar_id TEXT NOT NULL,
  to_user INTEGER NOT NULL,
  wrapped BLOB NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, avatar_id, to_user)
);
CREATE TABLE badge (
  user_id INTEGER NOT NULL,
  badge_id TEXT NOT NULL,
  issued_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, badge_id)
);
)sql"},
    {"0004_invites", R"sql(
CREATE TABLE invite (
  id INTEGER PRIMARY KEY,
  created_by INTEGER NOT NULL,
  label TEXT NOT NULL,
  token_hash BLOB NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0,
  expires_at INTEGER NOT NULL,
  max_uses INTEGER NOT NULL DEFAULT 1,
  uses INTEGER NOT NULL DEFAULT 0,
  revoked_at INTEGER
);
CREATE UNIQUE INDEX invite_by_token_hash ON invite (token_hash);
)sql"},
    {"0005_account", R"sql(
CREATE TABLE account (
  user_id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  salt BLOB NOT NULL,
  wrapped BLOB NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0,
  last_login INTEGER NOT NULL DEFAULT 0
);
)sql"},
    {"0006_dm", R"sql(
CREATE TABLE dm (
  channel_id INTEGER PRIMARY KEY,
  created_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE dm_member (
  channel_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  joined_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (channel_id, user_id)
);
)sql"},
    {"0007_friends", R"sql(
CREATE TABLE friend (
  owner_fp BLOB NOT NULL,
  peer_fp BLOB NOT NULL,
  state INTEGER NOT NULL,
  note BLOB,
  created_at INTEGER NOT NULL DEFAULT 0,
  answered_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (owner_fp, peer_fp)
);
CREATE INDEX friend_by_peer ON friend (peer_fp, state);
CREATE TABLE friend_delivery (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  peer_fp BLOB NOT NULL,
  from_fp BLOB NOT NULL,
  payload BLOB NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0,
  expires_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX friend_delivery_by_peer ON friend_delivery (peer_fp, id);
)sql"},
    {"0008_dm_relay", R"sql(
CREATE TABLE route_grant (
  owner_fp BLOB NOT NULL,
  peer_fp BLOB NOT NULL,
  peer_server TEXT NOT NULL,
  expires_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (owner_fp, peer_fp)
);
CREATE INDEX route_grant_by_owner ON route_grant (owner_fp, expires_at);
ALTER TABLE friend ADD COLUMN peer_box BLOB;
ALTER TABLE friend ADD COLUMN home TEXT NOT NULL DEFAULT '';
ALTER TABLE channels ADD COLUMN thread BLOB;
ALTER TABLE channels ADD COLUMN thread_peer BLOB;
CREATE INDEX channels_by_thread ON channels (thread);
ALTER TABLE messages ADD COLUMN sender_fp BLOB;
)sql"},
    {"0009_dm_outbox", R"sql(
CREATE TABLE dm_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  thread BLOB NOT NULL,
  msg_id BLOB NOT NULL,
  peer_server TEXT NOT NULL,
  body BLOB,
  created_at INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_try_at INTEGER NOT NULL DEFAULT 0,
  delivered_at INTEGER,
  outcome TEXT
);
CREATE UNIQUE INDEX dm_outbox_by_message ON dm_outbox (thread, msg_id);
CREATE INDEX dm_outbox_due ON dm_outbox (outcome, next_try_at);
)sql"},
    {"0010_message_lookup", R"sql(
CREATE INDEX messages_by_msg_id ON messages (msg_id);
)sql"},
    {"0011_attachments", R"sql(
ALTER TABLE messages ADD COLUMN attach_ids BLOB;
CREATE TABLE attachments (
  id BLOB PRIMARY KEY,
  channel_id INTEGER NOT NULL,
  uploader_id INTEGER NOT NULL,
  size INTEGER NOT NULL,
  sha256 BLOB NOT NULL,
  state INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0,
  message_id BLOB
);
CREATE INDEX attachments_by_message ON attachments (message_id);
CREATE INDEX attachments_by_state ON attachments (state, created_at);
)sql"},
    {"0012_message_edit_delete", R"sql(
ALTER TABLE messages ADD COLUMN edited_at INTEGER;
ALTER TABLE messages ADD COLUMN deleted_at INTEGER;
ALTER TABLE messages ADD COLUMN deleted_by INTEGER;
)sql"},
    {"0013_channel_perms", R"sql(
-- One row held the whole mask of one legacy tier (1 to 3) in one channel; 0033 converts and drops it.
CREATE TABLE IF NOT EXISTS channel_perms (
  channel INTEGER NOT NULL,
  tier INTEGER NOT NULL,
  perms INTEGER NOT NULL,
  PRIMARY KEY (channel, tier)
);
)sql"},
    {"0014_dm_attachment_fetch", R"sql(
CREATE TABLE dm_attachment_share (
  attachment BLOB NOT NULL,
  thread BLOB NOT NULL,
  peer TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (attachment, peer)
);
CREATE TABLE peer_server (
  peer TEXT PRIMARY KEY,
  server_id BLOB NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL
);
ALTER TABLE attachments ADD COLUMN source_server TEXT;
)sql"},
    {"0015_dm_attachment_fetch_queue", R"sql(
CREATE TABLE dm_attachment_fetch (
  attachment BLOB PRIMARY KEY,
  thread BLOB NOT NULL,
  msg_id BLOB NOT NULL,
  channel INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  origin TEXT NOT NULL,
  peer TEXT NOT NULL,
  to_fp BLOB NOT NULL,
  state INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_try_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX dm_attachment_fetch_due ON dm_attachment_fetch (state, next_try_at);
)sql"},
    {"0016_account_username_key", R"sql(
ALTER TABLE account ADD COLUMN username_key TEXT NOT NULL DEFAULT '';
UPDATE account SET username_key = lower(trim(username));
CREATE UNIQUE INDEX account_by_username_key ON account (username_key);
)sql"},
    {"0017_account_username_hold", R"sql(
CREATE TABLE account_username_hold (
  username_key TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  held_at INTEGER NOT NULL,
  release_at INTEGER NOT NULL
);
CREATE INDEX account_username_hold_by_user ON account_username_hold (user_id, release_at);
)sql"},
    {"0018_custodial_channel_keys", R"sql(
-- The per-member wrapped keys keep their rows under the new name.
ALTER TABLE channel_keys RENAME TO channel_key_cache;
CREATE TABLE channel_keys (
  channel INTEGER NOT NULL,
  epoch INTEGER NOT NULL,
  key_sealed BLOB NOT NULL,
  PRIMARY KEY (channel, epoch)
);
)sql"},
    {"0019_channel_key_denied", R"sql(
CREATE TABLE channel_key_denied (
  channel INTEGER NOT NULL,
  epoch INTEGER NOT NULL,
  user INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (channel, epoch, user)
);
)sql"},
    {"0020_admin_invite", R"sql(
ALTER TABLE invite ADD COLUMN grants_admin INTEGER NOT NULL DEFAULT 0;
)sql"},
    {"0021_nickname_role_colours", R"sql(
ALTER TABLE users ADD COLUMN nickname TEXT;
CREATE TABLE role_colour (
  role INTEGER PRIMARY KEY,
  colour INTEGER NOT NULL
);
)sql"},
    {"0022_profile_flair", R"sql(
ALTER TABLE profile ADD COLUMN banner_colour TEXT NOT NULL DEFAULT '';
ALTER TABLE profile ADD COLUMN accent_colour TEXT NOT NULL DEFAULT '';
)sql"},
    {"0023_events", R"sql(
CREATE TABLE events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  starts_at INTEGER NOT NULL,
  channel_id INTEGER NOT NULL,
  created_by INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  reminded_at INTEGER
);
CREATE INDEX events_by_start ON events (starts_at);
CREATE TABLE event_interests (
  event_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (event_id, user_id)
);
)sql"},
    {"0024_channel_voice_limit", R"sql(
ALTER TABLE channels ADD COLUMN voice_limit INTEGER NOT NULL DEFAULT 0;
)sql"},
    {"0025_channel_slowmode", R"sql(
ALTER TABLE channels ADD COLUMN slowmode_s INTEGER NOT NULL DEFAULT 0;
)sql"},
    {"0026_user_timeout", R"sql(
CREATE TABLE user_timeouts (
  user_id INTEGER PRIMARY KEY,
  until INTEGER NOT NULL,
  set_by INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0
);
)sql"},
    {"0027_soundboard", R"sql(
CREATE TABLE soundboard (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  attachment BLOB NOT NULL UNIQUE,
  channel INTEGER NOT NULL,
  uploader_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  key BLOB NOT NULL,
  nonce BLOB NOT NULL,
  sha256 BLOB NOT NULL,
  size INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
)sql"},
    {"0028_pins", R"sql(
CREATE TABLE pins (
  channel_id INTEGER NOT NULL,
  msg_id BLOB NOT NULL,
  pinned_by INTEGER NOT NULL,
  pinned_at INTEGER NOT NULL,
  PRIMARY KEY (channel_id, msg_id)
);
CREATE INDEX pins_by_channel ON pins (channel_id, pinned_at DESC);
)sql"},
    {"0029_global_account", R"sql(
CREATE TABLE global_account (
  user_id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  hub_id TEXT NOT NULL,
  token BLOB NOT NULL,
  expires_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql"},
    {"0030_profile_findable", R"sql(
ALTER TABLE profile ADD COLUMN findable INTEGER NOT NULL DEFAULT 1;
)sql"},
    {"0031_news", R"sql(
CREATE TABLE news (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL CHECK (kind IN ('news', 'update')),
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  link TEXT,
  version TEXT,
  published_at INTEGER NOT NULL
);
CREATE INDEX news_by_published ON news (published_at DESC, id DESC);
)sql"},
    {"0032_account_sync", R"sql(
CREATE TABLE account_sync (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  blob BLOB NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql"},
    {"0033_roles", R"sql(
CREATE TABLE IF NOT EXISTS roles (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  colour INTEGER NOT NULL DEFAULT 0,
  position INTEGER NOT NULL DEFAULT 0,
  hoist INTEGER NOT NULL DEFAULT 0,
  mentionable INTEGER NOT NULL DEFAULT 0,
  perms INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS member_roles (
  user INTEGER NOT NULL,
  role INTEGER NOT NULL,
  PRIMARY KEY (user, role)
);
CREATE INDEX member_roles_by_role ON member_roles (role);
CREATE TABLE IF NOT EXISTS channel_overrides (
  channel INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  target INTEGER NOT NULL,
  allow INTEGER NOT NULL DEFAULT 0,
  deny INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (channel, kind, target)
);
INSERT INTO roles (id, name, colour, position, hoist, mentionable, perms) VALUES
  (1, '@everyone', 0, 0, 0, 0, 31),
  (2, 'Member', 0, 1, 1, 0, 31),
  (3, 'Admin', 0, 2, 1, 0, 131071);
-- Every member holds role 1 implicitly; tiers 2 to 4 become role rows.
INSERT INTO member_roles (user, role) SELECT id, 2 FROM users WHERE role = 2;
INSERT INTO member_roles (user, role) SELECT id, 3 FROM users WHERE role IN (3, 4);
-- A tier mask replaced the default in its channel; as overrides, what it leaves out is denied.
-- Admins keep the seven old bits as written, gain bits 7 to 16 (130944), and not bit 17.
-- ("WHERE true" lets the parser tell the upsert's ON CONFLICT from a join's ON.)
INSERT INTO channel_overrides (channel, kind, target, allow, deny)
SELECT channel, 0, 1, allow, 262143 - allow FROM (
  SELECT c.channel,
         ifnull((SELECT perms FROM channel_perms WHERE channel = c.channel AND tier = 1), 31) AS allow
  FROM (SELECT DISTINCT channel FROM channel_perms) AS c)
WHERE true ON CONFLICT (channel, kind, target) DO NOTHING;
INSERT INTO channel_overrides (channel, kind, target, allow, deny)
SELECT channel, 0, 2, allow, 262143 - allow FROM (
  SELECT c.channel,
         ifnull((SELECT perms FROM channel_perms WHERE channel = c.channel AND tier = 2), 31) AS allow
  FROM (SELECT DISTINCT channel FROM channel_perms) AS c)
WHERE true ON CONFLICT (channel, kind, target) DO NOTHING;
INSERT INTO channel_overrides (channel, kind, target, allow, deny)
SELECT channel, 0, 3, allow, 262143 - allow FROM (
  SELECT c.channel,
         (ifnull((SELECT perms FROM channel_perms WHERE channel = c.channel AND tier = 3), 127) | 130944) AS allow
  FROM (SELECT DISTINCT channel FROM channel_perms) AS c)
WHERE true ON CONFLICT (channel, kind, target) DO NOTHING;
DROP TABLE channel_perms;
)sql"},
    {"0034_attachment_expiry", R"sql(
ALTER TABLE messages ADD COLUMN expired_attach_ids BLOB;
)sql"},
    {"0035_voice_name", R"sql(
ALTER TABLE users ADD COLUMN voice_name TEXT NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN voice_name_set_at INTEGER NOT NULL DEFAULT 0;
)sql"},
    {"0036_admin_web", R"sql(
CREATE TABLE admin_server (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 8443,
  notes TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0,
  last_checked_at INTEGER NOT NULL DEFAULT 0,
  last_ok INTEGER NOT NULL DEFAULT 0,
  last_detail TEXT NOT NULL DEFAULT ''
);
CREATE TABLE admin_session (
  token_hash BLOB PRIMARY KEY,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  peer TEXT NOT NULL DEFAULT ''
);
CREATE INDEX admin_session_by_expiry ON admin_session (expires_at);
)sql"},
    {"0037_server_provision", R"sql(
ALTER TABLE admin_server ADD COLUMN status TEXT NOT NULL DEFAULT 'ready';
ALTER TABLE admin_server ADD COLUMN public INTEGER NOT NULL DEFAULT 0;
ALTER TABLE admin_server ADD COLUMN subdomain TEXT NOT NULL DEFAULT '';
ALTER TABLE admin_server ADD COLUMN ctid INTEGER NOT NULL DEFAULT 0;
ALTER TABLE admin_server ADD COLUMN ip TEXT NOT NULL DEFAULT '';
ALTER TABLE admin_server ADD COLUMN fingerprint TEXT NOT NULL DEFAULT '';
ALTER TABLE admin_server ADD COLUMN server_id TEXT NOT NULL DEFAULT '';
ALTER TABLE admin_server ADD COLUMN join_password TEXT NOT NULL DEFAULT '';
ALTER TABLE admin_server ADD COLUMN admin_password TEXT NOT NULL DEFAULT '';
ALTER TABLE admin_server ADD COLUMN error TEXT NOT NULL DEFAULT '';
ALTER TABLE admin_server ADD COLUMN log_tail TEXT NOT NULL DEFAULT '';
ALTER TABLE admin_server ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;
)sql"},
    {"0038_admin_server_lifecycle", R"sql(
ALTER TABLE admin_server ADD COLUMN created_by_panel INTEGER NOT NULL DEFAULT 0;
UPDATE admin_server SET created_by_panel = 1 WHERE subdomain <> '' AND ctid > 0;
)sql"},
    // A DM_OPEN and a block find the pair's direct message, and count each side's, by member: without this
    // every member row of every direct message was read.
    {"0039_dm_member_by_user", R"sql(
CREATE INDEX dm_member_by_user ON dm_member (user_id, channel_id);
)sql"},
    // Each relayed copy records the member who queued it, so that one member holds only a share of the outbox
    // and of the posts under way, and each copy and fetch the place it goes to as one name, however the route
    // spelt it. Copies queued before are their sender's when their envelope names a member's key.
    {"0040_outbox_shares", R"sql(
ALTER TABLE dm_outbox ADD COLUMN sender INTEGER NOT NULL DEFAULT 0;
ALTER TABLE dm_outbox ADD COLUMN place TEXT NOT NULL DEFAULT '';
UPDATE dm_outbox SET place = peer_server;
UPDATE dm_outbox SET sender = coalesce((SELECT u.id FROM users u
    WHERE lower(hex(u.ed25519)) = lower(json_extract(CAST(dm_outbox.body AS TEXT), '$.from'))), 0)
  WHERE outcome IS NULL AND json_valid(CAST(body AS TEXT));
CREATE INDEX dm_outbox_pending_by_sender ON dm_outbox (sender) WHERE outcome IS NULL;
ALTER TABLE dm_attachment_fetch ADD COLUMN place TEXT NOT NULL DEFAULT '';
UPDATE dm_attachment_fetch SET place = origin;
)sql"},
    // A copy counts, among its failed attempts, the peer's 429s, which say when to come back and lengthen no
    // back-off, and its other answers that did not take the copy, after two of which the copy stops holding
    // back the rest of its conversation. Copies queued before count none of either.
    {"0041_outbox_answers", R"sql(
ALTER TABLE dm_outbox ADD COLUMN busy_answers INTEGER NOT NULL DEFAULT 0;
ALTER TABLE dm_outbox ADD COLUMN refused_answers INTEGER NOT NULL DEFAULT 0;
)sql"},
    // Each relayed copy records the network its sender connected from: identities cost nothing to make, so
    // one network holds only a share of the outbox however many it makes. Copies queued before hold no
    // network and count toward none.
    {"0042_outbox_networks", R"sql(
ALTER TABLE dm_outbox ADD COLUMN network TEXT NOT NULL DEFAULT '';
CREATE INDEX dm_outbox_pending_by_network ON dm_outbox (network) WHERE outcome IS NULL;
)sql"},
    // A copy records when its attempts began failing for the peer's state (a 5xx, a 408, a cut), which no longer
    // counts as a refusal of the copy: such a head stops holding back its conversation only once its place has
    // gone on taking other copies for a while, so each place's last delivery is found by an index. The refusals
    // counted before mixed the peer's state in, so pending copies count none: each holds its conversation again
    // for at most two more refusals of its own.
    {"0043_outbox_failing_since", R"sql(
ALTER TABLE dm_outbox ADD COLUMN failing_since INTEGER;
UPDATE dm_outbox SET refused_answers = 0 WHERE outcome IS NULL;
CREATE INDEX dm_outbox_delivered_by_place ON dm_outbox (place, delivered_at) WHERE outcome = 'delivered';
)sql"},
    // A channel's delete and a direct message's end orphan its attachments, found by their channel, so that the
    // cost of either does not grow with the attachments of the other channels.
    {"0044_attachments_by_channel", R"sql(
CREATE INDEX attachments_by_channel ON attachments (channel_id);
)sql"},
}};

}  // namespace

// The span looks at a table with static storage whose names and SQL are string literals, so it
// stays valid for the whole run. Element 0 leads to version 1 and element 43 to version 44. The
// size of the array is also the latest version, so the size and the entries must grow together: an
// entry too many does not compile, but a size one too large does, and leaves a last step with no
// name and no SQL that still counts as a version.
std::span<const Migration> migrations() { return kMigrations; }

// Checks only the upper end of the version. An older schema is no error here: it is what
// `Store::migrate` exists to raise, and a database SQLite has just created reads as 0. Nothing is
// written, so a caller may ask before it decides to touch the database. `Store::migrate` does so
// twice, once before its loop and again inside each step's transaction.
Result<std::int64_t> known_schema_version(sqlite::Connection& conn) {
  auto version = store_sql::user_version(conn);
  // Must come before the comparison below: a result that holds an error has no version to
  // dereference.
  if (!version) {
    return version;
  }
  // A newer build's schema may hold what this build would misread or overwrite, so it is left untouched.
  constexpr auto kLatest = static_cast<std::int64_t>(kMigrations.size());
  // Strictly greater, since 44 is what the last step here writes: a database at 44 is up to date
  // and passes, one at 45 is refused with both numbers in the message. Adding a step raises the
  // limit by itself, as it comes from the size of the table.
  if (*version > kLatest) {
    return fail("the database is at schema version " + std::to_string(*version) + ", newer than this build's " +
                std::to_string(kLatest) + "; use a newer harbek-server");
  }
  return version;
}

// Applies the missing steps in order and stops at the first failure. Each step commits by itself,
// so a failure keeps the steps before it: a database at 30 whose step 33 fails stays at 32, and
// the next call starts again with 33. On a database that is up to date it only reads the version.
// No step has a counterpart that undoes it, so this goes upwards only.
Result<void> Store::migrate() {
  const Call call(*this, nullptr);  // each step names itself
  // This read happens before any step's transaction and serves to pass over what is already done.
  // With the database at 44 the loop skips every step and begins no transaction, so an ordinary
  // start does not wait for the write lock. A newer schema is also refused here, before anything
  // is begun. The answer may be out of date by the time a step's turn comes, so it is not enough
  // to run a step on.
  auto version = known_schema_version(*conn_);
  if (!version) {
    return tl::unexpected(std::move(version.error()));
  }
  std::int64_t current = *version;
  for (std::size_t i = 0; i < kMigrations.size(); ++i) {
    // A step may convert rows as well as create tables. In `0033_roles` a tier 1 mask of 7 becomes
    // allow 7 and deny 262143 - 7 = 262136, while a tier 3 mask of 127 becomes allow 127 | 130944
    // = 131071 and deny 131072, which is bit 17 alone. A channel with a row for one tier gets
    // overrides for all three, the others from the defaults 31, 31 and 127. `channel_perms` is
    // dropped last, once its rows have been read, so the conversion cannot be repeated.
    const Migration& step = kMigrations[i];
    // Positions count from 0 and versions from 1: the entry at position 32, `0033_roles`, has
    // target 33. The number in a step's name is never read, only its place counts. An entry put in
    // the middle would shift every later target: a database at 44 would never get the new step,
    // and would run `0044_attachments_by_channel` a second time as step 45. New steps therefore go
    // at the end.
    const auto target = static_cast<std::int64_t>(i + 1);
    if (current >= target) {
      continue;
    }
    // The write lock is taken before the version is looked at again: another process opening the same
    // old file may have applied this step while we waited, and running it twice would fail.
    auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
    // With the write lock held no other process can change the version until this transaction
    // ends, so this is the read that decides. It goes through the full check again because the
    // process we waited for may have been a newer build: if the database now reads 45, we stop
    // with an error and do not run an old step on a newer schema.
    version = known_schema_version(*conn_);
    if (!version) {
      return tl::unexpected(std::move(version.error()));
    }
    // Takes over whatever another process has done in the meantime, and never moves backwards. Say
    // we read 40 at the start and waited for the lock at target 41 while another process went all
    // the way to 44: `current` becomes 44, this step is left without a write, and targets 42 to 44
    // are passed over by the first test in the loop, without a transaction.
    current = std::max(current, *version);
    if (current >= target) {
      continue;
    }
    // A step's text may hold several statements whose order matters. `0016_account_username_key`
    // adds the key column with an empty default, fills it from the usernames and only then creates
    // the unique index; created before the update, the index would fail as soon as two accounts
    // shared the empty key. An error in any statement returns from here, with the step's name in
    // the message, before the version is written or anything is committed. SQLite covers table
    // changes by the transaction just as it does rows, so a step counts whole or not at all.
    HARBEK_TRY(conn_->exec(step.sql), "applying migration " + std::string(step.name));
    HARBEK_TRY(conn_->exec("PRAGMA user_version = " + std::to_string(target)));
    // Until this succeeds the database still shows the old version and the old schema. It also
    // gives up the write lock between steps, so two processes that open the same old database may
    // share the work, each step being done by whichever gets the lock first.
    HARBEK_TRY(tx.commit());
    // Moved on only after the commit, so that `current` never runs ahead of what the database
    // holds.
    current = target;
    // Logged after the commit, so a step is named only once it is in the database. A step that
    // another process applied while we waited is not logged here.
    log::info("harbek_server::store", "applied a schema migration",
              {{"migration", step.name}, {"version", target}});
  }
  // Every step has been applied or passed over by now, and a version above the last step was
  // refused, so the database stands exactly at the last step.
  return {};
}

}  // namespace harbek::server
