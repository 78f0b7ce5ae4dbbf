/*
 * Sends messages that carry a copy for another server through the ordinary message handler, then
 * looks at the outbox, at the frames the sessions got and at whether the outbox worker was woken.
 * relayed builds the signed frame, send delivers it, and outbox_row and woken read the outcome.
 * The message and its copy are judged apart: whatever happens to the copy, the message still
 * reaches the sender's session. A queued copy is reported as relay state 1 and one turned away by
 * a limit or a ban as state 3, while a malformed copy is answered with error 8. Cases build a
 * fresh MessageWorld each, because pending rows count towards the limits.
 */
#include "handlers/dm_forward.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto.h"
#include "handlers/messages.h"
#include "handlers_messages_support.h"
#include "log.h"
#include "net/response.h"
#include "people/accounts.h"
#include "store/attachments.h"
#include "store/moderation.h"
#include "store/outbox.h"
#include "store/peers.h"
#include "store/relay.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::describe;
using testing_support::drain;
using testing_support::Drained;
using testing_support::frames_of;
using testing_support::MessageWorld;
using testing_support::run_awaitable;
using testing_support::run_ok;
using testing_support::send;

// The normalised form of the default route in relayed(): " Peer.Example:8443 " loses its outer
// spaces and its capitals.
constexpr std::string_view kRoute = "peer.example:8443";

std::string hex(std::span<const std::uint8_t> bytes) { return core::crypto::to_hex(bytes); }

// The relayed copy's nonce, which the sender's signature leaves out.
constexpr std::size_t kForwardNonce = 24;

// A message from `sender` whose copy for the other server holds `relay_ct` (48 bytes by default), signed by the
// sender the way the other server checks it.
core::MsgSend relayed(const testing_support::Person& sender, std::uint64_t channel, std::uint8_t tag,
                      std::string route = " Peer.Example:8443 ", core::Bytes relay_ct = core::Bytes(48, 0x5A)) {
  core::MsgSend f = MessageWorld::message(channel, tag);
  f.route = std::move(route);
  // Signs before the next line moves relay_ct away. With the default 48 bytes the signature covers
  // the message id and the last 24 bytes. The ciphertext must hold at least 24 bytes for subspan
  // to be valid; the shortest one used here has 39.
  f.relay_sig = core::crypto::sign_message(sender.seed, f.msg_id, std::span(relay_ct).subspan(kForwardNonce));
  f.relay_ct = std::move(relay_ct);
  return f;
}

// Looks a copy up by thread and message id, building the id as sixteen bytes of `tag`, the way
// MessageWorld::message does. A store error fails the test and then reads as "no row", so an
// expectation that nothing was queued cannot pass quietly on a broken query.
std::optional<OutboxRow> outbox_row(MessageWorld& w, const core::Bytes32& thread, std::uint8_t tag) {
  core::Bytes16 id;
  id.fill(tag);
  auto row = w.store().outbox().outbox_for_message(thread, id);
  EXPECT_TRUE(row) << row.error().report();
  return row ? *row : std::nullopt;
}

// Tells whether a wake is already pending: the callback has to run inside wait, as nothing else
// runs before the return. It refers to a local of this function, so the second, empty callback
// takes its place before that local goes away.
bool woken(ServerState& state) {
  bool called = false;
  state.outbox_wake.wait([&] { called = true; });
  state.outbox_wake.wait([] {});
  return called;
}

TEST(DmForward, queues_the_envelope_under_the_normalised_route_and_tells_the_senders_sessions) {
  MessageWorld w;
  auto alice = w.connect(w.alice);
  auto alice_phone = w.connect(w.alice);
  auto bob = w.connect(w.bob);
  core::MsgSend f = relayed(w.alice, w.dm, 1);
  // Kept before the frame is moved into send, because the expected envelope needs the sent time of
  // this very frame.
  const std::uint64_t sent_at = f.sent_at;
  send(w, alice, std::move(f));

  const core::Bytes32 thread = dm_thread(w.alice.ed25519(), w.bob.ed25519());
  const auto row = outbox_row(w, thread, 1);
  ASSERT_TRUE(row) << "nothing was queued";
  EXPECT_EQ(row->peer_server, kRoute);
  const std::string own = handlers::own_server_address(w.state());
  // Peers fetch a relayed message's attachments from this address: it must be one.
  EXPECT_EQ(http::host_port(own), own) << "the envelope names \"" << own << "\" as this server";
  // The body is compared byte for byte. Rebuilding the frame for its id and signature works
  // because Ed25519 signing is deterministic and neither the nonce nor sent_at goes into the
  // signature. The route went in with capitals and spaces and must come out normalised in
  // to_server.
  const std::string expected =
      R"({"attach_ids":[],"ct":")" + accounts::base64_url(core::Bytes(48, 0x5A)) + R"(","from":")" +
      hex(w.alice.ed25519()) + R"(","from_server":")" + own + R"(","kind":0,"msg_id":")" + hex(MessageWorld::message(w.dm, 1).msg_id) +
      R"(","reply_to":null,"sent_at":)" + std::to_string(sent_at) + R"(,"sig":")" +
      hex(relayed(w.alice, w.dm, 1).relay_sig.value()) +
      R"(","thread":")" + hex(thread) + R"(","to":")" + hex(w.bob.ed25519()) + R"(","to_server":"peer.example:8443"})";
  EXPECT_EQ(std::string(row->body.begin(), row->body.end()), expected);

  // Both of alice's sessions, not just the one that sent, get the message and a single report that
  // its copy is queued.
  for (const auto& s : {alice, alice_phone}) {
    const Drained got = drain(*s);
    const auto states = frames_of<core::RelayState>(got);
    ASSERT_EQ(states.size(), 1u) << describe(got);
    EXPECT_EQ(states[0], (core::RelayState{MessageWorld::message(w.dm, 1).msg_id, 1}));
    EXPECT_EQ(frames_of<core::Msg>(got).size(), 1u);
  }
  EXPECT_TRUE(frames_of<core::RelayState>(drain(*bob)).empty()) << "the recipient was told of the sender's copy";
  EXPECT_TRUE(woken(w.state())) << "the outbox worker was not woken";
}

TEST(DmForward, the_envelope_writes_its_keys_in_byte_order_without_white_space) {
  // Calls dm_envelope directly with a different fill byte for each key and id, so that two fields
  // written in each other's place would change the text.
  handlers::ForwardTarget target;
  target.thread.fill(0x01);
  target.from.fill(0x02);
  target.to.fill(0x03);
  handlers::RelayCopy copy;
  copy.msg_id.fill(0xAB);
  copy.sent_at = 1700000000000;
  copy.kind = 3;
  copy.reply_to = core::Bytes16{};
  copy.reply_to->fill(0xCD);
  // Two bytes show both the alphabet and the missing padding: FF FE splits into the six-bit values
  // 63, 63 and 56, which base64url writes as "__4", where plain base64 would give "//4=".
  copy.ct = {0xFF, 0xFE};
  copy.sig.fill(0x11);
  copy.attach_ids = {core::Bytes16{}, core::Bytes16{}};
  copy.attach_ids[1].fill(0x22);
  const auto text = handlers::dm_envelope(target, copy, "h:1", "me:2");
  ASSERT_TRUE(text);
  const std::string expected = R"({"attach_ids":["00000000000000000000000000000000","22222222222222222222222222222222"],)"
                               R"("ct":"__4","from":")" + hex(target.from) +
                               R"(","from_server":"me:2","kind":3,"msg_id":"abababababababababababababababab",)"
                               R"("reply_to":"cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd","sent_at":1700000000000,"sig":")" +
                               hex(copy.sig) + R"(","thread":")" + hex(target.thread) + R"(","to":")" + hex(target.to) +
                               R"(","to_server":"h:1"})";
  EXPECT_EQ(*text, expected);
  // Text that is not UTF-8 cannot be written.
  EXPECT_FALSE(handlers::dm_envelope(target, copy, "h:1", "\xff:2"));
}

TEST(DmForward, a_copy_that_cannot_be_queued_is_only_logged_and_the_message_still_goes_out) {
  // `logged` is the exact log line expected once; left empty, the log is not looked at.
  struct Case {
    std::string what;
    std::optional<std::string> route;
    bool with_sig;
    std::string logged;
  };
  const Case cases[] = {
      {"a route without a colon", "peer.example", true, "relayed copy not queued: the route is not host:port"},
      {"a route with a slash", "peer.example:8443/x", true, "relayed copy not queued: the route is not host:port"},
      {"no relay signature", std::string(kRoute), false, ""},
  };
  for (const Case& c : cases) {
    MessageWorld w;
    auto alice = w.connect(w.alice);
    core::MsgSend f = relayed(w.alice, w.dm, 1, c.route.value_or(""));
    // Removed after relayed() has signed, which leaves a frame with a route and a ciphertext but
    // no signature.
    if (!c.with_sig) {
      f.relay_sig.reset();
    }
    log::Capture capture;
    send(w, alice, std::move(f));
    const Drained got = drain(*alice);
    EXPECT_EQ(frames_of<core::Msg>(got).size(), 1u) << c.what;
    // One frame in all, the message itself: the sender gets neither a relay state nor an error
    // about these copies, which sets them apart from the refusals in the next test.
    EXPECT_EQ(got.frames.size(), 1u) << c.what << ": " << describe(got);
    EXPECT_FALSE(outbox_row(w, dm_thread(w.alice.ed25519(), w.bob.ed25519()), 1)) << c.what;
    if (!c.logged.empty()) {
      EXPECT_EQ(capture.count(c.logged), 1u) << c.what;
    }
    EXPECT_FALSE(woken(w.state())) << c.what;
  }
}

TEST(DmForward, a_copy_the_other_server_would_refuse_on_sight_is_answered_and_never_queued_but_the_message_goes_out) {
  const std::string length = "a relayed copy's ciphertext is 40 to 8192 bytes";
  const std::string signature = "the relayed copy's signature does not verify";
  // The defaults describe a copy that is accepted, so each case names just what it changes from
  // that. The two lengths at the limits, 40 and 8192, are queued, and their neighbours 39 and 8193
  // are refused.
  struct Case {
    std::string what;
    std::size_t ct_bytes = 48;
    bool signed_by_bob = false;
    bool signs_the_nonce_too = false;
    bool in_thread_channel = false;
    // Empty when the copy is queued.
    std::string refusal;
  };
  const Case cases[] = {
      {.what = "a 40-byte ciphertext", .ct_bytes = 40},
      {.what = "an 8192-byte ciphertext", .ct_bytes = 8192},
      {.what = "a 39-byte ciphertext", .ct_bytes = 39, .refusal = length},
      {.what = "an 8193-byte ciphertext", .ct_bytes = 8193, .refusal = length},
      {.what = "a signature by the other member's key", .signed_by_bob = true, .refusal = signature},
      {.what = "a signature over the nonce as well", .signs_the_nonce_too = true, .refusal = signature},
      {.what = "a thread channel whose thread is not the pair's",
       .in_thread_channel = true,
       .refusal = "the relayed copy's thread is not that of its two members"},
  };
  for (const Case& c : cases) {
    MessageWorld w;
    std::uint64_t channel = w.dm;
    if (c.in_thread_channel) {
      // An arbitrary thread id that is not the one dm_thread derives from the keys of alice and
      // bob, though bob's key is given as the far end. Lengths and signature stay valid, so the
      // thread alone is at fault.
      core::Bytes32 thread;
      thread.fill(0x71);
      auto made = w.store().relay().ensure_thread_channel(thread, w.bob.ed25519(), w.alice.id, 1);
      ASSERT_TRUE(made) << made.error().report();
      channel = *made;
    }
    // With signed_by_bob the signature is a valid one by a member of the DM, but alice's session
    // sends it: the signer has to be the sender, not just one of the pair.
    core::MsgSend f = relayed(c.signed_by_bob ? w.bob : w.alice, channel, 1, std::string(kRoute),
                              core::Bytes(c.ct_bytes, 0x5A));
    if (c.signs_the_nonce_too) {
      // Signs all of relay_ct, including the 24 nonce bytes that the receiving side leaves out of
      // the signed data.
      f.relay_sig = core::crypto::sign_message(w.alice.seed, f.msg_id, *f.relay_ct);
    }
    auto alice = w.connect(w.alice);
    auto bob = w.connect(w.bob);
    // Passes a copy of the frame, since its msg_id is still needed for the expected relay state
    // below.
    send(w, alice, f);

    const Drained got = drain(*alice);
    EXPECT_EQ(frames_of<core::Msg>(got).size(), 1u) << c.what << ": the message did not reach its sender's session";
    EXPECT_EQ(w.stored(channel), 1u) << c.what << ": the message was not stored";
    // Skipped for the thread channel: there bob is the far end, known by his key, and not a local
    // member who would be sent the message.
    if (!c.in_thread_channel) {
      EXPECT_EQ(frames_of<core::Msg>(drain(*bob)).size(), 1u) << c.what << ": the message did not reach bob here";
    }
    const auto errors = frames_of<core::Error>(got);
    const auto told = frames_of<core::RelayState>(got);
    // Counts the whole outbox, so a copy queued under some other thread or id would be noticed as
    // well.
    const auto pending = w.store().outbox().outbox_pending();
    ASSERT_TRUE(pending) << pending.error().report();
    if (c.refusal.empty()) {
      EXPECT_TRUE(errors.empty()) << c.what << ": " << describe(got);
      EXPECT_EQ(told, (std::vector<core::RelayState>{{f.msg_id, 1}})) << c.what;
      EXPECT_EQ(*pending, 1u) << c.what << ": a copy the other server takes was not queued";
      EXPECT_TRUE(woken(w.state())) << c.what;
      continue;
    }
    // A refused copy gives exactly one error, code 8, and no relay state, so the sender is not
    // told about it twice.
    EXPECT_EQ(errors, (std::vector<core::Error>{{8, c.refusal}})) << c.what << ": " << describe(got);
    EXPECT_TRUE(told.empty()) << c.what << ": the sender was told of a copy that was never queued";
    EXPECT_EQ(*pending, 0u) << c.what << ": a copy the other server refuses on sight was queued";
    EXPECT_FALSE(woken(w.state())) << c.what;
  }
}

// `rows` pending copies queued by senders from `first_sender` on, at most 100 each, from `network`.
void fill_outbox(MessageWorld& w, std::uint32_t rows, std::uint32_t first_sender, const std::string& network = "") {
  // Each id holds the row number in its first two bytes, low byte first: row 300 becomes 2C 01.
  // The fixed third byte keeps these ids apart from those of the tests, which repeat one tag
  // throughout. The sender advances after every 100 rows, so 1000 rows from sender 1000 on belong
  // to senders 1000 to 1009, and filling does not itself run into the share of one sender.
  auto fill = [rows, first_sender, &network](Store& store) -> Result<void> {
    core::Bytes32 thread{};
    for (std::uint32_t i = 0; i < rows; ++i) {
      core::Bytes16 id{};
      id[0] = static_cast<std::uint8_t>(i);
      id[1] = static_cast<std::uint8_t>(i >> 8);
      id[2] = 0x99;
      auto queued =
          store.outbox().enqueue_outbox(thread, id, "x:1", "x:1", first_sender + i / 100, network, core::Bytes{1}, 1);
      // Enqueueing can succeed as a call and still add no row when a limit turns it away, so both
      // levels are checked.
      if (!queued || !queued->row) {
        return fail("the outbox did not take row " + std::to_string(i));
      }
    }
    return {};
  };
  // The rows go in as one transaction, and a failure returned by `fill` comes back through it with
  // the number of the row that was not taken.
  auto filled = w.store().transaction(fill);
  ASSERT_TRUE(filled) << filled.error().report();
}

TEST(DmForward, a_copy_a_limit_of_the_outbox_turns_away_is_answered_failed_and_the_message_still_goes_out) {
  // Each case fills one limit and leaves the others open. The 1000 rows come from ten other
  // senders with no network, alice's 100 have no network either, and the 200 of her network belong
  // to senders 1000 and 1001.
  struct Case {
    std::string what;
    std::uint32_t rows;
    // Whose rows fill it: alice's own, or other senders'.
    bool alices;
    // Where they came from; alice's sessions connect from 127.0.0.1.
    std::string network;
    std::string logged;
  };
  const Case cases[] = {
      {"1000 envelopes pending", 1000, false, "", "relayed copy not queued: the outbox is full"},
      {"alice's share of 100 pending", 100, true, "",
       "relayed copy not queued: the sender holds its share of the outbox"},
      {"the share of 200 of alice's network pending, from other members of it", 200, false, "127.0.0.0/24",
       "relayed copy not queued: the sender's network holds its share of the outbox"},
  };
  for (const Case& c : cases) {
    MessageWorld w;
    // In alice's own case there are 100 rows, so i / 100 stays 0 and all of them are hers.
    fill_outbox(w, c.rows, c.alices ? w.alice.id : 1000, c.network);
    auto alice = w.connect(w.alice);
    log::Capture capture;
    send(w, alice, relayed(w.alice, w.dm, 1));
    const Drained got = drain(*alice);
    EXPECT_EQ(frames_of<core::Msg>(got).size(), 1u) << c.what;
    const auto told = frames_of<core::RelayState>(got);
    // Unlike a malformed route, a full outbox is reported to the sender: one relay state, with the
    // value 3, for this message's id.
    ASSERT_EQ(told.size(), 1u) << c.what << ": the sender was not told that the copy will not leave";
    EXPECT_EQ(told[0].state, 3u) << c.what;
    EXPECT_EQ(told[0].msg_id, relayed(w.alice, w.dm, 1).msg_id) << c.what;
    EXPECT_FALSE(outbox_row(w, dm_thread(w.alice.ed25519(), w.bob.ed25519()), 1)) << c.what;
    EXPECT_EQ(capture.count(c.logged), 1u) << c.what;
    EXPECT_FALSE(woken(w.state())) << c.what;
  }
  // Another member is not held to alice's share, nor a member of another network to that network's.
  MessageWorld w;
  // The same filling that stopped alice above, now with bob as the sender: the share is counted by
  // sender, not by DM.
  fill_outbox(w, 100, w.alice.id);
  auto bob = w.connect(w.bob);
  send(w, bob, relayed(w.bob, w.dm, 2));
  const auto told = frames_of<core::RelayState>(drain(*bob));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].state, 1u) << "one member's share held another member's copy back";
  MessageWorld elsewhere;
  // 200 rows use up the share of a network that alice does not connect from, while 200 in total
  // stays far below the 1000 of the whole outbox.
  fill_outbox(elsewhere, 200, 1000, "198.51.100.0/24");
  auto alice = elsewhere.connect(elsewhere.alice);
  send(elsewhere, alice, relayed(elsewhere.alice, elsewhere.dm, 3));
  const auto queued = frames_of<core::RelayState>(drain(*alice));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].state, 1u) << "one network's share held a copy from another network back";
  auto row = outbox_row(elsewhere, dm_thread(elsewhere.alice.ed25519(), elsewhere.bob.ed25519()), 3);
  ASSERT_TRUE(row);
  // Reads the column straight from the table. Its value must be the network of the sending
  // session's address, since the network share is counted by it.
  const std::string network = testing_support::one(
      StoreTestAccess::conn(elsewhere.store()), "SELECT network FROM dm_outbox WHERE id = " + std::to_string(row->id));
  EXPECT_EQ(network, "127.0.0.0/24") << "the copy does not record the network its sender connected from";
}

// The ban was stored after the send was judged, before its copy was queued: the ban has ended the member's
// copies already, and this one must not outlive it.
TEST(DmForward, a_copy_of_a_member_banned_meanwhile_is_answered_failed_and_not_queued) {
  MessageWorld w;
  auto alice = w.connect(w.alice);
  // The ban is written straight to the store while alice's session stays connected, so the
  // queueing step has to find it there by itself.
  ASSERT_TRUE(w.store().moderation().ban_user(w.alice.id, std::string("flood"), 0, 0, 1));
  log::Capture capture;
  send(w, alice, relayed(w.alice, w.dm, 1));
  const auto told = frames_of<core::RelayState>(drain(*alice));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], (core::RelayState{relayed(w.alice, w.dm, 1).msg_id, 3}));
  EXPECT_FALSE(outbox_row(w, dm_thread(w.alice.ed25519(), w.bob.ed25519()), 1)) << "a banned member's copy was queued";
  EXPECT_EQ(capture.count("relayed copy not queued: the sender is banned"), 1u);
  EXPECT_FALSE(woken(w.state()));
}

TEST(DmForward, the_same_message_twice_keeps_one_row_and_reports_queued_twice) {
  MessageWorld w;
  auto alice = w.connect(w.alice);
  // The same tag gives the same message id in the same thread, which is how the outbox knows a
  // copy. A client that sends again after a lost answer is thus told "queued" without a second
  // row.
  send(w, alice, relayed(w.alice, w.dm, 1));
  send(w, alice, relayed(w.alice, w.dm, 1));
  EXPECT_EQ(frames_of<core::RelayState>(drain(*alice)).size(), 2u);
  auto pending = w.store().outbox().outbox_pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 1u);
}

TEST(DmForward, only_attachments_linked_to_the_message_are_shared_with_the_peer) {
  // The second value turns message history off, so the two rounds differ just in whether the
  // message is stored.
  for (const std::uint64_t cap : {std::uint64_t{5000}, std::uint64_t{0}}) {
    MessageWorld w(Config::defaults(), cap);
    auto alice = w.connect(w.alice);
    core::Bytes16 id;
    id.fill(0x61);
    // The attachment has to exist and be ready before a message can name it. value_or(false) makes
    // a store error and a refused creation fail alike.
    ASSERT_TRUE(w.store().attachments().attachment_create(id, w.dm, w.alice.id, 10, {}, 1, 1 << 20).value_or(false));
    ASSERT_TRUE(w.store().attachments().attachment_set_ready(id));
    core::MsgSend f = relayed(w.alice, w.dm, 1);
    // Set after signing, which does no harm: the relay signature covers the message id and the
    // ciphertext, not the attachment list.
    f.attach_ids = {id};
    send(w, alice, std::move(f));
    const core::Bytes32 thread = dm_thread(w.alice.ed25519(), w.bob.ed25519());
    // Access is looked up by attachment, thread and normalised route together, so the share
    // granted belongs to this peer in this conversation.
    auto shared = w.store().peers().attachment_shared_with(id, thread, kRoute);
    ASSERT_TRUE(shared);
    // With no history kept nothing was stored, so nothing was linked and nothing may be fetched.
    EXPECT_EQ(*shared, cap != 0) << "history cap " << cap;
    // The copy is queued in both rounds. A missing share therefore comes from the missing link and
    // not from a copy that was dropped.
    ASSERT_TRUE(outbox_row(w, thread, 1)) << "history cap " << cap;
  }
}

TEST(DmForward, a_relay_thread_forwards_to_its_far_end_and_a_plain_channel_to_nobody) {
  MessageWorld w;
  core::Bytes32 thread;
  thread.fill(0x71);
  core::Bytes32 far_end;
  far_end.fill(0x72);
  // Makes a channel with one local member, alice, whose partner is known by a key alone. Both the
  // thread and the destination key have to come from this stored pair, as there is no second user
  // to derive them from.
  auto channel = w.store().relay().ensure_thread_channel(thread, far_end, w.alice.id, 1);
  ASSERT_TRUE(channel) << channel.error().report();
  auto target = run_awaitable(handlers::dm_forward_target(w.state(), *channel, w.alice.id));
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (handlers::ForwardTarget{thread, w.alice.ed25519(), far_end}));

  // In a local DM the target follows the sender: bob sends, so `from` is his key and `to` is
  // alice's, while the thread is the same one that alice's messages get.
  auto local = run_awaitable(handlers::dm_forward_target(w.state(), w.dm, w.bob.id));
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, (handlers::ForwardTarget{dm_thread(w.alice.ed25519(), w.bob.ed25519()), w.bob.ed25519(),
                                             w.alice.ed25519()}));

  // A text channel has no single far end, so there is no target. The send that follows shows the
  // result in the message path: a well-signed copy with a route still leaves the outbox empty.
  EXPECT_FALSE(run_awaitable(handlers::dm_forward_target(w.state(), w.general, w.alice.id)));
  auto alice = w.connect(w.alice);
  send(w, alice, relayed(w.alice, w.general, 3));
  auto pending = w.store().outbox().outbox_pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 0u) << "a text channel's message was forwarded";
}

}  // namespace
}  // namespace harbek::server
