// Sustained chat against a real server: 500 clients over TLS WebSockets, every MSG_SEND through the
// connection host, dispatch and the MSG_SEND handler. Two phases:
//   steady  50 clients post one message a second each, spread over 20 channels, for 30 s;
//   burst   10 clients post 20 messages a second each into one channel, for 10 s.
// Every client views every channel, so each message is delivered to all 500. Each message carries its
// sender's monotonic stamp; each delivery's latency is measured against it on arrival. Reported per phase:
// p50/p99/max send-to-delivery latency, deliveries lost (a session's queue holds 256 frames; a reader
// that falls further behind loses frames), and the server process's CPU and resident memory.
//
// The server runs in this process on two I/O threads. The clients run in a child process, four threads of
// plain sockets that read WebSocket frames without decoding them, so that they keep up and the CPU
// counted is the server's alone. Rerun with `make load`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "frame/frame.h"
#include "loopback_bench_support.h"
#include "state/permissions.h"
#include "state/sessions.h"
#include "store/channels.h"
#include "store/permissions.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace harbek;
using namespace harbek::server;
using MonoClock = std::chrono::steady_clock;

constexpr int kClients = 500;
constexpr int kChannels = 20;
constexpr std::size_t kBody = 200;
constexpr int kClientThreads = 4;
// Marks the stamp inside a message's ciphertext, so a client finds it without decoding the frame.
constexpr std::array<std::uint8_t, 8> kMagic = {'h', 'b', 'k', 'l', 'o', 'a', 'd', '!'};

struct LoadPhase {
  // In each message id: a message id is unique within its channel, and both phases post into the first one.
  std::uint32_t tag;
  int posters;
  double per_second;
  int channels;
  std::chrono::seconds length;
};
constexpr LoadPhase kSteady{1, 50, 1.0, kChannels, std::chrono::seconds(30)};
constexpr LoadPhase kBurst{2, 10, 20.0, 1, std::chrono::seconds(10)};

// What the child reports of one phase.
struct PhaseReport {
  std::uint64_t sent = 0;
  std::uint64_t delivered = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  // Clients that missed at least one message.
  std::uint64_t short_clients = 0;
};

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now().time_since_epoch()).count();
}

// MSG_SEND in a client WebSocket frame; the body is the magic, the stamp and filler.
std::vector<std::uint8_t> chat_frame(std::uint64_t channel, std::uint32_t phase, std::uint32_t client,
                                     std::uint32_t seq) {
  core::MsgSend f;
  f.channel = channel;
  std::memcpy(f.msg_id.data(), &client, sizeof client);
  std::memcpy(f.msg_id.data() + 4, &seq, sizeof seq);
  std::memcpy(f.msg_id.data() + 8, &phase, sizeof phase);
  f.ct.assign(kBody, 0x2e);
  std::copy(kMagic.begin(), kMagic.end(), f.ct.begin());
  const std::int64_t stamp = mono_ns();
  std::memcpy(f.ct.data() + kMagic.size(), &stamp, sizeof stamp);
  f.sent_at = now_ms();
  auto bytes = core::Frame(std::move(f)).encode();
  if (!bytes) {
    ::_exit(7);
  }
  return bench::ws_client_frame(0x2, *bytes);
}

// One client connection of the child, owned by one of its threads.
struct Conn {
  bench::ClientEnd end;
  bench::WsReader reader;
  std::uint32_t index = 0;
  std::uint64_t received = 0;
};

// One thread's share of a phase.
struct ThreadLog {
  std::uint64_t sent = 0;
  std::vector<std::int64_t> latencies_ns;
};

void read_ready(Conn& c, std::array<std::uint8_t, 64 * 1024>& buffer, ThreadLog& log) {
  // TLS may hold decrypted bytes after a read: drain until the socket would block.
  while (true) {
    const long n = c.end.read(buffer.data(), buffer.size());
    if (n <= 0) {
      return;
    }
    const std::int64_t arrived = mono_ns();
    c.reader.take(buffer.data(), static_cast<std::size_t>(n), [&](std::uint8_t opcode, std::span<const std::uint8_t> payload) {
      if (opcode == 0x9) {
        bench::write_all(c.end, bench::ws_client_frame(0xA, payload));
        return;
      }
      const auto at = std::search(payload.begin(), payload.end(), kMagic.begin(), kMagic.end());
      if (opcode != 0x2 || payload.end() - at < static_cast<std::ptrdiff_t>(kMagic.size() + sizeof(std::int64_t))) {
        return;
      }
      std::int64_t stamp = 0;
      std::memcpy(&stamp, &*(at + kMagic.size()), sizeof stamp);
      log.latencies_ns.push_back(arrived - stamp);
      ++c.received;
    });
  }
}

void run_thread_phase(std::vector<Conn*> conns, const std::vector<std::uint64_t>& channels, const LoadPhase& phase,
                      MonoClock::time_point start, ThreadLog& log) {
  const auto interval =
      std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(1.0 / phase.per_second));
  const auto end = start + phase.length;
  // Late deliveries still count: listen a while past the end.
  const auto listen_until = end + std::chrono::seconds(2);
  struct Poster {
    Conn* conn;
    MonoClock::time_point next;
    std::uint32_t seq = 0;
  };
  std::vector<Poster> posters;
  std::vector<pollfd> polls;
  for (Conn* c : conns) {
    polls.push_back(pollfd{c->end.fd, POLLIN, 0});
    if (c->index < static_cast<std::uint32_t>(phase.posters)) {
      // Spread over the first interval, so that the posts do not arrive in lockstep.
      posters.push_back(Poster{c, start + interval * c->index / phase.posters});
    }
  }
  std::array<std::uint8_t, 64 * 1024> buffer;
  while (true) {
    auto now = MonoClock::now();
    if (now >= listen_until) {
      return;
    }
    auto wake = listen_until;
    for (Poster& p : posters) {
      if (p.next < end && p.next <= now) {
        const std::uint64_t channel = channels[p.conn->index % static_cast<std::uint32_t>(phase.channels)];
        bench::write_all(p.conn->end, chat_frame(channel, phase.tag, p.conn->index, p.seq++));
        ++log.sent;
        p.next += interval;
      }
      if (p.next < end) {
        wake = std::min(wake, p.next);
      }
    }
    now = MonoClock::now();
    const auto wait = wake > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now)
                                 : std::chrono::nanoseconds(0);
    const timespec limit{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    if (::ppoll(polls.data(), polls.size(), &limit, nullptr) < 0) {
      ::_exit(6);
    }
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].revents != 0) {
        read_ready(*conns[i], buffer, log);
      }
    }
  }
}

PhaseReport summarise(std::vector<ThreadLog>& logs) {
  PhaseReport r;
  std::vector<std::int64_t> all;
  for (auto& l : logs) {
    r.sent += l.sent;
    all.insert(all.end(), l.latencies_ns.begin(), l.latencies_ns.end());
    l = ThreadLog{};
  }
  r.delivered = all.size();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    const auto at = [&](double p) {
      return static_cast<double>(all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]) / 1e6;
    };
    r.p50_ms = at(0.50);
    r.p99_ms = at(0.99);
    r.max_ms = at(1.0);
  }
  return r;
}

// The child: connects every client, then runs both phases and reports each.
void run_clients(std::uint16_t port, std::vector<std::uint64_t> channels, int ready, int go) {
  // A benchmark that gives up must not leave its clients behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::vector<Conn> conns(kClients);
  const std::vector<bench::ClientEnd> ends = bench::connect_clients(port, ctx, kClients, true);
  for (int i = 0; i < kClients; ++i) {
    conns[static_cast<std::size_t>(i)].end = ends[static_cast<std::size_t>(i)];
    conns[static_cast<std::size_t>(i)].index = static_cast<std::uint32_t>(i);
    ::fcntl(ends[static_cast<std::size_t>(i)].fd, F_SETFL, ::fcntl(ends[static_cast<std::size_t>(i)].fd, F_GETFL) | O_NONBLOCK);
  }
  // Posters go round the threads, so that each thread sends its share.
  std::vector<std::vector<Conn*>> shares(kClientThreads);
  for (int i = 0; i < kClients; ++i) {
    shares[static_cast<std::size_t>(i % kClientThreads)].push_back(&conns[static_cast<std::size_t>(i)]);
  }
  bench::say(ready);
  bench::hear(go);

  std::vector<ThreadLog> logs(kClientThreads);
  for (const LoadPhase* phase : {&kSteady, &kBurst}) {
    const auto start = MonoClock::now() + std::chrono::milliseconds(200);
    std::vector<std::thread> threads;
    for (int t = 0; t < kClientThreads; ++t) {
      threads.emplace_back(run_thread_phase, shares[static_cast<std::size_t>(t)], std::cref(channels),
                           std::cref(*phase), start, std::ref(logs[static_cast<std::size_t>(t)]));
    }
    for (auto& t : threads) {
      t.join();
    }
    PhaseReport report = summarise(logs);
    for (Conn& c : conns) {
      report.short_clients += c.received < report.sent ? 1 : 0;
      c.received = 0;
    }
    if (::write(ready, &report, sizeof report) != static_cast<long>(sizeof report)) {
      ::_exit(4);
    }
  }
  bench::hear(go);
}

PhaseReport read_report(const bench::Child& child) {
  PhaseReport r;
  if (::read(child.ready, &r, sizeof r) != static_cast<long>(sizeof r)) {
    std::abort();
  }
  return r;
}

void BM_ChatLoad(benchmark::State& bench_state) {
  for (auto _ : bench_state) {
    asio::io_context io(2);
    auto guard = asio::make_work_guard(io);
    tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = listener.local_endpoint().port();
    auto flag = WatchFlag::create(false);
    Config config = Config::defaults();
    config.max_users = 1000;
    auto store = Store::in_memory(5000).value();
    std::vector<std::uint64_t> channels;
    for (int c = 0; c < kChannels; ++c) {
      channels.push_back(store->channels().create_channel(0, "room " + std::to_string(c), 0, 0, 1, 1000, 1).value());
    }
    // The users the connections stand for: MSG_SEND checks that its sender holds its id.
    bench::register_users(*store, kClients);
    auto state = ServerState::create(config, ServerIdentity::generate(), std::nullopt, store).first;
    bench::serve_sessions(io, std::move(listener), state, bench::tls_config(), flag->watch());
    const auto child = bench::Child::start([&](int ready, int go) { run_clients(port, channels, ready, go); });

    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] { io.run(); });
    }
    bool loaded = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { loaded = co_await state->permissions().reload(); }, asio::detached);
    bench::hear(child.ready);
    while (!loaded || state->sessions().all().size() < static_cast<std::size_t>(kClients)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Authenticated as the handshake would leave them: one user per connection, under its registered key.
    std::uint32_t user = 0;
    for (const auto& session : state->sessions().all()) {
      session->with([&](SessionState& s) {
        s.phase = Phase::Authenticated;
        s.user_id = ++user;
        s.ed25519_key = bench::user_key(user);
      });
    }
    const std::size_t rss_connected = bench::rss_bytes();
    child.tell();
    for (const char* name : {"steady", "burst"}) {
      const double cpu_before = bench::cpu_seconds();
      const auto wall_before = MonoClock::now();
      const PhaseReport r = read_report(child);
      const double cpu = bench::cpu_seconds() - cpu_before;
      const double wall = std::chrono::duration<double>(MonoClock::now() - wall_before).count();
      const std::string p(name);
      bench_state.counters[p + "_sent"] = static_cast<double>(r.sent);
      bench_state.counters[p + "_lost"] = static_cast<double>(r.sent * kClients) - static_cast<double>(r.delivered);
      bench_state.counters[p + "_short_clients"] = static_cast<double>(r.short_clients);
      bench_state.counters[p + "_p50_ms"] = r.p50_ms;
      bench_state.counters[p + "_p99_ms"] = r.p99_ms;
      bench_state.counters[p + "_max_ms"] = r.max_ms;
      bench_state.counters[p + "_cpu_pct"] = 100.0 * cpu / wall;
      bench_state.counters[p + "_rss_mib"] = static_cast<double>(bench::rss_bytes()) / (1024.0 * 1024.0);
    }
    bench_state.counters["connected_rss_mib"] = static_cast<double>(rss_connected) / (1024.0 * 1024.0);

    child.tell();
    flag->set(true);
    guard.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    io.stop();
    for (auto& t : threads) {
      t.join();
    }
    child.finish();
  }
}

BENCHMARK(BM_ChatLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
