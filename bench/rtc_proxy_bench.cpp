// The /rtc proxy in front of the fake media-server child, which a real server (one network thread) starts
// through its supervisor; the same traffic sent straight to that child in the same run is the baseline.
// Over the plain control port and over the TLS one:
//   upgrade   64 MiB each way through one upgraded /rtc connection (the child echoes every byte), straight
//             to the child and then through the proxy, five such pairs; the server's heap and resident
//             memory before the connection, once it is upgraded, at their peak during the transfer and at
//             its end;
//   validate  1,000 /rtc/validate requests, each on a connection of its own, straight and proxied in turn:
//             the round trip from the connect to the end of the answer, and from the request's first byte.
// Also: a child writing 50 MB of output lines as fast as it can, its pipe drained by the supervisor's pump
// into the log (a null sink, or standard error sent to a file): the longest any one write of the child waited.
// And the request client a health probe needs, which loads the system's certificate authorities.
// The clients run in a process of their own, forked before any thread of the server.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/sinks/null_sink.h>

#include "log.h"
#include "loopback_bench_support.h"
#include "media/livekit_child.h"
#include "net/https_client.h"
#include "panel_bench_support.h"
#include "process/child.h"
#include "server/startup.h"
#include "state/services.h"

namespace {

namespace asio = boost::asio;
using namespace harbek;
using namespace harbek::server;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kEachWay = 64ull << 20;
constexpr int kPairs = 5;
constexpr int kValidations = 1000;
constexpr std::size_t kFloodBytes = 50'000'000;
constexpr std::size_t kPattern = 64 * 1024;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "rtc_proxy_bench: %s\n", why.c_str());
  std::abort();
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::filesystem::path temp_dir() {
  std::string dir = (std::filesystem::temp_directory_path() / "harbek-rtc-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    die("no temporary folder");
  }
  return dir;
}

// ---- The client process: commands in on one pipe, replies out on the other. ----

enum class Ask : int { transfer, validate };

struct Command {
  Ask ask = Ask::transfer;
  std::uint16_t child_port = 0;
  std::uint16_t control_port = 0;
  bool tls = false;
  // A transfer through the proxy; otherwise straight to the child.
  bool proxied = false;
};

struct Quantiles {
  double p50_ms = 0;
  double p99_ms = 0;
};

struct Reply {
  double seconds = 0;
  // The validations, connect to end / request to end.
  Quantiles direct_full, direct_request, proxied_full, proxied_request;
};

template <class T>
bool read_exact(int fd, T& into) {
  auto* at = reinterpret_cast<char*>(&into);
  for (std::size_t have = 0; have < sizeof into;) {
    const ssize_t n = ::read(fd, at + have, sizeof into - have);
    if (n <= 0) {
      return false;
    }
    have += static_cast<std::size_t>(n);
  }
  return true;
}

template <class T>
void write_exact(int fd, const T& value) {
  if (::write(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) {
    ::_exit(4);
  }
}

void send_all(const bench::ClientEnd& end, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const long n = end.write(text.data() + at, text.size() - at);
    if (n <= 0) {
      ::_exit(12);
    }
    at += static_cast<std::size_t>(n);
  }
}

void close_end(bench::ClientEnd& end) {
  if (end.ssl != nullptr) {
    SSL_free(end.ssl);
  }
  ::close(end.fd);
}

bool would_block(const bench::ClientEnd& end, long n) {
  if (end.ssl != nullptr) {
    const int e = SSL_get_error(end.ssl, static_cast<int>(n));
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::uint8_t pattern_at(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + i / 251); }

// Writes kEachWay bytes while reading their echo, checked byte for byte.
double transfer(const bench::ClientEnd& end) {
  ::fcntl(end.fd, F_SETFL, ::fcntl(end.fd, F_GETFL) | O_NONBLOCK);
  std::vector<std::uint8_t> out(kPattern);
  for (std::size_t i = 0; i < kPattern; ++i) {
    out[i] = pattern_at(i);
  }
  std::vector<std::uint8_t> in(kPattern);
  std::uint64_t sent = 0;
  std::uint64_t got = 0;
  const auto start = Clock::now();
  while (got < kEachWay) {
    pollfd p{end.fd, static_cast<short>(POLLIN | (sent < kEachWay ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 30000) <= 0) {
      ::_exit(7);
    }
    while (got < kEachWay) {
      const long n = end.read(in.data(), in.size());
      if (n <= 0) {
        if (would_block(end, n)) {
          break;
        }
        ::_exit(8);
      }
      for (long i = 0; i < n; ++i) {
        if (in[static_cast<std::size_t>(i)] != out[(got + static_cast<std::uint64_t>(i)) % kPattern]) {
          ::_exit(10);
        }
      }
      got += static_cast<std::uint64_t>(n);
    }
    if (sent < kEachWay) {
      const std::size_t at = sent % kPattern;
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kPattern - at, kEachWay - sent));
      const long n = end.write(out.data() + at, size);
      if (n > 0) {
        sent += static_cast<std::uint64_t>(n);
      } else if (!would_block(end, n)) {
        ::_exit(9);
      }
    }
  }
  return since(start);
}

std::string read_head(const bench::ClientEnd& end) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    char c = 0;
    if (end.read(&c, 1) != 1) {
      ::_exit(5);
    }
    head += c;
  }
  return head;
}

void run_transfer(const Command& c, SSL_CTX* ctx, int ready, int go) {
  const std::uint16_t port = c.proxied ? c.control_port : c.child_port;
  bench::ClientEnd end = bench::connect_client(port, c.proxied && c.tls ? ctx : nullptr);
  send_all(end, "GET /rtc?room=bench HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n");
  if (!read_head(end).starts_with("HTTP/1.1 101")) {
    ::_exit(5);
  }
  bench::say(ready);
  bench::hear(go);
  Reply reply;
  reply.seconds = transfer(end);
  write_exact(ready, reply);
  bench::hear(go);
  close_end(end);
  bench::say(ready);
}

struct RoundTrip {
  double full_ms = 0;
  double request_ms = 0;
};

RoundTrip validate_once(std::uint16_t port, SSL_CTX* ctx) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string request = "GET /rtc/validate?access_token=bench HTTP/1.1\r\nHost: " + host +
                              "\r\nOrigin: https://" + host + "\r\nUser-Agent: rtc_proxy_bench\r\n\r\n";
  const auto start = Clock::now();
  bench::ClientEnd end = bench::connect_client(port, ctx);
  const auto connected = Clock::now();
  send_all(end, request);
  std::string answer;
  std::array<char, 4096> buffer{};
  while (true) {
    const long n = end.read(buffer.data(), buffer.size());
    if (n <= 0) {
      break;
    }
    answer.append(buffer.data(), static_cast<std::size_t>(n));
  }
  RoundTrip trip{since(start) * 1e3, since(connected) * 1e3};
  close_end(end);
  if (!answer.starts_with("HTTP/1.1 200")) {
    ::_exit(11);
  }
  return trip;
}

Quantiles quantiles(const std::vector<double>& ms) { return {bench::quantile(ms, 0.5), bench::quantile(ms, 0.99)}; }

Reply run_validations(const Command& c, SSL_CTX* ctx) {
  std::vector<double> direct_full, direct_request, proxied_full, proxied_request;
  for (int i = 0; i < kValidations; ++i) {
    const RoundTrip direct = validate_once(c.child_port, nullptr);
    const RoundTrip proxied = validate_once(c.control_port, c.tls ? ctx : nullptr);
    direct_full.push_back(direct.full_ms);
    direct_request.push_back(direct.request_ms);
    proxied_full.push_back(proxied.full_ms);
    proxied_request.push_back(proxied.request_ms);
  }
  Reply reply;
  reply.direct_full = quantiles(direct_full);
  reply.direct_request = quantiles(direct_request);
  reply.proxied_full = quantiles(proxied_full);
  reply.proxied_request = quantiles(proxied_request);
  return reply;
}

void serve_commands(int ready, int go) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  Command c;
  while (read_exact(go, c)) {
    if (c.ask == Ask::transfer) {
      run_transfer(c, ctx, ready, go);
    } else {
      write_exact(ready, run_validations(c, ctx));
    }
  }
  SSL_CTX_free(ctx);
}

struct Memory {
  std::size_t heap = 0;
  std::size_t rss = 0;

  static Memory now() { return {bench::heap_bytes(), bench::rss_bytes()}; }
  void keep_peak(const Memory& m) {
    heap = std::max(heap, m.heap);
    rss = std::max(rss, m.rss);
  }
};

struct Transferred {
  double seconds = 0;
  Memory before, upgraded, peak, end;
};

// The client process, started at the first benchmark, before any server thread.
class Clients {
 public:
  static Clients& get() {
    static Clients clients;
    return clients;
  }
  ~Clients() { child_.finish(); }

  Transferred transfer(Command c) {
    Transferred t;
    t.before = Memory::now();
    send(c);
    char upgraded = 0;
    if (::read(child_.ready, &upgraded, 1) != 1) {
      lost();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t.upgraded = Memory::now();
    t.peak = t.upgraded;
    say();
    const auto give_up = Clock::now() + std::chrono::seconds(120);
    while (true) {
      pollfd p{child_.ready, POLLIN, 0};
      if (::poll(&p, 1, 5) == 1) {
        break;
      }
      t.peak.keep_peak(Memory::now());
      if (Clock::now() > give_up) {
        die("the transfer did not end");
      }
    }
    Reply reply;
    if (!read_exact(child_.ready, reply)) {
      lost();
    }
    t.seconds = reply.seconds;
    t.end = Memory::now();
    t.peak.keep_peak(t.end);
    say();
    if (char closed = 0; ::read(child_.ready, &closed, 1) != 1) {
      lost();
    }
    return t;
  }

  Reply validate(Command c) {
    c.ask = Ask::validate;
    send(c);
    Reply reply;
    if (!read_exact(child_.ready, reply)) {
      lost();
    }
    return reply;
  }

 private:
  void send(const Command& c) {
    if (::write(child_.go, &c, sizeof c) != static_cast<ssize_t>(sizeof c)) {
      lost();
    }
  }
  void say() {
    const char byte = 1;
    if (::write(child_.go, &byte, 1) != 1) {
      lost();
    }
  }
  [[noreturn]] void lost() {
    int status = 0;
    ::waitpid(child_.pid, &status, 0);
    die("the client process ended: " + (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                            : "signal " + std::to_string(WTERMSIG(status))));
  }

  Clients() {
    // One arena, so the heap figures count every thread's allocations.
    ::mallopt(M_ARENA_MAX, 1);
    child_ = bench::Child::start(serve_commands);
  }
  bench::Child child_;
};

// A real server whose [livekit] is managed: the fake child started by its supervisor.
class ManagedServer {
 public:
  explicit ManagedServer(bool tls) : dir_(temp_dir()) {
    Config c = Config::defaults();
    c.data_dir = (dir_ / "data").string();
    c.bind = "127.0.0.1";
    c.control_port = 0;
    c.media_port = 0;
    c.insecure = !tls;
    c.livekit.managed = true;
    c.livekit.api_key = "bench-key";
    c.livekit.api_secret = "bench-secret";
    c.livekit.http_port = bench::free_port();
    c.livekit.node_ip = "127.0.0.1";
    c.livekit.binary = HARBEK_FAKE_MEDIA_CHILD;
    child_port_ = c.livekit.http_port;
    // A health probe's own heap would blur the relay's: after the first probe, which finds the child not
    // listening yet, the next waits an hour, and the flag is raised here once the child listens and that
    // probe is surely over.
    ServerTasks::MediaTimes times;
    times.child.probe_every = std::chrono::hours(1);
    running_.emplace(network_.run(start(std::move(c), ServerTasks::of_this_build(times))));
    if (!*running_) {
      die("the server did not start: " + running_->error().report());
    }
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (!bench::accepts(child_port_)) {
      if (Clock::now() > give_up) {
        die("the child never listened");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    (*running_)->state->services().set_livekit_up(true);
  }
  ~ManagedServer() {
    auto stop = [](RunningServer server) -> asio::awaitable<bool> {
      co_await RunningServer::shutdown(std::move(server));
      co_return true;
    };
    network_.run(stop(std::move(**running_)));
    std::filesystem::remove_all(dir_);
  }

  Command command(bool tls) const {
    Command c;
    c.child_port = child_port_;
    c.control_port = (*running_)->bound.control.port();
    c.tls = tls;
    return c;
  }

 private:
  std::filesystem::path dir_;
  std::uint16_t child_port_ = 0;
  bench::Threads network_{1};
  std::optional<Result<RunningServer>> running_;
};

double kib(std::size_t later, std::size_t earlier) {
  return (static_cast<double>(later) - static_cast<double>(earlier)) / 1024.0;
}

void BM_RtcUpgradeRelay(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  Clients& clients = Clients::get();
  ManagedServer server(tls);
  for (auto _ : state) {
    // Straight and proxied in turn, so each pair meets the same load; medians of the pairs.
    std::vector<double> direct_rate, proxied_rate, share;
    double conn = 0, peak_heap = 0, end_heap = 0, peak_rss = 0, end_rss = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
      Command c = server.command(tls);
      const Transferred direct = clients.transfer(c);
      c.proxied = true;
      const Transferred proxied = clients.transfer(c);
      const double mib = static_cast<double>(kEachWay) / (1024.0 * 1024.0);
      direct_rate.push_back(mib / direct.seconds);
      proxied_rate.push_back(mib / proxied.seconds);
      share.push_back(direct.seconds / proxied.seconds);
      conn = std::max(conn, kib(proxied.upgraded.heap, proxied.before.heap));
      peak_heap = std::max(peak_heap, kib(proxied.peak.heap, proxied.upgraded.heap));
      end_heap = std::max(end_heap, kib(proxied.end.heap, proxied.upgraded.heap));
      peak_rss = std::max(peak_rss, kib(proxied.peak.rss, proxied.upgraded.rss));
      end_rss = std::max(end_rss, kib(proxied.end.rss, proxied.upgraded.rss));
    }
    state.counters["direct_MiBps"] = bench::quantile(direct_rate, 0.5);
    state.counters["proxied_MiBps"] = bench::quantile(proxied_rate, 0.5);
    state.counters["proxied_share"] = bench::quantile(share, 0.5);
    state.counters["share_min"] = bench::quantile(share, 0);
    state.counters["share_max"] = bench::quantile(share, 1);
    // The largest of the pairs.
    state.counters["conn_heap_KiB"] = conn;
    state.counters["peak_heap_growth_KiB"] = peak_heap;
    state.counters["end_heap_growth_KiB"] = end_heap;
    state.counters["peak_rss_growth_KiB"] = peak_rss;
    state.counters["end_rss_growth_KiB"] = end_rss;
  }
  state.SetLabel(tls ? "tls control port" : "plain control port");
}
BENCHMARK(BM_RtcUpgradeRelay)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RtcValidate(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  Clients& clients = Clients::get();
  ManagedServer server(tls);
  for (auto _ : state) {
    const Reply r = clients.validate(server.command(tls));
    state.counters["direct_p50_ms"] = r.direct_full.p50_ms;
    state.counters["direct_p99_ms"] = r.direct_full.p99_ms;
    state.counters["proxied_p50_ms"] = r.proxied_full.p50_ms;
    state.counters["proxied_p99_ms"] = r.proxied_full.p99_ms;
    state.counters["direct_req_p50_ms"] = r.direct_request.p50_ms;
    state.counters["proxied_req_p50_ms"] = r.proxied_request.p50_ms;
    state.counters["proxied_req_p99_ms"] = r.proxied_request.p99_ms;
  }
  state.SetLabel(tls ? "tls control port" : "plain control port");
}
BENCHMARK(BM_RtcValidate)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<std::string> read_to_end(process::Pipe pipe) {
  std::string text;
  std::array<std::uint8_t, 4096> buffer{};
  while (true) {
    auto n = co_await pipe.read_some(buffer);
    if (!n || *n == 0) {
      co_return text;
    }
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// The child's standard output through the supervisor's pump; answers what the child said of its writes.
asio::awaitable<std::string> flood_through_pump(std::filesystem::path config) {
  using namespace asio::experimental::awaitable_operators;
  auto child = livekit_child::spawn_child(co_await asio::this_coro::executor, HARBEK_FAKE_MEDIA_CHILD, config);
  if (!child) {
    die("the child did not start: " + child.error().report());
  }
  std::string report = co_await (livekit_child::pump(*child->take_stdout()) && read_to_end(*child->take_stderr()));
  auto status = co_await child->wait();
  if (!status || status->code != 0) {
    die("the flooding child failed: " + report);
  }
  co_return report;
}

void BM_ChildOutputFlood(benchmark::State& state) {
  const bool to_file = state.range(0) != 0;
  Clients::get();
  const std::filesystem::path dir = temp_dir();
  LiveKitSection section;
  section.managed = true;
  section.api_key = "bench-key";
  section.api_secret = "bench-secret";
  const std::filesystem::path config = livekit_child::config_path(dir);
  if (!livekit_child::write_config(config, livekit_child::yaml_text(section, bench::free_port()))) {
    die("cannot write the child's configuration");
  }
  const auto filter = log::Filter::single(log::Level::info);
  int saved_stderr = -1;
  const std::filesystem::path log_file = dir / "server.log";
  if (to_file) {
    // As a server whose standard error goes to a file.
    std::fflush(stderr);
    saved_stderr = ::dup(STDERR_FILENO);
    const int file = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    log::install(filter);
  } else {
    log::install_to(filter, std::make_shared<spdlog::sinks::null_sink_mt>());
  }
  ::setenv("HARBEK_FAKE_MEDIA_MODE", ("flood:" + std::to_string(kFloodBytes)).c_str(), 1);
  std::string report;
  double drained = 0;
  {
    bench::Threads io(1);
    for (auto _ : state) {
      const auto start = Clock::now();
      report = io.run(flood_through_pump(config));
      drained = since(start);
    }
  }
  ::unsetenv("HARBEK_FAKE_MEDIA_MODE");
  std::uintmax_t logged = 0;
  if (to_file) {
    std::fflush(stderr);
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    logged = std::filesystem::file_size(log_file);
  }
  log::install(log::filter_from_environment(false));
  std::filesystem::remove_all(dir);
  long long writes = 0, longest_us = 0, p99_us = 0, waited_us = 0, elapsed_us = 0;
  if (std::sscanf(report.c_str(), "flood writes=%lld longest_us=%lld p99_us=%lld waited_us=%lld elapsed_us=%lld",
                  &writes, &longest_us, &p99_us, &waited_us, &elapsed_us) != 5) {
    die("unexpected report: " + report);
  }
  state.counters["writes"] = static_cast<double>(writes);
  state.counters["longest_wait_ms"] = static_cast<double>(longest_us) / 1e3;
  state.counters["p99_wait_ms"] = static_cast<double>(p99_us) / 1e3;
  state.counters["waited_ms"] = static_cast<double>(waited_us) / 1e3;
  state.counters["child_ms"] = static_cast<double>(elapsed_us) / 1e3;
  state.counters["lines_per_s"] = static_cast<double>(kFloodBytes / 100) / drained;
  state.counters["log_MB"] = static_cast<double>(logged) / 1e6;
  state.SetLabel(to_file ? "standard error to a file" : "null sink");
}
BENCHMARK(BM_ChildOutputFlood)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What each health probe of the child builds before it asks: an outgoing-request client, on the network
// thread.
void BM_HealthProbeClient(benchmark::State& state) {
  const std::size_t heap_before = bench::heap_bytes();
  std::size_t held = 0;
  for (auto _ : state) {
    auto client = net::HttpsClient::create(net::ClientOptions{std::chrono::milliseconds(2000)});
    if (!client) {
      die("no client: " + client.error().report());
    }
    held = std::max(held, bench::heap_bytes() - heap_before);
    benchmark::DoNotOptimize(client);
  }
  state.counters["heap_held_KiB"] = static_cast<double>(held) / 1024.0;
}
BENCHMARK(BM_HealthProbeClient)->Unit(benchmark::kMillisecond);

}  // namespace
