/*
 * Builds SQLite databases at old schema versions, opens them through Store::open and checks what
 * the upgrade to version 44 leaves behind. A test for a single step starts one version below it,
 * so that step runs first, but the later steps up to 44 run too and the assertions see the final
 * schema. Rows go in as raw SQL, pass through the upgrade, and come back as text through the
 * store's own connection. The remaining tests cover rollback, refusal of a newer file and two
 * openers of one file. Adding a migration means moving the literal 44, and perhaps the expected
 * rows.
 */
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "store/outbox.h"
#include "workers/outbox.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::build_at_version;
using testing_support::one;
using testing_support::raw_open;
using testing_support::rows;
using testing_support::TempDir;
using Rows = std::vector<std::string>;

// Keeps the order in which the steps were logged, so a skipped, repeated or reordered step differs
// from versions_from. A record without a version field becomes "?", which matches no number and so
// fails the comparison instead of going unnoticed.
std::vector<std::string> applied_versions(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.message == "applied a schema migration") {
      out.push_back(r.field("version").value_or("?"));
    }
  }
  return out;
}

// Both ends are included: versions_from(3, 5) gives "3", "4", "5". A first above last gives an
// empty list.
std::vector<std::string> versions_from(int first, int last) {
  std::vector<std::string> out;
  for (int v = first; v <= last; ++v) {
    out.push_back(std::to_string(v));
  }
  return out;
}

// Binary mode avoids newline translation. Only the given file is read, not a WAL file beside it,
// and a file that cannot be opened gives an empty string.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Failure is recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value, and comes back as nullptr. Callers need their own ASSERT_TRUE before they dereference the
// store.
std::shared_ptr<Store> open_ok(const std::filesystem::path& path) {
  auto store = Store::open(path, 100);
  EXPECT_TRUE(store) << (store ? "" : store.error().report());
  return store ? *store : nullptr;
}

// Opens a database that an older build left at `version`, holding the rows that `rows_sql` inserts.
std::shared_ptr<Store> upgrade_from(const TempDir& dir, int version, const std::string& rows_sql) {
  {
    // The connection lives only in this block, so it is gone before the store opens the file and
    // cannot compete with the upgrade for locks.
    auto conn = build_at_version(dir.db(), version);
    auto r = conn->exec(rows_sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().report());
  }
  return open_ok(dir.db());
}

// The pending copies the outbox worker would offer its lanes at `now`, due or not, as read from the store.
std::vector<std::int64_t> offered_at(Store& store, std::uint64_t now) {
  auto copies = store.outbox().outbox_pending_copies();
  EXPECT_TRUE(copies) << copies.error().report();
  // Going through the worker's own schedule tests the migrated columns by their effect: a copy
  // held back behind the head of its conversation is absent from the result. A failed read has
  // already been recorded above and continues as an empty list.
  workers::OutboxSchedule schedule;
  schedule.add(copies.value_or(std::vector<PendingCopy>{}), now);
  std::vector<std::int64_t> out;
  for (const auto& [order, job] : schedule.waiting(now).jobs()) {
    out.push_back(static_cast<std::int64_t>(order));
  }
  return out;
}

TEST(Migrations, FailingStepRollsBackKeepsTheVersionNamesItselfAndIsRetried) {
  TempDir dir;
  {
    // Version 2 is the last one before the step that is made to fail, so no other step runs ahead
    // of it.
    auto conn = build_at_version(dir.db(), 2);
    // Step 3 creates this table with a plain CREATE TABLE.
    ASSERT_TRUE(conn->exec("CREATE TABLE user_email (x INTEGER)"));
  }
  auto failed = Store::open(dir.db(), 100);
  ASSERT_FALSE(failed);
  // This must stop the test, since the next lines index both entries. The outer entry names the
  // step and the inner one carries SQLite's message.
  ASSERT_EQ(failed.error().chain().size(), 2u) << failed.error().report();
  EXPECT_EQ(failed.error().chain()[0], "applying migration 0003_accounts");
  EXPECT_EQ(failed.error().chain()[1], "table user_email already exists");
  {
    // Reads the file without the store, because opening a store would start the upgrade again.
    // Dropping the blocking table then lets step 3 succeed on the next open.
    auto conn = raw_open(dir.db());
    EXPECT_EQ(one(*conn, "PRAGMA user_version"), "2");
    EXPECT_EQ(one(*conn, "SELECT count(*) FROM sqlite_master WHERE name = 'email_token'"), "0")
        << "nothing of the failed step stays";
    ASSERT_TRUE(conn->exec("DROP TABLE user_email"));
  }
  // Capturing starts after the failed open, so the list holds the retry alone. It begins at 3
  // because the version stayed at 2.
  log::Capture capture;
  auto store = open_ok(dir.db());
  ASSERT_TRUE(store);
  EXPECT_EQ(applied_versions(capture), versions_from(3, 44));
}

TEST(Migrations, ADatabaseFromANewerBuildIsRefusedAndLeftUntouched) {
  // A rollback-journal file would be rewritten by the switch to WAL; a WAL file only by later writes.
  for (const std::string journal_mode : {"delete", "wal"}) {
    TempDir dir;
    {
      // The block closes this connection before the bytes are read. In WAL mode, closing the last
      // connection moves the log's content into the main file, so the snapshot below is complete.
      auto conn = raw_open(dir.db());
      ASSERT_TRUE(conn->exec("PRAGMA journal_mode = " + journal_mode));
      ASSERT_TRUE(
          conn->exec("CREATE TABLE later (x INTEGER); INSERT INTO later VALUES (1); PRAGMA user_version = 45"));
    }
    const std::string before = read_bytes(dir.db());
    log::Capture capture;
    auto opened = Store::open(dir.db(), 100);
    ASSERT_FALSE(opened) << journal_mode << ": a newer schema was opened";
    EXPECT_EQ(opened.error().message(),
              "the database is at schema version 45, newer than this build's 44; use a newer harbek-server")
        << journal_mode;
    EXPECT_EQ(capture.count("applied a schema migration"), 0u) << journal_mode;
    // Compared before raw_open touches the file again. EXPECT_TRUE on the comparison keeps a
    // failure from printing the whole binary file.
    EXPECT_TRUE(read_bytes(dir.db()) == before) << journal_mode << ": the file changed";
    auto conn = raw_open(dir.db());
    EXPECT_EQ(one(*conn, "PRAGMA user_version"), "45") << journal_mode;
    // WAL mode is stored in the file, so a switch made before the refusal would show here in the
    // "delete" round.
    EXPECT_EQ(one(*conn, "PRAGMA journal_mode"), journal_mode) << journal_mode;
  }
}

TEST(Migrations, Step18KeepsTheWrappedKeysUnderTheirNewName) {
  TempDir dir;
  log::Capture capture;
  auto store = upgrade_from(
      dir, 17,
      "INSERT INTO channel_keys (channel_id, epoch, user_id, wrapped, proof, created_at, old_epoch, new_key_hash) "
      "VALUES (4, 2, 9, x'AA', x'BB', 123, 1, x'CC'), (4, 3, 9, x'DD', NULL, 124, NULL, NULL)");
  ASSERT_TRUE(store);
  EXPECT_EQ(applied_versions(capture), versions_from(18, 44));
  auto& conn = StoreTestAccess::conn(*store);
  // A NULL column reads back as "NULL", but hex() of NULL is an empty string. That is why the
  // second row has an empty proof and an empty hash but "NULL" for old_epoch.
  EXPECT_EQ(rows(conn,
                 "SELECT channel_id, epoch, user_id, hex(wrapped), hex(proof), created_at, old_epoch, "
                 "hex(new_key_hash) FROM channel_key_cache ORDER BY epoch"),
            (Rows{"4|2|9|AA|BB|123|1|CC", "4|3|9|DD||124|NULL|"}));
  // A table named channel_keys must still exist after the upgrade for this query to work, but none
  // of the old rows may remain in it.
  EXPECT_EQ(one(conn, "SELECT count(*) FROM channel_keys"), "0");
}

TEST(Migrations, Step33TurnsTiersIntoRolesAndTierMasksIntoOverrides) {
  TempDir dir;
  auto store = upgrade_from(dir, 32,
                            "INSERT INTO users (id, ed25519, x25519, display_name, role) VALUES "
                            "(1, x'01', x'01', 'guest', 1), (2, x'02', x'02', 'member', 2), "
                            "(3, x'03', x'03', 'admin', 3), (4, x'04', x'04', 'owner', 4);"
                            // Channel 5 changes only the guests; channel 6 changes members and admins.
                            "INSERT INTO channel_perms (channel, tier, perms) VALUES (5, 1, 1), (6, 2, 7), (6, 3, 5);");
  ASSERT_TRUE(store);
  auto& conn = StoreTestAccess::conn(*store);
  // The guest gets no row at all, while admin and owner both end up with role 3.
  EXPECT_EQ(rows(conn, "SELECT user, role FROM member_roles ORDER BY user"), (Rows{"2|2", "3|3", "4|3"}));
  // A channel with any tier mask gets an override for all three roles, and allow and deny together
  // fill 18 bits: 31 + 262112 = 262143. Tiers without a mask get 31, or 131071 for admins. The
  // admin mask replaces only the low seven bits: 5 in channel 6 gives 131071 - 127 + 5 = 130949.
  EXPECT_EQ(rows(conn, "SELECT channel, kind, target, allow, deny FROM channel_overrides ORDER BY channel, target"),
            (Rows{"5|0|1|1|262142", "5|0|2|31|262112", "5|0|3|131071|131072",  //
                  "6|0|1|31|262112", "6|0|2|7|262136", "6|0|3|130949|131194"}));
  EXPECT_EQ(one(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'channel_perms'"), "0");
  EXPECT_EQ(one(conn, "SELECT count(*) FROM roles"), "3");
}

TEST(Migrations, Step16FoldsExistingNames) {
  TempDir dir;
  auto store = upgrade_from(dir, 15,
                            "INSERT INTO account (user_id, username, salt, wrapped) VALUES "
                            "(1, '  Bob  ', x'00', x'00'), (2, 'ÉVA', x'00', x'00')");
  ASSERT_TRUE(store);
  // SQLite folds ASCII letters only.
  EXPECT_EQ(rows(StoreTestAccess::conn(*store), "SELECT username_key FROM account ORDER BY user_id"),
            (Rows{"bob", "Éva"}));
}

TEST(Migrations, Step38MarksOnlyProvisionedServers) {
  TempDir dir;
  auto store = upgrade_from(dir, 37,
                            "INSERT INTO admin_server (id, name, host, subdomain, ctid) VALUES "
                            "(1, 'a', 'h', 'chat', 7), (2, 'b', 'h', '', 7), (3, 'c', 'h', 'chat', 0)");
  ASSERT_TRUE(store);
  // The mark needs both a non-empty subdomain and a non-zero ctid. Rows 2 and 3 each lack one of
  // them and stay at 0.
  EXPECT_EQ(rows(StoreTestAccess::conn(*store), "SELECT id, created_by_panel, status FROM admin_server ORDER BY id"),
            (Rows{"1|1|ready", "2|0|ready", "3|0|ready"}));
}

TEST(Migrations, Step40GivesPendingCopiesTheirSenderAndEveryCopyAndFetchItsPlace) {
  TempDir dir;
  // Used twice: as the hex literal of user 7's ed25519 key and as the "from" text in the first
  // copy's body, which is what links that copy to the user.
  const std::string key(64, 'a');
  auto store = upgrade_from(
      dir, 39,
      "INSERT INTO users (id, ed25519, x25519, display_name) VALUES (7, X'" + key + "', X'00', 'ann');"
      "INSERT INTO dm_outbox (id, thread, msg_id, peer_server, body, outcome) VALUES "
      "(1, X'01', X'01', 'far.example:1', CAST('{\"from\":\"" + key + "\"}' AS BLOB), NULL), "
      "(2, X'02', X'02', 'far.example:1', CAST('{\"from\":\"" + std::string(64, 'b') + "\"}' AS BLOB), NULL), "
      "(3, X'03', X'03', 'far.example:1', CAST('not json' AS BLOB), NULL), "
      "(4, X'04', X'04', 'far.example:1', CAST('{\"from\":7}' AS BLOB), NULL), "
      "(5, X'05', X'05', 'far.example:1', NULL, 'delivered');"
      "INSERT INTO dm_attachment_fetch (attachment, thread, msg_id, channel, user_id, origin, peer, to_fp, "
      "created_at) VALUES (X'01', X'02', X'03', 1, 7, 'origin.example:2', 'me:1', X'04', 0)");
  ASSERT_TRUE(store);
  // Only copy 1 finds its sender. An unknown key, a body that is not JSON, a "from" that is a
  // number and a missing body all give 0 without failing the upgrade. The number is 7 on purpose:
  // it equals the user's id and must not be taken for it.
  EXPECT_EQ(rows(StoreTestAccess::conn(*store), "SELECT id, sender, place FROM dm_outbox ORDER BY id"),
            (Rows{"1|7|far.example:1", "2|0|far.example:1", "3|0|far.example:1", "4|0|far.example:1",
                  "5|0|far.example:1"}));
  // A fetch takes its place from origin, not from peer, which is 'me:1' here.
  EXPECT_EQ(rows(StoreTestAccess::conn(*store), "SELECT place FROM dm_attachment_fetch"),
            (Rows{"origin.example:2"}));
}

TEST(Migrations, Step41CountsNoAnswersForCopiesQueuedBeforeAndTheirHeadsStillHoldTheirConversations) {
  TempDir dir;
  // A conversation whose head failed three times and waits for its retry, and a copy behind it.
  auto store = upgrade_from(dir, 40,
                            "INSERT INTO dm_outbox (id, thread, msg_id, peer_server, body, attempts, next_try_at, "
                            "sender, place) VALUES "
                            "(1, zeroblob(32), X'01000000000000000000000000000000', 'far.example:1', X'7B7D', 3, "
                            "9000, 7, 'far.example:1'), "
                            "(2, zeroblob(32), X'02000000000000000000000000000000', 'far.example:1', X'7B7D', 0, 0, "
                            "7, 'far.example:1')");
  ASSERT_TRUE(store);
  EXPECT_EQ(rows(StoreTestAccess::conn(*store),
                 "SELECT id, attempts, busy_answers, refused_answers FROM dm_outbox ORDER BY id"),
            (Rows{"1|3|0|0", "2|0|0|0"}));
  // At 1000 the head is not due until 9000, yet it is still the one listed. Copy 2 could go at
  // once but stays out because it is behind the head.
  EXPECT_EQ(offered_at(*store, 1000), (std::vector<std::int64_t>{1}))
      << "a copy queued before overtook the head of its conversation";
}

TEST(Migrations, Step42LeavesCopiesQueuedBeforeInNoNetworksShare) {
  TempDir dir;
  auto store = upgrade_from(dir, 41,
                            "INSERT INTO dm_outbox (id, thread, msg_id, peer_server, body, sender, outcome) VALUES "
                            "(1, X'01', X'01', 'far.example:1', X'00', 7, NULL), "
                            "(2, X'02', X'02', 'far.example:1', NULL, 7, 'delivered')");
  ASSERT_TRUE(store);
  // The brackets tell an empty network from NULL: joining NULL with text gives NULL in SQL, not
  // "[]".
  EXPECT_EQ(rows(StoreTestAccess::conn(*store), "SELECT id, sender, '[' || network || ']' FROM dm_outbox ORDER BY id"),
            (Rows{"1|7|[]", "2|7|[]"}));
  EXPECT_EQ(one(StoreTestAccess::conn(*store),
                "SELECT count(*) FROM sqlite_master WHERE name = 'dm_outbox_pending_by_network'"),
            "1");
}

TEST(Migrations, Step43CountsNoRefusalsForPendingCopiesSoTheirHeadsHoldTheirConversationsAgain) {
  TempDir dir;
  // A head the build before let stand aside after two answers (503s as like as refusals), a copy behind it in
  // its conversation, and a finished copy.
  const std::string thread = "zeroblob(32)";
  auto store = upgrade_from(dir, 42,
                            "INSERT INTO dm_outbox (id, thread, msg_id, peer_server, body, attempts, busy_answers, "
                            "refused_answers, next_try_at, sender, place, outcome) VALUES "
                            "(1, " + thread + ", X'01000000000000000000000000000000', 'far.example:1', X'7B7D', 5, 3, "
                            "2, 0, 7, 'far.example:1', NULL), "
                            "(2, " + thread + ", X'02000000000000000000000000000000', 'far.example:1', X'7B7D', 0, 0, "
                            "0, 0, 7, 'far.example:1', NULL), "
                            "(3, " + thread + ", X'03000000000000000000000000000000', 'far.example:1', NULL, 2, 0, "
                            "2, 0, 7, 'far.example:1', 'delivered')");
  ASSERT_TRUE(store);
  // Copy 1 loses its two refusals but keeps 5 attempts and 3 busy answers. Copy 3 is finished and
  // keeps its 2 refusals.
  EXPECT_EQ(rows(StoreTestAccess::conn(*store),
                 "SELECT id, attempts, busy_answers, refused_answers, ifnull(failing_since, 'NULL') FROM dm_outbox "
                 "ORDER BY id"),
            (Rows{"1|5|3|0|NULL", "2|0|0|0|NULL", "3|2|0|2|NULL"}))
      << "a pending copy kept refusals counted before, or a finished one lost its counts";
  // The 5 attempts and 3 busy answers left on the head do not let copy 2 pass it.
  EXPECT_EQ(offered_at(*store, 1000), (std::vector<std::int64_t>{1}))
      << "a copy queued before overtook the head of its conversation";
  EXPECT_EQ(one(StoreTestAccess::conn(*store),
                "SELECT count(*) FROM sqlite_master WHERE name = 'dm_outbox_delivered_by_place'"),
            "1");
}

TEST(Migrations, TwoStoresOpeningOneOldFileTogetherBothSucceed) {
  TempDir dir;
  { build_at_version(dir.db(), 17); }
  // One capture covers both threads, so a step run by each of them would appear twice.
  log::Capture capture;
  // A Result needs a value from the start. Beginning with a failure means that a thread which
  // never assigns its result fails the test.
  Result<std::shared_ptr<Store>> a = fail("not run");
  Result<std::shared_ptr<Store>> b = fail("not run");
  std::thread ta([&] { a = Store::open(dir.db(), 100); });
  std::thread tb([&] { b = Store::open(dir.db(), 100); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().report();
  ASSERT_TRUE(b) << b.error().report();
  auto versions = applied_versions(capture);
  // The log order depends on how the threads interleave, so the versions are sorted by number
  // before comparing.
  std::sort(versions.begin(), versions.end(), [](const auto& x, const auto& y) { return std::stoi(x) < std::stoi(y); });
  EXPECT_EQ(versions, versions_from(18, 44)) << "each step applied once, by one of the two";
  EXPECT_EQ((*a)->schema_version().value_or(-1), 44);
}

TEST(Migrations, AStepAppliedWhileWaitingForTheWriteLockIsNotRunAgain) {
  TempDir dir;
  auto other = build_at_version(dir.db(), 36);
  // Another process holds the write lock and finishes the upgrade; our open reads version 36 or 44
  // depending on timing, and either way must end at 44 without running a step twice.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  Result<std::shared_ptr<Store>> opened = fail("not run");
  log::Capture capture;
  std::thread t([&] { opened = Store::open(dir.db(), 100); });
  // The list is zero-based, so index 36 is step 37, the first one that a version 36 database
  // lacks.
  for (std::size_t step = 36; step < migrations().size(); ++step) {
    ASSERT_TRUE(other->exec(std::string(migrations()[step].sql))) << migrations()[step].name;
  }
  // The version is set inside the same transaction as the steps, so the waiting store sees the new
  // schema and its version together at COMMIT.
  ASSERT_TRUE(other->exec("PRAGMA user_version = 44; COMMIT"));
  t.join();
  ASSERT_TRUE(opened) << opened.error().report();
  // The other connection runs the SQL directly and logs nothing, so any record here would come
  // from a step the store ran itself.
  EXPECT_EQ(capture.count("applied a schema migration"), 0u);
  EXPECT_EQ((*opened)->schema_version().value_or(-1), 44);
}

}  // namespace
}  // namespace harbek::server
