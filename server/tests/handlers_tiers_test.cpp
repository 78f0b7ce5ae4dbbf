/*
 * Exercises the handlers that change a user's tier, a channel's mask for a tier, and a channel's
 * override for a role or member. Each fixture seeds people, channels and overrides in the store,
 * then reloads the state so its permission view matches. A test connects sessions, runs one
 * handler to its end and reads back what followed: frames drained from the sessions, tiers and
 * roles in the store, key epochs, ended shares and audit rows. Draining consumes frames, so each
 * check sees what was sent since the last drain. The racing tests let an erasure or delete land
 * between a handler's store calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel_end_support.h"
#include "handlers/tiers.h"
#include "handlers_roles_support.h"
#include "log.h"
#include "state/permission_view.h"
#include "state/permissions.h"
#include "store/dm.h"
#include "store/erasure.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/users.h"

namespace harbek::server {
namespace {

namespace role = core::limits::role;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::key_epochs;
using testing_support::Person;
using testing_support::RoleWorld;
using testing_support::run_awaitable;
using testing_support::SentErrors;
using testing_support::SessionSetup;

constexpr auto kRoleKind = OverrideKind::role;
constexpr std::uint64_t kView = Permission::VIEW_CHANNELS;
constexpr std::uint64_t kSpeak = Permission::SPEAK;

// An owner, alice (the one whose tier changes) and bob, both members, and:
//   lobby  text, seen by everyone
//   staff  text, hidden from @everyone and shown to Admin; custodian epoch 1
//   stage  voice, where @everyone may not speak and Member may
class ApplyRole : public RoleWorld {
 protected:
  // Seeds the store first and reloads last. Tests that write more to the store afterwards reload
  // again before they act, since the handlers judge by the loaded permission view as well as by
  // the rows.
  void SetUp() override {
    owner_ = add_person(1, role::superadmin);
    alice_ = add_person(2, role::member);
    bob_ = add_person(3, role::member);
    lobby_ = add_channel(ChannelKind::text, "lobby");
    staff_ = add_channel(ChannelKind::text, "staff");
    stage_ = add_channel(ChannelKind::voice, "stage");
    // The last two arguments are allow, then deny. On staff, @everyone gets allow 0 and deny
    // kView, which hides it, while Admin gets allow kView and deny 0, which shows it again to its
    // holders. The pair on stage does the same for kSpeak with Member.
    testing_support::set_override(store(), staff_, kRoleKind, kEveryoneRoleId, 0, kView);
    testing_support::set_override(store(), staff_, kRoleKind, kAdminRoleId, kView, 0);
    testing_support::set_override(store(), stage_, kRoleKind, kEveryoneRoleId, 0, kSpeak);
    testing_support::set_override(store(), stage_, kRoleKind, kMemberRoleId, kSpeak, 0);
    mint(staff_, 1);
    reload();
  }

  // Passes the user's key along with the id. An id can be taken over by a newcomer once its user
  // is erased, so the id alone does not say whom the change was meant for; the key does.
  Result<void> apply(const Person& p, std::uint64_t tier) {
    return run_awaitable(handlers::apply_role(state(), p.id, p.ed25519(), tier, share_recorder()));
  }

  Person owner_, alice_, bob_;
  std::uint64_t lobby_ = 0, staff_ = 0, stage_ = 0;
};

// Each case starts from the same state, a member holding Member and a custom role, so whatever the
// target tier, there is a role that has to go.
TEST_F(ApplyRole, gives_the_tier_with_its_built_in_role_in_place_of_every_role_held) {
  const std::uint64_t custom = testing_support::add_role(store(), "custom", 0);
  struct Case {
    std::uint64_t tier;
    std::vector<std::uint64_t> roles;
  };
  // Guest has no built-in role beyond @everyone, so its list is empty. Admin and superadmin both
  // end up with Admin alone; the tier number is what tells those two apart, which is why the frame
  // carries it beside the roles.
  const Case cases[] = {
      {role::guest, {}},
      {role::member, {kMemberRoleId}},
      {role::admin, {kAdminRoleId}},
      {role::superadmin, {kAdminRoleId}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tier " + std::to_string(c.tier));
    // Puts alice back to member, as the case before left her at its own tier. The roles are then
    // set by hand, and the reload brings both into the permission view before the change runs.
    ASSERT_TRUE(store().roles().assign_tier(alice_.id, role::member));
    hold(alice_, {kMemberRoleId, custom});
    reload();
    // Connected after the set-up of the case, so the frames drained below come from the change
    // alone. Bob is a plain bystander: he learns of alice's new roles without being part of the
    // change.
    auto watcher = connect(bob_);

    ASSERT_TRUE(apply(alice_, c.tier));
    EXPECT_EQ(tier_of(alice_), c.tier);
    EXPECT_EQ(roles_of(alice_), c.roles) << "custom roles go too";
    // Exactly one frame per change, also in the member case, where the tier stays 2 and just the
    // custom role goes.
    EXPECT_EQ(frames_of<core::MemberRoles>(drain(*watcher)),
              (std::vector<core::MemberRoles>{{alice_.id, c.roles, c.tier}}));
    // Compares two truths: the base mask must be the full one for the superadmin case and must not
    // be for the other three. Admin is thus checked to fall short of everything.
    EXPECT_EQ(state().permissions().base_mask(alice_.id) == Permission::ALL, c.tier == role::superadmin)
        << "the permission view follows at once";
    run_awaitable(state().remove_session(watcher->id()));
  }
}

// Alice goes member to admin to guest, so staff first enters her view and then leaves it. Entering
// hands her the current epoch, leaving makes a new one, and the owner, who sees staff throughout,
// serves as the comparison.
TEST_F(ApplyRole, hands_keys_of_channels_that_came_into_view_and_rotates_those_that_went) {
  auto own = connect(alice_);
  auto owner = connect(owner_);

  ASSERT_TRUE(apply(alice_, role::admin));
  EXPECT_EQ(key_epochs(drain(*own), staff_), (std::vector<std::uint64_t>{1})) << "staff came into view";
  EXPECT_TRUE(key_epochs(drain(*owner), staff_).empty()) << "nothing changed for the owner";
  // Gaining a viewer does not rotate: the epoch stays at 1 and alice is given the existing key.
  // Rotation is kept for a loss of view, where the one who left still has the old key.
  EXPECT_EQ(channel_epoch(staff_), 1u);

  ASSERT_TRUE(apply(alice_, role::guest));
  EXPECT_EQ(channel_epoch(staff_), 2u) << "staff went out of view: a new epoch without alice";
  // The first drain already took epoch 1 out of alice's queue, so an empty result here means she
  // got no key for epoch 2, while the owner below did.
  EXPECT_TRUE(key_epochs(drain(*own), staff_).empty());
  EXPECT_EQ(key_epochs(drain(*owner), staff_), (std::vector<std::uint64_t>{2}));
}

TEST_F(ApplyRole, ends_the_share_of_a_session_that_no_longer_may_speak_where_it_is) {
  // The role itself carries no permissions; it gives speak through its override on stage. That
  // lets the last case take speak from a guest whose tier never moves.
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
  // A share ends when three things hold together: the session sits in the channel, it is not an
  // admin session, and speak is gone after the change. The cases drop one of them at a time.
  // Losing speak is judged by the roles before and after, not by the tier numbers, as the guest to
  // guest case shows.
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
    // Tier and held roles are written separately because the last case needs a guest with a custom
    // role, a pairing that applying a tier would not leave behind.
    ASSERT_TRUE(store().roles().set_role(alice_.id, c.from_tier));
    hold(alice_, c.held);
    reload();
    // The recorder passed to the handler adds to ended_, which outlives a case. Without the clear,
    // the share ended in the first case would show up in the second, which expects none.
    ended_.clear();
    auto own = connect(alice_, SessionSetup{.voice_channel = c.voice, .admin = c.admin_session});

    ASSERT_TRUE(apply(alice_, c.to_tier));
    // Pairs are channel id and user id. The first case expects {stage_, alice_.id}, and a case
    // that ends nothing expects an empty list, so a share ended twice or for someone else fails as
    // well.
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected =
        c.ended ? std::vector<std::pair<std::uint64_t, std::uint32_t>>{{stage_, alice_.id}}
                : std::vector<std::pair<std::uint64_t, std::uint32_t>>{};
    EXPECT_EQ(ended_, expected);
    EXPECT_TRUE(frames_of<core::Error>(drain(*own)).empty()) << "the user's session is never refused";
    // The next case connects alice again with other voice and admin settings. A session left over
    // from this one would still sit in stage and could have its share ended too.
    run_awaitable(state().remove_session(own->id()));
  }
}

// An id with no user behind it counts as success with nothing done, so a caller whose user has
// just vanished gets no error. The rows are checked too, because role rows under an unused id
// would pass to whoever is given that id later.
TEST_F(ApplyRole, leaves_an_unknown_user_alone) {
  auto watcher = connect(bob_);
  ASSERT_TRUE(run_awaitable(handlers::apply_role(state(), 4242, handlers::HolderKey{}, role::admin, share_recorder())));
  EXPECT_TRUE(store().roles().member_roles(4242).value().empty()) << "no role rows for nobody";
  EXPECT_TRUE(drain(*watcher).frames.empty());
}

// The admin invite's promotion and ACCOUNT_PUT give a tier with no guard. The user is erased while the change
// waits on the store and a newcomer takes the id at once: wherever the erasure lands, the newcomer keeps the
// tier a newcomer gets.
TEST_F(ApplyRole, a_tier_racing_the_erasure_of_its_user_never_reaches_the_newcomer) {
  // Feeds the seeds that set people apart, two per round: 41 and 42 in the first, 47 and 48 in the
  // fourth. No key comes back in a later round.
  std::uint8_t tag = 40;
  // The read, the write, and the settling after it.
  for (std::size_t calls = 1; calls <= 4; ++calls) {
    SCOPED_TRACE("the erasure landing at store call " + std::to_string(calls));
    // The last registered, so the next to register takes its id.
    const Person target = add_person(++tag, role::member);
    // Built by hand and not added to the store: it has only a seed, from which its keys come,
    // until the rival step registers it under the freed id.
    Person newcomer;
    newcomer.seed.fill(++tag);
    reload();
    std::optional<std::uint32_t> newcomer_id;
    auto erase_and_register = [&] {
      newcomer_id = testing_support::erase_user_then_register(
          state(), target.id, std::make_pair(newcomer.ed25519(), newcomer.x25519()));
    };
    // The last argument picks the store call after which the rival runs. The change asks for
    // superadmin while a newcomer starts as guest, so a write that reached the wrong person could
    // not go unnoticed below.
    ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(
        state(), handlers::apply_role(state(), target.id, target.ed25519(), role::superadmin, share_recorder()),
        erase_and_register, calls));
    // The id is an optional, and an empty one equals no number. This therefore also fails when the
    // rival never ran, in which case the checks below would prove nothing.
    ASSERT_EQ(newcomer_id, target.id) << "the newcomer did not take the erased id";
    EXPECT_EQ(store().users().user_by_id(target.id).value()->role, role::guest);
    EXPECT_TRUE(store().roles().member_roles(target.id).value().empty());
  }
}

// The broken table is the channels one, so the tier and the roles can still be read back. The
// change must have looked at the channels before its first write, or alice would be left with a
// new tier and an error.
TEST_F(ApplyRole, a_store_failure_is_an_error_before_anything_is_written) {
  testing_support::break_table(h_, "channels");
  EXPECT_FALSE(apply(alice_, role::admin));
  EXPECT_EQ(tier_of(alice_), role::member);
  EXPECT_EQ(roles_of(alice_), (std::vector<std::uint64_t>{kMemberRoleId}));
}

// The tier handlers' callers and targets:
//   owner  the superadmin
//   mod    tier 3, holding Admin (position 2)
//   alice, bob  tier 2 members (Member, position 1)
// and the channels lobby (text), stage (voice: @everyone may not speak, Member may) and a DM of alice
// and bob.
class TierHandlers : public RoleWorld {
 protected:
  // Stage gets the same two overrides as in the other fixture, so speak there hangs on holding
  // Member. The lobby has no overrides, which lets tests count those they add.
  void SetUp() override {
    owner_ = add_person(1, role::superadmin);
    mod_ = add_person(2, role::admin);
    alice_ = add_person(3, role::member);
    bob_ = add_person(4, role::member);
    lobby_ = add_channel(ChannelKind::text, "lobby");
    stage_ = add_channel(ChannelKind::voice, "stage");
    testing_support::set_override(store(), stage_, kRoleKind, kEveryoneRoleId, 0, kSpeak);
    testing_support::set_override(store(), stage_, kRoleKind, kMemberRoleId, kSpeak, 0);
    const std::vector<std::uint32_t> members = {alice_.id, bob_.id};
    dm_ = store().dm().create_dm(alice_.id, members, 1).value();
    reload();
  }

  // A refusal is not a failed result: the handler returns success and sends an error frame to the
  // caller. Tests therefore assert the result and then look at the refusals drained from the
  // caller's session; a false result would mean that the handler itself broke.
  Result<void> role_set(const std::shared_ptr<Session>& caller, std::uint64_t user, std::uint64_t tier) {
    // The frame is a temporary, and the handler keeps a reference to it. That holds here because
    // the run finishes within the same full expression; splitting the handler call from the run
    // would leave the reference dangling.
    return run_awaitable(
        handlers::handle_role_set(state(), caller, core::RoleSet{.user = user, .role = tier}, share_recorder()));
  }
  Result<void> perm_set(const std::shared_ptr<Session>& caller, std::uint64_t channel, std::uint64_t tier,
                        std::uint64_t perms) {
    return run_awaitable(handlers::handle_perm_set(
        state(), caller, core::PermSet{.channel = channel, .tier = tier, .perms = perms}, share_recorder()));
  }
  // The frame carries the kind as a plain number, hence the cast. Allow and deny both 0 remove the
  // override of that target instead of storing an empty one.
  Result<void> override_set(const std::shared_ptr<Session>& caller, std::uint64_t channel, OverrideKind kind,
                            std::uint64_t target, std::uint64_t allow, std::uint64_t deny) {
    return run_awaitable(
        handlers::handle_chan_override_set(state(), caller,
                                           core::ChanOverrideSet{.channel = channel,
                                                                 .kind = static_cast<std::uint64_t>(kind),
                                                                 .target = target,
                                                                 .allow = allow,
                                                                 .deny = deny},
                                           share_recorder()));
  }

  // A role holding `perms` that `p` holds beside the built-in role of its tier.
  std::uint64_t give_role(const Person& p, const std::string& name, std::uint64_t perms) {
    // The new role is appended to what is held now, because setting the held roles replaces the
    // whole list. The caller has to reload afterwards before the permission view knows of the
    // role.
    const std::uint64_t id = testing_support::add_role(store(), name, perms);
    std::vector<std::uint64_t> held = roles_of(p);
    held.push_back(id);
    hold(p, held);
    return id;
  }

  Person owner_, mod_, alice_, bob_;
  std::uint64_t lobby_ = 0, stage_ = 0, dm_ = 0;
};

TEST_F(TierHandlers, role_set_refuses_with_the_first_rule_the_change_breaks_and_changes_nothing) {
  // Alice also holds Admin: her rank equals mod's, though her tier is lower.
  auto mod2 = add_person(5, role::admin);
  // Carol's tier is 2, below mod's 3, but Admin lifts her rank to position 2, the same as mod's.
  // Comparing tiers alone would let mod demote her; the last case shows that rank is compared too.
  auto carol = add_person(6, role::member);
  hold(carol, {kMemberRoleId, kAdminRoleId});
  reload();
  auto owner = connect(owner_);
  auto mod = connect(mod_);
  struct Case {
    const char* what;
    std::shared_ptr<Session> caller;
    std::uint64_t user;
    std::uint64_t tier;
    std::uint64_t code;
    std::string text;
  };
  // Several rows break more than one rule, and the expected text fixes which is told. Mod moving
  // the owner to admin also asks for a tier not below his own, yet hears of the superadmin rule.
  // 0x100000003 is 2^32 + 3: cut to 32 bits it would become 3 and could name a real user, so it
  // must be refused at full width.
  const Case cases[] = {
      {"unknown user", owner, 777, role::guest, 6, "no user with id 777"},
      {"a user id too wide", owner, 0x100000003ULL, role::guest, 6, "no user with id 4294967299"},
      {"not a tier", owner, alice_.id, 5, 8, "role must be 1 guest, 2 member, 3 admin or 4 superadmin"},
      {"the superadmin moved by another", mod, owner_.id, role::admin, 5,
       "only the superadmin may change the superadmin's role"},
      {"one's own tier", mod, mod_.id, role::guest, 5, "you cannot change your own role"},
      {"a tier not below one's own", mod, alice_.id, role::admin, 5, "you can only set a role below your own"},
      {"the last superadmin stepping down", owner, owner_.id, role::admin, 5,
       "this is the last superadmin: appoint another one before stepping down"},
      {"a peer of equal rank", mod, mod2.id, role::guest, 5, "that member is at or above your own highest role"},
      {"a lower tier of equal rank", mod, carol.id, role::guest, 5,
       "that member is at or above your own highest role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(role_set(c.caller, c.user, c.tier));
    // Compares the whole list of errors, so a second refusal for the same frame would fail as
    // well. The drain also empties the session, which several cases share.
    EXPECT_EQ(testing_support::refusals(drain(*c.caller)), (SentErrors{{c.code, c.text}}));
  }
  EXPECT_EQ(tier_of(owner_), role::superadmin);
  EXPECT_EQ(tier_of(alice_), role::member);
  EXPECT_EQ(tier_of(mod2), role::admin);
  EXPECT_EQ(roles_of(carol), (std::vector<std::uint64_t>{kMemberRoleId, kAdminRoleId}));
  EXPECT_TRUE(audited().empty());
}

TEST_F(TierHandlers, role_set_applies_the_tier_then_audits_and_logs_it) {
  auto mod = connect(mod_);
  auto watcher = connect(bob_);
  // Has to exist before the handler runs, since it can hold just the records logged during its
  // lifetime.
  log::Capture capture;

  ASSERT_TRUE(role_set(mod, alice_.id, role::guest));
  EXPECT_TRUE(testing_support::refusals(drain(*mod)).empty());
  EXPECT_EQ(tier_of(alice_), role::guest);
  EXPECT_TRUE(roles_of(alice_).empty()) << "every role but @everyone goes";
  EXPECT_EQ(frames_of<core::MemberRoles>(drain(*watcher)),
            (std::vector<core::MemberRoles>{{alice_.id, {}, role::guest}}));
  EXPECT_EQ(audited(), (std::vector<testing_support::Audited>{
                           {mod_.id, "role_set", "user " + std::to_string(alice_.id) + " is now guest"}}));
  const auto records = capture.records();
  // Searched by message and not by position, so other records logged on the way do not matter. The
  // log holds the tier as the number 1, while the audit row above spells it as guest.
  const auto logged = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "changed a role";
  });
  ASSERT_NE(logged, records.end());
  EXPECT_EQ(logged->level, log::Level::info);
  EXPECT_EQ(logged->field("actor"), std::to_string(mod_.id));
  EXPECT_EQ(logged->field("user"), std::to_string(alice_.id));
  EXPECT_EQ(logged->field("role"), "1");
}

// The panel erases the member while ROLE_SET waits on the store, and a newcomer takes the id at once. Whichever
// wait the erasure lands at, the outcome is one of the two orders: the change refused (the erasure first) or
// made and then erased with the member; the newcomer keeps the tier it registered with.
TEST_F(TierHandlers, role_set_racing_the_erasure_of_its_member_never_reaches_the_newcomer) {
  auto owner = connect(owner_);
  // Declared outside the callback that fills it, because the handler keeps a reference to its
  // frame and goes on reading it after the callback has returned.
  core::RoleSet frame;
  // Past the handler's last store call the erasure lands after it: the other order.
  for (std::size_t calls = 1; calls <= 8; ++calls) {
    SCOPED_TRACE("the erasure landing at store call " + std::to_string(calls));
    // The tier is noted the moment the newcomer registers and compared once the handler is done.
    // That way the test does not depend on which tier a newcomer is given, just on its not
    // changing.
    std::uint64_t registered_tier = 0;
    // The second argument runs from 42 to 56 in steps of two, so the rounds do not share a value.
    const Person newcomer = race_member_erasure(
        calls, static_cast<std::uint8_t>(40 + 2 * calls), *owner,
        [&](const Person& target) {
          frame = core::RoleSet{.user = target.id, .role = role::admin};
          return handlers::handle_role_set(state(), owner, frame, share_recorder());
        },
        [&](const Person& registered) { registered_tier = tier_of(registered); });
    EXPECT_EQ(tier_of(newcomer), registered_tier) << "the newcomer was given the tier";
    const std::vector<std::uint64_t> held = roles_of(newcomer);
    EXPECT_EQ(std::find(held.begin(), held.end(), kAdminRoleId), held.end()) << "the newcomer holds the admin role";
  }
}

// Two superadmins may exist at once, but neither can move the other: the owner who has just
// appointed alice is refused when he tries to take it back. A superadmin's tier goes down only by
// its own hand, and only while another one remains.
TEST_F(TierHandlers, role_set_lets_the_superadmin_step_down_once_another_exists) {
  const std::uint64_t custom = give_role(owner_, "custom", 0);
  reload();
  auto owner = connect(owner_);

  ASSERT_TRUE(role_set(owner, alice_.id, role::superadmin));
  ASSERT_TRUE(role_set(owner, alice_.id, role::member));
  // Covers both calls above. The single error belongs to the second, so the appointment itself
  // went through without one.
  EXPECT_EQ(testing_support::refusals(drain(*owner)),
            (SentErrors{{5, "only the superadmin may change the superadmin's role"}}));
  ASSERT_TRUE(role_set(owner, owner_.id, role::admin));
  EXPECT_TRUE(testing_support::refusals(drain(*owner)).empty());
  EXPECT_EQ(tier_of(owner_), role::admin);
  EXPECT_EQ(roles_of(owner_), (std::vector<std::uint64_t>{kAdminRoleId})) << "custom role " << custom << " goes";
  EXPECT_EQ(tier_of(alice_), role::superadmin);
}

TEST_F(TierHandlers, role_set_audits_the_tier_it_set_though_the_roles_settle_it_lower) {
  // Leaves Admin with 31, the five lowest bits, and none of the moderator ones. The tier that
  // alice ends at is then worked out from what her roles grant and comes to member, although admin
  // was asked for.
  set_role_perms(kAdminRoleId, 31);
  reload();
  auto owner = connect(owner_);
  ASSERT_TRUE(role_set(owner, alice_.id, role::admin));
  EXPECT_EQ(tier_of(alice_), role::member) << "Admin without the moderator bits makes a member";
  // Stops the test here if no row was written, as back() on an empty vector is undefined.
  ASSERT_FALSE(audited().empty());
  EXPECT_EQ(audited().back().detail, "user " + std::to_string(alice_.id) + " is now admin");
}

TEST_F(TierHandlers, perm_set_refuses_bad_channels_tiers_masks_and_bits_the_caller_lacks) {
  // Manage channels and the five base bits, through a role below Member.
  auto keeper = add_person(5, role::guest);
  // The keeper's tier is guest, so it is this role that lets him manage channels. He passes that
  // check and can then be refused for the one bit he lacks.
  give_role(keeper, "keeper", 31 | Permission::MANAGE_CHANNELS);
  reload();
  auto owner = connect(owner_);
  auto manager = connect(keeper);
  auto watcher = connect(bob_);
  // Taken after the set-up and before the refused calls, so the comparison below shows that none
  // of them touched the overrides.
  const auto before = overrides_of(lobby_);
  struct Case {
    const char* what;
    std::shared_ptr<Session> caller;
    std::uint64_t channel;
    std::uint64_t tier;
    std::uint64_t perms;
    std::uint64_t code;
    std::string text;
  };
  // Tier 4 exists but cannot be edited, so it is refused with code 5, while 0 and 5 are not tiers
  // at all and get code 8. In the last row the keeper holds all of 31 but not MANAGE_ROLES; one
  // missing bit is enough to refuse the whole mask.
  const Case cases[] = {
      {"unknown channel", owner, 9999, role::member, 31, 6, "no channel with id 9999"},
      {"a DM", owner, dm_, role::member, 31, 5, "a direct message has no per-channel permissions"},
      {"the owner tier", owner, lobby_, role::superadmin, 31, 5, "the owner tier is not editable"},
      {"tier 0", owner, lobby_, 0, 31, 8, "tier must be 1 guest, 2 member or 3 moderator"},
      {"tier 5", owner, lobby_, 5, 31, 8, "tier must be 1 guest, 2 member or 3 moderator"},
      {"an unknown bit", owner, lobby_, role::member, 0x40000, 8,
       "the mask carries a permission this build does not know"},
      {"allowing a bit the caller lacks", manager, lobby_, role::guest, 31 | Permission::MANAGE_ROLES, 5,
       "you cannot allow a permission you do not hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(perm_set(c.caller, c.channel, c.tier, c.perms));
    EXPECT_EQ(testing_support::refusals(drain(*c.caller)), (SentErrors{{c.code, c.text}}));
  }
  EXPECT_EQ(overrides_of(lobby_), before);
  EXPECT_TRUE(drain(*watcher).frames.empty());
  EXPECT_TRUE(audited().empty());

  // Same caller, channel and tier as the last refused row, with MANAGE_CHANNELS in place of
  // MANAGE_ROLES. The mask read back equals the one sent, bit for bit.
  ASSERT_TRUE(perm_set(manager, lobby_, role::guest, 31 | Permission::MANAGE_CHANNELS));
  EXPECT_TRUE(testing_support::refusals(drain(*manager)).empty()) << "what the caller holds it may allow";
  EXPECT_EQ(state().permissions().view()->tier_mask(lobby_, role::guest), 31 | Permission::MANAGE_CHANNELS);
}

TEST_F(TierHandlers, perm_set_writes_one_tier_and_closes_with_keys_shares_audit_and_broadcasts) {
  // Gives stage a first epoch, so that the loss of view below has a key to rotate, from 1 to 2.
  mint(stage_, 1);
  reload();
  // Kept as numbers before the change. Writing one tier must not shift what the others resolve to,
  // although tiers share @everyone and the overrides set on it.
  const std::uint64_t admin_before = state().permissions().view()->tier_mask(stage_, role::admin);
  const std::uint64_t guest_before = state().permissions().view()->tier_mask(stage_, role::guest);
  auto owner = connect(owner_);
  auto sharer = connect(alice_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage_)});
  auto watcher = connect(bob_);

  // Mask 0 takes the view as well as speak from every member, which sets off the whole chain
  // checked below: alice leaves voice, the key rotates, and bob has to be told to forget what he
  // saw.
  ASSERT_TRUE(perm_set(owner, stage_, role::member, 0));
  EXPECT_TRUE(testing_support::refusals(drain(*owner)).empty());
  const auto* view = state().permissions().view().get();
  EXPECT_EQ(view->tier_mask(stage_, role::member), 0u);
  EXPECT_EQ(view->tier_mask(stage_, role::admin), admin_before) << "the other tiers stay";
  EXPECT_EQ(view->tier_mask(stage_, role::guest), guest_before);
  EXPECT_EQ(sharer->snapshot().voice_channel, 0u) << "alice lost the channel she sat in: she left its voice";
  EXPECT_EQ(channel_epoch(stage_), 2u) << "alice and bob lost the channel: a new epoch";
  const auto rows = audited();
  ASSERT_EQ(rows.size(), 2u) << "the rotation's row, then the change's";
  EXPECT_EQ(rows[0].action, "chan_key_rotate");
  EXPECT_EQ(rows[1], (testing_support::Audited{owner_.id, "perm_set",
                                               "channel " + std::to_string(stage_) + " tier 2 perms 0"}));
  // Bob is a member too, so he loses sight of stage himself. He still gets the two broadcasts
  // about the channel, but only after the frames that clear its voice from his screen; the order
  // of the four is part of what is checked.
  const auto got = drain(*watcher);
  ASSERT_EQ(got.frames.size(), 4u) << testing_support::describe(got.frames);
  // Bob lost the view of the stage, where alice sat: first what he saw of its voice is taken back.
  const auto* alice_unseen = got.frames[0].get<core::UserEvent>();
  ASSERT_TRUE(alice_unseen && alice_unseen->user) << "alice as of no voice first";
  EXPECT_EQ(std::make_pair(alice_unseen->user->id, alice_unseen->user->channel),
            std::make_pair(std::uint64_t{alice_.id}, std::uint64_t{0}));
  const auto* row = got.frames[1].get<core::ChanEvent>();
  ASSERT_TRUE(row && row->channel) << "then the stage's row";
  EXPECT_EQ(std::make_tuple(row->channel->id, row->channel->members, row->channel->status),
            std::make_tuple(stage_, std::uint64_t{0}, std::string()));
  const auto* changed = got.frames[2].get<core::PermsChanged>();
  ASSERT_TRUE(changed) << "PERMS_CHANGED next";
  EXPECT_EQ(*changed, (core::PermsChanged{stage_, role::member, 0}));
  const auto* listed = got.frames[3].get<core::ChanOverrides>();
  ASSERT_TRUE(listed) << "then CHAN_OVERRIDES";
  EXPECT_EQ(listed->channel, stage_);
  // The set-up wrote two overrides on stage, for @everyone and Member. The change leaves three,
  // the third being Admin's.
  EXPECT_EQ(listed->overrides.size(), 3u) << "one override for each built-in role";
}

TEST_F(TierHandlers, perm_set_taking_only_speak_ends_the_share_of_a_sharer_who_keeps_the_view) {
  auto owner = connect(owner_);
  auto sharer = connect(alice_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage_)});

  // The mask keeps kView and drops kSpeak. Compare the test above, where the view went too: here
  // alice's share ends but she stays in the voice channel.
  ASSERT_TRUE(perm_set(owner, stage_, role::member, kView));
  EXPECT_TRUE(testing_support::refusals(drain(*owner)).empty());
  EXPECT_EQ(ended_, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{stage_, alice_.id}}))
      << "alice lost speak while sharing";
  EXPECT_EQ(sharer->snapshot().voice_channel, stage_) << "alice, who still sees the channel, was taken out";
}

TEST_F(TierHandlers, chan_override_set_refuses_with_the_first_rule_and_changes_nothing) {
  auto mod2 = add_person(5, role::admin);
  // Manage channels through @everyone alone: rank 0.
  auto plain = add_person(6, role::guest);
  // Registered last and then erased, so this id has been used and is free, while the one after it
  // has not been given out. The two cases below must both find no user.
  auto gone = add_person(7, role::guest);
  ASSERT_TRUE(store().erasure().delete_user_data(gone.id));
  // Opens the manage check in the lobby to everyone, which lets the guest get as far as the rank
  // rule. Alice would pass it there too, so her case for lacking the permission uses stage
  // instead.
  testing_support::set_override(store(), lobby_, kRoleKind, kEveryoneRoleId, Permission::MANAGE_CHANNELS, 0);
  reload();
  auto greeted = h_.connect(SessionSetup{.user = std::nullopt, .phase = Phase::Greeted});
  auto owner = connect(owner_);
  auto mod = connect(mod_);
  auto nobody = connect(alice_);
  auto rank0 = connect(plain);
  const auto before = overrides_of(lobby_);
  // Holds a list of errors and not one code and text, because the session that has not
  // authenticated is sent two: one for the phase it is in, then one for the permission it lacks.
  struct Case {
    const char* what;
    std::shared_ptr<Session> caller;
    std::uint64_t channel;
    OverrideKind kind;
    std::uint64_t target;
    std::uint64_t allow;
    SentErrors sent;
  };
  const SentErrors manage = {{5, "you may not manage channels in this channel"}};
  const SentErrors not_below = {{5, "that member is not below your own highest role"}};
  // A target must rank strictly below the caller, so an equal is refused: mod cannot override
  // Admin, which he holds, nor the guest of rank 0 @everyone. An override on oneself fails by the
  // same rule, one's rank being equal to itself.
  const Case cases[] = {
      {"before authentication", greeted, lobby_, kRoleKind, kMemberRoleId, 0,
       {{3, "authenticate before sending this frame"}, manage[0]}},
      {"without manage channels", nobody, stage_, kRoleKind, kMemberRoleId, 0, manage},
      {"unknown channel", owner, 9999, kRoleKind, kMemberRoleId, 0, {{6, "no channel with id 9999"}}},
      {"a DM", owner, dm_, kRoleKind, kMemberRoleId, 0, {{5, "a direct message has no channel overrides"}}},
      {"unknown role", owner, lobby_, kRoleKind, 999, 0, {{6, "no role with id 999"}}},
      {"one's own role", mod, lobby_, kRoleKind, kAdminRoleId, 0,
       {{5, "a role at or above your own cannot be overridden"}}},
      {"rank 0 and @everyone", rank0, lobby_, kRoleKind, kEveryoneRoleId, 0,
       {{5, "a role at or above your own cannot be overridden"}}},
      {"oneself", mod, lobby_, OverrideKind::member, mod_.id, 0, not_below},
      {"a member of equal rank", mod, lobby_, OverrideKind::member, mod2.id, 0, not_below},
      {"the superadmin", mod, lobby_, OverrideKind::member, owner_.id, 0, not_below},
      {"an erased user's id", mod, lobby_, OverrideKind::member, gone.id, Permission::VIEW_CHANNELS,
       {{6, "no user with id " + std::to_string(gone.id)}}},
      {"the next id, which no one holds yet", mod, lobby_, OverrideKind::member, gone.id + 1, 0,
       {{6, "no user with id " + std::to_string(gone.id + 1)}}},
      {"allowing a bit the caller lacks", mod, lobby_, kRoleKind, kMemberRoleId, Permission::ADMINISTRATOR,
       {{5, "you cannot allow a permission you do not hold"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(override_set(c.caller, c.channel, c.kind, c.target, c.allow, 0));
    EXPECT_EQ(testing_support::refusals(drain(*c.caller)), c.sent);
  }
  // The lobby already carries the @everyone override written above, so the check is for no change
  // and not for an empty list.
  EXPECT_EQ(overrides_of(lobby_), before);
  EXPECT_TRUE(audited().empty());
}

// The member is erased after the handler's first look at the store and before its write: the write finds no
// one to name, as if the erasure had come first.
TEST_F(TierHandlers, chan_override_set_on_a_member_erased_while_it_runs_is_refused_and_writes_nothing) {
  auto mod = connect(mod_);
  const auto before = overrides_of(lobby_);
  const core::ChanOverrideSet frame{.channel = lobby_,
                                    .kind = static_cast<std::uint64_t>(OverrideKind::member),
                                    .target = bob_.id,
                                    .allow = Permission::VIEW_CHANNELS,
                                    .deny = 0};
  // With no count given, the rival runs after the first store call, when the handler has already
  // seen bob in the store. The write therefore has to look for him again by itself.
  auto done = testing_support::run_with_rival_after_first_store_call(
      state(), handlers::handle_chan_override_set(state(), mod, frame, share_recorder()), [&] {
        // An ASSERT inside the lambda leaves just the lambda, not the test. The reload after it
        // makes the permission view forget bob as well, as it would after a real erasure.
        ASSERT_TRUE(h_.on_store_thread([&](Store& s) { return s.erasure().delete_user_data(bob_.id); }));
        reload();
      });
  ASSERT_TRUE(done) << done.error().report();
  EXPECT_EQ(testing_support::refusals(drain(*mod)),
            (SentErrors{{6, "no user with id " + std::to_string(bob_.id)}}));
  EXPECT_EQ(overrides_of(lobby_), before) << "an override was written for an id no one holds";
}

// A channel's delete lands at each of an override's (or a tier mask's) waits on the store, and a new channel
// takes the id at once. The change is refused or comes first: the channel given the id starts with none of it.
TEST_F(TierHandlers, an_override_or_tier_mask_racing_the_delete_of_its_channel_never_lands_on_the_one_given_the_id) {
  auto mod = connect(mod_);
  // Both frames go through the same eight rounds, since a tier mask ends up as overrides too. That
  // is why one look at the overrides of the channel serves for both below.
  for (const bool tier_mask : {false, true}) {
    // Past the handler's last store call the delete lands after it: the other order.
    for (std::size_t calls = 1; calls <= 8; ++calls) {
      SCOPED_TRACE(std::string(tier_mask ? "PERM_SET" : "CHAN_OVERRIDE_SET") + ", the delete landing at store call " +
                   std::to_string(calls));
      // The highest id, so the next channel made takes it.
      const std::uint64_t doomed = add_channel(ChannelKind::text, "doomed");
      reload();
      std::uint64_t next = 0;
      auto delete_and_make = [&] {
        next = testing_support::end_and_give_the_id(state(), doomed, ChannelKind::text);
        reload();
      };
      // The handlers keep a reference to their frames.
      const core::ChanOverrideSet override_frame{.channel = doomed,
                                                 .kind = static_cast<std::uint64_t>(OverrideKind::member),
                                                 .target = bob_.id,
                                                 .allow = 0,
                                                 .deny = kView};
      // Mask 0 for members would leave overrides behind if it reached the new channel, just as the
      // denied view for bob in the other frame would. An empty list afterwards is thus a real sign
      // that nothing landed.
      const core::PermSet perm_frame{.channel = doomed, .tier = role::member, .perms = 0};
      auto step = tier_mask ? handlers::handle_perm_set(state(), mod, perm_frame, share_recorder())
                            : handlers::handle_chan_override_set(state(), mod, override_frame, share_recorder());
      auto done =
          testing_support::run_with_rival_after_first_store_call(state(), std::move(step), delete_and_make, calls);
      ASSERT_TRUE(done) << done.error().report();
      ASSERT_EQ(next, doomed) << "the next channel did not take the deleted id";
      const SentErrors refused = testing_support::refusals(drain(*mod));
      // Two outcomes are right: no error, when the change came first and went with the old
      // channel, or the one error for an unknown channel. The text after the check is evaluated
      // only on failure, and then the list is not empty, so taking its first entry is fine.
      EXPECT_TRUE(refused.empty() || refused == (SentErrors{{6, "no channel with id " + std::to_string(doomed)}}))
          << refused[0].second;
      EXPECT_TRUE(overrides_of(doomed).empty()) << "the change landed on the channel given the id";
      // Removes the channel that took the id, so the next round again starts by making one with
      // the highest id.
      ASSERT_TRUE(store().channels().delete_channel(doomed));
      reload();
    }
  }
}

TEST_F(TierHandlers, chan_override_set_on_a_role_reports_every_tier_and_on_a_member_none) {
  auto mod = connect(mod_);
  auto watcher = connect(bob_);
  const auto everyone = static_cast<std::uint64_t>(kEveryoneRoleId);

  // A bit the caller does not hold may still be denied.
  ASSERT_TRUE(override_set(mod, lobby_, kRoleKind, everyone, Permission::ATTACH_FILES, Permission::ADMINISTRATOR));
  EXPECT_TRUE(testing_support::refusals(drain(*mod)).empty());
  auto got = drain(*watcher);
  ASSERT_EQ(got.frames.size(), 4u) << testing_support::describe(got.frames);
  const core::ChannelOverride lobby_everyone{0, everyone, Permission::ATTACH_FILES, Permission::ADMINISTRATOR};
  EXPECT_EQ(*got.frames[0].get<core::ChanOverrides>(), (core::ChanOverrides{lobby_, {lobby_everyone}}));
  // Tiers run from 1 to 3 and frame 0 is the list of overrides, so the tier number is also the
  // index of its frame. Each frame must carry the mask that the view resolves for that tier after
  // the change.
  for (std::uint64_t tier = role::guest; tier <= role::admin; ++tier) {
    const auto* changed = got.frames[tier].get<core::PermsChanged>();
    ASSERT_TRUE(changed) << "PERMS_CHANGED for tier " << tier;
    EXPECT_EQ(*changed, (core::PermsChanged{lobby_, tier, state().permissions().view()->tier_mask(lobby_, tier)}));
  }

  ASSERT_TRUE(override_set(mod, lobby_, OverrideKind::member, alice_.id, 0, Permission::SEND_MESSAGES));
  got = drain(*watcher);
  ASSERT_EQ(got.frames.size(), 1u) << "a member override moves no tier: " << testing_support::describe(got.frames);
  // Two entries: the one for @everyone from the first call and the new one for alice. The frame
  // lists every override of the channel, not just the one that changed.
  EXPECT_EQ(got.frames[0].get<core::ChanOverrides>()->overrides.size(), 2u);
  EXPECT_EQ(state().permissions().member_mask(lobby_, alice_.id) & Permission::SEND_MESSAGES, 0u)
      << "the view follows at once";

  ASSERT_TRUE(override_set(mod, lobby_, OverrideKind::member, alice_.id, 0, 0));
  got = drain(*watcher);
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(*got.frames[0].get<core::ChanOverrides>(), (core::ChanOverrides{lobby_, {lobby_everyone}}))
      << "both masks 0 remove the override";
  // Removing an override is audited like setting one, with allow 0 and deny 0 in the text. Kind 1
  // there is the number for a member.
  EXPECT_EQ(audited().back(),
            (testing_support::Audited{mod_.id, "chan_override_set",
                                      "channel " + std::to_string(lobby_) + " kind 1 target " +
                                          std::to_string(alice_.id) + " allow 0 deny 0"}));
}

// Two steps on the same role: first speak goes, then the view as well. Alice and bob both hold
// Member and sit in stage, so what differs between them is bob's admin session.
TEST_F(TierHandlers, chan_override_set_taking_speak_from_a_role_ends_its_holders_shares_but_an_admin_sessions) {
  mint(stage_, 1);
  reload();
  const auto stage = static_cast<std::uint16_t>(stage_);
  auto owner = connect(owner_);
  auto sharer = connect(alice_, SessionSetup{.voice_channel = stage});
  auto admin_sharer = connect(bob_, SessionSetup{.voice_channel = stage, .admin = true});

  // Replaces the override from the set-up that allowed speak to Member; the denial already set for
  // @everyone stays.
  ASSERT_TRUE(override_set(owner, stage_, kRoleKind, kMemberRoleId, 0, kSpeak));
  EXPECT_EQ(ended_, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{stage_, alice_.id}}));
  ended_.clear();
  // Losing the view as well takes alice out of the channel's voice, and her share with it; bob's admin
  // session stays.
  ASSERT_TRUE(override_set(owner, stage_, kRoleKind, kMemberRoleId, 0, kSpeak | kView));
  EXPECT_EQ(sharer->snapshot().voice_channel, 0u) << "alice sits on in a channel she may not view";
  EXPECT_EQ(admin_sharer->snapshot().voice_channel, stage) << "bob's admin session was taken out";
  EXPECT_EQ(channel_epoch(stage_), 2u) << "the members lost the channel";
  EXPECT_TRUE(key_epochs(drain(*sharer), stage_).empty());
  // The first drain of the owner's session, so it covers both changes. One new epoch in it means
  // that taking speak alone did not rotate the key; losing the view did.
  EXPECT_EQ(key_epochs(drain(*owner), stage_), (std::vector<std::uint64_t>{2}));
}

}  // namespace
}  // namespace harbek::server
