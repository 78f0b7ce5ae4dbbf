/*
 * Drives the event handlers for creating, marking interest and listing against a small world of
 * people and channels, then checks frames, store rows and audit entries. A test connects sessions,
 * runs a handler to its end and drains a session's queue to see what that person was sent.
 * Draining empties the queue, so each check sees what arrived since the last drain. A refusal
 * reaches the caller as an error frame while the handler itself still reports success, so tests
 * check both. Events that must already be running or finished are written straight into the store,
 * since creation refuses such start times.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_end_support.h"
#include "handlers/events.h"
#include "handlers/voice_frames.h"
#include "handlers_roles_support.h"
#include "store/channels.h"
#include "store/events.h"
#include "store/moderation.h"

namespace harbek::server {
namespace {

namespace role = core::limits::role;
using testing_support::Audited;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::refusals;
using testing_support::run_awaitable;
using testing_support::SentErrors;

constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kEventView = Permission::VIEW_CHANNELS;

// owner (superadmin), alice and bob (members), guest (tier 1); stage (voice, hidden from @everyone and
// shown to Member), hall (voice), lobby (text).
class EventFrames : public testing_support::RoleWorld {
 protected:
  // The stage's two overrides work as a pair: @everyone is denied the view bit and Member is
  // allowed it, so alice and bob see the stage while the guest does not. The arguments after the
  // role id are allow, then deny. The reload comes last so that the state the handlers consult
  // includes these store writes.
  void SetUp() override {
    owner_ = add_person(1, role::superadmin);
    alice_ = add_person(2, role::member);
    bob_ = add_person(3, role::member);
    guest_ = add_person(4, role::guest);
    stage_ = add_channel(ChannelKind::voice, "stage");
    hall_ = add_channel(ChannelKind::voice, "hall");
    lobby_ = add_channel(ChannelKind::text, "lobby");
    testing_support::set_override(store(), stage_, OverrideKind::role, kEveryoneRoleId, 0, kEventView);
    testing_support::set_override(store(), stage_, OverrideKind::role, kMemberRoleId, kEventView, 0);
    reload();
  }

  // A true result means the handler ran through, not that an event was made: a refused creation
  // also returns success and leaves an error frame in the caller's queue.
  Result<void> create(const std::shared_ptr<Session>& caller, std::string title, std::uint64_t starts_at,
                      std::uint64_t channel) {
    return run_awaitable(
        handlers::handle_event_create(state(), caller, core::EventCreate{std::move(title), starts_at, channel}));
  }
  Result<void> interest(const std::shared_ptr<Session>& caller, std::uint64_t event, bool mark) {
    return run_awaitable(handlers::handle_event_interest(state(), caller, core::EventInterest{event, mark}));
  }
  // An event stored as if made earlier, starting at `starts_at`.
  std::uint64_t stored_event(std::uint64_t starts_at, std::uint64_t channel) {
    return store().events().event_create("earlier", starts_at, channel, owner_.id, 1).value().id;
  }

  testing_support::Person owner_, alice_, bob_, guest_;
  std::uint64_t stage_ = 0, hall_ = 0, lobby_ = 0;
};

TEST_F(EventFrames, a_new_event_reaches_only_those_who_may_view_its_channel) {
  auto owner = connect(owner_);
  auto alice = connect(alice_);
  auto guest = connect(guest_);
  const std::uint64_t starts = now_ms() + kHour;
  // The title has spaces at both ends and a space, tab, space run inside: the ends are trimmed and
  // the inner run becomes one space.
  ASSERT_TRUE(create(owner, "  launch \t party ", starts, stage_));

  const auto seen = frames_of<core::EventState>(drain(*alice));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event.title, "launch party") << "white space collapsed";
  EXPECT_EQ(seen[0].event.starts_at, starts);
  EXPECT_EQ(seen[0].event.channel, stage_);
  EXPECT_EQ(seen[0].event.created_by, owner_.id);
  EXPECT_FALSE(seen[0].interested);
  EXPECT_EQ(seen[0].interested_count, 0u);
  // Whole frames can be compared because neither viewer has marked interest, so the one per-person
  // field is false for both.
  EXPECT_EQ(frames_of<core::EventState>(drain(*owner)), seen) << "the creator views it too";
  EXPECT_TRUE(drain(*guest).frames.empty()) << "a guest may not view the stage";
  EXPECT_EQ(audited(),
            (std::vector<Audited>{{owner_.id, "event_create",
                                   "event " + std::to_string(seen[0].event.id) + " title \"launch party\" channel " +
                                       std::to_string(stage_) + " starts " + std::to_string(starts)}}));
}

TEST_F(EventFrames, a_creation_is_refused_by_the_first_rule_it_breaks) {
  auto owner = connect(owner_);
  auto alice = connect(alice_);
  // The letter takes two bytes in UTF-8, so 80 of them make 160 bytes. The limit counts
  // characters: this title passes, and one more character makes 81 and is refused.
  std::string wide_80;
  for (int i = 0; i < 80; ++i) {
    wide_80 += "\xc3\xa9";
  }
  const std::uint64_t soon = now_ms() + kHour;
  // A row departs from a valid creation in at most one respect, and an empty `want` means it goes
  // through. 31,622,400,000 ms is 366 days of 86,400,000 ms. The two rows around that bound stand
  // a minute to either side, because the handler reads the clock later than the table does. For
  // "starting now" the same delay does no harm: the start is then at or before the handler's own
  // time.
  const struct {
    const char* what;
    std::shared_ptr<Session> caller;
    std::string title;
    std::uint64_t starts_at;
    std::uint64_t channel;
    SentErrors want;
  } cases[] = {
      {"a member may not manage the channel",
       alice,
       "t",
       soon,
       hall_,
       {{5, "you may not manage channels in this channel"}}},
      {"no such channel", owner, "t", soon, 9999, {{6, "no channel with id 9999"}}},
      {"a text channel", owner, "t", soon, lobby_, {{8, "an event needs a voice channel"}}},
      {"a title of spaces", owner, " \t ", soon, hall_, {{8, "an event needs a title"}}},
      {"81 characters", owner, wide_80 + "x", soon, hall_, {{8, "an event title is 80 characters at most"}}},
      {"80 characters of two bytes", owner, wide_80, soon, hall_, {}},
      {"starting now", owner, "t", now_ms(), hall_, {{8, "an event starts in the future"}}},
      {"a year and a day ahead",
       owner,
       "t",
       now_ms() + 31'622'400'000 + 60'000,
       hall_,
       {{8, "an event starts within a year"}}},
      {"just within the year", owner, "t", now_ms() + 31'622'400'000 - 60'000, hall_, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(create(c.caller, c.title, c.starts_at, c.channel));
    EXPECT_EQ(refusals(drain(*c.caller)), c.want);
    (void)drain(*owner);
    (void)drain(*alice);
  }
}

TEST_F(EventFrames, interest_goes_to_every_viewer_with_its_own_mark_and_the_shared_count) {
  auto owner = connect(owner_);
  auto alice = connect(alice_);
  auto bob = connect(bob_);
  auto guest = connect(guest_);
  const std::uint64_t event = stored_event(now_ms() + kHour, stage_);

  // The second pass repeats the same mark. It must still send a frame to the viewers, yet the
  // count stays at 1.
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_TRUE(interest(alice, event, true));
    for (const auto& [session, mark] : {std::pair{alice, true}, std::pair{bob, false}, std::pair{owner, false}}) {
      const auto got = frames_of<core::EventState>(drain(*session));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].interested, mark);
      EXPECT_EQ(got[0].interested_count, 1u) << "marking twice leaves one mark";
    }
    EXPECT_TRUE(drain(*guest).frames.empty());
  }
  EXPECT_EQ(store().events().event_interested_users(event).value(), std::vector<std::uint32_t>{alice_.id});
  // Bob's queue is empty here, so his two frames are for his own mark and then for alice's
  // withdrawal. In the second his mark still stands and the count has gone from 2 back to 1.
  ASSERT_TRUE(interest(bob, event, true));
  ASSERT_TRUE(interest(alice, event, false));
  const auto last = frames_of<core::EventState>(drain(*bob));
  ASSERT_EQ(last.size(), 2u);
  EXPECT_TRUE(last[1].interested);
  EXPECT_EQ(last[1].interested_count, 1u);

  // Two refusals with different causes: the event exists on a stage the guest may not view, then
  // an id that no event has. Neither call changes the store.
  ASSERT_TRUE(interest(guest, event, true));
  ASSERT_TRUE(interest(guest, event + 100, true));
  EXPECT_EQ(refusals(drain(*guest)), (SentErrors{{5, "you may not view channels in this channel"},
                                                 {6, "no event with id " + std::to_string(event + 100)}}));
  EXPECT_TRUE(audited().empty()) << "interest is not recorded";
}

TEST_F(EventFrames, a_fan_out_costs_one_store_trip_whatever_the_number_of_viewers) {
  const std::uint64_t event = stored_event(now_ms() + kHour, hall_);
  auto alice = connect(alice_);
  for (const std::size_t viewers : {1u, 40u}) {
    SCOPED_TRACE(std::to_string(viewers) + " more viewers");
    std::vector<std::shared_ptr<Session>> others;
    for (std::size_t i = 0; i < viewers; ++i) {
      others.push_back(connect(bob_));
    }
    // The count is read after the sessions are connected, so what connecting costs stays out of
    // the difference.
    const std::uint64_t before = state().db().trips();
    // The first round marks and the second withdraws, so both rounds change alice's row and the
    // trip counts compare like with like.
    ASSERT_TRUE(interest(alice, event, viewers == 1));
    EXPECT_EQ(state().db().trips() - before, 1u);
    for (const auto& other : others) {
      const auto got = frames_of<core::EventState>(drain(*other));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], handlers::event_state(state(), *other, store().events().event_by_id(event).value().value(),
                                              store().events().event_interested_users(event).value()))
          << "the frame each viewer gets is its own state";
      // This round's viewers are removed so the next one runs with exactly 40 more, not 41.
      run_awaitable(state().remove_session(other->id()));
    }
    (void)drain(*alice);
  }
}

TEST_F(EventFrames, interest_ends_two_hours_after_the_start_and_the_list_keeps_the_event_until_then) {
  auto alice = connect(alice_);
  // A minute of slack either side of the two-hour mark: the handler reads the clock itself.
  const std::uint64_t finished = stored_event(now_ms() - 2 * kHour - 60'000, hall_);
  // Two hours are 7,200,000 ms. The finished event began 7,260,000 ms ago and this one 7,140,000
  // ms ago, so a minute must pass during the test before this one ends too.
  const std::uint64_t running = stored_event(now_ms() - 2 * kHour + 60'000, hall_);
  ASSERT_TRUE(interest(alice, finished, true));
  EXPECT_EQ(refusals(drain(*alice)), (SentErrors{{8, "this event has finished"}}));
  ASSERT_TRUE(interest(alice, running, true));
  EXPECT_EQ(frames_of<core::EventState>(drain(*alice)).size(), 1u);

  ASSERT_TRUE(run_awaitable(handlers::handle_event_list(state(), alice, core::EventList{})));
  const auto listed = frames_of<core::EventState>(drain(*alice));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].event.id, running);
  EXPECT_TRUE(listed[0].interested);
}

TEST_F(EventFrames, the_list_is_in_start_order_at_most_200_and_skips_what_the_caller_may_not_view) {
  const std::uint64_t base = now_ms() + kHour;
  // The hidden event starts before the others, so it is sure to fall within the first 200. Stored
  // later in the order, it would be cut by the limit and the filter would go untested.
  const std::uint64_t hidden = stored_event(base, stage_);
  for (std::uint64_t i = 0; i < 205; ++i) {
    // Stored latest first, to see the list sort them.
    stored_event(base + 1 + (204 - i) * 1000, hall_);
  }
  auto guest = connect(guest_);
  ASSERT_TRUE(run_awaitable(handlers::handle_event_list(state(), guest, core::EventList{})));
  const auto listed = frames_of<core::EventState>(drain(*guest));
  // The limit applies before the view check. Of 206 events the first 200 by start are taken, the
  // hidden one is dropped and its place is not filled, which leaves 199 in the hall.
  ASSERT_EQ(listed.size(), 199u) << "200 events, one of them on a stage the guest may not view";
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_NE(listed[i].event.id, hidden);
    // The loop stored i = 204 with start base + 1 and i = 0 with base + 204,001. Sorted, entry i
    // therefore starts at base + 1 + i * 1000, up to i = 198.
    EXPECT_EQ(listed[i].event.starts_at, base + 1 + i * 1000);
  }
}

// A channel's delete lands while an event for it waits on the store, and a new voice channel takes the id at
// once. Whichever wait the delete lands at, the event is refused or went with the channel: the channel given
// the id lists none.
TEST_F(EventFrames, an_event_racing_the_delete_of_its_channel_never_lands_on_the_channel_given_the_id) {
  auto owner = connect(owner_);
  // Past the handler's last store call the delete lands after it: the other order.
  for (std::size_t calls = 1; calls <= 4; ++calls) {
    SCOPED_TRACE("the delete landing at store call " + std::to_string(calls));
    // The highest id, so the next channel made takes it.
    const std::uint64_t doomed = add_channel(ChannelKind::voice, "doomed");
    reload();
    // Zero marks that the rival has not run. If it never did, the check against `doomed` below
    // would fail instead of passing for the wrong reason.
    std::uint64_t next = 0;
    auto delete_and_make = [&] { next = testing_support::end_and_give_the_id(state(), doomed, ChannelKind::voice); };
    // The handler keeps a reference to its frame.
    const core::EventCreate frame{"raid", now_ms() + kHour, doomed};
    // The handler is only prepared here. It runs inside the helper below, which lets the delete in
    // after the given number of store calls, so `frame` must live until that returns.
    auto step = handlers::handle_event_create(state(), owner, frame);
    ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(state(), std::move(step), delete_and_make,
                                                                        calls));
    (void)drain(*owner);
    ASSERT_EQ(next, doomed) << "the next channel did not take the deleted id";
    // The store is read directly, so an event left behind is found whatever the handler told its
    // caller.
    const std::vector<EventRecord> upcoming = store().events().events_upcoming(now_ms()).value();
    for (const EventRecord& event : upcoming) {
      EXPECT_NE(event.channel_id, doomed) << "event " << event.id << " outlived its channel";
    }
    // Removes the channel that took the id, so the next round again makes its doomed channel from
    // the same starting point.
    ASSERT_TRUE(store().channels().delete_channel(doomed));
  }
}

}  // namespace
}  // namespace harbek::server
