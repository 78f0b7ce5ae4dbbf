/*
 * Checks how a member's profile is shown and changed. Viewing starts from the stored profile and
 * adjusts it by who looks, whether the member is online and whether the viewer knows the "looking"
 * status. Badges come from the store on the hub, and elsewhere from a signed token bound to the
 * account, as long as that token is live and readable. Changes go through a validator that returns
 * either an update in stored form or the first refusal. Each stateful test builds its own harness,
 * so rows and sessions do not leak between tests.
 */
#include "people/profiles.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "config/identity.h"
#include "crypto.h"
#include "global.h"
#include "limits/limits.h"
#include "log.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/backups.h"
#include "store/profiles.h"
#include "store/store.h"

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
  // Others see "offline" for an unconnected or invisible member, while members see their own
  // stored status whether connected or not. "looking" falls back to "online" for a client that
  // does not know it, and this holds even for the member's own view.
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
    // An id that is not built in can be stored, but the list expected below leaves it out.
    ASSERT_TRUE(h.store().profiles().issue_badge(first, "made_up", 1));
    auto list = run_awaitable(accounts::badge_list(h.state()));
    ASSERT_TRUE(list) << list.error().report();
    // The same rows are in the store in both rounds, so the empty list comes from the hub setting
    // and not from missing data.
    if (!hub) {
      EXPECT_TRUE(list->empty());
      continue;
    }
    // Grouped by holder, not by time of issue: the "og" badge was issued at 5, before the other
    // two, yet comes last because the second user holds it.
    const std::vector<core::BadgeEntry> expected = {
        {"email_verified", "Email verified", "the address linked to this account on this server was verified", first,
         7},
        {"staff", "Staff", "Harbek staff", first, 9},
        {"og", "OG", "One of the first accounts (max 100)", second, 5},
    };
    EXPECT_EQ(*list, expected);
  }
}

TEST(ProfileView, a_badge_list_longer_than_one_answer_keeps_the_newest_in_the_stores_order) {
  Config config = Config::defaults();
  config.hub.enabled = true;
  StateHarness h(config);
  // Four holders more than one list carries, so something has to be dropped.
  constexpr std::uint32_t kHolders = core::limits::listing::max_badges + 4;
  // Each holder's badge issued later than the one before: the lowest ids hold the oldest.
  auto issued = h.store().transaction([&](Store& store) -> Result<void> {
    for (std::uint32_t user = 1; user <= kHolders; ++user) {
      HARBEK_TRY(store.profiles().issue_badge(user, "staff", 1000 + user));
    }
    return {};
  });
  ASSERT_TRUE(issued) << issued.error().report();
  auto list = run_awaitable(accounts::badge_list(h.state()));
  ASSERT_TRUE(list) << list.error().report();
  std::vector<std::uint64_t> holders;
  for (const core::BadgeEntry& badge : *list) {
    holders.push_back(badge.user_id);
  }
  std::vector<std::uint64_t> expected;
  // The four lowest ids hold the oldest badges and drop out, so the list starts at user 5. What
  // remains is in rising id order, not newest first.
  for (std::uint32_t user = kHolders - core::limits::listing::max_badges + 1; user <= kHolders; ++user) {
    expected.push_back(user);
  }
  EXPECT_EQ(holders.size(), expected.size());
  // Compared as a plain truth value, so a failure prints this message and not two very long lists.
  EXPECT_TRUE(holders == expected) << "another choice of badges, or another order";
  // The cap is useful only if a full list still encodes, so the longest answer is put through the
  // real frame.
  EXPECT_TRUE(core::Frame(core::BadgeList{*list}).encode()) << "the list does not fit its frame";
}

// One member as other members and itself see it.
struct Viewed {
  // Declared first, so the server state exists before the constructor body adds the two users to
  // its store.
  StateHarness h;
  std::uint32_t user = 0;
  std::uint32_t viewer = 0;

  explicit Viewed(Config config = Config::defaults()) : h(std::move(config)) {
    user = add_user(h.store(), 1);
    viewer = add_user(h.store(), 2);
  }

  // Builds the member's profile as seen by the user `as`. `connected` only decides whether the
  // member is in the online set passed along; it opens no session, so a test that needs something
  // playing must connect one itself.
  core::ProfileEntry view(std::uint32_t as, bool connected, bool understands_looking = true) {
    std::unordered_set<std::uint32_t> online;
    if (connected) {
      online.insert(user);
    }
    auto entry = run_awaitable(accounts::build_profile(h.state(), user, as, online, understands_looking));
    // Expectations that end the test cannot be used in a function returning a value. A failure is
    // recorded here and the caller gets a default entry, so its own checks run without reading a
    // missing result. The two tests cover an error and a member that was not found.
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
  // Not connected, yet the own view says online: the connection matters to other viewers alone.
  EXPECT_EQ(own.status_id, "online");
  EXPECT_EQ(own.findable, std::optional<bool>(true));
}

TEST(ProfileView, an_invisible_member_is_offline_to_others_without_text_or_playing) {
  Viewed v;
  // Saved as not findable, which the member's own view must report further down, in contrast to
  // the default of true.
  ASSERT_TRUE(v.h.store().profiles().upsert_profile(v.user, "invisible", "thinking", "about me", {}, "", "", false, 1));
  auto session = v.h.connect({.user = v.user});
  // What is being played lives in the session state, not in the stored profile, so it has to be
  // set on a live session.
  session->with([](SessionState& s) { s.playing = "chess"; });
  const core::ProfileEntry others = v.view(v.viewer, true);
  EXPECT_EQ(others.status_id, "offline");
  EXPECT_EQ(others.status_text, "");
  EXPECT_FALSE(others.playing);
  // Invisibility hides signs of presence; the about text is not one and stays visible to others.
  EXPECT_EQ(others.about, "about me");
  const core::ProfileEntry own = v.view(v.user, true);
  EXPECT_EQ(own.status_id, "invisible");
  EXPECT_EQ(own.status_text, "thinking");
  EXPECT_EQ(own.findable, std::optional<bool>(false));

  // The session still plays chess, so its return under "dnd" shows that the status had hidden it,
  // not that it was lost.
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
  // One badge this server knows and one it does not; the first is also listed as hidden.
  token.badges = {{"staff", 4}, {"made_up", 3}};
  token.hidden_badges = {"staff"};
  auto signed_token = token.sign(hub.seed);
  ASSERT_TRUE(signed_token);
  // The binding carries its own expiry of 2000, the same as the token's, and the account id 9
  // belongs to the hub, not to this server.
  ASSERT_TRUE(store.backups().bind_global_account(v.user, 9, token.hub_id, *signed_token, 2000, 1));

  // Reads the profile source at a chosen time, so expiry is tested without waiting. The false
  // argument stays fixed, so only `now` and the bound token vary between calls.
  auto at = [&](std::uint64_t now) {
    auto source = accounts::read_profile_source(store, false, v.user, now);
    EXPECT_TRUE(source && *source);
    return source && *source ? **source : accounts::ProfileSource{};
  };
  const accounts::ProfileSource live = at(1999);
  EXPECT_TRUE(live.global);
  // Hiding does not remove: "staff" is still among the badges, and the hidden list travels beside
  // them.
  ASSERT_EQ(live.badges.size(), 2u) << "a token's badges are shown as the hub issued them";
  EXPECT_EQ(live.badges[0], (core::BadgeEntry{"staff", "Staff", "Harbek staff", v.user, 4}));
  EXPECT_EQ(live.badges[1], (core::BadgeEntry{"made_up", "Unknown badge", "issued by this server", v.user, 3}));
  EXPECT_EQ(live.hidden_badges, std::vector<std::string>{"staff"});

  // A binding counts while now is below its expiry: 1999 is live, 2000 is not.
  const accounts::ProfileSource expired = at(2000);
  EXPECT_FALSE(expired.global) << "a binding expiring now still counted";
  EXPECT_TRUE(expired.badges.empty());

  // Binds three bytes that are no token, with the expiry kept at 2000. At 1999 the binding is
  // live, so the guest profile can only come from the token failing to read.
  ASSERT_TRUE(
      store.backups().bind_global_account(v.user, 9, token.hub_id, std::vector<std::uint8_t>{1, 2, 3}, 2000, 1));
  // Started before the read it watches, since the warning is logged during that read; exactly one
  // line is expected.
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
  // Dropped from the profile on the hub, which leaves the one badge expected below.
  ASSERT_TRUE(v.h.store().profiles().issue_badge(v.user, "made_up", 4));
  ASSERT_TRUE(v.h.store().profiles().upsert_profile(v.user, "online", "", "", {"og"}, "", "", std::nullopt, 1));
  const core::ProfileEntry entry = v.view(v.viewer, true);
  EXPECT_TRUE(entry.global);
  ASSERT_EQ(entry.badges.size(), 1u);
  EXPECT_EQ(entry.badges[0].id, "og");
  // The hidden badge appears in both lists even for another viewer, so leaving it out of the
  // display is up to the client.
  EXPECT_EQ(entry.hidden_badges, std::vector<std::string>{"og"});
}

TEST(ProfileChange, each_field_is_checked_in_order_and_kept_in_its_stored_form) {
  using accounts::ProfileFields;
  using accounts::ProfileUpdate;
  // Fills an empty set of fields through the given function and validates it. Fields the function
  // leaves alone stay unset, so each case isolates its own rule.
  auto with = [](auto set) {
    ProfileFields fields;
    set(fields);
    return accounts::validate_profile(fields);
  };
  struct Refusal {
    std::string label;
    tl::expected<ProfileUpdate, std::string> got;
    std::string text;
  };
  const std::string e_acute = "\xc3\xa9";
  // 16 accented letters: 16 characters, 32 bytes.
  std::string multibyte;
  for (int i = 0; i < 16; ++i) {
    multibyte += e_acute;
  }
  // The 49-byte name has 17 * 2 + 15 bytes in 32 characters, so the character limit passes and the
  // byte limit refuses. The 33 hidden badges are all "og", which shows that the count is checked
  // before duplicates are removed. Capitals in badge ids and colours are refused, not lowered.
  const Refusal refusals[] = {
      {"blank name", with([](ProfileFields& f) { f.display_name = " \t "; }), "display name must not be empty"},
      {"33 one-byte characters", with([](ProfileFields& f) { f.display_name = std::string(33, 'a'); }),
       "display name must be at most 32 characters"},
      {"32 characters in 49 bytes", with([&](ProfileFields& f) { f.display_name = multibyte + e_acute + std::string(15, 'a'); }),
       "display name must be at most 48 bytes"},
      {"unknown status", with([](ProfileFields& f) { f.status_id = "Online"; }),
       "status_id must be one of online, idle, dnd, looking, invisible, offline"},
      {"long status text", with([](ProfileFields& f) { f.status_text = std::string(65, 's'); }),
       "status_text must be at most 64 characters"},
      {"long about", with([](ProfileFields& f) { f.about = std::string(300, 'a'); }),
       "about must be at most 280 characters; 300 would have to be cut, and it is refused rather than truncated"},
      {"long avatar id", with([](ProfileFields& f) { f.avatar_id = std::string(65, 'f'); }),
       "avatar_id must be at most 64 bytes"},
      {"33 hidden badges", with([](ProfileFields& f) { f.hidden_badges = std::vector<std::string>(33, "og"); }),
       "at most 32 hidden badges are accepted"},
      {"badge in capitals", with([](ProfileFields& f) { f.hidden_badges = std::vector<std::string>{"og", "Og"}; }),
       "unknown badge id \"Og\": this server issues email_verified, og, staff"},
      {"upper-case hex", with([](ProfileFields& f) { f.banner_colour = "#ABCDEF"; }),
       "banner_colour: must be a lower case #rrggbb colour, or empty to clear it"},
      {"short colour", with([](ProfileFields& f) { f.accent_colour = "#abc"; }),
       "accent_colour: must be a lower case #rrggbb colour, or empty to clear it"},
      {"the first refusal wins", with([](ProfileFields& f) {
         // The status is assigned first but the name is reported, so the order belongs to the
         // validator and not to the caller.
         f.status_id = "away";
         f.display_name = "";
       }),
       "display name must not be empty"},
  };
  for (const Refusal& r : refusals) {
    ASSERT_FALSE(r.got) << r.label;
    EXPECT_EQ(r.got.error(), r.text) << r.label;
  }

  auto kept = with([&](ProfileFields& f) {
    // Exactly on both limits once trimmed: 32 characters and 32 + 16 = 48 bytes. Counting the
    // three outer spaces would refuse it.
    f.display_name = "  " + multibyte + std::string(16, 'a') + " ";
    f.status_id = "looking";
    // Runs of white space, line breaks included, shrink to one space, so the text stays on one
    // line.
    f.status_text = "  two \n  words ";
    f.about = " a  b ";
    f.avatar_id = " 0123456789abcdef ";
    // Duplicates collapse and the order of first appearance is kept.
    f.hidden_badges = std::vector<std::string>{"og", "og", "staff"};
    // A blank colour gives an empty string that is present, which means clear it; an absent value
    // would leave the colour alone.
    f.banner_colour = "   ";
    f.accent_colour = " #a0b1c2";
    f.findable = false;
  });
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->display_name, multibyte + std::string(16, 'a'));
  EXPECT_EQ(kept->status_id, std::optional<std::string>("looking"));
  EXPECT_EQ(kept->status_text, std::optional<std::string>("two words"));
  EXPECT_EQ(kept->about, std::optional<std::string>("a b"));
  EXPECT_EQ(kept->avatar, ProfileUpdate::Avatar::set);
  EXPECT_EQ(kept->avatar_id, "0123456789abcdef");
  EXPECT_EQ(kept->hidden_badges, (std::vector<std::string>{"og", "staff"}));
  EXPECT_EQ(kept->banner_colour, std::optional<std::string>("")) << "blanks clear the colour";
  EXPECT_EQ(kept->accent_colour, std::optional<std::string>("#a0b1c2"));
  EXPECT_EQ(kept->findable, std::optional<bool>(false));

  // An empty request is valid and equals a default update, so it asks for no change.
  auto nothing = with([](ProfileFields&) {});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, ProfileUpdate{});
  // A blank avatar id asks for removal. The avatar has its own state for this, because set, clear
  // and untouched must stay distinct.
  auto cleared = with([](ProfileFields& f) { f.avatar_id = " "; });
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->avatar, ProfileUpdate::Avatar::clear);
}

}  // namespace
}  // namespace harbek::server
