// The panel's container runs and public names, in process, through its route table.
// - An output flood: the provisioning command writes 1 GiB on standard output and 1 GiB on standard error as
//   fast as it can, then a report. The peak resident memory the run adds, the rate the output was drained at,
//   and GET /api/admin/me every 10 ms during the run against the same when idle, over five rounds. As a
//   control, the same writers drained by `dd` in reads as large as the hub's instead of the hub.
// - With fake-provision: a creation from the request to `ready`, a restart and a destroy.
// - Against the loopback provider mock, its tunnel holding 1,000 rules: one publication and one removal, with
//   the requests made, the bytes sent (request bodies, and TLS on the wire through a counting relay) and how
//   long the one-run gate stays held.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/routes.h"
#include "admin_web/runner.h"
#include "net/request.h"
#include "panel_bench_support.h"
#include "provider_mock.h"
#include "state/server_state.h"
#include "store/admin.h"
#include "store/store.h"

namespace {

namespace asio = boost::asio;
using harbek::bench::quantile;
using harbek::bench::reset_peak;
using harbek::bench::status_bytes;
using namespace harbek;
using namespace harbek::server;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kPassword = "bench password";
constexpr std::uint64_t kFloodBytes = std::uint64_t{1} << 30;
constexpr int kTunnelRules = 1000;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

struct Panel {
  std::shared_ptr<ServerState> state;
  std::shared_ptr<admin_web::AdminWeb> web;
  std::shared_ptr<Store> store;
  std::string cookie;
};

asio::awaitable<admin_web::Response> ask(admin_web::AdminWeb& web, std::string head, std::string body,
                                         std::string cookie = {}) {
  if (!cookie.empty()) {
    head += "Cookie: " + cookie + "\r\n";
  }
  auto request = http::parse_request_head(head + "\r\n");
  if (!request) {
    std::abort();
  }
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  const PeerAddress peer{"127.0.0.1", 1};
  co_return co_await admin_web::route(web, peer, *request, bytes);
}

// Runs `task` on a fresh context of two threads, as the server's runtime would, until nothing is left to do.
void run_on_two_threads(asio::awaitable<void> task) {
  asio::io_context io(2);
  asio::co_spawn(io, std::move(task), asio::detached);
  std::thread other([&io] { io.run(); });
  io.run();
  other.join();
}

Panel make_panel(const std::string& command, CloudflareSection cloudflare = {}) {
  Config config = Config::defaults();
  config.hub.enabled = true;
  config.admin_web.enabled = true;
  config.admin_web.provision_cmd = command;
  config.cloudflare = std::move(cloudflare);
  if (!config.set_admin_password(kPassword, admin_web::argon2_verifier)) {
    std::abort();
  }
  auto store = Store::in_memory(5000);
  if (!store) {
    std::abort();
  }
  Panel panel{ServerState::create(config, ServerIdentity::generate(), std::nullopt, *store).first, nullptr, *store, {}};
  run_on_two_threads([&]() -> asio::awaitable<void> {
    auto built = co_await admin_web::AdminWeb::create(panel.state, config.admin_web);
    if (!built) {
      std::abort();
    }
    panel.web = *built;
    auto login = co_await ask(*panel.web, "POST /api/admin/login HTTP/1.1\r\n",
                              R"({"password":")" + std::string(kPassword) + "\"}");
    for (const auto& [name, value] : login.headers) {
      if (name == "Set-Cookie") {
        panel.cookie = value.substr(0, value.find(';'));
      }
    }
  }());
  if (panel.cookie.empty()) {
    std::abort();
  }
  return panel;
}

// Waits until the panel's one-run gate opens: the run a route started has recorded its outcome and ended.
asio::awaitable<void> gate_opens(admin_web::AdminWeb& web) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!web.provision_gate().try_enter()) {
    timer.expires_after(std::chrono::microseconds(200));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

struct Timed {
  // From the request to its answer, and to the gate opening again.
  double answered_ms = 0;
  double gate_ms = 0;
};

// One route that starts a run, timed; the request must succeed.
asio::awaitable<Timed> timed_run(Panel& panel, std::string head, std::string body) {
  const auto start = Clock::now();
  auto answer = co_await ask(*panel.web, std::move(head), std::move(body), panel.cookie);
  if (answer.status != "200 OK") {
    std::abort();
  }
  Timed timed;
  timed.answered_ms = ms_since(start);
  co_await gate_opens(*panel.web);
  timed.gate_ms = ms_since(start);
  co_return timed;
}

Timed timed_run_blocking(Panel& panel, const std::string& head, const std::string& body) {
  Timed timed;
  run_on_two_threads([&]() -> asio::awaitable<void> { timed = co_await timed_run(panel, head, body); }());
  return timed;
}

std::string provision_head() { return "POST /api/admin/servers/provision HTTP/1.1\r\n"; }
std::string action_head(std::int64_t id, std::string_view action) {
  return "POST /api/admin/servers/" + std::to_string(id) + "/" + std::string(action) + " HTTP/1.1\r\n";
}

// The panel's one registry row; none when it is gone.
std::optional<AdminServerRow> only_row(Panel& panel) {
  auto rows = panel.store->admin().admin_servers();
  if (!rows || rows->size() > 1) {
    std::abort();
  }
  if (rows->empty()) {
    return std::nullopt;
  }
  return rows->front();
}

std::string status_of(Panel& panel) {
  auto row = only_row(panel);
  return row ? row->status : "gone";
}

// GET /me every 10 ms until `done`, noting how long each took.
asio::awaitable<void> probe_me(Panel& panel, const std::atomic<bool>& done, std::vector<double>& took_us) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done) {
    timer.expires_after(std::chrono::milliseconds(10));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto start = Clock::now();
    auto answer = co_await ask(*panel.web, "GET /api/admin/me HTTP/1.1\r\n", "", panel.cookie);
    if (answer.status != "200 OK") {
      std::abort();
    }
    took_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

// 1 GiB on each output, through `drain` (empty: the hub drains both), then the report on a line of its own.
std::string flood_command(const std::string& drain) {
  const std::string writer = "head -c " + std::to_string(kFloodBytes) + " /dev/zero";
  return "(" + writer + drain + ") & (" + writer + drain + ") >&2; wait; echo; " +
         "echo '{\"ok\":true,\"ctid\":5,\"ip\":\"127.0.0.1\"}'";
}

// One flood on a fresh panel (the run leaves its row behind), GET /me sampled for 3 s idle just before it.
struct FloodRound {
  std::vector<double> idle;
  std::vector<double> busy;
  double peak_growth_KiB = 0;
  double drained_MiB_per_s = 0;
};

FloodRound flood_round(const std::string& command) {
  Panel panel = make_panel(command);
  FloodRound round;
  std::atomic<bool> done{false};
  run_on_two_threads([&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(3));
    asio::co_spawn(co_await asio::this_coro::executor, probe_me(panel, done, round.idle), asio::detached);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    done = true;
  }());
  done = false;
  const std::size_t before = status_bytes("VmRSS:");
  reset_peak();
  Timed run;
  run_on_two_threads([&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, probe_me(panel, done, round.busy), asio::detached);
    run = co_await timed_run(panel, provision_head(), R"({"name":"Flood","subdomain":"flood"})");
    done = true;
  }());
  const std::size_t peak = status_bytes("VmHWM:");
  if (status_of(panel) != "ready") {
    std::abort();
  }
  round.peak_growth_KiB = static_cast<double>(peak - std::min(before, peak)) / 1024;
  round.drained_MiB_per_s = 2.0 * static_cast<double>(kFloodBytes) / (1 << 20) / (run.gate_ms / 1000);
  return round;
}

// A faster drain makes a shorter flood with fewer samples, whose p99 is nearly its worst sample: the samples
// of five rounds are pooled, and each round's ratio is kept as well.
constexpr int kFloodRounds = 5;

void flood(benchmark::State& st, const std::string& command) {
  for (auto _ : st) {
    std::vector<double> idle;
    std::vector<double> busy;
    std::vector<double> rates;
    std::vector<double> ratios;
    double peak_growth = 0;
    for (int i = 0; i < kFloodRounds; ++i) {
      const FloodRound round = flood_round(command);
      idle.insert(idle.end(), round.idle.begin(), round.idle.end());
      busy.insert(busy.end(), round.busy.begin(), round.busy.end());
      rates.push_back(round.drained_MiB_per_s);
      ratios.push_back(quantile(round.busy, 0.99) / quantile(round.idle, 0.99));
      peak_growth = std::max(peak_growth, round.peak_growth_KiB);
    }
    st.counters["peak_growth_KiB_max"] = peak_growth;
    st.counters["drained_MiB_per_s_min"] = quantile(rates, 0);
    st.counters["drained_MiB_per_s_median"] = quantile(rates, 0.5);
    st.counters["me_idle_p50_us"] = quantile(idle, 0.5);
    st.counters["me_idle_p99_us"] = quantile(idle, 0.99);
    st.counters["me_flood_p50_us"] = quantile(busy, 0.5);
    st.counters["me_flood_p99_us"] = quantile(busy, 0.99);
    st.counters["me_flood_samples"] = static_cast<double>(busy.size());
    st.counters["me_p99_ratio_round_median"] = quantile(ratios, 0.5);
  }
}

void BM_ProvisionOutputFlood(benchmark::State& st) { flood(st, flood_command("")); }
BENCHMARK(BM_ProvisionOutputFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same writers through the same pipes, drained by `dd` with the hub's read size instead of the hub: what
// the machine's own contention does to GET /me.
void BM_ProvisionOutputFloodDrainedElsewhere(benchmark::State& st) {
  flood(st, flood_command(" | dd bs=" + std::to_string(admin_web::kDrainChunk) + " status=none of=/dev/null"));
}
BENCHMARK(BM_ProvisionOutputFloodDrainedElsewhere)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProvisionFakeLifecycle(benchmark::State& st) {
  const auto state_dir = std::filesystem::temp_directory_path() / ("provision-bench-" + std::to_string(::getpid()));
  Panel panel = make_panel("'" + std::string(HARBEK_FAKE_PROVISION_EXE) + "' '" + state_dir.string() + "'");
  for (auto _ : st) {
    const Timed created = timed_run_blocking(panel, provision_head(), R"({"name":"Bench","subdomain":"bench"})");
    const auto row = only_row(panel);
    if (!row || row->status != "ready") {
      std::abort();
    }
    const Timed restarted = timed_run_blocking(panel, action_head(row->id, "restart"), "");
    if (status_of(panel) != "ready") {
      std::abort();
    }
    const Timed destroyed = timed_run_blocking(panel, action_head(row->id, "destroy"), R"({"confirm":"Bench"})");
    // Every process fake-provision started is recorded under pids/ until it is ended.
    if (status_of(panel) != "gone" || !std::filesystem::is_empty(state_dir / "pids")) {
      std::abort();
    }
    st.counters["create_answered_ms"] = created.answered_ms;
    st.counters["create_to_ready_ms"] = created.gate_ms;
    st.counters["restart_ms"] = restarted.gate_ms;
    st.counters["destroy_ms"] = destroyed.gate_ms;
  }
  std::filesystem::remove_all(state_dir);
}
BENCHMARK(BM_ProvisionFakeLifecycle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A loopback TCP relay in front of `port` that counts the bytes each way, one connection at a time (the
// provider's client makes one request per connection, one after another).
class CountingRelay {
 public:
  explicit CountingRelay(std::uint16_t port) : target_(port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Bytes from the client to the provider, and back.
  std::uint64_t sent() const { return sent_; }
  std::uint64_t received() const { return received_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  void serve() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) {
        return;
      }
      const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in address = loopback(target_);
      if (upstream >= 0 && ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        pump(client, upstream);
      }
      ::close(upstream);
      ::close(client);
    }
  }

  // Copies both ways until either side closes.
  void pump(int client, int upstream) {
    std::array<char, 65536> buffer{};
    std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{upstream, POLLIN, 0}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) <= 0) {
        return;
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
          continue;
        }
        const auto n = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (n <= 0 || ::write(fds[1 - i].fd, buffer.data(), static_cast<std::size_t>(n)) != n) {
          return;
        }
        (i == 0 ? sent_ : received_) += static_cast<std::uint64_t>(n);
      }
    }
  }

  int listener_ = -1;
  std::uint16_t target_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> received_{0};
};

// A tunnel of `rules` published names and the catch-all, as a busy hub's would be.
nlohmann::json tunnel_of(int rules) {
  auto ingress = nlohmann::json::array();
  for (int i = 0; i < rules; ++i) {
    ingress.push_back(
        {{"hostname", "server" + std::to_string(i) + "." + std::string(kDefaultPublicZone)},
         {"service", "https://10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2) + ":8443"},
         {"originRequest", {{"noTLSVerify", true}}}});
  }
  ingress.push_back({{"service", "http_status:404"}});
  return {{"ingress", std::move(ingress)}, {"warp-routing", {{"enabled", false}}}};
}

// What the provider saw between two marks.
struct ProviderTraffic {
  std::size_t requests = 0;
  std::uint64_t body_bytes = 0;
  std::uint64_t wire_sent = 0;
  std::uint64_t wire_received = 0;
};

class TrafficMark {
 public:
  TrafficMark(const testing_support::ProviderMock& mock, const CountingRelay& relay)
      : mock_(mock),
        relay_(relay),
        requests_(mock.requests().size()),
        sent_(relay.sent()),
        received_(relay.received()) {}

  ProviderTraffic since() const {
    ProviderTraffic traffic;
    const auto log = mock_.requests();
    traffic.requests = log.size() - requests_;
    for (std::size_t i = requests_; i < log.size(); ++i) {
      const bool none = log[i].body.is_string() && log[i].body.get<std::string>().empty();
      traffic.body_bytes += none ? 0 : log[i].body.dump().size();
    }
    traffic.wire_sent = relay_.sent() - sent_;
    traffic.wire_received = relay_.received() - received_;
    return traffic;
  }

 private:
  const testing_support::ProviderMock& mock_;
  const CountingRelay& relay_;
  std::size_t requests_;
  std::uint64_t sent_;
  std::uint64_t received_;
};

void count_traffic(benchmark::State& st, std::string_view what, const Timed& timed, const ProviderTraffic& traffic) {
  const std::string prefix(what);
  st.counters[prefix + "_answered_ms"] = timed.answered_ms;
  st.counters[prefix + "_gate_held_ms"] = timed.gate_ms;
  st.counters[prefix + "_requests"] = static_cast<double>(traffic.requests);
  st.counters[prefix + "_body_KiB"] = static_cast<double>(traffic.body_bytes) / 1024;
  st.counters[prefix + "_wire_sent_KiB"] = static_cast<double>(traffic.wire_sent) / 1024;
  st.counters[prefix + "_wire_received_KiB"] = static_cast<double>(traffic.wire_received) / 1024;
}

void BM_PublicationWith1000Rules(benchmark::State& st) {
  testing_support::ProviderMock mock;
  CountingRelay relay(static_cast<std::uint16_t>(std::stoul(mock.section().api_base.substr(18))));
  CloudflareSection section = mock.section();
  section.api_base = "https://127.0.0.1:" + std::to_string(relay.port()) + "/client/v4/";
  constexpr std::uint32_t kCtid = 101;
  Panel panel = make_panel("echo '{\"ok\":true,\"ctid\":" + std::to_string(kCtid) + "}'", section);
  for (auto _ : st) {
    mock.set_config(tunnel_of(kTunnelRules));
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    auto id =
        panel.store->admin().admin_server_pending("Bench", "bench", "join password", "admin password", false, now);
    if (!id || !panel.store->admin().admin_server_started(*id, kCtid, "10.0.9.9", "10.0.9.9", 8443, "", "", now)) {
      std::abort();
    }
    const TrafficMark before_publication(mock, relay);
    const Timed published = timed_run_blocking(panel, action_head(*id, "publish"), "{}");
    const ProviderTraffic publication = before_publication.since();
    if (status_of(panel) != "public" || mock.config()["ingress"].size() != kTunnelRules + 2) {
      std::abort();
    }
    const TrafficMark before_removal(mock, relay);
    const Timed destroyed = timed_run_blocking(panel, action_head(*id, "destroy"), R"({"confirm":"Bench"})");
    const ProviderTraffic removal = before_removal.since();
    if (status_of(panel) != "gone" || mock.config()["ingress"].size() != kTunnelRules + 1 || !mock.records().empty()) {
      std::abort();
    }
    count_traffic(st, "publish", published, publication);
    // The name comes off inside the destroy request; the gate then stays held for the destroy run.
    count_traffic(st, "remove", destroyed, removal);
  }
}
BENCHMARK(BM_PublicationWith1000Rules)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
