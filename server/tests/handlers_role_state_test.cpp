/*
 * Checks what a session is sent about roles on request and what is left of it when the store fails
 * partway. Each test writes rows into the harness's store, runs send_role_state to its end with
 * run_awaitable and reads the session's frames with drain. The full answer is compared frame by
 * frame with role_state_frames, which builds the expected list from the same store, so order
 * counts as much as content.
 */
#include "handlers/role_state.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/server_state.h"
#include "identity_test_support.h"
#include "state_test_support.h"
#include "store/dm.h"
#include "store/roles.h"
#include "store/rows.h"

namespace harbek::server {
namespace {

using testing_support::add_channel;
using testing_support::add_owner;
using testing_support::add_role;
using testing_support::add_user;
using testing_support::break_table;
using testing_support::drain;
using testing_support::role_state_frames;
using testing_support::Drained;
using testing_support::run_awaitable;
using testing_support::set_override;
using testing_support::StateHarness;

TEST(RoleState, sends_roles_then_each_member_then_each_channel_but_direct_messages) {
  StateHarness h;
  Store& store = h.store();
  add_owner(h);
  const std::uint32_t a = add_user(store, 1);
  const std::uint32_t b = add_user(store, 2);
  add_user(store, 3);
  // Created in one order, ranked in another: a member's roles come by position, not by id.
  const std::uint64_t low = add_role(store, "low", 1);
  const std::uint64_t high = add_role(store, "high", 2);
  const std::uint64_t middle = add_role(store, "middle", 4);
  // Top first: high, middle, low. By id the member's list would read low, high, middle; by
  // position it reads low, middle, high, so the last check tells the two apart.
  ASSERT_TRUE(store.roles().reorder_roles(std::vector<std::uint64_t>{high, middle, low}));
  ASSERT_TRUE(store.roles().set_member_roles(a, std::vector<std::uint64_t>{high, low, middle}).has_value());
  ASSERT_TRUE(store.roles().set_member_roles(b, std::vector<std::uint64_t>{middle}).has_value());
  const std::uint64_t general = add_channel(store, ChannelKind::text, "general");
  add_channel(store, ChannelKind::category, "rooms");
  const std::uint64_t voice = add_channel(store, ChannelKind::voice, "lounge");
  // The direct message puts a third kind of channel in the store, so its absence from the frames
  // is a real result.
  ASSERT_TRUE(store.dm().create_dm(a, std::vector<std::uint32_t>{a, b}, 1));
  set_override(store, voice, OverrideKind::role, high, 1, 2);
  set_override(store, voice, OverrideKind::member, b, 0, 1);
  set_override(store, general, OverrideKind::role, 1, 4, 0);

  auto session = h.make_session({.user = a});
  auto sent = run_awaitable(handlers::send_role_state(h.state(), session));
  ASSERT_TRUE(sent) << sent.error().report();
  const Drained out = drain(*session);

  const std::vector<core::Frame> expected = role_state_frames(store);
  ASSERT_EQ(out.frames.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(out.frames[i], expected[i]) << "frame " << i << ": sent " << out.frames[i].debug() << ", expected "
                                          << expected[i].debug();
  }
  // ROLES is frame 0 and the owner, registered before `a`, has frame 1, so `a` is at index 2.
  const auto* member_a = out.frames[2].get<core::MemberRoles>();
  ASSERT_NE(member_a, nullptr);
  EXPECT_EQ(member_a->roles, (std::vector<std::uint64_t>{low, middle, high})) << "roles not by position";
}

TEST(RoleState, sends_the_roles_and_returns_the_error_when_the_members_cannot_be_read) {
  StateHarness h;
  add_owner(h);
  // Broken after add_owner, which needs a working store. The roles are still readable, so their
  // frame is out before the failure.
  break_table(h, "member_roles");
  auto session = h.make_session({.user = 1});
  auto sent = run_awaitable(handlers::send_role_state(h.state(), session));
  EXPECT_FALSE(sent) << "a store failure was not returned";
  const Drained out = drain(*session);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_TRUE(out.frames[0].is<core::Roles>()) << out.frames[0].debug();
}

}  // namespace
}  // namespace harbek::server
