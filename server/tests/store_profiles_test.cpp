/*
 * Runs the profile part of the store against a fresh in-memory database and checks profile text,
 * avatars with their wraps, badges and the bulk read. Writes go through store_->profiles(), and
 * results are checked by reading back through the same object or by raw SQL on conn(), which also
 * plants values and failures that the normal writers would not produce. Times are plain numbers
 * passed in by the caller, so the tests can tell which write set a stored time. Results are
 * nested: the outer layer says whether the call worked, and the value inside may still be empty or
 * false.
 */
#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/profiles.h"
#include "store/users.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::joined;
using testing_support::one;
using testing_support::rows;
using Bytes = std::vector<std::uint8_t>;

class Profiles : public testing_support::InMemoryStore {
 protected:
  // The text and colour fields are fixed here, and the expected rows further down repeat them, so
  // a change must be made in both places. A findable of nullopt means not given, which differs
  // from false. ASSERT_TRUE leaves just this helper on failure, so the calling test carries on and
  // fails again at its own checks.
  void upsert(std::uint32_t user, std::optional<bool> findable, std::uint64_t now,
              const std::vector<std::string>& hidden = {}) {
    ASSERT_TRUE(store_->profiles().upsert_profile(user, "busy", "away", "about me", hidden, "#112233", "#445566",
                                                  findable, now));
  }
};

TEST_F(Profiles, HiddenBadgesReadBackAsAListWithoutEmptyPieces) {
  upsert(1, std::nullopt, 100, {"og", "staff"});
  EXPECT_EQ(one(conn(), "SELECT hidden_badges FROM profile"), "og,staff");
  EXPECT_EQ(store_->profiles().profile(1).value()->hidden_badges, (std::vector<std::string>{"og", "staff"}));
  // Splitting at the commas gives " og ", "", " staff" with a no-break space, and "". Trimming
  // must cover that non-ASCII space as well as plain blanks, and pieces left empty are dropped,
  // which leaves og and staff.
  ASSERT_TRUE(conn().exec("UPDATE profile SET hidden_badges = ' og ,, staff\u00A0,'"));
  EXPECT_EQ(store_->profiles().profile(1).value()->hidden_badges, (std::vector<std::string>{"og", "staff"}));
  // A user without a row is a successful read that holds nullopt, not an error.
  EXPECT_EQ(store_->profiles().profile(2).value(), std::nullopt);
}

// An upsert has three cases for findable: true and false are stored, while nullopt keeps the
// stored value or, on a new row, takes the default of true.
TEST_F(Profiles, FindableIsReplacedOnlyWhenGiven) {
  upsert(1, std::nullopt, 100);
  EXPECT_TRUE(store_->profiles().profile(1).value()->findable) << "a new row is findable";
  upsert(1, false, 200);
  EXPECT_FALSE(store_->profiles().profile(1).value()->findable);
  upsert(1, std::nullopt, 300);
  EXPECT_FALSE(store_->profiles().profile(1).value()->findable) << "an upsert without findable keeps 0";
  upsert(1, true, 400);
  EXPECT_TRUE(store_->profiles().profile(1).value()->findable);
  // Giving false on the very first write checks the insert path, where the default of true must
  // not win over the given value.
  upsert(2, false, 100);
  EXPECT_FALSE(store_->profiles().profile(2).value()->findable);
}

TEST_F(Profiles, TheAvatarColumnsHaveTheirOwnWriter) {
  // User 1 has no row yet, so this call has to insert one; the pair holds the id first and the
  // mime type second, the reverse of their order in ProfileRow.
  ASSERT_TRUE(store_->profiles().set_profile_avatar(1, std::pair<std::string, std::string>{"av1", "image/png"}, 100));
  EXPECT_EQ(store_->profiles().profile(1).value(),
            (ProfileRow{1, "online", "", "", "image/png", "av1", {}, "", "", true, 100}))
      << "a row created for the avatar takes the defaults";

  upsert(1, std::nullopt, 200, {"og"});
  // Merges both writers: the avatar comes from the first call, while the text, the badges and the
  // time 200 come from the upsert.
  const ProfileRow merged{1, "busy", "away", "about me", "image/png", "av1", {"og"}, "#112233", "#445566", true, 200};
  EXPECT_EQ(store_->profiles().profile(1).value(), merged) << "an upsert keeps the avatar";

  ASSERT_TRUE(store_->profiles().set_profile_avatar(1, std::pair<std::string, std::string>{"av2", "image/webp"}, 300));
  ProfileRow changed = merged;
  changed.avatar_id = "av2";
  changed.avatar_mime = "image/webp";
  EXPECT_EQ(store_->profiles().profile(1).value(), changed) << "only the avatar columns change, not updated_at";

  // nullopt clears both avatar columns together. The expected row still carries 200 as updated_at,
  // so the 400 passed here must not be stored in an existing row.
  ASSERT_TRUE(store_->profiles().set_profile_avatar(1, std::nullopt, 400));
  changed.avatar_id.reset();
  changed.avatar_mime.reset();
  EXPECT_EQ(store_->profiles().profile(1).value(), changed);
}

// The text is compared in full, so a renamed, moved or added field breaks this test. An empty
// optional prints as None, while a filled one prints as its bare value in quotes.
TEST_F(Profiles, TheDebugFormNamesEveryFieldInOrder) {
  std::ostringstream out;
  out << ProfileRow{3, "online", "t", "a", std::nullopt, "id", {"og", "x"}, "#000000", "", false, 9};
  EXPECT_EQ(out.str(),
            "ProfileRow { user_id: 3, status_id: \"online\", status_text: \"t\", about: \"a\", avatar_mime: None, "
            "avatar_id: \"id\", hidden_badges: [\"og\", \"x\"], banner_colour: \"#000000\", accent_colour: \"\", "
            "findable: false, updated_at: 9 }");
}

TEST_F(Profiles, ANewAvatarIdDropsTheOldAvatarAndAllItsWraps) {
  // The list pairs a receiving user with the wrapped bytes for that user, so users 2 and 3 can
  // each look up their own entry by owner, avatar id and receiver.
  ASSERT_TRUE(store_->profiles().put_avatar(1, "old", "image/png", Bytes{1}, {{2, {0x21}}, {3, {0x31}}}, 100));
  ASSERT_TRUE(store_->profiles().put_avatar(4, "other", "image/png", Bytes{4}, {{1, {0x41}}}, 100));
  ASSERT_TRUE(store_->profiles().put_avatar(1, "new", "image/gif", Bytes{5, 5}, {{2, {0x22}}}, 200));
  EXPECT_EQ(store_->profiles().avatar(1).value(), (AvatarRow{1, "new", "image/gif", {5, 5}, 200}));
  // The new avatar names user 2 alone, so a count of 0 shows that user 3's old wrap went too, and
  // not just the one that had a successor.
  EXPECT_EQ(store_->profiles().avatar_wrap_count(1, "old").value(), 0u);
  EXPECT_EQ(store_->profiles().avatar_wrap(1, "new", 2).value(), Bytes{0x22});
  // One row for user 1 and one for user 4: a new avatar takes the place of the owner's old row
  // instead of adding to it.
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM avatar"), "2");
  EXPECT_EQ(store_->profiles().avatar_wrap(4, "other", 1).value(), Bytes{0x41}) << "another user's avatar is untouched";
}

TEST_F(Profiles, TheSameAvatarIdReplacesTheImageAndKeepsOtherWraps) {
  ASSERT_TRUE(store_->profiles().put_avatar(1, "av", "image/png", Bytes{1}, {{2, {0x21}}, {3, {0x31}}}, 100));
  ASSERT_TRUE(store_->profiles().put_avatar(1, "av", "image/webp", Bytes{9}, {{2, {0x22}}}, 200));
  // The image and mime type are the new ones, but the time stays 100, since a second put under the
  // same id keeps the first time.
  EXPECT_EQ(store_->profiles().avatar(1).value(), (AvatarRow{1, "av", "image/webp", {9}, 100}));
  // User 2's wrap takes the new bytes 22 and keeps its time of 100. User 3 was not named in the
  // second put and keeps its row unchanged.
  EXPECT_EQ(joined(rows(conn(), "SELECT to_user, hex(wrapped), created_at FROM avatar_wrap ORDER BY to_user")),
            "2|22|100\n3|31|100\n");
  EXPECT_EQ(store_->profiles().avatar(2).value(), std::nullopt);
}

TEST_F(Profiles, WrapsAreCountedWhetherNewOrReplaced) {
  ASSERT_TRUE(store_->profiles().put_avatar(1, "av", "image/png", Bytes{1}, {{2, {0x21}}}, 100));
  // The result is 2 because one wrap is replaced and one is new. In the rows below, the replaced
  // wrap keeps its created_at of 100 and the new one gets 200.
  EXPECT_EQ(store_->profiles().put_avatar_wraps(1, "av", {{2, {0x22}}, {3, {0x31}}}, 200, WrapWrite::replace).value(),
            2u);
  EXPECT_EQ(joined(rows(conn(), "SELECT to_user, hex(wrapped), created_at FROM avatar_wrap ORDER BY to_user")),
            "2|22|100\n3|31|200\n");
  EXPECT_EQ(store_->profiles().avatar_wrap_count(1, "av").value(), 2u);
  EXPECT_EQ(store_->profiles().avatar_wrap(1, "av", 9).value(), std::nullopt);
}

TEST_F(Profiles, AnAddOnlyWriteKeepsAStoredWrapAndCountsOnlyTheNewOnes) {
  ASSERT_TRUE(store_->profiles().put_avatar(1, "av", "image/png", Bytes{1}, {{2, {0x21}}}, 100));
  // User 2 already has a wrap, so 0x22 is dropped without an error and 0x21 stays; user 3's wrap
  // is the one write counted.
  EXPECT_EQ(store_->profiles().put_avatar_wraps(1, "av", {{2, {0x22}}, {3, {0x31}}}, 200, WrapWrite::add_only).value(),
            1u);
  EXPECT_EQ(joined(rows(conn(), "SELECT to_user, hex(wrapped), created_at FROM avatar_wrap ORDER BY to_user")),
            "2|21|100\n3|31|200\n");
}

TEST_F(Profiles, AFailedAvatarWriteLeavesTheOldAvatar) {
  ASSERT_TRUE(store_->profiles().put_avatar(1, "old", "image/png", Bytes{1}, {{2, {0x21}}}, 100));
  // RAISE(ABORT) undoes just the statement that fails, not earlier ones in the same transaction.
  // The old avatar can therefore survive a half-done write only if the store rolls back the whole
  // transaction.
  ASSERT_TRUE(
      conn().exec("CREATE TRIGGER refuse BEFORE INSERT ON avatar_wrap WHEN NEW.to_user = 666 "
                  "BEGIN SELECT RAISE(ABORT, 'injected failure'); END"));
  // The refused user 666 comes last in the list, after a wrap that would be accepted, so a partial
  // write would show up in the checks below.
  EXPECT_FALSE(store_->profiles().put_avatar(1, "new", "image/gif", Bytes{5}, {{3, {0x31}}, {666, {0}}}, 200));
  EXPECT_EQ(store_->profiles().avatar(1).value(), (AvatarRow{1, "old", "image/png", {1}, 100}));
  EXPECT_EQ(joined(rows(conn(), "SELECT avatar_id, to_user FROM avatar_wrap")), "old|2\n");
  // Adding wraps to an existing avatar is all or nothing as well: the count stays 1, so user 3's
  // wrap was not kept.
  EXPECT_FALSE(store_->profiles().put_avatar_wraps(1, "old", {{3, {0x31}}, {666, {0}}}, 300, WrapWrite::replace));
  EXPECT_EQ(store_->profiles().avatar_wrap_count(1, "old").value(), 1u);
}

TEST_F(Profiles, ABadgeIsIssuedOnceAndKeepsItsFirstTime) {
  EXPECT_TRUE(store_->profiles().issue_badge(1, "og", 100).value());
  // False means that nothing new was issued, which is still a successful call; the later time 200
  // is discarded.
  EXPECT_FALSE(store_->profiles().issue_badge(1, "og", 200).value());
  EXPECT_EQ(store_->profiles().badges_for_user(1).value(), (std::vector<BadgeRow>{{1, "og", 100}}));
  EXPECT_TRUE(store_->profiles().has_badge(1, "og").value());
  EXPECT_FALSE(store_->profiles().has_badge(1, "staff").value());
  EXPECT_TRUE(store_->profiles().revoke_badge(1, "og").value());
  EXPECT_FALSE(store_->profiles().revoke_badge(1, "og").value());
}

TEST_F(Profiles, ALimitedBadgeNeverHasMoreHoldersThanItsLimit) {
  // With a limit of 2, users 1 and 2 fill the places and user 3 is refused until user 1's badge is
  // revoked, so the limit counts current holders and not badges ever issued.
  EXPECT_TRUE(store_->profiles().issue_badge_within(1, "og", 2, 100).value());
  EXPECT_FALSE(store_->profiles().issue_badge_within(1, "og", 2, 110).value()) << "already held";
  EXPECT_TRUE(store_->profiles().issue_badge_within(2, "og", 2, 120).value());
  EXPECT_FALSE(store_->profiles().issue_badge_within(3, "og", 2, 130).value()) << "the limit is reached";
  ASSERT_TRUE(store_->profiles().revoke_badge(1, "og").value());
  EXPECT_TRUE(store_->profiles().issue_badge_within(3, "og", 2, 140).value()) << "a revoked badge frees its place";
  EXPECT_FALSE(store_->profiles().issue_badge_within(4, "staff", 0, 150).value()) << "a limit of 0 issues nothing";
  // SQLite integers are signed 64-bit, so a limit this large does not fit one. It must act as a
  // very high limit and not turn into a negative number that refuses everyone.
  EXPECT_TRUE(store_->profiles().issue_badge_within(4, "staff", UINT64_MAX, 160).value());
  // group_concat promises no order of its own, so the inner query sorts the holders first.
  EXPECT_EQ(one(conn(),
                "SELECT group_concat(user_id) FROM (SELECT user_id FROM badge WHERE badge_id = 'og' "
                "ORDER BY user_id)"),
            "2,3");
}

TEST_F(Profiles, BadgesAreListedByTimeThenId) {
  // These rows go in out of order so that insertion order cannot pass. The two at time 100 are
  // told apart by badge id, which puts email_verified before staff.
  ASSERT_TRUE(store_->profiles().issue_badge(2, "staff", 100));
  ASSERT_TRUE(store_->profiles().issue_badge(2, "email_verified", 100));
  ASSERT_TRUE(store_->profiles().issue_badge(2, "og", 50));
  ASSERT_TRUE(store_->profiles().issue_badge(1, "zz", 300));
  EXPECT_EQ(store_->profiles().badges_for_user(2).value(),
            (std::vector<BadgeRow>{{2, "og", 50}, {2, "email_verified", 100}, {2, "staff", 100}}));
  // Over all users the user id sorts first, so user 1's badge from time 300 comes before user 2's
  // from time 50.
  EXPECT_EQ(store_->profiles().all_badges().value(),
            (std::vector<BadgeRow>{{1, "zz", 300}, {2, "og", 50}, {2, "email_verified", 100}, {2, "staff", 100}}));
}

TEST_F(Profiles, TheRowsOfManyProfilesAreReadTogetherInUserOrder) {
  // The rows below rely on the store numbering these users 1 to 3; the first key byte differs so
  // that no two users share a key.
  for (std::uint8_t k = 1; k <= 3; ++k) {
    const std::array<std::uint8_t, 32> key{k, 0x33};
    ASSERT_TRUE(store_->users().register_user(key, key, "user " + std::to_string(k), 100, 1));
  }
  upsert(3, std::nullopt, 100);
  upsert(1, false, 100, {"og"});
  ASSERT_TRUE(store_->profiles().issue_badge(3, "staff", 20));
  ASSERT_TRUE(store_->profiles().issue_badge(3, "og", 10));
  // User 2 is not asked for below, so this badge must not appear in the result.
  ASSERT_TRUE(store_->profiles().issue_badge(2, "og", 30));
  // Unsorted on purpose, with the unknown id 9 and a repeated 3; the result comes back as 1 then
  // 3.
  const std::uint32_t asked[] = {3, 9, 1, 3};
  auto got = store_->profiles().profile_rows(asked, true);
  ASSERT_TRUE(got) << got.error().report();
  ASSERT_EQ(got->users.size(), 2u) << "an unknown user is left out, a repeated one read once";
  EXPECT_EQ(got->users[0].id, 1u);
  EXPECT_EQ(got->users[1].id, 3u);
  ASSERT_EQ(got->profiles.size(), 2u);
  EXPECT_EQ(got->profiles[0], *store_->profiles().profile(1).value());
  EXPECT_EQ(got->profiles[1], *store_->profiles().profile(3).value());
  EXPECT_EQ(got->badges, (std::vector<BadgeRow>{{3, "og", 10}, {3, "staff", 20}}));
  auto without = store_->profiles().profile_rows(asked, false);
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->badges.empty());
  // An empty list of ids is a successful read with nothing in it, not an error and not a read of
  // all users.
  auto none = store_->profiles().profile_rows({}, true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->users.empty() && none->profiles.empty() && none->badges.empty());
}

}  // namespace
}  // namespace harbek::server
