/*
 * Checks that due events remind the interested users who may view the channel, on each of their
 * sessions, and that an event is reminded once. Audience sets up a viewer and a barred member with
 * two sessions each, and add_event stores events around a chosen time. Most tests hand a fixed
 * time to a single pass, so being due depends on arithmetic and not on the wall clock; the last
 * one runs the real loop. Store failures are brought about by renaming or breaking tables.
 */
#include "workers/event_reminders.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "session/session.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/events.h"
#include "store/permissions.h"
#include "store/rows.h"
#include "store_test_support.h"
#include "workers_test_support.h"

namespace harbek::server::workers {
namespace {

namespace asio = boost::asio;
using testing_support::add_channel;
using testing_support::add_owner;
using testing_support::add_user;
using testing_support::drain;
using testing_support::eventually;
using testing_support::frames_of;
using testing_support::logged_field;
using testing_support::run_awaitable;
using testing_support::run_to_end;
using testing_support::RunningLoop;
using testing_support::set_override;
using testing_support::StateHarness;

// Passes receive this time plus an offset, and events start at an offset from it, so each test
// states exactly which events are due.
constexpr std::uint64_t kNowMs = 1'700'000'000'000;
constexpr std::uint64_t kHour = 3'600'000;

// Stores the event and each user's interest as made 24 hours before the start, so both precede any
// pass a test runs.
std::uint64_t add_event(StateHarness& h, const std::string& title, std::uint64_t starts_at, std::uint64_t channel,
                        std::uint32_t creator, const std::vector<std::uint32_t>& interested) {
  auto event = h.store().events().event_create(title, starts_at, channel, creator, starts_at - kHour * 24);
  EXPECT_TRUE(event) << title;
  for (const std::uint32_t user : interested) {
    EXPECT_TRUE(h.store().events().event_set_interest(event->id, user, true, starts_at - kHour * 24)) << title;
  }
  return event->id;
}

// Draining removes what it returns, so a second call on a session lists only the reminders that
// came since the first.
std::vector<std::uint64_t> reminded_events(Session& session) {
  std::vector<std::uint64_t> out;
  for (const auto& frame : frames_of<core::EventReminder>(drain(session))) {
    out.push_back(frame.event.id);
  }
  return out;
}

// Two users, one of whom may not view the channel, each with two sessions.
struct Audience {
  std::uint32_t viewer = 0;
  std::uint32_t barred = 0;
  std::uint64_t channel = 0;
  std::vector<std::shared_ptr<Session>> viewer_sessions;
  std::vector<std::shared_ptr<Session>> barred_sessions;

  explicit Audience(StateHarness& h) {
    add_owner(h);
    viewer = add_user(h.store(), 1);
    barred = add_user(h.store(), 2);
    channel = add_channel(h.store(), ChannelKind::text, "events");
    set_override(h.store(), channel, OverrideKind::member, barred, 0, Permission::VIEW_CHANNELS);
    // The channel and the override were written straight to the store; the state's permissions
    // take them in only on this reload, which must come before a pass.
    EXPECT_TRUE(run_awaitable(h.state().permissions().reload()));
    for (int i = 0; i < 2; ++i) {
      viewer_sessions.push_back(h.connect({.user = viewer}));
      barred_sessions.push_back(h.connect({.user = barred}));
    }
  }
};

TEST(EventReminders, reach_each_session_of_an_interested_viewer_once_and_a_quiet_pass_logs_nothing) {
  log::Capture capture;
  StateHarness h;
  Audience a(h);
  // Both users are interested, but only the viewer may see the channel: the pass sends two frames,
  // one for each viewer session, and none to the barred member.
  const std::uint64_t shared = add_event(h, "raid night", kNowMs - 1000, a.channel, a.viewer, {a.viewer, a.barred});
  add_event(h, "nobody cares", kNowMs - 2000, a.channel, a.viewer, {});
  add_event(h, "long over", kNowMs - 3 * kHour, a.channel, a.viewer, {a.viewer});
  const std::uint64_t later = add_event(h, "tomorrow", kNowMs + 60000, a.channel, a.viewer, {a.viewer});

  run_to_end(event_reminder_pass(h.state(), kNowMs));
  EXPECT_EQ(capture.count("sent an event reminder"), 1u);
  EXPECT_EQ(logged_field(capture, "sent an event reminder", "frames"), "2");
  for (const auto& session : a.viewer_sessions) {
    EXPECT_EQ(reminded_events(*session), std::vector<std::uint64_t>{shared}) << "session " << session->id();
  }
  for (const auto& session : a.barred_sessions) {
    EXPECT_TRUE(reminded_events(*session).empty()) << "a member who may not view the channel was reminded";
  }

  // The event three hours old was marked without a reminder; the later one comes at its start, once.
  run_to_end(event_reminder_pass(h.state(), kNowMs + 5000));
  EXPECT_EQ(capture.count("sent an event reminder"), 1u) << "a pass that queued nothing wrote a line";
  // Exactly the start time of the later event, which shows that an event is due at its start and
  // not only after it. The 2 counts frames, one for each viewer session.
  EXPECT_EQ(run_awaitable(remind_due_events(h.state(), kNowMs + 60000)), 2u);
  EXPECT_EQ(run_awaitable(remind_due_events(h.state(), kNowMs + 65000)), 0u) << "an event was reminded twice";
  EXPECT_EQ(reminded_events(*a.viewer_sessions[0]), std::vector<std::uint64_t>{later});
}

TEST(EventReminders, a_recipient_list_that_cannot_be_read_leaves_the_events_for_the_next_pass) {
  log::Capture capture;
  StateHarness h;
  Audience a(h);
  const std::uint64_t event = add_event(h, "raid night", kNowMs - 1000, a.channel, a.viewer, {a.viewer});
  auto& conn = StoreTestAccess::conn(h.store());
  // Only the interest list becomes unreadable; the events table still works. The pass therefore
  // knows which event is due but not whom to remind, and must not mark it as done.
  ASSERT_TRUE(conn.exec("ALTER TABLE event_interests RENAME TO event_interests_away"));

  run_to_end(event_reminder_pass(h.state(), kNowMs));
  EXPECT_EQ(capture.count("could not send event reminders"), 1u);
  ASSERT_TRUE(conn.exec("ALTER TABLE event_interests_away RENAME TO event_interests"));

  EXPECT_EQ(run_awaitable(remind_due_events(h.state(), kNowMs + 5000)), 2u)
      << "a failed read of the interested users lost the reminder for good";
  // The list holds the event once, so the failed pass had sent nothing.
  EXPECT_EQ(reminded_events(*a.viewer_sessions[1]), std::vector<std::uint64_t>{event});
}

TEST(EventReminders, a_store_that_cannot_mark_events_is_reported) {
  StateHarness h;
  // Here the events themselves cannot be marked, and the error comes back to the caller with the
  // table's name in its report.
  testing_support::break_table(h, "events");
  const auto sent = run_awaitable(remind_due_events(h.state(), kNowMs));
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().report().find("events"), std::string::npos) << sent.error().report();
}

TEST(EventLoop, reminds_at_its_first_tick_and_stops_with_the_server) {
  log::Capture capture;
  StateHarness h;
  Audience a(h);
  // The loop reads the time itself, so this event is placed relative to now_ms() and not to
  // kNowMs.
  const std::uint64_t event = add_event(h, "now", now_ms() - 1000, a.channel, a.viewer, {a.viewer});
  RunningLoop loop(event_loop(h.shared(), h.state().shutdown_receiver()));
  // Waits on the log and not on the sessions, because draining them here would take the frames
  // that the last check reads.
  EXPECT_TRUE(eventually([&] { return capture.count("sent an event reminder") == 1; }));
  h.state().shutdown();
  EXPECT_TRUE(loop.ends());
  EXPECT_EQ(capture.count("event reminder loop stopping"), 1u);
  EXPECT_EQ(reminded_events(*a.viewer_sessions[0]), std::vector<std::uint64_t>{event});
}

}  // namespace
}  // namespace harbek::server::workers
