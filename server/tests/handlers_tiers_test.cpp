#include "handlers/tiers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handlers_roles_support.h"

namespace harbek::server {
namespace {

namespace role = core::limits::role;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::Person;
using testing_support::RoleWorld;
using testing_support::run_awaitable;
using testing_support::SessionSetup;

constexpr auto kRoleKind = OverrideKind::role;
constexpr std::uint64_t kView = Permission::VIEW_CHANNELS;
constexpr std::uint64_t kSpeak = Permission::SPEAK;

std::vector<std::uint64_t> key_epochs_of(const testing_support::Drained& got, std::uint64_t channel) {
  std::vector<std::uint64_t> out;
  for (const auto& blob : frames_of<core::KeyBlobMsg>(got)) {
    if (blob.key.channel == channel) {
      out.push_back(blob.key.epoch);
    }
  }
  return out;
}

// An owner, alice (the one whose tier changes) and bob, both members, and:
//   lobby  text, seen by everyone
//   staff  text, hidden from @everyone and shown to Admin; custodian epoch 1
//   stage  voice, where @everyone may not speak and Member may
class ApplyRole : public RoleWorld {
 protected:
  void SetUp() override {
    owner_ = add_person(1, role::superadmin);
    alice_ = add_person(2, role::member);
    bob_ = add_person(3, role::member);
    lobby_ = add_channel(ChannelKind::text, "lobby");
    staff_ = add_channel(ChannelKind::text, "staff");
    stage_ = add_channel(ChannelKind::voice, "stage");
    testing_support::set_override(store(), staff_, kRoleKind, kEveryoneRoleId, 0, kView);
    testing_support::set_override(store(), staff_, kRoleKind, kAdminRoleId, kView, 0);
    testing_support::set_override(store(), stage_, kRoleKind, kEveryoneRoleId, 0, kSpeak);
    testing_support::set_override(store(), stage_, kRoleKind, kMemberRoleId, kSpeak, 0);
    mint(staff_, 1);
    reload();
  }

  Result<void> apply(const Person& p, std::uint64_t tier) {
    return run_awaitable(handlers::apply_role(state(), p.id, tier, share_recorder()));
  }

  Person owner_, alice_, bob_;
  std::uint64_t lobby_ = 0, staff_ = 0, stage_ = 0;
};

TEST_F(ApplyRole, gives_the_tier_with_its_built_in_role_in_place_of_every_role_held) {
  const std::uint64_t custom = testing_support::add_role(store(), "custom", 0);
  struct Case {
    std::uint64_t tier;
    std::vector<std::uint64_t> roles;
  };
  const Case cases[] = {
      {role::guest, {}},
      {role::member, {kMemberRoleId}},
      {role::admin, {kAdminRoleId}},
      {role::superadmin, {kAdminRoleId}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tier " + std::to_string(c.tier));
    ASSERT_TRUE(store().assign_tier(alice_.id, role::member));
    hold(alice_, {kMemberRoleId, custom});
    reload();
    auto watcher = connect(bob_);

    ASSERT_TRUE(apply(alice_, c.tier));
    EXPECT_EQ(tier_of(alice_), c.tier);
    EXPECT_EQ(roles_of(alice_), c.roles) << "custom roles go too";
    EXPECT_EQ(frames_of<core::MemberRoles>(drain(*watcher)),
              (std::vector<core::MemberRoles>{{alice_.id, c.roles, c.tier}}));
    EXPECT_EQ(state().base_mask(alice_.id) == Permission::ALL, c.tier == role::superadmin)
        << "the permission view follows at once";
    run_awaitable(state().remove_session(watcher->id()));
  }
}

TEST_F(ApplyRole, hands_keys_of_channels_that_came_into_view_and_rotates_those_that_went) {
  auto own = connect(alice_);
  auto owner = connect(owner_);

  ASSERT_TRUE(apply(alice_, role::admin));
  EXPECT_EQ(key_epochs_of(drain(*own), staff_), (std::vector<std::uint64_t>{1})) << "staff came into view";
  EXPECT_TRUE(key_epochs_of(drain(*owner), staff_).empty()) << "nothing changed for the owner";
  EXPECT_EQ(channel_epoch(staff_), 1u);

  ASSERT_TRUE(apply(alice_, role::guest));
  EXPECT_EQ(channel_epoch(staff_), 2u) << "staff went out of view: a new epoch without alice";
  EXPECT_TRUE(key_epochs_of(drain(*own), staff_).empty());
  EXPECT_EQ(key_epochs_of(drain(*owner), staff_), (std::vector<std::uint64_t>{2}));
}

TEST_F(ApplyRole, ends_the_share_of_a_session_that_no_longer_may_speak_where_it_is) {
  const std::uint64_t speaker = testing_support::add_role(store(), "speaker", 0);
  testing_support::set_override(store(), stage_, kRoleKind, speaker, kSpeak, 0);
  struct Case {
    const char* what;
    std::uint64_t from_tier;
    std::vector<std::uint64_t> held;
    std::uint64_t to_tier;
    std::uint16_t voice;
    bool admin_session;
    bool ended;
  };
  const auto stage = static_cast<std::uint16_t>(stage_);
  const Case cases[] = {
      {"member to guest loses speak", role::member, {kMemberRoleId}, role::guest, stage, false, true},
      {"an admin session keeps its share", role::member, {kMemberRoleId}, role::guest, stage, true, false},
      {"guest to member gains speak", role::guest, {}, role::member, stage, false, false},
      {"not in voice", role::member, {kMemberRoleId}, role::guest, 0, false, false},
      // The tier is the same, but the role that gave speak is replaced.
      {"the same tier again loses a custom role", role::guest, {speaker}, role::guest, stage, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(store().set_role(alice_.id, c.from_tier));
    hold(alice_, c.held);
    reload();
    ended_.clear();
    auto own = connect(alice_, SessionSetup{.voice_channel = c.voice, .admin = c.admin_session});

    ASSERT_TRUE(apply(alice_, c.to_tier));
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected =
        c.ended ? std::vector<std::pair<std::uint64_t, std::uint32_t>>{{stage_, alice_.id}}
                : std::vector<std::pair<std::uint64_t, std::uint32_t>>{};
    EXPECT_EQ(ended_, expected);
    EXPECT_TRUE(frames_of<core::Error>(drain(*own)).empty()) << "the user's session is never refused";
    run_awaitable(state().remove_session(own->id()));
  }
}

TEST_F(ApplyRole, leaves_an_unknown_user_alone) {
  auto watcher = connect(bob_);
  ASSERT_TRUE(run_awaitable(handlers::apply_role(state(), 4242, role::admin, share_recorder())));
  EXPECT_TRUE(store().member_roles(4242).value().empty()) << "no role rows for nobody";
  EXPECT_TRUE(drain(*watcher).frames.empty());
}

TEST_F(ApplyRole, a_store_failure_is_an_error_before_anything_is_written) {
  testing_support::break_table(h_, "channels");
  EXPECT_FALSE(apply(alice_, role::admin));
  EXPECT_EQ(tier_of(alice_), role::member);
  EXPECT_EQ(roles_of(alice_), (std::vector<std::uint64_t>{kMemberRoleId}));
}

}  // namespace
}  // namespace harbek::server
