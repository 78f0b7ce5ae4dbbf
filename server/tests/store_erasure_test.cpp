/*
 * Checks that erasing a user removes the rows tied to it across many tables, along with
 * direct-message channels that are left without members, while other people's rows stay. The
 * fixture plants rows for the erased user next to near misses that differ in one column, so a
 * condition that is too wide or too narrow shows up in the counts or in the row listings. Further
 * tests make the erasure fail halfway, give it ids without a user, and run the channel cleanup
 * inside a transaction opened by the caller.
 */
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "store/erasure.h"
#include "store/queries.h"
#include "store_test_support.h"
#include "store_user_rows.h"

namespace harbek::server {
namespace {

using testing_support::joined;
using testing_support::one;
using testing_support::rows;

// The Ed25519 key of user `b` as inserted by `insert_user`, as an SQL literal.
std::string key(int b) {
  // Room for two hex digits and the terminating zero, enough for b from 0 to 255. User 1 gives
  // "01" repeated 32 times, the 64 digits of a 32-byte key.
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", b);
  std::string out = "X'";
  for (int i = 0; i < 32; ++i) {
    out += hex;
  }
  return out + "'";
}

// The order here is the order of the lines counts() builds, and the long expected text in the
// first test follows it. A table added here needs a line at the same place there and, to prove
// anything, rows in the fixture.
const char* const kTables[] = {
    "users",
    "messages",
    "pins",
    "user_email",
    "email_token",
    "identity_backup",
    "profile",
    "avatar",
    "avatar_wrap",
    "badge",
    "bans",
    "account",
    "account_sync",
    "dm",
    "dm_member",
    "dm_attachment_fetch",
    "event_interests",
    "global_account",
    "user_timeouts",
    "member_roles",
    "channel_key_denied",
    "attachments",
    "soundboard",
    "events",
    "channel_overrides",
    "friend",
    "friend_delivery",
    "route_grant",
    "channels",
    "channel_key_cache",
    "channel_keys",
    "account_username_hold",
    "audit_log",
    "invite",
    "dm_outbox",
};

// User 1 is erased; user 2 shares channel 10 and direct-message channel 20 with it; direct-message
// channel 21 has user 1 as its only member.
class Erasure : public testing_support::InMemoryStore {
 protected:
  void SetUp() override {
    // The base class has to set up first, since everything below writes through the store's
    // connection.
    InMemoryStore::SetUp();
    for (std::uint32_t id : {1, 2, 3}) {
      testing_support::insert_user(conn(), id);
    }
    // The friend, delivery and route tables name people by key and not by user id, so their rows
    // are built from these literals.
    const std::string k1 = key(1);
    const std::string k2 = key(2);
    const std::string k3 = key(3);
    // Ids are reused on purpose across columns with different meanings. Overrides on channel 10
    // hold target 1 under both kind 1 and kind 0, user 3's ban was issued by user 1, and each of
    // users 1 and 2 is interested in the other's event. A delete that looked at the wrong column
    // would take one of these rows or miss another.
    const std::string sql = R"sql(
INSERT INTO channels (id, kind, name) VALUES (10, 0, 'general'), (20, 2, ''), (21, 2, '');
INSERT INTO dm (channel_id) VALUES (20), (21);
INSERT INTO dm_member (channel_id, user_id) VALUES (20, 1), (20, 2), (21, 1);
INSERT INTO messages (channel_id, idx, msg_id, sender_id, ct, sig, sent_at, kind) VALUES
  (10, 1, X'A1', 1, X'00', X'00', 1, 0), (10, 2, X'A2', 2, X'00', X'00', 2, 0),
  (20, 1, X'B1', 1, X'00', X'00', 1, 0), (20, 2, X'B2', 2, X'00', X'00', 2, 0),
  (21, 1, X'C1', 1, X'00', X'00', 1, 0);
INSERT INTO pins (channel_id, msg_id, pinned_by, pinned_at) VALUES
  (10, X'A1', 2, 5), (10, X'A2', 1, 5), (20, X'B2', 2, 5), (21, X'C1', 1, 5);
INSERT INTO channel_key_cache (channel_id, epoch, user_id, wrapped) VALUES (10, 1, 1, X'00'), (21, 1, 1, X'00');
INSERT INTO channel_keys (channel, epoch, key_sealed) VALUES (10, 1, X'00'), (21, 1, X'00');
INSERT INTO channel_overrides (channel, kind, target) VALUES (10, 1, 1), (10, 0, 1), (10, 1, 2), (21, 0, 1);
INSERT INTO user_email (user_id, address_hash, hint) VALUES (1, X'01', 'h'), (2, X'02', 'h');
INSERT INTO email_token (token_hash, user_id, kind, expires_at) VALUES
  (X'01', 1, 'verify', 9), (X'02', 1, 'recovery', 9), (X'03', 2, 'verify', 9);
INSERT INTO identity_backup (user_id, blob) VALUES (1, X'00');
INSERT INTO profile (user_id) VALUES (1), (2);
INSERT INTO avatar (user_id, avatar_id, mime, blob) VALUES (1, 'a1', 'image/png', X'00'), (2, 'a2', 'image/png', X'00');
INSERT INTO avatar_wrap (user_id, avatar_id, to_user, wrapped) VALUES
  (1, 'a1', 2, X'00'), (2, 'a2', 1, X'00'), (2, 'a2', 3, X'00');
INSERT INTO badge (user_id, badge_id) VALUES (1, 'og'), (1, 'staff'), (2, 'og');
INSERT INTO bans (user_id, banned_by) VALUES (1, 2), (3, 1);
INSERT INTO account (user_id, username, salt, wrapped, username_key) VALUES (1, 'one', X'00', X'00', 'one');
INSERT INTO account_sync (user_id, version, blob, updated_at) VALUES (1, 1, X'00', 0), (2, 1, X'00', 0);
INSERT INTO account_username_hold (username_key, user_id, held_at, release_at) VALUES ('old', 1, 0, 9);
INSERT INTO dm_attachment_fetch (attachment, thread, msg_id, channel, user_id, origin, peer, to_fp, created_at)
  VALUES (X'01', X'00', X'00', 20, 1, 'o', 'p', X'00', 0);
INSERT INTO events (id, title, starts_at, channel_id, created_by, created_at) VALUES (1, 'e1', 0, 10, 1, 0), (2, 'e2', 0, 10, 2, 0);
INSERT INTO event_interests (event_id, user_id, created_at) VALUES (2, 1, 0), (1, 2, 0);
INSERT INTO global_account (user_id, account_id, hub_id, token, expires_at, updated_at) VALUES (1, 1, 'h', X'00', 0, 0);
INSERT INTO user_timeouts (user_id, until) VALUES (1, 9);
INSERT INTO member_roles (user, role) VALUES (1, 2), (1, 3), (2, 2);
INSERT INTO channel_key_denied (channel, epoch, user, created_at) VALUES (10, 1, 1, 0);
INSERT INTO attachments (id, channel_id, uploader_id, size, sha256) VALUES (X'01', 10, 1, 1, X'00'), (X'02', 10, 2, 1, X'00');
INSERT INTO soundboard (attachment, channel, uploader_id, name, duration_ms, key, nonce, sha256, size, created_at)
  VALUES (X'01', 10, 1, 'n', 1, X'00', X'00', X'00', 1, 0);
INSERT INTO audit_log (at, actor, action) VALUES (0, 1, 'role_create');
INSERT INTO invite (created_by, label, token_hash, expires_at) VALUES (1, 'l', X'00', 9);
INSERT INTO dm_outbox (thread, msg_id, peer_server, body, sender, outcome) VALUES
  (X'01', X'01', 'p', X'00', 1, NULL), (X'02', X'02', 'p', NULL, 1, 'delivered'), (X'03', X'03', 'p', X'00', 2, NULL);
)sql" + std::string("INSERT INTO friend (owner_fp, peer_fp, state) VALUES (") +
                            k1 + ", " + k2 + ", 1), (" + k2 + ", " + k1 + ", 1), (" + k2 + ", " + k3 + ", 1);\n" +
                            "INSERT INTO friend_delivery (peer_fp, from_fp, payload) VALUES (" + k1 + ", " + k2 +
                            ", X'00'), (" + k2 + ", " + k1 + ", X'00'), (" + k3 + ", " + k2 + ", X'00');\n" +
                            "INSERT INTO route_grant (owner_fp, peer_fp, peer_server) VALUES (" + k1 + ", " + k2 +
                            ", 's'), (" + k2 + ", " + k1 + ", 's'), (" + k2 + ", " + k3 + ", 's');\n";
    auto r = conn().exec(sql);
    // A fatal failure in SetUp keeps the test body from running, so no test works on half a
    // fixture.
    ASSERT_TRUE(r) << r.error().report();
  }

  // Produces one "table: count" line per table. Comparing two of these texts shows a change in the
  // number of rows, not in their contents, which is why the first test also lists single rows.
  std::string counts() {
    std::string out;
    for (const char* table : kTables) {
      out += std::string(table) + ": " + one(conn(), std::string("SELECT count(*) FROM ") + table) + "\n";
    }
    return out;
  }
};

TEST_F(Erasure, RemovesEveryRowOfTheUserAndTheDirectMessagesItLeavesEmpty) {
  // The first number is the count of removed rows the store reports, and the list names the
  // channels deleted because nobody was left. Channel 21 had user 1 alone; channel 20 still has
  // user 2 and is not listed.
  EXPECT_EQ(store_->erasure().delete_user_data(1).value(), (ErasureCounts{41, {21}}));
  // The username hold, audit log and invite tables each keep their one row although it names user
  // 1, so these are deliberate exceptions to the erasure. Dropping to 0 there would be as much a
  // failure as a leftover elsewhere.
  EXPECT_EQ(counts(),
            "users: 2\nmessages: 2\npins: 1\nuser_email: 1\nemail_token: 1\nidentity_backup: 0\nprofile: 1\n"
            "avatar: 1\navatar_wrap: 1\nbadge: 1\nbans: 1\naccount: 0\naccount_sync: 1\ndm: 1\ndm_member: 1\n"
            "dm_attachment_fetch: 0\nevent_interests: 1\nglobal_account: 0\nuser_timeouts: 0\nmember_roles: 1\n"
            "channel_key_denied: 0\nattachments: 1\nsoundboard: 0\nevents: 1\nchannel_overrides: 2\nfriend: 1\n"
            "friend_delivery: 1\nroute_grant: 1\nchannels: 2\nchannel_key_cache: 1\nchannel_keys: 1\n"
            "account_username_hold: 1\naudit_log: 1\ninvite: 1\ndm_outbox: 1\n");
  // Channel 20 survives, but the erased user's message B1 in it does not; only what user 2 wrote
  // remains.
  EXPECT_EQ(joined(rows(conn(), "SELECT channel_id, hex(msg_id), sender_id FROM messages ORDER BY 1, 2")),
            "10|A2|2\n20|B2|2\n");
  EXPECT_EQ(joined(rows(conn(), "SELECT channel_id, hex(msg_id), pinned_by FROM pins")), "20|B2|2\n")
      << "the pin on the erased user's message goes, and so does the erased user's own pin";
  // Two of the three wraps go: the one of the erased user's own avatar, and the one that wraps
  // user 2's avatar for the erased user. User 2's wrap for user 3 involves neither.
  EXPECT_EQ(joined(rows(conn(), "SELECT user_id, avatar_id, to_user FROM avatar_wrap")), "2|a2|3\n");
  EXPECT_EQ(joined(rows(conn(), "SELECT channel_id, user_id FROM dm_member")), "20|2\n");
  EXPECT_EQ(joined(rows(conn(), "SELECT id FROM channels ORDER BY id")), "10\n20\n");
  // Target 1 on channel 10 goes under kind 1 but stays under kind 0, so the match needs the kind
  // as well as the number. The kind 0 row of channel 21 goes too, because its whole channel is
  // deleted.
  EXPECT_EQ(joined(rows(conn(), "SELECT channel, kind, target FROM channel_overrides ORDER BY 1, 2, 3")),
            "10|0|1\n10|1|2\n");
  EXPECT_EQ(joined(rows(conn(), "SELECT event_id, user_id FROM event_interests")), "1|2\n")
      << "another user's interest in an erased user's event stays";
  // Only the ban on the erased user is removed. A ban that user issued stays in force and keeps
  // the issuer's id.
  EXPECT_EQ(joined(rows(conn(), "SELECT user_id, banned_by FROM bans")), "3|1\n");
  // The held username outlives the account and still carries the old user id.
  EXPECT_EQ(one(conn(), "SELECT username_key, user_id FROM account_username_hold"), "old|1");
  EXPECT_EQ(joined(rows(conn(), "SELECT hex(msg_id), sender FROM dm_outbox")), "03|2\n")
      << "a relayed copy of the erased user's, pending or settled, stays in the outbox";
}

TEST_F(Erasure, AFailureLeavesEveryRowInPlace) {
  const std::string before = counts();
  // The trigger aborts the delete of the users row, so the erasure fails inside SQLite and
  // whatever it had already removed must come back.
  ASSERT_TRUE(conn().exec("CREATE TRIGGER refuse BEFORE DELETE ON users BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  auto r = store_->erasure().delete_user_data(1);
  ASSERT_FALSE(r);
  // The store's own context comes first and the trigger's message after it.
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"deleting user data", "injected"}));
  EXPECT_EQ(counts(), before);
  ASSERT_TRUE(conn().exec("DROP TRIGGER refuse"));
  // Getting the full result on the second attempt shows that the failed one left no transaction
  // open and lost no rows.
  EXPECT_EQ(store_->erasure().delete_user_data(1).value(), (ErasureCounts{41, {21}})) << "the store stays usable";
}

TEST_F(Erasure, AnIdThatNamesNothingRemovesNothing) {
  const std::string before = counts();
  // An unknown id is not an error: the call succeeds with a count of 0 and no channels.
  EXPECT_EQ(store_->erasure().delete_user_data(99).value(), (ErasureCounts{0, {}}));
  EXPECT_EQ(counts(), before);
}

TEST_F(Erasure, RowsOfAnIdWithoutAUserAreStillRemoved) {
  // User 77 has no users row, only this badge. The erasure must not stop when it finds no user, or
  // such leftovers could not be removed.
  ASSERT_TRUE(conn().exec("INSERT INTO badge (user_id, badge_id) VALUES (77, 'og')"));
  EXPECT_EQ(store_->erasure().delete_user_data(77).value(), (ErasureCounts{1, {}}));
}

TEST_F(Erasure, DeletingDirectMessageRowsOpensNoTransactionOfItsOwn) {
  // SQLite refuses a BEGIN inside an open transaction, so a helper that issued its own would fail
  // here. It also must not commit, or the rollback below would have nothing to undo.
  ASSERT_TRUE(conn().exec("BEGIN"));
  ASSERT_TRUE(store_sql::delete_dm_rows(conn(), 21));
  // Three counts joined into one text, for the channel, dm and messages rows; "000" means all
  // three are gone within the still open transaction.
  EXPECT_EQ(joined(rows(conn(),
                        "SELECT (SELECT count(*) FROM channels WHERE id = 21) || (SELECT count(*) FROM dm "
                        "WHERE channel_id = 21) || (SELECT count(*) FROM messages WHERE channel_id = 21)")),
            "000\n");
  ASSERT_TRUE(conn().exec("ROLLBACK"));
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM channels WHERE id = 21"), "1") << "the caller's rollback undoes it";
  // The override was seeded for channel 21, so finding it after the rollback shows that rows
  // attached to the channel are back as well.
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM channel_overrides WHERE channel = 21"), "1");
}

}  // namespace
}  // namespace harbek::server
