// The panel managing a server, in process: the hub's panel is asked through its route table on one network
// thread, with the real Argon2id (64 MiB, 3 passes) behind its derivation gate; the managed server is a
// real server of this build on loopback over TLS, on a thread of its own, with a join and an admin password.
// - A 100 MiB answer to a probe, from a TLS answerer of ours in a child process, announced by its length
//   and not: the probe's result and the peak resident memory it adds to the hub.
// - One management read at a time: p50 and p99 end to end; the same read with its two derivations timed
//   (their share of the read), and with the derivations kept from the first read (the panel keeps none: this
//   is what keeping them would give).
// - Each of the nine kinds of change, three times: p50 of each, p50 and p99 of all.
// - Five reads at once, five rounds: the last to finish, and the hub's PING lateness meanwhile against the
//   same when idle.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/manage.h"
#include "loopback_bench_support.h"
#include "panel_bench_support.h"
#include "panel_route_support.h"
#include "runtime/blocking_pool.h"
#include "server/startup.h"
#include "state/server_state.h"
#include "store/admin.h"
#include "store/store.h"

namespace {

namespace asio = boost::asio;
namespace manage = harbek::server::admin_web::manage;
using harbek::bench::ask;
using harbek::bench::Child;
using harbek::bench::every;
using harbek::bench::make_panel;
using harbek::bench::Panel;
using harbek::bench::ping_once;
using harbek::bench::ping_session;
using harbek::bench::quantile;
using harbek::bench::reset_peak;
using harbek::bench::signed_in;
using harbek::bench::status_bytes;
using namespace harbek;
using namespace harbek::server;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kJoinWords = "managed join words";
constexpr std::string_view kAdminWords = "managed admin words";
constexpr std::uint64_t kHugeBody = std::uint64_t{100} << 20;
constexpr std::size_t kAtOnce = 5;

// CPU time of the calling thread: on the hub's network thread, the work the panel does there.
double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `task` to its end on a fresh context of one thread: the hub's network thread.
void on_hub(asio::awaitable<void> task) {
  asio::io_context io(1);
  asio::co_spawn(io, std::move(task), asio::detached);
  io.run();
}

Config managed_config() {
  Config config = Config::defaults();
  config.name = "Managed";
  config.bind = "127.0.0.1";
  config.control_port = 0;
  config.media_port = 0;
  if (!config.set_join_password(kJoinWords, admin_web::argon2_verifier) ||
      !config.set_admin_password(kAdminWords, admin_web::argon2_verifier)) {
    std::abort();
  }
  return config;
}

// A server of this build on 127.0.0.1 over TLS, with both passwords, run on a thread of its own.
class ManagedServer {
 public:
  std::uint16_t port() const { return server_.control_port(); }

 private:
  harbek::bench::ServerThread server_{managed_config()};
};

// The hub's panel with the managed server recorded by hand, both passwords set, and one read done.
struct Managing {
  ManagedServer managed;
  Panel panel = make_panel();
  std::string cookie = signed_in(panel);
  std::int64_t id = 0;

  Managing() {
    on_hub([this]() -> asio::awaitable<void> {
      auto added = co_await ask(
          *panel.web, "POST /api/admin/servers HTTP/1.1\r\nCookie: " + cookie + "\r\n",
          R"({"name":"Managed","host":"127.0.0.1","port":)" + std::to_string(managed.port()) + "}", "127.0.0.1");
      id = json::parse(added.body, nullptr, false).value("id", std::int64_t{0});
      auto set = co_await ask(*panel.web, "PATCH " + path("") + " HTTP/1.1\r\nCookie: " + cookie + "\r\n",
                              R"({"join_password":")" + std::string(kJoinWords) + R"(","admin_password":")" +
                                  std::string(kAdminWords) + R"("})",
                              "127.0.0.1");
      if (id == 0 || set.status != "200 OK") {
        std::abort();
      }
      co_await read();
    }());
  }

  std::string path(std::string_view rest) const {
    return "/api/admin/servers/" + std::to_string(id) + std::string(rest);
  }

  // One request through the route table; aborts unless it gave a snapshot.
  asio::awaitable<json> snapshot(std::string method, std::string rest, std::string body = {}) {
    auto answer = co_await ask(*panel.web, method + " " + path(rest) + " HTTP/1.1\r\nCookie: " + cookie + "\r\n",
                               std::move(body), "127.0.0.1");
    json got = json::parse(answer.body, nullptr, false);
    if (answer.status != "200 OK" || !got.is_object() || got.value("ok", false) != true) {
      std::abort();
    }
    co_return got;
  }
  asio::awaitable<void> read() { (void)co_await snapshot("GET", "/manage"); }

  AdminServerRow row() const {
    auto found = panel.store->admin().admin_server(id);
    if (!found || !*found) {
      std::abort();
    }
    return **found;
  }
};

// A derivation in the panel's turn, as the panel runs it, adding its time (the wait for the gate included) to
// `spent_ms`.
asio::awaitable<manage::Derivation> timed_turn(admin_web::AdminWeb& web, double& spent_ms, std::string what,
                                               std::string password, Salt salt) {
  const auto start = Clock::now();
  auto pass = co_await web.derivation_gate().enter();
  auto derived = co_await web.state().blocking_pool().run(
      [&] { return manage::derivation(web.derive(), what, password, salt); });
  spent_ms += ms_since(start);
  co_return derived;
}

// The `call`th derivation of a read, made in the panel's turn the first time and kept for every later read.
asio::awaitable<manage::Derivation> kept_turn(admin_web::AdminWeb& web, std::vector<manage::Derivation>& kept,
                                              std::size_t call, std::string what, std::string password, Salt salt) {
  if (call < kept.size()) {
    co_return kept[call];
  }
  auto pass = co_await web.derivation_gate().enter();
  kept.push_back(co_await web.state().blocking_pool().run(
      [&] { return manage::derivation(web.derive(), what, password, salt); }));
  co_return kept.back();
}

asio::awaitable<void> direct_read(Managing& m, const AdminServerRow& row, manage::RunDerivation derive) {
  auto read = co_await manage::read(row, m.panel.web->identity(), {}, std::move(derive));
  if (!read) {
    std::abort();
  }
}

void BM_ProbeOfHundredMiBBody(benchmark::State& st) {
  // The answerer forks before the hub starts any thread.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    std::abort();
  }
  const std::uint16_t port = ntohs(at.sin_port);
  SSL_CTX* ctx = harbek::bench::tls_config()->native_handle();
  constexpr int kRounds = 3;
  // Each answer: the head, then as much of 100 MiB as the probe takes; the bytes sent go to the parent.
  const Child answerer = Child::start([listener, ctx](int ready, int) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<char> chunk(64 * 1024, 'x');
    for (int i = 0; i < 2 * kRounds; ++i) {
      const int fd = ::accept(listener, nullptr, nullptr);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        ::_exit(3);
      }
      std::string head;
      char c = 0;
      while (!head.ends_with("\r\n\r\n") && SSL_read(ssl, &c, 1) == 1) {
        head += c;
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
                                 (i % 2 == 0 ? "Content-Length: " + std::to_string(kHugeBody) + "\r\n" : "") +
                                 "Connection: close\r\n\r\n";
      std::uint64_t sent = 0;
      if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) > 0) {
        while (sent < kHugeBody && SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) > 0) {
          sent += chunk.size();
        }
      }
      SSL_free(ssl);
      ::close(fd);
      if (::write(ready, &sent, sizeof sent) != sizeof sent) {
        ::_exit(4);
      }
    }
  });
  ::close(listener);
  Panel panel = make_panel();
  const std::string cookie = signed_in(panel);
  for (auto _ : st) {
    for (int i = 0; i < 2 * kRounds; ++i) {
      const std::string mode = i % 2 == 0 ? "announced" : "unannounced";
      json result;
      const std::size_t before = status_bytes("VmRSS:");
      reset_peak();
      const auto start = Clock::now();
      on_hub([&]() -> asio::awaitable<void> {
        auto answer = co_await ask(*panel.web, "POST /api/admin/servers/probe HTTP/1.1\r\nCookie: " + cookie + "\r\n",
                                   R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}", "127.0.0.1");
        result = json::parse(answer.body, nullptr, false);
      }());
      const double took_ms = ms_since(start);
      const double added_mib = static_cast<double>(status_bytes("VmHWM:") - before) / (1024.0 * 1024.0);
      std::uint64_t sent = 0;
      if (::read(answerer.ready, &sent, sizeof sent) != sizeof sent ||
          !result.value("detail", std::string()).starts_with("the response body could not be read")) {
        std::abort();
      }
      if (i < 2) {
        st.counters[mode + "_first_peak_rss_added_mib"] = added_mib;
        st.counters[mode + "_probe_ms"] = took_ms;
        st.counters[mode + "_body_sent_mib"] = static_cast<double>(sent) / (1024.0 * 1024.0);
        st.SetLabel(result.value("detail", std::string()));
      }
      auto& most = st.counters[mode + "_max_peak_rss_added_mib"];
      most = std::max<double>(most, added_mib);
    }
  }
  answerer.finish();
}
BENCHMARK(BM_ProbeOfHundredMiBBody)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ManageRead(benchmark::State& st) {
  Managing m;
  const AdminServerRow row = m.row();
  for (auto _ : st) {
    std::vector<double> route_ms;
    std::vector<double> timed_ms;
    std::vector<double> derivations_ms;
    std::vector<double> kept_ms;
    on_hub([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 30; ++i) {
        const auto start = Clock::now();
        co_await m.read();
        route_ms.push_back(ms_since(start));
      }
      admin_web::AdminWeb& web = *m.panel.web;
      for (int i = 0; i < 15; ++i) {
        double spent = 0;
        const auto start = Clock::now();
        co_await direct_read(m, row, [&web, &spent](std::string what, std::string password, Salt salt) {
          return timed_turn(web, spent, std::move(what), std::move(password), salt);
        });
        timed_ms.push_back(ms_since(start));
        derivations_ms.push_back(spent);
      }
      std::vector<manage::Derivation> kept;
      for (int i = 0; i < 31; ++i) {
        std::size_t call = 0;
        const auto start = Clock::now();
        co_await direct_read(m, row, [&web, &kept, &call](std::string what, std::string password, Salt salt) {
          return kept_turn(web, kept, call++, std::move(what), std::move(password), salt);
        });
        if (i > 0) {
          kept_ms.push_back(ms_since(start));
        }
      }
    }());
    st.counters["read_p50_ms"] = quantile(route_ms, 0.5);
    st.counters["read_p99_ms"] = quantile(route_ms, 0.99);
    st.counters["timed_read_p50_ms"] = quantile(timed_ms, 0.5);
    st.counters["derivations_p50_ms"] = quantile(derivations_ms, 0.5);
    double share = 0;
    for (std::size_t i = 0; i < timed_ms.size(); ++i) {
      share += derivations_ms[i] / timed_ms[i];
    }
    st.counters["derivation_share_pct"] = 100 * share / static_cast<double>(timed_ms.size());
    st.counters["kept_read_p50_ms"] = quantile(kept_ms, 0.5);
    st.counters["kept_read_p99_ms"] = quantile(kept_ms, 0.99);
  }
}
BENCHMARK(BM_ManageRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The id of the entry of `list` whose `key` is `value`.
std::string id_in(const json& list, const char* key, const std::string& value) {
  for (const json& entry : list) {
    if (entry.value(key, std::string()) == value) {
      return std::to_string(entry.at("id").get<std::uint64_t>());
    }
  }
  std::abort();
}

// One change through the route table, its time noted under `kind`.
asio::awaitable<json> timed_write(Managing& m, std::map<std::string, std::vector<double>>& took_ms, std::string kind,
                                  std::string method, std::string rest, std::string body) {
  const auto start = Clock::now();
  json got = co_await m.snapshot(std::move(method), std::move(rest), std::move(body));
  took_ms[kind].push_back(ms_since(start));
  co_return got;
}

// The nine kinds of change in an order that leaves the managed server as it was, three times over.
void BM_ManageWrites(benchmark::State& st) {
  Managing m;
  for (auto _ : st) {
    std::map<std::string, std::vector<double>> took_ms;
    on_hub([&]() -> asio::awaitable<void> {
      for (int round = 0; round < 3; ++round) {
        const json made =
            co_await timed_write(m, took_ms, "channel_create", "POST", "/channels", R"({"name":"bench","kind":0})");
        const std::string channel = "/channels/" + id_in(made.at("channels"), "name", "bench");
        (void)co_await timed_write(m, took_ms, "channel_update", "PATCH", channel, R"({"name":"bench two"})");
        (void)co_await timed_write(m, took_ms, "channel_delete", "DELETE", channel, "");
        const json role_made =
            co_await timed_write(m, took_ms, "role_create", "POST", "/roles", R"({"name":"crew","perms":3})");
        const std::string role = "/roles/" + id_in(role_made.at("roles"), "name", "crew");
        const json updated = co_await timed_write(m, took_ms, "role_update", "PATCH", role, R"({"colour":5})");
        json order = json::array();
        for (const json& r : updated.at("roles")) {
          if (!r.at("builtin").get<bool>()) {
            order.push_back(r.at("id"));
          }
        }
        // Named first: g++ 12 cannot hold a braced json inside a co_await expression.
        const std::string order_body = json{{"roles", order}}.dump();
        (void)co_await timed_write(m, took_ms, "role_reorder", "POST", "/roles/order", order_body);
        (void)co_await timed_write(m, took_ms, "role_delete", "DELETE", role, "");
        const std::string label = "bench " + std::to_string(round);
        const std::string invite_body = json{{"label", label}}.dump();
        const json invited = co_await timed_write(m, took_ms, "invite_create", "POST", "/invites", invite_body);
        (void)co_await timed_write(m, took_ms, "invite_revoke", "DELETE",
                                   "/invites/" + id_in(invited.at("invites"), "label", label), "");
      }
    }());
    for (const auto& [kind, ms] : took_ms) {
      st.counters[kind + "_p50_ms"] = quantile(ms, 0.5);
    }
    std::vector<double> all_ms;
    for (const auto& [kind, ms] : took_ms) {
      all_ms.insert(all_ms.end(), ms.begin(), ms.end());
    }
    st.counters["write_p50_ms"] = quantile(all_ms, 0.5);
    st.counters["write_p99_ms"] = quantile(all_ms, 0.99);
  }
}
BENCHMARK(BM_ManageWrites)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rounds of three idle seconds, then five reads at once; the PING samples of all rounds pooled.
void BM_ManageFiveReadsAtOnce(benchmark::State& st) {
  constexpr int kRounds = 5;
  Managing m;
  auto session = ping_session(*m.panel.state, 1);
  for (auto _ : st) {
    std::vector<double> idle_us;
    std::vector<double> busy_us;
    std::vector<double> last_ms;
    std::vector<double> ratios;
    double busy_cpu_ms = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<double> round_idle_us;
      std::vector<double> round_busy_us;
      std::size_t finished = 0;
      std::atomic<bool> idle_done{false};
      std::atomic<bool> done{false};
      // Here, not in the coroutine below, which ends once it has started the reads.
      Clock::time_point start;
      double cpu_at_start = 0;
      // What the PINGs alone cost the thread, taken out of the reads' share.
      double idle_cpu_per_ms = 0;
      on_hub([&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        const double idle_cpu_start = thread_cpu_ms();
        const auto idle_start = Clock::now();
        asio::co_spawn(executor,
                       every(std::chrono::milliseconds(5), idle_done, round_idle_us,
                             [&] { return ping_once(*m.panel.state, session); }),
                       asio::detached);
        asio::steady_timer pause(executor, std::chrono::seconds(3));
        (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        idle_done = true;
        idle_cpu_per_ms = (thread_cpu_ms() - idle_cpu_start) / ms_since(idle_start);
        asio::co_spawn(executor,
                       every(std::chrono::milliseconds(5), done, round_busy_us,
                             [&] { return ping_once(*m.panel.state, session); }),
                       asio::detached);
        start = Clock::now();
        cpu_at_start = thread_cpu_ms();
        for (std::size_t i = 0; i < kAtOnce; ++i) {
          asio::co_spawn(
              executor,
              [&]() -> asio::awaitable<void> {
                co_await m.read();
                if (++finished == kAtOnce) {
                  last_ms.push_back(ms_since(start));
                  busy_cpu_ms += thread_cpu_ms() - cpu_at_start - idle_cpu_per_ms * last_ms.back();
                  done = true;
                }
              },
              asio::detached);
        }
      }());
      ratios.push_back(quantile(round_busy_us, 0.99) / quantile(round_idle_us, 0.99));
      idle_us.insert(idle_us.end(), round_idle_us.begin(), round_idle_us.end());
      busy_us.insert(busy_us.end(), round_busy_us.begin(), round_busy_us.end());
    }
    st.counters["last_read_max_ms"] = *std::max_element(last_ms.begin(), last_ms.end());
    st.counters["last_read_min_ms"] = *std::min_element(last_ms.begin(), last_ms.end());
    st.counters["idle_ping_p99_us"] = quantile(idle_us, 0.99);
    st.counters["busy_ping_p99_us"] = quantile(busy_us, 0.99);
    st.counters["busy_ping_p50_us"] = quantile(busy_us, 0.5);
    st.counters["idle_ping_p50_us"] = quantile(idle_us, 0.5);
    st.counters["round_ratio_median"] = quantile(ratios, 0.5);
    st.counters["round_ratio_max"] = quantile(ratios, 1.0);
    st.counters["network_thread_cpu_ms_per_read"] = busy_cpu_ms / (kRounds * static_cast<double>(kAtOnce));
  }
}
BENCHMARK(BM_ManageFiveReadsAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
