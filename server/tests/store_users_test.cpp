/*
 * Checks user registration and the updates to a user's row, against a fresh in-memory store for
 * each test. `reg` registers through the store, and the tests compare the returned record with
 * what a later read gives. Raw SQL on the same connection plants leftovers, damages a row or makes
 * a write fail, where the store's methods would not. Tests depend on the order of registration,
 * because the first user becomes the owner and ids follow from the rows present. Where rows are to
 * be deleted, another user's rows are planted beside them to show that the deletion stays within
 * one id.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "log.h"
#include "state/permissions.h"
#include "store/channel_keys.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/users.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::one;

// Equal fills give equal keys, so a test names an identity by one small number.
std::array<std::uint8_t, 32> key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return k;
}

class Users : public testing_support::InMemoryStore {
 protected:
  // The first key is the identity, the one `user_by_ed25519` looks up; the second is derived as
  // fill + 100, so fill 1 pairs key(1) with key(101). A refusal marks the test as failed and
  // returns an empty record, so the caller's later checks still run.
  UserRecord reg(std::uint8_t fill, const std::string& name, std::uint64_t limit = 500, std::uint64_t now = 1000) {
    auto user = store_->users().register_user(key(fill), key(static_cast<std::uint8_t>(fill + 100)), name, limit, now);
    EXPECT_TRUE(user) << to_error(user.error()).report();
    return user ? *user : UserRecord{};
  }
};

TEST_F(Users, FirstUserIsTheOwnerWithTheAdminRoleAndLaterOnesAreGuests) {
  EXPECT_FALSE(store_->users().has_superadmin().value());
  const UserRecord first = reg(1, "alice", 500, 10);
  // After the voice name, the numbers are the time it was set (0, never), the tier (4 for the
  // owner), the creation time and the last time seen. Registration at 10 sets both of the last
  // two.
  EXPECT_EQ(first, (UserRecord{1, key(1), key(101), "alice", std::nullopt, std::nullopt, 0, 4, 10, 10}));
  // The tier in the user's row and the list of roles are stored apart: the owner has tier 4 and
  // also holds role 3, while a later user has tier 1 and an empty list.
  EXPECT_EQ(store_->roles().member_roles(1).value(), std::vector<std::uint64_t>{3});
  EXPECT_TRUE(store_->users().has_superadmin().value());

  const UserRecord second = reg(2, "bob", 500, 20);
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(second.role, 1u);
  EXPECT_TRUE(store_->roles().member_roles(2).value().empty());
  EXPECT_EQ(store_->users().user_by_id(2).value(), second) << "the returned record is what was stored";
  EXPECT_EQ(store_->users().user_by_ed25519(key(2)).value(), second);
  EXPECT_EQ(store_->users().user_by_id(9).value(), std::nullopt);
  EXPECT_EQ(store_->users().user_count().value(), 2u);
  auto all = store_->users().list_users().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], first);
  EXPECT_EQ(all[1], second);
}

TEST_F(Users, TheLimitRefusesNewIdentitiesButNotReturningOnes) {
  // With no users and a limit of 0 the server already counts as full, so the rule for the first
  // user does not get round the limit.
  auto refused = store_->users().register_user(key(1), key(2), "a", 0, 1);
  ASSERT_FALSE(refused) << "a limit of 0 refuses even the first user";
  EXPECT_EQ(refusal_of(refused), (ServerFull{0, 0}));
  EXPECT_EQ(store_->users().user_count().value(), 0u);

  reg(1, "a", 2);
  reg(2, "b", 2);
  auto full = store_->users().register_user(key(3), key(3), "c", 2, 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(refusal_of(full), (ServerFull{2, 2}));
  EXPECT_EQ(to_error(full.error()).message(), "server is full: 2 of 2 users registered") << "the text an operator sees";
  // key(2) is already registered, so this adds no row and is let in at 2 of 2. Checking the limit
  // before looking up the identity would lock out existing users of a full server.
  auto back = store_->users().register_user(key(2), key(9), "b2", 2, 5);
  ASSERT_TRUE(back) << to_error(back.error()).report();
  EXPECT_EQ(back->display_name, "b2");
  EXPECT_EQ(store_->users().user_count().value(), 2u);
}

TEST_F(Users, AReturningIdentityKeepsItsTierNicknameAndCreationTime) {
  reg(1, "owner");
  reg(2, "old name", 500, 100);
  ASSERT_TRUE(store_->users().set_nickname(2, "nick"));
  ASSERT_TRUE(store_->users().set_voice_name(2, "Voice", 150));
  // Coming back replaces the second key, the display name and the last time seen (200). The id,
  // nickname, voice name with its time 150, tier 1 and creation time 100 must come through
  // unchanged.
  auto back = store_->users().register_user(key(2), key(77), "new name", 500, 200);
  ASSERT_TRUE(back) << to_error(back.error()).report();
  EXPECT_EQ(*back, (UserRecord{2, key(2), key(77), "new name", "nick", "Voice", 150, 1, 100, 200}));
  EXPECT_EQ(store_->users().user_by_id(2).value(), *back);
}

TEST_F(Users, AReusedIdStartsWithoutTheErasedUsersKeysHoldsRolesAndMemberOverrides) {
  reg(1, "owner");
  reg(2, "gone");
  // What an erasure leaves under the id: wrapped keys, a name hold, and (had erasure missed them, or a write
  // landed on the free id) roles and member overrides.
  ASSERT_TRUE(store_->channel_keys().put_channel_key(5, 1, 2, std::vector<std::uint8_t>(80, 7), std::nullopt,
                                                     std::nullopt, std::nullopt, 10));
  // The owner's key on the same channel differs only in the user, so a cleanup that went by
  // channel would be caught.
  ASSERT_TRUE(store_->channel_keys().put_channel_key(5, 1, 1, std::vector<std::uint8_t>(80, 8), std::nullopt,
                                                     std::nullopt, std::nullopt, 10));
  // In `channel_overrides`, kind 1 targets a member and kind 0 a role. (5, 0, 2) is therefore role
  // 2, which merely shares the number with the freed user id, and a cleanup that matched on target
  // alone would wrongly remove it. Deleting the user last frees id 2 with all of this still
  // planted.
  ASSERT_TRUE(
      conn().exec("INSERT INTO account_username_hold VALUES ('gone', 2, 1, 99999999999999);"
                  "INSERT INTO account_username_hold VALUES ('owner', 1, 1, 99999999999999);"
                  "INSERT INTO member_roles VALUES (2, 3);"
                  "INSERT INTO channel_overrides (channel, kind, target, allow, deny) VALUES "
                  "(5, 1, 2, 1, 0), (6, 1, 2, 0, 1), (5, 1, 1, 1, 0), (5, 0, 2, 4, 0);"
                  "DELETE FROM users WHERE id = 2;"));

  // A new identity, not the old one returning: with only user 1 left, the next id is 2 again.
  const UserRecord fresh = reg(3, "newcomer");
  EXPECT_EQ(fresh.id, 2u) << "the highest id is handed out again";
  EXPECT_EQ(store_->channel_keys().key_row_for(5, 1, 2).value(), std::nullopt) << "a key sealed to someone else";
  EXPECT_EQ(one(conn(), "SELECT group_concat(username_key) FROM account_username_hold"), "owner");
  EXPECT_TRUE(store_->roles().member_roles(2).value().empty());
  EXPECT_EQ(store_->permissions().base_mask(2).value(), (BaseMask{31, false}));
  // Sorted inside so that the joined text has a settled order; each item reads
  // channel/kind/target.
  EXPECT_EQ(one(conn(), "SELECT group_concat(channel || '/' || kind || '/' || target, ' ') FROM "
                        "(SELECT * FROM channel_overrides ORDER BY channel, kind, target)"),
            "5/0/2 5/1/1")
      << "the newcomer's member overrides are gone; the role 2 override and the owner's stay";
  EXPECT_TRUE(store_->channel_keys().key_row_for(5, 1, 1).value()) << "other users' rows stay";
}

TEST_F(Users, NothingWrittenUnderAFreeIdPassesToTheUserRegisteredOnIt) {
  reg(1, "owner");
  reg(2, "gone");
  ASSERT_TRUE(conn().exec("DELETE FROM users WHERE id = 2;"));
  // Each a write that landed under id 2 after its holder's rows were deleted.
  struct Planted {
    const char* table;
    const char* column;
    const char* insert;
  };
  // Each insert is written for id 2, the id the next registration receives. A table is covered
  // only if it has a line here.
  const Planted planted[] = {
      {"email_token", "user_id", "INSERT INTO email_token (token_hash, user_id, kind, expires_at) VALUES (x'01', 2, 'recovery', 9e15)"},
      {"user_email", "user_id", "INSERT INTO user_email (user_id, address, address_hash, hint) VALUES (2, 'a@b.c', x'02', 'a…')"},
      {"badge", "user_id", "INSERT INTO badge (user_id, badge_id) VALUES (2, 'early')"},
      {"profile", "user_id", "INSERT INTO profile (user_id, about) VALUES (2, 'the old holder')"},
      {"account", "user_id", "INSERT INTO account (user_id, username, salt, wrapped) VALUES (2, 'gone', x'03', x'04')"},
      {"global_account", "user_id",
       "INSERT INTO global_account (user_id, account_id, hub_id, token, expires_at, updated_at) "
       "VALUES (2, 7, 'hub', x'05', 9e15, 1)"},
      {"identity_backup", "user_id", "INSERT INTO identity_backup (user_id, blob) VALUES (2, x'06')"},
      {"bans", "user_id", "INSERT INTO bans (user_id, reason) VALUES (2, 'old')"},
      {"user_timeouts", "user_id", "INSERT INTO user_timeouts (user_id, until) VALUES (2, 9e15)"},
      {"events", "created_by",
       "INSERT INTO events (title, starts_at, channel_id, created_by, created_at) VALUES ('e', 5, 1, 2, 1)"},
  };
  for (const Planted& p : planted) {
    // Must stop the test on failure: an insert that did not land would leave a count of 0 below
    // and prove nothing.
    ASSERT_TRUE(conn().exec(p.insert)) << p.table;
  }
  // The same badge held by the owner, to show that the cleanup goes by user and not by badge.
  ASSERT_TRUE(conn().exec("INSERT INTO badge (user_id, badge_id) VALUES (1, 'early')"));

  const UserRecord fresh = reg(3, "newcomer");
  ASSERT_EQ(fresh.id, 2u);
  for (const Planted& p : planted) {
    // Table and column are joined into the text because SQL parameters can stand for values only,
    // not for names.
    EXPECT_EQ(one(conn(), std::string("SELECT count(*) FROM ") + p.table + " WHERE " + p.column + " = 2"), "0")
        << p.table << " keeps a row of the id's former holder";
  }
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM badge WHERE user_id = 1"), "1") << "other users' rows stay";
}

TEST_F(Users, ARoleWriteFailureIsLoggedAndTheRegistrationStands) {
  // Makes every insert into `member_roles` fail while the other tables stay writable. ABORT undoes
  // just the statement that hit it, so the user's own row can remain.
  ASSERT_TRUE(conn().exec("CREATE TRIGGER refuse BEFORE INSERT ON member_roles BEGIN SELECT RAISE(ABORT, 'no'); END;"));
  // Has to exist before the registration, or the warning would be logged with nothing collecting
  // it.
  log::Capture capture;
  const UserRecord first = reg(1, "owner");
  EXPECT_EQ(first.role, 4u);
  // Also guards the loop below, which would check nothing and still pass if no record matched.
  ASSERT_EQ(capture.count("could not store the new member's roles"), 1u);
  for (const auto& r : capture.records()) {
    if (r.message == "could not store the new member's roles") {
      EXPECT_EQ(r.level, log::Level::warn);
      EXPECT_EQ(r.target, "harbek_server::store");
      EXPECT_EQ(r.field("user"), "1");
      EXPECT_TRUE(r.field("error").has_value());
    }
  }
  EXPECT_EQ(store_->users().user_by_id(1).value(), first);
}

TEST_F(Users, ReadingChecksKeyLengthsAndBlankVoiceNames) {
  reg(1, "owner");
  reg(2, "bob");
  ASSERT_TRUE(store_->users().set_voice_name(2, "   ", 5));
  EXPECT_EQ(store_->users().user_by_id(2).value()->voice_name, std::nullopt) << "a blank voice name reads as absent";
  ASSERT_TRUE(store_->users().set_voice_name(2, " Bobby ", 6));
  EXPECT_EQ(store_->users().user_by_id(2).value()->voice_name, " Bobby ") << "kept untrimmed";

  // Done by SQL because the store's methods take keys as arrays of exactly 32 bytes and cannot
  // write a short one.
  ASSERT_TRUE(conn().exec("UPDATE users SET x25519 = zeroblob(31) WHERE id = 2"));
  auto bad = store_->users().user_by_id(2);
  ASSERT_FALSE(bad);
  // The chain runs from the outer step to the cause.
  EXPECT_EQ(bad.error().chain(),
            (std::vector<std::string>{"reading user by id", "a users row has a public key that is not 32 bytes"}));
  EXPECT_FALSE(store_->users().list_users()) << "one bad row fails the whole list";
  // The damage stays with its row: the owner can still be read singly although the list cannot.
  EXPECT_TRUE(store_->users().user_by_id(1));
}

TEST_F(Users, SingleFieldUpdates) {
  reg(1, "owner");
  ASSERT_TRUE(store_->users().touch_user(1, 5000));
  ASSERT_TRUE(store_->users().set_display_name(1, "Owner"));
  ASSERT_TRUE(store_->users().set_nickname(1, "boss"));
  // Set and then cleared, so the NULL below comes from the clearing and not from a nickname that
  // was never there.
  ASSERT_TRUE(store_->users().set_nickname(1, std::nullopt));
  EXPECT_EQ(one(conn(), "SELECT ifnull(nickname, 'NULL') FROM users WHERE id = 1"), "NULL");
  ASSERT_TRUE(store_->users().set_voice_name(1, "Boss", 77));
  ASSERT_TRUE(store_->users().rebind_user_keys(1, key(50), key(51)));
  // 1000 is the creation time `reg` uses by default, untouched by the updates; 5000 comes from
  // `touch_user`.
  EXPECT_EQ(store_->users().user_by_id(1).value(),
            (UserRecord{1, key(50), key(51), "Owner", std::nullopt, "Boss", 77, 4, 1000, 5000}));
  EXPECT_TRUE(store_->users().touch_user(42, 1)) << "a missing id changes nothing";

  reg(2, "bob");
  // Relies on the rebind above, which gave key(50) to user 1. Two users with one identity key
  // would make the lookup by key ambiguous.
  EXPECT_FALSE(store_->users().rebind_user_keys(2, key(50), key(52))) << "another user's identity key";
}

TEST_F(Users, HubProfilesWriteTrimmedFieldsAndSayWhetherAnythingRan) {
  reg(1, "owner");
  EXPECT_TRUE(store_->users().apply_hub_profile(1, "  Bob  ", std::nullopt).value());
  EXPECT_EQ(store_->users().user_by_id(1).value()->display_name, "Bob");

  // The name is trimmed before it is judged, so spaces and a tab count as no name, and the answer
  // is false just as when no field is given.
  EXPECT_FALSE(store_->users().apply_hub_profile(1, " \t", std::nullopt).value()) << "a blank name writes nothing";
  EXPECT_FALSE(store_->users().apply_hub_profile(1, std::nullopt, std::nullopt).value());
  EXPECT_EQ(store_->users().user_by_id(1).value()->display_name, "Bob");

  // Unlike a blank name, an empty voice field is a write, so the two fields need separate
  // handling.
  EXPECT_TRUE(store_->users().apply_hub_profile(1, std::nullopt, "").value()) << "an empty voice field still runs";
  EXPECT_TRUE(store_->users().apply_hub_profile(1, std::nullopt, " Robert ").value());
  // The hub's voice name is stored trimmed, whereas `set_voice_name` keeps the spaces, and its
  // time stays 0. Joining with || would give NULL if either column were NULL, so this also shows
  // that both hold a value.
  EXPECT_EQ(one(conn(), "SELECT voice_name || '|' || voice_name_set_at FROM users WHERE id = 1"), "Robert|0");
}

}  // namespace
}  // namespace harbek::server
