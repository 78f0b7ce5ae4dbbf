#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/calls.h"
#include "state/voice.h"
#include "state_test_support.h"

namespace harbek::server {
namespace {

CallId call_id(std::uint8_t n) {
  CallId id{};
  id[0] = n;
  id[15] = 0xA5;
  return id;
}

Call ringing(std::uint8_t id, std::uint32_t from, std::uint32_t to, std::uint64_t since = 1000) {
  Call call;
  call.id = call_id(id);
  call.from = from;
  call.from_fp[0] = static_cast<std::uint8_t>(from);
  call.to = to;
  call.to_fp[0] = static_cast<std::uint8_t>(to);
  call.channel = 100 + id;
  call.since = since;
  call.mode = 1;
  return call;
}

std::string parties(const std::optional<Call>& call) {
  return call ? std::to_string(call->from) + "->" + std::to_string(call->to) : "none";
}

TEST(CallTable, refuses_a_call_that_shares_a_party_with_any_stored_call) {
  constexpr std::uint32_t A = 1, B = 2, C = 3, D = 4, E = 5;
  struct Case {
    const char* name;
    Call stored;
    bool stored_accepted;
    std::uint32_t from, to;
    bool expected;
  };
  const Case cases[] = {
      {"A->B while B->C rings", ringing(1, B, C), false, A, B, false},
      {"B->A while A->B is accepted", ringing(1, A, B), true, B, A, false},
      {"A->C while C->D exists", ringing(1, C, D), false, A, C, false},
      {"A->E while A->B rings", ringing(1, A, B), false, A, E, false},
      {"E->B while A->B is accepted", ringing(1, A, B), true, E, B, false},
      {"B->E while A->B rings", ringing(1, A, B), false, B, E, false},
      {"C->D while A->B is accepted", ringing(1, A, B), true, C, D, true},
  };
  for (const auto& c : cases) {
    SessionTable sessions;
    CallTable table(sessions);
    ASSERT_TRUE(table.insert(c.stored)) << c.name;
    if (c.stored_accepted) {
      ASSERT_TRUE(table.accept(c.stored.id, 2000)) << c.name;
    }
    EXPECT_EQ(table.insert(ringing(2, c.from, c.to)), c.expected) << c.name;
    EXPECT_EQ(table.find(call_id(2)).has_value(), c.expected) << c.name << ": the new call's presence";
    const auto kept = table.find(c.stored.id);
    ASSERT_TRUE(kept) << c.name << ": the stored call went";
    EXPECT_EQ(kept->state, c.stored_accepted ? CallStage::accepted : CallStage::ringing) << c.name;
  }
}

TEST(CallTable, a_call_under_an_existing_id_replaces_it) {
  SessionTable sessions;
  CallTable table(sessions);
  ASSERT_TRUE(table.insert(ringing(1, 1, 2)));
  Call other = ringing(1, 3, 4);
  ASSERT_TRUE(table.insert(other));
  EXPECT_EQ(table.find(call_id(1)), other);
  EXPECT_EQ(parties(table.for_user(1)), "none") << "the replaced call still holds its caller";
}

TEST(CallTable, accepting_moves_a_ringing_call_once_and_stamps_the_answer_time) {
  SessionTable sessions;
  CallTable table(sessions);
  ASSERT_TRUE(table.insert(ringing(1, 1, 2, 1000)));
  const auto accepted = table.accept(call_id(1), 7000);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->state, CallStage::accepted);
  EXPECT_EQ(accepted->since, 7000u);
  EXPECT_EQ(table.find(call_id(1)), accepted) << "the returned copy differs from the stored call";

  EXPECT_FALSE(table.accept(call_id(1), 9000)) << "an accepted call was accepted again";
  EXPECT_EQ(table.find(call_id(1))->since, 7000u) << "a second answer moved since";
  EXPECT_FALSE(table.accept(call_id(9), 9000)) << "an unknown call was accepted";
}

TEST(CallTable, removing_answers_the_call_once) {
  SessionTable sessions;
  CallTable table(sessions);
  const Call call = ringing(1, 1, 2);
  ASSERT_TRUE(table.insert(call));
  EXPECT_EQ(table.remove(call_id(1)), call);
  EXPECT_FALSE(table.remove(call_id(1))) << "a removed call was removed again";
  EXPECT_FALSE(table.find(call_id(1)));
  EXPECT_TRUE(table.insert(ringing(2, 2, 1))) << "the parties stayed busy after the removal";
}

TEST(CallTable, finds_a_users_call_from_either_side) {
  SessionTable sessions;
  CallTable table(sessions);
  ASSERT_TRUE(table.insert(ringing(1, 1, 2)));
  ASSERT_TRUE(table.insert(ringing(2, 3, 4)));
  EXPECT_EQ(parties(table.for_user(1)), "1->2");
  EXPECT_EQ(parties(table.for_user(2)), "1->2");
  EXPECT_EQ(parties(table.for_user(4)), "3->4");
  EXPECT_EQ(parties(table.for_user(5)), "none");
}

TEST(CallTable, an_accepted_call_admits_only_its_parties_on_its_channel) {
  SessionTable sessions;
  CallTable table(sessions);
  Call call = ringing(1, 1, 2);
  call.channel = 42;
  ASSERT_TRUE(table.insert(call));
  EXPECT_FALSE(table.accepted_for(42, 1)) << "a ringing call admitted voice";
  ASSERT_TRUE(table.accept(call.id, 2000));
  struct Case {
    std::uint64_t channel;
    std::uint32_t user;
    bool admitted;
  };
  const Case cases[] = {{42, 1, true}, {42, 2, true}, {42, 3, false}, {43, 1, false}, {42 + (1ULL << 32), 1, false}};
  for (const auto& c : cases) {
    const auto found = table.accepted_for(c.channel, c.user);
    EXPECT_EQ(found.has_value(), c.admitted) << "channel " << c.channel << ", user " << c.user;
    if (found) {
      EXPECT_EQ(found->state, CallStage::accepted);
    }
  }
}

TEST(CallTable, taking_a_users_calls_takes_them_as_caller_and_as_callee) {
  for (const std::uint32_t leaving : {1u, 2u}) {
    SessionTable sessions;
    CallTable table(sessions);
    ASSERT_TRUE(table.insert(ringing(1, 1, 2)));
    ASSERT_TRUE(table.insert(ringing(2, 3, 4)));
    ASSERT_TRUE(table.accept(call_id(1), 2000));
    const auto taken = table.take_for_user(leaving);
    ASSERT_EQ(taken.size(), 1u) << "user " << leaving;
    EXPECT_EQ(taken[0].id, call_id(1)) << "user " << leaving;
    EXPECT_EQ(parties(table.for_user(leaving)), "none") << "user " << leaving << " kept a call";
    EXPECT_EQ(parties(table.for_user(3)), "3->4") << "another pair's call went with user " << leaving;
    EXPECT_TRUE(table.take_for_user(leaving).empty()) << "user " << leaving << " had calls taken twice";
  }
}

TEST(CallTable, rings_out_after_45_seconds_but_never_ends_an_accepted_call) {
  constexpr std::uint64_t T = 10'000'000;
  struct Case {
    const char* name;
    std::uint64_t since;
    bool accepted;
    bool expires;
  };
  const Case cases[] = {
      {"exactly 45000 ms old", T - 45000, false, true},
      {"44999 ms old", T - 44999, false, false},
      {"an hour old", T - 3'600'000, false, true},
      {"since ahead of now", T + 5, false, false},
      {"accepted an hour ago", T - 3'600'000, true, false},
      {"accepted at time 0", 0, true, false},
  };
  SessionTable sessions;
  CallTable table(sessions);
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    ++n;
    Call call = ringing(n, 10 * n, 10 * n + 1, c.since);
    ASSERT_TRUE(table.insert(call)) << c.name;
    if (c.accepted) {
      ASSERT_TRUE(table.accept(call.id, c.since)) << c.name;
    }
  }
  const auto expired = table.expire_ringing(T);
  n = 0;
  for (const auto& c : cases) {
    ++n;
    const bool reported =
        std::any_of(expired.begin(), expired.end(), [&](const Call& call) { return call.id == call_id(n); });
    EXPECT_EQ(reported, c.expires) << c.name << ": reported as expired";
    EXPECT_EQ(table.find(call_id(n)).has_value(), !c.expires) << c.name << ": still stored";
  }
  EXPECT_TRUE(table.expire_ringing(T).empty()) << "a second pass at the same time expired more";
}

TEST(CallTable, racing_invites_for_one_user_store_exactly_one) {
  SessionTable sessions;
  CallTable table(sessions);
  constexpr int kThreads = 8;
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const auto n = static_cast<std::uint8_t>(i + 1);
      // Half call user 1, half are called by it: each pair shares only user 1.
      const Call call = i % 2 == 0 ? ringing(n, 1, 100u + n) : ringing(n, 100u + n, 1);
      if (table.insert(call)) {
        stored.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(stored.load(), 1) << "user 1 ended up in more or fewer than one call";
}

TEST(CallTable, a_decline_removes_only_a_call_that_still_rings) {
  SessionTable sessions;
  CallTable table(sessions);
  EXPECT_EQ(table.decline(call_id(1)).outcome, DeclineOutcome::gone);
  ASSERT_TRUE(table.insert(ringing(1, 1, 2)));
  ASSERT_TRUE(table.accept(call_id(1), 5000));
  const Decline late = table.decline(call_id(1));
  EXPECT_EQ(late.outcome, DeclineOutcome::already_accepted);
  EXPECT_EQ(late.call.since, 5000u);
  EXPECT_TRUE(table.find(call_id(1))) << "a decline took away an accepted call";

  ASSERT_TRUE(table.insert(ringing(2, 3, 4)));
  const Decline first = table.decline(call_id(2));
  EXPECT_EQ(first.outcome, DeclineOutcome::declined);
  EXPECT_EQ(first.call, ringing(2, 3, 4));
  EXPECT_FALSE(table.find(call_id(2)));
  EXPECT_EQ(table.decline(call_id(2)).outcome, DeclineOutcome::gone);
}

TEST(CallTable, an_accept_and_a_decline_racing_agree_on_one_outcome) {
  for (int round = 0; round < 200; ++round) {
    SessionTable sessions;
    CallTable table(sessions);
    ASSERT_TRUE(table.insert(ringing(1, 1, 2)));
    std::atomic<bool> go{false};
    std::optional<Call> accepted;
    Decline declined;
    std::thread accepter([&] {
      while (!go.load()) {
      }
      accepted = table.accept(call_id(1), 7000);
    });
    std::thread decliner([&] {
      while (!go.load()) {
      }
      declined = table.decline(call_id(1));
    });
    go.store(true);
    accepter.join();
    decliner.join();
    if (accepted) {
      EXPECT_EQ(declined.outcome, DeclineOutcome::already_accepted) << "round " << round;
      EXPECT_TRUE(table.find(call_id(1))) << "round " << round << ": the accepted call was removed";
    } else {
      EXPECT_EQ(declined.outcome, DeclineOutcome::declined) << "round " << round;
      EXPECT_FALSE(table.find(call_id(1))) << "round " << round;
    }
  }
}

TEST(ServerStateCalls, start_empty_and_reach_one_table) {
  testing_support::StateHarness h;
  EXPECT_FALSE(h.state().voice().call_for_user(1)) << "a new state holds a call";
  EXPECT_TRUE(h.state().voice().expire_ringing_calls(std::uint64_t{1} << 62).empty());
  ASSERT_TRUE(h.state().voice().insert_call(ringing(1, 1, 2)));
  EXPECT_FALSE(h.state().voice().insert_call(ringing(2, 2, 3)));
  ASSERT_TRUE(h.state().voice().accept_call(call_id(1), 5000));
  EXPECT_TRUE(h.state().voice().accepted_call_for(101, 2));
  EXPECT_EQ(parties(h.state().voice().call(call_id(1))), "1->2");
  EXPECT_EQ(h.state().voice().take_calls_for_user(2).size(), 1u);
  EXPECT_FALSE(h.state().voice().remove_call(call_id(1))) << "a taken call was still there to remove";
}

}  // namespace
}  // namespace harbek::server
