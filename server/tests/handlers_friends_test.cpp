/*
 * Checks friend requests, answers, removals, blocks and lists, and what happens to friends and
 * waiting requests when a user arrives or leaves. Tests register key pairs as users, connect
 * sessions that did or did not prove their key, run a handler to its end and compare the drained
 * frames with the store's rows. A friendship is held as two directed rows, one owned by each side,
 * and a request for someone away waits in a delivery table until that person's next proven
 * session. A refusal arrives as an error frame while the handler reports success. The request rate
 * limits follow a clock that tests move by hand.
 */
#include "handlers/friends.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity_test_support.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "store/database.h"
#include "store/dm.h"
#include "store/friends.h"
#include "store/relay.h"
#include "store/users.h"
#include "store/sqlite.h"
#include "voice_test_support.h"

namespace harbek::server {
namespace {

using testing_support::break_table;
using testing_support::drain;
using testing_support::Drained;
using testing_support::frames_of;
using testing_support::run_awaitable;
using testing_support::StateHarness;
using testing_support::TestIdentity;
using testing_support::connect_holder;
using testing_support::register_identity;

// One day in milliseconds, 24 * 60 * 60 * 1000, added to the current time so a queued request
// cannot expire during a test.
constexpr std::uint64_t day_ms = 86400000;

// A COUNT(*) query's answer with `key` bound to ?1; -1 when it cannot be read.
std::int64_t count_for_key(Store& store, const char* sql, const Key32& key) {
  auto stmt = StoreTestAccess::conn(store).prepare(sql);
  EXPECT_TRUE(stmt);
  if (!stmt) {
    return -1;
  }
  stmt->bind(1, key);
  // The result has two layers: the outer one fails when the query fails, the inner one is empty
  // when there is no row. Both must hold before the value is read.
  auto count = stmt->first([](const sqlite::Statement& row) { return row.int64(0); });
  EXPECT_TRUE(count && *count);
  return count && *count ? **count : -1;
}

// There is no expiry condition here, so a request past its time still counts for as long as its
// row is in the table.
std::int64_t queued_for(Store& store, const Key32& key) {
  return count_for_key(store, "SELECT COUNT(*) FROM friend_delivery WHERE peer_fp = ?1", key);
}

Result<void> on_connect(StateHarness& h, const std::shared_ptr<Session>& session) {
  return run_awaitable(handlers::friend_on_connect(h.state(), session));
}

// Two requests wait for the recipient: one from a member connected here, one from a key no user holds.
struct Queue {
  StateHarness h;
  TestIdentity recipient = TestIdentity::make();
  TestIdentity present = TestIdentity::make();
  TestIdentity stranger = TestIdentity::make();
  std::uint32_t recipient_user = 0;
  std::uint32_t present_user = 0;
  std::shared_ptr<Session> present_session;

  // The constructor queues three rows, and the third expired a millisecond ago, so just two may be
  // handed over. The present sender has a user id to report; the stranger was never registered and
  // must come out as user 0. The recipient is registered but left unconnected, so each test
  // decides how it arrives.
  Queue() {
    Store& store = h.store();
    recipient_user = register_identity(store, recipient, "Recipient");
    present_user = register_identity(store, present, "Present");
    present_session = connect_holder(h, present_user, present.ed25519, true);
    const std::uint64_t now = now_ms();
    EXPECT_TRUE(store.friends().queue_friend_delivery(recipient.ed25519, present.ed25519,
                                                      std::vector<std::uint8_t>{1, 2}, 100, now + day_ms));
    EXPECT_TRUE(store.friends().queue_friend_delivery(recipient.ed25519, stranger.ed25519, std::vector<std::uint8_t>{3},
                                                      200, now + day_ms));
    EXPECT_TRUE(store.friends().queue_friend_delivery(recipient.ed25519, stranger.ed25519, std::vector<std::uint8_t>{4},
                                                      300, now - 1));
  }
};

TEST(FriendOnConnect, hands_the_queued_requests_to_a_proven_session_once) {
  Queue q;
  auto session = connect_holder(q.h, q.recipient_user, q.recipient.ed25519, true);
  ASSERT_TRUE(on_connect(q.h, session));
  // The live requests come in the order 100, 200. Comparing whole frames also checks that the
  // recipient is shown as the asked side, with `requested_by_me` false.
  const auto states = frames_of<core::FriendState>(drain(*session));
  ASSERT_EQ(states.size(), 2u) << "the expired request was handed over too, or one was missing";
  EXPECT_EQ(states[0], (core::FriendState{q.present.ed25519, 1, q.present_user, {1, 2}, 100, false, std::nullopt, "",
                                          std::nullopt}));
  EXPECT_EQ(states[1],
            (core::FriendState{q.stranger.ed25519, 1, 0, {3}, 200, false, std::nullopt, "", std::nullopt}));
  // Zero covers the expired row too: it was not handed over, and it did not stay behind either.
  EXPECT_EQ(queued_for(q.h.store(), q.recipient.ed25519), 0);

  auto later = connect_holder(q.h, q.recipient_user, q.recipient.ed25519, true);
  ASSERT_TRUE(on_connect(q.h, later));
  EXPECT_TRUE(frames_of<core::FriendState>(drain(*later)).empty()) << "a request was handed over twice";
}

TEST(FriendOnConnect, a_session_that_did_not_prove_the_key_takes_nothing) {
  Queue q;
  // The count is taken first and compared afterwards, so the test shows that the refused session
  // changed nothing, whatever the starting number.
  const std::int64_t queued = queued_for(q.h.store(), q.recipient.ed25519);
  auto unproven = connect_holder(q.h, q.recipient_user, q.recipient.ed25519, false);
  ASSERT_TRUE(on_connect(q.h, unproven));
  EXPECT_TRUE(frames_of<core::FriendState>(drain(*unproven)).empty());
  EXPECT_EQ(queued_for(q.h.store(), q.recipient.ed25519), queued) << "the queue was touched";

  // The same user then arrives with a proven key and gets both requests, which shows they were
  // held back and not lost.
  auto proven = connect_holder(q.h, q.recipient_user, q.recipient.ed25519, true);
  ASSERT_TRUE(on_connect(q.h, proven));
  EXPECT_EQ(frames_of<core::FriendState>(drain(*proven)).size(), 2u);
}

TEST(FriendOnConnect, no_request_is_lost_when_it_cannot_be_handed_over) {
  {
    Queue q;
    auto closed = connect_holder(q.h, q.recipient_user, q.recipient.ed25519, true);
    // The session ends before the handler runs, so the requests are read for someone who can no
    // longer take them.
    closed->end();
    ASSERT_TRUE(on_connect(q.h, closed));
    // Two are the unexpired requests. They must still be there for the next session.
    EXPECT_EQ(queued_for(q.h.store(), q.recipient.ed25519), 2) << "requests no session took were dropped";
  }
  {
    Queue q;
    auto session = connect_holder(q.h, q.recipient_user, q.recipient.ed25519, true);
    // The requests are read, then their senders cannot be: nothing may have left the queue.
    break_table(q.h, "users");
    // Unlike a refusal, a store failure comes back as a failed result. The session gets no frames,
    // so a request is never both delivered and still queued.
    EXPECT_FALSE(on_connect(q.h, session)) << "the store failure was not returned";
    EXPECT_TRUE(frames_of<core::FriendState>(drain(*session)).empty());
    EXPECT_EQ(queued_for(q.h.store(), q.recipient.ed25519), 2) << "requests were lost with the failure";
  }
}

TEST(FriendOnConnect, tells_the_users_accepted_friends_that_it_is_here) {
  StateHarness h;
  Store& store = h.store();
  const TestIdentity me = TestIdentity::make();
  const std::uint32_t user = register_identity(store, me, "Me");
  struct Peer {
    std::int64_t state;
    bool told;
  };
  const Peer peers[] = {{FriendRow::kAccepted, true}, {FriendRow::kPending, false}, {FriendRow::kBlocked, false}};
  std::vector<std::shared_ptr<Session>> sessions;
  for (const Peer& peer : peers) {
    const TestIdentity id = TestIdentity::make();
    const std::uint32_t peer_user = register_identity(store, id, "Peer");
    // The peer's key goes first, so the peer owns the row. It is the peer's own view of the
    // friendship that decides whether the peer is told, and the blocked case is a peer who blocked
    // this user.
    ASSERT_TRUE(store.friends().put_friend_request(id.ed25519, me.ed25519, std::nullopt, 1));
    if (peer.state == FriendRow::kAccepted) {
      ASSERT_TRUE(store.friends().accept_friend(id.ed25519, me.ed25519, 2));
    } else if (peer.state == FriendRow::kBlocked) {
      ASSERT_TRUE(store.friends().block_friend(id.ed25519, me.ed25519, std::nullopt, 2));
    }
    // Sessions are kept in the order of `peers`, so index i below finds both the session and what
    // it should have received.
    sessions.push_back(connect_holder(h, peer_user, id.ed25519, true));
  }
  auto session = connect_holder(h, user, me.ed25519, true);
  ASSERT_TRUE(on_connect(h, session));
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto here = frames_of<core::FriendHere>(drain(*sessions[i]));
    if (peers[i].told) {
      ASSERT_EQ(here.size(), 1u) << "state " << peers[i].state;
      EXPECT_EQ(here[0], (core::FriendHere{me.ed25519, user, true}));
    } else {
      EXPECT_TRUE(here.empty()) << "state " << peers[i].state << " was told";
    }
  }
}

TEST(FriendOnConnect, its_store_trips_do_not_grow_with_friends_or_queued_requests) {
  // A fresh server per measurement keeps the two runs independent. The friends are all connected,
  // so each is someone to tell, and the queued senders are all different unregistered keys, so no
  // saving can come from repeats.
  const auto trips_for = [](int friends, int queued) {
    StateHarness h;
    Store& store = h.store();
    const TestIdentity me = TestIdentity::make();
    const std::uint32_t user = register_identity(store, me, "Me");
    for (int i = 0; i < friends; ++i) {
      const TestIdentity pal = TestIdentity::make();
      const std::uint32_t pal_user = register_identity(store, pal, "Pal");
      EXPECT_TRUE(store.friends().put_friend_request(pal.ed25519, me.ed25519, std::nullopt, 1));
      EXPECT_TRUE(store.friends().accept_friend(pal.ed25519, me.ed25519, 2));
      connect_holder(h, pal_user, pal.ed25519, true);
    }
    for (int i = 0; i < queued; ++i) {
      EXPECT_TRUE(store.friends().queue_friend_delivery(me.ed25519, TestIdentity::make().ed25519,
                                                        std::vector<std::uint8_t>{1}, 1, now_ms() + day_ms));
    }
    auto session = connect_holder(h, user, me.ed25519, true);
    // Read after the setup and the connection, so the difference holds the arrival's trips alone.
    const std::uint64_t before = h.state().db().trips();
    EXPECT_TRUE(on_connect(h, session));
    EXPECT_EQ(frames_of<core::FriendState>(drain(*session)).size(), static_cast<std::size_t>(queued));
    return h.state().db().trips() - before;
  };
  const std::uint64_t few = trips_for(1, 1);
  // The small run fixes the number at three. The large one, with 40 friends and 30 requests, must
  // then match it exactly, so a query made once per friend or per request would show at once.
  EXPECT_EQ(few, 3u) << "take, confirm, owners";
  EXPECT_EQ(trips_for(40, 30), few) << "the arrival's store trips grew with its friends or its queue";
}

TEST(FriendOnConnect, does_nothing_with_friends_switched_off) {
  Config config = Config::defaults();
  config.friends.enabled = false;
  StateHarness h(config);
  const TestIdentity me = TestIdentity::make();
  const std::uint32_t user = register_identity(h.store(), me, "Me");
  // The request is put in through the store, so there is something to hand over. With the feature
  // off it must stay queued, not be dropped.
  ASSERT_TRUE(h.store().friends().queue_friend_delivery(me.ed25519, TestIdentity::make().ed25519,
                                                        std::vector<std::uint8_t>{1}, 1, now_ms() + day_ms));
  auto session = connect_holder(h, user, me.ed25519, true);
  ASSERT_TRUE(on_connect(h, session));
  EXPECT_TRUE(drain(*session).frames.empty());
  EXPECT_EQ(queued_for(h.store(), me.ed25519), 1);
}

}  // namespace
}  // namespace harbek::server

namespace harbek::server {
namespace {

using testing_support::connect_holder;
using testing_support::drain;
using testing_support::Drained;
using testing_support::error_of;
using testing_support::frames_of;
using testing_support::register_identity;
using testing_support::run_awaitable;
using testing_support::StateHarness;
using testing_support::TestIdentity;

// People registered on one server, each with a proven session unless told otherwise.
struct Befriender {
  // Until `add` registers the person `user` is 0, and `session` stays null for someone added as
  // away. Such a person can be a target but cannot act, since the helpers below drain the actor's
  // session.
  TestIdentity id = TestIdentity::make();
  std::uint32_t user = 0;
  std::shared_ptr<Session> session;
};

// Wraps one server and gives each friend handler a helper that runs it as a given person and
// returns what that person's session then holds. The returned frames include anything already
// waiting there, so tests drain a session first when older frames would confuse a check.
class FriendWorld {
 public:
  explicit FriendWorld(Config config = Config::defaults()) : h(std::move(config)) {}

  Befriender add(const std::string& name, bool connected = true) {
    Befriender p;
    p.user = register_identity(h.store(), p.id, name);
    if (connected) {
      p.session = connect_holder(h, p.user, p.id.ed25519, true);
    }
    return p;
  }

  Drained request(const Befriender& from, const Befriender& to, std::vector<std::uint8_t> note = {7}) {
    return request_key(from, to.id.ed25519, std::move(note));
  }
  // Takes a bare key so that a test can aim at someone who is not registered. The check here
  // covers the handler's result alone; a refusal is found in the returned frames.
  Drained request_key(const Befriender& from, const Key32& to, std::vector<std::uint8_t> note = {7}) {
    core::FriendRequest frame{to, std::move(note), std::string("hub.example:8443")};
    EXPECT_TRUE(run_awaitable(handlers::handle_friend_request(h.state(), from.session, std::move(frame))));
    return drain(*from.session);
  }
  // The request is named by the requester's key, not by an id. With `accept` false it is declined.
  Drained answer(const Befriender& who, const Befriender& requester, bool accept) {
    EXPECT_TRUE(run_awaitable(
        handlers::handle_friend_answer(h.state(), who.session, core::FriendAnswer{requester.id.ed25519, accept})));
    return drain(*who.session);
  }
  Drained remove(const Befriender& who, const Key32& peer) {
    EXPECT_TRUE(run_awaitable(handlers::handle_friend_remove(h.state(), who.session, core::FriendRemove{peer})));
    return drain(*who.session);
  }
  Drained block(const Befriender& who, const Key32& peer, bool block) {
    EXPECT_TRUE(
        run_awaitable(handlers::handle_friend_block(h.state(), who.session, core::FriendBlock{peer, block})));
    return drain(*who.session);
  }
  Drained list(const Befriender& who) {
    EXPECT_TRUE(run_awaitable(handlers::handle_friend_list(h.state(), who.session, core::FriendList{})));
    return drain(*who.session);
  }
  // Direction matters: row(a, b) is what a holds about b, and row(b, a) is a separate row. An
  // empty result means there is no such row, as a store failure is reported by the check above the
  // return.
  std::optional<FriendRow> row(const Befriender& owner, const Befriender& peer) {
    auto found = h.store().friends().friend_row(owner.id.ed25519, peer.id.ed25519);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
  // Both made friends through the handlers.
  void befriend(const Befriender& a, const Befriender& b) {
    // Both must be connected. The drains leave the two queues empty, so later checks see what
    // followed the friendship. This also spends one of a's request tokens, for its connection and
    // for b.
    request(a, b);
    drain(*b.session);
    answer(b, a, true);
    drain(*a.session);
  }

  StateHarness h;
};

TEST(FriendRequest, reaches_every_proven_session_of_a_connected_target_and_answers_the_caller) {
  FriendWorld f;
  const Befriender asker = f.add("Asker");
  const Befriender target = f.add("Target");
  // Two more sessions of the same user differ only in whether the key was proven, so the proof
  // alone decides who is handed the request.
  auto second = connect_holder(f.h, target.user, target.id.ed25519, true);
  auto unproven = connect_holder(f.h, target.user, target.id.ed25519, false);
  const auto mine = frames_of<core::FriendState>(f.request(asker, target, {1, 2, 3}));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].fingerprint, target.id.ed25519);
  EXPECT_EQ(mine[0].state, 1u);
  EXPECT_TRUE(mine[0].requested_by_me);
  EXPECT_EQ(mine[0].user_id, target.user) << "the target is here";
  EXPECT_EQ(mine[0].note, (core::Bytes{1, 2, 3}));
  for (const auto& session : {target.session, second}) {
    const auto got = frames_of<core::FriendState>(drain(*session));
    ASSERT_EQ(got.size(), 1u) << "session " << session->id();
    // The time in the target's frame must equal the one the caller was given, so both sides show
    // the same moment. The caller's user id is filled in because the caller is connected.
    EXPECT_EQ(got[0], handlers::incoming_request_frame(asker.id.ed25519, {1, 2, 3}, mine[0].since, asker.user));
  }
  EXPECT_TRUE(drain(*unproven).frames.empty()) << "a session that did not prove the key was handed the request";
  EXPECT_EQ(queued_for(f.h.store(), target.id.ed25519), 0) << "a delivered request was queued as well";
}

TEST(FriendRequest, is_queued_for_a_target_away_and_handed_over_once_at_its_next_authentication) {
  FriendWorld f;
  const Befriender asker = f.add("Asker");
  const Befriender away = f.add("Away", false);
  // The caller is answered with one frame as usual, though the target is away. The difference
  // shows only in the queue.
  EXPECT_EQ(frames_of<core::FriendState>(f.request(asker, away, {9})).size(), 1u);
  EXPECT_EQ(queued_for(f.h.store(), away.id.ed25519), 1);
  auto back = connect_holder(f.h, away.user, away.id.ed25519, true);
  // Connecting the session does not stand in for the arrival step: the test runs it itself, and
  // that is what empties the queue.
  ASSERT_TRUE(on_connect(f.h, back));
  const auto got = frames_of<core::FriendState>(drain(*back));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fingerprint, asker.id.ed25519);
  EXPECT_EQ(got[0].user_id, asker.user);
  EXPECT_EQ(got[0].note, core::Bytes{9});
  auto again = connect_holder(f.h, away.user, away.id.ed25519, true);
  ASSERT_TRUE(on_connect(f.h, again));
  EXPECT_TRUE(frames_of<core::FriendState>(drain(*again)).empty()) << "the request was handed over twice";
}

TEST(FriendRequest, spends_the_connection_bucket_then_the_per_person_bucket) {
  FriendWorld f;
  const Befriender asker = f.add("Asker");
  std::vector<Befriender> others;
  for (int i = 0; i < 5; ++i) {
    others.push_back(f.add("Other"));
  }
  // Four requests pass with no time between them and the fifth is refused. They go to different
  // people, so no per-person bucket is near its end and the refusal must come from the
  // connection's.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(frames_of<core::Error>(f.request(asker, others[i])).size(), 0u) << "request " << i;
  }
  EXPECT_EQ(error_of(f.request(asker, others[4])), "7: at most 1 friend requests a second on one connection");

  // At one token a second, ten seconds refill the connection's bucket, so the three requests that
  // follow can be stopped by the per-person bucket alone. That one holds two, so the third is
  // refused.
  f.h.clock().advance(std::chrono::seconds(10));
  const Befriender one = f.add("One");
  EXPECT_EQ(frames_of<core::Error>(f.request(asker, one)).size(), 0u);
  EXPECT_EQ(frames_of<core::Error>(f.request(asker, one)).size(), 0u);
  EXPECT_EQ(error_of(f.request(asker, one)), "7: at most 2 friend requests to one person every 30 seconds");
  // Two every 30 seconds is one token per 15 seconds, so exactly one more request goes through
  // now.
  f.h.clock().advance(std::chrono::seconds(15));
  EXPECT_EQ(frames_of<core::Error>(f.request(asker, one)).size(), 0u) << "a token 15 s later was refused";
}

TEST(FriendRequest, refusals) {
  Config config = Config::defaults();
  // With the limit at 100, the 101-byte note is refused for its length. The 100-byte note in the
  // next case gets past that check and is refused for the caller's own key instead.
  config.friends.note_max_bytes = 100;
  FriendWorld f(config);
  const Befriender asker = f.add("Asker");
  const Befriender blocked = f.add("Blocked");
  // Blocking runs through the handler and leaves the caller with a blocked row. A request to that
  // person gets the same words as one to a key nobody holds, and must not turn the block into a
  // pending request.
  f.block(asker, blocked.id.ed25519, true);
  struct Case {
    const char* name;
    Key32 target;
    std::size_t note;
    std::string error;
  };
  const Case cases[] = {
      {"note over the limit", TestIdentity::make().ed25519, 101, "8: a request note must be at most 100 bytes"},
      {"own key", asker.id.ed25519, 100, "8: you cannot add yourself as a friend"},
      {"a key nobody holds", TestIdentity::make().ed25519, 0, "6: no member on this server holds that fingerprint"},
      {"someone the caller blocked", blocked.id.ed25519, 0, "6: no member on this server holds that fingerprint"},
  };
  for (const Case& c : cases) {
    // Ten seconds per case keep the rate limits out of the way, so the error seen is the one the
    // case is about.
    f.h.clock().advance(std::chrono::seconds(10));
    EXPECT_EQ(error_of(f.request_key(asker, c.target, std::vector<std::uint8_t>(c.note, 1))), c.error) << c.name;
  }
  EXPECT_EQ(f.row(asker, blocked)->state, FriendRow::kBlocked) << "the block was changed";
  // Neither the block nor the refused request may reveal anything to the person blocked.
  EXPECT_TRUE(drain(*blocked.session).frames.empty());
}

TEST(FriendRequest, to_someone_who_blocked_the_caller_writes_the_row_and_delivers_nothing) {
  FriendWorld f;
  const Befriender asker = f.add("Asker");
  const Befriender blocker = f.add("Blocker");
  const Befriender away = f.add("Away", false);
  f.block(blocker, asker.id.ed25519, true);
  // Someone away has no session to block with, so this block is written through the store.
  auto offline = f.h.store().friends().block_friend(away.id.ed25519, asker.id.ed25519, std::nullopt, 1);
  ASSERT_TRUE(offline);
  // The connected target would normally be sent the request and the absent one would have it
  // queued, so the two together cover both ways of delivery.
  for (const Befriender* target : {&blocker, &away}) {
    const auto mine = frames_of<core::FriendState>(f.request(asker, *target));
    // The caller gets the ordinary pending answer and row, so nothing in the reply gives away the
    // block.
    ASSERT_EQ(mine.size(), 1u) << "the caller was not answered as usual";
    EXPECT_EQ(mine[0].state, 1u);
    EXPECT_EQ(f.row(asker, *target)->state, FriendRow::kPending);
  }
  EXPECT_TRUE(drain(*blocker.session).frames.empty()) << "the blocker was told";
  EXPECT_EQ(queued_for(f.h.store(), away.id.ed25519), 0) << "a request to a blocker was queued";
}

TEST(FriendRequest, between_friends_answers_the_row_and_writes_nothing) {
  FriendWorld f;
  const Befriender a = f.add("A");
  const Befriender b = f.add("B");
  f.befriend(a, b);
  // Becoming friends spent tokens, and a minute refills them. The request below therefore reaches
  // the friendship check with its buckets full.
  f.h.clock().advance(std::chrono::seconds(60));
  const auto mine = frames_of<core::FriendState>(f.request(a, b));
  ASSERT_EQ(mine.size(), 1u);
  // State 2 is the accepted row as it stands. A repeated request does not take the friendship back
  // to pending, and the other side hears nothing.
  EXPECT_EQ(mine[0].state, 2u);
  EXPECT_TRUE(drain(*b.session).frames.empty());
}

// The rows of friendship and the queued requests that name `key` on either side.
std::int64_t rows_naming(Store& store, const Key32& key) {
  // The owner and sender columns are searched as well as the peer columns, so a row survives this
  // count whichever side of it carries the key.
  return count_for_key(store, "SELECT COUNT(*) FROM friend WHERE owner_fp = ?1 OR peer_fp = ?1", key) +
         count_for_key(store, "SELECT COUNT(*) FROM friend_delivery WHERE peer_fp = ?1 OR from_fp = ?1", key);
}

// The panel erases a side of a FRIEND_REQUEST while it waits on the store; the target has no session here, so
// the request is queued for it. Whichever wait the erasure lands at, the outcome is one of the two orders (the
// request refused, or written and queued and then erased with either side): nothing naming the erased key is
// left for the key's next holder, a stranger once the erasure is done.
TEST(FriendRequest, racing_the_erasure_of_either_side_leaves_nothing_under_the_erased_key) {
  enum class Erased : std::uint8_t { target, caller };
  for (const Erased erased : {Erased::target, Erased::caller}) {
    // Each round moves the erasure to a later store call and starts from a new server, so a
    // leftover found in one round was made in that round.
    for (std::size_t calls = 0; calls <= 3; ++calls) {
      SCOPED_TRACE(std::string(erased == Erased::target ? "the target" : "the caller") + " erased at store call " +
                   std::to_string(calls));
      FriendWorld f;
      const Befriender asker = f.add("Asker");
      const Befriender away = f.add("Away", false);
      const Befriender& gone = erased == Erased::target ? away : asker;
      // Built anew each round, because the handler takes the frame by move.
      core::FriendRequest frame{away.id.ed25519, {7}, std::string("hub.example:8443")};
      auto done = testing_support::run_with_rival_after_first_store_call(
          f.h.state(), handlers::handle_friend_request(f.h.state(), asker.session, std::move(frame)),
          [&] { testing_support::erase_user_then_register(f.h.state(), gone.user); }, calls);
      // A request refused because of the erasure still ends in success, so this fails just when
      // the handler itself broke down.
      ASSERT_TRUE(done) << done.error().report();
      EXPECT_EQ(rows_naming(f.h.store(), gone.id.ed25519), 0) << "a row outlived the erasure of its key";
    }
  }
}

TEST(FriendAnswer, accepting_makes_both_rows_accepted_and_tells_both_sides) {
  FriendWorld f;
  const Befriender asker = f.add("Asker");
  const Befriender answerer = f.add("Answerer");
  // A second proven session of the asker shows that the acceptance goes to all the asker's
  // devices, not just the one that asked.
  auto asker_phone = connect_holder(f.h, asker.user, asker.id.ed25519, true);
  f.request(asker, answerer, {5});
  drain(*answerer.session);
  const auto mine = frames_of<core::FriendState>(f.answer(answerer, asker, true));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].state, 2u);
  EXPECT_EQ(mine[0].fingerprint, asker.id.ed25519);
  EXPECT_EQ(mine[0].user_id, asker.user);
  // For the answerer the request came from the other side, so the flag is false even though the
  // answerer now has a row of its own.
  EXPECT_FALSE(mine[0].requested_by_me);
  // After acceptance `since` carries the time of the answer, not of the request. It is read from
  // the asker's row and must match the frame the answerer got, which ties the two sides to one
  // moment.
  const auto answered_at = f.row(asker, answerer)->answered_at;
  EXPECT_NE(answered_at, 0u);
  EXPECT_EQ(mine[0].since, answered_at);
  for (const auto& session : {asker.session, asker_phone}) {
    const auto theirs = frames_of<core::FriendState>(drain(*session));
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0].fingerprint, answerer.id.ed25519);
    EXPECT_EQ(theirs[0].state, 2u);
    EXPECT_EQ(theirs[0].user_id, answerer.user);
    // The asker sees the note it wrote itself, kept through the change to accepted.
    EXPECT_EQ(theirs[0].note, core::Bytes{5});
  }
  EXPECT_EQ(f.row(answerer, asker)->state, FriendRow::kAccepted);
}

TEST(FriendAnswer, crossing_requests_keep_the_answerers_note) {
  FriendWorld f;
  const Befriender a = f.add("A");
  const Befriender b = f.add("B");
  f.request(a, b, {1});
  // Both now have a pending row with a note of their own. When b accepts, its existing row is
  // changed to accepted in place: it keeps {2}, where a newly made row would have had no note of
  // b's to keep.
  f.request(b, a, {2});
  drain(*a.session);
  f.answer(b, a, true);
  EXPECT_EQ(f.row(b, a)->note, core::Bytes{2});
  EXPECT_EQ(f.row(a, b)->note, core::Bytes{1});
  EXPECT_EQ(f.row(b, a)->state, FriendRow::kAccepted);
}

TEST(FriendAnswer, refusals_leave_the_request_pending) {
  Config config = Config::defaults();
  // With a limit of one, a single friendship fills a person up, and both sides of an acceptance
  // can be tested against it.
  config.friends.max_per_user = 1;
  FriendWorld f(config);
  const Befriender full = f.add("Full");
  const Befriender asker = f.add("Asker");
  const Befriender friend_of_full = f.add("Friend");
  f.befriend(friend_of_full, full);
  f.request(asker, full);
  drain(*full.session);
  // The answerer's own limit refuses this one. The request stays pending, so it can still be
  // accepted once there is room.
  EXPECT_EQ(error_of(f.answer(full, asker, true)), "9: you already hold 1 friends, which is the limit");
  EXPECT_EQ(f.row(asker, full)->state, FriendRow::kPending);

  const Befriender other = f.add("Other");
  // Here the requester is the full one while the answerer has no friends yet. The limit is
  // therefore checked for both sides at the time of the answer, and the request itself was let
  // through.
  f.request(full, other);
  drain(*other.session);
  EXPECT_EQ(error_of(f.answer(other, full, true)), "9: that person already holds 1 friends, which is the limit");
  EXPECT_EQ(f.row(full, other)->state, FriendRow::kPending);

  EXPECT_EQ(error_of(f.answer(other, other, true)), "8: you cannot answer your own request");
  // The asker did send a request, but to someone else. Waiting requests are matched on both keys.
  EXPECT_EQ(error_of(f.answer(other, asker, true)), "6: no request from that fingerprint is waiting");
}

TEST(FriendAnswer, declining_deletes_the_request_and_tells_nobody) {
  FriendWorld f;
  const Befriender asker = f.add("Asker");
  const Befriender answerer = f.add("Answerer");
  f.request(asker, answerer);
  drain(*answerer.session);
  EXPECT_TRUE(f.answer(answerer, asker, false).frames.empty());
  // The row is deleted rather than marked, so the asker can find it gone but is never sent word of
  // it.
  EXPECT_FALSE(f.row(asker, answerer));
  EXPECT_TRUE(drain(*asker.session).frames.empty());
}

TEST(FriendRemove, deletes_both_rows_and_the_callers_route_grant) {
  FriendWorld f;
  const Befriender a = f.add("A");
  const Befriender b = f.add("B");
  f.befriend(a, b);
  // The grant goes in through the store so the removal has one to delete. It names a first, the
  // person who removes.
  ASSERT_TRUE(f.h.store().relay().put_route_grant(a.id.ed25519, b.id.ed25519, "peer:1", 0, 1));
  EXPECT_TRUE(f.remove(a, b.id.ed25519).frames.empty());
  EXPECT_FALSE(f.row(a, b));
  EXPECT_FALSE(f.row(b, a));
  // The star opens the store's result and leaves an optional, so the check is that the lookup
  // worked and found no grant.
  EXPECT_FALSE(*f.h.store().relay().route_grant(a.id.ed25519, b.id.ed25519, 2));
  EXPECT_TRUE(drain(*b.session).frames.empty());
  // With the row gone, a second removal is refused with the words used for an unknown key,
  // although b is still a member here.
  EXPECT_EQ(error_of(f.remove(a, b.id.ed25519)), "6: no member on this server holds that fingerprint");
}

TEST(FriendBlock, blocks_erases_the_other_side_the_dm_and_the_grant_then_unblocks) {
  FriendWorld f;
  const Befriender a = f.add("A");
  const Befriender b = f.add("B");
  f.befriend(a, b);
  const std::vector<std::uint32_t> pair = {a.user, b.user};
  // A direct message and a route grant are set up beforehand, as a block must clear them along
  // with b's row. Without them those checks would pass on nothing.
  ASSERT_TRUE(f.h.store().dm().create_dm(a.user, pair, 1));
  ASSERT_TRUE(f.h.store().relay().put_route_grant(a.id.ed25519, b.id.ed25519, "peer:1", 0, 1));
  const auto mine = frames_of<core::FriendState>(f.block(a, b.id.ed25519, true));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].state, 3u);
  EXPECT_EQ(mine[0].user_id, b.user);
  EXPECT_EQ(f.row(a, b)->state, FriendRow::kBlocked);
  // The two rows part ways: a keeps one, now blocked, and b's is deleted, so b holds nothing that
  // tells of the block.
  EXPECT_FALSE(f.row(b, a));
  EXPECT_FALSE(*f.h.store().dm().dm_for_pair(a.user, b.user));
  EXPECT_FALSE(*f.h.store().relay().route_grant(a.id.ed25519, b.id.ed25519, 2));

  EXPECT_TRUE(f.block(a, b.id.ed25519, false).frames.empty());
  // Lifting the block deletes the row and does not bring the friendship back. Lifting it again
  // finds no row and is accepted in silence.
  EXPECT_FALSE(f.row(a, b));
  EXPECT_TRUE(f.block(a, b.id.ed25519, false).frames.empty()) << "unblocking with no row is not refused";
  EXPECT_EQ(error_of(f.block(a, a.id.ed25519, true)), "8: you cannot block yourself");
  EXPECT_EQ(error_of(f.block(a, TestIdentity::make().ed25519, true)),
            "6: no member on this server holds that fingerprint");
}

// A block ends any call between the two and takes both out of voice in their direct message, each told
// alone; a call of the blocker with someone else, and voice there, go on.
TEST(FriendBlock, ends_the_pairs_call_and_takes_both_out_of_voice_in_their_dm) {
  struct Case {
    const char* name;
    bool with_the_blocked;
  };
  for (const Case c : {Case{"a call with the blocked one", true}, Case{"a call with someone else", false}}) {
    SCOPED_TRACE(c.name);
    FriendWorld f;
    const Befriender a = f.add("A");
    const Befriender b = f.add("B");
    const Befriender third = f.add("Third");
    f.befriend(a, b);
    f.befriend(a, third);
    // The partner is the other party to a's call. In the first case it is the person about to be
    // blocked, in the second a friend the block must not touch.
    const Befriender& partner = c.with_the_blocked ? b : third;
    const std::vector<std::uint32_t> pair = {a.user, partner.user};
    auto dm = f.h.store().dm().create_dm(a.user, pair, 1);
    ASSERT_TRUE(dm);
    // The blocked pair gets a direct message in this case too, so the block has one to erase while
    // a's voice and call are in another.
    if (!c.with_the_blocked) {
      const std::vector<std::uint32_t> blocked_pair = {a.user, b.user};
      ASSERT_TRUE(f.h.store().dm().create_dm(a.user, blocked_pair, 1));
    }
    testing_support::accept_a_call(f.h.state(), 1, a.user, partner.user, *dm);
    for (const auto& session : {a.session, partner.session}) {
      // Voice membership is set on the sessions directly, with the direct message's id used as the
      // channel.
      session->with([&](SessionState& s) { s.voice_channel = static_cast<std::uint16_t>(*dm); });
    }

    const Drained blocker = f.block(a, b.id.ed25519, true);
    const Drained other = drain(*partner.session);
    // Leaving voice shows as a user event with op 8 and channel 0. The channel must be tested as
    // well, since it is what separates leaving from moving elsewhere.
    const auto left_voice = [](const Drained& d) {
      const auto events = frames_of<core::UserEvent>(d);
      return std::any_of(events.begin(), events.end(),
                         [](const core::UserEvent& e) { return e.op == 8 && e.channel == std::uint64_t{0}; });
    };
    // Exactly one call frame, with state 4, is expected when the call was with the blocked person,
    // and none otherwise. Comparing the whole list also catches a second ending sent to the same
    // side.
    const std::vector<std::uint64_t> ended =
        c.with_the_blocked ? std::vector<std::uint64_t>{4} : std::vector<std::uint64_t>{};
    for (const auto* d : {&blocker, &other}) {
      std::vector<std::uint64_t> states;
      for (const auto& frame : frames_of<core::CallState>(*d)) {
        states.push_back(frame.state);
      }
      EXPECT_EQ(states, ended) << (d == &blocker ? "the blocker" : "the other party");
      EXPECT_EQ(left_voice(*d), c.with_the_blocked) << (d == &blocker ? "the blocker" : "the other party");
    }
    // Frames alone could mislead, so the server's own call record and the sessions' voice channels
    // are checked as well: cleared in the first case, unchanged in the second.
    EXPECT_EQ(f.h.state().voice().call_for_user(a.user).has_value(), !c.with_the_blocked) << "the call held";
    for (const auto& session : {a.session, partner.session}) {
      EXPECT_EQ(session->snapshot().voice_channel, c.with_the_blocked ? 0 : *dm) << "session " << session->id();
    }
  }
}

TEST(FriendList, lists_only_the_callers_own_rows_oldest_first_with_presence_and_last_seen) {
  FriendWorld f;
  const Befriender me = f.add("Me");
  const Befriender accepted = f.add("Accepted");
  const Befriender away = f.add("Away", false);
  const Befriender blocked = f.add("Blocked");
  const Befriender asking = f.add("Asking");
  ASSERT_TRUE(f.h.store().users().touch_user(away.user, 4242));
  // A last-seen time of 0 stands for never seen. It must reach the client as an absent value, not
  // as the number 0.
  ASSERT_TRUE(f.h.store().users().touch_user(accepted.user, 0));
  f.befriend(me, accepted);
  f.h.clock().advance(std::chrono::seconds(10));
  f.request(me, away);
  f.block(me, blocked.id.ed25519, true);
  // This request is a row owned by the asker, so it must not appear in the list. The drain after
  // it removes the live copy, which would otherwise be counted among the listed rows.
  f.request(asking, me);
  drain(*me.session);
  EXPECT_TRUE(f.list(f.add("Nobody")).frames.empty()) << "an empty list sent something";

  const auto rows = frames_of<core::FriendState>(f.list(me));
  ASSERT_EQ(rows.size(), 3u) << "an incoming request was listed, or a row was missing";
  // The store's own listing gives the expected order, so this checks that the handler passes rows
  // on in that order and leaves none out.
  const auto expected = f.h.store().friends().list_friend_views(me.id.ed25519);
  ASSERT_TRUE(expected);
  ASSERT_EQ(expected->size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].fingerprint, (*expected)[i].row.peer_fp) << "row " << i << " out of order";
  }
  // Indexed by key so the checks below do not depend on where in the list a person came.
  std::map<Key32, core::FriendState> by_peer;
  for (const auto& row : rows) {
    by_peer[row.fingerprint] = row;
  }
  EXPECT_EQ(by_peer[accepted.id.ed25519].state, 2u);
  EXPECT_EQ(by_peer[accepted.id.ed25519].user_id, accepted.user);
  EXPECT_EQ(by_peer[away.id.ed25519].state, 1u);
  EXPECT_TRUE(by_peer[away.id.ed25519].requested_by_me);
  // The user id doubles as presence: 0 means no session here. The last-seen time is what remains
  // to show for someone away.
  EXPECT_EQ(by_peer[away.id.ed25519].user_id, 0u) << "a user away counted as here";
  EXPECT_EQ(by_peer[away.id.ed25519].last_seen, std::optional<std::uint64_t>(4242));
  EXPECT_EQ(by_peer[accepted.id.ed25519].last_seen, std::nullopt) << "a user never seen has a last-seen time";
  EXPECT_EQ(by_peer[blocked.id.ed25519].state, 3u);
}

// The handler's result is not looked at, so a small coroutine wraps it and returns a value for the
// helper to wait on. State and user are passed as parameters, which the coroutine keeps for
// itself, rather than captured in the temporary lambda.
void departed(StateHarness& h, std::uint32_t user) {
  run_awaitable([](ServerState& state, std::uint32_t u) -> boost::asio::awaitable<bool> {
    co_await handlers::friend_departed(state, u);
    co_return true;
  }(h.state(), user));
}

TEST(FriendDeparted, tells_accepted_friends_once_the_last_session_is_gone) {
  FriendWorld f;
  const Befriender leaving = f.add("Leaving");
  const Befriender pal = f.add("Pal");
  const Befriender pending = f.add("Pending");
  f.befriend(leaving, pal);
  f.request(pending, leaving);
  drain(*leaving.session);
  drain(*pending.session);
  // The second session is opened before the first is removed, so the user is never wholly gone in
  // between.
  auto second = connect_holder(f.h, leaving.user, leaving.id.ed25519, true);

  run_awaitable(f.h.state().remove_session(leaving.session->id()));
  // The departure step may run while the user still has a session. It has to notice that and stay
  // silent, as friends would otherwise be told of a departure that did not happen.
  departed(f.h, leaving.user);
  EXPECT_TRUE(drain(*pal.session).frames.empty()) << "a second session did not keep the user here";

  // Removal comes before the departure step, which looks at the sessions left. In the other order
  // this session would still count and nobody would be told.
  run_awaitable(f.h.state().remove_session(second->id()));
  departed(f.h, leaving.user);
  EXPECT_EQ(frames_of<core::FriendHere>(drain(*pal.session)),
            std::vector<core::FriendHere>{(core::FriendHere{leaving.id.ed25519, leaving.user, false})});
  EXPECT_TRUE(drain(*pending.session).frames.empty()) << "someone without an accepted row was told";
}

TEST(AdmitRequestTarget, prunes_only_refilled_buckets_once_64_targets_are_held) {
  const MonoTime start{std::chrono::hours(1)};
  handlers::RequestTargets targets;
  std::vector<Key32> keys;
  for (int i = 0; i < 64; ++i) {
    keys.push_back(TestIdentity::make().ed25519);
    // Half spend both tokens, half one.
    ASSERT_TRUE(handlers::admit_request_target(targets, keys.back(), start));
    // Even keys take a second token at the same instant and stand at 0; odd keys stand at 1 of 2.
    if (i % 2 == 0) {
      ASSERT_TRUE(handlers::admit_request_target(targets, keys.back(), start));
    }
  }
  ASSERT_EQ(targets.size(), 64u);
  // 15 s later the half that spent one token are full again; those that spent two are not.
  ASSERT_TRUE(handlers::admit_request_target(targets, TestIdentity::make().ed25519, start + std::chrono::seconds(15)));
  // The new key is the 65th, so the full table is pruned first. After 15 seconds the 32 odd keys
  // are back at 2 and dropped, since a fresh bucket would be just the same. The 32 even keys have
  // 1 and stay, and with the new key that makes 33.
  EXPECT_EQ(targets.size(), 33u);
  for (int i = 0; i < 64; i += 2) {
    // Dropping one of these would hand its target a full bucket early and let requests past the
    // limit.
    EXPECT_TRUE(targets.contains(keys[static_cast<std::size_t>(i)])) << "a bucket still refilling was dropped";
  }
  // A known target never prunes.
  const std::size_t held = targets.size();
  // The first key regained one token in the 15 seconds, so one request passes and the next, at the
  // same instant, is refused. That also shows that pruning left its bucket's level alone.
  EXPECT_TRUE(handlers::admit_request_target(targets, keys[0], start + std::chrono::seconds(15)));
  EXPECT_FALSE(handlers::admit_request_target(targets, keys[0], start + std::chrono::seconds(15)));
  EXPECT_EQ(targets.size(), held);
}

}  // namespace
}  // namespace harbek::server
