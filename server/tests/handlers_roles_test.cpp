#include "handlers/roles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

class PublishMemberRoles : public RoleWorld {
 protected:
  void SetUp() override {
    owner_ = add_person(1, role::superadmin);
    alice_ = add_person(2, role::member);
    bob_ = add_person(3, role::member);
    reload();
  }

  Result<void> publish(const Person& p) { return run_awaitable(handlers::publish_member_roles(state(), p.id)); }

  Person owner_, alice_, bob_;
};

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
    ASSERT_TRUE(store().set_role(alice_.id, c.stored_tier));
    hold(alice_, c.roles);
    set_role_perms(kAdminRoleId, c.admin_perms);
    reload();
    auto authenticated = connect(alice_);
    auto greeted = connect(alice_, SessionSetup{.phase = Phase::Greeted});

    ASSERT_TRUE(publish(alice_));
    EXPECT_EQ(tier_of(alice_), c.expected_tier) << "the stored tier";
    for (const auto& session : {authenticated, greeted}) {
      EXPECT_EQ(session->snapshot().role, c.expected_tier) << "session " << session->id() << " of any phase";
    }
    drain(*authenticated);
    EXPECT_TRUE(drain(*greeted).frames.empty()) << "a session before authentication is told nothing";
    run_awaitable(state().remove_session(authenticated->id()));
    run_awaitable(state().remove_session(greeted->id()));
  }
}

TEST_F(PublishMemberRoles, tells_every_authenticated_session_the_roles_then_the_member_when_the_user_is_connected) {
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

TEST_F(PublishMemberRoles, a_store_that_cannot_refresh_the_tier_is_an_error_and_tells_nobody) {
  auto watcher = connect(bob_);
  testing_support::break_table(h_, "users");
  EXPECT_FALSE(publish(alice_));
  EXPECT_TRUE(drain(*watcher).frames.empty());
}

}  // namespace
}  // namespace harbek::server
