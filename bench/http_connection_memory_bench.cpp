// Memory held per idle control connection: 500 connections to an in-process accept loop. The transport
// cases serve with a stand-in that only waits for the client to end (the transport's and the task's own
// cost); the session cases go through the real connection host: head, upgrade and an idle session.
// The clients run in a child process, so the server's heap holds the server's side only. The last cases
// measure what connections that never authenticated hold with a large message unfinished.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loopback_bench_support.h"
#include "net/connection.h"
#include "net/listener.h"
#include "state/sessions.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace harbek;
using namespace harbek::server;
// Makes each Asio await return its error code as the first tuple element instead of throwing, so a
// failed handshake or a closed acceptor ends its coroutine through a plain check.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kConnections = 500;

// The lean cases run http::accept_connections with hold, naive_tls runs naive_accept, and the
// session cases run bench::serve_sessions. idle_connections finds TLS by excluding the two plain
// values, so a new plain case must be added to that test.
enum class Server { lean_plain, lean_tls, naive_tls, session_plain, session_tls };

// Runs in the child. The connections stay open while it waits in hear(go), and its exit closes
// them all at once, which is the end the server is waiting for.
[[noreturn]] void run_clients(std::uint16_t port, bool tls, bool session, int ready, int go) {
  SSL_CTX* ctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
  const std::vector<bench::ClientEnd> ends = bench::connect_clients(port, ctx, kConnections, session);
  bench::say(ready);
  bench::hear(go);
  ::_exit(0);
}

// The scratch array lives in the coroutine frame, so its 64 bytes are part of the measured cost
// per connection.
asio::awaitable<harbek::Result<void>> hold(http::Stream& stream, std::shared_ptr<std::atomic<int>> held) {
  ++*held;
  std::array<std::uint8_t, 64> scratch;
  for (;;) {
    // An idle connection rests in this wait, before any read has been started; naive_serve rests
    // inside the read itself.
    if (!co_await stream.wait_readable()) {
      break;
    }
    auto read = co_await stream.read_some(scratch);
    if (!read || *read == 0) {
      break;
    }
  }
  --*held;
  co_return harbek::Result<void>{};
}

// The baseline: Asio's own TLS stream, which keeps two record-sized buffers per connection for its life.
asio::awaitable<void> naive_serve(asio::ssl::stream<tcp::socket> stream, std::shared_ptr<std::atomic<int>> held) {
  auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (handshake) {
    co_return;
  }
  ++*held;
  std::array<std::uint8_t, 64> scratch;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) {
      break;
    }
  }
  --*held;
}

// Holds the acceptor by reference, so the caller must keep it alive until this coroutine has
// ended. Closing the acceptor fails the pending accept, and that ends the loop.
asio::awaitable<void> naive_accept(tcp::acceptor& listener, std::shared_ptr<std::atomic<int>> held) {
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(kTuple);
    if (ec) {
      co_return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(listener.get_executor(),
                   naive_serve(asio::ssl::stream<tcp::socket>(std::move(socket), *bench::tls_config()), held),
                   asio::detached);
  }
}

void idle_connections(benchmark::State& state, Server server) {
  ::mallopt(M_ARENA_MAX, 1);
  const bool tls = server != Server::lean_plain && server != Server::session_plain;
  const bool session = server == Server::session_plain || server == Server::session_tls;
  // naive_serve first asks for the configuration when a client arrives, after the baseline is
  // read. Calling it here keeps whatever that first call allocates out of the figure per
  // connection.
  if (tls) {
    (void)bench::tls_config();
  }
  for (auto _ : state) {
    asio::io_context io;
    // Each coroutine holds its own share of the counter, so one still suspended when this scope
    // unwinds does not refer to a dead local.
    auto held = std::make_shared<std::atomic<int>>(0);
    auto flag = WatchFlag::create(false);
    tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    // Port 0 let the system choose a free port; it has to be read back before the listener is
    // moved into one of the servers below.
    const std::uint16_t port = listener.local_endpoint().port();
    std::optional<tcp::acceptor> naive_listener;
    std::shared_ptr<ServerState> server_state;
    if (session) {
      server_state = bench::bench_state();
      bench::serve_sessions(io, std::move(listener), server_state, tls ? bench::tls_config() : nullptr, flag->watch());
    } else if (server == Server::naive_tls) {
      naive_listener.emplace(std::move(listener));
      asio::co_spawn(io, naive_accept(*naive_listener, held), asio::detached);
    } else {
      // A plain lambda, not a coroutine: it passes its captured counter by value into hold's
      // frame, so the running coroutine does not depend on the lambda's own captures.
      http::ConnectionService serve = [held](http::Stream& stream, PeerAddress, WatchFlag::Watcher) {
        return hold(stream, held);
      };
      asio::co_spawn(io,
                     http::accept_connections(std::move(listener), tls ? bench::tls_config() : nullptr, flag->watch(),
                                              {.limit = http::kConnectionLimit}, serve),
                     asio::detached);
    }
    // Lets the accept loop start and make its first allocations before the baseline is read.
    io.run_for(std::chrono::milliseconds(50));

    const std::size_t heap_before = bench::heap_bytes();
    const std::size_t rss_before = bench::rss_bytes();
    const auto clients = bench::Child::start([&](int ready, int go) { run_clients(port, tls, session, ready, go); });
    // Only the session cases have a server_state, and there the session list is counted. The
    // others count through held, which hold and naive_serve raise and lower.
    const auto live = [&] {
      return server_state ? static_cast<int>(server_state->sessions().all().size()) : held->load();
    };
    // Both sides must agree: the server counts 500 live connections and the child reports that its
    // clients are connected. The 200 ms after that let remaining work settle, so the readings show
    // idle connections.
    bench::run_until(io, [&] { return live() == kConnections; });
    clients.await_word(io);
    io.run_for(std::chrono::milliseconds(200));
    const std::size_t heap_after = bench::heap_bytes();
    const std::size_t rss_after = bench::rss_bytes();

    // The loop has to keep running after the child is told to exit, since the server's coroutines
    // notice the closed sockets only while it runs.
    clients.tell();
    bench::run_until(io, [&] { return live() == 0; });
    clients.finish();
    flag->set(true);
    // naive_accept does not watch the flag, so its acceptor is closed by hand. The run that
    // follows lets the accept loop finish before its acceptor and io go.
    if (naive_listener) {
      naive_listener->close();
    }
    io.run_for(std::chrono::milliseconds(50));

    // Converts before subtracting, because the sizes are unsigned and a fall would wrap to a huge
    // number. A rise of 10,240,000 bytes over 500 connections gives 20 KiB each.
    const auto per_connection = [](std::size_t before, std::size_t after) {
      return (static_cast<double>(after) - static_cast<double>(before)) / kConnections / 1024.0;
    };
    state.counters["heap_KiB_per_conn"] = per_connection(heap_before, heap_after);
    state.counters["rss_KiB_per_conn"] = per_connection(rss_before, rss_after);
  }
}

constexpr int kUnfinished = 100;
// Past the limit after authentication too, so the reader's cap is what bounds the memory.
constexpr std::size_t kUnfinishedBytes = 3u << 20;

// A 3 MiB first fragment of a message that never ends, then a ping: its pong says the server has read
// the fragment whole.
[[noreturn]] void run_unfinished_clients(std::uint16_t port, bool tls, int upgraded, int go, int ready, int done) {
  SSL_CTX* ctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
  const std::vector<bench::ClientEnd> ends = bench::connect_clients(port, ctx, kUnfinished, true);
  bench::say(upgraded);
  bench::hear(go);
  // The first byte has the final bit clear and the binary opcode, which opens a fragmented
  // message. The second sets the mask bit and the value 127, which says that a 64-bit length
  // follows.
  std::vector<std::uint8_t> fragment = {0x02, 0x80 | 127};
  // Writes the length with the highest byte first: 3 MiB is 0x300000, so the eight bytes are 00 00
  // 00 00 00 30 00 00.
  for (int shift = 56; shift >= 0; shift -= 8) {
    fragment.push_back(static_cast<std::uint8_t>(kUnfinishedBytes >> shift));
  }
  // The mask bit calls for a four-byte key before the payload. With it the header is 2 + 8 + 4 =
  // 14 bytes, and the whole fragment 3,145,742.
  fragment.insert(fragment.end(), 4, 0);
  fragment.resize(fragment.size() + kUnfinishedBytes, 0xa1);
  const std::array<std::uint8_t, 1> marker{'m'};
  // A control frame may come between the fragments of a message, so the ping is legal while the
  // message is still open.
  const auto ping = bench::ws_client_frame(0x9, marker);
  for (const auto& end : ends) {
    for (std::size_t at = 0; at < fragment.size();) {
      const long n = end.write(fragment.data() + at, fragment.size() - at);
      if (n <= 0) {
        ::_exit(7);
      }
      at += static_cast<std::size_t>(n);
    }
    if (end.write(ping.data(), ping.size()) != static_cast<long>(ping.size())) {
      ::_exit(7);
    }
  }
  std::vector<pollfd> polls;
  // Non-blocking mode is set only after the writes, whose loop takes any result of zero or less as
  // failure. The order of polls matches ends and readers, so one index serves all three.
  for (const auto& end : ends) {
    ::fcntl(end.fd, F_SETFL, ::fcntl(end.fd, F_GETFL) | O_NONBLOCK);
    polls.push_back(pollfd{end.fd, POLLIN, 0});
  }
  // One reader for each connection, so a frame split over several reads is not mixed with another
  // connection's bytes.
  std::vector<bench::WsReader> readers(ends.size());
  int ponged = 0;
  while (ponged < kUnfinished) {
    bench::read_ready(ends, polls, 60000, [&](std::size_t i, const std::uint8_t* data, std::size_t n) {
      readers[i].take(data, n, [&](std::uint8_t opcode, std::span<const std::uint8_t>) {
        if (opcode == 0xA) {
          ++ponged;
          // Stops polling this connection for input once its pong is counted; the connection
          // itself stays open.
          polls[i].events = 0;
        }
      });
    });
  }
  bench::say(ready);
  bench::hear(done);
  ::_exit(0);
}

// What 100 connections that never authenticated hold while each has an unfinished message of 3 MiB
// read in: the rise over the same connections idle, and over no connections at all.
void unfinished_messages(benchmark::State& state, bool tls) {
  ::mallopt(M_ARENA_MAX, 1);
  if (tls) {
    (void)bench::tls_config();
  }
  for (auto _ : state) {
    asio::io_context io;
    auto flag = WatchFlag::create(false);
    tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = listener.local_endpoint().port();
    const std::shared_ptr<ServerState> server_state = bench::bench_state();
    bench::serve_sessions(io, std::move(listener), server_state, tls ? bench::tls_config() : nullptr, flag->watch());
    io.run_for(std::chrono::milliseconds(50));

    const std::size_t rss_empty = bench::rss_bytes();
    int to_parent[2];
    int from_parent[2];
    // The pipes must exist before the child starts, so that both processes hold their ends.
    if (::pipe(to_parent) != 0 || ::pipe(from_parent) != 0) {
      std::abort();
    }
    // Three words: upgraded, all fragments read, and the parent's last order to end.
    const auto clients = bench::Child::start([&](int ready, int go) {
      // The names shift here: the child's standard ready pipe carries the first word, upgraded,
      // while to_parent carries the second and from_parent the order to end.
      run_unfinished_clients(port, tls, ready, go, to_parent[1], from_parent[0]);
    });
    bench::run_until(io, [&] { return static_cast<int>(server_state->sessions().all().size()) == kUnfinished; });
    clients.await_word(io);
    io.run_for(std::chrono::milliseconds(200));
    const std::size_t rss_idle = bench::rss_bytes();
    clients.tell();
    // The second word comes on a pipe of its own.
    const bench::Child reads{clients.pid, -1, to_parent[0]};
    reads.await_word(io);
    io.run_for(std::chrono::milliseconds(200));
    const std::size_t rss_held = bench::rss_bytes();
    // Wakes the child from hear(done). Its exit closes the 100 sockets, and the session list then
    // empties.
    if (::write(from_parent[1], "x", 1) != 1) {
      std::abort();
    }
    bench::run_until(io, [&] { return server_state->sessions().all().empty(); });
    clients.finish();
    for (const int fd : {to_parent[0], to_parent[1], from_parent[0], from_parent[1]}) {
      ::close(fd);
    }
    flag->set(true);
    io.run_for(std::chrono::milliseconds(50));

    // A total over all 100 connections, not a share for each: fragments kept whole would come to
    // about 300 MiB.
    const auto mib = [](std::size_t before, std::size_t after) {
      return (static_cast<double>(after) - static_cast<double>(before)) / (1024.0 * 1024.0);
    };
    state.counters["rss_MiB_over_idle"] = mib(rss_idle, rss_held);
    state.counters["rss_MiB_over_none"] = mib(rss_empty, rss_held);
  }
}

void BM_IdleConnectionsPlain(benchmark::State& state) { idle_connections(state, Server::lean_plain); }
void BM_IdleConnectionsTls(benchmark::State& state) { idle_connections(state, Server::lean_tls); }
void BM_IdleConnectionsAsioSslStream(benchmark::State& state) { idle_connections(state, Server::naive_tls); }

void BM_IdleSessionsPlain(benchmark::State& state) { idle_connections(state, Server::session_plain); }
void BM_IdleSessionsTls(benchmark::State& state) { idle_connections(state, Server::session_tls); }

// One iteration is a full round of 500 connections. The counters are assigned, not summed, so with
// more iterations only the last round's figures would remain.
BENCHMARK(BM_IdleConnectionsPlain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleConnectionsTls)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleConnectionsAsioSslStream)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSessionsPlain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSessionsTls)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UnfinishedMessagesBeforeAuthPlain(benchmark::State& state) { unfinished_messages(state, false); }
void BM_UnfinishedMessagesBeforeAuthTls(benchmark::State& state) { unfinished_messages(state, true); }

BENCHMARK(BM_UnfinishedMessagesBeforeAuthPlain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnfinishedMessagesBeforeAuthTls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
