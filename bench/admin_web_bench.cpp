// The admin panel under load, in process: requests go through the panel's route table on one network
// thread, with the real Argon2id (64 MiB, 3 passes) behind the panel's one derivation gate.
// - One login end to end, and its derivation alone.
// - Ten logins at once from ten addresses: the first and the last to finish, the peak resident memory the
//   burst adds, GET /me every 10 ms and a control frame (PING) every 5 ms meanwhile against the same when
//   idle, and invite joins (each an Argon2id of its own on the same blocking pool) with and without it.
// - The overview with 1,000 connected, identified users, and the PING latency while overviews loop.
// - GET /api/admin/users?limit=200 over 10,000 and 100,000 users (each with a login) and 1,000 sessions,
//   with an empty search and one that matches 1%: the listing as served (one store trip, one session
//   snapshot) against a listing made one ban read and one session snapshot per row, which answers the
//   same; the store trips of each and the PING latency while listings loop, against idle.
// - Ten users created at once with a password: each creation's time, the peak resident memory they add
//   and the PING latency meanwhile.
// - DELETE of a user holding 100,000 messages in a file store: the request, the erasure transaction alone,
//   and the PING latency during each.
// - GET /api/admin/bans with 10,000 bans: its time, its size and the PING latency while it loops.
// Where the PING latency is measured under load, the network thread's CPU time per request is reported
// beside it: on a loaded machine the idle p99 is mostly the machine's.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/routes.h"
#include "admin_web/users.h"
#include "crypto.h"
#include "frame/frame.h"
#include "handlers/handshake.h"
#include "handlers/session_frames.h"
#include "limits/limits.h"
#include "net/request.h"
#include "people/invites.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/accounts.h"
#include "store/admin.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/erasure.h"
#include "store/messages.h"
#include "store/moderation.h"
#include "store/invites.h"
#include "store/store.h"
#include "store/users.h"
#include "panel_bench_support.h"
#include "panel_route_support.h"

namespace {

namespace asio = boost::asio;
using harbek::bench::ask;
using harbek::bench::cookie_of;
using harbek::bench::every;
using harbek::bench::login_body;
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
using Clock = std::chrono::steady_clock;
using harbek::bench::kPanelPassword;
constexpr int kBurst = 10;
constexpr int kJoins = 6;

// Invite joins run beside the panel's own derivations.
void with_joins(Config& config) { config.join.enabled = true; }

std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Ends the run, saying why.
[[noreturn]] void failed(std::string_view what) {
  std::cerr << what << "\n";
  std::abort();
}

// A user of a fresh random identity, or the end of the run.
UserRecord registered(Store& store, const std::string& name, std::uint64_t limit) {
  std::array<std::uint8_t, 32> key{};
  randombytes_buf(key.data(), key.size());
  auto user = store.users().register_user(key, key, name, limit, 1);
  if (!user) {
    failed("a user could not be registered");
  }
  return *user;
}

// Runs `fill` on the panel's store in one transaction, or ends the run.
template <class Fill>
void filled(Panel& panel, Fill fill) {
  if (auto r = panel.store->transaction(fill); !r) {
    failed(r.error().report());
  }
}

void BM_PanelLoginAndDerivation(benchmark::State& st) {
  Panel panel = make_panel(with_joins);
  Salt salt{};
  for (auto _ : st) {
    const auto derive_start = Clock::now();
    benchmark::DoNotOptimize(admin_web::argon2_verifier(kPanelPassword, salt));
    st.counters["derivation_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - derive_start).count();
    asio::io_context io(1);
    const auto login_start = Clock::now();
    double login_ms = 0;
    auto one = [&]() -> asio::awaitable<void> {
      auto answer = co_await ask(*panel.web, "POST /api/admin/login HTTP/1.1\r\n", login_body(), "127.0.0.1");
      if (answer.status != "200 OK") {
        std::abort();
      }
      login_ms = std::chrono::duration<double, std::milli>(Clock::now() - login_start).count();
    };
    asio::co_spawn(io, one(), asio::detached);
    io.run();
    st.counters["login_ms"] = login_ms;
  }
}
BENCHMARK(BM_PanelLoginAndDerivation)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One invite join whose proof is wrong: it costs the same derivation as a right one.
asio::awaitable<void> invite_join(Panel& panel, invites::Token token, std::uint64_t id, std::atomic<int>& joined,
                                  Clock::time_point& joins_done) {
  auto session = std::make_shared<Session>(id, PeerAddress{"127.0.0.1", 1}, panel.state->clock());
  session->with([](SessionState& s) {
    s.phase = Phase::Greeted;
    randombytes_buf(s.salt.data(), s.salt.size());
    randombytes_buf(s.nonce.data(), s.nonce.size());
  });
  const core::JoinAuth frame{.proof = core::Bytes32{}, .invite = token};
  (void)co_await handle_join_auth(*panel.state, session, frame);
  if (++joined == kJoins) {
    joins_done = Clock::now();
  }
}

asio::awaitable<void> burst_login(Panel& panel, std::string ip, Clock::time_point start, std::vector<double>& login_ms,
                                  std::atomic<int>& logins_left) {
  auto answer = co_await ask(*panel.web, "POST /api/admin/login HTTP/1.1\r\n", login_body(), std::move(ip));
  if (answer.status != "200 OK") {
    std::abort();
  }
  login_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  --logins_left;
}

// The probes of one phase: GET /me, PING and (when `joins`) invite joins, with or without the login burst.
void run_phase(benchmark::State& st, Panel& panel, const std::string& cookie, bool burst, const std::string& tag,
               bool joins = true) {
  const int joins_wanted = joins ? kJoins : 0;
  asio::io_context io(1);
  std::atomic<bool> done{false};
  std::vector<double> me_us;
  std::vector<double> ping_us;
  std::vector<double> login_ms;
  std::atomic<int> joined{0};
  std::atomic<int> logins_left{burst ? kBurst : 0};
  Clock::time_point joins_done;

  std::vector<invites::Token> tokens(static_cast<std::size_t>(joins_wanted));
  for (auto& token : tokens) {
    randombytes_buf(token.data(), token.size());
    if (!panel.store->invites().create_invite(0, "bench", invites::token_hash(token), unix_ms(), unix_ms() + 3600000,
                                              1)) {
      std::abort();
    }
  }
  const auto start = Clock::now();
  for (int i = 0; i < joins_wanted; ++i) {
    asio::co_spawn(io, invite_join(panel, tokens[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(5000 + i),
                                   joined, joins_done),
                   asio::detached);
  }
  for (int i = 0; i < (burst ? kBurst : 0); ++i) {
    asio::co_spawn(io, burst_login(panel, "127.0.0." + std::to_string(2 + i), start, login_ms, logins_left),
                   asio::detached);
  }
  auto session = ping_session(*panel.state, 1);
  asio::co_spawn(io,
                 every(std::chrono::milliseconds(10), done, me_us,
                       [&]() -> asio::awaitable<void> {
                         auto answer = co_await ask(*panel.web, "GET /api/admin/me HTTP/1.1\r\nCookie: " + cookie + "\r\n",
                                                    "", "127.0.0.1");
                         if (answer.status != "200 OK") {
                           std::abort();
                         }
                       }),
                 asio::detached);
  asio::co_spawn(io, every(std::chrono::milliseconds(5), done, ping_us, [&] { return ping_once(*panel.state, session); }),
                 asio::detached);
  auto watch = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (logins_left > 0 || joined < joins_wanted) {
      timer.expires_after(std::chrono::milliseconds(20));
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    done = true;
  };
  asio::co_spawn(io, watch(), asio::detached);
  io.run();
  st.counters[tag + "_me_p99_us"] = quantile(me_us, 0.99);
  st.counters[tag + "_me_p50_us"] = quantile(me_us, 0.5);
  st.counters[tag + "_ping_p99_us"] = quantile(ping_us, 0.99);
  st.counters[tag + "_ping_p50_us"] = quantile(ping_us, 0.5);
  if (joins) {
    st.counters[tag + "_joins_per_s"] = kJoins / std::chrono::duration<double>(joins_done - start).count();
  }
  if (burst) {
    std::sort(login_ms.begin(), login_ms.end());
    st.counters["burst_first_login_ms"] = login_ms.front();
    st.counters["burst_last_login_ms"] = login_ms.back();
  }
}

void BM_PanelLoginBurst(benchmark::State& st) {
  Panel panel = make_panel(with_joins);
  const std::string cookie = signed_in(panel);
  for (auto _ : st) {
    run_phase(st, panel, cookie, false, "idle");
    const std::size_t before = status_bytes("VmRSS:");
    reset_peak();
    run_phase(st, panel, cookie, true, "burst");
    st.counters["burst_peak_rss_added_mib"] =
        static_cast<double>(status_bytes("VmHWM:") - before) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_PanelLoginBurst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same burst with nothing else on the blocking pool: the memory the panel's own derivations add.
void BM_PanelLoginBurstAlone(benchmark::State& st) {
  Panel panel = make_panel(with_joins);
  const std::string cookie = signed_in(panel);
  for (auto _ : st) {
    const std::size_t before = status_bytes("VmRSS:");
    reset_peak();
    run_phase(st, panel, cookie, true, "alone", false);
    st.counters["alone_peak_rss_added_mib"] =
        static_cast<double>(status_bytes("VmHWM:") - before) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_PanelLoginBurstAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PanelOverviewOf1000Online(benchmark::State& st) {
  Panel panel = make_panel(with_joins);
  std::vector<std::shared_ptr<Session>> sessions;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    auto session = ping_session(*panel.state, registered(*panel.store, "user " + std::to_string(i), 100000).id);
    panel.state->add_session(session);
    sessions.push_back(session);
  }
  std::string cookie;
  asio::io_context io(1);
  std::vector<double> overview_us;
  std::vector<double> idle_ping_us;
  std::vector<double> busy_ping_us;
  auto session = ping_session(*panel.state, 1);
  std::atomic<bool> idle_done{false};
  auto run = [&]() -> asio::awaitable<void> {
    cookie = cookie_of(co_await ask(*panel.web, "POST /api/admin/login HTTP/1.1\r\n", login_body(), "127.0.0.1"));
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1));
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    idle_done = true;
  };
  asio::co_spawn(io, run(), asio::detached);
  asio::co_spawn(io, every(std::chrono::milliseconds(5), idle_done, idle_ping_us,
                           [&] { return ping_once(*panel.state, session); }),
                 asio::detached);
  io.run();
  for (auto _ : st) {
    asio::io_context busy(1);
    std::atomic<bool> done{false};
    auto loop = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        const auto t0 = Clock::now();
        auto answer = co_await ask(*panel.web, "GET /api/admin/overview HTTP/1.1\r\nCookie: " + cookie + "\r\n", "",
                                   "127.0.0.1");
        if (answer.status != "200 OK" || answer.body.size() < 1000 * 60) {
          std::abort();
        }
        overview_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      done = true;
    };
    asio::co_spawn(busy, loop(), asio::detached);
    asio::co_spawn(busy, every(std::chrono::milliseconds(5), done, busy_ping_us,
                               [&] { return ping_once(*panel.state, session); }),
                   asio::detached);
    busy.run();
  }
  st.counters["overview_p50_ms"] = quantile(overview_us, 0.5) / 1000;
  st.counters["overview_p99_ms"] = quantile(overview_us, 0.99) / 1000;
  st.counters["idle_ping_p99_us"] = quantile(idle_ping_us, 0.99);
  st.counters["busy_ping_p99_us"] = quantile(busy_ping_us, 0.99);
}
BENCHMARK(BM_PanelOverviewOf1000Online)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a control client sees while the panel works: PING every 5 ms for two seconds with nothing else
// running, then again while `work` runs back to back, at least `times` times and for at least `busy_for`.
struct Loaded {
  std::vector<double> work_ms;
  std::vector<double> idle_ping_us;
  std::vector<double> busy_ping_us;
  // Store trips per run of `work`.
  double trips = 0;
  // CPU time of the network thread per run of `work`, beyond what the PINGs took while idle.
  double network_cpu_ms = 0;
};

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

template <class Work>
Loaded under_load(Panel& panel, const std::shared_ptr<Session>& session, Work work, int times,
                  std::chrono::milliseconds busy_for) {
  Loaded out;
  asio::io_context io(1);
  std::atomic<bool> idle_done{false};
  std::atomic<bool> done{false};
  auto ping = [&] { return ping_once(*panel.state, session); };
  auto run = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, every(std::chrono::milliseconds(5), idle_done, out.idle_ping_us, ping), asio::detached);
    const double idle_cpu_before = thread_cpu_ms();
    const auto idle_start = Clock::now();
    asio::steady_timer pause(executor, std::chrono::seconds(2));
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    const double idle_cpu_per_ms = (thread_cpu_ms() - idle_cpu_before) /
                                   std::chrono::duration<double, std::milli>(Clock::now() - idle_start).count();
    idle_done = true;
    // Lets the idle prober's last round finish before any work starts.
    pause.expires_after(std::chrono::milliseconds(20));
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    asio::co_spawn(executor, every(std::chrono::milliseconds(5), done, out.busy_ping_us, ping), asio::detached);
    const std::uint64_t trips_before = panel.state->db().trips();
    const double cpu_before = thread_cpu_ms();
    const auto start = Clock::now();
    int runs = 0;
    while (runs < times || Clock::now() - start < busy_for) {
      const auto t0 = Clock::now();
      co_await work();
      out.work_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ++runs;
    }
    out.trips = static_cast<double>(panel.state->db().trips() - trips_before) / runs;
    const double busy_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    out.network_cpu_ms = (thread_cpu_ms() - cpu_before - idle_cpu_per_ms * busy_ms) / runs;
    done = true;
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  return out;
}

// Ends the run, saying why: an answer other than the one measured.
[[noreturn]] void refused(std::string_view what, const admin_web::Response& r) {
  failed(std::string(what) + ": " + std::string(r.status) + " " + std::string(r.body.begin(), r.body.end()));
}

nlohmann::json body_json(const admin_web::Response& r) { return nlohmann::json::parse(r.body.begin(), r.body.end()); }

void record_pings(benchmark::State& st, const std::string& tag, const Loaded& loaded) {
  st.counters[tag + "_idle_ping_p50_us"] = quantile(loaded.idle_ping_us, 0.5);
  st.counters[tag + "_idle_ping_p99_us"] = quantile(loaded.idle_ping_us, 0.99);
  st.counters[tag + "_busy_ping_p50_us"] = quantile(loaded.busy_ping_us, 0.5);
  st.counters[tag + "_busy_ping_p99_us"] = quantile(loaded.busy_ping_us, 0.99);
}

void record(benchmark::State& st, const std::string& tag, const Loaded& loaded) {
  st.counters[tag + "_ms_p50"] = quantile(loaded.work_ms, 0.5);
  st.counters[tag + "_ms_p99"] = quantile(loaded.work_ms, 0.99);
  st.counters[tag + "_trips"] = loaded.trips;
  st.counters[tag + "_network_cpu_ms"] = loaded.network_cpu_ms;
  record_pings(st, tag, loaded);
}

// The listing as the panel first read it: every login name, then a ban read and a session snapshot for
// each user of the page, one store trip each; the answer is the served one.
asio::awaitable<nlohmann::json> listing_row_by_row(ServerState& state, std::string query) {
  auto read_page = [query](Store& store) { return store.admin().admin_user_page(query, 200, 0); };
  auto page = co_await state.db().run(std::move(read_page));
  auto read_names = [](Store& store) { return store.admin().admin_usernames(); };
  auto names = co_await state.db().run(std::move(read_names));
  if (!page || !names) {
    std::abort();
  }
  nlohmann::json users = nlohmann::json::array();
  for (const UserRecord& user : page->first) {
    auto read_ban = [id = user.id, now = unix_ms()](Store& store) { return store.moderation().active_ban(id, now); };
    auto ban = co_await state.db().run(std::move(read_ban));
    const bool online = !state.sessions().of(user.id).empty();
    const auto name = names->find(user.id);
    users.push_back(nlohmann::json{
        {"banned", ban && ban->has_value()},
        {"created_at", user.created_at},
        {"display_name", user.display_name},
        {"id", user.id},
        {"last_seen", user.last_seen},
        {"nickname", user.nickname ? nlohmann::json(*user.nickname) : nlohmann::json(nullptr)},
        {"online", online},
        {"role", user.role},
        {"role_name", core::limits::role::name(user.role)},
        {"username", name != names->end() ? nlohmann::json(name->second) : nlohmann::json(nullptr)}});
  }
  co_return nlohmann::json{
      {"limit", 200}, {"offset", 0}, {"ok", true}, {"total", page->second}, {"users", std::move(users)}};
}

asio::awaitable<admin_web::Response> served_listing(Panel& panel, const std::string& cookie, const std::string& query) {
  auto answer = co_await ask(
      *panel.web, "GET /api/admin/users?limit=200&q=" + query + " HTTP/1.1\r\nCookie: " + cookie + "\r\n", "",
      "127.0.0.1");
  if (answer.status != "200 OK") {
    refused("listing", answer);
  }
  co_return answer;
}

void BM_PanelUserListing(benchmark::State& st) {
  const auto users = static_cast<std::uint32_t>(st.range(0));
  Panel panel = make_panel(with_joins);
  filled(panel, [users](Store& store) -> Result<void> {
    for (std::uint32_t i = 0; i < users; ++i) {
      const auto user = registered(store, (i % 100 == 7 ? "Maxine " : "user ") + std::to_string(i), users + 1);
      if (!store.accounts().put_account(user.id, "login" + std::to_string(i), std::vector<std::uint8_t>(16),
                                        std::vector<std::uint8_t>(64), 1)) {
        std::abort();
      }
      if (i % 50 == 0 && !store.moderation().ban_user(user.id, std::nullopt, 0, 0, 1)) {
        std::abort();
      }
    }
    return {};
  });
  // The first 1,000 users are connected, so the first page of the empty search is online throughout.
  for (std::uint32_t id = 1; id <= 1000; ++id) {
    panel.state->add_session(ping_session(*panel.state, id));
  }
  auto session = ping_session(*panel.state, 1);
  const std::string cookie = signed_in(panel);
  for (const std::string& query : {std::string(), std::string("maxine")}) {
    // Both shapes must give the same answer for the comparison to hold.
    nlohmann::json served;
    nlohmann::json baseline;
    asio::io_context io(1);
    auto both = [&]() -> asio::awaitable<void> {
      served = body_json(co_await served_listing(panel, cookie, query));
      baseline = co_await listing_row_by_row(*panel.state, query);
    };
    asio::co_spawn(io, both(), asio::detached);
    io.run();
    if (served != baseline) {
      std::cerr << "the two listings differ:\n" << served.dump() << "\n" << baseline.dump() << "\n";
      std::abort();
    }
    st.counters[(query.empty() ? "all" : "1pct") + std::string("_rows")] = static_cast<double>(served["users"].size());
    st.counters[(query.empty() ? "all" : "1pct") + std::string("_total")] = served["total"].get<double>();
  }
  for (auto _ : st) {
    for (const std::string& query : {std::string(), std::string("maxine")}) {
      const std::string tag = query.empty() ? "all" : "1pct";
      record(st, tag + "_served", under_load(panel, session, [&]() -> asio::awaitable<void> {
               benchmark::DoNotOptimize(co_await served_listing(panel, cookie, query));
             }, 20, std::chrono::seconds(2)));
      record(st, tag + "_row_by_row", under_load(panel, session, [&]() -> asio::awaitable<void> {
               benchmark::DoNotOptimize(co_await listing_row_by_row(*panel.state, query));
             }, 20, std::chrono::seconds(2)));
    }
  }
}
BENCHMARK(BM_PanelUserListing)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PanelCreateTenWithPasswords(benchmark::State& st) {
  Panel panel = make_panel(with_joins);
  auto session = ping_session(*panel.state, 1);
  const std::string cookie = signed_in(panel);
  for (auto _ : st) {
    std::vector<double> made_ms;
    std::size_t before = 0;
    int batch = 0;
    auto create = [&](std::string tag, Clock::time_point start, int& left,
                      asio::steady_timer& all_made) -> asio::awaitable<void> {
      const std::string body = R"({"display_name":"Bench )" + tag + R"(","username":"bench)" + tag +
                               R"(","password":"bench password"})";
      auto answer =
          co_await ask(*panel.web, "POST /api/admin/users HTTP/1.1\r\nCookie: " + cookie + "\r\n", body, "127.0.0.1");
      // A refused login name still answers 200, with `ok` false.
      if (answer.status != "200 OK" || body_json(answer).value("ok", false) != true) {
        refused("creation", answer);
      }
      made_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (--left == 0) {
        all_made.cancel();
      }
    };
    const Loaded loaded = under_load(panel, session, [&]() -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      before = status_bytes("VmRSS:");
      reset_peak();
      const auto start = Clock::now();
      int left = kBurst;
      asio::steady_timer all_made(executor, Clock::time_point::max());
      for (int i = 0; i < kBurst; ++i) {
        asio::co_spawn(executor, create(std::to_string(batch) + "n" + std::to_string(i), start, left, all_made),
                       asio::detached);
      }
      (void)co_await all_made.async_wait(asio::as_tuple(asio::use_awaitable));
      ++batch;
    }, 1, std::chrono::milliseconds(0));
    std::sort(made_ms.begin(), made_ms.end());
    for (std::size_t i = 0; i < made_ms.size(); ++i) {
      st.counters["created_" + std::to_string(i + 1) + "_ms"] = made_ms[i];
    }
    st.counters["peak_rss_added_mib"] = static_cast<double>(status_bytes("VmHWM:") - before) / (1024.0 * 1024.0);
    st.counters["create_network_cpu_ms"] = loaded.network_cpu_ms;
    record_pings(st, "create", loaded);
  }
}
BENCHMARK(BM_PanelCreateTenWithPasswords)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A store in a file of its own, as a hub keeps it, removed with the fixture.
struct FileStore {
  std::filesystem::path dir;
  std::shared_ptr<Store> store;

  FileStore() {
    dir = std::filesystem::temp_directory_path() / ("harbek-panel-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = Store::open(dir / "harbek.db", kChannelCap);
    if (!opened) {
      std::abort();
    }
    store = *opened;
  }
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;
  ~FileStore() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
  static constexpr std::uint64_t kChannelCap = 5000;
};

// Two users each holding 100,000 messages, 5,000 in each of 20 channels of their own, and 1,000 other
// users. One is deleted through the panel; the other's erasure transaction runs alone.
void BM_PanelDeleteUserOf100kMessages(benchmark::State& st) {
  constexpr int kMessagesEach = 100'000;
  constexpr int kChannelsEach = kMessagesEach / static_cast<int>(FileStore::kChannelCap);
  FileStore file;
  Panel panel = make_panel(with_joins, file.store);
  std::array<std::uint32_t, 2> victims{};
  filled(panel, [&](Store& store) -> Result<void> {
    // The first users registered are not the ones deleted: the first holds the top tier.
    for (int i = 0; i < 1002; ++i) {
      const auto user = registered(store, "user " + std::to_string(i), 2000);
      if (i >= 1000) {
        victims[static_cast<std::size_t>(i - 1000)] = user.id;
      }
    }
    const std::vector<std::uint8_t> ct(200, 0x5a);
    const std::array<std::uint8_t, 64> sig{};
    std::uint64_t next_id = 0;
    for (std::size_t v = 0; v < victims.size(); ++v) {
      for (int c = 0; c < kChannelsEach; ++c) {
        auto channel = store.channels().create_channel(0, "room " + std::to_string(v) + "-" + std::to_string(c), 0,
                                                       static_cast<std::uint64_t>(c), 1, 1000, 1);
        if (!channel) {
          failed("a channel could not be created");
        }
        for (std::uint64_t m = 0; m < FileStore::kChannelCap; ++m) {
          Id16 id{};
          ++next_id;
          std::memcpy(id.data(), &next_id, sizeof next_id);
          if (auto sent = store.messages().append_message(*channel, id, victims[v], ct, sig, next_id, 0, std::nullopt);
              !sent) {
            failed(sent.error().report());
          }
        }
      }
    }
    return {};
  });
  auto session = ping_session(*panel.state, 3);
  const std::string cookie = signed_in(panel);
  for (auto _ : st) {
    const Loaded served = under_load(panel, session, [&]() -> asio::awaitable<void> {
      auto answer = co_await ask(*panel.web,
                                 "DELETE /api/admin/users/" + std::to_string(victims[0]) + " HTTP/1.1\r\nCookie: " +
                                     cookie + "\r\n",
                                 "", "127.0.0.1");
      if (answer.status != "200 OK") {
        refused("deletion", answer);
      }
      st.counters["delete_removed_rows"] = body_json(answer)["removed_rows"].get<double>();
    }, 1, std::chrono::milliseconds(0));
    st.counters["delete_request_ms"] = served.work_ms.front();
    st.counters["delete_trips"] = served.trips;
    st.counters["delete_network_cpu_ms"] = served.network_cpu_ms;
    record_pings(st, "delete", served);
    st.counters["delete_busy_ping_samples"] = static_cast<double>(served.busy_ping_us.size());
    const Loaded alone = under_load(panel, session, [&]() -> asio::awaitable<void> {
      auto erase = [user = victims[1]](Store& store) { return store.erasure().delete_user_data(user); };
      auto counts = co_await panel.state->db().transaction(std::move(erase));
      if (!counts) {
        failed(counts.error().report());
      }
      st.counters["erasure_rows"] = static_cast<double>(counts->rows);
    }, 1, std::chrono::milliseconds(0));
    st.counters["erasure_ms"] = alone.work_ms.front();
    record_pings(st, "erasure", alone);
  }
}
BENCHMARK(BM_PanelDeleteUserOf100kMessages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 bans in force, half of them with a reason and half of them for a time.
void BM_PanelBanList10000(benchmark::State& st) {
  constexpr int kBans = 10'000;
  Panel panel = make_panel(with_joins);
  filled(panel, [](Store& store) -> Result<void> {
    const std::uint64_t later = unix_ms() + 3'600'000;
    for (int i = 0; i < kBans; ++i) {
      const auto user = registered(store, "user " + std::to_string(i), kBans + 1);
      const auto reason = i % 2 == 0 ? std::optional<std::string>("posted links to a phishing site, twice")
                                     : std::nullopt;
      if (!store.moderation().ban_user(user.id, reason, i % 4 < 2 ? 0 : later, 1, unix_ms())) {
        std::abort();
      }
    }
    return {};
  });
  auto session = ping_session(*panel.state, 1);
  const std::string cookie = signed_in(panel);
  for (auto _ : st) {
    std::size_t bytes = 0;
    const Loaded loaded = under_load(panel, session, [&]() -> asio::awaitable<void> {
      auto answer = co_await ask(*panel.web, "GET /api/admin/bans HTTP/1.1\r\nCookie: " + cookie + "\r\n", "",
                                 "127.0.0.1");
      if (answer.status != "200 OK") {
        refused("ban list", answer);
      }
      bytes = answer.body.size();
    }, 20, std::chrono::seconds(2));
    record(st, "bans", loaded);
    st.counters["bans_answer_kib"] = static_cast<double>(bytes) / 1024.0;
  }
}
BENCHMARK(BM_PanelBanList10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
