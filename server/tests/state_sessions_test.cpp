/*
 * Checks who receives a frame, what happens to a session on its way out, and how channel and role
 * rows are built for their viewers. A typical test connects sessions in chosen phases, calls a
 * broadcast or removal on the state, then drains the queues and compares the frames with the
 * returned count. Draining empties a queue, so a later step in the same test sees just its own
 * frames. Tests that need rows in the store seed them first, and two of them drop a table to force
 * a failing read.
 */
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "session/session.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "store/channels.h"
#include "store/permissions.h"
#include "store/rows.h"
#include "store/users.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::drain;
using testing_support::frames_of;
using testing_support::run_awaitable;
using testing_support::SessionSetup;
using testing_support::StateHarness;

core::Frame ping(std::uint64_t n) { return core::Error{n, std::nullopt}; }

// Registers a user and answers its id.
std::uint32_t seed_user(Store& store, std::uint8_t seed) {
  // The seed goes into the first key byte, so users seeded with different numbers get different
  // keys.
  std::array<std::uint8_t, 32> key{};
  key[0] = seed;
  auto user = store.users().register_user(key, key, "user " + std::to_string(seed), 1000, 1);
  EXPECT_TRUE(user.has_value());
  // EXPECT_TRUE does not end the test, so a failed registration answers 0 here instead of reading
  // an empty result.
  return user ? user->id : 0;
}

// Answers the new channel's id, or 0 after a recorded failure. Callers pass 0 as parent for a
// channel that sits in no category.
std::uint64_t seed_channel(Store& store, ChannelKind kind, std::string name, std::uint64_t parent) {
  auto id = store.channels().create_channel(static_cast<std::uint64_t>(kind), name, parent, 0, 1, 1000, 1);
  EXPECT_TRUE(id.has_value()) << name;
  return id.value_or(0);
}

TEST(SessionTable, broadcast_skips_the_excluded_user_and_sessions_not_yet_authenticated) {
  StateHarness h;
  auto actor_a = h.connect({.user = 1});
  auto actor_b = h.connect({.user = 1});
  auto other = h.connect({.user = 2});
  auto third = h.connect({.user = 3});
  auto greeted = h.connect({.user = std::nullopt, .phase = Phase::Greeted});
  auto fresh = h.connect({.user = 4, .phase = Phase::New});
  // Excluding user 1 removes both of that user's sessions, and greeted and fresh are not
  // authenticated, so of six sessions two remain.
  EXPECT_EQ(h.state().sessions().broadcast(ping(5), 1u), 2u);
  for (auto* s : {&actor_a, &actor_b, &greeted, &fresh}) {
    EXPECT_TRUE(drain(**s).frames.empty()) << "session " << (*s)->id() << " was reached";
  }
  for (auto* s : {&other, &third}) {
    EXPECT_EQ(drain(**s).frames.size(), 1u) << "session " << (*s)->id() << " was not reached once";
  }
  EXPECT_EQ(h.state().sessions().broadcast(ping(6), std::nullopt), 4u)
      << "without an exclusion every authenticated session";
}

// Unlike broadcast, sending to a user does not look at the phase: the session still in Phase::New
// is counted and served, giving 2.
TEST(SessionTable, send_to_user_reaches_every_session_of_the_user_in_any_phase) {
  StateHarness h;
  auto a = h.connect({.user = 7, .phase = Phase::New});
  auto b = h.connect({.user = 7});
  auto c = h.connect({.user = 8});
  EXPECT_EQ(h.state().sessions().send_to_user(7, ping(1)), 2u);
  EXPECT_EQ(drain(*a).frames.size(), 1u);
  EXPECT_EQ(drain(*b).frames.size(), 1u);
  EXPECT_TRUE(drain(*c).frames.empty());
  EXPECT_EQ(h.state().sessions().of(7).size(), 2u);
}

TEST(SessionTable, fan_out_shares_one_encoding_and_skips_an_unencodable_frame) {
  StateHarness h;
  auto a = h.connect({.user = 1});
  auto b = h.connect({.user = 2});
  ASSERT_EQ(h.state().sessions().broadcast(ping(3), std::nullopt), 2u);
  auto items_a = a->take_outgoing();
  auto items_b = b->take_outgoing();
  ASSERT_EQ(items_a.size(), 1u);
  ASSERT_EQ(items_b.size(), 1u);
  // Equal pointers prove that both queues hold the same buffer, so the bytes must not be changed
  // for one recipient.
  EXPECT_EQ(items_a[0].bytes.get(), items_b[0].bytes.get()) << "the frame was encoded per recipient";
  core::CallState bad;
  // State 0 cannot be encoded. The broadcast then reports 0 recipients and leaves the queue empty.
  bad.state = 0;
  EXPECT_EQ(h.state().sessions().broadcast(bad, std::nullopt), 0u);
  EXPECT_EQ(a->queued(), 0u);
}

TEST(SessionTable, a_kick_ends_a_session_whose_queue_is_full) {
  StateHarness h;
  auto target = h.connect({.user = 9});
  // Fills the queue to its limit so that an ordinary frame would find no room; the close has to
  // get through regardless.
  for (std::size_t i = 0; i < Session::kQueueCapacity; ++i) {
    ASSERT_TRUE(target->send(ping(i)));
  }
  target->close(4003, "kicked");
  auto removed = run_awaitable(h.state().remove_session(target->id()));
  EXPECT_EQ(removed, target);
  EXPECT_EQ(h.state().sessions().send_to_user(9, ping(1)), 0u) << "a removed session was still found";
  EXPECT_FALSE(target->send(ping(1))) << "a removed session took a frame";
  // The test still owns the session, so its queue can be read after the removal. The close
  // requested before it must be there with code 4003.
  auto d = drain(*target);
  ASSERT_TRUE(d.close) << "the kick's close was dropped";
  EXPECT_EQ(d.close->first, 4003);
}

TEST(SessionTable, a_removed_session_is_served_nothing_more) {
  StateHarness h;
  auto s = h.connect({.user = 1});
  auto taken = h.state().take_session(s->id());
  EXPECT_EQ(taken.session, s);
  EXPECT_FALSE(s->send(ping(1)));
  // Replies are refused too, so a handler still holding the pointer cannot queue an answer after
  // removal.
  EXPECT_FALSE(s->reply(ping(1)));
  EXPECT_EQ(h.state().sessions().client_count(), 0u);
  // Taking the same id twice is allowed: the second call answers an empty session.
  EXPECT_FALSE(h.state().take_session(s->id()).session) << "an id not in the table was found";
  EXPECT_FALSE(run_awaitable(h.state().remove_session(12345)));
}

TEST(SessionTable, take_session_names_the_departed_user_only_for_its_last_authenticated_session) {
  struct DepartureCase {
    std::string name;
    std::vector<SessionSetup> others;
    SessionSetup leaving;
    std::optional<std::uint32_t> departed;
  };
  // A user is named when the leaving session was authenticated and no other authenticated session
  // of that user remains. A second session still in Phase::Greeted does not count, so the third
  // row names user 5.
  const std::vector<DepartureCase> cases = {
      {"the only session", {}, {.user = 5}, 5},
      {"another session of the user remains", {{.user = 5}}, {.user = 5}, std::nullopt},
      {"the other session is still in the handshake", {{.user = 5, .phase = Phase::Greeted}}, {.user = 5}, 5},
      {"only other users remain", {{.user = 6}}, {.user = 5}, 5},
      {"the leaving session never authenticated", {}, {.user = 5, .phase = Phase::Greeted}, std::nullopt},
      {"no user", {}, {.user = std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateHarness h;
    for (const auto& other : c.others) {
      h.connect(other);
    }
    auto leaving = h.connect(c.leaving);
    EXPECT_EQ(h.state().take_session(leaving->id()).departed_user, c.departed);
  }
}

TEST(SessionTable, of_two_sessions_of_a_user_taken_in_turn_only_the_second_is_the_last) {
  StateHarness h;
  auto first = h.connect({.user = 5});
  auto second = h.connect({.user = 5});
  // The second session is still in the table, so nobody has departed yet; once it goes too, user 5
  // is named.
  EXPECT_FALSE(h.state().take_session(first->id()).departed_user);
  EXPECT_EQ(run_awaitable(h.state().remove_session_taken(second->id())).departed_user, 5u);
}

TEST(SessionTable, add_replaces_an_entry_with_the_same_id) {
  StateHarness h;
  // Both objects carry id 5 and differ in port, and the table keeps the one added last.
  auto first = std::make_shared<Session>(5, PeerAddress{"127.0.0.1", 1}, h.clock());
  auto second = std::make_shared<Session>(5, PeerAddress{"127.0.0.1", 2}, h.clock());
  h.state().add_session(first);
  h.state().add_session(second);
  EXPECT_EQ(h.state().sessions().client_count(), 1u);
  EXPECT_EQ(h.state().sessions().all().front(), second);
}

TEST(SessionTable, answers_counts_and_lookups_over_authenticated_sessions) {
  StateHarness h;
  auto a = h.connect({.user = 1});
  auto b = h.connect({.user = 1, .phase = Phase::Greeted});
  auto c = h.connect({.user = 2});
  Key32 token{};
  token[3] = 9;
  c->with([&](SessionState& s) { s.media_token = token; });
  // This session gets the same token while still greeted, so the lookup has two candidates and
  // must pass over the unauthenticated one.
  b->with([&](SessionState& s) { s.media_token = token; });
  EXPECT_EQ(h.state().sessions().client_count(), 3u);
  EXPECT_EQ(h.state().sessions().authenticated_count(), 2u);
  EXPECT_FALSE(h.state().sessions().has_other_session(1, a->id())) << "a greeted session or the session itself counted";
  // Seen from b, the authenticated a is another session of user 1; seen from a, just the greeted b
  // is left, which does not count.
  EXPECT_TRUE(h.state().sessions().has_other_session(1, b->id()));
  EXPECT_EQ(h.state().sessions().by_media_token(token), c) << "a session before authentication matched its token";
  EXPECT_FALSE(h.state().sessions().by_media_token(Key32{}));
}

TEST(SessionTable, broadcast_channel_sends_category_rows_only_to_viewers_that_understand_them) {
  StateHarness h;
  const std::uint32_t u1 = seed_user(h.store(), 1);
  const std::uint32_t u2 = seed_user(h.store(), 2);
  const std::uint64_t category = seed_channel(h.store(), ChannelKind::category, "Lobby", 0);
  const std::uint64_t text = seed_channel(h.store(), ChannelKind::text, "general", category);
  auto modern = h.connect({.user = u1, .understands_categories = true});
  auto old = h.connect({.user = u2, .understands_categories = false});
  auto greeted = h.connect({.user = std::nullopt, .phase = Phase::Greeted});

  auto cat_row = h.store().channels().channel_by_id(category).value().value();
  auto sent = run_awaitable(h.state().broadcast_channel(1, cat_row, 2));
  ASSERT_TRUE(sent) << sent.error().report();
  EXPECT_EQ(*sent, 1u);
  auto modern_events = frames_of<core::ChanEvent>(drain(*modern));
  ASSERT_EQ(modern_events.size(), 1u);
  EXPECT_EQ(modern_events[0].channel->id, category);
  EXPECT_TRUE(drain(*old).frames.empty()) << "a client without categories got a category row";

  // The status comes from the voice state and the member count from the last broadcast argument,
  // so the outgoing row combines both with the stored channel.
  h.state().voice().set_status(text, u1, "talking");
  auto text_row = h.store().channels().channel_by_id(text).value().value();
  sent = run_awaitable(h.state().broadcast_channel(2, text_row, 2));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 2u);
  auto m = frames_of<core::ChanEvent>(drain(*modern));
  auto o = frames_of<core::ChanEvent>(drain(*old));
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(m[0].op, 2u);
  EXPECT_EQ(m[0].channel->parent, category) << "a category-aware client lost the true parent";
  // An old client is not sent the category itself, so the true parent would point at a row it does
  // not have; it gets 0 instead.
  EXPECT_EQ(o[0].channel->parent, 0u) << "an old client saw a category parent";
  EXPECT_EQ(m[0].channel->members, 2u);
  EXPECT_EQ(m[0].channel->status, "talking");
  EXPECT_TRUE(drain(*greeted).frames.empty()) << "a session before authentication got a row";
}

TEST(SessionTable, broadcast_channel_queues_nothing_when_the_channel_list_fails) {
  StateHarness h;
  const std::uint32_t u1 = seed_user(h.store(), 1);
  const std::uint64_t text = seed_channel(h.store(), ChannelKind::text, "general", 0);
  // Read before the table goes, so the failure comes from inside the broadcast.
  auto row = h.store().channels().channel_by_id(text).value().value();
  auto viewer = h.connect({.user = u1});
  // Turning foreign keys off lets SQLite drop the table while other tables refer to it.
  ASSERT_TRUE(StoreTestAccess::conn(h.store()).exec("PRAGMA foreign_keys = OFF; DROP TABLE channels"));
  auto sent = run_awaitable(h.state().broadcast_channel(2, row, 1));
  EXPECT_FALSE(sent) << "the broadcast succeeded without a channel table";
  EXPECT_EQ(viewer->queued(), 0u);
}

TEST(SessionTable, broadcast_voice_row_counts_sessions_and_ignores_a_deleted_channel) {
  StateHarness h;
  const std::uint32_t u1 = seed_user(h.store(), 1);
  const std::uint64_t voice = seed_channel(h.store(), ChannelKind::voice, "Voice", 0);
  // The server reads the relay's channel view at start; this row went straight into the store.
  ASSERT_TRUE(run_awaitable(h.state().media().reload_channels(true)));
  // Sessions hold a 16-bit channel and the store a 64-bit id, hence the cast; an id above 65535
  // would not survive it.
  auto twice_a = h.connect({.user = u1, .voice_channel = static_cast<std::uint16_t>(voice)});
  auto twice_b = h.connect({.user = u1, .voice_channel = static_cast<std::uint16_t>(voice)});
  ASSERT_TRUE(run_awaitable(h.state().broadcast_voice_row(voice)));
  auto events = frames_of<core::ChanEvent>(drain(*twice_a));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].channel->members, 2u) << "one user connected twice counts twice";
  drain(*twice_b);

  ASSERT_TRUE(h.store().channels().delete_channel(voice));
  // The channel can vanish before its row is sent, so the call succeeds and queues nothing.
  EXPECT_TRUE(run_awaitable(h.state().broadcast_voice_row(voice))) << "a deleted channel is no error";
  EXPECT_EQ(twice_a->queued(), 0u) << "a deleted channel's row was sent";
}

TEST(SessionTable, removing_the_status_setter_drops_the_status_and_resends_the_row) {
  StateHarness h;
  const std::uint32_t u1 = seed_user(h.store(), 1);
  const std::uint32_t u2 = seed_user(h.store(), 2);
  const std::uint64_t voice = seed_channel(h.store(), ChannelKind::voice, "Voice", 0);
  // The server reads the relay's channel view at start; this row went straight into the store.
  ASSERT_TRUE(run_awaitable(h.state().media().reload_channels(true)));
  auto setter = h.connect({.user = u1, .voice_channel = static_cast<std::uint16_t>(voice)});
  auto listener = h.connect({.user = u2, .voice_channel = static_cast<std::uint16_t>(voice)});
  h.state().voice().set_status(voice, u1, "raid night");
  // Removal does two things here: it clears the status its user had set, then sends the row again
  // with one member left and an empty status.
  run_awaitable(h.state().remove_session(setter->id()));
  EXPECT_EQ(h.state().voice().status(voice), "");
  auto events = frames_of<core::ChanEvent>(drain(*listener));
  ASSERT_EQ(events.size(), 1u) << "the row was not sent again";
  EXPECT_EQ(events[0].channel->members, 1u);
  EXPECT_EQ(events[0].channel->status, "");

  h.state().voice().set_status(voice, u1, "kept");
  auto never = h.connect({.user = 3, .phase = Phase::Greeted, .voice_channel = static_cast<std::uint16_t>(voice)});
  run_awaitable(h.state().remove_session(never->id()));
  EXPECT_EQ(h.state().voice().status(voice), "kept") << "a session that never authenticated touched the status";
}

TEST(SessionTable, role_broadcasts_fall_back_to_empty_lists_and_tier_zero) {
  StateHarness h;
  const std::uint32_t u1 = seed_user(h.store(), 1);
  auto viewer = h.connect({.user = u1});
  EXPECT_EQ(run_awaitable(h.state().broadcast_member_roles(999)), 1u);
  auto member_roles = frames_of<core::MemberRoles>(drain(*viewer));
  ASSERT_EQ(member_roles.size(), 1u);
  EXPECT_EQ(member_roles[0].user, 999u);
  EXPECT_EQ(member_roles[0].tier, 0u) << "an unknown user got a tier";

  EXPECT_EQ(run_awaitable(h.state().broadcast_roles()), 1u);
  auto roles = frames_of<core::Roles>(drain(*viewer));
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_FALSE(roles[0].roles.empty()) << "the built-in roles are missing";

  ASSERT_TRUE(StoreTestAccess::conn(h.store()).exec("PRAGMA foreign_keys = OFF; DROP TABLE roles"));
  // Without the table the frame still goes out with an empty list, unlike broadcast_channel, which
  // fails and queues nothing when its read fails.
  EXPECT_EQ(run_awaitable(h.state().broadcast_roles()), 1u);
  roles = frames_of<core::Roles>(drain(*viewer));
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_TRUE(roles[0].roles.empty()) << "an unreadable role list was not sent empty";
}

TEST(SessionTable, broadcasts_a_channels_overrides) {
  StateHarness h;
  const std::uint32_t u1 = seed_user(h.store(), 1);
  const std::uint64_t text = seed_channel(h.store(), ChannelKind::text, "general", 0);
  ASSERT_TRUE(h.store().permissions().set_channel_override(text, 1, u1, 0x1, 0x2));
  auto viewer = h.connect({.user = u1});
  EXPECT_EQ(run_awaitable(h.state().broadcast_channel_overrides(text)), 1u);
  auto frames = frames_of<core::ChanOverrides>(drain(*viewer));
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].overrides.size(), 1u);
  // The values stored after the channel id come back unchanged and in the same order.
  EXPECT_EQ(frames[0].overrides[0], (core::ChannelOverride{1, u1, 0x1, 0x2}));
}

}  // namespace
}  // namespace harbek::server
