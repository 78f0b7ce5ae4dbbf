/*
 * Drives the admin panel's overview endpoint through a signed-in test panel and checks the JSON it
 * answers. Helpers put users into the store on the store thread and place hand-made sessions
 * straight into the server state, so no client connects. The harness clock is moved between
 * sessions, which makes each online time an exact number. The cookie from sign-in has to exist
 * before the overview is asked for, and users have to be registered before sessions can carry
 * their ids.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "admin_web/overview.h"
#include "admin_web_support.h"
#include "session/session.h"
#include "state/sessions.h"
#include "store/accounts.h"
#include "store/database.h"
#include "store/moderation.h"
#include "store/news.h"
#include "store/users.h"

namespace harbek::server {
namespace {

using json = nlohmann::json;
using testing_support::answer_text;
using testing_support::PanelHarness;

// One byte fills the whole 32-byte key, and that key is passed for both key arguments, so each
// user in a test takes its own byte. A failed registration is reported without stopping the test,
// and the id comes back as 0.
std::uint32_t add_user(PanelHarness& panel, std::uint8_t key_byte, std::string name) {
  auto user = panel.harness().on_store_thread([key_byte, name](Store& s) {
    std::array<std::uint8_t, 32> key{};
    key.fill(key_byte);
    return s.users().register_user(key, key, name, 1000, 1);
  });
  EXPECT_TRUE(user);
  return user ? user->id : 0;
}

// Without a user the session stays in the greeted phase, as a client that has not signed in yet.
// The session takes the harness clock, so advancing that clock ages it.
std::shared_ptr<Session> connect_as(PanelHarness& panel, std::optional<std::uint32_t> user, std::string ip) {
  auto session = std::make_shared<Session>(panel.state().sessions().take_id(), PeerAddress{std::move(ip), 4000},
                                           panel.harness().clock());
  // User and phase are set together, before the session joins the shared table, so a reader of the
  // table does not meet it half set up.
  session->with([&](SessionState& s) {
    s.user_id = user;
    s.phase = user ? Phase::Authenticated : Phase::Greeted;
  });
  panel.state().add_session(session);
  return session;
}

json overview_of(PanelHarness& panel, const std::string& cookie) {
  const auto answer = panel.ask_signed("GET", "/api/admin/overview", cookie);
  EXPECT_EQ(answer.status, "200 OK") << answer_text(answer);
  return json::parse(answer_text(answer));
}

TEST(AdminWebOverview, CountsOnlineUsersNewsAndThePanel) {
  Config config = testing_support::panel_config();
  config.name = "Harbour";
  config.admin_web.bind = "127.0.0.1";
  config.admin_web.port = 8899;
  PanelHarness panel(config);
  const std::string cookie = panel.sign_in();

  const std::uint32_t owner = add_user(panel, 1, "Owner");
  const std::uint32_t member = add_user(panel, 2, "Member");
  // This id is never registered, so its session points at a user with no row in the store.
  const std::uint32_t gone = 4242;
  auto arranged = panel.harness().on_store_thread([member](Store& s) -> Result<void> {
    const std::vector<std::uint8_t> salt(16, 1);
    const std::vector<std::uint8_t> wrapped(48, 2);
    if (!s.accounts().put_account(member, "member.one", salt, wrapped, 1)) {
      return fail("account");
    }
    // An expired ban still stored is counted.
    return s.moderation().ban_user(member, std::string("spam"), 5, 0, 1);
  });
  ASSERT_TRUE(arranged);
  connect_as(panel, member, "10.0.0.7");
  // The first member session gets 30 seconds of age before the others exist. With the 5 seconds
  // added further down it ends at 35, the rest at 5.
  panel.harness().clock().advance(std::chrono::seconds(30));
  connect_as(panel, owner, "192.168.0.9");
  connect_as(panel, member, "10.0.0.8");
  connect_as(panel, std::nullopt, "10.0.0.9");
  connect_as(panel, gone, "::1");
  panel.harness().clock().advance(std::chrono::seconds(5));

  const json body = overview_of(panel, cookie);
  EXPECT_EQ(body["ok"], true);
  // Two users are registered but just the member has an account, hence 2 against 1. The whole
  // object is compared, so an added or missing count fails here.
  EXPECT_EQ(body["counts"], (json{{"accounts", 1}, {"admins", 1}, {"badges", 0}, {"bans", 1}, {"channels", 0},
                                  {"messages", 0}, {"users", 2}}));
  EXPECT_EQ(body["news"], 0);
  EXPECT_EQ(body["panel"], (json{{"bind", "127.0.0.1:8899"}, {"tls", false}}));
  EXPECT_EQ(body["server"]["name"], "Harbour");
  EXPECT_EQ(body["server"]["version"], "0.1.0");
  EXPECT_EQ(body["server"]["control_port"], config.control_port);
  EXPECT_EQ(body["server"]["media_port"], config.media_port);
  EXPECT_TRUE(body["uptime_seconds"].is_number_unsigned());

  // Five sessions give three entries: the member's two merge into one, and the session without a
  // user is left out.
  ASSERT_EQ(body["online"].size(), 3u) << body["online"].dump();
  std::map<std::uint32_t, json> online;
  for (const auto& entry : body["online"]) {
    online[entry["user_id"].get<std::uint32_t>()] = entry;
  }
  // Whichever of the member's sessions the table gives first speaks for the member.
  const bool first = online[member]["address"] == "10.0.0.7";
  EXPECT_EQ(online[member], (json{{"address", first ? "10.0.0.7" : "10.0.0.8"},
                                  {"name", "Member"},
                                  {"online_seconds", first ? 35 : 5},
                                  {"user_id", member},
                                  {"username", "member.one"}}));
  // The owner has a user row but no account, so the username is null rather than an empty string.
  EXPECT_EQ(online[owner]["username"], nullptr);
  EXPECT_EQ(online[owner]["online_seconds"], 5);
  EXPECT_EQ(online[gone]["name"], "") << "a user row that is gone";

  auto one = panel.harness().on_store_thread(
      [](Store& s) { return s.news().insert_news("news", "t", "b", std::nullopt, std::nullopt, 1); });
  ASSERT_TRUE(one);
  EXPECT_EQ(overview_of(panel, cookie)["news"], 1);
  // Nineteen more posts bring the stored total to 20 and the figure still reads 1, so it must not
  // be taken for the number of posts.
  for (int i = 0; i < 19; ++i) {
    ASSERT_TRUE(panel.harness().on_store_thread(
        [](Store& s) { return s.news().insert_news("news", "t", "b", std::nullopt, std::nullopt, 2); }));
  }
  EXPECT_EQ(overview_of(panel, cookie)["news"], 1);
}

}  // namespace
}  // namespace harbek::server
