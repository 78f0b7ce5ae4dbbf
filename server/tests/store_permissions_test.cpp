/*
 * Checks how a member's permissions in a channel follow from roles and overrides, which override
 * writes are refused, and how tiers are expressed through the same overrides. The fixture creates
 * three users and two channels, and the tests rely on the ids that creation order gives them. A
 * mask starts from the base that the roles give and is then changed by the channel's overrides,
 * except for the owner and administrators, who keep every bit. Masks written by tier are read back
 * both as overrides and as member masks, so the two views are held together.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/permissions.h"
#include "store/channels.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/users.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::one;
using Ids = std::vector<std::uint64_t>;
using P = Permission;
using Kind = PermissionRefusal::Kind;

// The kind decides what an override's target is: a role id for 0, a user id for 1.
constexpr std::uint64_t kRole = 0;
constexpr std::uint64_t kMember = 1;

// Users: 1 the owner (tier 4), 2 a member holding role 2, 3 a guest holding no role. Channels 1 and 2.
class Permissions : public testing_support::InMemoryStore {
 protected:
  void SetUp() override {
    InMemoryStore::SetUp();
    for (std::uint8_t i = 1; i <= 3; ++i) {
      std::array<std::uint8_t, 32> k{};
      k.fill(i);
      ASSERT_TRUE(store_->users().register_user(k, k, "u" + std::to_string(i), 100, 1));
    }
    // Only user 2 is given a tier. The three registrations differ only in key and name, so user 1
    // is the owner by having registered first.
    ASSERT_TRUE(store_->roles().assign_tier(2, 2));
    ASSERT_TRUE(store_->channels().create_channel(0, "one", 0, 0, 1, 100, 1));
    ASSERT_TRUE(store_->channels().create_channel(0, "two", 0, 1, 1, 100, 1));
  }
  std::uint64_t mask(std::uint64_t channel, std::uint32_t user) {
    auto m = store_->permissions().member_mask(channel, user);
    EXPECT_TRUE(m) << m.error().report();
    // A value no test expects, so a failed read cannot pass a comparison.
    return m ? *m : 0xdead;
  }
  // Answers the new role's id. The roles share the name "r", so tests tell them apart by id alone.
  std::uint64_t role(std::uint64_t perms) { return store_->roles().create_role("r", 0, false, false, perms).value(); }
  void override_(std::uint64_t channel, std::uint64_t kind, std::uint64_t target, std::uint64_t allow,
                 std::uint64_t deny) {
    auto r = store_->permissions().set_channel_override(channel, kind, target, allow, deny);
    ASSERT_TRUE(r) << to_error(r.error()).report();
  }
};

TEST_F(Permissions, TheOwnerAndAdministratorsGetEveryBitEverywhere) {
  // Takes every bit from @everyone in channel 1, which the owner must not feel.
  override_(1, kRole, 1, 0, P::ALL);
  // The second field marks the owner; an administrator below has the same full mask with false
  // there.
  EXPECT_EQ(store_->permissions().base_mask(1).value(), (BaseMask{P::ALL, true}));
  EXPECT_EQ(mask(1, 1), P::ALL);

  ASSERT_TRUE(store_->roles().set_member_roles(3, Ids{role(P::ADMINISTRATOR)}));
  override_(1, kMember, 3, 0, P::VIEW_CHANNELS);
  EXPECT_EQ(store_->permissions().base_mask(3).value(), (BaseMask{P::ALL, false}));
  EXPECT_EQ(mask(1, 3), P::ALL) << "no override takes a bit from an administrator";
}

TEST_F(Permissions, OverridesApplyEveryoneThenHeldRolesThenTheMember) {
  EXPECT_EQ(mask(1, 2), 31u) << "no overrides: the base mask";
  EXPECT_EQ(store_->permissions().base_mask(2).value(), (BaseMask{31, false}));

  override_(1, kRole, 1, 0, P::SEND_MESSAGES);
  override_(1, kRole, 2, P::SEND_MESSAGES, 0);
  EXPECT_EQ(mask(1, 2), 31u) << "the Member role gives back what @everyone took";
  // User 3 does not hold role 2, so the bit taken from @everyone stays taken.
  EXPECT_EQ(mask(1, 3), 31u & ~P::SEND_MESSAGES);
  EXPECT_EQ(mask(2, 3), 31u) << "another channel is untouched";

  // Two held roles disagree: the allow wins whatever their order.
  const std::uint64_t loud = role(0);
  // Both roles carry no permissions of their own, so a change in the mask can come only from the
  // overrides.
  const std::uint64_t quiet = role(0);
  ASSERT_TRUE(store_->roles().set_member_roles(3, Ids{loud, quiet}));
  override_(2, kRole, quiet, 0, P::SPEAK);
  override_(2, kRole, loud, P::SPEAK | P::MANAGE_MESSAGES, 0);
  // SPEAK is among the low five bits that make up 31. Applying the two roles one after the other
  // could lose it, depending on their order, so what held roles deny has to come off before what
  // they allow goes on.
  EXPECT_EQ(mask(2, 3), 31u | P::MANAGE_MESSAGES);

  // The member's own override comes last.
  override_(2, kMember, 3, 0, P::VIEW_CHANNELS);
  EXPECT_EQ(mask(2, 3), (31u | P::MANAGE_MESSAGES) & ~P::VIEW_CHANNELS);

  // Overrides of a role not held, or of another member, change nothing.
  override_(2, kRole, role(0), P::BAN_MEMBERS, 0);
  override_(2, kMember, 2, P::BAN_MEMBERS, 0);
  EXPECT_EQ(mask(2, 3), (31u | P::MANAGE_MESSAGES) & ~P::VIEW_CHANNELS);
}

TEST_F(Permissions, AnUnknownUserGetsEveryoneAndOverridesNamingIt) {
  ASSERT_TRUE(store_->roles().update_role(1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0x40003 & P::ALL));
  // The bit 0x40000 is outside ALL and was masked off above, which leaves 0x3: view channels and
  // send messages.
  EXPECT_EQ(store_->permissions().base_mask(99).value(), (BaseMask{0x3, false}));
  override_(1, kRole, 1, P::SPEAK, 0);
  // Written no more for an id no one holds, as by an older build.
  ASSERT_TRUE(conn().exec("INSERT INTO channel_overrides (channel, kind, target, allow, deny) VALUES (1, 1, 99, " +
                          std::to_string(P::KICK_MEMBERS) + ", " + std::to_string(P::VIEW_CHANNELS) + ")"));
  // From the base 0x3, the @everyone override adds speaking; the member override then takes
  // viewing and adds kicking. Sending, speaking and kicking remain.
  EXPECT_EQ(mask(1, 99), P::SEND_MESSAGES | P::SPEAK | P::KICK_MEMBERS);
  // An unknown user answers tier 0 and is not an error.
  EXPECT_EQ(store_->permissions().refresh_tier(99).value(), 0u);
}

TEST_F(Permissions, OverrideWritesAreCheckedInOrder) {
  // Several cases break more than one rule, and the refusal shows which is checked first: unknown
  // bits, then a bit both allowed and denied, then the kind, then the channel, then the target.
  // The target is checked even when allow and deny are both 0. The accepted cases at the end leave
  // the rows read back below.
  const struct {
    std::uint64_t channel, kind, target, allow, deny;
    std::optional<PermissionRefusal> refusal;
  } cases[] = {
      {999, 2, 1, 0x40000, 0, PermissionRefusal{Kind::UnknownOverrideBits}},
      {999, 2, 1, 0, 0x80000, PermissionRefusal{Kind::UnknownOverrideBits}},
      {999, 2, 1, 0x3, 0x2, PermissionRefusal{Kind::AllowAndDeny}},
      {999, 2, 1, 0x1, 0x2, PermissionRefusal{Kind::UnknownOverrideKind, 2}},
      {999, 0, 1, 0x1, 0x2, PermissionRefusal{Kind::NoSuchChannel, 999}},
      {1, 0, 42, 0x1, 0x2, PermissionRefusal{Kind::NoSuchRole, 42}},
      {999, 1, 4242, 0x1, 0x2, PermissionRefusal{Kind::NoSuchChannel, 999}},
      {1, 1, 4242, 0x1, 0x2, PermissionRefusal{Kind::NoSuchUser, 4242}},
      {1, 1, 4242, 0, 0, PermissionRefusal{Kind::NoSuchUser, 4242}},
      {1, 1, 3, 0x1, 0x2, std::nullopt},
      {1, 0, 1, 0x1, 0x2, std::nullopt},
      {1, 0, 1, 0x4, 0, std::nullopt},
      {2, 0, 3, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = store_->permissions().set_channel_override(c.channel, c.kind, c.target, c.allow, c.deny);
    EXPECT_EQ(r.has_value(), !c.refusal) << "channel " << c.channel << " kind " << c.kind << " target " << c.target;
    EXPECT_EQ(refusal_of(r), c.refusal) << "channel " << c.channel << " kind " << c.kind << " target " << c.target;
  }
  // Role 1 was written twice in channel 1, first as 0x1 and 0x2, then as 0x4 and 0. Only the
  // second is left, so a write replaces an override instead of merging into it.
  EXPECT_EQ(store_->permissions().channel_overrides(1).value(),
            (std::vector<OverrideRecord>{{kRole, 1, 0x4, 0}, {kMember, 3, 0x1, 0x2}}));
  override_(1, kMember, 3, 0, 0);
  EXPECT_EQ(store_->permissions().channel_overrides(1).value(), (std::vector<OverrideRecord>{{kRole, 1, 0x4, 0}}))
      << "allow and deny 0 delete the override";
  EXPECT_TRUE(store_->permissions().channel_overrides(2).value().empty());
}

TEST_F(Permissions, ATierMaskIsStoredAsOverridesOfTheBuiltInRoles) {
  ASSERT_TRUE(store_->roles().set_member_roles(3, Ids{3}));
  ASSERT_TRUE(store_->roles().set_role(3, 3));
  ASSERT_TRUE(store_->permissions().set_channel_perm(1, 2, 0x7));
  // Writing one tier's mask gives all three built-in roles an override, with the mask as allow and
  // the rest of ALL as deny. For role 3, 0x1ffff leaves only the administrator bit to deny.
  EXPECT_EQ(
      store_->permissions().channel_overrides(1).value(),
      (std::vector<OverrideRecord>{
          {kRole, 1, 31, P::ALL & ~31u}, {kRole, 2, 0x7, P::ALL & ~0x7u}, {kRole, 3, 0x1ffff, P::ADMINISTRATOR}}));
  // Tier 4 has no override of its own and still reads as every bit.
  const std::array<std::uint64_t, 4> expected{31, 0x7, 0x1ffff, P::ALL};
  for (std::uint64_t tier = 1; tier <= 4; ++tier) {
    EXPECT_EQ(store_->permissions().tier_mask(1, tier).value(), expected[tier - 1]) << "tier " << tier;
    EXPECT_EQ(store_->permissions().effective_perms(1, tier).value(), expected[tier - 1]) << "tier " << tier;
  }
  EXPECT_EQ(store_->permissions().tier_mask(1, 9).value(), 31u) << "an unknown tier reads like a guest";
  std::array<std::uint8_t, 32> k{};
  k.fill(4);
  ASSERT_EQ(store_->users().register_user(k, k, "u4", 100, 1).value().id, 4u);
  // @everyone first sets the mask to 31; role 2 then denies everything outside 0x7, which leaves
  // 0x7.
  EXPECT_EQ(mask(1, 2), 0x7u) << "holding role 2";
  EXPECT_EQ(mask(1, 3), 0x1ffffu) << "holding role 3";
  EXPECT_EQ(mask(1, 4), 31u) << "holding neither";

  ASSERT_TRUE(store_->permissions().set_channel_perm(1, 1, 0x1));
  EXPECT_EQ(store_->permissions().tier_mask(1, 1).value(), 0x1u);
  // Role 2's allow and deny together cover every known bit, so a change to @everyone's override
  // does not show through it.
  EXPECT_EQ(store_->permissions().tier_mask(1, 2).value(), 0x7u) << "the other tiers keep their masks";

  // Tiers 0 and 5 lie outside the range 1 to 4; tier 4 is a real tier but its mask cannot be
  // changed, so it has a refusal of its own.
  const struct {
    std::uint64_t tier, mask;
    PermissionRefusal refusal;
  } refusals[] = {
      {2, 0x40000, {Kind::UnknownMaskBits, 0x40000}},
      {0, 1, {Kind::NotATier, 0}},
      {5, 1, {Kind::NotATier, 5}},
      {4, 1, {Kind::OwnerTier}},
  };
  for (const auto& c : refusals) {
    auto r = store_->permissions().set_channel_perm(1, c.tier, c.mask);
    ASSERT_FALSE(r) << "tier " << c.tier;
    EXPECT_EQ(refusal_of(r), c.refusal) << "tier " << c.tier;
  }
  auto missing = store_->permissions().set_channel_perm(999, 2, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(refusal_of(missing), (PermissionRefusal{Kind::NoSuchChannel, 999}));
}

TEST(PermissionRefusalText, IsTheTextAnOperatorSees) {
  // The texts are compared whole, so rewording one breaks this test. Numbers are printed in
  // decimal: 0x40000 appears as 262144.
  const struct {
    PermissionRefusal refusal;
    std::string text;
  } cases[] = {
      {{Kind::BuiltInRole, 2}, "role 2 is built in and cannot be deleted"},
      {{Kind::NoSuchRole, 7}, "role 7 does not exist"},
      {{Kind::NoSuchChannel, 999}, "channel 999 does not exist"},
      {{Kind::NoSuchUser, 6}, "no user with id 6"},
      {{Kind::UnknownMaskBits, 0x40000}, "permission mask 262144 carries a bit this build does not know"},
      {{Kind::UnknownOverrideBits}, "an override carries a bit this build does not know"},
      {{Kind::AllowAndDeny}, "an override cannot allow and deny the same bit"},
      {{Kind::UnknownOverrideKind, 2}, "override kind 2 is not one this build knows"},
      {{Kind::NotATier, 5}, "tier 5 is not a role"},
      {{Kind::OwnerTier}, "the owner tier is not editable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_error(PermissionError(c.refusal)).message(), c.text);
  }
}

TEST_F(Permissions, RefreshingATierFollowsTheRolesPermissions) {
  const std::uint64_t moderator = role(0xd840);
  // Lacks a single bit of the moderator set, which is enough to lose tier 3.
  const std::uint64_t almost = role(0xd840 & ~P::KICK_MEMBERS);
  const std::uint64_t admin = role(P::ADMINISTRATOR);
  // Tiers 2 and 3 follow the roles: the full moderator set or administrator gives 3, anything less
  // gives 2. Tier 1 stays 1 even with an administrator role, and tier 4 stays 4 with no roles at
  // all.
  const struct {
    std::uint64_t stored;
    Ids roles;
    std::uint64_t expected;
  } cases[] = {
      {2, {moderator}, 3}, {3, {almost}, 2}, {2, {admin}, 3}, {1, {admin}, 1}, {3, {}, 2}, {4, {}, 4},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->roles().set_role(3, c.stored));
    // Replaces the roles left by the previous case, so an empty list really leaves the user with
    // none.
    ASSERT_TRUE(store_->roles().set_member_roles(3, c.roles));
    EXPECT_EQ(store_->permissions().refresh_tier(3).value(), c.expected) << "stored tier " << c.stored;
    // The refreshed tier must also be written to the user's row, not just answered.
    EXPECT_EQ(one(conn(), "SELECT role FROM users WHERE id = 3"), std::to_string(c.expected));
  }
}

TEST_F(Permissions, ChannelForUserCarriesTheMemberMask) {
  // An override for user 3 alone, so the mask below is right only if it was computed for that
  // member and not for @everyone.
  override_(2, kMember, 3, 0, P::SPEAK);
  auto found = store_->permissions().channel_for_user(2, 3).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->channel.name, "two");
  EXPECT_EQ(found->mask, 31u & ~P::SPEAK);
  // An unknown channel succeeds with nothing in it; value() would throw or abort on an error.
  EXPECT_EQ(store_->permissions().channel_for_user(77, 3).value(), std::nullopt);
}

TEST_F(Permissions, MaskNamesAreForSingleKnownBits) {
  // Besides the named bits, this covers no bit at all, two known bits together (0x3) and a single
  // bit outside the known ones (0x40000); those three share the name "unknown".
  const struct {
    std::uint64_t mask;
    std::string_view name;
  } cases[] = {
      {0x1, "view channels"},     {0x80, "share screen"}, {0x10000, "view the audit log"},
      {0x20000, "administrator"}, {0, "unknown"},         {0x3, "unknown"},
      {0x40000, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P::name(c.mask), c.name) << c.mask;
  }
}

}  // namespace
}  // namespace harbek::server
