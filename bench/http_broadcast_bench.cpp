// Broadcast deliveries per CPU-second: 100-byte frames to 500 WebSocket sessions over loopback, plain and
// TLS. The server runs on one thread; the 500 clients read in a child process, so the CPU time counted
// is the server's alone. The baseline, measured in the same run, is the naive design: a queue per
// session, the frame encoded for each recipient, and one coroutine writing one delivery at a time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>

#include <array>
#include <deque>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "frame/frame.h"
#include "loopback_bench_support.h"
#include "state/sessions.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace harbek;
using namespace harbek::server;
// Completion results come back as a tuple with the error code first, so a failed operation is a
// value the caller tests instead of an exception thrown out of co_await.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kSessions = 500;
constexpr int kFramesPerRound = 100;  // below the session queue's bound of 256
constexpr int kRounds = 20;
constexpr std::size_t kFrameBytes = 100;

// An ERROR frame whose encoding is exactly 100 bytes.
core::Frame hundred_byte_frame() {
  // The detail starts as an empty string and not as an absent value, because the loop below
  // appends through it.
  core::Error error{.code = 7, .detail = std::string()};
  while (true) {
    auto bytes = core::Frame(error).encode();
    if (!bytes) {
      std::abort();
    }
    if (bytes->size() == kFrameBytes) {
      return core::Frame(error);
    }
    // Past 100 bytes, more padding can never bring the size back, so going on would loop forever.
    if (bytes->size() > kFrameBytes) {
      std::abort();
    }
    error.detail->push_back('x');
  }
}

// The child: connects every client, then reads each round's bytes from all of them.
void run_clients(std::uint16_t port, bool tls, bool websocket, int ready, int go) {
  SSL_CTX* ctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
  const std::vector<bench::ClientEnd> ends = bench::connect_clients(port, ctx, kSessions, websocket);
  std::vector<pollfd> polls;
  for (const auto& end : ends) {
    ::fcntl(end.fd, F_SETFL, ::fcntl(end.fd, F_GETFL) | O_NONBLOCK);
    polls.push_back(pollfd{end.fd, POLLIN, 0});
  }
  bench::say(ready);
  // Each delivery is a 2-byte WebSocket header and the 100-byte frame: 500 * 100 * 102 = 5,100,000
  // bytes a round over all clients together.
  const std::size_t per_round = static_cast<std::size_t>(kSessions) * kFramesPerRound * (2 + kFrameBytes);
  std::size_t received = 0;
  for (int round = 1; round <= kRounds; ++round) {
    // The count runs on across rounds, so the target does too: 5,100,000 bytes after round 1,
    // 10,200,000 after round 2.
    while (received < per_round * static_cast<std::size_t>(round)) {
      bench::read_ready(ends, polls, 10000, [&](std::size_t, const std::uint8_t*, std::size_t n) { received += n; });
    }
    bench::say(ready);
  }
  // Holds the connections open until the parent has taken its measurements and tells the child to
  // go on.
  bench::hear(go);
}

// ---- the naive design

template <class Socket>
struct NaiveSession {
  // The timer takes its executor from the socket member, not from the moved-from parameter, so
  // socket must stay declared before signal.
  explicit NaiveSession(Socket s) : socket(std::move(s)), signal(socket.get_executor()) {}
  Socket socket;
  std::deque<std::vector<std::uint8_t>> queue;
  asio::steady_timer signal;
  bool closed = false;
};

// Writes one session's queue in order, then parks on the timer until deliver or close cancels it.
// No wake-up is lost: everything runs on one thread, and nothing suspends between finding the
// queue empty and starting the wait. The shared pointer taken by value keeps the session alive
// while the coroutine is suspended.
template <class Socket>
asio::awaitable<void> naive_writer(std::shared_ptr<NaiveSession<Socket>> s) {
  while (!s->closed) {
    while (!s->queue.empty()) {
      // Moved into the coroutine's own frame, so the buffers below stay valid until the write
      // completes, whatever happens to the queue meanwhile.
      const std::vector<std::uint8_t> bytes = std::move(s->queue.front());
      s->queue.pop_front();
      // A final binary frame without a mask. One length byte holds sizes up to 125 only, so 100
      // fits and the header stays at the 2 bytes the child counts.
      const std::array<std::uint8_t, 2> head{0x82, static_cast<std::uint8_t>(bytes.size())};
      const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(bytes)};
      auto [ec, n] = co_await asio::async_write(s->socket, parts, kTuple);
      if (ec) {
        co_return;
      }
    }
    // The timer never expires by itself; only a cancel ends the wait.
    s->signal.expires_at(asio::steady_timer::time_point::max());
    (void)co_await s->signal.async_wait(kTuple);
  }
}

struct NaiveServer {
  std::vector<std::shared_ptr<NaiveSession<tcp::socket>>> plain;
  std::vector<std::shared_ptr<NaiveSession<asio::ssl::stream<tcp::socket>>>> tls;

  std::size_t size() const { return plain.size() + tls.size(); }

  template <class List>
  static void deliver(List& sessions, const core::Frame& frame) {
    for (auto& s : sessions) {
      // Encoded for each recipient: nothing is shared.
      auto bytes = frame.encode();
      s->queue.push_back(std::move(*bytes));
      // Wakes a parked writer. One that is in the middle of a write has no wait to cancel, and
      // finds the new entry when it next checks the queue.
      s->signal.cancel();
    }
  }
  void broadcast(const core::Frame& frame) {
    deliver(plain, frame);
    deliver(tls, frame);
  }
  void close() {
    for (auto& s : plain) {
      // Without the flag, a woken writer would find its queue empty and park again.
      s->closed = true;
      s->signal.cancel();
    }
    for (auto& s : tls) {
      s->closed = true;
      s->signal.cancel();
    }
  }
};

// Accepts the sessions one at a time, each TLS handshake finishing before the next accept. There
// is no HTTP upgrade here, so the clients must connect with websocket false.
asio::awaitable<void> naive_accept(tcp::acceptor& listener, bool use_tls, NaiveServer& server) {
  for (int i = 0; i < kSessions; ++i) {
    auto [ec, socket] = co_await listener.async_accept(kTuple);
    if (ec) {
      co_return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (use_tls) {
      auto s = std::make_shared<NaiveSession<asio::ssl::stream<tcp::socket>>>(
          asio::ssl::stream<tcp::socket>(std::move(socket), *bench::tls_config()));
      auto [handshake] = co_await s->socket.async_handshake(asio::ssl::stream_base::server, kTuple);
      if (handshake) {
        std::abort();
      }
      // Listed only after the handshake, so a size of 500 means that every session can be written
      // to.
      server.tls.push_back(s);
      asio::co_spawn(listener.get_executor(), naive_writer(s), asio::detached);
    } else {
      auto s = std::make_shared<NaiveSession<tcp::socket>>(std::move(socket));
      server.plain.push_back(s);
      asio::co_spawn(listener.get_executor(), naive_writer(s), asio::detached);
    }
  }
}

// ---- the run

enum class Design { shared, naive };

void broadcast(benchmark::State& state, Design design, bool use_tls) {
  ::mallopt(M_ARENA_MAX, 1);
  if (use_tls) {
    (void)bench::tls_config();
  }
  const core::Frame frame = hundred_byte_frame();
  for (auto _ : state) {
    asio::io_context io(1);
    tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    // Port 0 lets the system choose; the choice must be read before the listener is moved away
    // below.
    const std::uint16_t port = listener.local_endpoint().port();
    auto flag = WatchFlag::create(false);
    std::shared_ptr<ServerState> server_state;
    NaiveServer naive;
    if (design == Design::shared) {
      server_state = bench::bench_state();
      bench::serve_sessions(io, std::move(listener), server_state, use_tls ? bench::tls_config() : nullptr,
                            flag->watch());
    } else {
      asio::co_spawn(io, naive_accept(listener, use_tls, naive), asio::detached);
    }
    const auto child = bench::Child::start(
        [&](int ready, int go) { run_clients(port, use_tls, design == Design::shared, ready, go); });
    // Pairs with the first word of run_clients, sent once all clients are connected; one more word
    // follows per round.
    child.await_word(io);
    if (design == Design::shared) {
      bench::run_until(io, [&] { return server_state->sessions().all().size() == kSessions; });
      std::uint32_t user = 0;
      for (const auto& session : server_state->sessions().all()) {
        session->with([&](SessionState& s) {
          s.phase = Phase::Authenticated;
          // Sessions are marked authenticated directly, with distinct user ids 1 to 500, in place
          // of a real handshake.
          s.user_id = ++user;
        });
      }
    } else {
      bench::run_until(io, [&] { return naive.size() == kSessions; });
    }

    // Both clocks start after setup, so connecting and TLS handshakes are left out of the
    // counters.
    const double cpu_before = bench::cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kFramesPerRound; ++i) {
        if (design == Design::shared) {
          server_state->sessions().broadcast(frame, std::nullopt);
        } else {
          naive.broadcast(frame);
        }
      }
      // The next round waits until the child has read all of this one, so frames from several
      // rounds never pile up in a queue.
      child.await_word(io);
    }
    const double cpu = bench::cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();

    child.tell();
    flag->set(true);
    naive.close();
    // Gives the woken coroutines up to 300 ms to end before the sessions and the io_context are
    // destroyed.
    io.run_for(std::chrono::milliseconds(300));
    child.finish();

    // 500 * 100 * 20 = 1,000,000 deliveries; 0.5 CPU seconds would give 2,000,000 per CPU-second.
    const double deliveries = static_cast<double>(kSessions) * kFramesPerRound * kRounds;
    state.counters["deliveries_per_cpu_s"] = deliveries / cpu;
    state.counters["deliveries_per_s"] = deliveries / wall;
  }
}

void BM_BroadcastPlainShared(benchmark::State& s) { broadcast(s, Design::shared, false); }
void BM_BroadcastPlainNaive(benchmark::State& s) { broadcast(s, Design::naive, false); }
void BM_BroadcastTlsShared(benchmark::State& s) { broadcast(s, Design::shared, true); }
void BM_BroadcastTlsNaive(benchmark::State& s) { broadcast(s, Design::naive, true); }

// One iteration is a whole run with its own child and 20 rounds. The time reported includes the
// setup; the two counters cover the rounds alone.
BENCHMARK(BM_BroadcastPlainShared)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BroadcastPlainNaive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BroadcastTlsShared)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BroadcastTlsNaive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
