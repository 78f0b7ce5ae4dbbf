/*
 * Checks the sending of messages and the history, typing and pin requests on a small server of
 * known people and channels, both undisturbed and with a change landing while a handler waits on
 * the store. Each test builds its own world, runs handlers directly and reads what the sessions
 * were sent. A refusal arrives as an ERROR frame while the handler itself succeeds; a broken store
 * makes the handler return an error instead. Reading a session empties its queue, so older frames
 * are taken out before a step that must be judged alone. The racing tests repeat each case with
 * the change at successive store calls, and both orders must leave a consistent result.
 */
#include "handlers/messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_end_support.h"
#include "crypto.h"
#include "handlers/message_edits.h"
#include "handlers/voice_frames.h"
#include "handlers_messages_support.h"
#include "log.h"
#include "state/abuse.h"
#include "store/attachments.h"
#include "store/channels.h"
#include "store/dm.h"
#include "store/messages.h"
#include "store/moderation.h"
#include "store/permissions.h"
#include "store/rows.h"

namespace harbek::server {
namespace {

using testing_support::describe;
using testing_support::drain;
using testing_support::Drained;
using testing_support::frames_of;
using testing_support::MessageWorld;
using testing_support::Person;
using testing_support::run_awaitable;
using testing_support::run_ok;
using testing_support::send;
using testing_support::sent_errors;
using testing_support::SentErrors;

// Drains the session, so frames of other kinds waiting there are dropped too, and a second call
// sees only what has come since.
std::vector<core::MsgFields> messages_to(Session& session) {
  std::vector<core::MsgFields> out;
  for (const auto& m : frames_of<core::Msg>(drain(session))) {
    out.push_back(m.msg);
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) { return core::crypto::to_hex(bytes); }

// An uploaded attachment in the given state, uploaded by `uploader` to `channel`.
core::Bytes16 attachment(MessageWorld& w, std::uint8_t tag, std::uint64_t channel, const Person& uploader,
                         AttachmentState state) {
  // The state is reached by the steps an upload goes through: created, then set ready, then
  // linked. Failures are reported with EXPECT, because ASSERT cannot be used in a function that
  // returns a value.
  core::Bytes16 id;
  id.fill(tag);
  auto created = w.store().attachments().attachment_create(id, channel, uploader.id, 10, {}, 1, 1 << 20);
  EXPECT_TRUE(created && *created) << "creating attachment " << int(tag);
  if (state != AttachmentState::Uploading) {
    EXPECT_TRUE(w.store().attachments().attachment_set_ready(id));
  }
  if (state == AttachmentState::Linked) {
    // The attachment is linked to a message id of sixteen 0xEE bytes, which none of the tests here
    // sends, so it counts as taken by another message.
    core::Bytes16 other;
    other.fill(0xEE);
    const std::vector<core::Bytes16> ids = {id};
    auto linked = w.store().attachments().attachment_link(ids, other, channel, uploader.id);
    EXPECT_TRUE(linked && *linked) << "linking attachment " << int(tag);
  }
  return id;
}

TEST(MessageSend, reaches_every_viewer_of_a_text_channel_once_encoded_and_every_session_of_a_dm) {
  MessageWorld w;
  auto alice = w.connect(w.alice);
  auto alice_phone = w.connect(w.alice);
  auto bob = w.connect(w.bob);
  auto bob_greeted = w.connect(w.bob, Phase::Greeted);
  auto carol = w.connect(w.carol);
  auto owner = w.connect(w.owner);

  send(w, alice, MessageWorld::message(w.general, 1));
  // One encoding, shared: every viewer's queue holds the very same bytes.
  const void* first = nullptr;
  for (const auto& s : {alice, alice_phone, bob, carol, owner}) {
    auto items = s->take_outgoing();
    ASSERT_EQ(items.size(), 1u) << "session of user " << *s->user_id();
    // The first session sets the pointer that the others are compared with. Equal bytes at another
    // address would still fail, since that would mean a second encoding.
    if (first == nullptr) {
      first = items[0].bytes.get();
    }
    EXPECT_EQ(items[0].bytes.get(), first) << "session of user " << *s->user_id() << " got its own encoding";
    auto frame = core::Frame::decode(*items[0].bytes);
    ASSERT_TRUE(frame && frame->get<core::Msg>());
    const core::MsgFields& m = frame->get<core::Msg>()->msg;
    EXPECT_EQ(m.sender, w.alice.id);
    EXPECT_EQ(m.ct, core::Bytes(64, 1));
    EXPECT_FALSE(m.edited_at);
  }
  // This session belongs to bob, who may view the channel; it is left out for its phase alone.
  EXPECT_TRUE(drain(*bob_greeted).frames.empty()) << "a session still in its handshake got a channel message";
  EXPECT_EQ(w.stored(w.general), 1u);

  // A DM reaches both members' sessions in any phase and nobody else, though everyone may view it.
  send(w, bob, MessageWorld::message(w.dm, 2));
  // The message to general was taken out of the queues above, so the one message counted here is
  // the DM's. Bob's greeted session, left out before, is now among the receivers.
  for (const auto& s : {alice, alice_phone, bob, bob_greeted}) {
    EXPECT_EQ(messages_to(*s).size(), 1u) << "DM member session " << s->id();
  }
  // The owner is the superadmin and still gets nothing: for a DM, membership decides and not
  // permission.
  for (const auto& s : {carol, owner}) {
    EXPECT_TRUE(drain(*s).frames.empty()) << "user " << *s->user_id() << " outside the DM got its message";
  }
}

// MessageWorld denies carol the view of the hidden channel. Alice's own copy shows that the
// message did go out, so carol's empty queue is not the result of a failed send.
TEST(MessageSend, a_non_viewer_gets_no_message_of_a_private_channel) {
  MessageWorld w;
  auto alice = w.connect(w.alice);
  auto carol = w.connect(w.carol);
  send(w, alice, MessageWorld::message(w.hidden, 1));
  EXPECT_EQ(messages_to(*alice).size(), 1u);
  const Drained to_carol = drain(*carol);
  EXPECT_TRUE(to_carol.frames.empty()) << "carol may not view the channel but got " << describe(to_carol);
}

TEST(MessageSend, refuses_with_the_exact_text_and_stores_nothing) {
  struct Case {
    std::string what;
    // Receives a valid message from carol to general and spoils one thing about the world, the
    // session or the frame. The refusal can then be put down to that one change.
    std::function<void(MessageWorld&, std::shared_ptr<Session>&, core::MsgSend&)> arrange;
    SentErrors expected;
  };
  const auto no_channel = [](MessageWorld&, std::shared_ptr<Session>&, core::MsgSend& f) { f.channel = 999; };
  const Case cases[] = {
      {"no such channel", no_channel, {{6, "no channel with id 999"}}},
      {"a voice channel", [](MessageWorld& w, auto&, core::MsgSend& f) { f.channel = w.voice; },
       {{5, "a voice channel holds no messages: text belongs in a text channel"}}},
      {"a category", [](MessageWorld& w, auto&, core::MsgSend& f) { f.channel = w.cat; },
       {{8, "a category holds channels, not messages"}}},
      // Expected: the same answer as for a missing channel, filled in below.
      {"a DM the sender is not in", [](MessageWorld& w, auto&, core::MsgSend& f) { f.channel = w.dm; }, {}},
      {"no send permission", [](MessageWorld& w, auto&, auto&) { w.deny(w.general, w.carol, Permission::SEND_MESSAGES); },
       {{5, "you may not send messages in this channel"}}},
      {"a channel the sender may not view", [](MessageWorld& w, auto&, core::MsgSend& f) { f.channel = w.hidden; },
       {{5, "you may not view channels in this channel"}}},
      {"a reaction without add reactions",
       [](MessageWorld& w, auto&, core::MsgSend& f) {
         // Carol keeps SEND_MESSAGES, so the refusal shows that a message of kind 3 is judged by
         // ADD_REACTIONS as well.
         w.deny(w.general, w.carol, Permission::ADD_REACTIONS);
         f.kind = 3;
       },
       {{5, "you may not add reactions in this channel"}}},
      {"a timeout ending 1.5 s from now",
       [](MessageWorld&, std::shared_ptr<Session>& s, auto&) {
         // The seconds left are rounded up: 1500 ms reads as 2 s. The text stays the same as long
         // as more than 1000 ms remain when the handler looks, which leaves half a second for a
         // slow run.
         s->with([](SessionState& st) { st.timeout_until = now_ms() + 1500; });
       },
       {{5, "timed out: 2 s left"}}},
      {"more attachments than allowed",
       [](MessageWorld& w, auto&, core::MsgSend& f) {
         // All five are ready uploads of carol's own in this channel, so nothing but their number,
         // one over the limit of 4, can cause the refusal.
         for (std::uint8_t i = 0; i < 5; ++i) {
           f.attach_ids.push_back(attachment(w, 0x40 + i, w.general, w.carol, AttachmentState::Ready));
         }
       },
       {{1, "at most 4 attachments on one message"}}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh world, so a denied permission or a timeout does not carry over into
    // the next one.
    MessageWorld w;
    auto sender = w.connect(w.carol);
    core::MsgSend f = MessageWorld::message(w.general, 1);
    c.arrange(w, sender, f);
    SentErrors expected = c.expected;
    if (expected.empty()) {
      // The DM's id is known once the world exists, so the table leaves this one expectation empty
      // and the text is built here.
      expected = {{6, "no channel with id " + std::to_string(w.dm)}};
    }
    // Kept aside because the frame is moved into the handler on the next line.
    const std::uint64_t channel = f.channel;
    send(w, sender, std::move(f));
    EXPECT_EQ(sent_errors(*sender), expected) << c.what;
    // The id 999 belongs to no channel, so there is nothing to count for it.
    if (channel != 999) {
      EXPECT_EQ(w.stored(channel), 0u) << c.what << ": a refused message was stored";
    }
  }
}

// Each message carries one good attachment and one bad one. The whole message must be refused, the
// error must name the bad one, and the good one must stay free for another message.
TEST(MessageSend, refuses_an_attachment_that_is_not_the_senders_ready_upload_in_this_channel) {
  struct Case {
    std::string what;
    // Pointers to members, because the table is built before any world exists. Each case picks its
    // channel and uploader from its own world through w.*c.channel and w.*c.uploader.
    std::uint64_t MessageWorld::*channel;
    Person MessageWorld::*uploader;
    AttachmentState state;
  };
  const Case cases[] = {
      {"uploaded by someone else", &MessageWorld::general, &MessageWorld::bob, AttachmentState::Ready},
      {"uploaded to another channel", &MessageWorld::hidden, &MessageWorld::alice, AttachmentState::Ready},
      {"still uploading", &MessageWorld::general, &MessageWorld::alice, AttachmentState::Uploading},
      {"already on a message", &MessageWorld::general, &MessageWorld::alice, AttachmentState::Linked},
  };
  for (const Case& c : cases) {
    MessageWorld w;
    auto alice = w.connect(w.alice);
    const core::Bytes16 good = attachment(w, 0x30, w.general, w.alice, AttachmentState::Ready);
    const core::Bytes16 bad = attachment(w, 0x31, w.*c.channel, w.*c.uploader, c.state);
    core::MsgSend f = MessageWorld::message(w.general, 1);
    // The good id comes first, so a handler that linked one by one would already have linked it
    // when it met the bad one. The state read below would show that.
    f.attach_ids = {good, bad};
    send(w, alice, std::move(f));
    EXPECT_EQ(sent_errors(*alice),
              (SentErrors{{1, "attachment " + hex(bad) + " is not ready for a message in this channel"}}))
        << c.what;
    EXPECT_EQ(w.stored(w.general), 0u) << c.what;
    auto row = w.store().attachments().attachment_row(good);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->state, static_cast<std::uint8_t>(AttachmentState::Ready)) << c.what << ": the good one was linked";
  }

  // With the limit at 2, three ids name the configured number.
  Config config = Config::defaults();
  // The refusal must quote the limit in force and not a fixed 4.
  config.attachments.max_per_message = 2;
  MessageWorld w(std::move(config));
  auto alice = w.connect(w.alice);
  core::MsgSend f = MessageWorld::message(w.general, 1);
  for (std::uint8_t i = 0; i < 3; ++i) {
    f.attach_ids.push_back(attachment(w, 0x50 + i, w.general, w.alice, AttachmentState::Ready));
  }
  send(w, alice, std::move(f));
  EXPECT_EQ(sent_errors(*alice), (SentErrors{{1, "at most 2 attachments on one message"}}));
}

TEST(MessageSend, links_ready_attachments_to_the_stored_message) {
  MessageWorld w;
  auto alice = w.connect(w.alice);
  const core::Bytes16 id = attachment(w, 0x30, w.general, w.alice, AttachmentState::Ready);
  core::MsgSend f = MessageWorld::message(w.general, 7);
  f.attach_ids = {id};
  send(w, alice, std::move(f));
  // The link is checked from both sides: the frame sent out lists the attachment, and the
  // attachment's row names the message.
  const auto got = messages_to(*alice);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].attach_ids, std::vector<core::Bytes16>{id});
  auto row = w.store().attachments().attachment_row(id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, static_cast<std::uint8_t>(AttachmentState::Linked));
  core::Bytes16 msg_id;
  // MessageWorld::message fills the whole id with its tag, so the id to expect is sixteen bytes of
  // 7.
  msg_id.fill(7);
  EXPECT_EQ((*row)->message_id, msg_id);
}

TEST(MessageSend, slow_mode_holds_back_a_resend_but_not_moderators_or_reactions) {
  MessageWorld w;
  // Ten seconds between messages. It is written straight to the store, and the sends below already
  // follow it.
  ASSERT_TRUE(w.store().channels().set_channel_slowmode(w.general, 10));
  auto alice = w.connect(w.alice);
  send(w, alice, MessageWorld::message(w.general, 1));
  EXPECT_EQ(messages_to(*alice).size(), 1u) << "the first message is held back";

  // The last send as if 3.2 s ago: 6.8 s are left, shown rounded up.
  w.state().abuse().note_slowmode_send(w.general, w.alice.id, now_ms() - 3200);
  // The mark set above replaces the one left by alice's first send, so the test need not sleep. 10
  // s less 3.2 s gives 6.8 s, and the text stays at 7 as long as the handler looks within the next
  // 0.8 s.
  send(w, alice, MessageWorld::message(w.general, 2));
  EXPECT_EQ(sent_errors(*alice), (SentErrors{{7, "slowmode: wait 7 s before the next message"}}));

  // A reaction passes at once and leaves no mark.
  auto bob = w.connect(w.bob);
  // The order is the test: the message in the middle passes because the reaction before it left no
  // mark, and the last reaction passes although that message did leave one.
  send(w, bob, MessageWorld::message(w.general, 3, 3));
  send(w, bob, MessageWorld::message(w.general, 4));
  send(w, bob, MessageWorld::message(w.general, 5, 3));
  EXPECT_EQ(messages_to(*bob).size(), 3u) << "a reaction is held back or leaves a mark";

  // A member who may manage messages is never held back.
  w.allow(w.general, w.carol, Permission::MANAGE_MESSAGES);
  auto carol = w.connect(w.carol);
  // Two messages straight after each other; the second would be held back for a member without the
  // permission.
  send(w, carol, MessageWorld::message(w.general, 6));
  send(w, carol, MessageWorld::message(w.general, 7));
  const Drained to_carol = drain(*carol);
  EXPECT_EQ(frames_of<core::Msg>(to_carol).size(), 2u) << describe(to_carol);
  // One message from alice, three from bob and two from carol. Alice's refused second message is
  // missing from the count.
  EXPECT_EQ(w.stored(w.general), 6u);
}

// A time too far off is moved to the edge of the allowed window instead of being refused, and a
// time inside the window is kept as sent.
TEST(MessageSend, clamps_the_clients_clock_to_the_skew_it_may_have) {
  MessageWorld w;
  auto alice = w.connect(w.alice);
  core::MsgSend past = MessageWorld::message(w.general, 1);
  past.sent_at = 1;
  core::MsgSend future = MessageWorld::message(w.general, 2);
  // The largest value the field can hold, so the clamp is tried at the very end of the range.
  future.sent_at = std::numeric_limits<std::uint64_t>::max();
  core::MsgSend honest = MessageWorld::message(w.general, 3);
  // The handler reads its clock somewhere between before and after, so a clamped time must lie
  // between the two, each shifted by the skew. Exact equality could not be expected.
  const std::uint64_t before = now_ms();
  // Copied now because the frame is moved away when it is sent.
  const std::uint64_t honest_at = honest.sent_at;
  send(w, alice, std::move(past));
  send(w, alice, std::move(future));
  send(w, alice, std::move(honest));
  const std::uint64_t after = now_ms();

  auto page = w.store().messages().history_page(w.general, 0, 10);
  ASSERT_TRUE(page) << page.error().report();
  ASSERT_EQ(page->messages.size(), 3u);
  // A message dated at the epoch would be pruned at once; one dated in 2^64 ms never.
  EXPECT_GE(page->messages[0].sent_at, before - handlers::kSentAtSkewMs);
  EXPECT_LE(page->messages[0].sent_at, after - handlers::kSentAtSkewMs);
  EXPECT_GE(page->messages[1].sent_at, before + handlers::kSentAtSkewMs);
  EXPECT_LE(page->messages[1].sent_at, after + handlers::kSentAtSkewMs);
  EXPECT_EQ(page->messages[2].sent_at, honest_at);
  // What goes out is what is kept.
  const auto live = messages_to(*alice);
  ASSERT_EQ(live.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The receivers must see the clamped time and not the one the client wrote, or a live message
    // and the same message read from history would differ.
    EXPECT_EQ(live[i].sent_at, page->messages[i].sent_at) << "message " << i;
  }
}

// The second argument sets the messages kept per channel to 0. Delivery must not depend on the
// message staying in the store.
TEST(MessageSend, with_no_history_kept_the_message_still_goes_out) {
  MessageWorld w(Config::defaults(), 0);
  auto alice = w.connect(w.alice);
  auto bob = w.connect(w.bob);
  // Made before the send, so that the handler's log lines are among its records.
  log::Capture capture;
  send(w, alice, MessageWorld::message(w.general, 1));
  EXPECT_EQ(messages_to(*bob).size(), 1u);
  EXPECT_EQ(w.stored(w.general), 0u);
  // Without this flag the test would pass when no such record was written, since the check inside
  // the loop would not run.
  bool traced = false;
  for (const auto& r : capture.records()) {
    if (r.message == "relayed a message") {
      traced = true;
      EXPECT_EQ(r.field("stored"), "0");
    }
  }
  EXPECT_TRUE(traced);
}

TEST(MessageSend, a_trim_that_drops_a_pin_sends_the_pins_to_viewers_only) {
  // Two messages are kept per channel, so the third one sent below pushes out message 1, the
  // pinned one.
  MessageWorld w(Config::defaults(), 2);
  auto alice = w.connect(w.alice);
  auto bob = w.connect(w.bob);
  send(w, alice, MessageWorld::message(w.hidden, 1));
  send(w, alice, MessageWorld::message(w.hidden, 2));
  core::Bytes16 first;
  first.fill(1);
  // Pinned in the store directly and not through the handler, so no list of pins is sent for it.
  ASSERT_EQ(w.store().messages().set_pin(w.hidden, first, w.alice.id, true, 1), PinOutcome::Pinned);
  auto carol = w.connect(w.carol);
  drain(*alice);
  drain(*bob);

  send(w, alice, MessageWorld::message(w.hidden, 3));
  for (const auto& s : {alice, bob}) {
    const Drained got = drain(*s);
    const auto pins = frames_of<core::Pins>(got);
    ASSERT_EQ(pins.size(), 1u) << "viewer " << *s->user_id() << ": " << describe(got);
    EXPECT_EQ(pins[0].channel, w.hidden);
    // The dropped message was the channel's one pin, so the list sent is empty, which tells the
    // clients to clear theirs.
    EXPECT_TRUE(pins[0].messages.empty());
    EXPECT_EQ(frames_of<core::Msg>(got).size(), 1u);
  }
  const Drained to_carol = drain(*carol);
  EXPECT_TRUE(to_carol.frames.empty()) << describe(to_carol);
}

// Alice's DM with dave, the last registered, so that a newcomer takes his id once he is erased.
struct DaveErased {
  // The order of the members matters: dave is registered in a world that must already exist, and
  // the DM needs dave's id. Moving one above another would read a member before it is set.
  MessageWorld w;
  Person dave = w.add_person(0x14);
  std::uint64_t dm = w.store().dm().create_dm(w.alice.id, std::vector<std::uint32_t>{w.alice.id, dave.id}, 1).value();
  Person newcomer;
  std::shared_ptr<Session> newcomer_session;

  // Dave's erasure, and the newcomer registering on his id and signing in, at once.
  void erase_dave() {
    // The newcomer has a seed of his own and so other keys than dave. What the two share is the
    // id.
    newcomer.seed.fill(0x40);
    newcomer.id = testing_support::erase_user_then_register(w.state(), dave.id,
                                                            std::make_pair(newcomer.ed25519(), newcomer.x25519()));
    newcomer_session = w.connect(newcomer);
  }
};

// The panel erases a side of a conversation while a MSG_SEND waits on the store, and a newcomer takes the id and
// signs in at once: dave is the last registered, so the newcomer gets his id. Whichever wait the erasure lands
// at, the outcome is one of the two orders (the send refused, or stored and delivered and then erased with its
// sender): nothing is stored under the freed id, and the newcomer receives nothing.
TEST(MessageSend, racing_the_erasure_of_a_side_stores_nothing_under_the_freed_id_and_reaches_no_newcomer) {
  struct Case {
    const char* what;
    // Says which side sends. In the first case the erased user is the receiver, in the other two
    // the sender himself.
    bool dave_sends;
    bool into_dm;
  };
  const Case cases[] = {
      {"alice into her DM with dave, who is erased", false, true},
      {"dave into his DM with alice, and he is erased", true, true},
      {"dave into general, and he is erased", true, false},
  };
  for (const Case& c : cases) {
    // The number of store calls sets where in the handler's run the erasure lands. Three cases at
    // four points make twelve runs.
    for (std::size_t calls = 0; calls <= 3; ++calls) {
      SCOPED_TRACE(std::string(c.what) + ", at store call " + std::to_string(calls));
      // Built anew for each run, since the erasure uses up dave and his id.
      DaveErased d;
      MessageWorld& w = d.w;
      const Person& dave = d.dave;
      const std::uint64_t channel = c.into_dm ? d.dm : w.general;
      const std::shared_ptr<Session> sender = w.connect(c.dave_sends ? dave : w.alice);
      // The handler is made here and run by the helper, which starts the erasure at the chosen
      // point. A refused send also ends in success, so the check below fails on real errors alone.
      auto done = testing_support::run_with_rival_after_first_store_call(
          w.state(), handlers::handle_msg_send(w.state(), sender, MessageWorld::message(channel, 7)),
          [&] { d.erase_dave(); }, calls);
      ASSERT_TRUE(done) << done.error().report();
      // If the id were not reused, the checks below would pass without proving anything.
      ASSERT_EQ(d.newcomer.id, dave.id) << "the newcomer did not take the erased id";
      // Checked for dave's own messages only: when alice sends, her message may rightly be in the
      // store, for she is not the one erased.
      if (c.dave_sends) {
        EXPECT_EQ(w.stored(channel), 0u) << "a message is stored under the freed id";
      }
      EXPECT_TRUE(messages_to(*d.newcomer_session).empty()) << "the newcomer received the message";
    }
  }
}

// Dave, a side of alice's DM, is erased while a frame of alice's into the DM waits on the store, and a newcomer
// takes his id and signs in at once. Whichever wait the erasure lands at, what the frame tells the DM's members
// reaches dave's sessions (which his erasure closes) or nobody on his id: never the newcomer.
TEST(MessageDm, what_a_frame_into_a_dm_tells_its_members_reaches_no_newcomer_on_an_erased_members_id) {
  // The handlers keep a reference to their frame: these outlive each run.
  struct DmFrames {
    // One frame for each step; all four are built for every run, although a step reads just one of
    // them.
    core::Typing typing;
    core::PinSet pin;
    core::MsgEdit edit;
    core::MsgDelete erase;
  };
  using Step = std::function<boost::asio::awaitable<Result<void>>(MessageWorld&, const std::shared_ptr<Session>&,
                                                                  const DmFrames&)>;
  const struct Case {
    const char* what;
    // A step only creates the handler's coroutine. It starts running inside the helper below,
    // which is why the frames must still exist after the step has returned.
    Step step;
  } cases[] = {
      {"TYPING",
       [](MessageWorld& w, const std::shared_ptr<Session>& s, const DmFrames& f) {
         return handlers::handle_typing(w.state(), s, f.typing);
       }},
      {"PIN_SET",
       [](MessageWorld& w, const std::shared_ptr<Session>& s, const DmFrames& f) {
         return handlers::handle_pin_set(w.state(), s, f.pin);
       }},
      {"MSG_EDIT",
       [](MessageWorld& w, const std::shared_ptr<Session>& s, const DmFrames& f) {
         return handlers::handle_msg_edit(w.state(), s, f.edit);
       }},
      {"MSG_DELETE",
       [](MessageWorld& w, const std::shared_ptr<Session>& s, const DmFrames& f) {
         return handlers::handle_msg_delete(w.state(), s, f.erase);
       }},
  };
  for (const Case& c : cases) {
    for (std::size_t calls = 0; calls <= 3; ++calls) {
      SCOPED_TRACE(std::string(c.what) + ", the erasure landing at store call " + std::to_string(calls));
      DaveErased d;
      MessageWorld& w = d.w;
      const std::uint64_t dm = d.dm;
      const std::shared_ptr<Session> alice = w.connect(w.alice);
      // Sent and delivered before the race, so that the pin, the edit and the delete have a
      // message to work on. Its id is reused in their frames.
      const core::MsgSend sent = MessageWorld::message(dm, 7);
      send(w, alice, sent);
      (void)drain(*alice);
      // The typing frame goes in without a user, as a client sends it; the server fills in who is
      // typing.
      const DmFrames frames{core::Typing{dm, std::nullopt}, core::PinSet{dm, sent.msg_id, true},
                            core::MsgEdit{dm, sent.msg_id, core::Bytes(64, 9), {}, now_ms()},
                            core::MsgDelete{dm, sent.msg_id}};
      auto done = testing_support::run_with_rival_after_first_store_call(
          w.state(), c.step(w, alice, frames), [&] { d.erase_dave(); }, calls);
      ASSERT_TRUE(done) << done.error().report();
      ASSERT_EQ(d.newcomer.id, d.dave.id) << "the newcomer did not take the erased id";
      const Drained to_newcomer = drain(*d.newcomer_session);
      EXPECT_TRUE(to_newcomer.frames.empty()) << describe(to_newcomer);
      // Alice stays a member of the DM whatever happens to dave, so wherever the erasure lands it
      // must not turn her frame into a refusal.
      EXPECT_TRUE(frames_of<core::Error>(drain(*alice)).empty()) << "alice was refused";
    }
  }
}

// A direct call in the DM ends while a message into it waits on the store. The DM stands, so the message is
// stored, delivered and answered as any other: a call's end is no delete of the conversation.
TEST(MessageSend, a_call_ending_in_the_dm_while_a_message_waits_does_not_refuse_it) {
  for (std::size_t calls = 0; calls <= 3; ++calls) {
    SCOPED_TRACE("the call ending at store call " + std::to_string(calls));
    MessageWorld w;
    // Serves both as the members of the DM and as the users taken out of its voice.
    const std::vector<std::uint32_t> pair = {w.alice.id, w.bob.id};
    const std::uint64_t dm = w.store().dm().create_dm(w.alice.id, pair, 1).value();
    auto alice = w.connect(w.alice);
    auto bob = w.connect(w.bob);
    auto done = testing_support::run_with_rival_after_first_store_call(
        w.state(), handlers::handle_msg_send(w.state(), alice, MessageWorld::message(dm, 9)),
        // What a call's end does to the DM's voice.
        [&] { handlers::take_out_of_voice(w.state(), dm, pair); }, calls);
    ASSERT_TRUE(done) << done.error().report();
    // The count must be exactly 1 at each landing point: the message is neither refused nor stored
    // a second time.
    EXPECT_EQ(w.stored(dm), 1u);
    EXPECT_EQ(messages_to(*bob).size(), 1u) << "the other member did not get the message";
    EXPECT_TRUE(testing_support::refusals_among(*alice).empty()) << "the sender was refused";
  }
}

// The failure comes back as the handler's error, and not even the sender gets a frame. Nobody may
// see a message that the store did not take.
TEST(MessageSend, a_store_that_cannot_take_the_message_fails_the_handler_and_nothing_goes_out) {
  MessageWorld w;
  auto alice = w.connect(w.alice);
  auto bob = w.connect(w.bob);
  // Done after the world is set up and the sessions are connected, so the send is the step that
  // meets the broken table.
  testing_support::break_table(w.h, "messages");
  auto result = run_awaitable(handlers::handle_msg_send(w.state(), alice, MessageWorld::message(w.general, 1)));
  EXPECT_FALSE(result) << "a message the store did not keep counted as sent";
  EXPECT_TRUE(drain(*alice).frames.empty());
  EXPECT_TRUE(drain(*bob).frames.empty());
}

// ---- history, typing, pins

core::History history(MessageWorld& w, const std::shared_ptr<Session>& s, std::uint64_t channel, std::uint64_t before,
                      std::uint64_t limit) {
  // Reads one page through the handler; before is an exclusive upper index, with 0 meaning from
  // the newest. The request is a temporary, which lives until run_awaitable has finished the
  // handler.
  auto result = run_awaitable(
      handlers::handle_history(w.state(), s, core::HistoryReq{.channel = channel, .before = before, .limit = limit}));
  EXPECT_TRUE(result) << result.error().report();
  const Drained got = drain(*s);
  const auto pages = frames_of<core::History>(got);
  EXPECT_EQ(pages.size(), 1u) << describe(got);
  // An empty page stands in after a failure, so the caller's checks fail in the ordinary way
  // instead of reading past the end of the list.
  return pages.empty() ? core::History{} : pages[0];
}

TEST(History, pages_chain_backwards_by_first_idx) {
  MessageWorld w;
  auto alice = w.connect(w.alice);
  // Messages 1 to 120 carry their number in the first byte of the id, so the checks below can read
  // positions from the ids.
  for (std::uint8_t i = 1; i <= 120; ++i) {
    ASSERT_TRUE(
        w.store().messages().append_message(w.general, core::Bytes16{i}, w.alice.id, core::Bytes{i}, {}, i, 0, {}));
  }
  const core::History newest = history(w, alice, w.general, 0, 50);
  ASSERT_EQ(newest.messages.size(), 50u);
  // The newest 50 of 120 are 71 to 120, listed from oldest to newest.
  EXPECT_EQ(newest.messages.front().msg_id[0], 71);
  EXPECT_EQ(newest.messages.back().msg_id[0], 120);
  EXPECT_TRUE(newest.more);
  ASSERT_TRUE(newest.first_idx);

  // The first index of one page is passed as the bound of the next. The bound itself is left out,
  // so this page ends at 70 and no message appears twice.
  const core::History older = history(w, alice, w.general, *newest.first_idx, 50);
  ASSERT_EQ(older.messages.size(), 50u);
  EXPECT_EQ(older.messages.front().msg_id[0], 21);
  EXPECT_EQ(older.messages.back().msg_id[0], 70);

  const core::History oldest = history(w, alice, w.general, *older.first_idx, 50);
  // 120 less two pages of 50 leaves 20, and with nothing older the chain ends here.
  EXPECT_EQ(oldest.messages.size(), 20u);
  EXPECT_FALSE(oldest.more);

  // A limit of 0 (or 200 and more) reads the largest page.
  const core::History all = history(w, alice, w.general, 0, 0);
  EXPECT_EQ(all.messages.size(), 120u);
  EXPECT_FALSE(all.more);
}

TEST(History, a_voice_channel_answers_an_empty_page_and_the_refusals_are_exact) {
  MessageWorld w;
  auto alice = w.connect(w.alice);
  // A message is put into the voice channel straight in the store, so the empty page is the
  // handler's choice and not just the lack of anything to show.
  ASSERT_TRUE(w.store().messages().append_message(w.voice, core::Bytes16{1}, w.alice.id, core::Bytes{1}, {}, 1, 0, {}));
  const core::History page = history(w, alice, w.voice, 0, 50);
  EXPECT_TRUE(page.messages.empty());
  EXPECT_FALSE(page.more);
  EXPECT_FALSE(page.first_idx);

  auto carol = w.connect(w.carol);
  // All asked by carol, who is not in the DM and may not view the hidden channel. The DM reads as
  // missing, while the hidden channel is refused by permission.
  const std::pair<std::uint64_t, SentErrors> refusals[] = {
      {w.cat, {{8, "a category holds channels, not messages"}}},
      {w.dm, {{6, "no channel with id " + std::to_string(w.dm)}}},
      {w.hidden, {{5, "you may not view channels in this channel"}}},
      {12345, {{6, "no channel with id 12345"}}},
  };
  for (const auto& [channel, expected] : refusals) {
    run_ok(handlers::handle_history(w.state(), carol, core::HistoryReq{.channel = channel, .before = 0, .limit = 50}));
    EXPECT_EQ(sent_errors(*carol), expected) << "channel " << channel;
  }
}

// The user is left out of the frame. Since run_ok demands success, a refusal has to be looked for
// among the session's frames.
void typing(MessageWorld& w, const std::shared_ptr<Session>& s, std::uint64_t channel) {
  run_ok(handlers::handle_typing(w.state(), s, core::Typing{.channel = channel}));
}

TEST(Typing, reaches_the_other_viewers_and_dm_members_but_never_the_typists_own_sessions) {
  MessageWorld w;
  auto alice = w.connect(w.alice);
  auto alice_phone = w.connect(w.alice);
  auto bob = w.connect(w.bob);
  auto carol = w.connect(w.carol);

  typing(w, alice, w.hidden);
  const auto to_bob = frames_of<core::Typing>(drain(*bob));
  ASSERT_EQ(to_bob.size(), 1u);
  // Alice's id was not in the frame she sent; the server added it.
  EXPECT_EQ(to_bob[0], (core::Typing{w.hidden, w.alice.id}));
  const Drained to_carol = drain(*carol);
  EXPECT_TRUE(to_carol.frames.empty()) << "a non-viewer saw typing: " << describe(to_carol);
  EXPECT_TRUE(drain(*alice).frames.empty());
  EXPECT_TRUE(drain(*alice_phone).frames.empty());

  // Allowed in a voice channel, where it goes to every viewer.
  typing(w, bob, w.voice);
  // No session here has joined the voice channel, so it is the view permission that decides who
  // hears of the typing.
  EXPECT_EQ(frames_of<core::Typing>(drain(*carol)).size(), 1u);
  EXPECT_EQ(frames_of<core::Typing>(drain(*alice_phone)).size(), 1u);

  typing(w, alice, w.dm);
  EXPECT_EQ(frames_of<core::Typing>(drain(*bob)).size(), 1u);
  // Carol's earlier notice was taken out by the voice check, so anything found here would have
  // come from the DM.
  EXPECT_TRUE(drain(*carol).frames.empty());
  EXPECT_TRUE(drain(*alice_phone).frames.empty());
}

// The same request gets two answers. While carol may send, the DM she is not in reads as missing;
// once sending is denied her there, the permission refusal comes first.
TEST(Typing, tests_the_permission_before_the_dm_membership) {
  MessageWorld w;
  auto carol = w.connect(w.carol);
  typing(w, carol, w.dm);
  EXPECT_EQ(sent_errors(*carol), (SentErrors{{6, "no channel with id " + std::to_string(w.dm)}}));
  w.deny(w.dm, w.carol, Permission::SEND_MESSAGES);
  typing(w, carol, w.dm);
  EXPECT_EQ(sent_errors(*carol), (SentErrors{{5, "you may not send messages in this channel"}}));
  typing(w, carol, w.cat);
  EXPECT_EQ(sent_errors(*carol), (SentErrors{{8, "a category holds channels, not messages"}}));
}

// A private channel is deleted and a public one takes its id, or the asker loses the view of it, while a
// history request, a typing notice or a message waits on the store. Whatever wait the change lands at, nothing
// of the old channel goes out after it: no page of its messages, no notice or message under the id (where the
// channel given it would show them), and nothing is stored there.
TEST(ChannelGoneInTheWait, history_typing_and_messages_send_nothing_of_it_after_the_change) {
  enum class Asks : std::uint8_t { history, typing, message };
  struct Case {
    const char* what;
    Asks asks;
    // True for a channel that is deleted and its id given away, false for alice losing the view of
    // a channel that stays.
    bool deleted;
  };
  const Case cases[] = {
      {"HISTORY_REQ, the channel deleted", Asks::history, true},
      {"HISTORY_REQ, the view lost", Asks::history, false},
      {"TYPING, the channel deleted", Asks::typing, true},
      {"TYPING, the view lost", Asks::typing, false},
      {"MSG_SEND, the channel deleted", Asks::message, true},
  };
  for (const Case& c : cases) {
    // Past the handler's last store call the change lands after it: the other order.
    for (std::size_t calls = 1; calls <= 3; ++calls) {
      SCOPED_TRACE(std::string(c.what) + ", landing at store call " + std::to_string(calls));
      MessageWorld w;
      // The highest id, so the next channel made takes it; carol may not view it.
      const std::uint64_t doomed = testing_support::add_channel(w.store(), ChannelKind::text, "doomed");
      // Carol could not see the old channel but can see the one that takes its id. Anything of the
      // old channel sent out under that id would therefore show up at her session.
      w.deny(doomed, w.carol, Permission::VIEW_CHANNELS);
      ASSERT_TRUE(
          w.store().messages().append_message(doomed, core::Bytes16{0x51}, w.bob.id, core::Bytes{0x51}, {}, 1, 0, {}));
      auto alice = w.connect(w.alice);
      auto bob = w.connect(w.bob);
      auto carol = w.connect(w.carol);
      auto change = [&] {
        // What went out before the change went out in the other order.
        for (const auto& session : {alice, bob, carol}) {
          (void)drain(*session);
        }
        // Here the channel stays and alice alone loses the view, so a refusal must speak of the
        // permission and not of a missing channel.
        if (!c.deleted) {
          // On the store's thread, where the handler's last call may still run.
          EXPECT_TRUE(w.h.on_store_thread([&](Store& store) {
            return store.permissions()
                .set_channel_override(doomed, static_cast<std::uint64_t>(OverrideKind::member), w.alice.id, 0,
                                      Permission::VIEW_CHANNELS)
                .has_value();
          }));
          // The stored override takes effect once the permission view is loaded again; until then
          // alice would still count as a viewer.
          w.reload();
          return;
        }
        // The next channel is open to all.
        EXPECT_EQ(testing_support::end_and_give_the_id(w.state(), doomed, ChannelKind::text), doomed)
            << "the next channel did not take the deleted id";
        w.reload();
      };
      // The handlers keep a reference to their frames.
      const core::HistoryReq history_req{.channel = doomed, .before = 0, .limit = 50};
      const core::Typing typing_req{.channel = doomed};
      core::MsgSend message = MessageWorld::message(doomed, 0x52);
      // Only the chosen handler is created, so the message is moved away in the MSG_SEND case
      // alone. The coroutine starts when the helper runs it.
      auto step = c.asks == Asks::history  ? handlers::handle_history(w.state(), alice, history_req)
                  : c.asks == Asks::typing ? handlers::handle_typing(w.state(), alice, typing_req)
                                           : handlers::handle_msg_send(w.state(), alice, std::move(message));
      auto done = testing_support::run_with_rival_after_first_store_call(w.state(), std::move(step), change, calls);
      ASSERT_TRUE(done) << done.error().report();
      for (const auto& session : {alice, bob, carol}) {
        const Drained got = drain(*session);
        EXPECT_TRUE(frames_of<core::Typing>(got).empty()) << "a typing notice went out after the change";
        EXPECT_TRUE(frames_of<core::Msg>(got).empty()) << "a message went out after the change";
        for (const core::History& page : frames_of<core::History>(got)) {
          // An empty page is an allowed answer; what must not appear is a message from the old
          // channel.
          EXPECT_TRUE(page.messages.empty()) << "the old channel's messages went out after the change";
        }
        // Whether an error comes at all depends on which side won the race, so none is demanded.
        // One that does come must have the text that fits the change.
        for (const core::Error& error : frames_of<core::Error>(got)) {
          const std::string expected = c.deleted ? "no channel with id " + std::to_string(doomed)
                                                 : std::string("you may not view channels in this channel");
          EXPECT_EQ(error.detail.value_or(""), expected);
        }
      }
      if (c.deleted) {
        // The channel that took the id must hold neither the old message 0x51 nor the new 0x52.
        EXPECT_EQ(w.stored(doomed), 0u) << "a message is kept under the id of the channel given it";
      }
    }
  }
}

void pin(MessageWorld& w, const std::shared_ptr<Session>& s, std::uint64_t channel, std::uint8_t tag, bool on) {
  // Filled with the tag just as MessageWorld::message does it, so the tag alone is enough to name
  // a message sent earlier.
  core::Bytes16 id;
  id.fill(tag);
  run_ok(handlers::handle_pin_set(w.state(), s, core::PinSet{.channel = channel, .msg_id = id, .on = on}));
}

TEST(Pins, a_pin_reaches_the_channels_viewers_and_is_audited) {
  MessageWorld w;
  // Alice needs this to pin in the hidden channel, while bob gets no such grant and is refused
  // further down.
  w.allow(w.hidden, w.alice, Permission::MANAGE_MESSAGES);
  auto alice = w.connect(w.alice);
  auto bob = w.connect(w.bob);
  auto carol = w.connect(w.carol);
  send(w, alice, MessageWorld::message(w.hidden, 1));
  drain(*alice);
  drain(*bob);

  pin(w, alice, w.hidden, 1, true);
  for (const auto& s : {alice, bob}) {
    const auto pins = frames_of<core::Pins>(drain(*s));
    ASSERT_EQ(pins.size(), 1u) << "viewer " << *s->user_id();
    ASSERT_EQ(pins[0].messages.size(), 1u);
    // The message is built again just for its id, which depends on the tag alone.
    EXPECT_EQ(pins[0].messages[0].msg_id, MessageWorld::message(w.hidden, 1).msg_id);
  }
  EXPECT_TRUE(drain(*carol).frames.empty());
  // Asks for a single entry, the latest, which must be the pin just made.
  auto audit = w.store().moderation().audit_tail(1);
  ASSERT_TRUE(audit && audit->size() == 1u);
  EXPECT_EQ((*audit)[0].action, "message_pin");
  // The id is written in hex: sixteen bytes of 1 give 32 digits.
  EXPECT_EQ((*audit)[0].detail, "channel " + std::to_string(w.hidden) + " message 01010101010101010101010101010101");

  // Bob may not manage messages; in the DM no such permission is needed.
  pin(w, bob, w.hidden, 1, false);
  EXPECT_EQ(sent_errors(*bob), (SentErrors{{5, "you may not manage messages in this channel"}}));
  send(w, bob, MessageWorld::message(w.dm, 2));
  drain(*alice);
  drain(*bob);
  pin(w, bob, w.dm, 2, true);
  // Both members get the list, the one who pinned included. Their queues were emptied just before,
  // so the one list counted is this one.
  EXPECT_EQ(frames_of<core::Pins>(drain(*alice)).size(), 1u);
  EXPECT_EQ(frames_of<core::Pins>(drain(*bob)).size(), 1u);

  // Whatever id was sent, a missing message is named 0.
  pin(w, alice, w.hidden, 9, true);
  EXPECT_EQ(sent_errors(*alice), (SentErrors{{6, "no message with id 0"}}));
}

TEST(Pins, the_201st_pin_is_refused_until_one_is_taken_off) {
  MessageWorld w;
  auto owner = w.connect(w.owner);
  // Runs from 0 to 200 and so stores 201 messages. The first 200 are pinned and the last is left
  // for the handler to try.
  for (std::uint8_t i = 0; i <= 200; ++i) {
    core::Bytes16 id{};
    id[0] = i;
    id[1] = 0xAA;
    ASSERT_TRUE(w.store().messages().append_message(w.general, id, w.owner.id, core::Bytes{1}, {}, 1, 0, {}));
    if (i < 200) {
      ASSERT_EQ(w.store().messages().set_pin(w.general, id, w.owner.id, true, 1), PinOutcome::Pinned);
    }
  }
  core::Bytes16 last{};
  last[0] = 200;
  last[1] = 0xAA;
  run_ok(handlers::handle_pin_set(w.state(), owner, core::PinSet{.channel = w.general, .msg_id = last, .on = true}));
  EXPECT_EQ(sent_errors(*owner), (SentErrors{{8, "a channel can hold at most 200 pins"}}));
  // Byte 0 stays zero, which makes this the id of the first message stored in the loop.
  core::Bytes16 first{};
  first[1] = 0xAA;
  run_ok(handlers::handle_pin_set(w.state(), owner, core::PinSet{.channel = w.general, .msg_id = first, .on = false}));
  run_ok(handlers::handle_pin_set(w.state(), owner, core::PinSet{.channel = w.general, .msg_id = last, .on = true}));
  const auto pins = frames_of<core::Pins>(drain(*owner));
  // One list for the pin taken off and one for the pin put on. The refused attempt sent an error
  // instead, and that was read out above.
  ASSERT_EQ(pins.size(), 2u);
  // Taking one off left 199, and the new pin brings the list back to exactly the limit.
  EXPECT_EQ(pins[1].messages.size(), 200u);
  EXPECT_EQ(pins[1].messages.front().msg_id, last) << "the newest pin comes first";
}

TEST(Pins, pins_req_answers_the_list_to_viewers_only) {
  MessageWorld w;
  auto owner = w.connect(w.owner);
  auto carol = w.connect(w.carol);
  ASSERT_TRUE(
      w.store().messages().append_message(w.hidden, core::Bytes16{5}, w.owner.id, core::Bytes{1}, {}, 1, 0, {}));
  // Pinned in the store directly, so the owner's queue holds no list until the request is
  // answered.
  ASSERT_EQ(w.store().messages().set_pin(w.hidden, core::Bytes16{5}, w.owner.id, true, 1), PinOutcome::Pinned);
  // The owner may view the hidden channel and gets its one pin; carol sends the same request below
  // and is refused.
  run_ok(handlers::handle_pins_req(w.state(), owner, core::PinsReq{.channel = w.hidden}));
  const auto pins = frames_of<core::Pins>(drain(*owner));
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].messages.size(), 1u);
  run_ok(handlers::handle_pins_req(w.state(), carol, core::PinsReq{.channel = w.hidden}));
  EXPECT_EQ(sent_errors(*carol), (SentErrors{{5, "you may not view channels in this channel"}}));
  // No kind check: a category answers its empty list.
  run_ok(handlers::handle_pins_req(w.state(), carol, core::PinsReq{.channel = w.cat}));
  EXPECT_EQ(frames_of<core::Pins>(drain(*carol)).size(), 1u);
}

}  // namespace
}  // namespace harbek::server
