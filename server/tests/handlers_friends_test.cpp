#include "handlers/friends.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity_test_support.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/friends.h"
#include "store/sqlite.h"

namespace harbek::server {
namespace {

using testing_support::break_table;
using testing_support::drain;
using testing_support::Drained;
using testing_support::frames_of;
using testing_support::run_awaitable;
using testing_support::StateHarness;
using testing_support::TestIdentity;
using testing_support::connect_holder;
using testing_support::register_identity;

constexpr std::uint64_t day_ms = 86400000;

std::int64_t queued_for(Store& store, const Key32& key) {
  auto stmt = StoreTestAccess::conn(store).prepare("SELECT COUNT(*) FROM friend_delivery WHERE peer_fp = ?1");
  EXPECT_TRUE(stmt);
  if (!stmt) {
    return -1;
  }
  stmt->bind(1, key);
  auto count = stmt->first([](const sqlite::Statement& row) { return row.int64(0); });
  EXPECT_TRUE(count && *count);
  return count && *count ? **count : -1;
}

Result<void> on_connect(StateHarness& h, const std::shared_ptr<Session>& session) {
  return run_awaitable(handlers::friend_on_connect(h.state(), session));
}

// Two requests wait for the recipient: one from a member connected here, one from a key no user holds.
struct Queue {
  StateHarness h;
  TestIdentity recipient = TestIdentity::make();
  TestIdentity present = TestIdentity::make();
  TestIdentity stranger = TestIdentity::make();
  std::uint32_t recipient_user = 0;
  std::uint32_t present_user = 0;
  std::shared_ptr<Session> present_session;

  Queue() {
    Store& store = h.store();
    recipient_user = register_identity(store, recipient, "Recipient");
    present_user = register_identity(store, present, "Present");
    present_session = connect_holder(h, present_user, present.ed25519, true);
    const std::uint64_t now = now_ms();
    EXPECT_TRUE(store.friends().queue_friend_delivery(recipient.ed25519, present.ed25519,
                                                      std::vector<std::uint8_t>{1, 2}, 100, now + day_ms));
    EXPECT_TRUE(store.friends().queue_friend_delivery(recipient.ed25519, stranger.ed25519, std::vector<std::uint8_t>{3},
                                                      200, now + day_ms));
    EXPECT_TRUE(store.friends().queue_friend_delivery(recipient.ed25519, stranger.ed25519, std::vector<std::uint8_t>{4},
                                                      300, now - 1));
  }
};

TEST(FriendOnConnect, hands_the_queued_requests_to_a_proven_session_once) {
  Queue q;
  auto session = connect_holder(q.h, q.recipient_user, q.recipient.ed25519, true);
  ASSERT_TRUE(on_connect(q.h, session));
  const auto states = frames_of<core::FriendState>(drain(*session));
  ASSERT_EQ(states.size(), 2u) << "the expired request was handed over too, or one was missing";
  EXPECT_EQ(states[0], (core::FriendState{q.present.ed25519, 1, q.present_user, {1, 2}, 100, false, std::nullopt, "",
                                          std::nullopt}));
  EXPECT_EQ(states[1],
            (core::FriendState{q.stranger.ed25519, 1, 0, {3}, 200, false, std::nullopt, "", std::nullopt}));
  EXPECT_EQ(queued_for(q.h.store(), q.recipient.ed25519), 0);

  auto later = connect_holder(q.h, q.recipient_user, q.recipient.ed25519, true);
  ASSERT_TRUE(on_connect(q.h, later));
  EXPECT_TRUE(frames_of<core::FriendState>(drain(*later)).empty()) << "a request was handed over twice";
}

TEST(FriendOnConnect, a_session_that_did_not_prove_the_key_takes_nothing) {
  Queue q;
  const std::int64_t queued = queued_for(q.h.store(), q.recipient.ed25519);
  auto unproven = connect_holder(q.h, q.recipient_user, q.recipient.ed25519, false);
  ASSERT_TRUE(on_connect(q.h, unproven));
  EXPECT_TRUE(frames_of<core::FriendState>(drain(*unproven)).empty());
  EXPECT_EQ(queued_for(q.h.store(), q.recipient.ed25519), queued) << "the queue was touched";

  auto proven = connect_holder(q.h, q.recipient_user, q.recipient.ed25519, true);
  ASSERT_TRUE(on_connect(q.h, proven));
  EXPECT_EQ(frames_of<core::FriendState>(drain(*proven)).size(), 2u);
}

TEST(FriendOnConnect, no_request_is_lost_when_it_cannot_be_handed_over) {
  {
    Queue q;
    auto closed = connect_holder(q.h, q.recipient_user, q.recipient.ed25519, true);
    closed->end();
    ASSERT_TRUE(on_connect(q.h, closed));
    EXPECT_EQ(queued_for(q.h.store(), q.recipient.ed25519), 2) << "requests no session took were dropped";
  }
  {
    Queue q;
    auto session = connect_holder(q.h, q.recipient_user, q.recipient.ed25519, true);
    // The requests are read, then their senders cannot be: nothing may have left the queue.
    break_table(q.h, "users");
    EXPECT_FALSE(on_connect(q.h, session)) << "the store failure was not returned";
    EXPECT_TRUE(frames_of<core::FriendState>(drain(*session)).empty());
    EXPECT_EQ(queued_for(q.h.store(), q.recipient.ed25519), 2) << "requests were lost with the failure";
  }
}

TEST(FriendOnConnect, tells_the_users_accepted_friends_that_it_is_here) {
  StateHarness h;
  Store& store = h.store();
  const TestIdentity me = TestIdentity::make();
  const std::uint32_t user = register_identity(store, me, "Me");
  struct Peer {
    std::int64_t state;
    bool told;
  };
  const Peer peers[] = {{FriendRow::kAccepted, true}, {FriendRow::kPending, false}, {FriendRow::kBlocked, false}};
  std::vector<std::shared_ptr<Session>> sessions;
  for (const Peer& peer : peers) {
    const TestIdentity id = TestIdentity::make();
    const std::uint32_t peer_user = register_identity(store, id, "Peer");
    ASSERT_TRUE(store.friends().put_friend_request(id.ed25519, me.ed25519, std::nullopt, 1));
    if (peer.state == FriendRow::kAccepted) {
      ASSERT_TRUE(store.friends().accept_friend(id.ed25519, me.ed25519, 2));
    } else if (peer.state == FriendRow::kBlocked) {
      ASSERT_TRUE(store.friends().block_friend(id.ed25519, me.ed25519, std::nullopt, 2));
    }
    sessions.push_back(connect_holder(h, peer_user, id.ed25519, true));
  }
  auto session = connect_holder(h, user, me.ed25519, true);
  ASSERT_TRUE(on_connect(h, session));
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto here = frames_of<core::FriendHere>(drain(*sessions[i]));
    if (peers[i].told) {
      ASSERT_EQ(here.size(), 1u) << "state " << peers[i].state;
      EXPECT_EQ(here[0], (core::FriendHere{me.ed25519, user, true}));
    } else {
      EXPECT_TRUE(here.empty()) << "state " << peers[i].state << " was told";
    }
  }
}

TEST(FriendOnConnect, does_nothing_with_friends_switched_off) {
  Config config = Config::defaults();
  config.friends.enabled = false;
  StateHarness h(config);
  const TestIdentity me = TestIdentity::make();
  const std::uint32_t user = register_identity(h.store(), me, "Me");
  ASSERT_TRUE(h.store().friends().queue_friend_delivery(me.ed25519, TestIdentity::make().ed25519,
                                                        std::vector<std::uint8_t>{1}, 1, now_ms() + day_ms));
  auto session = connect_holder(h, user, me.ed25519, true);
  ASSERT_TRUE(on_connect(h, session));
  EXPECT_TRUE(drain(*session).frames.empty());
  EXPECT_EQ(queued_for(h.store(), me.ed25519), 1);
}

}  // namespace
}  // namespace harbek::server
