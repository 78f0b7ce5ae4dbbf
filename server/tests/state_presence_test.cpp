/*
 * Checks who is told about an account's presence, what they are told and when. A typical test
 * creates accounts, connects sessions, registers a watcher, announces an arrival and then reads
 * the frames each session was sent. Departures are not shown at once: they fall due after a
 * five-second grace and are announced by a sweep, so tests advance the harness clock and call the
 * sweep themselves. Connecting a session announces nothing until the arrival is reported.
 */
#include "state/presence.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity_test_support.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/accounts.h"
#include "store/friends.h"
#include "store/profiles.h"
#include "store/users.h"

namespace harbek::server {
namespace {

using namespace std::chrono_literals;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::run_awaitable;
using testing_support::StateHarness;
using testing_support::TestIdentity;

// Presence is announced only with the hub enabled; a harness built without this config is used
// below to show the silence.
Config hub_config() {
  Config config = Config::defaults();
  config.hub.enabled = true;
  return config;
}

// A hub account: a user with a login name and, unless `status` is empty, a profile.
struct Account {
  TestIdentity id = TestIdentity::make();
  std::uint32_t user = 0;
};

Account add_account(StateHarness& h, const std::string& name, const std::string& status = "",
                    const std::string& text = "") {
  Account a;
  // The user comes first because the account and profile rows are stored under its id. On failure
  // the id stays 0 and the expectation marks the test as failed.
  auto user = h.store().users().register_user(a.id.ed25519, a.id.x25519, name, 100000, 1);
  EXPECT_TRUE(user.has_value());
  a.user = user ? user->id : 0;
  EXPECT_TRUE(h.store().accounts().put_account(a.user, name, std::vector<std::uint8_t>(16, 1),
                                               std::vector<std::uint8_t>(48, 2), 1));
  // Without a profile the account is announced as online with no text, which many tests below rely
  // on.
  if (!status.empty()) {
    EXPECT_TRUE(h.store().profiles().upsert_profile(a.user, status, text, "", {}, "", "", std::nullopt, 1));
  }
  return a;
}

std::shared_ptr<Session> connect_as(StateHarness& h, const Account& a, bool understands_looking = true) {
  auto session = h.connect({.user = a.user});
  // The session must carry the same keys as the stored user, since watch lists, friendships and
  // presence entries name an account by its ed25519 key.
  session->with([&](SessionState& s) {
    s.ed25519_key = a.id.ed25519;
    s.x25519_key = a.id.x25519;
    s.understands_looking = understands_looking;
  });
  return session;
}

void watch(Session& session, const Account& a) {
  session.with([&](SessionState& s) { s.presence_watch.insert(a.id.ed25519); });
}

// The presence entries a session was sent, each frame carrying one.
std::vector<core::PresenceEntry> presence_sent(Session& session) {
  // Reading drains the session, so each call returns only what arrived since the one before. Some
  // tests call it just to discard earlier frames.
  std::vector<core::PresenceEntry> out;
  for (const core::Presence& frame : frames_of<core::Presence>(drain(session))) {
    EXPECT_EQ(frame.entries.size(), 1u);
    out.insert(out.end(), frame.entries.begin(), frame.entries.end());
  }
  return out;
}

using Entries = std::vector<core::PresenceEntry>;

void run(boost::asio::awaitable<void> task) {
  // Wraps a task without a result in a coroutine that returns one for run_awaitable. The task is
  // passed as a parameter, which lives in the coroutine's own frame, so the lambda captures
  // nothing.
  run_awaitable([](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

void arrive(StateHarness& h, const Account& a) { run(presence::account_arrived(h.state(), a.user)); }
void depart(StateHarness& h, const Account& a) { run(presence::account_departed(h.state(), a.user)); }
void sweep(StateHarness& h) { run(presence::sweep_departures(h.state())); }
// The session ends as the connection host ends it: out of the table, then the departure.
void leave(StateHarness& h, const std::shared_ptr<Session>& session, const Account& a) {
  // The session must be gone before the departure is reported, because an account that still has a
  // session does not become due.
  h.state().take_session(session->id());
  depart(h, a);
}

TEST(Presence, an_invisible_arrival_reaches_only_the_accounts_own_sessions) {
  StateHarness h(hub_config());
  const Account ada = add_account(h, "ada", "invisible", "reading");
  const Account bob = add_account(h, "bob");
  auto own = connect_as(h, ada);
  auto watcher = connect_as(h, bob);
  watch(*watcher, ada);
  arrive(h, ada);
  EXPECT_EQ(presence_sent(*own), (Entries{{ada.id.ed25519, "invisible", "reading"}}));
  // The watcher gets no frame at all, not even an offline one, since any frame would give away
  // that something happened.
  EXPECT_TRUE(presence_sent(*watcher).empty()) << "a watcher saw an invisible member";
}

TEST(Presence, looking_reads_as_online_to_a_client_that_does_not_understand_it) {
  StateHarness h(hub_config());
  const Account ada = add_account(h, "ada", "looking", "a duo");
  const Account bob = add_account(h, "bob");
  const Account cy = add_account(h, "cy");
  connect_as(h, ada);
  auto knows = connect_as(h, bob, true);
  auto does_not = connect_as(h, cy, false);
  watch(*knows, ada);
  watch(*does_not, ada);
  arrive(h, ada);
  EXPECT_EQ(presence_sent(*knows), (Entries{{ada.id.ed25519, "looking", "a duo"}}));
  // Only the status is replaced for the older client; the text goes through unchanged.
  EXPECT_EQ(presence_sent(*does_not), (Entries{{ada.id.ed25519, "online", "a duo"}}));
}

TEST(Presence, watchers_and_accepted_friends_are_told_and_nobody_else) {
  StateHarness h(hub_config());
  Store& store = h.store();
  const Account ada = add_account(h, "ada");
  struct Other {
    std::string label;
    bool told;
    std::shared_ptr<Session> session;
  };
  std::vector<Other> others;
  auto add_other = [&](const std::string& label, bool told) {
    // The running index keeps the login names distinct. The account is returned so that the caller
    // can set up its relation to ada before she arrives.
    const Account a = add_account(h, "other" + std::to_string(others.size()));
    others.push_back(Other{label, told, connect_as(h, a)});
    return a;
  };
  add_other("watching", true);
  watch(*others.back().session, ada);
  const Account accepted = add_other("accepted friend", true);
  ASSERT_TRUE(store.friends().put_friend_request(accepted.id.ed25519, ada.id.ed25519, std::nullopt, 1));
  ASSERT_TRUE(store.friends().accept_friend(accepted.id.ed25519, ada.id.ed25519, 2));
  const Account pending = add_other("pending request", false);
  // A request that was not accepted gives no right to see presence, even though a row links the
  // two accounts.
  ASSERT_TRUE(store.friends().put_friend_request(pending.id.ed25519, ada.id.ed25519, std::nullopt, 1));
  const Account blocker = add_other("blocked", false);
  ASSERT_TRUE(store.friends().block_friend(blocker.id.ed25519, ada.id.ed25519, std::nullopt, 1));
  add_other("stranger", false);

  connect_as(h, ada);
  arrive(h, ada);
  for (Other& o : others) {
    const Entries sent = presence_sent(*o.session);
    if (o.told) {
      EXPECT_EQ(sent, (Entries{{ada.id.ed25519, "online", ""}})) << o.label;
    } else {
      EXPECT_TRUE(sent.empty()) << o.label << " was told";
    }
  }
}

TEST(Presence, the_last_session_ending_shows_offline_after_the_grace_unless_one_returns) {
  StateHarness h(hub_config());
  const Account ada = add_account(h, "ada", "dnd", "heads down");
  const Account bob = add_account(h, "bob");
  auto watcher = connect_as(h, bob);
  watch(*watcher, ada);
  auto first = connect_as(h, ada);
  auto second = connect_as(h, ada);
  arrive(h, ada);
  ASSERT_EQ(presence_sent(*watcher), (Entries{{ada.id.ed25519, "dnd", "heads down"}}));

  // One of two sessions ends: nothing is due.
  leave(h, first, ada);
  // Six seconds is past the grace, so the silence comes from the remaining session and not from an
  // early sweep.
  h.clock().advance(6s);
  sweep(h);
  EXPECT_TRUE(presence_sent(*watcher).empty()) << "closing one of two sessions was announced";

  // The last one ends and another comes back within the grace.
  leave(h, second, ada);
  h.clock().advance(2s);
  auto back = connect_as(h, ada);
  // Two and three seconds add up to the full grace, so this sweep looks at a departure that would
  // be due. The returned session alone must cancel it; no arrival is reported for it.
  h.clock().advance(3s);
  sweep(h);
  EXPECT_TRUE(presence_sent(*watcher).empty()) << "a member who came back was shown offline";

  // The last one ends for good.
  leave(h, back, ada);
  h.clock().advance(4900ms);
  sweep(h);
  EXPECT_TRUE(presence_sent(*watcher).empty()) << "shown offline before the grace ran out";
  // Taken after the session ended but before the final sweep, so the check below shows that the
  // last seen time is written by the sweep and not at departure. It is wall time, which advancing
  // the harness clock does not move.
  const std::uint64_t before = now_ms();
  // Brings the total to 4900 + 100 = 5000 ms; the grace counts as over at exactly five seconds.
  h.clock().advance(100ms);
  sweep(h);
  EXPECT_EQ(presence_sent(*watcher), (Entries{{ada.id.ed25519, "offline", ""}}));
  auto row = h.store().users().user_by_id(ada.user);
  ASSERT_TRUE(row && *row);
  EXPECT_GE((*row)->last_seen, before) << "the last seen time was not recorded";
}

TEST(Presence, an_invisible_account_leaves_without_a_last_seen_time) {
  StateHarness h(hub_config());
  const Account ada = add_account(h, "ada", "invisible");
  auto own = connect_as(h, ada);
  arrive(h, ada);
  // Read after the arrival, so only a write made on leaving could change it. Such a write would
  // reveal when an invisible member was around.
  const std::uint64_t last_seen = (*h.store().users().user_by_id(ada.user))->last_seen;
  leave(h, own, ada);
  h.clock().advance(5s);
  sweep(h);
  EXPECT_EQ((*h.store().users().user_by_id(ada.user))->last_seen, last_seen);
}

TEST(Presence, a_returning_account_is_online_again_for_watchers_and_old_news_for_itself) {
  StateHarness h(hub_config());
  const Account ada = add_account(h, "ada");
  const Account bob = add_account(h, "bob");
  auto watcher = connect_as(h, bob);
  watch(*watcher, ada);
  auto own = connect_as(h, ada);
  arrive(h, ada);
  presence_sent(*watcher);
  leave(h, own, ada);
  h.clock().advance(5s);
  sweep(h);
  ASSERT_EQ(presence_sent(*watcher), (Entries{{ada.id.ed25519, "offline", ""}}));

  auto again = connect_as(h, ada);
  arrive(h, ada);
  EXPECT_EQ(presence_sent(*watcher), (Entries{{ada.id.ed25519, "online", ""}}));
  // What the account itself sees is tracked apart from what watchers see. The offline notice went
  // to watchers only, so for its own sessions online is nothing new.
  EXPECT_TRUE(presence_sent(*again).empty()) << "the account's own view did not change";
  arrive(h, ada);
  EXPECT_TRUE(presence_sent(*watcher).empty()) << "an unchanged presence was sent again";
}

TEST(Presence, a_removed_account_is_shown_offline_to_whoever_saw_it) {
  StateHarness h(hub_config());
  const Account ada = add_account(h, "ada", "idle", "brb");
  const Account bob = add_account(h, "bob");
  auto watcher = connect_as(h, bob);
  watch(*watcher, ada);
  auto own = connect_as(h, ada);
  arrive(h, ada);
  presence_sent(*watcher);
  presence_sent(*own);
  // Removal is announced straight away, with no grace and no sweep, and the account's own session
  // is told as well.
  run(presence::account_removed(h.state(), ada.user));
  EXPECT_EQ(presence_sent(*watcher), (Entries{{ada.id.ed25519, "offline", ""}}));
  EXPECT_EQ(presence_sent(*own), (Entries{{ada.id.ed25519, "offline", ""}}));
}

TEST(Presence, is_online_follows_the_announcement_else_the_sessions) {
  StateHarness h(hub_config());
  const Account ada = add_account(h, "ada");
  EXPECT_FALSE(presence::is_online(h.state(), ada.user, ada.id.ed25519));
  auto session = connect_as(h, ada);
  EXPECT_TRUE(presence::is_online(h.state(), ada.user, ada.id.ed25519)) << "a session here, nothing announced yet";
  arrive(h, ada);
  // The session is taken without reporting a departure, so the earlier announcement still stands
  // and decides the answer although no session is left.
  h.state().take_session(session->id());
  EXPECT_TRUE(presence::is_online(h.state(), ada.user, ada.id.ed25519)) << "announced online until the sweep";
}

TEST(Presence, off_the_hub_nothing_is_announced) {
  StateHarness h;
  const Account ada = add_account(h, "ada");
  const Account bob = add_account(h, "bob");
  auto watcher = connect_as(h, bob);
  watch(*watcher, ada);
  auto own = connect_as(h, ada);
  arrive(h, ada);
  run(presence::status_changed(h.state(), ada.user));
  EXPECT_TRUE(presence_sent(*watcher).empty());
  EXPECT_TRUE(presence_sent(*own).empty());
  // Off the hub even a connected session does not make the account online.
  EXPECT_FALSE(presence::is_online(h.state(), ada.user, ada.id.ed25519));
}

TEST(Presence, a_session_removed_from_the_table_departs_once_whoever_removed_it) {
  StateHarness h(hub_config());
  const Account ada = add_account(h, "ada", "dnd", "heads down");
  const Account bob = add_account(h, "bob");
  auto watcher = connect_as(h, bob);
  watch(*watcher, ada);
  auto own = connect_as(h, ada);
  arrive(h, ada);
  ASSERT_EQ(presence_sent(*watcher).size(), 1u);

  // A kick takes the session out; the connection's own end then finds nothing left to take.
  EXPECT_TRUE(run_awaitable(h.state().remove_session(own->id())));
  h.clock().advance(3s);
  // The second removal finds no session and must not restart the grace. The checks come at 3 + 1.9
  // = 4.9 s and at 5.0 s after the first removal; a restarted grace would end only at 8 s.
  EXPECT_FALSE(run_awaitable(h.state().remove_session_taken(own->id())).session);
  h.clock().advance(1900ms);
  sweep(h);
  EXPECT_TRUE(presence_sent(*watcher).empty()) << "the second removal moved the departure";
  h.clock().advance(100ms);
  sweep(h);
  EXPECT_EQ(presence_sent(*watcher), (Entries{{ada.id.ed25519, "offline", ""}}));
}

}  // namespace
}  // namespace harbek::server
