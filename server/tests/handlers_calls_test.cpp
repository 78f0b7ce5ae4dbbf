#include "handlers/calls.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "workers_test_support.h"

namespace harbek::server::handlers {
namespace {

using testing_support::drain;
using testing_support::frames_of;
using testing_support::logged_field;
using testing_support::StateHarness;

constexpr std::uint64_t kSince = 1'700'000'000'000;

Call ringing_call(std::uint32_t from, std::uint32_t to) {
  Call call;
  call.id[0] = 0xC1;
  call.id[15] = 0x7E;
  call.from = from;
  call.from_fp[0] = 0xF0;
  call.to = to;
  call.to_fp[0] = 0x70;
  call.channel = 42;
  call.since = kSince;
  call.mode = 1;
  call.silent = true;
  return call;
}

TEST(CallRingExpired, ends_a_call_at_exactly_45_seconds_of_ringing_and_tells_every_session_of_both) {
  log::Capture capture;
  StateHarness h;
  const Call call = ringing_call(1, 2);
  ASSERT_TRUE(h.state().voice().insert_call(call));
  auto caller = h.connect({.user = 1});
  auto callee_desk = h.connect({.user = 2});
  auto callee_phone = h.connect({.user = 2, .phase = Phase::Greeted});
  auto bystander = h.connect({.user = 3});

  call_ring_expired(h.state(), kSince + 44999);
  EXPECT_TRUE(h.state().voice().call(call.id)) << "the call ended before it had rung 45 s";
  EXPECT_TRUE(drain(*caller).frames.empty());

  call_ring_expired(h.state(), kSince + 45000);
  EXPECT_FALSE(h.state().voice().call(call.id)) << "a call that rang 45 s is still stored";
  core::CallState ended = call_state_of(call, 4);
  for (const auto& session : {caller, callee_desk, callee_phone}) {
    EXPECT_EQ(frames_of<core::CallState>(drain(*session)), std::vector<core::CallState>{ended})
        << "session " << session->id();
  }
  EXPECT_TRUE(drain(*bystander).frames.empty()) << "someone outside the call was told";
  EXPECT_EQ(ended.from, 1u);
  EXPECT_EQ(ended.to_fp, call.to_fp);
  EXPECT_TRUE(ended.silent);
  EXPECT_EQ(ended.since, kSince);
  EXPECT_EQ(ended.mode, 1u);
  EXPECT_FALSE(ended.answered_elsewhere);
  EXPECT_FALSE(ended.ticket);

  EXPECT_EQ(logged_field(capture, "direct call ended unanswered", "caller"), "1");
  EXPECT_EQ(logged_field(capture, "direct call ended unanswered", "callee"), "2");
}

TEST(CallRingExpired, leaves_an_accepted_call_however_long_ago_it_began) {
  StateHarness h;
  const Call call = ringing_call(1, 2);
  ASSERT_TRUE(h.state().voice().insert_call(call));
  ASSERT_TRUE(h.state().voice().accept_call(call.id, kSince + 1000));
  call_ring_expired(h.state(), kSince + 3'600'000);
  EXPECT_TRUE(h.state().voice().call(call.id));
}

}  // namespace
}  // namespace harbek::server::handlers
