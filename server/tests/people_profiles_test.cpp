#include "people/profiles.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "config/identity.h"
#include "crypto.h"
#include "global.h"
#include "log.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/backups.h"
#include "store/profiles.h"

namespace harbek::server {
namespace {

using testing_support::add_user;
using testing_support::run_awaitable;
using testing_support::StateHarness;

TEST(ProfileView, presents_the_status_each_viewer_may_see) {
  struct Case {
    std::string stored;
    bool connected, self, understands_looking;
    std::string shown;
  };
  const Case cases[] = {
      {"dnd", true, false, false, "dnd"},        {"dnd", false, false, true, "offline"},
      {"invisible", true, false, true, "offline"}, {"looking", true, false, false, "online"},
      {"looking", true, false, true, "looking"}, {"looking", true, true, false, "online"},
      {"invisible", false, true, true, "invisible"}, {"offline", false, true, false, "offline"},
      {"idle", false, true, false, "idle"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accounts::presented_status(c.stored, c.connected, c.self, c.understands_looking), c.shown)
        << c.stored << ", connected " << c.connected << ", self " << c.self << ", understands looking "
        << c.understands_looking;
  }
}

TEST(ProfileView, the_badge_list_holds_every_built_in_badge_on_the_hub_and_none_elsewhere) {
  for (const bool hub : {true, false}) {
    Config config = Config::defaults();
    config.hub.enabled = hub;
    StateHarness h(config);
    const std::uint32_t first = add_user(h.store(), 1);
    const std::uint32_t second = add_user(h.store(), 2);
    ASSERT_TRUE(h.store().profiles().issue_badge(second, "og", 5));
    ASSERT_TRUE(h.store().profiles().issue_badge(first, "staff", 9));
    ASSERT_TRUE(h.store().profiles().issue_badge(first, "email_verified", 7));
    ASSERT_TRUE(h.store().profiles().issue_badge(first, "made_up", 1));
    auto list = run_awaitable(accounts::badge_list(h.state()));
    ASSERT_TRUE(list) << list.error().report();
    if (!hub) {
      EXPECT_TRUE(list->empty());
      continue;
    }
    const std::vector<core::BadgeEntry> expected = {
        {"email_verified", "Email verified", "the address linked to this account on this server was verified", first,
         7},
        {"staff", "Staff", "Harbek staff", first, 9},
        {"og", "OG", "One of the first accounts (max 100)", second, 5},
    };
    EXPECT_EQ(*list, expected);
  }
}

// One member as other members and itself see it.
struct Viewed {
  StateHarness h;
  std::uint32_t user = 0;
  std::uint32_t viewer = 0;

  explicit Viewed(Config config = Config::defaults()) : h(std::move(config)) {
    user = add_user(h.store(), 1);
    viewer = add_user(h.store(), 2);
  }

  core::ProfileEntry view(std::uint32_t as, bool connected, bool understands_looking = true) {
    std::unordered_set<std::uint32_t> online;
    if (connected) {
      online.insert(user);
    }
    auto entry = run_awaitable(accounts::build_profile(h.state(), user, as, online, understands_looking));
    EXPECT_TRUE(entry && *entry);
    return entry && *entry ? **entry : core::ProfileEntry{};
  }
};

TEST(ProfileView, a_member_without_a_profile_shows_the_defaults) {
  Viewed v;
  const core::ProfileEntry others = v.view(v.viewer, true);
  EXPECT_EQ(others.status_id, "online");
  EXPECT_EQ(others.display_name, "user 1");
  EXPECT_FALSE(others.findable) << "only the member sees whether it is findable";
  EXPECT_FALSE(others.avatar_id);
  EXPECT_EQ(v.view(v.viewer, false).status_id, "offline");
  const core::ProfileEntry own = v.view(v.user, false);
  EXPECT_EQ(own.status_id, "online");
  EXPECT_EQ(own.findable, std::optional<bool>(true));
}

TEST(ProfileView, an_invisible_member_is_offline_to_others_without_text_or_playing) {
  Viewed v;
  ASSERT_TRUE(v.h.store().profiles().upsert_profile(v.user, "invisible", "thinking", "about me", {}, "", "", false, 1));
  auto session = v.h.connect({.user = v.user});
  session->with([](SessionState& s) { s.playing = "chess"; });
  const core::ProfileEntry others = v.view(v.viewer, true);
  EXPECT_EQ(others.status_id, "offline");
  EXPECT_EQ(others.status_text, "");
  EXPECT_FALSE(others.playing);
  EXPECT_EQ(others.about, "about me");
  const core::ProfileEntry own = v.view(v.user, true);
  EXPECT_EQ(own.status_id, "invisible");
  EXPECT_EQ(own.status_text, "thinking");
  EXPECT_EQ(own.findable, std::optional<bool>(false));

  ASSERT_TRUE(v.h.store().profiles().upsert_profile(v.user, "dnd", "thinking", "", {}, "", "", std::nullopt, 2));
  EXPECT_EQ(v.view(v.viewer, true).playing, std::optional<std::string>("chess"));
}

TEST(ProfileView, off_the_hub_badges_come_from_a_live_bound_token) {
  Viewed v;
  Store& store = v.h.store();
  const ServerIdentity hub = ServerIdentity::generate();
  core::global::GlobalToken token;
  token.user_id = 9;
  token.username = "ada";
  token.display_name = "Ada";
  token.hub_id = core::crypto::to_hex(hub.fingerprint);
  token.issued_at = 1;
  token.expires_at = 2000;
  token.badges = {{"staff", 4}, {"made_up", 3}};
  token.hidden_badges = {"staff"};
  auto signed_token = token.sign(hub.seed);
  ASSERT_TRUE(signed_token);
  ASSERT_TRUE(store.backups().bind_global_account(v.user, 9, token.hub_id, *signed_token, 2000, 1));

  auto at = [&](std::uint64_t now) {
    auto source = accounts::read_profile_source(store, false, v.user, now);
    EXPECT_TRUE(source && *source);
    return source && *source ? **source : accounts::ProfileSource{};
  };
  const accounts::ProfileSource live = at(1999);
  EXPECT_TRUE(live.global);
  ASSERT_EQ(live.badges.size(), 2u) << "a token's badges are shown as the hub issued them";
  EXPECT_EQ(live.badges[0], (core::BadgeEntry{"staff", "Staff", "Harbek staff", v.user, 4}));
  EXPECT_EQ(live.badges[1], (core::BadgeEntry{"made_up", "Unknown badge", "issued by this server", v.user, 3}));
  EXPECT_EQ(live.hidden_badges, std::vector<std::string>{"staff"});

  const accounts::ProfileSource expired = at(2000);
  EXPECT_FALSE(expired.global) << "a binding expiring now still counted";
  EXPECT_TRUE(expired.badges.empty());

  ASSERT_TRUE(
      store.backups().bind_global_account(v.user, 9, token.hub_id, std::vector<std::uint8_t>{1, 2, 3}, 2000, 1));
  log::Capture capture;
  const accounts::ProfileSource unreadable = at(1999);
  EXPECT_FALSE(unreadable.global);
  EXPECT_TRUE(unreadable.badges.empty());
  EXPECT_EQ(capture.count("a bound membership token could not be read; showing a guest profile"), 1u);
}

TEST(ProfileView, on_the_hub_badges_and_hidden_badges_come_from_the_store) {
  Config config = Config::defaults();
  config.hub.enabled = true;
  Viewed v(config);
  ASSERT_TRUE(v.h.store().profiles().issue_badge(v.user, "og", 3));
  ASSERT_TRUE(v.h.store().profiles().issue_badge(v.user, "made_up", 4));
  ASSERT_TRUE(v.h.store().profiles().upsert_profile(v.user, "online", "", "", {"og"}, "", "", std::nullopt, 1));
  const core::ProfileEntry entry = v.view(v.viewer, true);
  EXPECT_TRUE(entry.global);
  ASSERT_EQ(entry.badges.size(), 1u);
  EXPECT_EQ(entry.badges[0].id, "og");
  EXPECT_EQ(entry.hidden_badges, std::vector<std::string>{"og"});
}

}  // namespace
}  // namespace harbek::server
