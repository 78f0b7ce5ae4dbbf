/*
 * Calls the handlers that open, close and list direct messages against a MessageWorld and reads
 * the frames left for each session. A refusal reaches the caller as an ERROR frame while the
 * handler itself succeeds, so open_dm and close_dm require success and the tests look at
 * sent_errors. Draining a session empties it, and several tests drain between steps so that a
 * later check sees just the later frames. Opening is followed through key delivery, refusals, a
 * race with the erasure of a user and the rate limit; closing through membership, the audit log,
 * calls and voice.
 */
#include "handlers/dms.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto.h"
#include "handlers_messages_support.h"
#include "state/voice.h"
#include "store/dm.h"
#include "store/moderation.h"
#include "store/relay.h"
#include "voice_test_support.h"

namespace harbek::server {
namespace {

namespace crypto = core::crypto;
using testing_support::describe;
using testing_support::drain;
using testing_support::Drained;
using testing_support::frames_of;
using testing_support::MessageWorld;
using testing_support::Person;
using testing_support::run_awaitable;
using testing_support::run_ok;
using testing_support::sent_errors;
using testing_support::SentErrors;

void open_dm(MessageWorld& w, const std::shared_ptr<Session>& s, std::uint64_t user) {
  run_ok(handlers::handle_dm_open(w.state(), s, core::DmOpen{.user_id = user}));
}

// Counts rows of one action among the newest 1000 of the audit log, so other actions recorded by
// the setup do not disturb the result.
std::size_t audit_rows(MessageWorld& w, std::string_view action) {
  auto rows = w.store().moderation().audit_tail(1000);
  EXPECT_TRUE(rows);
  return static_cast<std::size_t>(
      std::count_if(rows->begin(), rows->end(), [&](const AuditLogRow& r) { return r.action == action; }));
}

TEST(DmOpen, creates_the_dm_once_and_hands_both_members_its_key) {
  MessageWorld w;
  auto carol = w.connect(w.carol);
  auto carol_phone = w.connect(w.carol);
  auto alice = w.connect(w.alice);
  auto bob = w.connect(w.bob);
  open_dm(w, carol, w.alice.id);

  std::uint64_t channel = 0;
  std::optional<crypto::Key32> key;
  // Three sessions of two users: the opener's second device must get the key and the state just as
  // the first does.
  for (const auto& [session, person] : {std::pair{carol, w.carol}, std::pair{carol_phone, w.carol},
                                        std::pair{alice, w.alice}}) {
    const Drained got = drain(*session);
    const auto blobs = frames_of<core::KeyBlobMsg>(got);
    const auto states = frames_of<core::DmState>(got);
    ASSERT_EQ(blobs.size(), 1u) << "user " << person.id << ": " << describe(got);
    ASSERT_EQ(states.size(), 1u) << "user " << person.id << ": " << describe(got);
    channel = states[0].channel_id;
    // The opener comes first in this state. The store and the state sent on reopening list alice
    // first, whoever asked.
    EXPECT_EQ(states[0], (core::DmState{channel, 2, {w.carol.id, w.alice.id}, std::nullopt, std::nullopt}));
    EXPECT_EQ(blobs[0].key.channel, channel);
    EXPECT_EQ(blobs[0].key.epoch, 1u);
    // The key travels sealed to a member's X25519 key, and the matching secret is derived from the
    // Ed25519 seed. A blob sealed to the other member would fail to open here.
    auto opened = crypto::unseal_key(blobs[0].key.wrapped, person.x25519(), crypto::ed25519_to_x25519_secret(person.seed));
    ASSERT_TRUE(opened) << "the key is not sealed to user " << person.id;
    // The first round has nothing to compare with and just stores the key; the later rounds check
    // that both members and both devices hold the same one.
    if (key) {
      EXPECT_EQ(*opened, *key) << "the members hold different keys";
    }
    key = *opened;
  }
  // Bob is signed in but not part of this DM, so nothing about it may reach him.
  EXPECT_TRUE(drain(*bob).frames.empty());
  auto members = w.store().dm().dm_members(channel);
  // Two levels are checked: the query must succeed, and it must find the DM.
  ASSERT_TRUE(members && *members);
  EXPECT_EQ(**members, (std::vector<std::uint32_t>{w.alice.id, w.carol.id}));
  EXPECT_EQ(audit_rows(w, "dm_open"), 1u);

  // Opened again, from either side: the state alone, no new key, no audit row.
  open_dm(w, alice, w.carol.id);
  for (const auto& session : {carol, alice}) {
    const Drained got = drain(*session);
    EXPECT_TRUE(frames_of<core::KeyBlobMsg>(got).empty()) << describe(got);
    const auto states = frames_of<core::DmState>(got);
    ASSERT_EQ(states.size(), 1u) << describe(got);
    EXPECT_EQ(states[0].channel_id, channel);
    EXPECT_EQ(states[0].members, (std::vector<std::uint64_t>{w.alice.id, w.carol.id}));
  }
  EXPECT_EQ(audit_rows(w, "dm_open"), 1u);
}

TEST(DmOpen, refuses_with_the_exact_text) {
  // `arrange` prepares the store and returns the id to open, and `expected` gives the errors carol
  // must then see. Both take the world because user ids exist only once it is built.
  struct Case {
    std::string what;
    std::function<std::uint64_t(MessageWorld&)> arrange;
    std::function<SentErrors(MessageWorld&)> expected;
  };
  // Gives `p` 200 DMs by writing them to the store, which avoids the handler's rate limit. The
  // seeds run from 0x20 to 0xE7 (32 + 199 = 231), so the cast to one byte does not wrap and each
  // partner is a different person.
  const auto dms_for = [](MessageWorld& w, const Person& p) {
    for (std::uint32_t i = 0; i < 200; ++i) {
      const Person other = w.add_person(static_cast<std::uint8_t>(0x20 + i));
      const std::vector<std::uint32_t> pair = {p.id, other.id};
      ASSERT_TRUE(w.store().dm().create_dm(p.id, pair, 1));
    }
  };
  const Case cases[] = {
      {"an id above 32 bits", [](MessageWorld&) { return std::uint64_t{1} << 32; },
       [](MessageWorld&) {
         // 2^32 does not fit a 32-bit user id and would become 0 if it were cut down. The text
         // must show the number as it was sent.
         return SentErrors{{6, "no user with id 4294967296"}};
       }},
      {"an unknown user", [](MessageWorld&) { return std::uint64_t{777}; },
       [](MessageWorld&) {
         return SentErrors{{6, "no user with id 777"}};
       }},
      {"oneself", [](MessageWorld& w) { return std::uint64_t{w.carol.id}; },
       [](MessageWorld&) {
         return SentErrors{{8, "a DM cannot be opened with yourself"}};
       }},
      {"a caller banned with a reason",
       [](MessageWorld& w) {
         // A reason is shown after "banned". The end time of 0 stands for a ban without an end, so
         // no time is added.
         EXPECT_TRUE(w.store().moderation().ban_user(w.carol.id, std::string("spam"), 0, w.owner.id, 1));
         return std::uint64_t{w.alice.id};
       },
       [](MessageWorld&) {
         return SentErrors{{5, "banned: spam"}};
       }},
      {"a caller banned for a while",
       [](MessageWorld& w) {
         // No reason but an end time, which the text gives as the plain stored number.
         EXPECT_TRUE(w.store().moderation().ban_user(w.carol.id, std::nullopt, 9999999999999, w.owner.id, 1));
         return std::uint64_t{w.alice.id};
       },
       [](MessageWorld&) {
         return SentErrors{{5, "banned until 9999999999999"}};
       }},
      {"a caller banned for good",
       [](MessageWorld& w) {
         EXPECT_TRUE(w.store().moderation().ban_user(w.carol.id, std::nullopt, 0, w.owner.id, 1));
         return std::uint64_t{w.alice.id};
       },
       [](MessageWorld&) {
         return SentErrors{{5, "banned"}};
       }},
      {"a banned target",
       [](MessageWorld& w) {
         // Here the target is banned, and the caller learns no more than that: neither the reason
         // nor the end goes into the text.
         EXPECT_TRUE(w.store().moderation().ban_user(w.alice.id, std::nullopt, 0, w.owner.id, 1));
         return std::uint64_t{w.alice.id};
       },
       [](MessageWorld&) {
         return SentErrors{{5, "you cannot open a DM with a banned user"}};
       }},
      {"a caller at the limit",
       [&](MessageWorld& w) {
         // Carol reaches the limit herself, so alice, who is far below it, cannot be added.
         dms_for(w, w.carol);
         return std::uint64_t{w.alice.id};
       },
       [](MessageWorld&) {
         return SentErrors{{9, "you already hold 200 direct messages, which is the limit"}};
       }},
      {"a target at the limit",
       [&](MessageWorld& w) {
         // The target is at the limit and carol is not. The wording differs so that the caller
         // knows whose limit it is.
         dms_for(w, w.owner);
         return std::uint64_t{w.owner.id};
       },
       [](MessageWorld&) {
         return SentErrors{{9, "that user already holds 200 direct messages, which is the limit"}};
       }},
  };
  for (const Case& c : cases) {
    MessageWorld w;
    // Runs before carol connects, so a ban or a full list is in place before her session exists.
    const std::uint64_t target = c.arrange(w);
    auto carol = w.connect(w.carol);
    open_dm(w, carol, target);
    EXPECT_EQ(sent_errors(*carol), c.expected(w)) << c.what;
    // A refused open must leave no audit row, since a row would claim a DM that was not made.
    EXPECT_EQ(audit_rows(w, "dm_open"), 0u) << c.what;
  }
}

// The panel erases one side of a DM_OPEN while it waits on the store, and a newcomer takes the id and signs in
// at once: carol is the last registered, so the newcomer gets her id. Whichever wait the erasure lands at, the
// outcome is one of the two orders (the open refused or the DM made without her, or made and then left by her
// erasure): the newcomer is never in the DM, nor handed its key or its state.
TEST(DmOpen, racing_the_erasure_of_either_side_never_puts_the_newcomer_in_the_dm) {
  enum class Erased : std::uint8_t { target, caller };
  for (const Erased erased : {Erased::target, Erased::caller}) {
    // Before the first call the target's erasure is simply the erasure first: the id then names the newcomer.
    for (std::size_t calls = erased == Erased::target ? 1 : 0; calls <= 6; ++calls) {
      // Names the erased side and the store call in each failure; without it the rounds of the
      // loop could not be told apart.
      SCOPED_TRACE(std::string(erased == Erased::target ? "the target" : "the caller") +
                   " erased at store call " + std::to_string(calls));
      MessageWorld w;
      // Carol is erased in both variants, because the newcomer can only take the last id. What
      // changes is her part: alice calls and carol is the target, or carol calls and alice is the
      // target.
      const std::shared_ptr<Session> caller = w.connect(erased == Erased::target ? w.alice : w.carol);
      const std::uint32_t other = erased == Erased::target ? w.carol.id : w.alice.id;
      Person newcomer;
      newcomer.seed.fill(0x40);
      std::shared_ptr<Session> newcomer_session;
      const core::DmOpen frame{.user_id = other};
      // Runs the handler and lets the rival in at the store call numbered `calls`. The rival
      // erases carol, registers the newcomer and connects it at once, so the rest of the handler
      // runs while her id already means somebody else.
      auto done = testing_support::run_with_rival_after_first_store_call(
          w.state(), handlers::handle_dm_open(w.state(), caller, frame),
          [&] {
            newcomer.id = testing_support::erase_user_then_register(
                w.state(), w.carol.id, std::make_pair(newcomer.ed25519(), newcomer.x25519()));
            newcomer_session = w.connect(newcomer);
          },
          calls);
      // The handler has to finish without an internal failure in either order; a refusal counts as
      // finishing.
      ASSERT_TRUE(done) << done.error().report();
      // Without the reused id the checks below would pass for a stranger and prove nothing about
      // the race.
      ASSERT_EQ(newcomer.id, w.carol.id) << "the newcomer did not take the erased id";
      // Membership is checked in the store and delivery in the session, because a handler could
      // get one right and the other wrong: a key sent by user id after the erasure would reach the
      // newcomer with no membership at all.
      auto dms = w.store().dm().list_dms_for_user(newcomer.id);
      ASSERT_TRUE(dms);
      EXPECT_TRUE(dms->empty()) << "the newcomer is in a DM it never opened";
      const Drained got = drain(*newcomer_session);
      EXPECT_TRUE(frames_of<core::KeyBlobMsg>(got).empty()) << describe(got);
      EXPECT_TRUE(frames_of<core::DmState>(got).empty()) << describe(got);
    }
  }
}

TEST(DmOpen, a_connection_opens_at_most_five_at_once) {
  MessageWorld w;
  auto carol = w.connect(w.carol);
  // The test clock does not move by itself, so these five use up the whole burst. Four of them
  // merely reopen the same DM, which shows that reopening costs a token too.
  for (int i = 0; i < 5; ++i) {
    open_dm(w, carol, w.alice.id);
  }
  // Clears the answers to the first five, so that what follows belongs to the sixth.
  drain(*carol);
  open_dm(w, carol, w.alice.id);
  EXPECT_EQ(sent_errors(*carol), (SentErrors{{7, "at most 2 DM_OPEN frames a second on one connection"}}));
  // At two frames a second, 500 ms give back one token, just enough for the next open.
  w.h.clock().advance(std::chrono::milliseconds(500));
  open_dm(w, carol, w.alice.id);
  EXPECT_EQ(frames_of<core::DmState>(drain(*carol)).size(), 1u) << "half a second gave back no token";
}

void close_dm(MessageWorld& w, const std::shared_ptr<Session>& s, std::uint64_t channel) {
  run_ok(handlers::handle_dm_close(w.state(), s, core::DmClose{.channel_id = channel}));
}

TEST(DmClose, the_other_member_keeps_the_dm_until_the_last_one_leaves) {
  MessageWorld w;
  auto alice = w.connect(w.alice);
  auto bob = w.connect(w.bob);
  auto carol = w.connect(w.carol);
  // Carol is not in this DM and gets the same words as for an id that is no DM at all, as the text
  // channel below shows. The answer does not tell her that the DM exists.
  close_dm(w, carol, w.dm);
  EXPECT_EQ(sent_errors(*carol), (SentErrors{{6, "no direct message with id " + std::to_string(w.dm)}}));
  close_dm(w, carol, w.general);
  EXPECT_EQ(sent_errors(*carol), (SentErrors{{6, "no direct message with id " + std::to_string(w.general)}}));

  // Alice leaves: the DM stays with bob as its one member, and he is told by a new state. Her own
  // session gets nothing for it.
  close_dm(w, alice, w.dm);
  EXPECT_TRUE(drain(*alice).frames.empty()) << "the leaving member was told";
  const auto states = frames_of<core::DmState>(drain(*bob));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].members, (std::vector<std::uint64_t>{w.bob.id}));

  // With the last member gone the DM itself is removed, and there is nobody left to tell, not even
  // alice, who left earlier.
  close_dm(w, bob, w.dm);
  EXPECT_TRUE(drain(*bob).frames.empty());
  EXPECT_TRUE(drain(*alice).frames.empty());
  auto members = w.store().dm().dm_members(w.dm);
  ASSERT_TRUE(members);
  // The query succeeds and finds nothing, which is how a missing DM looks, as opposed to one with
  // an empty member list.
  EXPECT_FALSE(*members) << "the emptied DM is still there";
  auto audit = w.store().moderation().audit_tail(2);
  // The newest row comes first, so index 0 is bob's close, which left 0 members, and index 1 is
  // alice's, which left 1.
  ASSERT_TRUE(audit && audit->size() == 2u);
  EXPECT_EQ((*audit)[0].detail, "channel " + std::to_string(w.dm) + ", 0 members left");
  EXPECT_EQ((*audit)[1].detail, "channel " + std::to_string(w.dm) + ", 1 members left");
}

// Closing a DM ends the closer's call on it and takes the closer, alone, out of its voice, each side of the
// call told; a call the closer holds on another DM, and voice there, go on.
TEST(DmClose, ends_the_closers_call_there_and_takes_only_the_closer_out_of_its_voice) {
  struct Case {
    const char* name;
    bool on_the_closed_dm;
  };
  for (const Case c : {Case{"a call on the closed DM", true}, Case{"a call on another DM", false}}) {
    SCOPED_TRACE(c.name);
    MessageWorld w;
    const std::vector<std::uint32_t> with_carol = {w.alice.id, w.carol.id};
    auto other_dm = w.store().dm().create_dm(w.alice.id, with_carol, 1);
    ASSERT_TRUE(other_dm);
    // Alice closes w.dm in both cases. In the first her call with bob is on that DM; in the second
    // she is in a call with carol on another one, which has to survive.
    const Person& partner = c.on_the_closed_dm ? w.bob : w.carol;
    const std::uint64_t room = c.on_the_closed_dm ? w.dm : *other_dm;
    auto alice = w.connect(w.alice);
    auto other = w.connect(partner);
    testing_support::accept_a_call(w.state(), 1, w.alice.id, partner.id, room);
    for (const auto& [session, person] : {std::pair{alice, w.alice}, std::pair{other, partner}}) {
      // Puts both parties into the room's voice by writing their session state directly, under the
      // session's own lock-step access. voice_channel has 16 bits, so the room's id has to fit in
      // them.
      session->with([&, &person = person](SessionState& s) {
        s.voice_channel = static_cast<std::uint16_t>(room);
        s.x25519_key = person.x25519();
      });
    }

    close_dm(w, alice, w.dm);
    // State 4 is what both parties must get, exactly once, when the call ends with the DM. For the
    // other DM no call state may be sent at all.
    const std::vector<std::uint64_t> ended =
        c.on_the_closed_dm ? std::vector<std::uint64_t>{4} : std::vector<std::uint64_t>{};
    const Drained mine = drain(*alice);
    const Drained theirs = drain(*other);
    for (const auto* d : {&mine, &theirs}) {
      std::vector<std::uint64_t> states;
      for (const auto& frame : frames_of<core::CallState>(*d)) {
        states.push_back(frame.state);
      }
      EXPECT_EQ(states, ended) << (d == &mine ? "the closer" : "the other party") << ": " << describe(*d);
    }
    const auto events = frames_of<core::UserEvent>(mine);
    // The closer gets one event, op 8 with channel 0, matching the voice_channel of 0 that her
    // session holds afterwards.
    EXPECT_EQ(events.size(), c.on_the_closed_dm ? 1u : 0u) << describe(mine);
    if (!events.empty()) {
      EXPECT_EQ(events[0].op, 8u);
      EXPECT_EQ(events[0].channel, std::uint64_t{0});
    }
    // The other party stays in the voice of the closed DM and gets no such event; that the call is
    // over reaches them through the call state alone.
    EXPECT_TRUE(frames_of<core::UserEvent>(theirs).empty()) << "the other party was told of a voice change";
    // Alice must have no call left exactly when the closed DM was the one it ran on.
    EXPECT_EQ(w.state().voice().call_for_user(w.alice.id).has_value(), !c.on_the_closed_dm) << "the call held";
    EXPECT_EQ(alice->snapshot().voice_channel, c.on_the_closed_dm ? 0 : room) << "the closer's voice";
    EXPECT_EQ(other->snapshot().voice_channel, room) << "the other party's voice";
  }
}

TEST(DmList, lists_each_dm_to_the_asking_session_with_its_thread_when_it_has_one) {
  MessageWorld w;
  auto carol = w.connect(w.carol);
  // An empty list is answered with silence, not with an empty frame or an error.
  run_ok(handlers::handle_dm_list(w.state(), carol, core::DmList{}));
  EXPECT_TRUE(drain(*carol).frames.empty()) << "a user without DMs was sent something";

  core::Bytes32 thread;
  thread.fill(0x71);
  core::Bytes32 far_end;
  far_end.fill(0x72);
  // Gives alice a second DM whose partner is known by a key and not by a user id. Its state
  // therefore lists alice alone and carries the thread and the far end's key, two fields that stay
  // empty for the local DM.
  auto relay = w.store().relay().ensure_thread_channel(thread, far_end, w.alice.id, 5);
  ASSERT_TRUE(relay);
  auto alice = w.connect(w.alice);
  auto alice_phone = w.connect(w.alice);
  run_ok(handlers::handle_dm_list(w.state(), alice, core::DmList{}));
  const auto states = frames_of<core::DmState>(drain(*alice));
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], (core::DmState{w.dm, 2, {w.alice.id, w.bob.id}, std::nullopt, std::nullopt}));
  EXPECT_EQ(states[1], (core::DmState{*relay, 2, {w.alice.id}, thread, far_end}));
  // The list goes to the session that asked; the same user's other device gets nothing.
  EXPECT_TRUE(drain(*alice_phone).frames.empty());
}

}  // namespace
}  // namespace harbek::server
