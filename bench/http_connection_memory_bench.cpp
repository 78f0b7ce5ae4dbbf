// Memory held per idle control connection: 500 connections to an in-process accept loop. The transport
// cases serve with a stand-in that only waits for the client to end (the transport's and the task's own
// cost); the session cases go through the real connection host: head, upgrade and an idle session.
// The clients run in a child process, so the server's heap holds the server's side only.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/config.h"
#include "config/identity.h"
#include "config/tls.h"
#include "http/connection.h"
#include "http/listener.h"
#include "state/server_state.h"
#include "store/store.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace harbek::server;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kConnections = 500;

enum class Server { lean_plain, lean_tls, naive_tls, session_plain, session_tls };

const tls::ServerConfig& tls_config() {
  static const tls::ServerConfig config = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "harbek-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      std::abort();
    }
    Config c = Config::defaults();
    c.data_dir = dir;
    auto material = tls::load_or_generate(c, ServerIdentity::generate());
    std::filesystem::remove_all(dir);
    if (!material) {
      std::abort();
    }
    return material->server_config;
  }();
  return config;
}

// Heap in use (the benchmark keeps one malloc arena, so every thread's allocations are counted here).
std::size_t heap_bytes() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Opens the connections (with a TLS handshake each when asked), says so, and holds them until told.
struct Clients {
  pid_t pid = -1;
  int go = -1;     // parent -> child: end the connections
  int ready = -1;  // child -> parent: all connected
};

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// Sends the upgrade and reads the answer's head to its blank line.
bool upgrade(int fd, SSL* ssl) {
  const long sent = ssl ? SSL_write(ssl, kUpgrade.data(), static_cast<int>(kUpgrade.size()))
                        : ::write(fd, kUpgrade.data(), kUpgrade.size());
  if (sent != static_cast<long>(kUpgrade.size())) {
    return false;
  }
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    char c = 0;
    const auto got = ssl ? SSL_read(ssl, &c, 1) : ::read(fd, &c, 1);
    if (got != 1) {
      return false;
    }
    head += c;
  }
  return head.starts_with("HTTP/1.1 101");
}

[[noreturn]] void run_clients(std::uint16_t port, bool tls, bool session, int go, int ready) {
  SSL_CTX* ctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::_exit(2);
    }
    SSL* ssl = nullptr;
    if (tls) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) {
        ::_exit(3);
      }
    }
    if (session && !upgrade(fd, ssl)) {
      ::_exit(5);
    }
  }
  const char byte = 1;
  char answer = 0;
  if (::write(ready, &byte, 1) != 1 || ::read(go, &answer, 1) < 0) {
    ::_exit(4);
  }
  ::_exit(0);
}

Clients start_clients(std::uint16_t port, bool tls, bool session) {
  int go[2];
  int ready[2];
  if (::pipe(go) != 0 || ::pipe(ready) != 0) {
    std::abort();
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    ::close(ready[0]);
    run_clients(port, tls, session, go[0], ready[1]);
  }
  ::close(go[0]);
  ::close(ready[1]);
  return Clients{pid, go[1], ready[0]};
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
                   naive_serve(asio::ssl::stream<tcp::socket>(std::move(socket), *tls_config()), held), asio::detached);
  }
}

template <class Done>
void run_until(asio::io_context& io, Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::abort();
    }
    io.run_for(std::chrono::milliseconds(20));
  }
}

void idle_connections(benchmark::State& state, Server server) {
  ::mallopt(M_ARENA_MAX, 1);
  const bool tls = server != Server::lean_plain && server != Server::session_plain;
  const bool session = server == Server::session_plain || server == Server::session_tls;
  if (tls) {
    (void)tls_config();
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
      auto store = Store::in_memory(5000);
      if (!store) {
        std::abort();
      }
      server_state = ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, *store).first;
      http::ConnectionService serve = [server_state](http::Stream& stream, PeerAddress peer,
                                                     WatchFlag::Watcher shutdown) {
        return http::serve_connection(server_state, stream, std::move(peer), std::move(shutdown));
      };
      asio::co_spawn(io,
                     http::accept_connections(std::move(listener), tls ? tls_config() : nullptr, flag->watch(),
                                              {.limit = http::kConnectionLimit}, serve),
                     asio::detached);
    } else if (server == Server::naive_tls) {
      naive_listener.emplace(std::move(listener));
      asio::co_spawn(io, naive_accept(*naive_listener, held), asio::detached);
    } else {
      http::ConnectionService serve = [held](http::Stream& stream, PeerAddress, WatchFlag::Watcher) {
        return hold(stream, held);
      };
      asio::co_spawn(io,
                     http::accept_connections(std::move(listener), tls ? tls_config() : nullptr, flag->watch(),
                                              {.limit = http::kConnectionLimit}, serve),
                     asio::detached);
    }
    io.run_for(std::chrono::milliseconds(50));

    const std::size_t heap_before = heap_bytes();
    const std::size_t rss_before = rss_bytes();
    const Clients clients = start_clients(port, tls, session);
    const auto live = [&] {
      return server_state ? static_cast<int>(server_state->sessions().size()) : held->load();
    };
    run_until(io, [&] { return live() == kConnections; });
    char byte = 0;
    if (::read(clients.ready, &byte, 1) != 1) {
      std::abort();
    }
    io.run_for(std::chrono::milliseconds(200));
    const std::size_t heap_after = heap_bytes();
    const std::size_t rss_after = rss_bytes();

    if (::write(clients.go, &byte, 1) != 1) {
      std::abort();
    }
    run_until(io, [&] { return live() == 0; });
    ::waitpid(clients.pid, nullptr, 0);
    ::close(clients.go);
    ::close(clients.ready);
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
