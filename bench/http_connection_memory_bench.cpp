// Memory held per idle control connection: 500 connections to an in-process accept loop. The transport
// cases serve with a stand-in that only waits for the client to end (the transport's and the task's own
// cost); the session cases go through the real connection host: head, upgrade and an idle session.
// The clients run in a child process, so the server's heap holds the server's side only.
#include <benchmark/benchmark.h>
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

#include "http/connection.h"
#include "http/listener.h"
#include "loopback_bench_support.h"
#include "state/sessions.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace harbek;
using namespace harbek::server;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kConnections = 500;

enum class Server { lean_plain, lean_tls, naive_tls, session_plain, session_tls };

[[noreturn]] void run_clients(std::uint16_t port, bool tls, bool session, int ready, int go) {
  SSL_CTX* ctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
  const std::vector<bench::ClientEnd> ends = bench::connect_clients(port, ctx, kConnections, session);
  bench::say(ready);
  bench::hear(go);
  ::_exit(0);
}

asio::awaitable<harbek::Result<void>> hold(http::Stream& stream, std::shared_ptr<std::atomic<int>> held) {
  ++*held;
  std::array<std::uint8_t, 64> scratch;
  for (;;) {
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
  if (tls) {
    (void)bench::tls_config();
  }
  for (auto _ : state) {
    asio::io_context io;
    auto held = std::make_shared<std::atomic<int>>(0);
    auto flag = WatchFlag::create(false);
    tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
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
      http::ConnectionService serve = [held](http::Stream& stream, PeerAddress, WatchFlag::Watcher) {
        return hold(stream, held);
      };
      asio::co_spawn(io,
                     http::accept_connections(std::move(listener), tls ? bench::tls_config() : nullptr, flag->watch(),
                                              {.limit = http::kConnectionLimit}, serve),
                     asio::detached);
    }
    io.run_for(std::chrono::milliseconds(50));

    const std::size_t heap_before = bench::heap_bytes();
    const std::size_t rss_before = bench::rss_bytes();
    const auto clients = bench::Child::start([&](int ready, int go) { run_clients(port, tls, session, ready, go); });
    const auto live = [&] {
      return server_state ? static_cast<int>(server_state->sessions().all().size()) : held->load();
    };
    bench::run_until(io, [&] { return live() == kConnections; });
    clients.await_word(io);
    io.run_for(std::chrono::milliseconds(200));
    const std::size_t heap_after = bench::heap_bytes();
    const std::size_t rss_after = bench::rss_bytes();

    clients.tell();
    bench::run_until(io, [&] { return live() == 0; });
    clients.finish();
    flag->set(true);
    if (naive_listener) {
      naive_listener->close();
    }
    io.run_for(std::chrono::milliseconds(50));

    const auto per_connection = [](std::size_t before, std::size_t after) {
      return (static_cast<double>(after) - static_cast<double>(before)) / kConnections / 1024.0;
    };
    state.counters["heap_KiB_per_conn"] = per_connection(heap_before, heap_after);
    state.counters["rss_KiB_per_conn"] = per_connection(rss_before, rss_after);
  }
}

void BM_IdleConnectionsPlain(benchmark::State& state) { idle_connections(state, Server::lean_plain); }
void BM_IdleConnectionsTls(benchmark::State& state) { idle_connections(state, Server::lean_tls); }
void BM_IdleConnectionsAsioSslStream(benchmark::State& state) { idle_connections(state, Server::naive_tls); }

void BM_IdleSessionsPlain(benchmark::State& state) { idle_connections(state, Server::session_plain); }
void BM_IdleSessionsTls(benchmark::State& state) { idle_connections(state, Server::session_tls); }

BENCHMARK(BM_IdleConnectionsPlain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleConnectionsTls)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleConnectionsAsioSslStream)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSessionsPlain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSessionsTls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
