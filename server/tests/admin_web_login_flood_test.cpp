// Logins that pile up at the panel's derivation gate of a real hub, sent over loopback sockets from
// addresses of the test's choosing, while the test holds every derivation shut.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "admin_web/admin_web.h"
#include "fake_derive.h"
#include "http_test_support.h"
#include "panel_wire_support.h"
#include "running_server_support.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state_test_support.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kFloodPassword = "panel password";
constexpr std::string_view kWaiting = "HTTP/1.1 429 Too Many Requests too many logins are waiting; try again shortly";
constexpr std::string_view kTooMany = "HTTP/1.1 429 Too Many Requests too many attempts; wait and try again";
constexpr auto kFloodGuard = 20s;

// The cheap derivation, held shut while the test says so: logins that reach it wait there, and the ones
// behind them wait at the gate.
class HeldDerivation {
 public:
  DeriveVerifier derive() {
    return [this](std::string_view password, const Salt& salt) {
      std::unique_lock lock(mutex_);
      ++inside_;
      changed_.wait(lock, [&] { return open_; });
      --inside_;
      return testing_support::fake_derive(password, salt);
    };
  }
  void hold() { set_open(false); }
  void release() { set_open(true); }
  int inside() {
    const std::lock_guard lock(mutex_);
    return inside_;
  }

 private:
  void set_open(bool open) {
    {
      const std::lock_guard lock(mutex_);
      open_ = open;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int inside_ = 0;
};

std::string login_body(std::string_view password) { return R"({"password":")" + std::string(password) + "\"}"; }

// A hub whose panel derives through `held`, and the panel's address and service for the test's body. The
// derivation is released before the server stops, so no login is left waiting at it.
class FloodedPanel {
 public:
  explicit FloodedPanel(HeldDerivation& held) : held_(held) {
    config_ = testing_support::loopback_config(dir_, testing_support::Transport::plain);
    config_.hub.enabled = true;
    config_.admin_web.enabled = true;
    config_.admin_web.port = 0;
    EXPECT_TRUE(config_.set_admin_password(kFloodPassword, testing_support::fake_derive));
  }

  void run(const std::function<asio::awaitable<void>(FloodedPanel& panel)>& body) {
    ServerTasks tasks = ServerTasks::of_this_build();
    tasks.admin_panel = testing_support::panel_deriving_with(held_.derive(), &web_);
    testing_support::run_awaitable([&]() -> asio::awaitable<bool> {
      auto started = co_await start(config_, tasks);
      EXPECT_TRUE(started && started->panel) << (started ? "no panel" : started.error().report());
      if (!started || !started->panel) {
        co_return false;
      }
      at_ = *started->panel;
      co_await body(*this);
      held_.release();
      co_await all_answered();
      co_await RunningServer::shutdown(std::move(*started));
      co_return true;
    }());
  }

  // Sends a login from `source` and notes its answer when it comes.
  asio::awaitable<void> send(std::string source, std::string_view password) {
    ++sent_;
    asio::co_spawn(co_await asio::this_coro::executor, noted(std::move(source), password), asio::detached);
  }

  // One login from `source`, awaited: its status line and body.
  asio::awaitable<std::string> ask(std::string source, std::string_view password) {
    const std::string request = testing_support::post("/api/admin/login", login_body(password));
    const std::string raw = co_await testing_support::ask_raw_from(at_, std::move(source), request);
    const auto answer = http::testing::split_response(raw);
    co_return answer ? answer->status_line + " " + answer->body : "no answer: " + raw;
  }

  // Logins past their seat: at the derivation or queued at its gate.
  int seated() { return static_cast<int>(web_->derivation_gate().waiting()) + held_.inside(); }

  // Waits until every login sent is answered or seated.
  asio::awaitable<void> all_placed() { co_await until([&] { return answered_ + seated() >= sent_; }); }
  asio::awaitable<void> all_answered() { co_await until([&] { return answered_ == sent_; }); }

  // Once the flood sent so far is placed, notes how many of it are seated, then signs in from `source`
  // and, once that login too is placed, releases the derivation and waits for every answer.
  asio::awaitable<int> seated_then_signed_in_from(std::string source) {
    co_await all_placed();
    const int flood_seated = seated();
    co_await send(std::move(source), kFloodPassword);
    co_await all_placed();
    held_.release();
    co_await all_answered();
    co_return flood_seated;
  }

  const std::vector<std::string>& answers_of(const std::string& source) { return answers_[source]; }

 private:
  asio::awaitable<void> noted(std::string source, std::string_view password) {
    std::string answer = co_await ask(source, password);
    answers_[source].push_back(std::move(answer));
    ++answered_;
  }

  asio::awaitable<void> until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + kFloodGuard;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << sent_ << " logins sent, " << answered_ << " answered, " << seated() << " seated";
        co_return;
      }
      co_await testing_support::pause(5ms);
    }
  }

  HeldDerivation& held_;
  testing_support::TempDir dir_;
  Config config_;
  std::shared_ptr<admin_web::AdminWeb> web_;
  tcp::endpoint at_;
  // The test's coroutines and the server's share one thread: no lock.
  std::map<std::string, std::vector<std::string>> answers_;
  int sent_ = 0;
  int answered_ = 0;
};

constexpr int kSeats = static_cast<int>(admin_web::LoginLimiter::kMostAtGate);

TEST(AdminWebLoginFlood, ALoginTurnedAwayAtTheGateCountsAgainstItsAddress) {
  HeldDerivation held;
  FloodedPanel panel(held);
  std::vector<std::string> later;
  panel.run([&](FloodedPanel& p) -> asio::awaitable<void> {
    held.hold();
    for (int i = 0; i < kSeats; ++i) {
      co_await p.send("127.0." + std::to_string(40 + i) + ".1", "not it");
    }
    co_await p.all_placed();
    // Five tries while every seat is taken: each turned away at the gate.
    for (int i = 0; i < 5; ++i) {
      later.push_back(co_await p.ask("127.0.60.1", kFloodPassword));
    }
    held.release();
    co_await p.all_answered();
    later.push_back(co_await p.ask("127.0.60.1", kFloodPassword));
  });
  ASSERT_EQ(later.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(later[i], kWaiting) << "try " << i;
  }
  EXPECT_EQ(later[5], kTooMany) << "five tries turned away at the gate spent the address's five attempts";
}

TEST(AdminWebLoginFlood, OneSlash24HoldsOneSeatAndAnotherSlash24StillGetsIn) {
  HeldDerivation held;
  FloodedPanel panel(held);
  int seated_by_one_prefix = 0;
  panel.run([&](FloodedPanel& p) -> asio::awaitable<void> {
    held.hold();
    for (int i = 1; i <= kSeats; ++i) {
      co_await p.send("127.0.70." + std::to_string(i), "not it");
    }
    seated_by_one_prefix = co_await p.seated_then_signed_in_from("127.0.71.1");
  });
  EXPECT_EQ(seated_by_one_prefix, 1) << "addresses of one /24 seated at the gate";
  const auto& other = panel.answers_of("127.0.71.1");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_TRUE(other[0].starts_with("HTTP/1.1 200 OK")) << other[0];
}

TEST(AdminWebLoginFlood, TheAddressLastSignedInFromGetsASeatWhileFloodersWantEveryOne) {
  HeldDerivation held;
  FloodedPanel panel(held);
  std::string first;
  int flooders_seated = 0;
  panel.run([&](FloodedPanel& p) -> asio::awaitable<void> {
    first = co_await p.ask("127.0.80.1", kFloodPassword);
    held.hold();
    // Each flooder in a /24 of its own, more of them than there are seats.
    for (int i = 0; i < kSeats + 2; ++i) {
      co_await p.send("127.0." + std::to_string(90 + i) + ".1", "not it");
    }
    flooders_seated = co_await p.seated_then_signed_in_from("127.0.80.1");
  });
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK")) << first;
  EXPECT_LT(flooders_seated, kSeats) << "a seat is kept";
  const auto& again = panel.answers_of("127.0.80.1");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].starts_with("HTTP/1.1 200 OK")) << again[0];
}

}  // namespace
}  // namespace harbek::server
