/*
 * Checks how edits and deletes of stored messages are refused, kept and announced, by calling the
 * handlers directly on a server state with a working store. A test writes its rows through the
 * fixture's helpers, connects sessions, runs a handler to its end and then compares the frames
 * each session holds with the lines it expects. Permission overrides are written to the store
 * first and take part once the permission view is reloaded, so a reload stands between them and
 * the handler. Draining a session empties it, so each check sees what came since the one before.
 */
#include "handlers/message_edits.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "attachments/blob_store.h"
#include "state/permissions.h"
#include "state_test_support.h"
#include "store/attachments.h"
#include "store/dm.h"
#include "store/messages.h"
#include "store/permissions.h"
#include "store/rows.h"

namespace harbek::server {
namespace {

using testing_support::add_channel;
using testing_support::add_owner;
using testing_support::add_user;
using testing_support::drain;
using testing_support::Drained;
using testing_support::run_awaitable;
using testing_support::SessionSetup;
using testing_support::set_override;
using testing_support::StateHarness;

using Permission = core::limits::Permission;

// The bytes after the first two are zero, so ids differ in n alone and the same n names the same
// message again. The attachment's id is made this way too.
Id16 id_of(std::uint8_t n) { return Id16{n, 0xAA}; }

// What one session was sent, each frame as a short line: errors with code and text.
std::vector<std::string> outline(const Drained& drained) {
  // A whole queue becomes one list of strings, so a single comparison checks the kind, number and
  // order of the frames at once.
  std::vector<std::string> out;
  for (const auto& frame : drained.frames) {
    if (const auto* e = frame.get<core::MsgEdited>()) {
      out.push_back("MSG_EDITED " + std::to_string(e->channel) + " by " + std::to_string(e->sender));
    } else if (const auto* d = frame.get<core::MsgDeleted>()) {
      out.push_back("MSG_DELETED " + std::to_string(d->channel) + " by " + std::to_string(d->deleted_by));
    } else if (const auto* p = frame.get<core::Pins>()) {
      // Pins are shown by count alone: a list of one message in channel 4 reads "PINS 4 holding
      // 1".
      out.push_back("PINS " + std::to_string(p->channel) + " holding " + std::to_string(p->messages.size()));
    } else if (const auto* err = frame.get<core::Error>()) {
      out.push_back("ERROR " + std::to_string(err->code) + " " + err->detail.value_or(""));
    } else {
      // A kind not handled above still gives a line, so an unexpected frame breaks the comparison
      // instead of going unseen.
      out.push_back(frame.debug());
    }
  }
  return out;
}
using Outline = std::vector<std::string>;

// Alice and Bob in a text channel, a voice channel and a DM of their own; Carol outside the DM.
class MessageEdits : public ::testing::Test {
 protected:
  // Users and channels are written before the reload at the end, so the permission view is built
  // over all of them. The DM is checked with EXPECT because a constructor cannot use ASSERT, which
  // returns from its function.
  MessageEdits() {
    alice_ = add_user(store(), 1);
    bob_ = add_user(store(), 2);
    carol_ = add_user(store(), 3);
    text_ = add_channel(store(), ChannelKind::text, "general");
    voice_ = add_channel(store(), ChannelKind::voice, "lounge");
    const std::array<std::uint32_t, 2> pair{alice_, bob_};
    auto dm = store().dm().create_dm(alice_, pair, 1000);
    EXPECT_TRUE(dm) << dm.error().report();
    dm_ = dm.value_or(0);
    reload();
  }

  Store& store() { return h_.store(); }
  ServerState& state() { return h_.state(); }
  // A failed ASSERT leaves this helper and not the test that called it: the failure is recorded,
  // and the test goes on.
  void reload() { ASSERT_TRUE(run_awaitable(state().permissions().reload())) << "the permission view did not load"; }
  // With voice left at 0 the session sits in no voice channel, which the voice test counts on for
  // bob.
  std::shared_ptr<Session> connect(std::uint32_t user, std::uint16_t voice = 0) {
    return h_.connect(SessionSetup{.user = user, .voice_channel = voice});
  }

  // Writes straight to the store, past the send handler, so the sessions get no frame of it and a
  // test can post in any channel, voice included.
  void post(std::uint64_t channel, std::uint8_t n, std::uint32_t sender, std::span<const Id16> attachments = {}) {
    const std::vector<std::uint8_t> ct{1, 2, 3};
    auto r =
        store().messages().append_message_with(channel, id_of(n), sender, ct, {}, 5000, 0, std::nullopt, attachments);
    ASSERT_TRUE(r) << "posting message " << int(n);
  }
  void pin(std::uint64_t channel, std::uint8_t n) {
    // Alice is always the one who pins. A store error and any outcome other than Pinned both fail
    // here.
    auto r = store().messages().set_pin(channel, id_of(n), alice_, true, 6000);
    ASSERT_TRUE(r && *r == PinOutcome::Pinned) << "pinning message " << int(n);
  }
  // A refused edit still passes the check in here: the handler succeeds and the refusal waits as
  // an ERROR frame in the sender's queue. The new ciphertext {9, 9} differs from the {1, 2, 3} of
  // post(), so a stored edit can be told from the original.
  void edit(const std::shared_ptr<Session>& by, std::uint64_t channel, std::uint8_t n) {
    const core::MsgEdit frame{channel, id_of(n), {9, 9}, {}, 7000};
    auto r = run_awaitable(handlers::handle_msg_edit(state(), by, frame));
    ASSERT_TRUE(r) << r.error().report();
  }
  void erase(const std::shared_ptr<Session>& by, std::uint64_t channel, std::uint8_t n) {
    // The temporary frame lives until the end of this full expression, and run_awaitable finishes
    // the handler within it, so a reference the handler keeps to the frame stays valid.
    auto r = run_awaitable(handlers::handle_msg_delete(state(), by, core::MsgDelete{channel, id_of(n)}));
    ASSERT_TRUE(r) << r.error().report();
  }

  StateHarness h_;
  std::uint32_t alice_ = 0;
  std::uint32_t bob_ = 0;
  std::uint32_t carol_ = 0;
  std::uint64_t text_ = 0;
  std::uint64_t voice_ = 0;
  std::uint64_t dm_ = 0;
};

// Each refused edit must give its sender exactly one ERROR and everyone else nothing. A DM the
// sender is not in answers just like a channel that does not exist, so the reply does not tell an
// outsider that the conversation is there.
TEST_F(MessageEdits, edit_refusals_name_what_stood_in_the_way) {
  post(text_, 1, alice_);
  auto alice = connect(alice_);
  auto bob = connect(bob_);
  auto carol = connect(carol_);
  // The last two arguments are the allowed and the denied bits: carol loses SEND_MESSAGES in the
  // text channel and gains nothing.
  set_override(store(), text_, OverrideKind::member, carol_, 0, Permission::SEND_MESSAGES);
  reload();
  struct Case {
    std::shared_ptr<Session> by;
    std::uint64_t channel;
    std::uint8_t message;
    Outline expected;
    const char* what;
  };
  // Message 2 was not posted, and the refusal names id 0 instead of the id asked for. In the DM
  // case no message 1 exists either, but the answer is about the channel, which is tested first.
  const Case cases[] = {
      {bob, text_, 1, {"ERROR 5 only the author can edit a message"}, "another's message"},
      {alice, text_, 2, {"ERROR 6 no message with id 0"}, "an unknown message"},
      {carol, text_, 1, {"ERROR 5 you may not send messages in this channel"}, "without send messages"},
      {alice, 424242, 1, {"ERROR 6 no channel with id 424242"}, "an unknown channel"},
      {carol, dm_, 1, {"ERROR 6 no channel with id " + std::to_string(dm_)}, "a DM of others"},
  };
  for (const Case& c : cases) {
    edit(c.by, c.channel, c.message);
    // This takes the sender's answer out of the queue. The loop below visits the sender again and
    // would otherwise find the expected ERROR there.
    EXPECT_EQ(outline(drain(*c.by)), c.expected) << c.what;
    for (const auto& other : {alice, bob, carol}) {
      EXPECT_TRUE(drain(*other).frames.empty()) << c.what << " was announced";
    }
  }
  erase(alice, text_, 1);
  // Drops the notice of the delete, so the answer to the edit is the one frame left to compare.
  drain(*alice);
  edit(alice, text_, 1);
  EXPECT_EQ(outline(drain(*alice)), Outline{"ERROR 6 no message with id 0"}) << "a deleted message was edited";
}

// Carol is signed in but denied the view, and the greeted session has no user at all: two
// different reasons to be left out of the announcement. The editor's own sessions are included in
// it.
TEST_F(MessageEdits, an_edit_reaches_only_those_who_may_view_the_channel) {
  const std::uint64_t secret = add_channel(store(), ChannelKind::text, "secret");
  set_override(store(), secret, OverrideKind::member, carol_, 0, Permission::VIEW_CHANNELS);
  reload();
  post(secret, 1, alice_);
  auto alice = connect(alice_);
  auto alice_phone = connect(alice_);
  auto bob = connect(bob_);
  auto carol = connect(carol_);
  auto greeted = h_.connect(SessionSetup{.user = std::nullopt, .phase = Phase::Greeted});

  edit(alice, secret, 1);
  const std::string edited = "MSG_EDITED " + std::to_string(secret) + " by " + std::to_string(alice_);
  for (const auto& [session, who] : {std::pair{alice, "the editor"}, std::pair{alice_phone, "the editor's phone"},
                                     std::pair{bob, "a viewer"}}) {
    EXPECT_EQ(outline(drain(*session)), Outline{edited}) << who;
  }
  EXPECT_TRUE(drain(*carol).frames.empty()) << "a user who may not view the channel got its ciphertext";
  EXPECT_TRUE(drain(*greeted).frames.empty()) << "a session not yet signed in was told";
  // The announcement alone does not prove a write, so the row is read back: one message, now with
  // the edited bytes.
  auto stored = store().messages().history_page(secret, 0, 10);
  ASSERT_TRUE(stored && stored->messages.size() == 1);
  EXPECT_EQ(stored->messages[0].ct, (std::vector<std::uint8_t>{9, 9})) << "the edit was not stored";
}

// Bob is in the DM but not in voice, carol in voice but not in the DM. Each change therefore has
// one session that must hear of it and one that must not.
TEST_F(MessageEdits, voice_and_dm_changes_go_to_those_inside_only) {
  post(voice_, 1, alice_);
  post(dm_, 2, alice_);
  auto alice = connect(alice_, static_cast<std::uint16_t>(voice_));
  auto bob = connect(bob_);
  auto carol = connect(carol_, static_cast<std::uint16_t>(voice_));

  edit(alice, voice_, 1);
  EXPECT_EQ(outline(drain(*carol)).size(), 1u) << "a user in the voice channel missed the edit";
  EXPECT_TRUE(drain(*bob).frames.empty()) << "a user outside the voice channel heard of it";
  // Removes the edit's notice from alice's queue, so the comparison after the delete sees the
  // delete alone.
  drain(*alice);

  erase(alice, dm_, 2);
  const Outline deleted{"MSG_DELETED " + std::to_string(dm_) + " by " + std::to_string(alice_)};
  EXPECT_EQ(outline(drain(*alice)), deleted);
  EXPECT_EQ(outline(drain(*bob)), deleted) << "the other DM member";
  EXPECT_TRUE(drain(*carol).frames.empty()) << "a user outside the DM heard of it";
}

TEST_F(MessageEdits, moderators_delete_in_channels_but_never_in_a_dm) {
  post(text_, 1, alice_);
  post(dm_, 2, alice_);
  auto bob = connect(bob_);
  set_override(store(), text_, OverrideKind::member, bob_, Permission::MANAGE_MESSAGES, 0);
  // The same grant as in the text channel, so the refusal in the DM comes from the channel being a
  // DM and not from a missing permission.
  set_override(store(), dm_, OverrideKind::member, bob_, Permission::MANAGE_MESSAGES, 0);
  reload();
  auto carol = connect(carol_);

  // Carol has no override and did not write the message. Her refused delete leaves it in place for
  // bob to remove below.
  erase(carol, text_, 1);
  EXPECT_EQ(outline(drain(*carol)), Outline{"ERROR 5 only the author or a moderator can delete a message"});
  erase(bob, dm_, 2);
  EXPECT_EQ(outline(drain(*bob)), Outline{"ERROR 5 only the author or a moderator can delete a message"})
      << "a moderator removed a message in a DM";
  erase(bob, text_, 1);
  // The notice names bob, who deleted the message, and not alice, who wrote it.
  const Outline deleted{"MSG_DELETED " + std::to_string(text_) + " by " + std::to_string(bob_)};
  EXPECT_EQ(outline(drain(*bob)), deleted);
  EXPECT_EQ(outline(drain(*carol)), deleted);
}

// Two messages are pinned and one carries a file. Deleting that one must take its pin and its file
// along and leave the other pin alone.
TEST_F(MessageEdits, deleting_a_pinned_message_removes_its_files_and_tells_viewers_of_the_pins_once) {
  const std::uint64_t secret = add_channel(store(), ChannelKind::text, "secret");
  set_override(store(), secret, OverrideKind::member, carol_, 0, Permission::VIEW_CHANNELS);
  reload();
  const Id16 file = id_of(50);
  // The value_or(false) turns a store error and a refused creation into the same failure.
  ASSERT_TRUE(store().attachments().attachment_create(file, secret, alice_, 3, {}, 1000, 1u << 20).value_or(false));
  ASSERT_TRUE(store().attachments().attachment_set_ready(file));
  const std::filesystem::path dir = state().config().data_path();
  {
    auto blob = attachments::create(dir, file);
    ASSERT_TRUE(blob) << blob.error().report();
    ASSERT_TRUE(blob->write_all(std::vector<std::uint8_t>{1, 2, 3}));
  }
  // Without this check the later test that the file is gone would also pass if it had not been
  // written at all.
  ASSERT_TRUE(std::filesystem::exists(attachments::path_for(dir, file)));
  post(secret, 1, alice_, std::span<const Id16>(&file, 1));
  post(secret, 2, alice_);
  pin(secret, 1);
  pin(secret, 2);
  auto alice = connect(alice_);
  auto bob = connect(bob_);
  auto carol = connect(carol_);

  erase(alice, secret, 1);
  const std::string deleted = "MSG_DELETED " + std::to_string(secret) + " by " + std::to_string(alice_);
  // The order counts: the delete is announced first, then the list of pins, which falls from 2 to
  // 1.
  const Outline first{deleted, "PINS " + std::to_string(secret) + " holding 1"};
  EXPECT_EQ(outline(drain(*alice)), first);
  EXPECT_EQ(outline(drain(*bob)), first);
  EXPECT_TRUE(drain(*carol).frames.empty()) << "a user who may not view the channel heard of it";
  EXPECT_FALSE(std::filesystem::exists(attachments::path_for(dir, file))) << "the attachment's file stayed";

  // Unlike an edit of a deleted message, a second delete is not refused. No pin is lost this time,
  // so no list follows.
  erase(alice, secret, 1);
  EXPECT_EQ(outline(drain(*alice)), Outline{deleted}) << "a repeated delete is announced again, without pins";
  EXPECT_EQ(outline(drain(*bob)), Outline{deleted});
  // A failed read becomes an empty list and so fails the comparison with 1.
  EXPECT_EQ(store().messages().pinned_messages(secret).value_or(std::vector<core::MsgFields>{}).size(), 1u)
      << "the other pin went too";
}

// A broken store is no refusal: the handler returns an error and no session gets a frame. The
// fixture's edit() and erase() cannot be used here, since they require success.
TEST_F(MessageEdits, a_store_failure_is_the_callers_error) {
  post(text_, 1, alice_);
  auto alice = connect(alice_);
  // Comes after the post, which itself needs the table.
  testing_support::break_table(h_, "messages");
  const core::MsgEdit frame{text_, id_of(1), {9}, {}, 7000};
  EXPECT_FALSE(run_awaitable(handlers::handle_msg_edit(state(), alice, frame))) << "a failed edit passed";
  EXPECT_FALSE(run_awaitable(handlers::handle_msg_delete(state(), alice, core::MsgDelete{text_, id_of(1)})))
      << "a failed delete passed";
  EXPECT_TRUE(drain(*alice).frames.empty()) << "a failed write was announced";
}

}  // namespace
}  // namespace harbek::server
