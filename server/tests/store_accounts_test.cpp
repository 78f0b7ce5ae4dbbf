/*
 * Tests the account store on an in-memory database: claiming a username, renaming, the hold on a
 * given-up name, recording logins and deletion. put_account is the centre of it, since the same
 * call creates an account, replaces its sealed identity or renames it, and a rename leaves the old
 * name on hold for the user who had it. Times are passed in as milliseconds, so a test can stand
 * on either side of a deadline without waiting. Results are read back through the store, and by
 * SQL for row counts and timestamps.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/accounts.h"
#include "store/backups.h"
#include "store_test_support.h"
#include "store_user_rows.h"

namespace harbek::server {
namespace {

using testing_support::one;
using Bytes = std::vector<std::uint8_t>;

// Fourteen days in milliseconds, 14 * 86400000. A name given up at 5000 is free again at
// 1209605000.
constexpr std::uint64_t kHoldMs = 1209600000;

class Accounts : public testing_support::InMemoryStore {
 protected:
  // Claims a name that must be free.
  void put(std::uint32_t user, const std::string& name, std::uint64_t now, const Bytes& salt = {1},
           const Bytes& wrapped = {2}) {
    // A failed assertion below leaves put but not the calling test, which then goes on without the
    // claim.
    auto r = store_->accounts().put_account(user, name, salt, wrapped, now);
    ASSERT_TRUE(r) << "user " << user << " claiming \"" << name << "\": " << to_error(r.error()).report();
  }
  // This is a real claim, not a query: if the name is free, the user owns it afterwards with 9 as
  // salt and blob. An error other than UsernameTaken also returns true, but records a test
  // failure.
  bool taken(std::uint32_t user, const std::string& name, std::uint64_t now) {
    auto r = store_->accounts().put_account(user, name, Bytes{9}, Bytes{9}, now);
    if (r) {
      return false;
    }
    EXPECT_TRUE(std::holds_alternative<UsernameTaken>(r.error())) << to_error(r.error()).report();
    return true;
  }
};

// Folding trims the spaces and lowers the case, so "  Marble " is stored as "marble" in both name
// columns. The lookup folds its argument too, which is why "MARBLE" finds the row. last_login
// stays 0 until a login is recorded.
TEST_F(Accounts, ANewAccountIsStoredUnderItsFoldedNameWithoutAHold) {
  put(1, "  Marble ", 1000, {1, 2, 3}, {4, 5});
  EXPECT_EQ(store_->accounts().account_for_user(1).value(), "marble");
  EXPECT_EQ(store_->accounts().account_by_username("MARBLE").value(), (AccountLogin{1, {1, 2, 3}, {4, 5}}));
  EXPECT_EQ(one(conn(), "SELECT username, username_key, created_at, last_login FROM account"), "marble|marble|1000|0");
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM account_username_hold"), "0");
  EXPECT_TRUE(store_->accounts().has_any_account().value());
  EXPECT_EQ(store_->accounts().account_for_user(2).value(), std::nullopt);
  EXPECT_EQ(store_->accounts().account_by_username("other").value(), std::nullopt);
}

TEST_F(Accounts, EveryFormOfAnOwnedNameIsRefusedToOthers) {
  EXPECT_FALSE(store_->accounts().has_any_account().value());
  put(1, "marble", 1000);
  // The last three forms contain the Cyrillic letters U+0430, U+0435 and U+0415, which look like
  // Latin a, e and E. Folding has to map them to the Latin letters, or a lookalike could be
  // claimed as a separate name.
  for (const char* form : {"Marble", "marble", " marble", "MARBLE\t", "m\u0430rble", "marbl\u0435", "MARBL\u0415"}) {
    EXPECT_TRUE(taken(2, form, 2000)) << "\"" << form << "\" should be the owned name";
    EXPECT_TRUE(store_->accounts().account_name_taken(form).value()) << form;
  }
  EXPECT_EQ(store_->accounts().account_for_user(2).value(), std::nullopt);
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM account"), "1");
}

// The folded name is unchanged, so the second put replaces salt and blob without counting as a
// rename. created_at stays 1000 and last_login 1500, although that put ran at 2000.
TEST_F(Accounts, PuttingTheSameNameAgainStoresTheNewSealedIdentity) {
  put(1, "marble", 1000, {1}, {2});
  ASSERT_TRUE(store_->accounts().account_login_seen(1, 1500));
  put(1, " MARBLE", 2000, {7, 7}, {8, 8, 8});
  EXPECT_EQ(store_->accounts().account_by_username("marble").value(), (AccountLogin{1, {7, 7}, {8, 8, 8}}))
      << "a re-sealed identity must replace the old salt and wrapped blob";
  EXPECT_EQ(one(conn(), "SELECT created_at, last_login FROM account"), "1000|1500");
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM account_username_hold"), "0") << "an unchanged name places no hold";
}

TEST_F(Accounts, ARenameHoldsTheOldNameForExactlyFourteenDays) {
  put(1, "p", 1000);
  put(1, "q", 5000, {3}, {4});
  // The hold runs from the rename at 5000, not from the creation of the account at 1000.
  const std::uint64_t release = 5000 + kHoldMs;
  EXPECT_EQ(store_->accounts().username_hold("P", 5000).value(), (UsernameHold{"p", 1, release}));
  EXPECT_EQ(one(conn(), "SELECT created_at FROM account"), "1000") << "a rename keeps the creation time";
  EXPECT_EQ(store_->accounts().account_by_username("q").value(), (AccountLogin{1, {3}, {4}}));
  EXPECT_FALSE(store_->accounts().account_name_taken("p").value()) << "a held name is not an account's name";

  // The release time itself is outside the hold: one millisecond earlier user 2 is refused, and at
  // exactly that time the same claim succeeds.
  EXPECT_TRUE(taken(2, "p", release - 1));
  EXPECT_EQ(store_->accounts().username_hold("p", release - 1).value(), (UsernameHold{"p", 1, release}));
  EXPECT_EQ(store_->accounts().username_hold("p", release).value(), std::nullopt);
  put(2, "p", release);
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM account_username_hold"), "0") << "the stale hold goes with the claim";
  EXPECT_EQ(store_->accounts().account_for_user(2).value(), "p");
}

// A hold keeps out other users, not the one it is recorded for. Taking p back is itself a rename,
// so the hold on p goes and a new one on q begins at 3000, leaving a single row.
TEST_F(Accounts, TheFormerOwnerMayTakeBackAHeldName) {
  put(1, "p", 1000);
  put(1, "q", 2000);
  put(1, "P", 3000);
  EXPECT_EQ(store_->accounts().account_for_user(1).value(), "p");
  EXPECT_EQ(store_->accounts().username_hold("p", 3000).value(), std::nullopt);
  EXPECT_EQ(store_->accounts().username_hold("q", 3000).value(), (UsernameHold{"q", 1, 3000 + kHoldMs}));
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM account_username_hold"), "1");
}

// Going from p to q to r leaves two holds, ending at 2000 + kHoldMs and 3000 + kHoldMs, and the
// later one is reported. At 3000 + kHoldMs both are over, so nothing is.
TEST_F(Accounts, TheLatestHoldIsTheOneReportedForTheUser) {
  put(1, "p", 1000);
  put(1, "q", 2000);
  put(1, "r", 3000);
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM account_username_hold WHERE user_id = 1"), "2");
  EXPECT_EQ(store_->accounts().username_hold_for_user(1, 3000).value(), (UsernameHold{"q", 1, 3000 + kHoldMs}));
  EXPECT_EQ(store_->accounts().username_hold_for_user(1, 3000 + kHoldMs).value(), std::nullopt);
  EXPECT_EQ(store_->accounts().username_hold_for_user(2, 3000).value(), std::nullopt);
}

// Unlike a rename, deletion places no hold on the current name, so user 2 gets q one millisecond
// after the sync was stored. The hold on p dates from the rename and outlives the account.
TEST_F(Accounts, DeletingAnAccountFreesItsNameAtOnceAndDropsItsSync) {
  testing_support::insert_user(conn(), 1);
  put(1, "p", 1000);
  put(1, "q", 2000);
  ASSERT_TRUE(store_->backups().put_account_sync(1, 0, Bytes{1}, 2000));
  ASSERT_TRUE(store_->accounts().delete_account(1));
  EXPECT_EQ(store_->accounts().account_for_user(1).value(), std::nullopt);
  EXPECT_EQ(store_->backups().account_sync(1).value(), std::nullopt);
  EXPECT_FALSE(store_->accounts().account_name_taken("q").value());
  put(2, "q", 2001);
  EXPECT_TRUE(taken(2, "p", 2001)) << "holds from earlier renames stay";
  EXPECT_TRUE(store_->accounts().delete_account(7)) << "a user without an account";
}

// Recording a login for a user without an account succeeds but must not create a row.
TEST_F(Accounts, LoginSeenTouchesOnlyAnExistingAccount) {
  ASSERT_TRUE(store_->accounts().account_login_seen(5, 100));
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM account"), "0");
  put(5, "e", 50);
  ASSERT_TRUE(store_->accounts().account_login_seen(5, 100));
  EXPECT_EQ(one(conn(), "SELECT last_login FROM account"), "100");
}

TEST_F(Accounts, AFailedRenameLeavesAccountAndHoldsAsTheyWere) {
  put(1, "p", 1000);
  put(1, "q", 2000);  // p held for 1
  put(2, "r", 2000);
  // The trigger aborts each update of an account row, so the rename back to p fails partway. That
  // rename also has to delete the hold on p and add one on q, and both changes must be undone
  // together with the update.
  ASSERT_TRUE(
      conn().exec("CREATE TRIGGER refuse BEFORE UPDATE ON account BEGIN SELECT RAISE(ABORT, 'injected failure'); END"));
  auto r = store_->accounts().put_account(1, "p", Bytes{1}, Bytes{2}, 3000);
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<Error>(r.error()));
  EXPECT_EQ(std::get<Error>(r.error()).chain(), (std::vector<std::string>{"putting account", "injected failure"}));
  EXPECT_EQ(store_->accounts().account_for_user(1).value(), "q");
  EXPECT_EQ(testing_support::joined(testing_support::rows(
                conn(), "SELECT username_key, user_id, release_at FROM account_username_hold ORDER BY 1")),
            "p|1|" + std::to_string(2000 + kHoldMs) + "\n")
      << "neither the deletion of the hold on p nor a hold on q may remain";

  // User 2 owns r, so this claim is refused as taken and does not reach the update that the
  // trigger would abort.
  EXPECT_TRUE(taken(1, "r", 3000)) << "a refusal is told apart from the failure";
  EXPECT_EQ(to_error(PutAccountError(UsernameTaken{})).message(), "that username already belongs to another account");
}

}  // namespace
}  // namespace harbek::server
