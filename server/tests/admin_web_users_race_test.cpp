// The last-superadmin guard under concurrent panel requests: each pair races on threads of its own, and
// whatever the order, exactly one of the two goes through. A user's erasure against a sign-in of its key,
// landed at each point of either.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "admin_web/routes.h"
#include "admin_web/users.h"
#include "admin_web_support.h"
#include "handlers/identity.h"
#include "identity_test_support.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "limits/limits.h"
#include "state_test_support.h"
#include "store/admin.h"
#include "store/erasure.h"
#include "store/profiles.h"
#include "store/roles.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using testing_support::add_user;
using testing_support::Drained;
using testing_support::PanelHarness;
using testing_support::TestIdentity;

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

// Where a sign-in of the erased user's key lands against its erasure.
enum class Landing : std::uint8_t { sessions_closed, rows_deleted, erasure_in_the_claim };

// What the hooks reach: the panel, the key, the claiming session, and where the claim lands.
struct EraseRace {
  PanelHarness& panel;
  std::string cookie;
  TestIdentity key;
  std::uint32_t user = 0;
  std::shared_ptr<Session> claimant;
  Landing landing = Landing::sessions_closed;
  bool landed = false;
  std::string erased_status;
};
EraseRace* erase_race = nullptr;

// Whether the handler ran without failing.
asio::awaitable<bool> claim_of(EraseRace& r) {
  const core::IdentSet frame{.display_name = "Ursa",
                             .pubkey = r.key.x25519,
                             .sign_pub = r.key.ed25519,
                             .proof = r.key.proof(r.panel.state(), *r.claimant)};
  auto done = co_await handlers::handle_ident_set(r.panel.state(), r.claimant, frame);
  EXPECT_TRUE(done) << (done ? "" : done.error().report());
  co_return done.has_value();
}

asio::awaitable<admin_web::Response> erasure_of(EraseRace& r) {
  auto request = http::parse_request_head("DELETE " + path_of(r.user) + " HTTP/1.1\r\nCookie: " + r.cookie +
                                          "\r\n\r\n");
  EXPECT_TRUE(request);
  const std::vector<std::uint8_t> body;
  const PeerAddress peer{"127.0.0.1", 50000};
  auto answer = co_await admin_web::route(r.panel.web(), peer, *request, body);
  co_return answer;
}

asio::awaitable<void> claim_in_the_erasure(std::uint32_t, admin_web::ErasureStep step) {
  EraseRace& r = *erase_race;
  const bool here = (step == admin_web::ErasureStep::sessions_closed && r.landing == Landing::sessions_closed) ||
                    (step == admin_web::ErasureStep::rows_deleted && r.landing == Landing::rows_deleted);
  if (here) {
    r.landed = true;
    co_await claim_of(r);
  }
}

asio::awaitable<void> erasure_in_the_claim(ServerState&, std::uint32_t) {
  EraseRace& r = *erase_race;
  if (!r.landed) {
    r.landed = true;
    const admin_web::Response answer = co_await erasure_of(r);
    r.erased_status = answer.status;
  }
}

// U is erased while a new connection claims U's key. Whichever lands where, the outcome is one of the two
// orders: the claim first, then closed by the erasure; or the erasure first, and the key a stranger that
// registers anew. No session goes on as U, and while the erasure runs the key is refused.
TEST(AdminWebUsersRace, a_sign_in_of_an_erased_users_key_ends_before_the_erasure_is_refused_or_comes_as_a_stranger) {
  struct Case {
    const char* what;
    Landing landing;
    // The claim lands while the erasure runs, and is refused; else it lands after its answer.
    bool refused;
  };
  const Case cases[] = {
      {"the claim once the erasure has closed the sessions", Landing::sessions_closed, true},
      {"the claim once the erasure has deleted the rows", Landing::rows_deleted, true},
      {"the whole erasure between the claim's store step and its session", Landing::erasure_in_the_claim, false},
  };
  struct Unhook {
    ~Unhook() {
      admin_web::set_erasure_gap(nullptr);
      handlers::set_claim_gap(nullptr);
      erase_race = nullptr;
    }
  } unhook;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PanelHarness panel;
    Store& store = panel.harness().store();
    add_user(store, 1);
    EraseRace r{panel, panel.sign_in(), TestIdentity::make()};
    r.user = testing_support::register_identity(store, r.key, "Ursa");
    r.landing = c.landing;
    auto holder = testing_support::connect_holder(panel.harness(), r.user, r.key.ed25519);
    r.claimant = panel.harness().connect({.phase = Phase::Greeted});
    erase_race = &r;
    if (c.landing == Landing::erasure_in_the_claim) {
      handlers::set_claim_gap(erasure_in_the_claim);
      EXPECT_TRUE(testing_support::run_awaitable(claim_of(r)));
    } else {
      admin_web::set_erasure_gap(claim_in_the_erasure);
      r.erased_status = testing_support::run_awaitable(erasure_of(r)).status;
    }
    admin_web::set_erasure_gap(nullptr);
    handlers::set_claim_gap(nullptr);
    ASSERT_TRUE(r.landed) << "the claim and the erasure never met";
    EXPECT_EQ(r.erased_status, "200 OK");
    const auto closed = testing_support::drain(*holder).close;
    EXPECT_TRUE(closed && closed->second == "account removed") << "the session U had before was not closed";

    const Drained out = testing_support::drain(*r.claimant);
    const auto row = store.users().user_by_ed25519(r.key.ed25519);
    ASSERT_TRUE(row);
    const SessionState claimed = testing_support::state_of(*r.claimant);
    if (c.refused) {
      EXPECT_EQ(testing_support::error_of(out), "5: this account is being removed");
      EXPECT_TRUE(testing_support::frames_of<core::AuthOk>(out).empty()) << "the key signed in during its erasure";
      EXPECT_NE(claimed.phase, Phase::Authenticated);
      EXPECT_EQ(*row, std::nullopt) << "the key was registered anew before the erasure answered";
    } else {
      EXPECT_EQ(testing_support::frames_of<core::AuthOk>(out).size(), 1u) << testing_support::error_of(out);
      // A stranger: its own row, made after the erasure.
      ASSERT_TRUE(*row) << "the session carries an id the key no longer holds";
      EXPECT_EQ(claimed.user_id, std::optional<std::uint32_t>((*row)->id));
    }
    // Whichever order, no session in the table acts for an id its key does not hold.
    for (const auto& session : panel.state().sessions().all()) {
      const SessionState s = testing_support::state_of(*session);
      if (s.phase == Phase::Authenticated && s.ed25519_key == r.key.ed25519) {
        EXPECT_TRUE(*row && s.user_id == std::optional<std::uint32_t>((*row)->id))
            << "session " << session->id() << " acts as user " << s.user_id.value_or(0)
            << " with a key that holds no such id";
      }
    }
  }
}

// One panel request with its answer kept aside, so the race harness can run it as its step.
asio::awaitable<Result<void>> ask_into(std::optional<admin_web::Response>& out, PanelHarness& panel,
                                       std::string cookie, Ask ask) {
  auto request =
      http::parse_request_head(ask.method + " " + ask.target + " HTTP/1.1\r\nCookie: " + cookie + "\r\n\r\n");
  EXPECT_TRUE(request);
  const std::vector<std::uint8_t> body(ask.body.begin(), ask.body.end());
  const PeerAddress peer{"127.0.0.1", 50000};
  out = co_await admin_web::route(panel.web(), peer, *request, body);
  co_return Result<void>{};
}

// A panel request that names a user races the user's erasure (a double-submitted one, say) and a newcomer
// registering on the freed id, landed after each of the request's store calls. Whatever the order, the
// request acts on the user it judged or on no one: the newcomer is never renamed, promoted, badged, kicked
// or erased.
TEST(AdminWebUsersRace, a_request_naming_a_user_erased_while_it_runs_never_reaches_the_newcomer) {
  struct Case {
    const char* what;
    std::string method;
    std::string suffix;
    std::string body;
  };
  const Case cases[] = {
      {"an edit of the name", "PATCH", "", R"({"display_name":"Renamed"})"},
      {"an edit of the name and the tier", "PATCH", "", R"({"display_name":"Renamed","role":3})"},
      {"a badge", "POST", "/badges", R"({"badge":"early"})"},
      {"a kick", "POST", "/kick", ""},
      {"a second erasure", "DELETE", "", ""},
  };
  for (const Case& c : cases) {
    // Store call 1 reads the panel session: an erasure landing there comes before the request reads the user,
    // which then names the newcomer.
    for (std::size_t calls = 2; calls <= 6; ++calls) {
      SCOPED_TRACE(std::string(c.what) + ", the erasure landing at store call " + std::to_string(calls));
      PanelHarness panel;
      Store& store = panel.harness().store();
      add_user(store, 1);
      const std::string cookie = panel.sign_in();
      const TestIdentity former = TestIdentity::make();
      const std::uint32_t user = testing_support::register_identity(store, former, "Ursa");
      // Connected, so that a kick has someone to close.
      auto former_session = testing_support::connect_holder(panel.harness(), user, former.ed25519);
      const TestIdentity fresh = TestIdentity::make();
      std::shared_ptr<Session> newcomer;
      auto erase_and_register = [&] {
        const std::uint32_t id = testing_support::run_awaitable(panel.state().db().run([&](Store& s) {
          EXPECT_TRUE(s.erasure().delete_user_data(user));
          auto registered = s.users().register_user(fresh.ed25519, fresh.x25519, "Newcomer", 2000, 1);
          EXPECT_TRUE(registered);
          return registered ? registered->id : 0u;
        }));
        EXPECT_EQ(id, user) << "the newcomer did not take the erased id";
        newcomer = testing_support::connect_holder(panel.harness(), id, fresh.ed25519);
      };
      std::optional<admin_web::Response> answer;
      ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(
          panel.state(), ask_into(answer, panel, cookie, Ask{c.method, path_of(user) + c.suffix, c.body}),
          erase_and_register, calls));
      ASSERT_TRUE(answer && newcomer);
      const auto row = store.users().user_by_id(user).value();
      ASSERT_TRUE(row) << "the newcomer was erased: " << answer->status;
      EXPECT_EQ(row->ed25519, fresh.ed25519);
      EXPECT_EQ(row->display_name, "Newcomer");
      EXPECT_EQ(row->role, core::limits::role::guest);
      EXPECT_TRUE(store.profiles().badges_for_user(user).value().empty()) << "the newcomer holds the badge";
      EXPECT_FALSE(testing_support::drain(*newcomer).close) << "the newcomer's session was closed";
    }
  }
}

}  // namespace
}  // namespace harbek::server
