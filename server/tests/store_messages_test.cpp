/*
 * Tests channel messages from append to pruning: the cap per channel, attachment linking, backward
 * paging, edits, deletes, pins and retention. Most tests write through the store and then look at
 * the tables with SQL, since much of what they check, such as linked attachments or a deleted
 * message's emptied columns, is not in the returned value. Rows that append would not produce,
 * such as ids of the wrong width or duplicate ids, are inserted directly. Within a channel a
 * message has an index that orders and pages it and an id that edits, deletes and pins use.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/messages.h"
#include "store/queries.h"
#include "store/rows.h"
#include "store/statements.h"
#include "store_messages_support.h"

namespace harbek::server {
namespace {

using testing_support::blob_sql;
using testing_support::hex_of;
using testing_support::id16;
using testing_support::sig64;

class Messages : public testing_support::CappedStore {
 protected:
  // The id byte also fills the signature and starts the body, so messages with different ids
  // differ in content. The error keeps its own type, which lets a test check which refusal came
  // back.
  tl::expected<AppendOutcome, AppendError> append(std::uint64_t channel, std::uint8_t id, std::uint32_t sender,
                                                  std::vector<Id16> attachments = {}, std::uint64_t sent_at = 1000) {
    const std::vector<std::uint8_t> ct{id, 1, 2};
    return store_->messages().append_message_with(channel, id16(id), sender, ct, sig64(id), sent_at, 0, std::nullopt,
                                                  attachments);
  }
  void append_ok(std::uint64_t channel, std::uint8_t id, std::uint32_t sender = 1, std::uint64_t sent_at = 1000) {
    auto r = append(channel, id, sender, {}, sent_at);
    ASSERT_TRUE(r) << to_error(r.error()).report();
  }
  // Returns the channel's stored indexes in ascending order, one per line.
  std::string indexes(std::uint64_t channel) {
    return testing_support::joined(
        testing_support::rows(conn(), "SELECT idx FROM messages WHERE channel_id = " + std::to_string(channel) +
                                          " ORDER BY idx"));
  }
};

TEST_F(Messages, TrimsToTheCapAndReportsATrimmedPin) {
  // Replaces the store that SetUp opened with one that keeps three messages per channel.
  open(3);
  for (std::uint8_t i = 1; i <= 4; ++i) {
    auto r = append(7, i, 1);
    ASSERT_TRUE(r) << to_error(r.error()).report();
    EXPECT_EQ(r->idx, std::optional<std::uint64_t>(i));
    // The fourth append already trims message 1, but that message had no pin, so nothing is
    // reported.
    EXPECT_FALSE(r->trimmed_pin) << "append " << int(i);
  }
  ASSERT_EQ(store_->messages().set_pin(7, id16(2), 1, true, 50).value(), PinOutcome::Pinned);
  ASSERT_EQ(store_->messages().set_pin(7, id16(4), 1, true, 51).value(), PinOutcome::Pinned);
  // With a cap of 3 the fifth message pushes out index 2, whose pin goes with it. The flag reports
  // this. The pin on message 4 is untouched.
  auto fifth = append(7, 5, 1);
  ASSERT_TRUE(fifth) << to_error(fifth.error()).report();
  EXPECT_EQ(*fifth, (AppendOutcome{5, true}));
  EXPECT_EQ(indexes(7), "3\n4\n5\n");
  EXPECT_EQ(q("SELECT count(*) FROM pins WHERE msg_id = " + blob_sql(2, 16)), "0");
  EXPECT_EQ(q("SELECT count(*) FROM pins"), "1") << "the surviving message keeps its pin";
}

TEST_F(Messages, RelayedBacklogIsTrimmedToTheSameCap) {
  open(3);
  // These rows bypass append, so no trimming has happened yet and the channel holds twice its cap.
  for (int i = 1; i <= 6; ++i) {
    sql("INSERT INTO messages (channel_id, idx, msg_id, sender_id, ct, sig, sent_at, kind, attach_ids) VALUES (9, " +
        std::to_string(i) + ", " + blob_sql(static_cast<std::uint8_t>(i), 16) + ", 0, X'', " + blob_sql(0, 64) +
        ", 0, 0, X'')");
  }
  sql("INSERT INTO pins VALUES (9, " + blob_sql(1, 16) + ", 1, 0)");
  // Given 6 as the newest index and a cap of 3, one call removes indexes 1 to 3, not just a single
  // row. It answers true because message 1 was pinned.
  auto trimmed = store_sql::trim_channel(conn(), 9, 6, store_->messages_per_channel());
  ASSERT_TRUE(trimmed) << trimmed.error().report();
  EXPECT_TRUE(*trimmed);
  EXPECT_EQ(indexes(9), "4\n5\n6\n");
}

TEST_F(Messages, CapZeroStoresAndReturnsNothing) {
  open(0);
  add_channel(1);
  add_attachment(0xa1, 1, 1, 1);
  // A row already in the table shows that a cap of 0 neither trims on append nor returns anything
  // stored earlier.
  sql("INSERT INTO messages (channel_id, idx, msg_id, sender_id, ct, sig, sent_at, kind) VALUES (1, 1, " +
      blob_sql(1, 16) + ", 1, X'', " + blob_sql(0, 64) + ", 0, 0)");
  auto r = append(1, 2, 1, {id16(0xa1)});
  ASSERT_TRUE(r) << to_error(r.error()).report();
  // The append succeeds with an empty outcome: no index was given and no pin trimmed.
  EXPECT_EQ(*r, AppendOutcome{});
  EXPECT_EQ(q("SELECT count(*) FROM messages"), "1");
  EXPECT_EQ(q("SELECT state FROM attachments"), "1") << "the attachment is neither tested nor linked";
  auto page = store_->messages().history_page(1, 0, 50);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->messages.empty());
  EXPECT_FALSE(page->more);
  EXPECT_EQ(page->first_idx, std::nullopt);
}

TEST_F(Messages, AppendLinksReadyAttachmentsAndRefusesAnyOther) {
  add_attachment(0xa1, 1, 5, 1);
  auto ok = append(1, 1, 5, {id16(0xa1)});
  ASSERT_TRUE(ok) << to_error(ok.error()).report();
  // Linking moves the attachment from state 1 to 2 and records the message id on its row.
  EXPECT_EQ(q("SELECT state, hex(message_id) FROM attachments"), "2|" + hex_of(1, 16));
  EXPECT_EQ(q("SELECT lower(hex(attach_ids)) FROM messages"), hex_of(0xa1, 16));

  struct Case {
    const char* what;
    std::uint64_t channel;
    std::uint32_t uploader;
    int state;
  };
  // Each case breaks one condition: a state other than ready, a different uploader, or a different
  // channel.
  const Case cases[] = {
      {"still uploading", 1, 5, 0},
      {"already linked", 1, 5, 2},
      {"expired", 1, 5, 3},
      {"another uploader's", 1, 6, 1},
      {"for another channel", 2, 5, 1},
  };
  // A ready attachment named first must stay unlinked when the second is refused.
  for (const auto& c : cases) {
    // Clears the previous round's attachments, so the same two ids can be inserted again.
    sql("DELETE FROM attachments WHERE id <> " + blob_sql(0xa1, 16));
    add_attachment(0xb2, 1, 5, 1);
    add_attachment(0xc3, c.channel, c.uploader, c.state);
    const std::vector<Id16> ids{id16(0xb2), id16(0xc3)};
    auto r = store_->messages().append_message_with(1, id16(0x44), 5, {}, sig64(0), 0, 0, std::nullopt, ids);
    ASSERT_FALSE(r) << c.what;
    // The refusal names the second attachment, the one that failed, and the channel of the
    // message, which is 1 even when the attachment belongs to channel 2.
    EXPECT_EQ(refusal_of<AttachmentNotReady>(r), (AttachmentNotReady{id16(0xc3), 1})) << c.what;
    EXPECT_EQ(q("SELECT count(*) FROM messages WHERE msg_id = " + blob_sql(0x44, 16)), "0") << c.what;
    // The first attachment passed its own check, so it stays in state 1 only if the append takes
    // effect as a whole or not at all.
    EXPECT_EQ(q("SELECT state FROM attachments WHERE id = " + blob_sql(0xb2, 16)), "1") << c.what;
  }
  EXPECT_EQ(to_error(AppendError(AttachmentNotReady{id16(0xc3), 1})).message(),
            "attachment " + hex_of(0xc3, 16) + " is not ready for a message in channel 1")
      << "the text an operator sees";
}

TEST_F(Messages, MessageWithoutAttachmentsStoresAnEmptyBlob) {
  append_ok(1, 1);
  // No attachments is stored as an empty blob, not as NULL. The delete test below finds NULL in
  // this column for a deleted message.
  EXPECT_EQ(q("SELECT typeof(attach_ids), length(attach_ids) FROM messages"), "blob|0");
  auto page = store_->messages().history_page(1, 0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->messages.size(), 1u);
  EXPECT_TRUE(page->messages[0].attach_ids.empty());
}

TEST_F(Messages, HistoryPagesBackwardsWithClampedLimitsAndBefore) {
  // Message i gets index i and time i, so the times seen in a page show which indexes it holds.
  for (int i = 1; i <= 250; ++i) {
    auto r = store_->messages().append_message(4, id16(static_cast<std::uint8_t>(i)), 1, {}, sig64(0),
                                               static_cast<std::uint64_t>(i), 0, std::nullopt);
    ASSERT_TRUE(r) << r.error().report();
  }
  // A before of 0 starts from the newest message. The page holds the newest 200, indexes 51 to
  // 250, listed oldest first.
  auto first = store_->messages().history_page(4, 0, 200);
  ASSERT_TRUE(first) << first.error().report();
  ASSERT_EQ(first->messages.size(), 200u);
  EXPECT_EQ(first->messages.front().sent_at, 51u);
  EXPECT_EQ(first->messages.back().sent_at, 250u);
  EXPECT_TRUE(first->more);
  EXPECT_EQ(first->first_idx, std::optional<std::uint64_t>(51));

  // The first_idx of one page is the before of the next. The bound is exclusive, so this page ends
  // at 50 and no message is repeated or skipped.
  auto second = store_->messages().history_page(4, 51, 200);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->messages.size(), 50u);
  EXPECT_EQ(second->messages.front().sent_at, 1u);
  EXPECT_EQ(second->messages.back().sent_at, 50u);
  EXPECT_FALSE(second->more);
  EXPECT_EQ(second->first_idx, std::optional<std::uint64_t>(1));

  struct Case {
    std::uint64_t before;
    std::uint64_t limit;
    std::size_t count;
    std::uint64_t newest;
  };
  // A limit of 0 is raised to 1 and one of 500 lowered to 200. Values of before beyond the signed
  // 64-bit range must act as no bound instead of turning negative. Nothing lies before index 1, so
  // that page is empty.
  const Case cases[] = {
      {0, 0, 1, 250},
      {0, 500, 200, 250},
      {std::uint64_t{1} << 63, 10, 10, 250},
      {std::numeric_limits<std::uint64_t>::max(), 10, 10, 250},
      {1, 10, 0, 0},
  };
  for (const auto& c : cases) {
    auto page = store_->messages().history_page(4, c.before, c.limit);
    ASSERT_TRUE(page) << c.before;
    EXPECT_EQ(page->messages.size(), c.count) << "before " << c.before << ", limit " << c.limit;
    if (c.count == 0) {
      EXPECT_FALSE(page->more);
      EXPECT_EQ(page->first_idx, std::nullopt);
    } else {
      EXPECT_EQ(page->messages.back().sent_at, c.newest) << "before " << c.before;
    }
  }
  // history gives the same page as a pair of the messages and the flag for more.
  auto pair = store_->messages().history(4, 51, 200);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first.size(), 50u);
  EXPECT_FALSE(pair->second);
}

TEST_F(Messages, RowMappingToleratesLooseListsButNotWrongWidthIdsOrSignatures) {
  // The reply id has 15 bytes, one too few. The attachment list has 40 bytes, which is two ids of
  // 16 and a rest of 8.
  sql("INSERT INTO messages (channel_id, idx, msg_id, sender_id, ct, sig, sent_at, kind, reply_to, attach_ids, "
      "edited_at, expired_attach_ids) VALUES (1, 1, " +
      blob_sql(1, 16) + ", 3, X'01', " + blob_sql(9, 64) + ", 5, 6, " + blob_sql(7, 15) + ", " + blob_sql(8, 40) +
      ", 77, NULL)");
  auto page = store_->messages().history_page(1, 0, 10);
  ASSERT_TRUE(page) << page.error().report();
  ASSERT_EQ(page->messages.size(), 1u);
  const auto& m = page->messages[0];
  EXPECT_EQ(m.reply_to, std::nullopt) << "a reply id of the wrong length reads as none";
  EXPECT_EQ(m.attach_ids, (std::vector<Id16>{id16(8), id16(8)})) << "the 8-byte tail is ignored";
  EXPECT_EQ(m.edited_at, std::optional<std::uint64_t>(77));
  EXPECT_TRUE(m.expired_ids.empty());
  EXPECT_EQ(m.sender, 3u);
  EXPECT_EQ(m.kind, 6u);

  // The pin lets pinned_messages read the same row, so both readers can be checked.
  ASSERT_EQ(store_->messages().set_pin(1, id16(1), 1, true, 1).value(), PinOutcome::Pinned);
  for (const std::string& bad : {"UPDATE messages SET msg_id = " + blob_sql(1, 15),
                                 "UPDATE messages SET sig = " + blob_sql(9, 63)}) {
    // Restores both columns first, so that each statement is tested with only its own column
    // wrong.
    sql("UPDATE messages SET msg_id = " + blob_sql(1, 16) + ", sig = " + blob_sql(9, 64));
    sql(bad);
    EXPECT_FALSE(store_->messages().history_page(1, 0, 10)) << bad;
    // Changing the message id cuts the row off from its pin, and the pinned list would then be
    // empty instead of failing. The pinned check therefore applies to the signature alone.
    if (bad.find("sig") != std::string::npos) {
      EXPECT_FALSE(store_->messages().pinned_messages(1)) << bad;
    }
  }
}

TEST_F(Messages, PagesRefuseAStoredValueOfTheWrongType) {
  append_ok(1, 1);
  ASSERT_EQ(store_->messages().set_pin(1, id16(1), 1, true, 1).value(), PinOutcome::Pinned);
  struct Case {
    const char* set;
    const char* error;
    // A changed message id no longer joins its pin.
    bool pin_still_joins = true;
  };
  // SQLite accepts these values whatever type the column declares, so the type check has to happen
  // when the row is read.
  const Case cases[] = {
      {"ct = 'text'", "column 4 (ct) holds TEXT where BLOB was expected"},
      {"msg_id = 7", "column 2 (msg_id) holds INTEGER where BLOB was expected", false},
      {"reply_to = 7", "column 8 (reply_to) holds INTEGER where BLOB was expected"},
      {"attach_ids = 'text'", "column 9 (attach_ids) holds TEXT where BLOB was expected"},
      {"edited_at = X'01'", "column 10 (edited_at) holds BLOB where INTEGER was expected"},
      {"expired_attach_ids = 1.5", "column 12 (expired_attach_ids) holds REAL where BLOB was expected"},
  };
  for (const auto& c : cases) {
    sql(std::string("UPDATE messages SET ") + c.set);
    auto page = store_->messages().history_page(1, 0, 10);
    ASSERT_FALSE(page) << c.set;
    // The chain runs from the context of the call to its cause, and each reader adds its own
    // context.
    EXPECT_EQ(page.error().chain(), (std::vector<std::string>{"reading history page", c.error})) << c.set;
    if (c.pin_still_joins) {
      auto pinned = store_->messages().pinned_messages(1);
      ASSERT_FALSE(pinned) << c.set;
      EXPECT_EQ(pinned.error().chain(), (std::vector<std::string>{"reading pinned messages", c.error})) << c.set;
    }
    // Puts back all the changed columns and then checks that the page reads again, so one case
    // cannot cause the failure of the next.
    sql("UPDATE messages SET ct = X'01', msg_id = " + blob_sql(1, 16) +
        ", reply_to = NULL, attach_ids = X'', edited_at = NULL, expired_attach_ids = NULL");
    ASSERT_TRUE(store_->messages().history_page(1, 0, 10)) << "after restoring from " << c.set;
  }
}

TEST_F(Messages, EditOutcomes) {
  append_ok(1, 1, 5);
  append_ok(1, 2, 5);
  ASSERT_TRUE(store_->messages().delete_message(1, id16(2), 5, false, 9));
  const std::vector<std::uint8_t> ct{42};
  struct Case {
    std::uint8_t id;
    std::uint32_t editor;
    EditOutcome expected;
  };
  // Message 2 is deleted and message 3 was not stored, and both answer NotFound. The accepted edit
  // comes last, after the refusals have had their chance to change the row.
  const Case cases[] = {
      {1, 6, EditOutcome::NotSender},
      {3, 5, EditOutcome::NotFound},
      {2, 5, EditOutcome::NotFound},
      {1, 5, EditOutcome::Edited},
  };
  for (const auto& c : cases) {
    auto r = store_->messages().edit_message(1, id16(c.id), c.editor, ct, sig64(0x55), 300);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(*r, c.expected) << "message " << int(c.id) << " by " << c.editor;
  }
  ASSERT_EQ(store_->messages().edit_message(1, id16(1), 5, ct, sig64(0x56), 400).value(), EditOutcome::Edited);
  auto page = store_->messages().history_page(1, 0, 10);
  ASSERT_TRUE(page);
  const auto& m = page->messages[0];
  EXPECT_EQ(m.ct, ct);
  EXPECT_EQ(m.sig, sig64(0x56));
  EXPECT_EQ(m.edited_at, std::optional<std::uint64_t>(400));
  // The second edit replaced body, signature and edit time, while the send time and the index
  // stay, so the message keeps its place in the history.
  EXPECT_EQ(m.sent_at, 1000u);
  EXPECT_EQ(q("SELECT idx FROM messages WHERE msg_id = " + blob_sql(1, 16)), "1");
}

TEST_F(Messages, DeleteLeavesATombstoneAndTakesItsAttachmentsAndPin) {
  add_channel(1);
  add_attachment(0xa1, 1, 5, 1);
  add_attachment(0xa2, 1, 5, 1);
  ASSERT_TRUE(append(1, 1, 5, {id16(0xa1), id16(0xa2)}));
  add_share(0xa1);
  add_clip(0xa2, 1);
  // 0xf0 is not among the message's attachments. This row belongs to the message through its id
  // and channel.
  add_fetch(0xf0, 1, 1);
  ASSERT_EQ(store_->messages().set_pin(1, id16(1), 5, true, 1).value(), PinOutcome::Pinned);

  // The outcome is a variant, so the expected alternative is wrapped in the same variant type to
  // make the two comparable.
  EXPECT_EQ(store_->messages().delete_message(1, id16(9), 5, true, 10).value().value,
            decltype(DeleteOutcome::value)(DeleteOutcome::NotFound{}));
  EXPECT_EQ(store_->messages().delete_message(1, id16(1), 6, false, 10).value().value,
            decltype(DeleteOutcome::value)(DeleteOutcome::NotAllowed{}));

  // User 6 did not send the message and was refused just above. The fourth argument, now true,
  // permits deleting someone else's.
  auto r = store_->messages().delete_message(1, id16(1), 6, true, 10);
  ASSERT_TRUE(r) << r.error().report();
  ASSERT_TRUE(std::holds_alternative<DeleteOutcome::Deleted>(r->value));
  const auto& d = std::get<DeleteOutcome::Deleted>(r->value);
  EXPECT_EQ(d.attachments, (std::vector<Id16>{id16(0xa1), id16(0xa2)}));
  EXPECT_EQ(d.sender, 5u);
  EXPECT_TRUE(d.unpinned);
  // Each digit is the row count of one table, so a digit other than 0 shows which table was left
  // with rows.
  EXPECT_EQ(q("SELECT (SELECT count(*) FROM attachments) || (SELECT count(*) FROM dm_attachment_share) || "
              "(SELECT count(*) FROM soundboard) || (SELECT count(*) FROM dm_attachment_fetch) || "
              "(SELECT count(*) FROM pins)"),
            "00000");
  // The row stays with its index, but the body is emptied, the signature becomes 64 zero bytes and
  // the edit and attachment columns are null. The last two values are the time of the delete and
  // the user who made it.
  EXPECT_EQ(q("SELECT idx, length(ct), hex(sig) = '" + hex_of(0, 64) +
              "', edited_at, attach_ids, expired_attach_ids, deleted_at, deleted_by FROM messages"),
            "1|0|1|NULL|NULL|NULL|10|6");
  auto page = store_->messages().history_page(1, 0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->messages.size(), 1u);
  EXPECT_TRUE(page->messages[0].deleted);
  EXPECT_TRUE(page->messages[0].attach_ids.empty());
  EXPECT_EQ(page->messages[0].msg_id, id16(1));

  EXPECT_EQ(store_->messages().delete_message(1, id16(1), 5, false, 11).value().value,
            decltype(DeleteOutcome::value)(DeleteOutcome::AlreadyDeleted{5}));
  // Deleting again at 11 must not move the recorded time.
  EXPECT_EQ(q("SELECT deleted_at FROM messages"), "10");
}

// Message ids are chosen by clients, and edits, deletes and pins name a message by its id: a channel takes
// each id once, tombstones included, whoever sends it. A database written before that still reads.
TEST_F(Messages, AppendRefusesAnIdTheChannelAlreadyHolds) {
  append_ok(1, 1, 5);
  add_attachment(0xa1, 1, 6, 1);
  // User 6 owns a ready attachment, so the id already in use is the one reason left to refuse this
  // append.
  auto copy = append(1, 1, 6, {id16(0xa1)});
  EXPECT_EQ(refusal_of<MessageIdTaken>(copy), (MessageIdTaken{id16(1), 1}));
  EXPECT_EQ(q("SELECT sender_id FROM messages WHERE channel_id = 1"), "5");
  EXPECT_EQ(q("SELECT state FROM attachments"), "1") << "the refused message linked an attachment";
  EXPECT_EQ(to_error(AppendError(MessageIdTaken{id16(1), 1})).message(),
            "channel 1 already holds a message with id " + hex_of(1, 16))
      << "the text an operator sees";

  ASSERT_TRUE(std::holds_alternative<DeleteOutcome::Deleted>(
      store_->messages().delete_message(1, id16(1), 5, false, 9)->value));
  EXPECT_EQ(refusal_of<MessageIdTaken>(append(1, 1, 5)), (MessageIdTaken{id16(1), 1})) << "a tombstone's id";
  // The same id in channel 2 is accepted: ids are unique within a channel, not across the
  // database.
  append_ok(2, 1, 6);

  // Two rows with one id in one channel can still be inserted with SQL, so the rule is enforced by
  // append and not by the table.
  sql("INSERT INTO messages (channel_id, idx, msg_id, sender_id, ct, sig, sent_at, kind, attach_ids) VALUES (3, 1, " +
      blob_sql(7, 16) + ", 5, X'01', " + blob_sql(0, 64) + ", 0, 0, X''), (3, 2, " + blob_sql(7, 16) + ", 6, X'02', " +
      blob_sql(0, 64) + ", 0, 0, X'')");
  auto page = store_->messages().history_page(3, 0, 10);
  ASSERT_TRUE(page) << page.error().report();
  EXPECT_EQ(page->messages.size(), 2u) << "duplicates stored before could not be read";
  EXPECT_EQ(refusal_of<MessageIdTaken>(append(3, 7, 5)), (MessageIdTaken{id16(7), 3}));
  // Duplicates stored earlier do not stop the channel from taking messages with new ids.
  append_ok(3, 8, 5);
}

// Message ids are chosen by clients: reusing another member's id in another channel must not reach
// that member's attachments, shares, clips or queued fetches.
TEST_F(Messages, ADuplicateMessageIdInAnotherChannelSurvivesTheDelete) {
  add_attachment(0xa1, 1, 5, 1);
  ASSERT_TRUE(append(1, 1, 5, {id16(0xa1)}));
  add_share(0xa1);
  add_clip(0xa1, 1);
  add_fetch(0xf0, 1, 1);
  // The attacker names the victim's attachment in a relayed-style row of its own channel.
  sql("INSERT INTO messages (channel_id, idx, msg_id, sender_id, ct, sig, sent_at, kind, attach_ids) VALUES (2, 1, " +
      blob_sql(1, 16) + ", 6, X'', " + blob_sql(0, 64) + ", 0, 0, " + blob_sql(0xa1, 16) + ")");

  // User 6 may delete this message as its sender. The attachment it lists is linked to the message
  // in channel 1, so the outcome reports no attachments to remove.
  auto r = store_->messages().delete_message(2, id16(1), 6, false, 10);
  ASSERT_TRUE(r) << r.error().report();
  ASSERT_TRUE(std::holds_alternative<DeleteOutcome::Deleted>(r->value));
  EXPECT_TRUE(std::get<DeleteOutcome::Deleted>(r->value).attachments.empty());
  // All four rows belong to channel 1's message and survive. Matching them by message id alone
  // would have deleted them.
  EXPECT_EQ(q("SELECT (SELECT count(*) FROM attachments) || (SELECT count(*) FROM dm_attachment_share) || "
              "(SELECT count(*) FROM soundboard) || (SELECT count(*) FROM dm_attachment_fetch)"),
            "1111");
  EXPECT_EQ(q("SELECT deleted_at IS NULL FROM messages WHERE channel_id = 1"), "1");
}

TEST_F(Messages, PinsAreLimitedTo200LiveOnes) {
  // Writes the number into the last two bytes, high byte first, so id_of(5) is fifteen zero bytes
  // and 05, the literal the SQL check below spells out.
  auto id_of = [](int i) {
    Id16 id{};
    id[14] = static_cast<std::uint8_t>(i >> 8);
    id[15] = static_cast<std::uint8_t>(i & 0xff);
    return id;
  };
  // One message more than the pin limit, so the last one has no slot left.
  for (int i = 0; i < 201; ++i) {
    ASSERT_TRUE(store_->messages().append_message(1, id_of(i), 1, {}, sig64(0), 0, 0, std::nullopt));
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(store_->messages().set_pin(1, id_of(i), 1, true, static_cast<std::uint64_t>(i)).value(),
              PinOutcome::Pinned)
        << i;
  }
  EXPECT_EQ(store_->messages().set_pin(1, id_of(200), 1, true, 500).value(), PinOutcome::LimitReached);
  // Pinning a pinned message succeeds even at the limit and changes nothing: user 1 and time 5
  // stay, not user 2 and 501.
  EXPECT_EQ(store_->messages().set_pin(1, id_of(5), 2, true, 501).value(), PinOutcome::Pinned) << "already pinned";
  EXPECT_EQ(q("SELECT pinned_by, pinned_at FROM pins WHERE msg_id = X'" + hex_of(0, 15) + "05'"), "1|5");

  auto pins = store_->messages().pinned_messages(1);
  ASSERT_TRUE(pins) << pins.error().report();
  ASSERT_EQ(pins->size(), 200u);
  EXPECT_EQ(pins->front().msg_id, id_of(199)) << "latest pin first";

  // Deleting the message drops its pin and brings the count to 199. A tombstone can then be
  // neither pinned nor unpinned, and message 200 fits.
  ASSERT_TRUE(store_->messages().delete_message(1, id_of(0), 1, false, 9));
  EXPECT_EQ(store_->messages().set_pin(1, id_of(0), 1, true, 600).value(), PinOutcome::NotFound);
  EXPECT_EQ(store_->messages().set_pin(1, id_of(0), 1, false, 600).value(), PinOutcome::NotFound);
  EXPECT_EQ(store_->messages().set_pin(1, id_of(200), 1, true, 600).value(), PinOutcome::Pinned) << "a slot came free";
  EXPECT_EQ(store_->messages().set_pin(1, id_of(200), 1, false, 601).value(), PinOutcome::Unpinned);
  EXPECT_EQ(store_->messages().set_pin(1, id_of(200), 1, false, 602).value(), PinOutcome::Unpinned) << "not pinned";
}

TEST_F(Messages, PruneRemovesOldMessagesAndDirectMessagesSoonerAndRestartsIndexes) {
  ASSERT_TRUE(store_->set_retention_days(30));
  // In seconds, so direct messages live for one day while other channels keep theirs for 30.
  store_->set_dm_ttl_s(86'400);
  // The row in dm is what makes channel 2 a direct message and puts it under the shorter lifetime.
  sql("INSERT INTO dm (channel_id, created_at) VALUES (2, 0)");
  constexpr std::uint64_t day = 86'400'000;
  const std::uint64_t now = 100 * day;
  // Message 1 is past 30 days. Messages 2 and 3 are both two days old, but only 3 is in a direct
  // message and so too old. Message 4 is new.
  append_ok(1, 1, 1, now - 31 * day);
  append_ok(1, 2, 1, now - 2 * day);
  append_ok(2, 3, 1, now - 2 * day);
  append_ok(2, 4, 1, now);
  ASSERT_EQ(store_->messages().set_pin(1, id16(1), 1, true, 1).value(), PinOutcome::Pinned);
  ASSERT_EQ(store_->messages().set_pin(1, id16(2), 1, true, 1).value(), PinOutcome::Pinned);

  // One day minus 30 days would be negative and must stop at 0 instead of wrapping to a huge
  // cutoff. For direct messages, one day minus one day is exactly 0.
  EXPECT_EQ(store_->messages().prune_older_than(day).value(), 0u) << "a cutoff of 0 removes nothing";
  EXPECT_EQ(store_->messages().prune_older_than(now).value(), 2u);
  // Message 1 took its pin along, and message 2 keeps its own.
  EXPECT_EQ(q("SELECT group_concat(hex(msg_id), ',') FROM pins"), hex_of(2, 16));
  EXPECT_EQ(store_->messages().message_count(1).value(), 1u);
  EXPECT_EQ(store_->messages().message_count(2).value(), 1u);

  // Forty days later messages 2 and 4 are too old as well, which empties both channels. The next
  // append to channel 1 then starts again at index 1, so an index can be used a second time.
  EXPECT_EQ(store_->messages().prune_older_than(now + 40 * day).value(), 2u);
  auto again = append(1, 5, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->idx, std::optional<std::uint64_t>(1));
}

}  // namespace
}  // namespace harbek::server
