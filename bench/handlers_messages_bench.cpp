// One MSG with an 8 KiB ciphertext to 500 TLS WebSocket sessions in one channel, through the real
// MSG_SEND handler: the message is stored, its audience judged against the in-memory permission view, and
// the MSG encoded once. The server runs on one thread (and the store's); the clients read in a child
// process that parses their WebSocket frames and stamps the moment the last session holds each message,
// on the same monotonic clock as the server's stamp at the send.
//
// Measured: send-to-last-delivery latency, one message at a time (p50, p99), and deliveries per CPU-second
// of the server process in bursts of 100 messages, sent one after another or all at once. The baseline, in
// the same run, is the naive design: the frame encoded for every recipient and each viewer's permission
// read from the store.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>

#include <algorithm>
#include <csignal>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "frame/frame.h"
#include "handlers/messages.h"
#include "limits/permissions.h"
#include "loopback_bench_support.h"
#include "state/permissions.h"
#include "state/sessions.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/messages.h"
#include "store/permissions.h"
#include "store/rows.h"
#include "store/users.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace harbek;
using namespace harbek::server;

constexpr int kSessions = 500;
constexpr std::size_t kCiphertext = 8192;
constexpr int kLatencyMessages = 200;
constexpr int kBurst = 100;  // below the session queue's bound of 256
constexpr int kBursts = 10;

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One client's reading side: the MSG frames it has received.
struct Reader {
  bench::WsReader frames;
  std::uint64_t messages = 0;

  void take(const std::uint8_t* data, std::size_t n) {
    frames.take(data, n, [&](std::uint8_t opcode, std::span<const std::uint8_t>) {
      if (opcode == 0x2) {
        ++messages;
      }
    });
  }
};

// The child: reads every session and, each time all of them hold one more message, writes that moment.
void run_clients(std::uint16_t port, int ready, int go, int total) {
  // A benchmark that gives up must not leave its clients behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const std::vector<bench::ClientEnd> ends = bench::connect_clients(port, ctx, kSessions, true);
  std::vector<pollfd> polls;
  for (const auto& end : ends) {
    ::fcntl(end.fd, F_SETFL, ::fcntl(end.fd, F_GETFL) | O_NONBLOCK);
    polls.push_back(pollfd{end.fd, POLLIN, 0});
  }
  bench::say(ready);
  std::vector<Reader> readers(kSessions);
  for (std::uint64_t target = 1; target <= static_cast<std::uint64_t>(total); ++target) {
    while (!std::all_of(readers.begin(), readers.end(), [&](const Reader& r) { return r.messages >= target; })) {
      bench::read_ready(ends, polls, 20000,
                        [&](std::size_t i, const std::uint8_t* data, std::size_t n) { readers[i].take(data, n); });
    }
    const std::int64_t at = mono_ns();
    if (::write(ready, &at, sizeof at) != sizeof at) {
      ::_exit(4);
    }
  }
  bench::hear(go);
}

// The parent's side of the stamps: runs `io` until the child reports a moment.
std::int64_t await_stamp(asio::io_context& io, const bench::Child& child) {
  while (true) {
    pollfd p{child.ready, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      std::int64_t at = 0;
      if (::read(child.ready, &at, sizeof at) != sizeof at) {
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        std::fprintf(stderr, "the client process ended with status %d\n", WEXITSTATUS(status));
        std::abort();
      }
      return at;
    }
    io.run_for(std::chrono::microseconds(200));
  }
}

core::MsgSend message(std::uint64_t channel, std::uint32_t n) {
  core::MsgSend f;
  f.channel = channel;
  std::memcpy(f.msg_id.data(), &n, sizeof n);
  f.ct.assign(kCiphertext, static_cast<std::uint8_t>(n));
  f.sent_at = now_ms();
  return f;
}

// The naive design: every viewer's mask read from the store, the frame encoded for each recipient.
asio::awaitable<void> naive_send(ServerState& state, const std::shared_ptr<Session>& sender, core::MsgSend f) {
  const std::uint32_t user = *sender->user_id();
  const auto sessions = state.sessions().all();
  auto work = [&](Store& store) {
    std::vector<bool> views;
    (void)store.channels().channel_by_id(f.channel);
    (void)store.messages().append_message(f.channel, f.msg_id, user, f.ct, f.sig, f.sent_at, f.kind, f.reply_to);
    for (const auto& s : sessions) {
      auto mask = store.permissions().member_mask(f.channel, *s->user_id());
      views.push_back(mask && (*mask & Permission::VIEW_CHANNELS) != 0);
    }
    return views;
  };
  const std::vector<bool> views = co_await state.db().run(std::move(work));
  core::MsgFields m;
  m.channel = f.channel;
  m.msg_id = f.msg_id;
  m.sender = user;
  m.ct = f.ct;
  m.sent_at = f.sent_at;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (views[i]) {
      sessions[i]->send(core::Msg{m});
    }
  }
}

enum class Design { shared, naive };

// How a burst's messages reach the server: each after the previous one's handler returned (one sender
// posting back to back), or all at once (many senders), so that a session's queue holds several when its
// writer runs.
enum class Arrival { one_after_another, together };

asio::awaitable<void> send_one(ServerState& state, std::shared_ptr<Session> sender, core::MsgSend f, Design design) {
  if (design == Design::shared) {
    (void)co_await handlers::handle_msg_send(state, sender, std::move(f));
  } else {
    co_await naive_send(state, sender, std::move(f));
  }
}

asio::awaitable<void> send_burst(ServerState& state, std::shared_ptr<Session> sender, std::uint64_t channel,
                                 std::uint32_t first, Design design) {
  for (std::uint32_t n = first; n < first + kBurst; ++n) {
    co_await send_one(state, sender, message(channel, n), design);
  }
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void fan_out(benchmark::State& bench_state, Design design, Arrival arrival) {
  ::mallopt(M_ARENA_MAX, 1);
  (void)bench::tls_config();
  for (auto _ : bench_state) {
    asio::io_context io(1);
    tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = listener.local_endpoint().port();
    auto flag = WatchFlag::create(false);
    auto state = bench::bench_state();
    // The channel, and the permission view the audience is judged against.
    std::uint64_t channel = 0;
    {
      // The channel, and the users the sessions stand for: MSG_SEND checks that its sender holds its id.
      auto create = [](Store& store) {
        bench::register_users(store, kSessions);
        return store.channels().create_channel(0, "bench", 0, 0, 1, 1000, 1);
      };
      bool ready = false;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            channel = (co_await state->db().run(create)).value();
            ready = co_await state->permissions().reload();
          },
          asio::detached);
      bench::run_until(io, [&] { return ready; });
      // The context ran out of work and stopped: it must be told to run again.
      io.restart();
    }
    bench::serve_sessions(io, std::move(listener), state, bench::tls_config(), flag->watch());
    const int total = kLatencyMessages + kBurst * kBursts;
    const auto child = bench::Child::start([&](int ready, int go) { run_clients(port, ready, go, total); });
    child.await_word(io);
    bench::run_until(io, [&] { return state->sessions().all().size() == kSessions; });
    std::uint32_t user = 0;
    for (const auto& session : state->sessions().all()) {
      // The key its user was registered with: MSG_SEND judges its sender by it.
      session->with([&](SessionState& s) {
        s.phase = Phase::Authenticated;
        s.user_id = ++user;
        s.ed25519_key = bench::user_key(user);
      });
    }
    const std::shared_ptr<Session> sender = state->sessions().all().front();

    std::vector<double> latency_ms;
    std::uint32_t n = 0;
    for (; n < static_cast<std::uint32_t>(kLatencyMessages); ++n) {
      const std::int64_t sent = mono_ns();
      asio::co_spawn(io, send_one(*state, sender, message(channel, n), design), asio::detached);
      const std::int64_t delivered = await_stamp(io, child);
      latency_ms.push_back(static_cast<double>(delivered - sent) / 1e6);
    }

    const double cpu_before = bench::cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    for (int burst = 0; burst < kBursts; ++burst) {
      if (arrival == Arrival::together) {
        for (std::uint32_t m = n; m < n + kBurst; ++m) {
          asio::co_spawn(io, send_one(*state, sender, message(channel, m), design), asio::detached);
        }
      } else {
        asio::co_spawn(io, send_burst(*state, sender, channel, n, design), asio::detached);
      }
      n += kBurst;
      for (int i = 0; i < kBurst; ++i) {
        (void)await_stamp(io, child);
      }
    }
    const double cpu = bench::cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();

    child.tell();
    flag->set(true);
    io.run_for(std::chrono::milliseconds(300));
    child.finish();

    const double deliveries = static_cast<double>(kSessions) * kBurst * kBursts;
    bench_state.counters["deliveries_per_cpu_s"] = deliveries / cpu;
    bench_state.counters["deliveries_per_s"] = deliveries / wall;
    bench_state.counters["p50_ms"] = percentile(latency_ms, 0.50);
    bench_state.counters["p99_ms"] = percentile(latency_ms, 0.99);
  }
}

void BM_MsgFanOutTls(benchmark::State& s) { fan_out(s, Design::shared, Arrival::one_after_another); }
void BM_MsgFanOutTlsNaive(benchmark::State& s) { fan_out(s, Design::naive, Arrival::one_after_another); }
void BM_MsgFanOutTlsTogether(benchmark::State& s) { fan_out(s, Design::shared, Arrival::together); }
void BM_MsgFanOutTlsTogetherNaive(benchmark::State& s) { fan_out(s, Design::naive, Arrival::together); }

BENCHMARK(BM_MsgFanOutTls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MsgFanOutTlsNaive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MsgFanOutTlsTogether)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MsgFanOutTlsTogetherNaive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
