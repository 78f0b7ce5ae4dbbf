// The frames of handlers/session_frames, through dispatch: PING, MEDIA_BIND, KEY_PUT and ROSTER_REQ.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/dispatch.h"
#include "log.h"
#include "state_test_support.h"
#include "store/channel_keys.h"

namespace harbek::server {
namespace {

using testing_support::add_user;
using testing_support::drain;
using testing_support::Drained;
using testing_support::frames_of;
using testing_support::run_awaitable;
using testing_support::sent_errors;
using testing_support::SentErrors;
using testing_support::SessionSetup;
using testing_support::StateHarness;

// Runs the handler to its end, so the answers are queued when this returns. A failed ASSERT leaves
// only this helper, not the calling test.
void dispatch(StateHarness& h, const std::shared_ptr<Session>& session, core::Frame frame) {
  auto result = run_awaitable(handlers::dispatch(h.state(), session, std::move(frame)));
  ASSERT_TRUE(result) << result.error().report();
}

// A session that may appear in the roster: one with a user id and both public keys.
std::shared_ptr<Session> member(StateHarness& h, std::uint32_t user) {
  auto session = h.connect(SessionSetup{.user = user});
  // The key bytes come from the user id, and the second key has an extra byte so that the two
  // differ: user 3 gets {3} and {3, 2}.
  session->with([&](SessionState& s) {
    s.x25519_key = Key32{static_cast<std::uint8_t>(user)};
    s.ed25519_key = Key32{static_cast<std::uint8_t>(user), 2};
  });
  return session;
}

TEST(DispatchAnswers, ping_is_answered_in_every_phase_with_the_nonce_and_the_time) {
  StateHarness h;
  for (Phase phase : {Phase::New, Phase::Greeted, Phase::Authenticated}) {
    // Has no user even in the authenticated phase, so the answer can depend on neither the phase
    // nor an identity.
    auto session = h.connect(SessionSetup{.user = std::nullopt, .phase = phase});
    // Taken before the dispatch, so the server's time can be equal within the same millisecond but
    // not earlier.
    const std::uint64_t before = now_ms();
    dispatch(h, session, core::Ping{7});
    const auto pongs = frames_of<core::Pong>(drain(*session));
    ASSERT_EQ(pongs.size(), 1u) << "phase " << static_cast<int>(phase);
    EXPECT_EQ(pongs[0].nonce, 7u);
    EXPECT_GE(pongs[0].server_time, before);
  }
}

TEST(DispatchAnswers, key_put_is_refused_and_media_bind_ignored) {
  StateHarness h;
  const std::uint32_t owner = testing_support::add_owner(h);
  // Uses the superadmin to show that no rank gets a key accepted.
  auto session = h.connect(SessionSetup{.user = owner});
  dispatch(h, session, core::KeyPut{1, 1, {{owner, {1, 2, 3}}}, {}});
  EXPECT_EQ(sent_errors(*session),
            (SentErrors{{8, "KEY_PUT was removed: the server holds and hands out every channel key"}}));
  // The fallback holds one row, so a failed read looks non-empty and fails the test instead of
  // passing for "nothing stored".
  EXPECT_TRUE(h.store().channel_keys().keys_for_user_channel(owner, 1).value_or(std::vector<KeyRow>{{}}).empty());

  log::Capture capture;
  dispatch(h, session, core::MediaBind{{}});
  // Checks for any frame at all, not just errors; the log record below is the only trace.
  EXPECT_TRUE(drain(*session).frames.empty());
  EXPECT_EQ(capture.count("ignoring MEDIA_BIND on the control socket"), 1u);
}

TEST(DispatchAnswers, roster_lists_each_connected_user_once_by_id_to_the_requester_only) {
  StateHarness h;
  testing_support::add_owner(h);
  const std::uint32_t a = add_user(h.store(), 1);
  const std::uint32_t b = add_user(h.store(), 2);
  const std::uint32_t c = add_user(h.store(), 3);
  auto requester = member(h, c);
  // Connected out of id order and with b twice, so the sorted list without repeats has to be the
  // handler's doing.
  auto others = {member(h, b), member(h, a), member(h, b)};
  // Has no user id and must not be listed; neither may the owner, who exists in the store but is
  // not connected.
  h.connect(SessionSetup{.user = std::nullopt, .phase = Phase::Greeted});

  dispatch(h, requester, core::RosterReq{});
  // Draining empties the queue, so both the total and the events are taken from this one result.
  const Drained sent = drain(*requester);
  const auto events = frames_of<core::UserEvent>(sent);
  ASSERT_EQ(events.size(), sent.frames.size()) << "the roster holds more than USER_EVENTs";
  std::vector<std::uint64_t> listed;
  for (const auto& e : events) {
    EXPECT_EQ(e.op, 1u);
    // An ASSERT, because the next line reads through the optional user.
    ASSERT_TRUE(e.user);
    listed.push_back(e.user->id);
  }
  EXPECT_EQ(listed, (std::vector<std::uint64_t>{a, b, c}));
  for (const auto& other : others) {
    EXPECT_TRUE(drain(*other).frames.empty()) << "session " << other->id() << " was sent the roster";
  }
}

}  // namespace
}  // namespace harbek::server
