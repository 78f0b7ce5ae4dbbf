// The panel's login under a flood of wrong passwords, through a real hub with the real Argon2id.
//
// BM_AdminLoginDuringAFlood: twenty loopback addresses each send wrong logins one after the other (10 ms
// apart), and meanwhile an administrator at an address of its own signs in with the right password every
// half second, trying a busy answer again after 250 ms. Reported: the administrator's time from the first
// try to the session (p50, p90, max) against the same login with no flood, and what the flood's requests
// were answered.
//
// BM_AdminLoginDuringAWideFlood: 48 connections send wrong logins back to back, each from the next of its
// share of 600 loopback addresses, spread over three /24s or each in a /24 of its own. From one second
// into the flood the administrator signs in every half second, trying any refusal again after 250 ms:
// from a fresh address in another /24 for the three /24s (target: a session within 5 s), and from the
// address it signed in from before the flood for the spread one (target: within 5 s as well).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin_web/admin_web.h"
#include "config/config.h"
#include "panel_bench_support.h"

namespace {

using namespace harbek;
using namespace harbek::server;
using Clock = std::chrono::steady_clock;
using harbek::bench::quantile;

constexpr std::string_view kPassword = "the panel password";
constexpr int kFloodAddresses = 20;
constexpr auto kWarmUp = std::chrono::seconds(3);
constexpr int kAdminLogins = 20;
constexpr auto kAdminPause = std::chrono::milliseconds(500);
constexpr auto kAdminRetry = std::chrono::milliseconds(250);
constexpr auto kFloodPause = std::chrono::milliseconds(10);

// A hub with its panel on 127.0.0.1.
Config hub_config() {
  Config config = Config::defaults();
  config.bind = "127.0.0.1";
  config.control_port = 0;
  config.media_port = 0;
  config.hub.enabled = true;
  config.admin_web.enabled = true;
  config.admin_web.port = 0;
  if (!config.set_admin_password(kPassword, admin_web::argon2_verifier)) {
    std::abort();
  }
  return config;
}

std::string login_request(std::string_view password) {
  const std::string body = "{\"password\":\"" + std::string(password) + "\"}";
  return "POST /api/admin/login HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request from `source` on a connection of its own; the answer's status line, empty when none came.
std::string ask_from(const std::string& source, std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::string answer;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto line_end = answer.find("\r\n");
  const auto body = answer.find("\r\n\r\n");
  if (line_end == std::string::npos || body == std::string::npos) {
    return {};
  }
  return answer.substr(0, line_end) + " " + answer.substr(body + 4);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct AdminLogins {
  // From the first try to the session, retries included.
  std::vector<double> ms;
  int retries = 0;
};

// The administrator's logins, each from the same fresh address; a busy answer is tried again after a
// pause, as a person would, and anything else but a session ends the run.
AdminLogins admin_logins(std::uint16_t port, int count) {
  AdminLogins out;
  const std::string request = login_request(kPassword);
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    while (true) {
      const std::string answer = ask_from("127.0.8.1", port, request);
      if (answer.starts_with("HTTP/1.1 200 OK")) {
        break;
      }
      if (!answer.starts_with("HTTP/1.1 429")) {
        std::cerr << "the administrator was refused: " << answer << "\n";
        std::abort();
      }
      ++out.retries;
      std::this_thread::sleep_for(kAdminRetry);
    }
    out.ms.push_back(ms_since(start));
    std::this_thread::sleep_for(kAdminPause);
  }
  return out;
}

void BM_AdminLoginDuringAFlood(benchmark::State& state) {
  for (auto _ : state) {
    const harbek::bench::ServerThread hub(hub_config());
    const std::uint16_t port = hub.panel_port().value_or(0);
    const std::vector<double> idle = admin_logins(port, 3).ms;

    std::atomic<bool> stop{false};
    std::mutex answers_mutex;
    std::map<std::string, int> answers;
    std::vector<std::thread> flood;
    const std::string wrong = login_request("not the password");
    const auto flood_start = Clock::now();
    for (int i = 1; i <= kFloodAddresses; ++i) {
      flood.emplace_back([&, source = "127.0.7." + std::to_string(i)] {
        while (!stop.load()) {
          std::string answer = ask_from(source, port, wrong);
          const std::lock_guard lock(answers_mutex);
          ++answers[answer.empty() ? "(no answer)" : answer];
          // A refusal comes back at once; without a pause each address would spend its ports in seconds.
          std::this_thread::sleep_for(kFloodPause);
        }
      });
    }
    std::this_thread::sleep_for(kWarmUp);
    const AdminLogins during = admin_logins(port, kAdminLogins);
    const std::vector<double>& loaded = during.ms;
    stop = true;
    for (auto& t : flood) {
      t.join();
    }
    const double flood_s = ms_since(flood_start) / 1000;

    state.counters["idle_p50_ms"] = quantile(idle, 0.5);
    state.counters["flood_p50_ms"] = quantile(loaded, 0.5);
    state.counters["flood_p90_ms"] = quantile(loaded, 0.9);
    state.counters["flood_max_ms"] = quantile(loaded, 1.0);
    std::cout << "correct login, idle p50 " << quantile(idle, 0.5) << " ms; during the flood p50 "
              << quantile(loaded, 0.5) << " ms, p90 " << quantile(loaded, 0.9) << " ms, max " << quantile(loaded, 1.0)
              << " ms (" << loaded.size() << " logins, " << during.retries << " busy answers tried again)\n";
    std::cout << "the flood's answers over " << flood_s << " s:\n";
    for (const auto& [answer, count] : answers) {
      std::cout << "  " << count << " x " << answer << "\n";
    }
  }
}
BENCHMARK(BM_AdminLoginDuringAFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kWideConnections = 48;
constexpr int kWideAddresses = 600;
constexpr auto kWideFlood = std::chrono::seconds(30);
constexpr auto kWideAdminStart = std::chrono::seconds(1);
// A login that has no session after this long is given up and counted as such.
constexpr auto kWideGiveUp = std::chrono::seconds(30);

enum class Spread { three_slash24s = 0, own_slash24s = 1 };

std::string wide_flood_address(Spread spread, int i) {
  if (spread == Spread::three_slash24s) {
    return "127.10." + std::to_string(i % 3) + "." + std::to_string(1 + i / 3);
  }
  return "127." + std::to_string(11 + i / 250) + "." + std::to_string(i % 250) + ".1";
}

struct WideLogins {
  std::vector<double> ms;
  int given_up = 0;
  std::map<std::string, int> refusals;
};

// Signs in from `source(i)` for the i-th login until `until`; each login's refusals are tried again after
// 250 ms from the same address, as a person clicking again would.
template <class Source>
WideLogins wide_admin_logins(std::uint16_t port, Clock::time_point until, Source source) {
  WideLogins out;
  const std::string request = login_request(kPassword);
  for (int i = 0; Clock::now() < until; ++i) {
    const auto start = Clock::now();
    bool signed_in = false;
    while (Clock::now() - start < kWideGiveUp) {
      const std::string answer = ask_from(source(i), port, request);
      if (answer.starts_with("HTTP/1.1 200 OK")) {
        signed_in = true;
        break;
      }
      ++out.refusals[answer.empty() ? "(no answer)" : answer];
      std::this_thread::sleep_for(kAdminRetry);
    }
    if (signed_in) {
      out.ms.push_back(ms_since(start));
    } else {
      ++out.given_up;
    }
    std::this_thread::sleep_for(kAdminPause);
  }
  return out;
}

void BM_AdminLoginDuringAWideFlood(benchmark::State& state) {
  const auto spread = static_cast<Spread>(state.range(0));
  for (auto _ : state) {
    const harbek::bench::ServerThread hub(hub_config());
    const std::uint16_t port = hub.panel_port().value_or(0);
    // The administrator's last session before the flood, from the address it will come back from.
    const std::string known = "127.21.0.1";
    const auto before = Clock::now();
    if (const std::string first = ask_from(known, port, login_request(kPassword)); !first.starts_with("HTTP/1.1 200 OK")) {
      std::cerr << "the administrator's sign-in before the flood was refused: " << first << "\n";
      std::abort();
    }
    const double idle_ms = ms_since(before);

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::mutex answers_mutex;
    std::map<std::string, int> answers;
    std::vector<std::thread> flood;
    const std::string wrong = login_request("not the password");
    const auto flood_start = Clock::now();
    for (int c = 0; c < kWideConnections; ++c) {
      flood.emplace_back([&, c] {
        std::map<std::string, int> mine;
        for (int i = c; !stop.load(); i = (i + kWideConnections) % kWideAddresses) {
          const std::string answer = ask_from(wide_flood_address(spread, i), port, wrong);
          ++mine[answer.empty() ? "(no answer)" : answer];
          ++sent;
        }
        const std::lock_guard lock(answers_mutex);
        for (const auto& [answer, count] : mine) {
          answers[answer] += count;
        }
      });
    }
    std::this_thread::sleep_for(kWideAdminStart);
    const auto until = flood_start + kWideFlood;
    const WideLogins during =
        spread == Spread::three_slash24s
            ? wide_admin_logins(port, until, [](int i) { return "127.20." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); })
            : wide_admin_logins(port, until, [&](int) { return known; });
    stop = true;
    for (auto& t : flood) {
      t.join();
    }
    const double flood_s = ms_since(flood_start) / 1000;

    const std::vector<double>& loaded = during.ms;
    state.counters["idle_ms"] = idle_ms;
    state.counters["flood_p50_ms"] = quantile(loaded, 0.5);
    state.counters["flood_p90_ms"] = quantile(loaded, 0.9);
    state.counters["flood_max_ms"] = quantile(loaded, 1.0);
    state.counters["given_up"] = during.given_up;
    state.counters["flood_per_s"] = static_cast<double>(sent.load()) / flood_s;
    std::cout << (spread == Spread::three_slash24s ? "600 addresses in three /24s, the administrator at a fresh address of another /24"
                                                   : "600 addresses each in a /24 of its own, the administrator at the address it last signed in from")
              << ":\n  correct login with no flood " << idle_ms << " ms; during the flood p50 " << quantile(loaded, 0.5)
              << " ms, p90 " << quantile(loaded, 0.9) << " ms, max " << quantile(loaded, 1.0) << " ms ("
              << loaded.size() << " sessions, " << during.given_up << " logins without a session in "
              << std::chrono::duration_cast<std::chrono::seconds>(kWideGiveUp).count() << " s)\n";
    for (const auto& [answer, count] : during.refusals) {
      std::cout << "    the administrator's refusals: " << count << " x " << answer << "\n";
    }
    std::cout << "  the flood: " << sent.load() << " requests in " << flood_s << " s ("
              << static_cast<double>(sent.load()) / flood_s << " a second):\n";
    for (const auto& [answer, count] : answers) {
      std::cout << "    " << count << " x " << answer << "\n";
    }
  }
}
BENCHMARK(BM_AdminLoginDuringAWideFlood)
    ->Arg(static_cast<int>(Spread::three_slash24s))
    ->Arg(static_cast<int>(Spread::own_slash24s))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
