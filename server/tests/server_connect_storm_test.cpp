// Clients that connect all at once to a real server running on several threads: every session keeps
// receiving what is fanned out after its own AUTH_OK.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "net/tcp_stream.h"
#include "protocol_client_support.h"
#include "runtime/blocking_pool.h"
#include "runtime/spawn.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "session/session.h"
#include "server_test_support.h"
#include "state/sessions.h"
#include "temp_dir.h"
#include "threaded_server_support.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::frame_is;
using testing_support::loopback_config;
using testing_support::first_text_channel;
using testing_support::TempDir;
using testing_support::ThreadedServer;
using testing_support::Transport;

constexpr std::uint64_t kArrived = 1;
// A hang guard for each wait, not a measure.
constexpr auto kStormGuard = 60s;

// Runs `count` copies of `body(index)` at once on `threads` threads and returns when all have ended. The
// clients' streams belong to `io`, which outlives them.
template <class Body>
void all_at_once(asio::io_context& io, std::size_t count, std::size_t threads, Body body) {
  io.restart();
  for (std::size_t i = 0; i < count; ++i) {
    spawn_on_strand(io.get_executor(), body(i), asio::detached);
  }
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) {
    pool.emplace_back([&io] { io.run(); });
  }
  io.run();
  for (auto& thread : pool) {
    thread.join();
  }
}

// Sends a PING every few seconds until `busy` falls to zero, so the server does not close the client as
// silent. It sends rather than reads: a read cut off by a time limit may lose what it took.
asio::awaitable<void> speak_while(std::optional<selftest::TestClient>& client, const std::atomic<std::size_t>& busy) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  std::optional<std::chrono::steady_clock::time_point> spoke;
  while (client && busy.load() > 0) {
    if (!spoke || std::chrono::steady_clock::now() - *spoke > 3s) {
      auto sent = co_await client->send(core::Frame(core::Ping{}));
      EXPECT_TRUE(sent) << sent.error().report();
      spoke = std::chrono::steady_clock::now();
    }
    tick.expires_after(50ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

// One client of a round and what it learnt of the others.
struct Seat {
  std::optional<selftest::TestClient> client;
  std::uint32_t user = 0;
  std::set<std::uint32_t> known;
  bool heard = false;
};

// Waves of 50 clients that connect and join all at once, each wave joining those already in; once a wave is
// in, one of its clients posts a message. Every client then must know every other one, from its AUTH_OK or
// from an arrival after it, and must have the message. A session whose writer slept with frames queued
// misses both. Rounds start again from an empty server table.
void storm(Transport transport) {
  // More where a run can afford it: HARBEK_STORM_ROUNDS=20 HARBEK_STORM_WAVES=10.
  const auto setting = [](const char* name, int fallback) {
    const char* asked = std::getenv(name);
    return asked != nullptr ? std::max(1, std::atoi(asked)) : fallback;
  };
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer looks at every access the storm makes: fewer clients keep its run short.
  const int rounds = setting("HARBEK_STORM_ROUNDS", 1);
  const int waves = setting("HARBEK_STORM_WAVES", 1);
#else
  const int rounds = setting("HARBEK_STORM_ROUNDS", 2);
  const int waves = setting("HARBEK_STORM_WAVES", 3);
#endif
  constexpr std::size_t kWave = 50;
  TempDir dir;
  Config config = loopback_config(dir, transport);
  config.max_users = 100000;
  ThreadedServer server(config, 8);
  ASSERT_TRUE(server.running());
  const RunningServer& running = *server.running();
  const auto control = running.bound.control;
  const std::string cert = running.cert_pem().value_or("");
  // What the server holds for a user: frames still queued to a session say its writer slept on them.
  const auto held_for = [&](std::uint32_t user) {
    std::string out;
    for (const auto& session : running.state->sessions().of(user)) {
      out += " session " + std::to_string(session->id()) + " has " + std::to_string(session->queued()) +
             " frames queued";
    }
    return out;
  };

  // Connects and signs in one client of a wave; its seat stays empty when it could not.
  std::atomic<std::uint64_t> channel{0};
  const auto join_one = [&](Seat& seat, std::size_t index) -> asio::awaitable<void> {
    Result<selftest::TestClient> client = tl::unexpected(Error("not connected"));
    if (transport == Transport::tls) {
      client = co_await selftest::TestClient::connect_tls(control, cert, "localhost");
    } else {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      auto [ec] = co_await socket.async_connect(control, asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec) << ec.message();
      client = co_await selftest::TestClient::upgrade(http::make_tcp_stream(std::move(socket)),
                                                      asio::ip::udp::endpoint(control.address(), control.port()));
    }
    EXPECT_TRUE(client) << client.error().report();
    if (!client) {
      co_return;
    }
    auto joined = co_await client->join("storm " + std::to_string(index), std::nullopt);
    EXPECT_TRUE(joined) << joined.error().report();
    if (!joined) {
      co_return;
    }
    seat.user = joined->user_id;
    for (const core::Member& m : joined->members) {
      seat.known.insert(static_cast<std::uint32_t>(m.id));
    }
    channel = first_text_channel(*joined);
    seat.client.emplace(std::move(*client));
  };

  for (int round = 0; round < rounds; ++round) {
    asio::io_context io(4);
    std::deque<Seat> seats;
    for (int wave = 0; wave < waves; ++wave) {
      const std::size_t first = seats.size();
      seats.resize(first + kWave);
      channel = 0;
      // Clients that are done speak until the whole wave is in: on a busy machine a wave may take longer
      // than the server lets a signed-in client stay silent.
      std::atomic<std::size_t> joining{kWave};
      all_at_once(io, kWave + first, 4, [&](std::size_t i) -> asio::awaitable<void> {
        if (i >= kWave) {
          co_await speak_while(seats[i - kWave].client, joining);
          co_return;
        }
        Seat& seat = seats[first + i];
        co_await join_one(seat, first + i);
        --joining;
        co_await speak_while(seat.client, joining);
      });
      ASSERT_NE(channel.load(), 0u);

      core::MsgSend said;
      said.channel = channel;
      said.msg_id.fill(static_cast<std::uint8_t>(round * waves + wave + 1));
      said.ct = core::Bytes(64, 0x5a);
      said.sig.fill(0x33);
      said.sent_at = now_ms();
      const core::Frame message(said);
      std::atomic<std::size_t> listening{seats.size()};
      all_at_once(io, seats.size(), 4, [&](std::size_t i) -> asio::awaitable<void> {
        Seat& seat = seats[i];
        seat.heard = false;
        if (!seat.client) {
          --listening;
          co_return;
        }
        if (i == first) {
          EXPECT_TRUE(co_await seat.client->send(message));
        }
        auto heard = co_await seat.client->wait_for(kStormGuard, [&](const core::Frame& f) {
          const auto* msg = f.get<core::Msg>();
          return msg != nullptr && msg->msg.msg_id == said.msg_id;
        });
        seat.heard = heard && *heard;
        for (const core::Frame& f : seat.client->drain()) {
          if (const auto* event = f.get<core::UserEvent>(); event && event->op == kArrived && event->user) {
            seat.known.insert(static_cast<std::uint32_t>(event->user->id));
          }
        }
        --listening;
        co_await speak_while(seat.client, listening);
      });

      for (std::size_t i = 0; i < seats.size(); ++i) {
        const Seat& seat = seats[i];
        ASSERT_TRUE(seat.client) << "round " << round << ", wave " << wave << ": client " << i << " did not join";
        EXPECT_TRUE(seat.heard) << "round " << round << ", wave " << wave << ": user " << seat.user
                                << " did not get the message;" << held_for(seat.user);
        for (const Seat& other : seats) {
          if (other.user != seat.user) {
            EXPECT_TRUE(seat.known.contains(other.user))
                << "round " << round << ", wave " << wave << ": user " << seat.user << " never learnt of user "
                << other.user << ";" << held_for(seat.user);
          }
        }
      }
      if (testing::Test::HasFailure()) {
        return;
      }
    }
    // The clients go before their runtime.
    seats.clear();
  }
}

TEST(ConnectStorm, every_client_hears_later_arrivals_and_messages_over_tls) { storm(Transport::tls); }

TEST(ConnectStorm, every_client_hears_later_arrivals_and_messages_over_plain_tcp) { storm(Transport::plain); }

}  // namespace
}  // namespace harbek::server
