/*
 * Checks how the store keeps roles: the built-in ones, their order, their colours, who holds them,
 * and how a user's tier maps to them. Calls go through store_->roles(), with store_->permissions()
 * used to give a role channel overrides, and raw SQL plants rows that the normal calls would not
 * write. Refusals are compared by kind and by the value that caused them. Custom ids start at 4 in
 * a new store, so several expected lists depend on the order in which roles are created.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "state/permissions.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::joined;
using testing_support::one;
using testing_support::rows;

using Ids = std::vector<std::uint64_t>;

class Roles : public testing_support::InMemoryStore {
 protected:
  // Writes id@position for each role in the order list_roles gives, which is highest position
  // first and, where positions are equal, lower id first. A space follows the last entry too, so
  // the expected texts end in one.
  std::string positions() {
    std::string out;
    const auto listed = store_->roles().list_roles().value();
    for (const auto& r : listed) {
      out += std::to_string(r.id) + "@" + std::to_string(r.position) + " ";
    }
    return out;
  }
};

TEST_F(Roles, BuiltInRolesAndCreation) {
  auto roles = store_->roles().list_roles().value();
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0], (RoleRecord{3, "Admin", 0, 2, true, false, 0x1ffff}));
  EXPECT_EQ(roles[1], (RoleRecord{2, "Member", 0, 1, true, false, 31}));
  EXPECT_EQ(roles[2], (RoleRecord{1, "@everyone", 0, 0, false, false, 31}));

  // A new role goes on top: Admin is at position 2, so this one gets 3.
  EXPECT_EQ(store_->roles().create_role("mods", 0xff0000, true, true, 0x800).value(), 4u);
  EXPECT_EQ(store_->roles().role_by_id(4).value(), (RoleRecord{4, "mods", 0xff0000, 3, true, true, 0x800}));
  ASSERT_TRUE(store_->roles().delete_role(4));
  EXPECT_EQ(store_->roles().create_role("again", 0, false, false, 0).value(), 5u)
      << "a deleted role's id is not reused";
  EXPECT_EQ(store_->roles().role_by_id(4).value(), std::nullopt);

  // The mask is a single bit above those in Admin's 0x1ffff. The refusal hands back the mask as
  // given, so 0x40001 below is reported whole and not cut down to the unknown bit.
  auto bad = store_->roles().create_role("x", 0, false, false, 0x40000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(refusal_of(bad), (PermissionRefusal{PermissionRefusal::Kind::UnknownMaskBits, 0x40000}));
  auto bad_update = store_->roles().update_role(5, "renamed", std::nullopt, std::nullopt, std::nullopt, 0x40001);
  ASSERT_FALSE(bad_update);
  EXPECT_EQ(refusal_of(bad_update), (PermissionRefusal{PermissionRefusal::Kind::UnknownMaskBits, 0x40001}));
  EXPECT_EQ(store_->roles().role_by_id(5).value()->name, "again") << "refused before anything is written";
}

TEST_F(Roles, UpdatesAndTheTierColoursOfBuiltInRoles) {
  // A colour set on built-in role 2 is also written as the colour of tier 2, which is why
  // role_colours lists it.
  ASSERT_TRUE(store_->roles().update_role(2, "Members", 4, false, true, 7));
  EXPECT_EQ(store_->roles().role_by_id(2).value(), (RoleRecord{2, "Members", 4, 1, false, true, 7}));
  EXPECT_EQ(store_->roles().role_colours().value(), (std::vector<RoleColourRow>{{2, 4}}));
  // Colour 0 means none: the tier entry is removed instead of being stored as 0. The nullopt
  // arguments leave their fields as they are.
  ASSERT_TRUE(store_->roles().update_role(2, std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(store_->roles().role_by_id(2).value()->colour, 0u);
  EXPECT_TRUE(store_->roles().role_colours().value().empty());

  const std::uint64_t custom = store_->roles().create_role("c", 0, false, false, 0).value();
  ASSERT_TRUE(store_->roles().update_role(custom, std::nullopt, 9, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(store_->roles().role_by_id(custom).value()->colour, 9u);
  EXPECT_TRUE(store_->roles().role_colours().value().empty()) << "a custom role's colour is its own";

  ASSERT_TRUE(store_->roles().set_role_colour(4, 0x123));
  // The first argument is a tier, and a second write for the same tier replaces the first, so 6 is
  // what remains.
  ASSERT_TRUE(store_->roles().set_role_colour(1, 5));
  ASSERT_TRUE(store_->roles().set_role_colour(1, 6));
  EXPECT_EQ(store_->roles().role_colours().value(), (std::vector<RoleColourRow>{{1, 6}, {4, 0x123}}));
  EXPECT_EQ(store_->roles().role_by_id(1).value()->colour, 0u) << "a tier colour leaves the role alone";
  ASSERT_TRUE(store_->roles().set_role_colour(4, 0));
  EXPECT_EQ(store_->roles().role_colours().value(), (std::vector<RoleColourRow>{{1, 6}}));
}

TEST_F(Roles, DeletionRefusesBuiltInsAndTakesHoldingsAndOverrides) {
  // Id 0 is refused in the same way as the three real built-in roles, whereas the unknown id 99 at
  // the end succeeds and does nothing.
  for (std::uint64_t id : {0, 1, 2, 3}) {
    auto r = store_->roles().delete_role(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(refusal_of(r), (PermissionRefusal{PermissionRefusal::Kind::BuiltInRole, id}));
  }
  const std::uint64_t custom = store_->roles().create_role("c", 0, false, false, 0).value();
  ASSERT_TRUE(conn().exec("INSERT INTO channels (id, kind, name) VALUES (1, 0, 'a'), (2, 0, 'b')"));
  ASSERT_TRUE(store_->roles().set_member_roles(9, Ids{custom, 2}));
  // Kind 0 marks an override for a role and kind 1 one for a member. Deleting the role must match
  // on kind as well as number, or it would also take the planted member row.
  ASSERT_TRUE(store_->permissions().set_channel_override(1, 0, custom, 1, 0));
  ASSERT_TRUE(store_->permissions().set_channel_override(2, 0, custom, 0, 1));
  // A member override on an id that happens to be the role's number; planted, as no user holds the id.
  ASSERT_TRUE(conn().exec("INSERT INTO channel_overrides (channel, kind, target, allow, deny) VALUES (2, 1, " +
                          std::to_string(custom) + ", 0, 1)"));
  ASSERT_TRUE(store_->roles().delete_role(custom));
  EXPECT_EQ(store_->roles().member_roles(9).value(), Ids{2});
  EXPECT_EQ(joined(rows(conn(), "SELECT channel, kind, target FROM channel_overrides")), "2|1|4\n")
      << "a member override with the same number stays";
  EXPECT_TRUE(store_->roles().delete_role(99)) << "a missing role is no error";
}

TEST_F(Roles, ReorderingGivesPositionsTopDownAndPutsEveryoneLast) {
  ASSERT_EQ(store_->roles().create_role("four", 0, false, false, 0).value(), 4u);              // position 3
  const std::uint64_t five = store_->roles().create_role("five", 0, false, false, 0).value();  // position 4
  ASSERT_EQ(five, 5u);
  // Without role 1 the list has three entries, so 5, 3 and 2 get positions 3, 2 and 1, while role
  // 1 is set to 0 wherever it stands. Role 4 now shares position 3 with role 5 and is listed first
  // by its lower id.
  ASSERT_TRUE(store_->roles().reorder_roles(Ids{5, 1, 3, 2}));
  EXPECT_EQ(positions(), "4@3 5@3 3@2 2@1 1@0 ") << "role 4 was left out and keeps its position";

  ASSERT_TRUE(store_->roles().reorder_roles(Ids{2, 99, 3, 2, 1}));
  // Entries other than 1: 2, 99, 3, 2 get 4, 3, 2, 1; the repeated 2 ends with the lower one.
  EXPECT_EQ(positions(), "4@3 5@3 3@2 2@1 1@0 ");
  // Three entries again: 3 gets 3, the unknown 99 uses up 2, and 2 gets 1.
  ASSERT_TRUE(store_->roles().reorder_roles(Ids{3, 99, 2}));
  EXPECT_EQ(positions(), "3@3 4@3 5@3 2@1 1@0 ") << "an unknown id still uses up its position";

  // Moves @everyone away from 0 first, as the reset by the empty list could not be seen otherwise.
  ASSERT_TRUE(conn().exec("UPDATE roles SET position = 7 WHERE id = 1"));
  ASSERT_TRUE(store_->roles().reorder_roles(Ids{}));
  EXPECT_EQ(positions(), "3@3 4@3 5@3 2@1 1@0 ") << "an empty list only resets @everyone";
}

TEST_F(Roles, MemberRoleSetsAreReplacedWholeOrNotAtAll) {
  const std::uint64_t custom = store_->roles().create_role("c", 0, false, false, 0).value();  // position 3
  // A role given twice is stored once and is not an error.
  ASSERT_TRUE(store_->roles().set_member_roles(5, Ids{2, 2}));
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM member_roles WHERE user = 5"), "1");

  // Role 3 is valid and stands before the missing 7, so it would show up below if the set were
  // written piece by piece.
  auto r = store_->roles().set_member_roles(5, Ids{1, 3, 2, 2, 7});
  ASSERT_FALSE(r);
  EXPECT_EQ(refusal_of(r), (PermissionRefusal{PermissionRefusal::Kind::NoSuchRole, 7}));
  EXPECT_EQ(store_->roles().member_roles(5).value(), Ids{2}) << "the previous set stays whole";

  // Planted by hand: user 5 now has roles 1, 2 and 77, of which 77 does not exist. Setting custom
  // and 3 removes 2 and 77 but leaves 1.
  ASSERT_TRUE(conn().exec("INSERT INTO member_roles VALUES (5, 1), (6, 3), (5, 77)"));
  ASSERT_TRUE(store_->roles().set_member_roles(5, Ids{custom, 3}));
  EXPECT_EQ(store_->roles().member_roles(5).value(), (Ids{1, 3, custom}))
      << "lowest position first; the role-1 row stays, the row of a missing role goes";
  ASSERT_TRUE(store_->roles().set_member_roles(5, Ids{}));
  EXPECT_EQ(store_->roles().member_roles(5).value(), Ids{1});

  // User 5 lost role 3 through the empty set, so user 6's planted row is the one left.
  EXPECT_EQ(store_->roles().role_members(3).value(), std::vector<std::uint32_t>{6});
  EXPECT_EQ(store_->roles().all_member_roles().value(), (std::vector<MemberRoleRow>{{5, 1}, {6, 3}}));
}

TEST_F(Roles, AssigningATierWritesItAndItsBuiltInRole) {
  ASSERT_TRUE(
      conn().exec("INSERT INTO users (id, ed25519, x25519, display_name) VALUES (1, zeroblob(32), zeroblob(32), 'u');"
                  "INSERT INTO member_roles VALUES (1, 1), (1, 2)"));
  // The cases run in turn on the same user, so each starts from the roles the last one left. Tiers
  // 4 and 3 both give role 3, and going from 4 to 2 must take role 3 away again. Tier 9 has no
  // built-in role, yet the number is still stored in users.role.
  const struct {
    std::uint64_t tier;
    std::string roles;
  } cases[] = {{4, "1,3"}, {2, "1,2"}, {3, "1,3"}, {1, "1"}, {9, "1"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->roles().assign_tier(1, c.tier));
    EXPECT_EQ(one(conn(), "SELECT role FROM users WHERE id = 1"), std::to_string(c.tier));
    EXPECT_EQ(
        one(conn(), "SELECT group_concat(role) FROM (SELECT role FROM member_roles WHERE user = 1 ORDER BY role)"),
        c.roles)
        << "tier " << c.tier;
  }
}

}  // namespace
}  // namespace harbek::server
