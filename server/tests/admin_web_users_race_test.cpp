// The last-superadmin guard under concurrent panel requests: each pair races on threads of its own, and
// whatever the order, exactly one of the two goes through.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "admin_web/routes.h"
#include "admin_web_support.h"
#include "store/admin.h"
#include "store/roles.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using testing_support::add_user;
using testing_support::PanelHarness;

struct Ask {
  std::string method;
  std::string target;
  std::string body;
};

// Runs the requests at once, each on a thread of its own, and answers their statuses in order.
std::vector<std::string> race(PanelHarness& panel, const std::string& cookie, const std::vector<Ask>& asks) {
  std::vector<http::Request> requests;
  std::vector<std::vector<std::uint8_t>> bodies;
  for (const Ask& ask : asks) {
    auto request =
        http::parse_request_head(ask.method + " " + ask.target + " HTTP/1.1\r\nCookie: " + cookie + "\r\n\r\n");
    EXPECT_TRUE(request);
    requests.push_back(*request);
    bodies.emplace_back(ask.body.begin(), ask.body.end());
  }
  const PeerAddress peer{"127.0.0.1", 50000};
  asio::thread_pool pool(asks.size());
  std::vector<std::future<admin_web::Response>> answers;
  for (std::size_t i = 0; i < asks.size(); ++i) {
    answers.push_back(
        asio::co_spawn(pool, admin_web::route(panel.web(), peer, requests[i], bodies[i]), asio::use_future));
  }
  std::vector<std::string> statuses;
  for (auto& answer : answers) {
    statuses.emplace_back(answer.get().status);
  }
  pool.join();
  return statuses;
}

std::string path_of(std::uint32_t user) { return "/api/admin/users/" + std::to_string(user); }

TEST(AdminWebUsersRace, OfTwoWaysToLoseTheLastTwoSuperadminsExactlyOneGoesThrough) {
  struct Pair {
    std::string name;
    // The two requests, given the two superadmins' ids.
    std::vector<Ask> (*asks)(std::uint32_t a, std::uint32_t b);
  };
  const std::vector<Pair> pairs = {
      {"two demotions",
       [](std::uint32_t a, std::uint32_t b) {
         return std::vector<Ask>{{"PATCH", path_of(a), R"({"role":2})"}, {"PATCH", path_of(b), R"({"role":3})"}};
       }},
      {"a demotion and a deletion",
       [](std::uint32_t a, std::uint32_t b) {
         return std::vector<Ask>{{"PATCH", path_of(a), R"({"role":1})"}, {"DELETE", path_of(b), ""}};
       }},
  };
  for (const Pair& pair : pairs) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(pair.name + ", round " + std::to_string(round));
      PanelHarness panel;
      const std::string cookie = panel.sign_in();
      Store& store = panel.harness().store();
      const std::uint32_t a = add_user(store, 1);
      const std::uint32_t b = add_user(store, 2);
      ASSERT_TRUE(store.roles().assign_tier(a, 4));
      ASSERT_TRUE(store.roles().assign_tier(b, 4));
      const auto statuses = race(panel, cookie, pair.asks(a, b));
      const auto passed = std::count(statuses.begin(), statuses.end(), "200 OK");
      const auto refused = std::count(statuses.begin(), statuses.end(), "409 Conflict");
      EXPECT_EQ(passed, 1) << statuses[0] << " / " << statuses[1];
      EXPECT_EQ(refused, 1) << statuses[0] << " / " << statuses[1];
      const auto left = panel.harness().on_store_thread(
          [](Store& s) { return s.admin().admin_count(AdminCount::Superadmins); });
      ASSERT_TRUE(left);
      EXPECT_EQ(*left, 1u);
    }
  }
}

}  // namespace
}  // namespace harbek::server
