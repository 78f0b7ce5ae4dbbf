/*
 * Drives panel logins and the login limiter from several threads at once. The first two tests
 * start one coroutine per login on an io_context, run it on four threads and send each request
 * through admin_web::route with a derivation of the test's own, which either measures overlap or
 * blocks until opened. The last two call LoginLimiter directly from six threads. What the threads
 * share is atomic or behind a mutex, and final results are checked after the threads are joined.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "admin_web/login.h"
#include "admin_web_support.h"

namespace harbek::server {
namespace {

using testing_support::PanelHarness;

// Notes how many derivations run at once.
struct Overlap {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};
};

// Takes ip by value so that the coroutine frame owns it. The request, body bytes and peer are
// locals of that frame too, so they stay alive while route is suspended.
boost::asio::awaitable<admin_web::Response> login_answer(admin_web::AdminWeb& web, std::string ip) {
  auto request = http::parse_request_head("POST /api/admin/login HTTP/1.1\r\n\r\n");
  const std::string body = R"({"password":"correct horse"})";
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  const PeerAddress peer{ip, 1};
  co_return co_await admin_web::route(web, peer, *request, bytes);
}

boost::asio::awaitable<void> log_in_from(admin_web::AdminWeb& web, std::string ip, std::atomic<int>& signed_in) {
  const auto answer = co_await login_answer(web, std::move(ip));
  if (answer.status == "200 OK") {
    ++signed_in;
  }
}

TEST(AdminWebLoginRace, LoginsAtOnceDeriveOneAtATimeAndAllSucceed) {
  auto overlap = std::make_shared<Overlap>();
  DeriveVerifier derive = [overlap](std::string_view password, const Salt& salt) {
    const int now = ++overlap->running;
    int most = overlap->most.load();
    // Raises the maximum without a lock. A failed exchange reloads most: with now 2 and most 1,
    // another thread storing 3 first makes the exchange fail, and the loop ends because 2 is not
    // above 3.
    while (now > most && !overlap->most.compare_exchange_weak(most, now)) {
    }
    ++overlap->calls;
    // Keeps each derivation inside long enough for a second one to be seen beside it; the fake one
    // is too quick to show an overlap reliably.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --overlap->running;
    return testing_support::fake_derive(password, salt);
  };
  constexpr int kLogins = 24;
  admin_web::PanelLimits room_for_all;
  // The kept seats come on top, so all 24 logins can wait at once and none is turned away for want
  // of a seat.
  room_for_all.logins_at_gate = kLogins + admin_web::LoginLimiter::kKeptSeats;
  PanelHarness panel(testing_support::panel_config(), {room_for_all, derive});
  boost::asio::io_context io;
  std::atomic<int> signed_in{0};
  // Each in a /24 of its own, which holds one seat.
  for (int i = 0; i < kLogins; ++i) {
    boost::asio::co_spawn(io, log_in_from(panel.web(), "10.0." + std::to_string(i) + ".1", signed_in),
                          boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&io] { io.run(); });
  }
  // run() returns once no work is left, so after the joins every login has its answer.
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(signed_in.load(), kLogins);
  EXPECT_EQ(overlap->calls.load(), kLogins);
  EXPECT_EQ(overlap->most.load(), 1) << "derivations overlapped";
}

TEST(AdminWebLoginRace, LoginsBeyondTheSeatsAtTheGateAreTurnedAwayAndCountAgainstTheirAddress) {
  // Every derivation waits for the test to open it, so the logins pile up at the gate.
  struct Held {
    std::mutex mutex;
    std::condition_variable opened_signal;
    bool opened = false;
  };
  auto held = std::make_shared<Held>();
  DeriveVerifier derive = [held](std::string_view password, const Salt& salt) {
    std::unique_lock lock(held->mutex);
    held->opened_signal.wait(lock, [&] { return held->opened; });
    return testing_support::fake_derive(password, salt);
  };
  PanelHarness panel(testing_support::panel_config(), {{}, derive});
  constexpr int kLogins = 12;
  // No address has signed in yet, so the kept seat stays free.
  const int seats = static_cast<int>(admin_web::LoginLimiter::kMostAtGate - admin_web::LoginLimiter::kKeptSeats);
  boost::asio::io_context io;
  std::mutex answers_mutex;
  std::condition_variable answered_signal;
  // In order of arrival, which the checks below rely on: while the derivation is held, only
  // refusals can be answered.
  std::vector<std::pair<std::string, std::string>> answers;
  // Outlives every login it starts: a coroutine lambda's captures live in the lambda.
  auto one = [&](std::string ip) -> boost::asio::awaitable<void> {
    const auto answer = co_await login_answer(panel.web(), ip);
    const std::lock_guard lock(answers_mutex);
    answers.emplace_back(ip, std::string(answer.status) + " " + testing_support::answer_text(answer));
    answered_signal.notify_all();
  };
  for (int i = 0; i < kLogins; ++i) {
    // A /24 for each login, so that the number of seats is what turns some away and not the limit
    // of one seat per /24.
    boost::asio::co_spawn(io, one("10.0." + std::to_string(i) + ".3"), boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&io] { io.run(); });
  }
  {
    // Only a guard against hanging: the refusals come at once, or the gate has no bound.
    std::unique_lock lock(answers_mutex);
    // The derivation must stay shut until the refusals are in. Opened sooner, it would free seats
    // for logins still on their way, and fewer than kLogins - seats would be refused.
    answered_signal.wait_for(lock, std::chrono::seconds(20),
                             [&] { return answers.size() >= static_cast<std::size_t>(kLogins - seats); });
  }
  {
    // Set under the mutex, so a derivation that has just found the flag false cannot miss the
    // notification before it sleeps.
    const std::lock_guard lock(held->mutex);
    held->opened = true;
  }
  held->opened_signal.notify_all();
  for (auto& t : threads) {
    t.join();
  }
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kLogins));
  int turned_away = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const bool first_ones = i < static_cast<std::size_t>(kLogins - seats);
    const std::string expected = first_ones ? "429 Too Many Requests too many logins are waiting; try again shortly"
                                            : "200 OK {\"expires_at\"";
    EXPECT_TRUE(answers[i].second.starts_with(expected)) << i << ": " << answers[i].second;
    if (!first_ones) {
      continue;
    }
    ++turned_away;
    // Turned away cost an attempt, as a wrong password would: four are left (fewer once the turned-away
    // ones, which spent the budget of all addresses as wrong passwords do, have used it up).
    const auto wrong_from = [&](const std::string& ip) {
      return panel.ask("POST", "/api/admin/login", R"({"password":"wrong"})", {}, PeerAddress{ip, 1}).status;
    };
    int left = 0;
    // An address has five attempts, so one spent at the gate leaves four answers of 401 before the
    // status changes. The cap of 6 ends the loop in any case, yet lets a count of 5 show that the
    // refusal cost nothing.
    while (left < 6 && wrong_from(answers[i].first) == "401 Unauthorized") {
      ++left;
    }
    EXPECT_LE(left, 4) << answers[i].first;
    if (turned_away == 1) {
      EXPECT_EQ(left, 4) << answers[i].first;
    }
  }
  EXPECT_EQ(turned_away, kLogins - seats);
}

TEST(AdminWebLoginRace, TheLimiterPrunesWhileThreadsTakeAndClear) {
  admin_web::LoginLimiter limiter;
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Each thread moves a clock of its own by a second a step, so 400 seconds pass without
      // waiting and the limiter may see times from different threads out of order.
      MonoTime now{std::chrono::hours(1)};
      for (int i = 0; i < 400; ++i) {
        now += std::chrono::seconds(1);
        // Gives each thread 300 addresses: i = 299 yields 10.t.1.43, and i = 300 starts again at
        // 10.t.0.0. No address is tried more than twice, so none comes near its five attempts.
        const std::string ip = "10." + std::to_string(t) + "." + std::to_string(i % 300 / 256) + "." +
                               std::to_string(i % 256);
        if (!limiter.try_take(ip, now)) {
          ++refused;
        }
        if (i % 7 == 0) {
          limiter.signed_in(ip);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(limiter.size(), 6u * 300u);
}

TEST(AdminWebLoginRace, SeatsTakenAndLeftByThreadsAreAllFreeAfterwards) {
  admin_web::LoginLimiter limiter;
  limiter.signed_in("10.9.9.9");
  std::vector<std::thread> threads;
  std::atomic<int> taken{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Every fifth try comes from the signed-in address, the others from twelve /24s that the
        // threads share, so they compete both for single prefixes and for the total.
        const std::string ip = i % 5 == 0 ? "10.9.9.9" : "10.0." + std::to_string((t * 7 + i) % 12) + ".1";
        // The seat lives as long as this if statement and is given back at its end; the yield lets
        // other threads run while it is taken.
        if (auto seat = limiter.take_seat(ip)) {
          ++taken;
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_GT(taken.load(), 0);
  // Holds on to the seats. Dropped at each turn of the loop, they would be free again and all
  // twelve addresses would get one.
  std::vector<admin_web::LoginLimiter::Seat> seats;
  for (int i = 0; i < 12; ++i) {
    if (auto seat = limiter.take_seat("10.1." + std::to_string(i) + ".1")) {
      seats.push_back(std::move(*seat));
    }
  }
  EXPECT_EQ(seats.size(), admin_web::LoginLimiter::kMostAtGate - admin_web::LoginLimiter::kKeptSeats);
  // Asked while the vector still holds the ordinary seats, so only the one kept for the address
  // last signed in from can be given.
  EXPECT_TRUE(limiter.take_seat("10.9.9.9")) << "the kept seat is free again";
}

}  // namespace
}  // namespace harbek::server
