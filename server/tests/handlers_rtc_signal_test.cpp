/*
 * Drives handle_rtc from one connected session and checks what each side is sent. A target that
 * cannot be reached gives the caller one refusal; otherwise every connected session of the target
 * gets one RtcSignalOut that names the sender. The Signals fixture holds the harness and its
 * users, and its signal method runs the handler to the end before reading the caller's errors, so
 * each call is judged alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "handlers/rtc_signal.h"
#include "state_test_support.h"

namespace harbek::server {
namespace {

using handlers::handle_rtc;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::run_awaitable;
using testing_support::sent_errors;
using testing_support::SentErrors;
using testing_support::StateHarness;

// Members are initialised in the order written, so h must stay first: the users go into its store
// and the session connects through it.
struct Signals {
  StateHarness h;
  std::uint32_t owner = testing_support::add_owner(h);
  std::uint32_t alice = testing_support::add_user(h.store(), 1);
  std::uint32_t bob = testing_support::add_user(h.store(), 2);
  std::shared_ptr<Session> alice_session = h.connect({.user = alice});

  SentErrors signal(std::uint64_t to, std::uint64_t kind, std::string payload) {
    auto done = run_awaitable(
        handle_rtc(h.state(), alice_session, core::RtcSignal{.to = to, .kind = kind, .payload = std::move(payload)}));
    EXPECT_TRUE(done) << done.error().report();
    return sent_errors(*alice_session);
  }
};

TEST(RtcSignal, refuses_users_it_cannot_reach) {
  Signals s;
  // This is Bob's id plus 2^32. A handler that cut the target to 32 bits would find Bob, so the
  // refusal has to quote the full number.
  const std::uint64_t wide_bob = (std::uint64_t{1} << 32) + s.bob;
  struct Case {
    const char* name;
    std::uint64_t to;
    SentErrors refusal;
  };
  const Case cases[] = {
      {"an unknown user", 4242, {{6, "no user with id 4242"}}},
      {"an id whose low 32 bits are Bob's", wide_bob, {{6, "no user with id " + std::to_string(wide_bob)}}},
      {"a user with no connection", s.bob, {{6, "no connected user with id " + std::to_string(s.bob)}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.signal(c.to, 1, "offer"), c.refusal) << c.name;
  }
}

TEST(RtcSignal, reaches_every_session_of_the_target_unread) {
  Signals s;
  auto phone = s.h.connect({.user = s.bob});
  auto laptop = s.h.connect({.user = s.bob, .phase = Phase::Greeted});
  // The NUL is added as a string of its own because a literal would end there. A copy that stopped
  // at it, or re-encoded the last two bytes, would fail the comparison.
  const std::string payload = std::string("v=0\r\no=- 1 2 IN IP4 ") + std::string(1, '\0') + "\xc3\xa9";
  // 2^60 does not fit in 32 bits, so a narrowed kind would show.
  const std::uint64_t kind = std::uint64_t{1} << 60;
  EXPECT_EQ(s.signal(s.bob, kind, payload), SentErrors{});
  for (const auto& session : {phone, laptop}) {
    const auto got = frames_of<core::RtcSignalOut>(drain(*session));
    ASSERT_EQ(got.size(), 1u) << "session " << session->id();
    EXPECT_EQ(got[0], (core::RtcSignalOut{s.alice, kind, payload}));
  }
}

TEST(RtcSignal, a_user_may_signal_itself_on_every_session) {
  Signals s;
  auto other = s.h.connect({.user = s.alice});
  // Calls the handler directly, since signal reads alice_session itself and this test needs the
  // frames that arrive there.
  auto done = run_awaitable(
      handle_rtc(s.h.state(), s.alice_session, core::RtcSignal{.to = s.alice, .kind = 2, .payload = "candidate"}));
  ASSERT_TRUE(done);
  for (const auto& session : {s.alice_session, other}) {
    EXPECT_EQ(frames_of<core::RtcSignalOut>(drain(*session)).size(), 1u) << "session " << session->id();
  }
}

}  // namespace
}  // namespace harbek::server
