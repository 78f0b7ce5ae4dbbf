// The admin panel under load, in process: requests go through the panel's route table on one network
// thread, with the real Argon2id (64 MiB, 3 passes) behind the panel's one derivation gate.
// - One login end to end, and its derivation alone.
// - Ten logins at once from ten addresses: the first and the last to finish, the peak resident memory the
//   burst adds, GET /me every 10 ms and a control frame (PING) every 5 ms meanwhile against the same when
//   idle, and invite joins (each an Argon2id of its own on the same blocking pool) with and without it.
// - The overview with 1,000 connected, identified users, and the PING latency while overviews loop.
// - GET /api/admin/users?limit=200 over 10,000 and 100,000 users (each with a login) and 1,000 sessions,
//   with an empty search and one that matches 1%: the listing as served (one store trip, one session
//   snapshot) against a listing made one ban read and one session snapshot per row; the store trips of
//   each and the PING latency while listings loop.
// - Ten users created at once with a password: each creation's time, the peak resident memory they add
//   and the PING latency meanwhile.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
#include "net/request.h"
#include "people/invites.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/accounts.h"
#include "store/admin.h"
#include "store/database.h"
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
    std::array<std::uint8_t, 32> key{};
    randombytes_buf(key.data(), key.size());
    auto user = panel.store->users().register_user(key, key, "user " + std::to_string(i), 100000, 1);
    if (!user) {
      std::abort();
    }
    auto session = ping_session(*panel.state, user->id);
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

// The listing as the panel first read it: every login name, then a ban read and a session snapshot for
// each user of the page, one store trip each.
asio::awaitable<std::size_t> listing_row_by_row(ServerState& state, std::string query) {
  auto read_page = [query](Store& store) { return store.admin().admin_user_page(query, 200, 0); };
  auto page = co_await state.db().run(std::move(read_page));
  auto read_names = [](Store& store) { return store.admin().admin_usernames(); };
  auto names = co_await state.db().run(std::move(read_names));
  if (!page || !names) {
    std::abort();
  }
  std::size_t shown = 0;
  for (const UserRecord& user : page->first) {
    auto read_ban = [id = user.id, now = unix_ms()](Store& store) { return store.moderation().active_ban(id, now); };
    auto ban = co_await state.db().run(std::move(read_ban));
    const bool online = !state.sessions().of(user.id).empty();
    shown += (ban && *ban ? 1 : 0) + (online ? 1 : 0) + (names->count(user.id) != 0 ? 1 : 0);
  }
  co_return shown + page->first.size();
}

void BM_PanelUserListing(benchmark::State& st) {
  const auto users = static_cast<std::uint32_t>(st.range(0));
  Panel panel = make_panel(with_joins);
  auto fill = [users](Store& store) -> Result<void> {
    for (std::uint32_t i = 0; i < users; ++i) {
      std::array<std::uint8_t, 32> key{};
      randombytes_buf(key.data(), key.size());
      const std::string name = (i % 100 == 7 ? "Maxine " : "user ") + std::to_string(i);
      auto user = store.users().register_user(key, key, name, users + 1, 1);
      if (!user) {
        std::abort();
      }
      if (!store.accounts().put_account(user->id, "login" + std::to_string(i), std::vector<std::uint8_t>(16),
                                        std::vector<std::uint8_t>(64), 1)) {
        std::abort();
      }
      if (i % 50 == 0 && !store.moderation().ban_user(user->id, std::nullopt, 0, 0, 1)) {
        std::abort();
      }
    }
    return {};
  };
  if (!panel.store->transaction(fill)) {
    std::abort();
  }
  for (std::uint32_t id = 1; id <= 1000; ++id) {
    panel.state->add_session(ping_session(*panel.state, id));
  }
  auto session = ping_session(*panel.state, 1);
  const std::string cookie = signed_in(panel);
  for (auto _ : st) {
    for (const std::string& query : {std::string(), std::string("maxine")}) {
      const std::string tag = query.empty() ? "all" : "1pct";
      for (const bool served : {true, false}) {
        const std::string shape = tag + (served ? "_served" : "_row_by_row");
        asio::io_context io(1);
        std::atomic<bool> done{false};
        std::vector<double> listing_ms;
        std::vector<double> ping_us;
        std::vector<double> idle_ping_us;
        std::uint64_t trips = 0;
        auto loop = [&]() -> asio::awaitable<void> {
          std::atomic<bool> idle_done{false};
          asio::co_spawn(co_await asio::this_coro::executor,
                         every(std::chrono::milliseconds(5), idle_done, idle_ping_us,
                               [&] { return ping_once(*panel.state, session); }),
                         asio::detached);
          asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
          (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          idle_done = true;
          asio::co_spawn(co_await asio::this_coro::executor,
                         every(std::chrono::milliseconds(5), done, ping_us,
                               [&] { return ping_once(*panel.state, session); }),
                         asio::detached);
          const std::uint64_t trips_before = panel.state->db().trips();
          constexpr int kListings = 30;
          for (int i = 0; i < kListings; ++i) {
            const auto t0 = Clock::now();
            if (served) {
              auto answer = co_await ask(*panel.web,
                                         "GET /api/admin/users?limit=200&q=" + query + " HTTP/1.1\r\nCookie: " + cookie +
                                             "\r\n",
                                         "", "127.0.0.1");
              if (answer.status != "200 OK") {
                std::abort();
              }
            } else {
              benchmark::DoNotOptimize(co_await listing_row_by_row(*panel.state, query));
            }
            listing_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          }
          // A served listing also reads its panel session: one trip of its own.
          trips = (panel.state->db().trips() - trips_before) / kListings;
          done = true;
        };
        asio::co_spawn(io, loop(), asio::detached);
        io.run();
        st.counters[shape + "_ms_p50"] = quantile(listing_ms, 0.5);
        st.counters[shape + "_trips"] = static_cast<double>(trips);
        st.counters[shape + "_ping_p99_us"] = quantile(ping_us, 0.99);
        st.counters[shape + "_idle_ping_p99_us"] = quantile(idle_ping_us, 0.99);
      }
    }
  }
}
BENCHMARK(BM_PanelUserListing)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PanelCreateTenWithPasswords(benchmark::State& st) {
  Panel panel = make_panel(with_joins);
  auto session = ping_session(*panel.state, 1);
  const std::string cookie = signed_in(panel);
  for (auto _ : st) {
    asio::io_context io(1);
    std::atomic<bool> done{false};
    std::atomic<bool> idle_done{false};
    std::atomic<int> left{kBurst};
    std::vector<double> made_ms;
    std::vector<double> ping_us;
    std::vector<double> idle_ping_us;
    std::size_t before = 0;
    auto create = [&](int i, Clock::time_point start) -> asio::awaitable<void> {
      const std::string body = R"({"display_name":"Bench )" + std::to_string(i) +
                               R"(","username":"bench)" + std::to_string(i) + R"(","password":"bench password"})";
      auto answer =
          co_await ask(*panel.web, "POST /api/admin/users HTTP/1.1\r\nCookie: " + cookie + "\r\n", body, "127.0.0.1");
      if (answer.status != "200 OK") {
        std::abort();
      }
      made_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (--left == 0) {
        done = true;
      }
    };
    auto run = [&]() -> asio::awaitable<void> {
      asio::co_spawn(co_await asio::this_coro::executor,
                     every(std::chrono::milliseconds(5), idle_done, idle_ping_us,
                           [&] { return ping_once(*panel.state, session); }),
                     asio::detached);
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      idle_done = true;
      before = status_bytes("VmRSS:");
      reset_peak();
      const auto start = Clock::now();
      for (int i = 0; i < kBurst; ++i) {
        asio::co_spawn(co_await asio::this_coro::executor, create(i, start), asio::detached);
      }
      asio::co_spawn(co_await asio::this_coro::executor,
                     every(std::chrono::milliseconds(5), done, ping_us, [&] { return ping_once(*panel.state, session); }),
                     asio::detached);
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run();
    std::sort(made_ms.begin(), made_ms.end());
    st.counters["first_created_ms"] = made_ms.front();
    st.counters["last_created_ms"] = made_ms.back();
    st.counters["peak_rss_added_mib"] = static_cast<double>(status_bytes("VmHWM:") - before) / (1024.0 * 1024.0);
    st.counters["idle_ping_p99_us"] = quantile(idle_ping_us, 0.99);
    st.counters["busy_ping_p99_us"] = quantile(ping_us, 0.99);
  }
}
BENCHMARK(BM_PanelCreateTenWithPasswords)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
