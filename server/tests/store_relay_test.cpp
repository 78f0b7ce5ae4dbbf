/*
 * Checks the relay part of the store: the hash that names a direct message thread, the channels
 * tagged with such a thread, route grants with an end time, and relayed messages. Most tests use
 * one in-memory store and compare what the relay calls return with rows read by raw SQL. The
 * concurrency test opens a database file through several connections instead, and the cap test
 * makes its own store with a small limit. Where value_or is used, the fallback is chosen so that a
 * failed call also fails the check.
 */
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto.h"
#include "store/relay.h"
#include "store_social_rows.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::exec;
using testing_support::id_of;
using testing_support::insert_dm;
using testing_support::key_of;
using testing_support::one;
using testing_support::rows;
using Key = std::array<std::uint8_t, 32>;

// Gives lower-case digits, unlike SQLite's hex(), which gives upper-case; buf holds two digits and
// the closing zero byte that snprintf writes.
std::string hex(const Key& k) {
  std::string out;
  char buf[3];
  for (const auto b : k) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

TEST(DmThread, HashesThePrefixThenTheLowerAndHigherKey) {
  Key counting;
  for (std::size_t i = 0; i < counting.size(); ++i) {
    counting[i] = static_cast<std::uint8_t>(i);
  }
  // The other 31 bytes are zero and the first byte alone decides the order against counting, which
  // starts with 0x00. Compared as signed bytes, 0x80 would be -128 and this key would wrongly come
  // first.
  Key high_bit{};
  high_bit[0] = 0x80;
  struct Case {
    Key a;
    Key b;
    const char* expected;
  };
  // The expected hashes are fixed text, so a change to the prefix, the key order or the hash
  // function shows up here even if it is made consistently. In both cases the higher key is given
  // first, so dm_thread has to swap them.
  const Case cases[] = {
      {key_of(0x11), key_of(0x07), "9a3d1b6122594049f95730d9d6ac0255c5abf5fb4f50095ccedc73ece4655878"},
      // 0x80 sorts above 0x00: the comparison is unsigned.
      {high_bit, counting, "42189e776f5395fab9c644bb9efded10849e3523e5ead2184b0c92a5520139f1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(dm_thread(c.a, c.b)), c.expected);
    EXPECT_EQ(dm_thread(c.a, c.b), dm_thread(c.b, c.a)) << "the id does not depend on the order of the keys";
  }

  // The same id built from the 80-byte layout: 16 prefix bytes, the lower key, the higher key.
  std::vector<std::uint8_t> layout = {'h', 'a', 'r', 'b', 'e', 'k', '-', 'd', 'm', '-', 't', 'h', 'r', 'e', 'a', 'd'};
  // The lower key starts at byte 16 and the higher at byte 48, which makes 16 + 32 + 32 = 80
  // bytes. The prefix is spelled letter by letter, so no closing zero byte gets in.
  layout.insert(layout.end(), counting.begin(), counting.end());
  layout.insert(layout.end(), high_bit.begin(), high_bit.end());
  ASSERT_EQ(layout.size(), 80u);
  EXPECT_EQ(dm_thread(high_bit, counting), core::crypto::blake2b256({layout}));

  std::vector<std::uint8_t> twice = layout;
  // Byte 48 is where the second key starts, so this overwrites high_bit and leaves counting in
  // both places.
  std::copy(counting.begin(), counting.end(), twice.begin() + 48);
  EXPECT_EQ(dm_thread(counting, counting), core::crypto::blake2b256({twice})) << "equal keys are hashed twice";
}

// The two keys form the tag of a channel: thread_ goes into the thread column and far_ into
// thread_peer.
class Relay : public testing_support::InMemoryStore {
 protected:
  const Key thread_ = key_of(0x71);
  const Key far_ = key_of(0xfe);
};

TEST_F(Relay, ThreadOfChannelNeedsBothTags) {
  // A repeated digit of 64 characters makes a 32-byte blob. Channel 1 has both tags, channel 2
  // lacks the peer, channel 3 has neither, and channel 4 has a thread of just two bytes.
  exec(conn(), "INSERT INTO channels (id, kind, name, thread, thread_peer) VALUES "
               "(1, 2, '', X'" + std::string(64, '7') + "', X'" + std::string(64, 'E') + "'), "
               "(2, 2, '', X'" + std::string(64, '7') + "', NULL), (3, 0, 'general', NULL, NULL), "
               "(4, 2, '', X'0102', X'" + std::string(64, 'E') + "')");
  auto tagged = store_->relay().thread_of_channel(1);
  ASSERT_TRUE(tagged && *tagged);
  EXPECT_EQ(**tagged, (ThreadTag{key_of(0x77), key_of(0xee)}));
  // Channel 99 does not exist and gives the same empty answer as an untagged one, so callers
  // cannot tell the two apart.
  for (const std::uint64_t untagged : {2, 3, 99}) {
    auto none = store_->relay().thread_of_channel(untagged);
    ASSERT_TRUE(none) << none.error().report();
    EXPECT_FALSE(*none) << "channel " << untagged;
  }
  // A stored key of the wrong length is reported as an error instead of being treated as untagged.
  auto bad = store_->relay().thread_of_channel(4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain().back(), "expected 32 bytes, got 2");
}

TEST_F(Relay, EnsureThreadChannelCreatesOneTaggedChannelPerUser) {
  exec(conn(), "INSERT INTO channels (id, kind, name) VALUES (5, 0, 'general')");
  // The highest channel in the table is 5, but the stored counter says 9, so the next id is 10.
  // Going by the table alone would give 6 and could reuse the id of a removed direct message.
  exec(conn(), "INSERT INTO server_meta (key, value) VALUES ('last_dm_channel_id', '9')");
  auto first = store_->relay().ensure_thread_channel(thread_, far_, 1, 1000);
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_EQ(*first, 10u) << "above every id ever given to a direct message";
  EXPECT_EQ(one(conn(), "SELECT kind, name, epoch, created_by, created_at FROM channels WHERE id = 10"),
            "2||1|1|1000");
  // The user is the sole member row; the far side is recorded only through the thread_peer tag.
  EXPECT_EQ(one(conn(), "SELECT group_concat(user_id) FROM dm_member WHERE channel_id = 10"), "1");
  EXPECT_EQ(one(conn(), "SELECT created_at FROM dm WHERE channel_id = 10"), "1000");
  EXPECT_EQ(one(conn(), "SELECT value FROM server_meta WHERE key = 'last_dm_channel_id'"), "10");
  auto tag = store_->relay().thread_of_channel(10);
  ASSERT_TRUE(tag && *tag);
  EXPECT_EQ(**tag, (ThreadTag{thread_, far_}));

  // The same thread and user find channel 10 again, and the fallback 0 makes a failed call differ
  // from the expected id.
  EXPECT_EQ(store_->relay().ensure_thread_channel(thread_, far_, 1, 2000).value_or(0), 10u);
  EXPECT_EQ(store_->relay().ensure_thread_channel(thread_, far_, 2, 3000).value_or(0), 11u)
      << "another user gets their own";
  EXPECT_EQ(store_->relay().ensure_thread_channel(key_of(0x72), far_, 1, 4000).value_or(0), 12u);
}

TEST_F(Relay, ConcurrentFirstDeliveriesShareOneChannel) {
  testing_support::TempDir dir;
  // Eight connections to one file race to create the same channel, so finding and creating it must
  // be one step across connections, not just within one store object.
  const auto stores = testing_support::connections(dir.path() / "harbek.db", 8);
  std::vector<std::thread> workers;
  // Sized before the threads start, so that each can write its own element without a lock and
  // without the vector moving.
  std::vector<std::uint64_t> got(stores.size(), 0);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop changes i while the threads run.
    workers.emplace_back([this, i, &got, &stores] {
      got[i] = stores[i]->relay().ensure_thread_channel(thread_, far_, 1, 1000).value_or(0);
    });
  }
  // The results may be read only after all threads have joined.
  for (auto& w : workers) {
    w.join();
  }
  EXPECT_EQ(one(StoreTestAccess::conn(*stores[0]), "SELECT COUNT(*) FROM channels"), "1");
  for (const std::uint64_t id : got) {
    EXPECT_EQ(id, 1u);
  }
}

// A grant is live while now is below its end, so an end of 5000 holds at 4999 and not at 5000; an
// end of 0 means no end.
TEST_F(Relay, GrantsExpireAtTheirEndAndZeroNeverExpires) {
  const Key owner = key_of(1);
  ASSERT_TRUE(store_->relay().put_route_grant(owner, key_of(2), "a.example:8443", 0, 10));
  ASSERT_TRUE(store_->relay().put_route_grant(owner, key_of(3), "b.example:8443", 5000, 20));
  auto forever = store_->relay().route_grant(owner, key_of(2), 1'000'000'000);
  ASSERT_TRUE(forever && *forever);
  EXPECT_EQ(**forever, (RouteGrant{owner, key_of(2), "a.example:8443", 0, 10}));
  // The fallback is a filled grant, so a failed call counts as true and fails this check; with an
  // empty fallback an error would pass for an expired grant.
  EXPECT_FALSE(store_->relay().route_grant(owner, key_of(3), 5000).value_or(RouteGrant{}))
      << "a grant ending now is over";
  EXPECT_TRUE(store_->relay().route_grant(owner, key_of(3), 4999).value_or(std::nullopt));

  // A second put for the same owner and peer replaces the address, the end and the last time,
  // which revives the grant at 5000.
  ASSERT_TRUE(store_->relay().put_route_grant(owner, key_of(3), "c.example:1", 9000, 30));
  auto replaced = store_->relay().route_grant(owner, key_of(3), 5000);
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ(**replaced, (RouteGrant{owner, key_of(3), "c.example:1", 9000, 30}));
  // At 9000 the replaced grant has just reached its new end, so the one without an end is left.
  auto live = store_->relay().list_route_grants(owner, 9000);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].peer_fp, key_of(2));

  EXPECT_TRUE(store_->relay().remove_route_grant(owner, key_of(3)).value_or(false));
  EXPECT_FALSE(store_->relay().remove_route_grant(owner, key_of(3)).value_or(true));
}

TEST_F(Relay, RelayedMessagesAreStoredOncePerChannel) {
  // Builds the 32 bytes of far_ as upper-case text, to match hex() in the query below.
  std::string fe;
  for (int i = 0; i < 32; ++i) {
    fe += "FE";
  }
  RelayedMessage m;
  m.channel_id = 7;
  m.msg_id = id_of(0x42);
  m.sender_fp = far_;
  m.ct = {1, 2, 3};
  m.sig.fill(0x55);
  m.sent_at = 1234;
  m.kind = 1;
  ASSERT_TRUE(store_->relay().append_relayed_message(m).value_or(false));
  EXPECT_FALSE(store_->relay().append_relayed_message(m).value_or(true)) << "the same id in the same channel";
  // typeof tells an empty blob from NULL, which length alone would not show as clearly: no
  // attachments are stored as zero bytes, while a missing reply is stored as NULL.
  EXPECT_EQ(rows(conn(), "SELECT idx, sender_id, hex(sender_fp), typeof(attach_ids), length(attach_ids), "
                         "reply_to, sent_at, kind, hex(ct), length(sig) FROM messages"),
            std::vector<std::string>{"1|0|" + fe + "|blob|0|NULL|1234|1|010203|64"})
      << "sender_id 0, the sender's key, an empty attachment list";

  m.reply_to = id_of(0x41);
  m.attach_ids = {id_of(0xa0), id_of(0xa1)};
  m.msg_id = id_of(0x43);
  ASSERT_TRUE(store_->relay().append_relayed_message(m).value_or(false));
  m.channel_id = 8;
  ASSERT_TRUE(store_->relay().append_relayed_message(m).value_or(false)) << "the same id in another channel";
  // Attachment ids are stored end to end, 16 bytes each, so two take 32 bytes and the second
  // starts at hex digit 33. The numbering restarts at 1 in channel 8. The first row ends in empty
  // text because hex() of NULL is an empty string.
  EXPECT_EQ(rows(conn(), "SELECT channel_id, idx, substr(hex(attach_ids), 1, 4), substr(hex(attach_ids), 33, 4), "
                         "length(attach_ids), substr(hex(reply_to), 1, 4) FROM messages ORDER BY channel_id, idx"),
            (std::vector<std::string>{"7|1|||0|", "7|2|A0A0|A1A1|32|4141", "8|1|A0A0|A1A1|32|4141"}));
}

TEST(RelayCap, RelayedAppendsKeepOnlyTheNewestCapMessages) {
  // The argument is the cap of 3 messages. Of five appends the first two are dropped, and the rest
  // keep the numbers 3 to 5 instead of being renumbered.
  auto store = Store::in_memory(3);
  ASSERT_TRUE(store) << store.error().report();
  for (std::uint8_t i = 1; i <= 5; ++i) {
    RelayedMessage m;
    m.channel_id = 7;
    m.msg_id = id_of(i);
    ASSERT_TRUE((*store)->relay().append_relayed_message(m).value_or(false));
  }
  EXPECT_EQ(rows(StoreTestAccess::conn(**store), "SELECT idx FROM messages ORDER BY idx"),
            (std::vector<std::string>{"3", "4", "5"}));
}

TEST_F(Relay, SeenByLooksOnlyAtTheUsersDirectMessages) {
  // User 1 is in direct message 20 and user 2 in 21. All three messages are stored before the
  // checks, so the two false answers come from the channel and not from a missing message.
  insert_dm(conn(), 20, 0, {1});
  insert_dm(conn(), 21, 0, {2});
  exec(conn(), "INSERT INTO channels (id, kind, name) VALUES (22, 0, 'general')");
  const auto in_mine = id_of(1);
  const auto in_theirs = id_of(2);
  const auto in_public = id_of(3);
  for (const auto& [channel, id] : {std::pair{20u, in_mine}, {21u, in_theirs}, {22u, in_public}}) {
    RelayedMessage m;
    m.channel_id = channel;
    m.msg_id = id;
    ASSERT_TRUE(store_->relay().append_relayed_message(m).value_or(false));
  }
  EXPECT_TRUE(store_->relay().message_seen_by(1, in_mine).value_or(false));
  EXPECT_FALSE(store_->relay().message_seen_by(1, in_theirs).value_or(true));
  EXPECT_FALSE(store_->relay().message_seen_by(1, in_public).value_or(true));
}

}  // namespace
}  // namespace harbek::server
