// Friends through a real hub on loopback over TLS: requests live and queued, answers, the list, and the
// departure friends are told of, whether the last connection closed or was kicked.

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "crypto.h"
#include "protocol_client_support.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state_test_support.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::frame_is;
using testing_support::join_as;
using testing_support::kFrameDue;
using testing_support::kFrameQuiet;
using testing_support::next_frame;
using testing_support::send_named;
using testing_support::JoinedPerson;
using testing_support::loopback_config;
using testing_support::run_awaitable;
using testing_support::TempDir;
using testing_support::Transport;

asio::awaitable<std::optional<core::FriendState>> next_friend_state(selftest::TestClient& client) {
  auto got = co_await client.wait_for(kFrameDue, frame_is<core::FriendState>());
  EXPECT_TRUE(got && *got) << "no FRIEND_STATE came";
  if (!got || !*got) {
    co_return std::nullopt;
  }
  co_return *(*got)->get<core::FriendState>();
}

asio::awaitable<bool> quiet(selftest::TestClient& client, selftest::FramePredicate matches) {
  auto got = co_await client.wait_for(kFrameQuiet, std::move(matches));
  co_return got && !*got;
}

// Takes one of the user's sessions out of the table and closes it, as a kick does.
void kick_one(ServerState& state, std::uint32_t user) {
  const auto sessions = state.sessions().of(user);
  ASSERT_FALSE(sessions.empty());
  state.take_session(sessions.front()->id());
  sessions.front()->close(4000, "kicked");
}

TEST(FriendsEndToEnd, requests_answers_lists_and_departures_on_a_hub) {
  TempDir dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    Config config = loopback_config(dir, Transport::tls);
    config.hub.enabled = true;
    auto started = co_await start(config);
    EXPECT_TRUE(started) << started.error().report();
    if (!started) {
      co_return false;
    }
    const RunningServer& server = *started;
    JoinedPerson ada = co_await join_as(server, core::crypto::random_32(), 2);
    JoinedPerson grace = co_await join_as(server, core::crypto::random_32(), 2);
    JoinedPerson carol = co_await join_as(server, core::crypto::random_32(), 1);
    EXPECT_EQ(ada.clients.size() + grace.clients.size() + carol.clients.size(), 5u);
    if (ada.clients.size() == 2 && grace.clients.size() == 2 && carol.clients.size() == 1) {
      // A live request reaches every connection of the target.
      {
        const core::Frame frame(core::FriendRequest{grace.key(), {1, 2}, std::nullopt});
        co_await send_named(ada.clients[0], frame);
      }
      auto mine = co_await next_friend_state(ada.clients[0]);
      EXPECT_TRUE(mine && mine->state == 1 && mine->requested_by_me);
      for (auto& client : grace.clients) {
        auto incoming = co_await next_friend_state(client);
        EXPECT_TRUE(incoming && incoming->state == 1 && !incoming->requested_by_me &&
                    incoming->fingerprint == ada.key() && incoming->user_id == ada.id && incoming->note == (core::Bytes{1, 2}));
      }
      // Accepted: both sides hold accepted rows and both are told.
      {
        const core::Frame frame(core::FriendAnswer{ada.key(), true});
        co_await send_named(grace.clients[1], frame);
      }
      auto accepted = co_await next_friend_state(grace.clients[1]);
      EXPECT_TRUE(accepted && accepted->state == 2 && accepted->user_id == ada.id);
      for (auto& client : ada.clients) {
        auto told = co_await next_friend_state(client);
        EXPECT_TRUE(told && told->state == 2 && told->fingerprint == grace.key() && told->user_id == grace.id);
      }
      // A request to someone away waits in the queue, handed over once at the next authentication.
      const core::crypto::Seed carol_seed = carol.seed;
      carol.clients.clear();
      {
        const core::Frame frame(core::FriendRequest{carol.key(), {3}, std::string("elsewhere:1")});
        co_await send_named(ada.clients[0], frame);
      }
      auto pending = co_await next_friend_state(ada.clients[0]);
      EXPECT_TRUE(pending && pending->state == 1 && pending->fingerprint == carol.key());
      for (int round = 0; round < 2; ++round) {
        JoinedPerson back = co_await join_as(server, carol_seed, 1);
        if (back.clients.empty()) {
          break;
        }
        auto handed = co_await back.clients[0].wait_for(round == 0 ? kFrameDue : kFrameQuiet, frame_is<core::FriendState>());
        EXPECT_TRUE(handed);
        if (round == 0) {
          EXPECT_TRUE(*handed && (**handed).get<core::FriendState>()->fingerprint == ada.key())
              << "the queued request was not handed over";
        } else {
          EXPECT_FALSE(*handed) << "the queued request was handed over twice";
        }
      }
      // The list holds the caller's own rows only: Grace accepted, Carol pending; nobody's request to Ada.
      {
        const core::Frame frame(core::FriendList{});
        co_await send_named(ada.clients[1], frame);
      }
      std::vector<core::FriendState> rows;
      for (int i = 0; i < 2; ++i) {
        if (auto row = co_await next_friend_state(ada.clients[1])) {
          rows.push_back(*row);
        }
      }
      EXPECT_TRUE(co_await quiet(ada.clients[1], frame_is<core::FriendState>())) << "the list had a third row";
      EXPECT_EQ(rows.size(), 2u);
      if (rows.size() == 2) {
        EXPECT_EQ(rows[0].fingerprint, grace.key());
        EXPECT_EQ(rows[0].state, 2u);
        EXPECT_EQ(rows[0].user_id, grace.id);
        EXPECT_EQ(rows[1].fingerprint, carol.key());
        EXPECT_EQ(rows[1].state, 1u);
        EXPECT_EQ(rows[1].user_id, 0u) << "a user with no connection was shown as here";
      }

      // Departures: one of two connections closing says nothing; the last one says Grace left.
      ada.clients[0].drain();
      ada.clients[1].drain();
      const auto is_here = frame_is<core::FriendHere>();
      grace.clients.pop_back();
      EXPECT_TRUE(co_await quiet(ada.clients[0], is_here)) << "a second connection did not keep Grace here";
      grace.clients.clear();
      for (auto& client : ada.clients) {
        auto here = co_await client.wait_for(kFrameDue, is_here);
        EXPECT_TRUE(here && *here) << "closing the last connection was not told";
        if (here && *here) {
          EXPECT_EQ(*(*here)->get<core::FriendHere>(), (core::FriendHere{grace.key(), grace.id, false}));
        }
      }
      // The same when the last connection is kicked: taken out of the table before it ends.
      JoinedPerson again = co_await join_as(server, grace.seed, 1);
      for (auto& client : ada.clients) {
        auto here = co_await client.wait_for(kFrameDue, is_here);
        EXPECT_TRUE(here && *here && (*here)->get<core::FriendHere>()->present) << "Grace's return was not told";
      }
      kick_one(*server.state, grace.id);
      for (auto& client : ada.clients) {
        auto here = co_await client.wait_for(kFrameDue, is_here);
        EXPECT_TRUE(here && *here && !(*here)->get<core::FriendHere>()->present)
            << "a kicked last connection was not told";
      }
    }
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started)), 0u) << "a task outlived its shutdown budget";
    co_return true;
  }());
}

}  // namespace
}  // namespace harbek::server
