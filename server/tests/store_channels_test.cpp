/*
 * Tests creating, updating, listing and deleting channels, including the refusals an operator can
 * meet and the rows other tables keep per channel. Most tests build channels with the fixture's
 * make() and rely on ids starting at 1 in a fresh store, so later calls name channels by literal
 * id. Refusals are read with refusal_of() and turned into text by to_error(). Raw SQL sets up rows
 * in related tables and confirms what a deletion leaves behind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "store/channels.h"
#include "store/rows.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::joined;
using testing_support::one;
using testing_support::rows;

// These values are stored in the kind column. Kind 2, used further down for a direct-message row,
// has no constant here.
constexpr std::uint64_t kText = 0;
constexpr std::uint64_t kVoice = 1;
constexpr std::uint64_t kCategory = 3;

class Channels : public testing_support::InMemoryStore {
 protected:
  // Creates a channel with creator 7, a channel limit of 200 and creation time 1234, values the
  // tests look for later. It returns 0 on failure, which no created channel gets, since ids start
  // at 1. EXPECT is used because gtest's ASSERT macros cannot return from a function that yields a
  // value.
  std::uint64_t make(std::string name, std::uint64_t kind = kText, std::uint64_t parent = 0,
                     std::uint64_t position = 0) {
    auto id = store_->channels().create_channel(kind, name, parent, position, 7, 200, 1234);
    EXPECT_TRUE(id) << to_error(id.error()).report();
    return id ? *id : 0;
  }
};

TEST_F(Channels, IdsAreOneAboveTheLargest) {
  EXPECT_EQ(make("a"), 1u);
  EXPECT_EQ(make("b"), 2u);
  EXPECT_EQ(make("c"), 3u);
  // Deleting 3 leaves 2 as the largest id, so the next is 3 again. Deleting 2 after that leaves 3
  // as the largest, so the next is 4. An id is therefore not a lasting identity: data left behind
  // by a deleted channel could attach itself to a new one.
  ASSERT_TRUE(store_->channels().delete_channel(3));
  EXPECT_EQ(make("d"), 3u) << "the largest id is given again once deleted";
  ASSERT_TRUE(store_->channels().delete_channel(2));
  EXPECT_EQ(make("e"), 4u) << "a gap below the largest stays";
  EXPECT_EQ(store_->channels().channel_by_id(4).value(), (ChannelRecord{4, kText, "e", 0, 0, 1, 7, 0, 0}));
  EXPECT_EQ(one(conn(), "SELECT created_at FROM channels WHERE id = 4"), "1234");
  EXPECT_EQ(store_->channels().channel_by_id(2).value(), std::nullopt);
}

TEST_F(Channels, CreationRefusals) {
  auto none = store_->channels().create_channel(kText, "general", 0, 0, 0, 0, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(refusal_of(none), (ChannelRefusal{ChannelRefusal::Kind::LimitReached, 0, 0}))
      << "a limit of 0 refuses the first channel";

  make("lobby", kText, 0);
  const struct {
    std::string name;
    std::uint64_t kind;
    std::uint64_t parent;
    bool taken;
  } cases[] = {
      {"lobby", kText, 0, true},
      {"Lobby", kText, 0, false},
      {"lobby", kVoice, 0, false},
      {"lobby", kText, 9, false},
  };
  for (const auto& c : cases) {
    auto r = store_->channels().create_channel(c.kind, c.name, c.parent, 0, 0, 200, 1);
    EXPECT_EQ(r.has_value(), !c.taken) << c.name << " kind " << c.kind << " under " << c.parent;
    EXPECT_EQ(refusal_of(r), c.taken ? std::optional(ChannelRefusal{ChannelRefusal::Kind::NameTaken, 0, 0, c.name})
                                     : std::nullopt)
        << c.name << " kind " << c.kind << " under " << c.parent;
  }

  // 99 is the highest voice limit accepted. The check does not depend on the kind, as the text
  // channel with 100 is refused too.
  EXPECT_TRUE(store_->channels().create_channel_with_limit(kVoice, "v99", 0, 0, 0, 99, 200, 1));
  auto too_many = store_->channels().create_channel_with_limit(kText, "t100", 0, 0, 0, 100, 200, 1);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(refusal_of(too_many), ChannelRefusal{ChannelRefusal::Kind::VoiceLimitTooHigh});

  // Direct-message rows count towards the limit.
  ASSERT_TRUE(conn().exec("INSERT INTO channels (id, kind, name) VALUES (50, 2, '')"));
  // The six are the first lobby, the three accepted cases, v99 and the direct-message row. Refused
  // creations add nothing.
  const std::uint64_t count = store_->channels().channel_count().value();
  EXPECT_EQ(count, 6u);
  // With six rows and a limit of 7 one more fits, and its id is 50 + 1. The next attempt finds 7
  // of 7 and is refused, with the refusal carrying both the count and the limit.
  EXPECT_EQ(store_->channels().create_channel(kText, "fits", 0, 0, 0, count + 1, 1).value(), 51u)
      << "above the dm channel too";
  auto full = store_->channels().create_channel(kText, "over", 0, 0, 0, count + 1, 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(refusal_of(full), (ChannelRefusal{ChannelRefusal::Kind::LimitReached, 7, 7}));
}

// Needs no store, since the text is built from the refusal alone.
TEST(ChannelRefusalText, IsTheTextAnOperatorSees) {
  const struct {
    ChannelRefusal refusal;
    std::string text;
  } cases[] = {
      {{ChannelRefusal::Kind::LimitReached, 7, 7}, "channel limit reached: 7 of 7"},
      {{ChannelRefusal::Kind::NameTaken, 0, 0, "lobby"}, "a channel called lobby already exists here"},
      {{ChannelRefusal::Kind::VoiceLimitTooHigh}, "a voice limit is 99 at most"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_error(ChannelError(c.refusal)).message(), c.text);
  }
}

TEST_F(Channels, UpdatesWriteEachGivenFieldInTurn) {
  make("a", kVoice, 0, 5);
  // The optional arguments are name, parent, position and voice limit; an empty one leaves its
  // field alone.
  ASSERT_TRUE(store_->channels().update_channel(1, std::nullopt, std::nullopt, 9, std::nullopt));
  EXPECT_EQ(store_->channels().channel_by_id(1).value(), (ChannelRecord{1, kVoice, "a", 0, 9, 1, 7, 0, 0}));

  // Name and parent are written before the limit of 150 is refused, and they are not rolled back.
  // A caller must not take a refusal to mean that nothing changed.
  auto r = store_->channels().update_channel(1, "renamed", 3, std::nullopt, 150);
  ASSERT_FALSE(r);
  EXPECT_EQ(refusal_of(r), ChannelRefusal{ChannelRefusal::Kind::VoiceLimitTooHigh});
  EXPECT_EQ(store_->channels().channel_by_id(1).value(), (ChannelRecord{1, kVoice, "renamed", 3, 9, 1, 7, 0, 0}))
      << "the fields before the voice limit are written";

  ASSERT_TRUE(store_->channels().update_channel(1, std::nullopt, std::nullopt, std::nullopt, 25));
  ASSERT_TRUE(store_->channels().set_channel_slowmode(1, 30));
  ASSERT_TRUE(store_->channels().set_channel_epoch(1, 4));
  EXPECT_EQ(store_->channels().channel_by_id(1).value(), (ChannelRecord{1, kVoice, "renamed", 3, 9, 4, 7, 25, 30}));
  EXPECT_TRUE(store_->channels().update_channel(77, "x", 1, 1, 1)) << "a missing id changes nothing";
}

TEST_F(Channels, ListingIsByParentThenPositionThenId) {
  // Names and positions are picked so that sorting by name would give another order: top1 precedes
  // top0 because its id is lower.
  make("cat", kCategory, 0, 2);  // 1
  make("b", kText, 1, 0);        // 2
  make("top1", kText, 0, 1);     // 3
  make("top0", kText, 0, 1);     // 4
  make("a", kText, 1, 0);        // 5
  std::string order;
  const auto listed = store_->channels().list_channels().value();
  for (const auto& c : listed) {
    order += std::to_string(c.id) + " ";
  }
  // Parent 0 comes first, with 3 and 4 at position 1 and then 1 at position 2, followed by the
  // children of channel 1. The list is not a tree walk, as children do not directly follow their
  // category.
  EXPECT_EQ(order, "3 4 1 2 5 ");
}

TEST_F(Channels, DeletionTakesEverythingKeptPerChannelAndNothingElse) {
  make("cat", kCategory);
  make("child", kText, 1);
  make("other");
  // Channel 1 is deleted and channel 3 is the control, so both get one row in each table. Channel
  // 2 is the child of 1 and gets none.
  for (int ch : {1, 3}) {
    const std::string c = std::to_string(ch);
    // The event must be inserted immediately before its interest, because last_insert_rowid()
    // supplies the event id.
    ASSERT_TRUE(
        conn().exec("INSERT INTO messages (channel_id, idx, msg_id, sender_id, ct, sig, sent_at, kind) VALUES (" + c +
                    ", 1, x'01', 1, x'', x'', 1, 0);"
                    "INSERT INTO pins VALUES (" +
                    c +
                    ", x'01', 1, 1);"
                    "INSERT INTO channel_key_cache (channel_id, epoch, user_id, wrapped) VALUES (" +
                    c +
                    ", 1, 1, x'00');"
                    "INSERT INTO channel_keys VALUES (" +
                    c +
                    ", 1, x'00');"
                    "INSERT INTO channel_key_denied VALUES (" +
                    c +
                    ", 1, 1, 1);"
                    "INSERT INTO channel_overrides VALUES (" +
                    c +
                    ", 0, 1, 1, 0);"
                    "INSERT INTO events (title, starts_at, channel_id, created_by, created_at) VALUES ('e', 1, " +
                    c +
                    ", 1, 1);"
                    "INSERT INTO event_interests VALUES (last_insert_rowid(), 1, 1);"));
  }
  ASSERT_TRUE(store_->channels().delete_channel(1));
  // Interests have no channel column, so they are traced through their event. The join would hide
  // an interest whose event is gone, which is why the last part counts the interest rows on their
  // own.
  const std::string per_channel =
      "SELECT 'messages', channel_id FROM messages UNION ALL SELECT 'pins', channel_id FROM pins "
      "UNION ALL SELECT 'cache', channel_id FROM channel_key_cache UNION ALL SELECT 'keys', channel FROM channel_keys "
      "UNION ALL SELECT 'denied', channel FROM channel_key_denied "
      "UNION ALL SELECT 'overrides', channel FROM channel_overrides "
      "UNION ALL SELECT 'events', channel_id FROM events "
      "UNION ALL SELECT 'interests', e.channel_id FROM event_interests i JOIN events e ON e.id = i.event_id "
      "UNION ALL SELECT 'interest rows', count(*) FROM event_interests";
  EXPECT_EQ(joined(rows(conn(), per_channel)),
            "messages|3\npins|3\ncache|3\nkeys|3\ndenied|3\noverrides|3\nevents|3\ninterests|3\ninterest rows|1\n");
  EXPECT_EQ(store_->channels().channel_by_id(2).value()->parent, 1u) << "children keep their parent";
  EXPECT_TRUE(store_->channels().delete_channel(1)) << "deleting a missing channel is no error";
}

TEST_F(Channels, AFailedDeletionLeavesEveryRow) {
  make("a");
  // The trigger aborts the delete on the channels table itself, so the whole operation must leave
  // the key row in place, whatever order the tables are cleared in.
  ASSERT_TRUE(
      conn().exec("INSERT INTO channel_keys VALUES (1, 1, x'00');"
                  "CREATE TRIGGER refuse BEFORE DELETE ON channels BEGIN SELECT RAISE(ABORT, 'no'); END;"));
  EXPECT_FALSE(store_->channels().delete_channel(1));
  EXPECT_EQ(one(conn(), "SELECT count(*) FROM channel_keys"), "1");
  // Checks that the optional holds a record, so the channel itself is still there.
  EXPECT_TRUE(store_->channels().channel_by_id(1).value());
}

}  // namespace
}  // namespace harbek::server
