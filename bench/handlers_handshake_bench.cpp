// Invite joins under the Argon2id cap: eight joins with eight new invites, each needing its derivation,
// against the frame latency another client sees meanwhile (a HELLO every 5 ms, timed from when it was
// due to its WELCOME). The derivations run on the blocking pool, so the network thread keeps answering.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

#include "handlers/handshake.h"
#include "loopback_bench_support.h"
#include "people/invites.h"

namespace {

namespace asio = boost::asio;
using namespace harbek;
using namespace harbek::server;
using Clock = std::chrono::steady_clock;
constexpr int kJoins = 8;

std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::shared_ptr<Session> greeted_session(ServerState& state, std::uint64_t id) {
  auto session = std::make_shared<Session>(id, PeerAddress{"127.0.0.1", 1}, state.clock());
  session->with([](SessionState& s) {
    s.phase = Phase::Greeted;
    randombytes_buf(s.salt.data(), s.salt.size());
    randombytes_buf(s.nonce.data(), s.nonce.size());
  });
  return session;
}

// A wrong proof costs the same derivation as a right one.
asio::awaitable<void> join(std::shared_ptr<ServerState> state, std::uint64_t id, invites::Token token,
                           std::atomic<int>& done, Clock::time_point& finished) {
  auto session = greeted_session(*state, id);
  (void)co_await handle_join_auth(*state, session, core::Bytes32{}, token);
  if (++done == kJoins) {
    finished = Clock::now();
  }
}

void BM_InviteJoinsUnderTheArgonCap(benchmark::State& st) {
  Config config = Config::defaults();
  config.join.enabled = true;
  for (auto _ : st) {
    auto store = Store::in_memory(5000);
    if (!store) {
      std::abort();
    }
    auto state = ServerState::create(config, ServerIdentity::generate(), std::nullopt, *store).first;
    std::vector<invites::Token> tokens(kJoins);
    for (auto& token : tokens) {
      randombytes_buf(token.data(), token.size());
      if (!(*store)->create_invite(0, "bench", invites::token_hash(token), unix_ms(), unix_ms() + 3600000, 1)) {
        std::abort();
      }
    }

    asio::io_context io(1);
    std::atomic<int> done{0};
    const auto started = Clock::now();
    Clock::time_point finished;
    for (int i = 0; i < kJoins; ++i) {
      asio::co_spawn(
          io, join(state, static_cast<std::uint64_t>(i + 1), tokens[static_cast<std::size_t>(i)], done, finished),
          asio::detached);
    }
    std::vector<double> latencies_us;
    auto probe = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(io);
      std::uint64_t id = 1000;
      while (done < kJoins) {
        timer.expires_after(std::chrono::milliseconds(5));
        const auto due = timer.expiry();
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto session = std::make_shared<Session>(++id, PeerAddress{"127.0.0.1", 2}, state->clock());
        (void)co_await handle_hello(*state, session, kProtocolVersion, "bench", "1", false, false);
        latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
      }
    };
    asio::co_spawn(io, probe(), asio::detached);
    io.run();

    std::sort(latencies_us.begin(), latencies_us.end());
    const auto at = [&](double q) { return latencies_us[static_cast<std::size_t>(q * (latencies_us.size() - 1))]; };
    st.counters["joins_per_s"] = kJoins / std::chrono::duration<double>(finished - started).count();
    st.counters["hello_p50_us"] = at(0.5);
    st.counters["hello_p99_us"] = at(0.99);
    st.counters["hello_max_us"] = latencies_us.back();
  }
}

BENCHMARK(BM_InviteJoinsUnderTheArgonCap)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
