#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

boost::asio::awaitable<void> log_in_from(admin_web::AdminWeb& web, std::string ip, std::atomic<int>& signed_in) {
  auto request = http::parse_request_head("POST /api/admin/login HTTP/1.1\r\n\r\n");
  const std::string body = R"({"password":"correct horse"})";
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  const PeerAddress peer{ip, 1};
  const auto answer = co_await admin_web::route(web, peer, *request, bytes);
  if (answer.status == "200 OK") {
    ++signed_in;
  }
}

TEST(AdminWebLoginRace, LoginsAtOnceDeriveOneAtATimeAndAllSucceed) {
  auto overlap = std::make_shared<Overlap>();
  DeriveVerifier derive = [overlap](std::string_view password, const Salt& salt) {
    const int now = ++overlap->running;
    int most = overlap->most.load();
    while (now > most && !overlap->most.compare_exchange_weak(most, now)) {
    }
    ++overlap->calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --overlap->running;
    return testing_support::fake_derive(password, salt);
  };
  PanelHarness panel(testing_support::panel_config(), {{}, derive});
  boost::asio::io_context io;
  std::atomic<int> signed_in{0};
  constexpr int kLogins = 24;
  for (int i = 0; i < kLogins; ++i) {
    boost::asio::co_spawn(io, log_in_from(panel.web(), "10.0.0." + std::to_string(i % 6), signed_in),
                          boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&io] { io.run(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(signed_in.load(), kLogins);
  EXPECT_EQ(overlap->calls.load(), kLogins);
  EXPECT_EQ(overlap->most.load(), 1) << "derivations overlapped";
}

TEST(AdminWebLoginRace, TheLimiterPrunesWhileThreadsTakeAndClear) {
  admin_web::LoginLimiter limiter;
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      MonoTime now{std::chrono::hours(1)};
      for (int i = 0; i < 400; ++i) {
        now += std::chrono::seconds(1);
        const std::string ip = "10." + std::to_string(t) + "." + std::to_string(i % 300 / 256) + "." +
                               std::to_string(i % 256);
        if (!limiter.try_take(ip, now)) {
          ++refused;
        }
        if (i % 7 == 0) {
          limiter.clear(ip);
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

}  // namespace
}  // namespace harbek::server
