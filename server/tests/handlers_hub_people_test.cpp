/*
 * Calls the hub's directory handlers straight against a test server state and reads back what they
 * queued on the calling session. A test builds a harness with the hub on or off, registers
 * members, opens a session for one of them, runs a handler through `handled`, then takes the
 * queued frames with `drain` or `sent_errors`. Taking the frames empties the queue, so a test that
 * counts answers drains after each call. The rate limits live in token buckets inside the session.
 */
#include "handlers/hub_people.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts_test_support.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/accounts.h"
#include "store/profiles.h"
#include "store/users.h"

namespace harbek::server {
namespace {

using testing_support::directory_member;
using testing_support::directory_session;
using testing_support::DirectoryMember;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::handled;
using testing_support::hub_on;
using testing_support::sent_errors;
using testing_support::SentErrors;
using testing_support::StateHarness;

// Account keys and global profiles both draw on this bucket, so the tests of either can read what
// a request cost.
double key_tokens(Session& session) {
  return session.with([](const SessionState& s) { return s.buckets.account_key_bucket.tokens(); });
}

TEST(HubDirectory, every_frame_is_refused_off_the_hub_before_any_token_is_taken) {
  StateHarness h(hub_on(false));
  auto session = directory_session(h, directory_member(h, "Ada", "ada"));
  // Five keys would take five tokens from the key bucket if the cost were charged before the hub
  // check.
  const std::vector<core::Bytes32> keys(5, core::Bytes32{});
  handled(handlers::handle_account_keys(h.state(), session, core::AccountKeys{keys}));
  handled(handlers::handle_friend_lookup(h.state(), session, core::FriendLookup{"ada"}));
  handled(handlers::handle_presence_watch(h.state(), session, core::PresenceWatch{keys}));
  handled(handlers::handle_global_profile_get(h.state(), session, core::GlobalProfileGet{keys}));
  EXPECT_EQ(sent_errors(*session), (SentErrors{{5, "only the hub keeps accounts"},
                                               {5, "only the hub looks up accounts"},
                                               {5, "only the hub tracks presence"},
                                               {5, "only the hub keeps global profiles"}}));
  EXPECT_EQ(key_tokens(*session), 200.0);
  EXPECT_EQ(session->with([](const SessionState& s) { return s.buckets.friend_lookup_bucket.tokens(); }), 10.0);
}

TEST(AccountKeys, answers_each_distinct_key_once_and_costs_a_token_per_key_sent) {
  StateHarness h(hub_on());
  const DirectoryMember ada = directory_member(h, "Ada", "ada");
  const DirectoryMember guest = directory_member(h, "Guest");
  auto session = directory_session(h, guest);
  const core::Bytes32 stranger{9};
  // Five keys are sent, three of them distinct: Ada three times, the guest and a stranger. The
  // answer keeps the order of first appearance and gives user 0 both to a member without an
  // account and to an unknown key. The cost follows what was sent, 200 - 5 = 195, not the three
  // entries answered.
  handled(handlers::handle_account_keys(
      h.state(), session, core::AccountKeys{{ada.id.ed25519, ada.id.ed25519, guest.id.ed25519, ada.id.ed25519, stranger}}));
  const auto answers = frames_of<core::AccountKeyStates>(drain(*session));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].entries, (std::vector<core::AccountKeyEntry>{
                                    {ada.id.ed25519, ada.user}, {guest.id.ed25519, 0}, {stranger, 0}}));
  EXPECT_NEAR(key_tokens(*session), 195.0, 0.01);
}

TEST(GlobalProfileGet, the_twenty_first_frame_of_ten_keys_is_refused_and_takes_nothing) {
  StateHarness h(hub_on());
  auto session = directory_session(h, directory_member(h, "Ada", "ada"));
  // The same key ten times still costs ten, so twenty frames take 20 x 10 = 200, the whole
  // starting level.
  const core::GlobalProfileGet ten{std::vector<core::Bytes32>(10, core::Bytes32{1})};
  for (int i = 0; i < 20; ++i) {
    handled(handlers::handle_global_profile_get(h.state(), session, ten));
    EXPECT_EQ(frames_of<core::GlobalProfiles>(drain(*session)).size(), 1u) << i;
  }
  handled(handlers::handle_global_profile_get(h.state(), session, ten));
  EXPECT_EQ(sent_errors(*session), (SentErrors{{7, "global profile keys are limited to 600 per minute"}}));
  // What is left is less than the ten tokens the frame needed. Had the refusal still charged them,
  // say 0.5 - 10 = -9.5, the level would be below zero.
  EXPECT_LT(key_tokens(*session), 10.0);
  EXPECT_GE(key_tokens(*session), 0.0) << "a refused frame took tokens";
}

TEST(GlobalProfileGet, shows_what_each_caller_may_see) {
  StateHarness h(hub_on());
  const DirectoryMember ghost = directory_member(h, "Ghost", "ghost", "invisible", "hidden away");
  const DirectoryMember gone = directory_member(h, "Gone", "gone", "dnd", "busy");
  const DirectoryMember viewer = directory_member(h, "Viewer", "viewer");
  ASSERT_TRUE(h.store().users().touch_user(gone.user, 4242));
  ASSERT_TRUE(h.store().users().touch_user(ghost.user, 4343));
  // Three badges are issued and the profile below hides `og`. Another member is shown `staff`
  // alone, the owner `og` and `staff`; `made_up` reaches neither.
  ASSERT_TRUE(h.store().profiles().issue_badge(ghost.user, "og", 5));
  ASSERT_TRUE(h.store().profiles().issue_badge(ghost.user, "staff", 6));
  ASSERT_TRUE(h.store().profiles().issue_badge(ghost.user, "made_up", 7));
  ASSERT_TRUE(h.store().profiles().upsert_profile(ghost.user, "invisible", "hidden away", "", {"og"}, "", "",
                                                  std::nullopt, 1));
  auto own = directory_session(h, ghost);
  auto other = directory_session(h, viewer);
  const core::GlobalProfileGet asked{{ghost.id.ed25519, gone.id.ed25519, core::Bytes32{3}}};

  handled(handlers::handle_global_profile_get(h.state(), other, asked));
  auto seen = frames_of<core::GlobalProfiles>(drain(*other));
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].profiles.size(), 2u) << "a key without an account is left out";
  const core::GlobalProfileEntry& g = seen[0].profiles[0];
  EXPECT_EQ(g.username, "ghost");
  EXPECT_EQ(g.status_id, "offline");
  EXPECT_EQ(g.status_text, "");
  EXPECT_FALSE(g.last_seen) << "an invisible member's last seen time shows it was there";
  ASSERT_EQ(g.badges.size(), 1u);
  EXPECT_EQ(g.badges[0].id, "staff") << "the hidden and the made-up badges show";
  // This member chose `dnd` but has no session here, so it reads as offline with its status text
  // blanked. Its last seen time is still given, which sets it apart from the invisible member
  // above.
  const core::GlobalProfileEntry& d = seen[0].profiles[1];
  EXPECT_EQ(d.status_id, "offline");
  EXPECT_EQ(d.status_text, "");
  EXPECT_EQ(d.last_seen, std::optional<std::uint64_t>(4242));

  handled(handlers::handle_global_profile_get(h.state(), own, core::GlobalProfileGet{{ghost.id.ed25519}}));
  seen = frames_of<core::GlobalProfiles>(drain(*own));
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].profiles.size(), 1u);
  EXPECT_EQ(seen[0].profiles[0].status_id, "invisible");
  EXPECT_EQ(seen[0].profiles[0].status_text, "hidden away");
  EXPECT_EQ(seen[0].profiles[0].badges.size(), 2u) << "the owner sees its hidden badge";
}

TEST(FriendLookup, answers_folded_names_with_the_key_only_of_a_findable_account) {
  StateHarness h(hub_on());
  const DirectoryMember ada = directory_member(h, "Ada", "ada");
  const DirectoryMember shy = directory_member(h, "Shy", "shy");
  ASSERT_TRUE(h.store().profiles().upsert_profile(shy.user, "online", "", "", {}, "", "", false, 1));
  auto session = directory_session(h, directory_member(h, "Caller"));
  struct Case {
    std::string asked;
    std::string folded;
    bool available;
    std::optional<core::Bytes32> key;
  };
  // `Admin` is reported as not available, yet with no key. ` ADA` is trimmed and lowercased to
  // `ada` before the lookup. `shy`, whose profile says not to be found, gets the same answer as
  // the free name, so the caller cannot tell that the account exists.
  const Case cases[] = {
      {"Admin", "admin", false, std::nullopt},
      {" ADA", "ada", false, ada.id.ed25519},
      {"shy", "shy", true, std::nullopt},
      {"free_one", "free_one", true, std::nullopt},
  };
  for (const Case& c : cases) {
    handled(handlers::handle_friend_lookup(h.state(), session, core::FriendLookup{c.asked}));
    const auto answers = frames_of<core::AccountAvailability>(drain(*session));
    ASSERT_EQ(answers.size(), 1u) << c.asked;
    EXPECT_EQ(answers[0].username, c.folded);
    EXPECT_EQ(answers[0].available, c.available) << c.asked;
    EXPECT_EQ(answers[0].ed25519, c.key) << c.asked;
  }
  // The four cases above and these six use up the ten lookups a minute allows, so the next one is
  // refused though `ada` could be found. Draining here leaves the refusal as the one frame read at
  // the end.
  for (int i = 0; i < 6; ++i) {
    handled(handlers::handle_friend_lookup(h.state(), session, core::FriendLookup{"x"}));
    drain(*session);
  }
  handled(handlers::handle_friend_lookup(h.state(), session, core::FriendLookup{"ada"}));
  EXPECT_EQ(sent_errors(*session), (SentErrors{{7, "friend lookups are limited to 10 per minute"}}));
}

TEST(PresenceWatch, replaces_the_watch_set_without_an_answer) {
  StateHarness h(hub_on());
  auto session = directory_session(h, directory_member(h, "Ada", "ada"));
  // The list {1, 1, 2} leaves a set of two, and the empty list sent next clears it, since a new
  // watch takes the place of the old one instead of adding to it.
  handled(handlers::handle_presence_watch(h.state(), session,
                                          core::PresenceWatch{{core::Bytes32{1}, core::Bytes32{1}, core::Bytes32{2}}}));
  EXPECT_EQ(session->with([](const SessionState& s) { return s.presence_watch.size(); }), 2u);
  handled(handlers::handle_presence_watch(h.state(), session, core::PresenceWatch{}));
  EXPECT_TRUE(session->with([](const SessionState& s) { return s.presence_watch.empty(); }));
  EXPECT_TRUE(drain(*session).frames.empty());
}

}  // namespace
}  // namespace harbek::server
