// The panel's container runs, in process, through its route table.
// - An output flood: the command writes 1 GiB on standard output and 1 GiB on standard error as fast as it
//   can, then a report. The peak resident memory the run adds, the rate the output was drained at, and
//   GET /api/admin/me every 10 ms during the run against the same when idle.
// - With fake-provision: a creation from the request to `ready`, a restart and a destroy.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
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
#include "state/server_state.h"
#include "store/admin.h"
#include "store/store.h"
#include "panel_bench_support.h"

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

// Runs `task` on a fresh context of two threads, as the server's runtime would.
void run_on_two_threads(asio::awaitable<void> task) {
  asio::io_context io(2);
  asio::co_spawn(io, std::move(task), asio::detached);
  std::thread other([&io] { io.run(); });
  io.run();
  other.join();
}

Panel make_panel(const std::string& command) {
  Config config = Config::defaults();
  config.hub.enabled = true;
  config.admin_web.enabled = true;
  config.admin_web.provision_cmd = command;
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

void BM_ProvisionOutputFlood(benchmark::State& st) {
  Panel panel = make_panel("true");
  const std::string flood = "head -c " + std::to_string(kFloodBytes) + " /dev/zero & head -c " +
                            std::to_string(kFloodBytes) + " /dev/zero >&2; wait; echo '{\"ok\":true,\"ctid\":5}'";
  for (auto _ : st) {
    std::vector<double> idle;
    std::vector<double> busy;
    std::atomic<bool> done{false};
    run_on_two_threads([&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(3));
      asio::co_spawn(co_await asio::this_coro::executor, probe_me(panel, done, idle), asio::detached);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      done = true;
    }());
    done = false;
    const std::size_t before = status_bytes("VmRSS:");
    reset_peak();
    double seconds = 0;
    run_on_two_threads([&]() -> asio::awaitable<void> {
      asio::co_spawn(co_await asio::this_coro::executor, probe_me(panel, done, busy), asio::detached);
      const auto start = Clock::now();
      auto ran = co_await panel.web->runner().run_stdout(flood, "{}");
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!ran || !ran->success) {
        std::abort();
      }
      done = true;
    }());
    st.counters["peak_growth_KiB"] = static_cast<double>(status_bytes("VmHWM:") - std::min(before, status_bytes("VmHWM:"))) / 1024;
    st.counters["drained_MiB_per_s"] = 2.0 * static_cast<double>(kFloodBytes) / (1 << 20) / seconds;
    st.counters["me_idle_p50_us"] = quantile(idle, 0.5);
    st.counters["me_idle_p99_us"] = quantile(idle, 0.99);
    st.counters["me_flood_p50_us"] = quantile(busy, 0.5);
    st.counters["me_flood_p99_us"] = quantile(busy, 0.99);
  }
}
BENCHMARK(BM_ProvisionOutputFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef HARBEK_FAKE_PROVISION_EXE
void BM_ProvisionFakeLifecycle(benchmark::State& st) {
  const auto state_dir = std::filesystem::temp_directory_path() / ("provision-bench-" + std::to_string(::getpid()));
  Panel panel = make_panel("'" + std::string(HARBEK_FAKE_PROVISION_EXE) + "' '" + state_dir.string() + "'");
  std::int64_t id = 0;
  for (auto _ : st) {
    const auto timed = [&](const std::string& head, const std::string& body) {
      const auto start = Clock::now();
      run_on_two_threads([&]() -> asio::awaitable<void> {
        auto answer = co_await ask(*panel.web, head, body, panel.cookie);
        if (answer.status != "200 OK") {
          std::abort();
        }
      }());
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    st.counters["create_to_ready_ms"] =
        timed("POST /api/admin/servers/provision HTTP/1.1\r\n", R"({"name":"Bench","subdomain":"bench"})");
    auto row = panel.store->admin().admin_servers();
    if (!row || row->empty() || row->back().status != "ready") {
      std::abort();
    }
    id = row->back().id;
    st.counters["restart_ms"] = timed("POST /api/admin/servers/" + std::to_string(id) + "/restart HTTP/1.1\r\n", "");
    st.counters["destroy_ms"] =
        timed("POST /api/admin/servers/" + std::to_string(id) + "/destroy HTTP/1.1\r\n", R"({"confirm":"Bench"})");
  }
  std::filesystem::remove_all(state_dir);
}
BENCHMARK(BM_ProvisionFakeLifecycle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
