/*
 * Runs the role and tier handlers against a real store, permission view and session table, then
 * checks the rows, frames, audit entries, key epochs and ended shares they leave. The fixtures
 * write rows straight into the store, reload the views, connect sessions and run one handler to
 * its end before draining what each session was sent. A refused request still returns success and
 * answers with an ERROR frame, so a test asserts the call and compares the refusals separately; a
 * failed Result means the store broke. Draining empties a session, so where a test drains decides
 * which frames a later check sees. Two tests let a rival change land between a handler's store
 * calls, and HiddenVoice builds a larger world for what losing view does to voice, shares and
 * whispers.
 */
#include "handlers/roles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handlers/tiers.h"
#include "handlers_roles_support.h"
#include "media/streaming.h"
#include "media_test_support.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/services.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"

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

// Exercises publish_member_roles by itself, without a caller, a rank check or an audit entry
// around it. The roles and tiers are planted in the store first, so what changes afterwards is the
// work of that one call.
class PublishMemberRoles : public RoleWorld {
 protected:
  // The owner has to be registered first, or alice would become the superadmin and the tier cases
  // would start from the wrong place. The reload comes last because it has to pick up all three.
  void SetUp() override {
    owner_ = add_person(1, role::superadmin);
    alice_ = add_person(2, role::member);
    bob_ = add_person(3, role::member);
    reload();
  }

  Result<void> publish(const Person& p) { return run_awaitable(handlers::publish_member_roles(state(), p.id)); }

  Person owner_, alice_, bob_;
};

// Each row stores a tier and a set of roles that need not agree, then lets the publish settle
// them. In the second row alice is stored as admin while Admin's mask has shrunk to 31, so both
// the row and her sessions must come down to member. The guest row shows the limit: holding a full
// Admin does not lift a guest.
TEST_F(PublishMemberRoles, recomputes_the_tier_from_the_roles_and_copies_it_into_every_session_of_the_user) {
  struct Case {
    const char* what;
    std::uint64_t stored_tier;
    std::vector<std::uint64_t> roles;
    // Admin's mask; the seeded one holds every moderator bit.
    std::uint64_t admin_perms;
    std::uint64_t expected_tier;
  };
  const Case cases[] = {
      {"a member given Admin rises", role::member, {kAdminRoleId}, 0x1ffff, role::admin},
      {"an admin whose Admin lost the moderator bits falls", role::admin, {kAdminRoleId}, 31, role::member},
      {"administrator alone is enough", role::member, {kAdminRoleId}, Permission::ADMINISTRATOR, role::admin},
      {"a guest stays a guest", role::guest, {kAdminRoleId}, 0x1ffff, role::guest},
      {"a superadmin stays", role::superadmin, {}, 31, role::superadmin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // set_role plants the tier by itself and hold then replaces the roles, so the two can disagree
    // until the publish.
    ASSERT_TRUE(store().roles().set_role(alice_.id, c.stored_tier));
    hold(alice_, c.roles);
    set_role_perms(kAdminRoleId, c.admin_perms);
    reload();
    // connect copies the stored tier into the session, so both sessions start with the old value.
    // In the first row they begin as member and can read admin only if the publish wrote it into
    // them.
    auto authenticated = connect(alice_);
    auto greeted = connect(alice_, SessionSetup{.phase = Phase::Greeted});

    ASSERT_TRUE(publish(alice_));
    EXPECT_EQ(tier_of(alice_), c.expected_tier) << "the stored tier";
    for (const auto& session : {authenticated, greeted}) {
      EXPECT_EQ(session->snapshot().role, c.expected_tier) << "session " << session->id() << " of any phase";
    }
    drain(*authenticated);
    EXPECT_TRUE(drain(*greeted).frames.empty()) << "a session before authentication is told nothing";
    // Both sessions leave the table so that the next row works with its own two and no leftovers.
    run_awaitable(state().remove_session(authenticated->id()));
    run_awaitable(state().remove_session(greeted->id()));
  }
}

// MEMBER_ROLES goes out whether or not the user is connected, but the user event needs a member
// record, which comes from a session of the user that has its keys. Of the three rounds, the first
// two therefore expect one frame and the last expects the event as well.
TEST_F(PublishMemberRoles, tells_every_authenticated_session_the_roles_then_the_member_when_the_user_is_connected) {
  // add_role places the new role at the top, above Member, which is why the expected list has
  // Member first and extra second.
  const std::uint64_t extra = testing_support::add_role(store(), "extra", 0);
  hold(alice_, {kMemberRoleId, extra});
  reload();
  enum class Connected { no, without_keys, with_keys };
  for (Connected connected : {Connected::no, Connected::without_keys, Connected::with_keys}) {
    SCOPED_TRACE(static_cast<int>(connected));
    auto watcher = connect(bob_);
    std::shared_ptr<Session> own;
    if (connected != Connected::no) {
      own = connect(alice_);
      if (connected == Connected::without_keys) {
        // Without its signing key the session is still authenticated but yields no member record,
        // so this round must look to the watcher just like the one with no session.
        own->with([](SessionState& s) { s.ed25519_key.reset(); });
      }
    }

    ASSERT_TRUE(publish(alice_));
    const auto got = drain(*watcher);
    const auto member_roles = frames_of<core::MemberRoles>(got);
    ASSERT_EQ(member_roles.size(), 1u) << testing_support::describe(got.frames);
    // Held roles come lowest position first.
    EXPECT_EQ(member_roles[0], (core::MemberRoles{alice_.id, {kMemberRoleId, extra}, role::member}));
    EXPECT_TRUE(got.frames[0].get<core::MemberRoles>()) << "MEMBER_ROLES goes first";
    const auto events = frames_of<core::UserEvent>(got);
    if (connected != Connected::with_keys) {
      EXPECT_TRUE(events.empty()) << "no member record to send";
      EXPECT_EQ(got.frames.size(), 1u) << testing_support::describe(got.frames);
    } else {
      ASSERT_EQ(events.size(), 1u) << testing_support::describe(got.frames);
      EXPECT_EQ(events[0].op, 6u);
      EXPECT_EQ(events[0].user_id, std::optional<std::uint64_t>(alice_.id));
      ASSERT_TRUE(events[0].user);
      // Compared with the record the session gives after the publish, so an event built from older
      // session state would differ here.
      EXPECT_EQ(*events[0].user, *own->member());
      EXPECT_EQ(events[0].user->role, role::member);
      EXPECT_FALSE(events[0].channel || events[0].reason);
      EXPECT_EQ(frames_of<core::UserEvent>(drain(*own)).size(), 1u) << "the user's own session is told too";
    }
    run_awaitable(state().remove_session(watcher->id()));
    if (own) {
      run_awaitable(state().remove_session(own->id()));
    }
  }
}

// The refreshed tier is part of MEMBER_ROLES, so when it cannot be written and read the whole
// publish stops before the first frame. Clients then keep what they had and do not see roles
// paired with a stale tier.
TEST_F(PublishMemberRoles, a_store_that_cannot_refresh_the_tier_is_an_error_and_tells_nobody) {
  auto watcher = connect(bob_);
  // Broken after the watcher connects, because connect reads the user's row itself.
  testing_support::break_table(h_, "users");
  EXPECT_FALSE(publish(alice_));
  EXPECT_TRUE(drain(*watcher).frames.empty());
}

// Callers and targets of the role handlers:
//   owner  the superadmin
//   mod    tier 3, holding Admin (position 2)
//   alice, bob  members holding Member (position 1)
//   guest  tier 1, holding nothing, though @everyone gives manage roles here
// and a text channel, lobby, with a custodian epoch.
class RoleHandlers : public RoleWorld {
 protected:
  // Registers the five people in the order their tiers need, the superadmin first, and ends with a
  // reload so that the handlers judge callers by the masks and channel written here. Lobby starts
  // at epoch 1, the number from which the tests count key changes.
  void SetUp() override {
    owner_ = add_person(1, role::superadmin);
    mod_ = add_person(2, role::admin);
    alice_ = add_person(3, role::member);
    bob_ = add_person(4, role::member);
    guest_ = add_person(5, role::guest);
    // Manage roles comes through @everyone so that alice, bob and the guest all get past the
    // permission check. What stops the guest is then rank, and what stops alice is rank or the
    // mask she asks for.
    set_role_perms(kEveryoneRoleId, 31 | Permission::MANAGE_ROLES);
    lobby_ = add_channel(ChannelKind::text, "lobby");
    mint(lobby_, 1);
    reload();
  }

  enum class Place { top, bottom };
  // A role at the top, or just above @everyone.
  std::uint64_t create(std::string name, std::uint64_t perms = 0, Place place = Place::bottom) {
    // add_role puts the role at the top. For the bottom place the list is rotated one step left
    // with its last entry held out: new, Admin, Member, @everyone becomes Admin, Member, new,
    // @everyone. Rotating up to the end would carry @everyone off the bottom.
    const std::uint64_t id = testing_support::add_role(store(), name, perms);
    if (place == Place::bottom) {
      std::vector<std::uint64_t> ids = order();
      std::rotate(ids.begin(), ids.begin() + 1, ids.end() - 1);
      EXPECT_TRUE(store().roles().reorder_roles(ids));
    }
    return id;
  }

  // The roles by id, top first, as ROLES lists them.
  std::vector<std::uint64_t> order() {
    std::vector<std::uint64_t> out;
    for (const RoleRecord& r : roles()) {
      out.push_back(r.id);
    }
    return out;
  }

  // Role ids top first, with the position each must hold, from `count` down to 0.
  void expect_order(const std::vector<std::uint64_t>& ids) {
    // The list must name every role, since it is compared with the whole order. The positions are
    // then checked one by one: four ids must hold 3, 2, 1 and 0, which rules out gaps and two
    // roles sharing a position that the order alone would not show.
    EXPECT_EQ(order(), ids);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(position_of(ids[i]), ids.size() - 1 - i) << "role " << ids[i];
    }
  }

  Result<void> role_create(const std::shared_ptr<Session>& caller, std::string name, std::uint64_t perms = 0) {
    // The handler holds its frame by reference. This temporary lives until the end of the full
    // expression, and run_awaitable finishes the handler within it; keeping the awaitable in a
    // variable and running it later would leave the handler with a dead frame. The helpers below
    // rely on the same thing.
    return run_awaitable(handlers::handle_role_create(
        state(), caller,
        core::RoleCreate{.name = std::move(name), .colour = 0, .hoist = false, .mentionable = false, .perms = perms}));
  }
  // The fields of a ROLE_UPDATE that the tests vary. An empty field is left out of the request,
  // which is not the same as zero: colour 0 clears a tier's colour and perms 0 takes every bit
  // from the role.
  struct Update {
    std::optional<std::string> name;
    std::optional<std::uint64_t> colour;
    std::optional<std::uint64_t> perms;
  };
  // Passes share_recorder, so a share the handler ends shows up in ended_ as a channel and user
  // pair, with no real stream needed. The delete and member-roles helpers do the same.
  Result<void> role_update(const std::shared_ptr<Session>& caller, std::uint64_t role, Update u) {
    return run_awaitable(handlers::handle_role_update(state(), caller,
                                                      core::RoleUpdate{.role = role,
                                                                       .name = std::move(u.name),
                                                                       .colour = u.colour,
                                                                       .hoist = std::nullopt,
                                                                       .mentionable = std::nullopt,
                                                                       .perms = u.perms},
                                                      share_recorder()));
  }
  Result<void> role_delete(const std::shared_ptr<Session>& caller, std::uint64_t role) {
    return run_awaitable(
        handlers::handle_role_delete(state(), caller, core::RoleDelete{.role = role}, share_recorder()));
  }
  Result<void> role_reorder(const std::shared_ptr<Session>& caller, std::vector<std::uint64_t> ids) {
    return run_awaitable(handlers::handle_role_reorder(state(), caller, core::RoleReorder{.roles = std::move(ids)}));
  }
  Result<void> member_roles_set(const std::shared_ptr<Session>& caller, std::uint64_t user,
                                std::vector<std::uint64_t> ids) {
    return run_awaitable(handlers::handle_member_roles_set(
        state(), caller, core::MemberRolesSet{.user = user, .roles = std::move(ids)}, share_recorder()));
  }
  // The frame's `role` field carries a tier such as role::admin here, not a role id. To colour a
  // role by its id a test goes through role_update.
  Result<void> colour_set(const std::shared_ptr<Session>& caller, std::uint64_t tier, std::uint64_t colour) {
    return run_awaitable(
        handlers::handle_role_colour_set(state(), caller, core::RoleColourSet{.role = tier, .colour = colour}));
  }

  Person owner_, mod_, alice_, bob_, guest_;
  std::uint64_t lobby_ = 0;
};

// Alice's highest role is Member at position 1, so her new role takes position 1 and pushes Member
// to 2 and Admin to 3. The superadmin has no role above it to stay under, so the owner's new role
// goes to the very top.
TEST_F(RoleHandlers, role_create_places_the_role_directly_below_the_callers_highest) {
  auto owner = connect(owner_);
  auto member = connect(alice_);
  auto watcher = connect(bob_);

  ASSERT_TRUE(role_create(member, "helpers"));
  EXPECT_TRUE(testing_support::refusals(drain(*member)).empty());
  // Top first, the order is Admin, Member, the new role, @everyone, so index 2 is the role just
  // created.
  const std::uint64_t helpers = order()[2];
  expect_order({kAdminRoleId, kMemberRoleId, helpers, kEveryoneRoleId});
  const auto announced = frames_of<core::Roles>(drain(*watcher));
  ASSERT_EQ(announced.size(), 1u);
  ASSERT_EQ(announced[0].roles.size(), 4u);
  EXPECT_EQ(announced[0].roles[2].name, "helpers");
  EXPECT_EQ(announced[0].roles[2].position, 1u);

  ASSERT_TRUE(role_create(owner, "top"));
  const std::uint64_t top = order()[0];
  expect_order({top, kAdminRoleId, kMemberRoleId, helpers, kEveryoneRoleId});
  EXPECT_EQ(audited(), (std::vector<testing_support::Audited>{{alice_.id, "role_create", "helpers"},
                                                              {owner_.id, "role_create", "top"}}));
}

// Three separate limits, each reached with the others satisfied. The guest may manage roles but
// holds none to create below; alice has a rank but not the kick permission she tries to hand out;
// and the count stops her once the server is full. The size check after the first two shows that
// neither refusal stored a role.
TEST_F(RoleHandlers, role_create_refuses_a_caller_without_rank_a_mask_it_cannot_grant_and_a_full_server) {
  auto guest = connect(guest_);
  auto member = connect(alice_);
  ASSERT_TRUE(role_create(guest, "x"));
  EXPECT_EQ(testing_support::refusals(drain(*guest)),
            (SentErrors{{5, "a role can only be created below one you hold"}}));
  ASSERT_TRUE(role_create(member, "x", Permission::KICK_MEMBERS));
  EXPECT_EQ(testing_support::refusals(drain(*member)),
            (SentErrors{{5, "you cannot grant a permission you do not hold"}}));
  EXPECT_EQ(roles().size(), 3u);

  // With the three built-in roles the 64th is the last one.
  for (int i = 4; i < 64; ++i) {
    create("filler " + std::to_string(i));
  }
  ASSERT_TRUE(role_create(member, "the 64th"));
  EXPECT_TRUE(testing_support::refusals(drain(*member)).empty());
  ASSERT_TRUE(role_create(member, "the 65th"));
  EXPECT_EQ(testing_support::refusals(drain(*member)), (SentErrors{{8, "a server holds 64 roles at most"}}));
  EXPECT_EQ(roles().size(), 64u);
}

// Rank is strict: a role at the caller's own highest position is as far out of reach as one above
// it. From the top the positions are high 3, Admin 2, Member 1 and @everyone 0, so mod at 2 cannot
// touch high, and alice at 1 cannot touch Member.
TEST_F(RoleHandlers, role_update_refuses_unknown_roles_those_at_or_above_the_caller_and_renaming_everyone) {
  auto mod = connect(mod_);
  auto member = connect(alice_);
  const std::uint64_t high = create("high", 0, Place::top);
  struct Case {
    const char* what;
    std::shared_ptr<Session> caller;
    std::uint64_t role;
    Update update;
    SentErrors sent;
  };
  // Shared by the two rows that fail on rank, since being level with a role and being below it get
  // the same answer.
  const SentErrors above = {{5, "a role can only be changed below your own highest role"}};
  const Case cases[] = {
      {"unknown role", mod, 999, {"x"}, {{6, "no role with id 999"}}},
      {"a role above", mod, high, {"x"}, above},
      {"one's own role", member, kMemberRoleId, {"x"}, above},
      {"renaming @everyone", mod, kEveryoneRoleId, {"everybody"}, {{5, "@everyone cannot be renamed"}}},
      {"a mask the caller cannot grant", mod, kMemberRoleId, {std::nullopt, std::nullopt, Permission::ADMINISTRATOR},
       {{5, "you cannot grant a permission you do not hold"}}},
  };
  // The whole role rows are compared afterwards, so a refusal that had already written a name or a
  // mask would show up even though the order stayed the same.
  const auto before = roles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(role_update(c.caller, c.role, c.update));
    EXPECT_EQ(testing_support::refusals(drain(*c.caller)), c.sent);
  }
  EXPECT_EQ(roles(), before);
  EXPECT_TRUE(audited().empty());
}

// Follows one mask change through everything that hangs on it: the holder's MEMBER_ROLES, the
// channel key, the closing ROLES frame and the audit entry. Then the mask is given back, to show
// that regaining view brings keys without a new epoch.
TEST_F(RoleHandlers, role_update_of_a_mask_republishes_the_holders_and_moves_their_keys) {
  // Viewers come from @everyone and Member; view in lobby is left to a role of its own.
  set_role_perms(kEveryoneRoleId, 30 | Permission::MANAGE_ROLES);
  // With this mask Member does not give view either, so `readers` is the one role through which
  // bob sees lobby.
  set_role_perms(kMemberRoleId, 30);
  const std::uint64_t readers = create("readers", Permission::VIEW_CHANNELS);
  hold(bob_, {kMemberRoleId, readers});
  reload();
  auto mod = connect(mod_);
  auto reader = connect(bob_);
  auto watcher = connect(alice_);

  // The mask is sent as 0, not left out. Bob still holds the role but it no longer gives him view,
  // so lobby has to leave epoch 1, whose key he has.
  ASSERT_TRUE(role_update(mod, readers, {std::nullopt, std::nullopt, 0}));
  EXPECT_TRUE(testing_support::refusals(drain(*mod)).empty());
  EXPECT_EQ(channel_epoch(lobby_), 2u) << "bob lost lobby";
  const auto got = drain(*watcher);
  EXPECT_EQ(frames_of<core::MemberRoles>(got),
            (std::vector<core::MemberRoles>{{bob_.id, {readers, kMemberRoleId}, role::member}}))
      << "lowest position first";
  EXPECT_EQ(frames_of<core::Roles>(got).size(), 1u);
  ASSERT_FALSE(got.frames.empty());
  // The frame must come after the member updates, so the test looks at the very last frame and not
  // just at the count.
  EXPECT_TRUE(got.frames.back().get<core::Roles>()) << "ROLES goes last";
  EXPECT_EQ(audited().back(), (testing_support::Audited{mod_.id, "role_update", "role " + std::to_string(readers)}));

  ASSERT_TRUE(role_update(mod, readers, {std::nullopt, std::nullopt, Permission::VIEW_CHANNELS}));
  // This drain covers both updates. The list is exactly 1 and 2: nothing was sent while bob was
  // losing view, he gets the earlier key along with the current one, and no epoch 3 was made for
  // his return.
  EXPECT_EQ(key_epochs(drain(*reader), lobby_), (std::vector<std::uint64_t>{1, 2})) << "bob sees lobby again";
}

// Built-in roles double as tiers for colouring: @everyone stands for guest and Member for member.
// The colour is checked in the store, in the permission view and in the frame, because a handler
// that updated just one of them would leave clients with different colours depending on when they
// connected.
TEST_F(RoleHandlers, role_update_of_a_built_in_colour_reaches_the_tier_colours_every_client_follows) {
  auto mod = connect(mod_);
  auto watcher = connect(alice_);
  ASSERT_TRUE(role_update(mod, kEveryoneRoleId, {std::nullopt, 5, std::nullopt}));
  EXPECT_TRUE(testing_support::refusals(drain(*mod)).empty());
  EXPECT_EQ(store().roles().role_colours().value(), (std::vector<RoleColourRow>{{role::guest, 5}}));
  EXPECT_EQ(state().permissions().role_colours(), (std::vector<RoleColourRow>{{role::guest, 5}}))
      << "what AUTH_OK is built from follows the store";
  auto colours = frames_of<core::RoleColours>(drain(*watcher));
  EXPECT_EQ(colours, (std::vector<core::RoleColours>{{{{role::guest, 5}}}}));

  // Clearing one tier must leave the others alone, so the guest entry set above has to survive
  // this.
  ASSERT_TRUE(role_update(mod, kMemberRoleId, {std::nullopt, 0, std::nullopt}));
  EXPECT_EQ(state().permissions().role_colours(), (std::vector<RoleColourRow>{{role::guest, 5}})) << "colour 0 clears";
  const std::uint64_t custom = create("custom");
  // Empties what the two built-in updates sent; a tier colour frame left over from them would be
  // taken for one caused by the custom role.
  drain(*watcher);
  ASSERT_TRUE(role_update(mod, custom, {std::nullopt, 7, std::nullopt}));
  EXPECT_TRUE(frames_of<core::RoleColours>(drain(*watcher)).empty()) << "a custom role is no tier";
  EXPECT_EQ(state().permissions().role_colours(), (std::vector<RoleColourRow>{{role::guest, 5}}));
}

// Member and @everyone lie below mod's Admin, so rank would allow deleting them and being built in
// is what refuses it. The role at the top is the reverse case: an ordinary role that is out of
// reach. Three built-in roles and `high` make the 4 that must remain.
TEST_F(RoleHandlers, role_delete_refuses_built_in_unknown_and_higher_roles) {
  auto mod = connect(mod_);
  const std::uint64_t high = create("high", 0, Place::top);
  struct Case {
    std::uint64_t role;
    SentErrors sent;
  };
  const Case cases[] = {
      {kMemberRoleId, {{5, "Member is built in and cannot be deleted"}}},
      {kEveryoneRoleId, {{5, "@everyone is built in and cannot be deleted"}}},
      {999, {{6, "no role with id 999"}}},
      {high, {{5, "a role can only be deleted below your own highest role"}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(role_delete(mod, c.role));
    EXPECT_EQ(testing_support::refusals(drain(*mod)), c.sent) << "role " << c.role;
  }
  EXPECT_EQ(roles().size(), 4u);
}

// The doomed role's override denies its holder view of lobby, so alice starts out unable to see
// it. Deleting the role has to remove the override too, and that opens the channel to her: she is
// sent the key of epoch 1. Nobody loses view, so no other epoch appears among her keys.
TEST_F(RoleHandlers, role_delete_takes_the_role_from_its_holders_and_its_overrides_away) {
  const std::uint64_t doomed = create("doomed");
  testing_support::set_override(store(), lobby_, OverrideKind::role, doomed, 0, Permission::VIEW_CHANNELS);
  hold(alice_, {kMemberRoleId, doomed});
  reload();
  auto mod = connect(mod_);
  auto holder = connect(alice_);
  auto watcher = connect(bob_);

  ASSERT_TRUE(role_delete(mod, doomed));
  EXPECT_TRUE(testing_support::refusals(drain(*mod)).empty());
  EXPECT_EQ(roles_of(alice_), (std::vector<std::uint64_t>{kMemberRoleId}));
  EXPECT_TRUE(overrides_of(lobby_).empty());
  EXPECT_EQ(key_epochs(drain(*holder), lobby_), (std::vector<std::uint64_t>{1})) << "lobby came into view";
  // Bob never held the role but still hears of the change: one MEMBER_ROLES for alice and one
  // ROLES with the three that remain.
  const auto got = drain(*watcher);
  EXPECT_EQ(frames_of<core::MemberRoles>(got),
            (std::vector<core::MemberRoles>{{alice_.id, {kMemberRoleId}, role::member}}));
  ASSERT_EQ(frames_of<core::Roles>(got).size(), 1u);
  EXPECT_EQ(frames_of<core::Roles>(got)[0].roles.size(), 3u);
  EXPECT_EQ(audited(), (std::vector<testing_support::Audited>{{mod_.id, "role_delete", "doomed"}}));
}

// The caller may arrange just the roles below X. Listed roles go directly under X in the order
// given, and those left out follow in the order they had, so each role keeps a position of its own
// however incomplete or repetitive the list is.
TEST_F(RoleHandlers, role_reorder_gives_every_role_a_position_of_its_own) {
  // Admin 6, X 5 (the caller's), Y 4, Z 3, W 2, Member 1.
  const std::uint64_t x = create("X", 31 | Permission::MANAGE_ROLES);
  const std::uint64_t y = create("Y");
  const std::uint64_t z = create("Z");
  const std::uint64_t w = create("W");
  ASSERT_TRUE(store().roles().reorder_roles(std::vector<std::uint64_t>{kAdminRoleId, x, y, z, w, kMemberRoleId}));
  hold(alice_, {kMemberRoleId, x});
  reload();
  auto caller = connect(alice_);
  auto watcher = connect(bob_);
  struct Case {
    const char* what;
    std::vector<std::uint64_t> sent;
    std::vector<std::uint64_t> expected;
  };
  // The rows run in turn on the same store, each starting from the order the last one left. The
  // first turns Y, Z, W into W, Y, Z. The second lists Z, Y, Z, so Z and Y go first and the
  // unlisted W falls in behind them. Swapping rows would change the expected lists.
  const Case cases[] = {
      {"a left-out role keeps its order below the listed ones", {w},
       {kAdminRoleId, x, w, y, z, kMemberRoleId, kEveryoneRoleId}},
      {"a role listed twice counts once", {z, y, z},
       {kAdminRoleId, x, z, y, w, kMemberRoleId, kEveryoneRoleId}},
      {"@everyone stays at the bottom", {kEveryoneRoleId, kMemberRoleId, w, y, z},
       {kAdminRoleId, x, kMemberRoleId, w, y, z, kEveryoneRoleId}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(role_reorder(caller, c.sent));
    EXPECT_TRUE(testing_support::refusals(drain(*caller)).empty());
    expect_order(c.expected);
    ASSERT_EQ(frames_of<core::Roles>(drain(*watcher)).size(), 1u);
    EXPECT_EQ(audited().back(), (testing_support::Audited{alice_.id, "role_reorder", std::nullopt}));
  }

  // A list is taken whole or not at all. W alone could be moved in both requests, but X, the
  // caller's own highest role, or an unknown id beside it refuses the list, and the order must
  // stay as it was.
  const auto before = order();
  ASSERT_TRUE(role_reorder(caller, {w, x}));
  EXPECT_EQ(testing_support::refusals(drain(*caller)),
            (SentErrors{{5, "a role can only be moved below your own highest role"}}));
  ASSERT_TRUE(role_reorder(caller, {w, 999}));
  EXPECT_EQ(testing_support::refusals(drain(*caller)), (SentErrors{{6, "no role with id 999"}}));
  EXPECT_EQ(order(), before);
}

// Another admin moves a role above the caller while the caller's reorder waits: the role stays above it.
TEST_F(RoleHandlers, a_reorder_racing_another_admins_move_leaves_the_moved_role_where_it_was_put) {
  const std::uint64_t x = create("X", 31 | Permission::MANAGE_ROLES);
  const std::uint64_t y = create("Y");
  const std::uint64_t z = create("Z");
  hold(alice_, {kMemberRoleId, x});
  auto caller = connect(alice_);
  auto owner = connect(owner_);
  // Each round lets the owner's move land one store call later in the caller's handler, so that a
  // gap between reading the order and writing it is hit wherever it lies.
  for (std::size_t calls = 1; calls <= 4; ++calls) {
    SCOPED_TRACE("the owner's move landing at store call " + std::to_string(calls));
    // The rival move changes the order, so it is put back each round: Admin 5, X 4, Y 3, Z 2,
    // Member 1.
    ASSERT_TRUE(store().roles().reorder_roles(std::vector<std::uint64_t>{kAdminRoleId, x, y, z, kMemberRoleId}));
    reload();
    // The owner has no ceiling, so listing just Z puts it at 5 and leaves X at 3.
    auto move_z_to_the_top = [&] { ASSERT_TRUE(role_reorder(owner, {z})); };
    ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(
        state(), handlers::handle_role_reorder(state(), caller, core::RoleReorder{.roles = {y}}), move_z_to_the_top,
        calls));
    // This must hold whichever change is first. If the caller wrote an order worked out before the
    // owner's move, Z would land under X again, among the roles the caller thought were its own to
    // arrange.
    EXPECT_GT(position_of(z), position_of(x)) << "the caller's stale order put the role back below it";
    EXPECT_TRUE(testing_support::refusals(drain(*caller)).empty());
    EXPECT_TRUE(testing_support::refusals(drain(*owner)).empty());
  }
}

// The rows are laid out so that each one trips the rule it names, and the exact text shows which
// rule answered. After all of them alice must hold just Member and the audit log must be empty, so
// a list with one good id and one bad one is not partly applied.
TEST_F(RoleHandlers, member_roles_set_refuses_with_the_first_rule_and_changes_nothing) {
  const std::uint64_t high = create("high", 0, Place::top);
  const std::uint64_t mighty = create("mighty", Permission::ADMINISTRATOR);
  // From the top: high 4, Admin 3, mighty 2, Member 1. Mod stands at 3, so `mighty` passes the
  // rank rule and is refused for the administrator bit it carries, while `high` is refused for
  // rank.
  ASSERT_TRUE(store().roles().reorder_roles(std::vector<std::uint64_t>{high, kAdminRoleId, mighty, kMemberRoleId}));
  // The peer's highest role is Admin, the same as mod's, and being level does not count as being
  // below.
  auto peer = add_person(6, role::admin);
  reload();
  auto mod = connect(mod_);
  // The same user as `mod` in a session marked admin. It shows that the mark does not let anyone
  // change the owner's roles or their own.
  auto admin_session = connect(mod_, SessionSetup{.admin = true});
  const SentErrors not_below = {{5, "that member is not below your own highest role"}};
  struct Case {
    const char* what;
    std::shared_ptr<Session> caller;
    std::uint64_t user;
    std::vector<std::uint64_t> roles;
    SentErrors sent;
  };
  const Case cases[] = {
      {"unknown user", mod, 777, {}, {{6, "no user with id 777"}}},
      {"the superadmin, before any rank", admin_session, owner_.id, {}, {{5, "the owner's roles cannot be changed"}}},
      {"oneself, even in an admin session", admin_session, mod_.id, {}, not_below},
      {"a member of equal rank", mod, peer.id, {}, not_below},
      {"unknown role", mod, alice_.id, {kMemberRoleId, 999}, {{6, "no role with id 999"}}},
      {"a role above the caller", mod, alice_.id, {high}, {{5, "a role can only be given below your own highest role"}}},
      {"a role the caller cannot grant", mod, alice_.id, {mighty},
       {{5, "you cannot grant a permission you do not hold"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(member_roles_set(c.caller, c.user, c.roles));
    EXPECT_EQ(testing_support::refusals(drain(*c.caller)), c.sent);
  }
  EXPECT_EQ(roles_of(alice_), (std::vector<std::uint64_t>{kMemberRoleId}));
  EXPECT_TRUE(audited().empty());
}

// The sent list replaces what was held, and @everyone is dropped from it because nobody holds that
// role as a row of their own. The three rows cover a list with it, a list of nothing else, which
// leaves no roles, and a list without it.
TEST_F(RoleHandlers, member_roles_set_replaces_the_roles_republishes_and_audits_the_accepted_list) {
  const std::uint64_t red = create("red");
  const std::uint64_t blue = create("blue");
  ASSERT_TRUE(store().roles().reorder_roles(std::vector<std::uint64_t>{kAdminRoleId, red, blue, kMemberRoleId}));
  reload();
  auto mod = connect(mod_);
  auto watcher = connect(bob_);
  struct Case {
    std::vector<std::uint64_t> sent;
    std::vector<std::uint64_t> held;
  };
  const Case cases[] = {
      {{kEveryoneRoleId, red, blue}, {blue, red}},
      {{kEveryoneRoleId}, {}},
      {{blue, kMemberRoleId}, {kMemberRoleId, blue}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(member_roles_set(mod, alice_.id, c.sent));
    EXPECT_TRUE(testing_support::refusals(drain(*mod)).empty());
    EXPECT_EQ(roles_of(alice_), c.held);
    // The tier is read back from the store after the change, so the frame has to agree with the
    // row, whatever tier the new roles lead to.
    EXPECT_EQ(frames_of<core::MemberRoles>(drain(*watcher)),
              (std::vector<core::MemberRoles>{{alice_.id, c.held, tier_of(alice_)}}));
  }
  const std::string id = std::to_string(alice_.id);
  // The audit keeps the order of the request, less @everyone: red, blue in the first entry
  // although the roles are held as blue, red. The closing 2 in the last entry is Member's id.
  EXPECT_EQ(audited(), (std::vector<testing_support::Audited>{
                           {mod_.id, "member_roles_set",
                            "user " + id + " roles [" + std::to_string(red) + ", " + std::to_string(blue) + "]"},
                           {mod_.id, "member_roles_set", "user " + id + " roles []"},
                           {mod_.id, "member_roles_set",
                            "user " + id + " roles [" + std::to_string(blue) + ", 2]"}}));
}

// Everyone is denied speak on the stage and the speaker role gives it back, so taking that role
// away is enough to silence its holder. Both members lose it, but just alice's share is ended,
// because bob sits in a session marked admin.
TEST_F(RoleHandlers, member_roles_set_ends_the_share_of_a_member_that_lost_speak) {
  const std::uint64_t stage = add_channel(ChannelKind::voice, "stage");
  const std::uint64_t speaker = create("speaker");
  testing_support::set_override(store(), stage, OverrideKind::role, kEveryoneRoleId, 0, Permission::SPEAK);
  testing_support::set_override(store(), stage, OverrideKind::role, speaker, Permission::SPEAK, 0);
  hold(alice_, {speaker});
  hold(bob_, {speaker});
  reload();
  auto mod = connect(mod_);
  // The returned pointer is dropped on purpose: the session table keeps the session, and the
  // handler finds it there. The cast is needed because channel ids are 64 bits wide while a
  // session stores its voice channel in 16.
  connect(alice_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage)});
  connect(bob_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage), .admin = true});

  ASSERT_TRUE(member_roles_set(mod, alice_.id, {}));
  ASSERT_TRUE(member_roles_set(mod, bob_.id, {}));
  EXPECT_EQ(ended_, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{stage, alice_.id}}))
      << "bob's admin session keeps its share";
}

// The panel erases the member while MEMBER_ROLES_SET waits on the store, and a newcomer takes the id at once.
// Whichever wait the erasure lands at, the outcome is one of the two orders: the roles refused (the erasure
// first) or written and then erased with the member; the newcomer never holds them.
TEST_F(RoleHandlers, member_roles_set_racing_the_erasure_of_its_member_never_reaches_the_newcomer) {
  const std::uint64_t red = create("red");
  reload();
  auto mod = connect(mod_);
  // Declared outside the loop because the lambda below returns before the handler runs. The
  // handler refers to this frame all the way through, so a local of the lambda would be gone by
  // then.
  core::MemberRolesSet frame;
  // Past the handler's last store call the erasure lands after it: the other order.
  for (std::size_t calls = 1; calls <= 9; ++calls) {
    SCOPED_TRACE("the erasure landing at store call " + std::to_string(calls));
    const Person newcomer =
        race_member_erasure(calls, static_cast<std::uint8_t>(40 + 2 * calls), *mod, [&](const Person& target) {
          frame = core::MemberRolesSet{.user = target.id, .roles = {red}};
          return handlers::handle_member_roles_set(state(), mod, frame, share_recorder());
        });
    const std::vector<std::uint64_t> held = roles_of(newcomer);
    // Red is looked for, not an empty list, since a newcomer may hold roles of its own from
    // registering.
    EXPECT_EQ(std::find(held.begin(), held.end(), red), held.end()) << "the newcomer holds the roles";
  }
}

// Three ways to lose speak without touching the member's own role list or by deleting a role from
// under it. In each, alice and bob sit on the stage and lose speak together, and the one share to
// end is that of alice, whose session is not marked admin.
TEST_F(RoleHandlers, role_update_and_delete_end_the_shares_of_those_that_lost_speak) {
  const std::uint64_t stage = add_channel(ChannelKind::voice, "stage");
  const std::uint64_t without_speak = (31 & ~Permission::SPEAK) | Permission::MANAGE_ROLES;
  set_role_perms(kMemberRoleId, 31 & ~Permission::SPEAK);
  auto mod = connect(mod_);
  connect(alice_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage)});
  connect(bob_, SessionSetup{.voice_channel = static_cast<std::uint16_t>(stage), .admin = true});
  // The guest also loses speak when @everyone's mask changes, but is seated in no channel here, so
  // no entry for the guest may appear.
  connect(guest_);

  enum class Change { role_mask, role_deleted, everyone_mask };
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {
      {"the speaking role's mask loses speak", Change::role_mask},
      {"the speaking role is deleted", Change::role_deleted},
      {"@everyone's mask loses speak", Change::everyone_mask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sessions stay connected through all the rows, so the record is emptied to count the
    // shares of this change alone.
    ended_.clear();
    // Decides where speak comes from. For the first two rows it is the new role, held by both
    // members, while @everyone lacks it. For the last it is @everyone, and they hold nothing, so
    // that no role is left to keep speak alive when the mask changes.
    const bool through_everyone = c.change == Change::everyone_mask;
    const std::uint64_t speaker = create("speaker " + std::to_string(static_cast<int>(c.change)), Permission::SPEAK);
    set_role_perms(kEveryoneRoleId, without_speak | (through_everyone ? Permission::SPEAK : 0));
    hold(alice_, through_everyone ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{speaker});
    hold(bob_, through_everyone ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{speaker});
    reload();

    switch (c.change) {
      case Change::role_mask:
        ASSERT_TRUE(role_update(mod, speaker, {std::nullopt, std::nullopt, 0}));
        break;
      case Change::role_deleted:
        ASSERT_TRUE(role_delete(mod, speaker));
        break;
      case Change::everyone_mask:
        ASSERT_TRUE(role_update(mod, kEveryoneRoleId, {std::nullopt, std::nullopt, without_speak}));
        break;
    }
    EXPECT_TRUE(testing_support::refusals(drain(*mod)).empty());
    EXPECT_EQ(ended_, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{stage, alice_.id}}))
        << "alice's share ends; bob's admin session keeps its own";
  }
}

// Xan sits in `hideout`, a private voice channel, by a grant the case makes, with a second connection in no
// voice, a share there, a whisper to Ada and a share he picked. Ada sees the channel through an override of
// her own and sits in it; the owner sees everything and sits nowhere; Cy, a guest who may not view it, sits in
// the open channel `lounge`. The owner's change takes Xan's view away.
struct HiddenVoice {
  // The ways in which Xan can come to see the channel. The constructor sets up exactly one, so
  // that undoing it leaves him with no other.
  enum class Grant : std::uint8_t { own_override, role_override, administrator_role, member_tier_mask };

  // Has to stay the first member: the ids below are initialised in declaration order and already
  // use its store.
  testing_support::StateHarness h;
  std::uint32_t owner = testing_support::add_user(h.store(), 1);
  std::uint32_t ada = testing_support::add_user(h.store(), 2);
  std::uint32_t xan = testing_support::add_user(h.store(), 3);
  std::uint32_t cy = testing_support::add_user(h.store(), 4);
  std::uint64_t hideout = testing_support::add_channel(h.store(), ChannelKind::voice, "hideout");
  std::uint64_t lounge = testing_support::add_channel(h.store(), ChannelKind::voice, "lounge");
  // The role a grant gives Xan, when it gives one.
  std::uint64_t role = 0;
  // Counts the background tasks handed to the services. It is shared because the callback holds
  // its own copy of the pointer and so does not depend on where this object lives.
  std::shared_ptr<std::size_t> removals = std::make_shared<std::size_t>(0);
  std::shared_ptr<Session> owner_s, ada_s, xan_s, xan_phone, cy_s;

  explicit HiddenVoice(Grant grant) {
    using testing_support::set_override;
    constexpr std::uint64_t kTakePart = Permission::VIEW_CHANNELS | Permission::SPEAK;
    for (const auto& [user, tier] : {std::pair{owner, role::superadmin}, std::pair{ada, role::member},
                                     std::pair{xan, role::member}, std::pair{cy, role::guest}}) {
      EXPECT_TRUE(h.store().roles().assign_tier(user, tier)) << "tier of " << user;
    }
    // Hides the channel from everyone, so that each grant below is an exception to this deny.
    // Ada's exception is on her own id, which keeps her in whatever happens to a role or to the
    // Member tier.
    set_override(h.store(), hideout, OverrideKind::role, kEveryoneRoleId, 0, Permission::VIEW_CHANNELS);
    set_override(h.store(), hideout, OverrideKind::member, ada, kTakePart, 0);
    switch (grant) {
      case Grant::own_override:
        set_override(h.store(), hideout, OverrideKind::member, xan, kTakePart, 0);
        break;
      case Grant::role_override:
        role = testing_support::add_role(h.store(), "insiders", 0);
        set_override(h.store(), hideout, OverrideKind::role, role, kTakePart, 0);
        break;
      // This grant makes no override in the channel: the administrator bit by itself gets past the
      // deny.
      case Grant::administrator_role:
        role = testing_support::add_role(h.store(), "wardens", Permission::ADMINISTRATOR);
        break;
      case Grant::member_tier_mask:
        set_override(h.store(), hideout, OverrideKind::role, kMemberRoleId, kTakePart, 0);
        break;
    }
    if (role != 0) {
      // Member is listed again because the call replaces the roles assign_tier left.
      EXPECT_TRUE(h.store().roles().set_member_roles(xan, std::vector<std::uint64_t>{kMemberRoleId, role}));
    }
    EXPECT_TRUE(run_awaitable(h.state().permissions().reload()));
    EXPECT_TRUE(run_awaitable(h.state().media().reload_channels(true)));
    // Counts each task and lets it go without running it, so no media server is needed and the
    // number tells how often the handler asked for one.
    h.state().services().set_detach([count = removals](boost::asio::awaitable<void>) { ++*count; });

    owner_s = seat(owner, role::superadmin, 0);
    ada_s = seat(ada, role::member, hideout);
    xan_s = seat(xan, role::member, hideout);
    xan_phone = seat(xan, role::member, 0);
    cy_s = seat(cy, role::guest, lounge);
    {
      // The lock is held just for this block and is released before set_whisper is called on the
      // same media state.
      MediaState::Locked locked(h.state().media());
      locked.registry().register_session(xan, xan_s->id(), testing_support::media_token(xan));
    }
    EXPECT_TRUE(h.state().media().set_whisper(xan, static_cast<std::uint16_t>(hideout), ada));
    EXPECT_TRUE(streaming::claim_slot(h.state(), hideout, xan, streaming::Backing::chunks));
    EXPECT_TRUE(streaming::claim_slot(h.state(), hideout, ada, streaming::Backing::chunks));
    // Xan's pick of Ada's share is written straight into his session. Her share stays live after
    // the change, so an empty list later means that his loss of view removed it.
    xan_s->with([&](SessionState& s) {
      s.explicit_subscriptions = true;
      s.stream_subscriptions = {{hideout, ada}};
    });
    // Clears what the setup sent, so that the tests read just the frames of the change itself.
    for (const auto& session : {owner_s, ada_s, xan_s, xan_phone, cy_s}) {
      drain(*session);
    }
  }

  // An authenticated session with keys, so that it has a member record; it signs with the user's own key, as
  // a handler that judged the user by its key finds it on the id.
  std::shared_ptr<Session> seat(std::uint32_t user, std::uint64_t tier, std::uint64_t channel) {
    auto session = h.connect({.user = user, .role = tier, .voice_channel = static_cast<std::uint16_t>(channel)});
    const auto row = h.store().users().user_by_id(user);
    session->with([&](SessionState& s) {
      s.x25519_key = Key32{static_cast<std::uint8_t>(user)};
      s.ed25519_key = row && *row ? (*row)->ed25519 : Key32{static_cast<std::uint8_t>(user + 100)};
    });
    return session;
  }

  // Gives 0 for a session that sits in no voice channel.
  std::uint64_t channel_of(const std::shared_ptr<Session>& session) {
    return session->with([](const SessionState& s) { return std::uint64_t{s.voice_channel}; });
  }

  // The voice events among what a session was sent, as (member, channel).
  static std::vector<std::pair<std::uint64_t, std::uint64_t>> voice_events(const testing_support::Drained& got) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const core::UserEvent& e : frames_of<core::UserEvent>(got)) {
      if (e.op == 8) {
        // An event without a channel is reported as 999, since 0 already means that the member
        // sits nowhere. Without this a frame lacking the field could pass for a member leaving.
        out.emplace_back(e.user ? e.user->id : 0, e.channel.value_or(999));
      }
    }
    return out;
  }
};

// Eight different requests end in the same place, so they share one list of checks: the seat, the
// events each onlooker gets, the share, the media room, the whisper, the relay's roster and the
// picked share. A new way to lose view belongs in this table.
TEST(LosingTheView, every_change_that_takes_a_members_view_takes_it_out_of_the_channels_voice_at_once) {
  using Grant = HiddenVoice::Grant;
  // Each runs its handler to the end: the handlers hold their frame by reference.
  using Change = std::function<Result<void>(HiddenVoice&)>;
  // Allow is 0 in both uses. With deny 0 as well nothing is left of the override and it is
  // deleted; with the view bit in deny it stays and turns against him.
  const auto override_of_xan = [](std::uint64_t deny) {
    return [deny](HiddenVoice& w) {
      // The frame is a local that lives until run_awaitable has finished the handler. No share
      // callback is passed in these changes, so the shares end through the handlers' own default
      // and can be checked on the live ones.
      const core::ChanOverrideSet frame{w.hideout, static_cast<std::uint64_t>(OverrideKind::member), w.xan, 0, deny};
      return run_awaitable(handlers::handle_chan_override_set(w.h.state(), w.owner_s, frame));
    };
  };
  const struct Case {
    const char* name;
    Grant grant;
    Change change;
  } cases[] = {
      {"his override deleted", Grant::own_override, override_of_xan(0)},
      {"his override turned to a deny", Grant::own_override, override_of_xan(Permission::VIEW_CHANNELS)},
      {"the role taken from him", Grant::role_override,
       [](HiddenVoice& w) {
         // The list leaves out the role that carried the grant; its override stays in the channel
         // but no longer applies to him.
         const core::MemberRolesSet frame{w.xan, {kMemberRoleId}};
         return run_awaitable(handlers::handle_member_roles_set(w.h.state(), w.owner_s, frame));
       }},
      {"the role's override deleted", Grant::role_override,
       [](HiddenVoice& w) {
         const core::ChanOverrideSet frame{w.hideout, static_cast<std::uint64_t>(OverrideKind::role), w.role, 0, 0};
         return run_awaitable(handlers::handle_chan_override_set(w.h.state(), w.owner_s, frame));
       }},
      {"the role deleted", Grant::role_override,
       [](HiddenVoice& w) {
         const core::RoleDelete frame{w.role};
         return run_awaitable(handlers::handle_role_delete(w.h.state(), w.owner_s, frame));
       }},
      {"the role's permissions changed", Grant::administrator_role,
       [](HiddenVoice& w) {
         // Trades the administrator bit for plain view. The channel's deny on @everyone beats a
         // view that comes from a role's mask, so he loses sight of it although the role still
         // names that permission.
         const core::RoleUpdate frame{.role = w.role, .perms = Permission::VIEW_CHANNELS};
         return run_awaitable(handlers::handle_role_update(w.h.state(), w.owner_s, frame));
       }},
      {"his tier set again, which replaces his roles", Grant::role_override,
       [](HiddenVoice& w) {
         // He is a member already, so the tier does not change. The view goes because setting a
         // tier also replaces the roles, and the extra role is not among the new ones.
         const core::RoleSet frame{w.xan, role::member};
         return run_awaitable(handlers::handle_role_set(w.h.state(), w.owner_s, frame));
       }},
      {"his tier's mask in the channel", Grant::member_tier_mask,
       [](HiddenVoice& w) {
         // Ada is of the same tier, so this mask covers her as well; the override on her own id is
         // what keeps her in the channel.
         const core::PermSet frame{w.hideout, role::member, 31 & ~Permission::VIEW_CHANNELS};
         return run_awaitable(handlers::handle_perm_set(w.h.state(), w.owner_s, frame));
       }},
  };
  using Events = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because a change spends the grant and empties Xan's seat.
    HiddenVoice w(c.grant);
    ASSERT_TRUE(c.change(w));
    // Drained once and kept, because both the refusals and the voice events are read from it and a
    // second drain would come back empty.
    const testing_support::Drained owner_got = drain(*w.owner_s);
    EXPECT_EQ(testing_support::refusals(owner_got), SentErrors{}) << "the change was refused";

    EXPECT_EQ(w.channel_of(w.xan_s), 0u) << "Xan still sits in the channel";
    EXPECT_EQ(w.channel_of(w.ada_s), w.hideout) << "Ada, who still sees it, was taken out";
    // What anyone who still sees the channel hears: Xan in channel 0, which is no voice.
    const Events left = {{w.xan, 0}};
    // Xan's sessions are first told Ada as they now see her, of no voice, then that he sits nowhere.
    const Events unseen_and_left = {{w.ada, 0}, {w.xan, 0}};
    EXPECT_EQ(w.voice_events(drain(*w.xan_s)), unseen_and_left) << "Xan's session in voice was not told it sits nowhere";
    EXPECT_EQ(w.voice_events(drain(*w.xan_phone)), unseen_and_left) << "Xan's other session was not told";
    // Ada gets just the one event, and nothing about herself, since her own seat and view have not
    // changed.
    EXPECT_EQ(w.voice_events(drain(*w.ada_s)), left) << "Ada, in the channel, did not hear Xan leave";
    EXPECT_EQ(w.voice_events(owner_got), left) << "the owner, who sees the channel, did not hear Xan leave";
    // Xan's seat was hidden from Cy all along, so even the news of his leaving would give away
    // that he had been in a channel Cy may not view.
    EXPECT_EQ(w.voice_events(drain(*w.cy_s)), Events{}) << "Cy, who may not view the channel, heard of it";

    const auto live = streaming::live_shares(w.h.state(), w.hideout, now_ms());
    // Both had a share here before the change. The size is tested first, so the first entry is not
    // read from an empty list.
    EXPECT_TRUE(live.size() == 1 && live[0].user == w.ada) << "Xan's share did not end, or Ada's did";
    EXPECT_EQ(*w.removals, 1u) << "the media server was not asked once to take Xan out of the channel's room";
    {
      MediaState::Locked locked(w.h.state().media());
      EXPECT_FALSE(locked.registry().whisper_target(w.xan)) << "Xan still whispers into the channel";
      // The roster is the relay's own list of who is in the channel, apart from the seat in the
      // session, so clearing one does not prove the other.
      const auto members = locked.roster().members(static_cast<std::uint16_t>(w.hideout));
      EXPECT_EQ(std::vector<std::uint32_t>(members.begin(), members.end()), std::vector<std::uint32_t>{w.ada})
          << "the relay still counts Xan in the channel";
    }
    EXPECT_TRUE(w.xan_s->with([](const SessionState& s) { return s.stream_subscriptions.empty(); }))
        << "Xan still picks a share in the channel";
  }
}

// Tier colours follow a looser rule than role changes: mod may colour the admin tier, which is its
// own, while a role level with the caller's highest cannot be changed. A session that has not
// authenticated hears nothing of it.
TEST_F(RoleHandlers, role_colour_set_colours_tiers_at_or_below_the_callers_own) {
  auto mod = connect(mod_);
  auto watcher = connect(alice_);
  auto greeted = h_.connect(SessionSetup{.user = std::nullopt, .phase = Phase::Greeted});

  ASSERT_TRUE(colour_set(mod, role::superadmin, 4));
  EXPECT_EQ(testing_support::refusals(drain(*mod)),
            (SentErrors{{5, "you can only colour a role at or below your own"}}));
  EXPECT_TRUE(state().permissions().role_colours().empty());

  ASSERT_TRUE(colour_set(mod, role::admin, 4));
  EXPECT_EQ(store().roles().role_colours().value(), (std::vector<RoleColourRow>{{role::admin, 4}}));
  EXPECT_EQ(state().permissions().role_colours(), (std::vector<RoleColourRow>{{role::admin, 4}}));
  // The caller is in this list because it learns the new colour from the same broadcast as
  // everyone else.
  for (const auto& session : {mod, watcher}) {
    EXPECT_EQ(frames_of<core::RoleColours>(drain(*session)), (std::vector<core::RoleColours>{{{{role::admin, 4}}}}))
        << "session " << session->id();
  }
  EXPECT_TRUE(drain(*greeted).frames.empty());
  // One entry, with the tier's name and the colour. The refused superadmin request above left no
  // trace in the log.
  EXPECT_EQ(audited(), (std::vector<testing_support::Audited>{{mod_.id, "role_colour_set", "admin 4"}}));

  // Clearing has to remove the entry from the store as well as the view; a colour left in either
  // would make one of these lists longer than empty.
  ASSERT_TRUE(colour_set(mod, role::admin, 0));
  EXPECT_TRUE(state().permissions().role_colours().empty()) << "colour 0 clears the tier";
  EXPECT_TRUE(store().roles().role_colours().value().empty());
}

}  // namespace
}  // namespace harbek::server
