/*
 * Tests the attachment store, where a row goes from upload (0) to ready (1), linked to a message
 * (2) and expired (3). Creating or receiving a row is checked against a size budget, linking needs
 * ready rows, and two listings name the rows to expire or to sweep. Expiry keeps the row as a
 * tombstone and notes the id on the message, while deletion removes the row. The tests set up rows
 * by SQL to reach any state directly, and one covers what becomes of attachments when their
 * channel or direct message ends.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/attachments.h"
#include "store/channels.h"
#include "store/dm.h"
#include "store/erasure.h"
#include "store/friends.h"
#include "store/messages.h"
#include "store/rows.h"
#include "store_messages_support.h"

namespace harbek::server {
namespace {

using testing_support::blob_sql;
using testing_support::hex_of;
using testing_support::id16;
using testing_support::key32;

// The largest size, used to bring the budget sums to the edge of overflow.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class Attachments : public testing_support::CappedStore {
 protected:
  // Writes the message row directly, sent by user 1 with empty content. It names no attachments
  // itself; expiry finds it by msg_id, which may stand in more than one channel.
  void add_message(std::uint64_t channel, std::uint8_t msg, std::int64_t idx = 1) {
    sql("INSERT INTO messages (channel_id, idx, msg_id, sender_id, ct, sig, sent_at, kind, attach_ids) VALUES (" +
        std::to_string(channel) + ", " + std::to_string(idx) + ", " + blob_sql(msg, 16) + ", 1, X'', " +
        blob_sql(0, 64) + ", 0, 0, X'')");
  }
  // The sweep tests compare sets of ids, so sorting keeps them independent of the order in which
  // the store lists rows.
  std::vector<Id16> sorted(std::vector<Id16> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// The declared sizes 300 + 300 + 0 give 600. Under a cap of 1000 another 401 is one too many,
// while 400 fills the budget exactly and is accepted.
TEST_F(Attachments, BudgetCountsDeclaredSizesSaturatesAndIgnoresExpiredRows) {
  add_attachment(1, 1, 1, 0, 300);  // an unfinished upload counts in full
  add_attachment(2, 1, 1, 2, 300);
  add_attachment(3, 1, 1, 3, 0);  // expired
  EXPECT_EQ(store_->attachments().attachment_total().value(), 600u);
  EXPECT_FALSE(store_->attachments().attachment_create(id16(9), 1, 1, 401, key32(0), 5, 1000).value());
  EXPECT_EQ(q("SELECT count(*) FROM attachments"), "3") << "a refusal writes nothing";
  EXPECT_TRUE(store_->attachments().attachment_create(id16(9), 1, 1, 400, key32(0), 5, 1000).value());
  EXPECT_EQ(q("SELECT channel_id, uploader_id, size, state, created_at, message_id, source_server FROM attachments "
              "WHERE id = " +
              blob_sql(9, 16)),
            "1|1|400|0|5|NULL|NULL");

  sql("DELETE FROM attachments");
  EXPECT_EQ(store_->attachments().attachment_total().value(), 0u);
  add_attachment(1, 1, 1, 0, 10);
  // 10 + kMax would wrap to 9 and seem to fit. The next call adds kMax - 10 to the 10 in use,
  // which is exactly the cap.
  EXPECT_FALSE(store_->attachments().attachment_create(id16(8), 1, 1, kMax, key32(0), 0, kMax - 1).value())
      << "no wrap";
  EXPECT_TRUE(store_->attachments().attachment_create(id16(8), 1, 1, kMax - 10, key32(0), 0, kMax).value());
  // Size 0 always fits this budget, so what fails is the duplicate id. It comes back as an error,
  // unlike a budget refusal, which is a plain false.
  auto dup = store_->attachments().attachment_create(id16(8), 1, 1, 0, key32(0), 0, kMax);
  EXPECT_FALSE(dup) << "an existing id fails the insert";
}

TEST_F(Attachments, RowReadsBackAndSetReadyMovesOnlyUploads) {
  ASSERT_TRUE(store_->attachments().attachment_create(id16(1), 4, 7, 10, key32(3), 5, 1000).value());
  EXPECT_EQ(store_->attachments().attachment_row(id16(2)).value(), std::nullopt);
  ASSERT_TRUE(store_->attachments().attachment_set_ready(id16(1)));
  auto row = store_->attachments().attachment_row(id16(1));
  ASSERT_TRUE(row) << row.error().report();
  EXPECT_EQ(**row, (AttachmentRow{id16(1), 4, 7, 10, key32(3), 1, 5, std::nullopt, std::nullopt}));

  // Setting ready moves a row from 0 to 1 and nothing else. A late or repeated call must not pull
  // a linked or expired row back to ready.
  for (int state : {1, 2, 3}) {
    sql("UPDATE attachments SET state = " + std::to_string(state));
    ASSERT_TRUE(store_->attachments().attachment_set_ready(id16(1)));
    EXPECT_EQ(q("SELECT state FROM attachments"), std::to_string(state));
  }
  EXPECT_TRUE(store_->attachments().attachment_set_ready(id16(99))) << "an unknown id is no error";

  // The two damaged columns are treated differently: a message id of 15 bytes reads as absent,
  // while a digest of 31 bytes makes the read fail.
  sql("UPDATE attachments SET message_id = " + blob_sql(5, 15));
  EXPECT_EQ(store_->attachments().attachment_row(id16(1)).value()->message_id, std::nullopt)
      << "a short message id is absent";
  sql("UPDATE attachments SET sha256 = " + blob_sql(3, 31));
  EXPECT_FALSE(store_->attachments().attachment_row(id16(1))) << "a short digest fails the read";
}

TEST_F(Attachments, LinkIsAllOrNothing) {
  // Linking no attachments succeeds, so a message without any needs no special case.
  EXPECT_TRUE(store_->attachments().attachment_link({}, id16(0x50), 1, 1).value());
  const std::vector<Id16> ids{id16(1), id16(2), id16(3)};
  struct Case {
    const char* what;
    std::uint64_t channel;
    std::uint32_t uploader;
    int state;
  };
  // The unsuitable row is the middle one of three. The good first row must not stay linked when
  // the second is refused, hence the check that no row is in state 2.
  const Case cases[] = {{"not ready", 1, 1, 0}, {"another uploader's", 1, 2, 1}, {"another channel's", 2, 1, 1}};
  for (const auto& c : cases) {
    sql("DELETE FROM attachments");
    add_attachment(1, 1, 1, 1);
    add_attachment(2, c.channel, c.uploader, c.state);
    add_attachment(3, 1, 1, 1);
    EXPECT_FALSE(store_->attachments().attachment_link(ids, id16(0x50), 1, 1).value()) << c.what;
    EXPECT_EQ(q("SELECT count(*) FROM attachments WHERE state = 2"), "0") << c.what;
  }
  // Repairs the row that was wrong in the last case, so the same three ids can now be linked
  // together.
  sql("UPDATE attachments SET state = 1, channel_id = 1, uploader_id = 1");
  EXPECT_TRUE(store_->attachments().attachment_link(ids, id16(0x50), 1, 1).value());
  EXPECT_EQ(q("SELECT count(*) FROM attachments WHERE state = 2 AND message_id = " + blob_sql(0x50, 16)), "3");
}

// The cap is 1000 and the tombstone has size 0, so 1001 is refused and exactly 1000 accepted. A
// received attachment starts in state 2 with its message id and source server, skipping the upload
// and ready states.
TEST_F(Attachments, ReceiveRefusesKnownIdsAndBudgetOverruns) {
  add_attachment(1, 1, 1, 3, 0);
  EXPECT_FALSE(
      store_->attachments().attachment_receive(id16(1), 1, 1, 5, key32(0), id16(0x50), 9, "peer", 1000).value())
      << "an expired tombstone still owns its id";
  EXPECT_FALSE(
      store_->attachments().attachment_receive(id16(2), 1, 1, 1001, key32(0), id16(0x50), 9, "peer", 1000).value());
  EXPECT_TRUE(
      store_->attachments().attachment_receive(id16(2), 3, 4, 1000, key32(6), id16(0x50), 9, "peer", 1000).value());
  auto row = store_->attachments().attachment_row(id16(2));
  ASSERT_TRUE(row);
  EXPECT_EQ(**row, (AttachmentRow{id16(2), 3, 4, 1000, key32(6), 2, 9, id16(0x50), std::string("peer")}));
}

TEST_F(Attachments, ExpiryTombstonesLinkedRowsOnceAndRecordsTheIdOnTheMessage) {
  add_message(1, 0x50);
  add_message(2, 0x50);  // the same relayed message standing in a second channel
  add_attachment(1, 1, 1, 2, 100, 0, 0x50);
  add_attachment(2, 1, 1, 2, 100, 0, 0x50);
  add_share(1);
  // Only a linked row may expire. For the other states the call still succeeds, but the size, the
  // share and the messages must stay as they were.
  for (int state : {0, 1, 3}) {
    add_attachment(9, 1, 1, state, 100);
    add_share(9);
    ASSERT_TRUE(store_->attachments().attachment_expire(id16(9), id16(0x50)));
    EXPECT_EQ(q("SELECT state, size FROM attachments WHERE id = " + blob_sql(9, 16)), std::to_string(state) + "|100");
    EXPECT_EQ(q("SELECT count(*) FROM dm_attachment_share WHERE attachment = " + blob_sql(9, 16)), "1");
    sql("DELETE FROM attachments WHERE id = " + blob_sql(9, 16));
    sql("DELETE FROM dm_attachment_share WHERE attachment = " + blob_sql(9, 16));
  }
  EXPECT_EQ(q("SELECT count(*) FROM messages WHERE expired_attach_ids IS NOT NULL"), "0");

  ASSERT_TRUE(store_->attachments().attachment_expire(id16(1), id16(0x50)));
  ASSERT_TRUE(store_->attachments().attachment_expire(id16(1), id16(0x50)));
  // The second call above found the row already expired. Forcing it back to linked makes the
  // expiry run in full again, and the id must still not be recorded twice on the message.
  sql("UPDATE attachments SET state = 2 WHERE id = " + blob_sql(1, 16));
  ASSERT_TRUE(store_->attachments().attachment_expire(id16(1), id16(0x50)));
  ASSERT_TRUE(store_->attachments().attachment_expire(id16(2), id16(0x50)));
  EXPECT_EQ(q("SELECT state, size FROM attachments WHERE id = " + blob_sql(1, 16)), "3|0");
  EXPECT_EQ(q("SELECT count(*) FROM dm_attachment_share"), "0");
  // The ids are joined in the order of expiry, on both messages that carry this msg_id. typeof is
  // checked because joining with || in SQLite yields text, whereas the column has to hold a blob.
  const std::string both = hex_of(1, 16) + hex_of(2, 16);
  EXPECT_EQ(testing_support::joined(testing_support::rows(
                conn(), "SELECT typeof(expired_attach_ids), hex(expired_attach_ids) FROM messages ORDER BY channel_id")),
            "blob|" + both + "\nblob|" + both + "\n");
  EXPECT_EQ(store_->attachments().attachment_total().value(), 0u);
}

// A candidate must be linked, old enough, attached to a message that still exists and not used by
// a clip. Each of the other rows breaks one of these conditions.
TEST_F(Attachments, ExpiryCandidatesAreLinkedRowsWithAMessageAndNoClip) {
  add_message(1, 0x50);
  add_attachment(1, 1, 1, 2, 10, 1000, 0x50);
  add_attachment(2, 1, 1, 2, 10, 1001, 0x50);  // too young
  add_attachment(3, 1, 1, 2, 10, 0, 0x50);
  add_clip(3, 1);                              // a clip keeps its blob
  add_attachment(4, 1, 1, 2, 10, 0, 0x51);     // its message is gone
  add_attachment(5, 1, 1, 1, 10, 0);           // ready
  add_attachment(6, 1, 1, 3, 0, 0, 0x50);      // already expired
  EXPECT_TRUE(store_->attachments().attachments_to_expire(5000, 0).value().empty())
      << "a time to live of 0 keeps blobs";
  // The time to live is in seconds and the clock in milliseconds, so the cutoff is 5000 - 4 * 1000
  // = 1000. The row created at 1000 is due and the one from 1001 is not.
  auto due = store_->attachments().attachments_to_expire(5000, 4);
  ASSERT_TRUE(due) << due.error().report();
  EXPECT_EQ(*due, (std::vector<ExpiringAttachment>{{id16(1), id16(0x50)}}));
  // This time to live reaches far back beyond the clock. With the cutoff at 0, the row created at
  // 1000 is too young to be listed.
  EXPECT_TRUE(store_->attachments().attachments_to_expire(1000, kMax / 10).value().empty())
      << "the cutoff saturates at 0";
}

// The cutoff is again 5000 - 4 * 1000 = 1000 and includes an upload from that very moment. A
// linked row is swept when its message is missing or it names none; ready and expired rows are
// left alone.
TEST_F(Attachments, SweepListsStaleUploadsAndOrphanedLinksOnly) {
  add_message(1, 0x50);
  add_attachment(1, 1, 1, 0, 10, 1000);  // an upload exactly at the cutoff
  add_attachment(2, 1, 1, 0, 10, 1001);
  add_attachment(3, 1, 1, 1, 10, 0);  // ready, however old
  add_attachment(4, 1, 1, 2, 10, 0, 0x51);
  add_attachment(5, 1, 1, 2, 10, 0, 0x50);
  add_attachment(6, 1, 1, 2, 10, 0);  // linked without a message id
  add_attachment(7, 1, 1, 3, 0, 0, 0x51);
  auto swept = store_->attachments().attachments_to_sweep(5000, 4);
  ASSERT_TRUE(swept) << swept.error().report();
  std::vector<Id16> ids;
  for (const auto& r : *swept) {
    ids.push_back(r.id);
  }
  EXPECT_EQ(sorted(ids), (std::vector<Id16>{id16(1), id16(4), id16(6)}));
}

// Row 2 has an id of 15 bytes and a message that exists; row 3 has a good id and no message. The
// first sweep therefore picks row 3 alone and succeeds.
TEST_F(Attachments, AWrongWidthIdFailsRowReadsButTheIdListsSkipIt) {
  add_message(1, 0x50);
  add_attachment(1, 1, 1, 2, 10, 0, 0x50);
  sql("INSERT INTO attachments (id, channel_id, uploader_id, size, sha256, state, created_at, message_id) VALUES (" +
      blob_sql(2, 15) + ", 1, 1, 10, " + blob_sql(0, 32) + ", 2, 0, " + blob_sql(0x50, 16) + ")");
  sql("INSERT INTO attachments (id, channel_id, uploader_id, size, sha256, state, created_at, message_id) VALUES (" +
      blob_sql(3, 16) + ", 1, 1, 10, " + blob_sql(0, 32) + ", 2, 0, " + blob_sql(0x51, 16) + ")");
  EXPECT_EQ(store_->attachments().attachment_ids_for_message(id16(0x50)).value(), std::vector<Id16>{id16(1)});
  EXPECT_EQ(store_->attachments().attachments_to_expire(5000, 1).value(),
            (std::vector<ExpiringAttachment>{{id16(1), id16(0x50)}}));
  EXPECT_TRUE(store_->attachments().attachments_to_sweep(5000, 1).has_value()) << "no swept row has the short id";
  // Pointing the short-id row at a missing message turns it into a sweep candidate, and reading
  // its id then fails the listing.
  sql("UPDATE attachments SET message_id = " + blob_sql(0x51, 16) + " WHERE length(id) = 15");
  EXPECT_FALSE(store_->attachments().attachments_to_sweep(5000, 1)) << "a swept row with a short id fails the sweep";
}

// The digits are the rows left in attachments, shares, clips and fetches. One attachment and one
// share belong to id 2, the clip has gone, and the fetch entry is not touched by a deletion.
// Deleting the unknown id 9 is no error.
TEST_F(Attachments, DeleteTakesSharesAndTheClipWithTheRow) {
  add_attachment(1, 1, 1, 1);
  add_attachment(2, 1, 1, 1);
  add_share(1);
  add_share(2);
  add_clip(1, 1);
  add_fetch(1, 0x50, 1);
  ASSERT_TRUE(store_->attachments().attachment_delete(id16(1)));
  ASSERT_TRUE(store_->attachments().attachment_delete(id16(9)));
  EXPECT_EQ(q("SELECT (SELECT count(*) FROM attachments) || (SELECT count(*) FROM dm_attachment_share) || "
              "(SELECT count(*) FROM soundboard) || (SELECT count(*) FROM dm_attachment_fetch)"),
            "1101");
}

// Every way a channel or a direct message ends leaves its attachments to no one, so that the channel that
// takes its id next neither serves nor links them: each not yet expired that no clip names is linked to no
// message (and so swept), shared with no peer, and its blob's fetch dropped; an expired one, a clip's upload
// and another channel's rows stay as they were.
TEST_F(Attachments, AnEndedChannelOrDirectMessageLeavesItsAttachmentsToNoOne) {
  struct End {
    // dm selects whether the test creates a direct message or an ordinary channel before run ends
    // it.
    const char* name;
    bool dm;
    std::function<void(Store&, std::uint64_t channel)> run;
  };
  // Users 2 and 3 hold the direct message; user 1 uploaded everything and added the clip.
  const std::array<std::uint8_t, 32> key_2 = key32(0xa2);
  // These keys match the ed25519 values inserted for users 2 and 3 below. The block names the
  // users by key as well as by id, so the two must agree.
  const std::array<std::uint8_t, 32> key_3 = key32(0xa3);
  const End ends[] = {
      {"the channel deleted", false,
       [](Store& s, std::uint64_t channel) { ASSERT_TRUE(s.channels().delete_channel(channel)); }},
      {"the direct message deleted", true,
       [](Store& s, std::uint64_t channel) { ASSERT_TRUE(s.dm().delete_dm(channel)); }},
      {"both members closing it", true,
       [](Store& s, std::uint64_t channel) {
         // The direct message ends when its last member has gone, so both have to be removed.
         ASSERT_TRUE(s.dm().remove_dm_member(channel, 2));
         ASSERT_TRUE(s.dm().remove_dm_member(channel, 3));
       }},
      {"a block between its members", true,
       [&](Store& s, std::uint64_t) {
         ASSERT_TRUE(s.friends().block_friend(key_2, key_3, std::pair<std::uint32_t, std::uint32_t>{2, 3}, 5));
       }},
      {"the erasure of its members", true,
       [](Store& s, std::uint64_t) {
         ASSERT_TRUE(s.erasure().delete_user_data(2));
         ASSERT_TRUE(s.erasure().delete_user_data(3));
       }},
  };
  for (const End& end : ends) {
    SCOPED_TRACE(end.name);
    // Each way of ending starts from its own store, as users 2 and 3 and the attachment ids are
    // inserted anew each time.
    open(5000);
    sql("INSERT INTO users (id, ed25519, x25519, display_name) VALUES (2, " + blob_sql(0xa2, 32) + ", " +
        blob_sql(2, 32) + ", 'two'), (3, " + blob_sql(0xa3, 32) + ", " + blob_sql(3, 32) + ", 'three')");
    const std::vector<std::uint32_t> pair = {2, 3};
    const std::uint64_t ended = end.dm ? store_->dm().create_dm(2, pair, 1).value()
                                       : store_->channels().create_channel(0, "t", 0, 0, 1, 99, 1).value();
    // A second channel with its own message, attachment, share and fetch shows that the cleanup
    // stays within the ended one.
    const std::uint64_t other = store_->channels().create_channel(0, "o", 0, 0, 1, 99, 1).value();
    add_message(ended, 0x50);
    add_message(other, 0x60);
    // Attachments 1 to 4 cover the four states in the ended channel. Number 5 is ready and used by
    // a clip, and number 6 is linked in the other channel.
    add_attachment(1, ended, 1, 0);
    add_attachment(2, ended, 1, 1);
    add_attachment(3, ended, 1, 2, 10, 0, 0x50);
    add_attachment(4, ended, 1, 3, 0, 0, 0x50);
    add_attachment(5, ended, 1, 1);
    add_clip(5, ended);
    add_attachment(6, other, 1, 2, 10, 0, 0x60);
    for (std::uint8_t id : {3, 6}) {
      add_share(id);
    }
    add_fetch(7, 0x50, ended);
    add_fetch(8, 0x60, other);
    end.run(*store_, ended);

    std::string rows;
    for (std::uint8_t id = 1; id <= 6; ++id) {
      const auto row = store_->attachments().attachment_row(id16(id)).value();
      ASSERT_TRUE(row) << "attachment " << int{id} << " went";
      rows += std::to_string(row->state) + (row->message_id ? "m " : "- ");
    }
    // Numbers 1 to 3 end up linked to no message, whatever state they had. The expired 4 keeps its
    // message, the clip's upload 5 stays ready, and 6 is unchanged.
    EXPECT_EQ(rows, "2- 2- 2- 3m 1- 2m ") << "by attachment, its state and whether it names a message";
    // Of the two shares, on 3 and 6, the one on 6 remains.
    EXPECT_EQ(q("SELECT group_concat(hex(substr(attachment, 1, 1))) FROM dm_attachment_share"), "06");
    EXPECT_EQ(q("SELECT group_concat(channel) FROM dm_attachment_fetch"), std::to_string(other));
    std::vector<Id16> swept;
    const auto to_sweep = store_->attachments().attachments_to_sweep(5000, 3600);
    ASSERT_TRUE(to_sweep);
    for (const auto& row : *to_sweep) {
      swept.push_back(row.id);
    }
    EXPECT_EQ(sorted(swept), (std::vector<Id16>{id16(1), id16(2), id16(3)})) << "the sweeper takes them next";

    // The next channel takes the id; what the old one left stays no one's.
    sql("INSERT INTO channels (id, kind, name) VALUES (" + std::to_string(ended) + ", 0, 'next')");
    // Attachment 2 was ready, had the right uploader and carries the reused channel id. What now
    // stops the link is its state, which the cleanup moved from ready to linked.
    EXPECT_FALSE(store_->attachments().attachment_link(std::vector<Id16>{id16(2)}, id16(0x70), ended, 1).value())
        << "an upload of the old channel was linked into the new one";
  }
}

// An absent and an empty list both decode to no ids. 40 bytes hold two ids of 16, and the 8 left
// over are dropped, so encoding the result gives back the first 32 bytes.
TEST(AttachIds, DecodeTakesWhole16ByteIds) {
  EXPECT_TRUE(decode_attach_ids(std::nullopt).empty());
  EXPECT_TRUE(decode_attach_ids(std::vector<std::uint8_t>{}).empty());
  std::vector<std::uint8_t> forty(40, 0);
  // Byte 16 is the first byte of the second id, so this mark shows where the split falls.
  forty[16] = 1;
  const auto ids = decode_attach_ids(forty);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], Id16{});
  EXPECT_EQ(ids[1][0], 1);
  EXPECT_EQ(encode_attach_ids(ids), std::vector<std::uint8_t>(forty.begin(), forty.begin() + 32));
}

}  // namespace
}  // namespace harbek::server
