// What the connection benchmarks share: the TLS material, the server state they serve, the client
// process that holds the far ends, io threads, and the process's heap and CPU time.
#pragma once

#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "config/config.h"
#include "config/identity.h"
#include "config/tls.h"
#include "net/connection.h"
#include "net/listener.h"
#include "server/startup.h"
#include "state/server_state.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::bench {

// One self-signed certificate for every benchmark of the process.
inline const server::tls::TlsMaterial& tls_material() {
  static const server::tls::TlsMaterial material = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "harbek-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      std::abort();
    }
    server::Config c = server::Config::defaults();
    c.data_dir = dir;
    auto loaded = server::tls::load_or_generate(c, server::ServerIdentity::generate());
    std::filesystem::remove_all(dir);
    if (!loaded) {
      std::abort();
    }
    return *loaded;
  }();
  return material;
}

inline const server::tls::ServerConfig& tls_config() { return tls_material().server_config; }

// The defaults, with loopback opened to connections toward other servers: the benchmarks' peers live there.
inline server::Config loopback_peers_config() {
  server::Config c = server::Config::defaults();
  c.friends.private_peers = {"127.0.0.0/8"};
  return c;
}

// Whole servers on loopback, with ports of their own choosing, on one runtime of two threads; their data in a
// temporary folder that goes with them.
class LoopbackServers {
 public:
  explicit LoopbackServers(std::string_view name)
      : work_(io_.get_executor()),
        dir_(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~LoopbackServers() {
    for (auto& s : servers_) {
      run(server::RunningServer::shutdown(std::move(s)));
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
    std::filesystem::remove_all(dir_);
  }
  LoopbackServers(const LoopbackServers&) = delete;
  LoopbackServers& operator=(const LoopbackServers&) = delete;

  // A server named `name` among these, started with the defaults.
  server::RunningServer& start(const std::string& name) {
    server::Config c = loopback_peers_config();
    c.data_dir = (dir_ / name / "data").string();
    c.bind = "127.0.0.1";
    c.control_port = 0;
    c.media_port = 0;
    auto started = run(server::start(std::move(c)));
    if (!started) {
      std::abort();
    }
    return servers_.emplace_back(std::move(*started));
  }

  // Runs `task` on the servers' runtime and waits for it.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::filesystem::path dir_;
  std::vector<std::thread> threads_;
  std::deque<server::RunningServer> servers_;
};

inline std::shared_ptr<server::ServerState> bench_state() {
  auto store = server::Store::in_memory(5000);
  if (!store) {
    std::abort();
  }
  return server::ServerState::create(server::Config::defaults(), server::ServerIdentity::generate(), std::nullopt,
                                     *store)
      .first;
}

// The key a benchmark registers user `u` under, which its session must show once it stands for the user: a
// handler judges a sender by the key its session shows.
inline std::array<std::uint8_t, 32> user_key(std::uint32_t u) {
  std::array<std::uint8_t, 32> key{};
  key[0] = static_cast<std::uint8_t>(u);
  key[1] = static_cast<std::uint8_t>(u >> 8);
  return key;
}

// Users 1 to `count` of an empty store, each under `user_key`; aborts when one cannot be registered.
inline void register_users(server::Store& store, std::uint32_t count) {
  for (std::uint32_t u = 1; u <= count; ++u) {
    if (!store.users().register_user(user_key(u), user_key(u), "user " + std::to_string(u), count, 1)) {
      std::abort();
    }
  }
}

// Heap in use (a benchmark keeps one malloc arena, so every thread's allocations are counted here).
inline std::size_t heap_bytes() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

inline std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// CPU seconds this process has used, every thread counted: the clients run in another process.
inline double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

inline constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// One client connection of the child process: a blocking socket, with TLS when asked.
struct ClientEnd {
  int fd = -1;
  SSL* ssl = nullptr;

  long write(const void* data, std::size_t size) const {
    return ssl ? SSL_write(ssl, data, static_cast<int>(size)) : ::write(fd, data, size);
  }
  long read(void* into, std::size_t size) const {
    return ssl ? SSL_read(ssl, into, static_cast<int>(size)) : ::read(fd, into, size);
  }
};

// A loopback port nothing listens on just now.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  ::close(fd);
  return ntohs(at.sin_port);
}

// Something accepts connections on the loopback `port`.
inline bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

// Connects (and shakes hands when `ctx` is given); exits the child on failure.
inline ClientEnd connect_client(std::uint16_t port, SSL_CTX* ctx) {
  ClientEnd end;
  end.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(end.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::_exit(2);
  }
  if (ctx != nullptr) {
    end.ssl = SSL_new(ctx);
    SSL_set_fd(end.ssl, end.fd);
    if (SSL_connect(end.ssl) != 1) {
      ::_exit(3);
    }
  }
  return end;
}

// Writes all of `bytes` on a non-blocking client, waiting for room when the socket is full; exits the child
// on failure.
inline void write_all(const ClientEnd& end, const std::vector<std::uint8_t>& bytes) {
  while (true) {
    const long n = end.write(bytes.data(), bytes.size());
    if (n == static_cast<long>(bytes.size())) {
      return;
    }
    const int error = SSL_get_error(end.ssl, static_cast<int>(n));
    if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
      ::_exit(8);
    }
    pollfd p{end.fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
}

// Sends the upgrade and reads the answer's head to its blank line.
inline bool upgrade(const ClientEnd& end) {
  if (end.write(kUpgrade.data(), kUpgrade.size()) != static_cast<long>(kUpgrade.size())) {
    return false;
  }
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    char c = 0;
    if (end.read(&c, 1) != 1) {
      return false;
    }
    head += c;
  }
  return head.starts_with("HTTP/1.1 101");
}

// `count` connections, each upgraded to the control WebSocket when asked; exits the child on failure.
inline std::vector<ClientEnd> connect_clients(std::uint16_t port, SSL_CTX* ctx, int count, bool websocket) {
  std::vector<ClientEnd> ends;
  for (int i = 0; i < count; ++i) {
    ends.push_back(connect_client(port, ctx));
    if (websocket && !upgrade(ends.back())) {
      ::_exit(5);
    }
  }
  return ends;
}

// The real connection host on `listener`, serving `state` until `shutdown` rises.
inline void serve_sessions(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor listener,
                           std::shared_ptr<server::ServerState> state, server::tls::ServerConfig tls,
                           server::WatchFlag::Watcher shutdown) {
  server::http::ConnectionService serve = [state, handlers = server::connection_handlers()](
                                              server::http::Stream& stream, server::PeerAddress peer,
                                              server::WatchFlag::Watcher watcher) {
    return server::http::serve_connection(state, handlers, stream, std::move(peer), std::move(watcher));
  };
  boost::asio::co_spawn(io,
                        server::http::accept_connections(std::move(listener), std::move(tls), std::move(shutdown),
                                                         {.limit = server::http::kConnectionLimit}, serve),
                        boost::asio::detached);
}

// A child process running `body(ready, go)`: `ready` to write to the parent, `go` to read from it.
struct Child {
  pid_t pid = -1;
  int go = -1;     // parent -> child
  int ready = -1;  // child -> parent

  template <class Body>
  static Child start(Body body) {
    int go[2];
    int ready[2];
    if (::pipe(go) != 0 || ::pipe(ready) != 0) {
      std::abort();
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(ready[0]);
      body(ready[1], go[0]);
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(ready[1]);
    return Child{pid, go[1], ready[0]};
  }

  void tell() const {
    const char byte = 1;
    if (::write(go, &byte, 1) != 1) {
      std::abort();
    }
  }
  // Runs `io` until the child writes a byte.
  void await_word(boost::asio::io_context& io) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (true) {
      pollfd p{ready, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        char byte = 0;
        if (::read(ready, &byte, 1) != 1) {
          std::abort();
        }
        return;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        std::abort();
      }
      io.run_for(std::chrono::milliseconds(1));
    }
  }
  void finish() const {
    ::close(go);
    ::waitpid(pid, nullptr, 0);
    ::close(ready);
  }
};

inline void say(int fd) {
  const char byte = 1;
  if (::write(fd, &byte, 1) != 1) {
    ::_exit(4);
  }
}

inline void hear(int fd) {
  char byte = 0;
  if (::read(fd, &byte, 1) < 0) {
    ::_exit(4);
  }
}

// Waits up to `timeout_ms` for any client to turn readable and hands every byte each readable one holds to
// `take(index, data, size)`; exits the child when nothing came in time.
template <class Take>
void read_ready(const std::vector<ClientEnd>& ends, std::vector<pollfd>& polls, int timeout_ms, Take&& take) {
  if (::poll(polls.data(), polls.size(), timeout_ms) <= 0) {
    ::_exit(6);
  }
  std::array<std::uint8_t, 64 * 1024> buffer;
  for (std::size_t i = 0; i < polls.size(); ++i) {
    if (polls[i].revents == 0) {
      continue;
    }
    // TLS may hold decrypted bytes after a read: drain until the socket would block.
    while (true) {
      const long n = ends[i].read(buffer.data(), buffer.size());
      if (n <= 0) {
        break;
      }
      take(i, buffer.data(), static_cast<std::size_t>(n));
    }
  }
}

// WebSocket frames read off a byte stream: a server's (never masked) or a client's (masked, unmasked here);
// lengths of 7, 16 or 64 bits.
class WsReader {
 public:
  // Feeds bytes; calls `on_frame(opcode, payload)` for each frame they complete.
  template <class OnFrame>
  void take(const std::uint8_t* data, std::size_t n, OnFrame&& on_frame) {
    held_.insert(held_.end(), data, data + n);
    std::size_t at = 0;
    while (held_.size() - at >= 2) {
      const std::uint8_t opcode = held_[at] & 0x0f;
      const bool masked = (held_[at + 1] & 0x80) != 0;
      std::uint64_t length = held_[at + 1] & 0x7f;
      std::size_t head = 2;
      if (length >= 126) {
        const std::size_t bytes = length == 126 ? 2 : 8;
        if (held_.size() - at < 2 + bytes) {
          break;
        }
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
          length = (length << 8) | held_[at + 2 + i];
        }
        head = 2 + bytes;
      }
      const std::size_t key = at + head;
      head += masked ? 4 : 0;
      if (held_.size() - at < head + length) {
        break;
      }
      std::uint8_t* payload = held_.data() + at + head;
      if (masked) {
        for (std::size_t i = 0; i < length; ++i) {
          payload[i] ^= held_[key + i % 4];
        }
      }
      on_frame(opcode, std::span<const std::uint8_t>(payload, length));
      at += head + length;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(at));
  }

 private:
  std::vector<std::uint8_t> held_;
};

// One client frame: masked, as a server requires, with a zero key, so the payload goes as it is.
inline std::vector<std::uint8_t> ws_client_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(0x80 | opcode)};
  if (payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(payload.size()) >> shift));
    }
  }
  out.insert(out.end(), 4, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// An io_context on threads of its own, kept running until destroyed.
class Threads {
 public:
  explicit Threads(int count) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~Threads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
  }
  boost::asio::io_context& io() { return io_; }

  // Runs `task` there and waits for its value.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    auto got = done.get_future();
    boost::asio::co_spawn(io_, settle(std::move(task), done), boost::asio::detached);
    return got.get();
  }

 private:
  template <class T>
  static boost::asio::awaitable<void> settle(boost::asio::awaitable<T> task, std::promise<T>& done) {
    done.set_value(co_await std::move(task));
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

template <class Done>
void run_until(boost::asio::io_context& io, Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::abort();
    }
    io.run_for(std::chrono::milliseconds(5));
  }
}

}  // namespace harbek::bench
