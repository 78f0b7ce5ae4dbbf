/*
 * Covers what the store remembers about other servers: the key pinned for a peer, which
 * conversation a blob was shared in, and the queue of attachments to fetch from an origin. A fetch
 * waits as pending, may be refused, and loses its row once done; only pending ones are answered as
 * due. The fixture varies the blob number, and due() reduces each answer to the blob id's first
 * byte so that orders compare as short lists. Rows with wrong widths are written by SQL, since the
 * store's calls take keys of fixed size.
 */
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store/peers.h"
#include "store_social_rows.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::exec;
using testing_support::id_of;
using testing_support::key_of;
using testing_support::one;

class Peers : public testing_support::InMemoryStore {
 protected:
  // The place is the origin as written, but for a test that names it.
  void enqueue(std::uint8_t blob, std::uint64_t now, std::string_view origin = "origin.example:8443",
               std::uint32_t user = 3, std::optional<std::string_view> place = std::nullopt) {
    auto r = store_->peers().attachment_fetch_enqueue(id_of(blob), key_of(0x71), id_of(0xee), 12, user, origin,
                                                      place.value_or(origin), "me.example:8443", key_of(0x33), now);
    // ASSERT_TRUE returns from this helper only; the calling test records the failure and goes on.
    ASSERT_TRUE(r) << r.error().report();
  }
  std::optional<AttachmentFetchRow> fetch_row(std::uint8_t blob) {
    auto r = store_->peers().attachment_fetch_row(id_of(blob));
    EXPECT_TRUE(r) << r.error().report();
    // Empty both when there is no such row and when the read failed; the check above tells the two
    // apart.
    return r ? *r : std::nullopt;
  }
  // The first byte of each due fetch's blob id, in the order answered.
  std::vector<std::uint8_t> due(std::uint64_t now) {
    std::vector<std::uint8_t> out;
    for (const DueFetch& fetch : due_fetches(now)) {
      out.push_back(fetch.row.attachment[0]);
    }
    return out;
  }
  std::vector<DueFetch> due_fetches(std::uint64_t now) {
    auto r = store_->peers().attachment_fetch_due(now);
    EXPECT_TRUE(r) << r.error().report();
    return r.value_or(std::vector<DueFetch>{});
  }
};

TEST_F(Peers, TheFirstKeySeenForAPeerIsPinned) {
  auto first = store_->peers().pin_peer_server("far.example:8443", key_of(1), 100);
  ASSERT_TRUE(first && *first) << "the first request pins";
  EXPECT_EQ(**first, (PeerServerRow{"far.example:8443", key_of(1), 100, 100}));
  auto again = store_->peers().pin_peer_server("far.example:8443", key_of(1), 200);
  ASSERT_TRUE(again && *again);
  // Seeing the same key again moves the last-seen time to 200 and leaves the first-seen time at
  // 100.
  EXPECT_EQ(**again, (PeerServerRow{"far.example:8443", key_of(1), 100, 200}));

  auto other = store_->peers().pin_peer_server("far.example:8443", key_of(2), 300);
  ASSERT_TRUE(other) << other.error().report();
  // A refusal is not an error: the call succeeds and holds no row. The stored last-seen time stays
  // at 200, not 300, as checked below.
  EXPECT_FALSE(*other) << "another key for a pinned peer is refused";
  auto stored = store_->peers().peer_server("far.example:8443");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, (PeerServerRow{"far.example:8443", key_of(1), 100, 200})) << "a refusal leaves the pin alone";

  exec(conn(), "INSERT INTO peer_server (peer, server_id, first_seen, last_seen) VALUES ('short:1', X'01', 5, 5)");
  // The fallback is a filled row, so an error would fail these three checks. A stored key of the
  // wrong width therefore reads as no pin, the same as an unknown peer, and pinning does not
  // replace it.
  EXPECT_FALSE(store_->peers().pin_peer_server("short:1", key_of(1), 400).value_or(PeerServerRow{}));
  EXPECT_FALSE(store_->peers().peer_server("short:1").value_or(PeerServerRow{}));
  EXPECT_FALSE(store_->peers().peer_server("nobody:1").value_or(PeerServerRow{}));
}

TEST_F(Peers, ABlobSharedTwiceWithOnePeerKeepsItsFirstThread) {
  const auto blob = id_of(5);
  ASSERT_TRUE(store_->peers().record_attachment_share(blob, key_of(0x0a), "p.example:1", 100));
  // Succeeds but changes nothing: one blob and one peer have a single record, so thread 0x0a still
  // matches below and 0x0b does not.
  ASSERT_TRUE(store_->peers().record_attachment_share(blob, key_of(0x0b), "p.example:1", 200));
  EXPECT_TRUE(store_->peers().attachment_shared_with(blob, key_of(0x0a), "p.example:1").value_or(false));
  EXPECT_FALSE(store_->peers().attachment_shared_with(blob, key_of(0x0b), "p.example:1").value_or(true));
  // Blob, thread and peer must all match; this line changes only the peer and the next only the
  // blob.
  EXPECT_FALSE(store_->peers().attachment_shared_with(blob, key_of(0x0a), "q.example:1").value_or(true));
  EXPECT_FALSE(store_->peers().attachment_shared_with(id_of(6), key_of(0x0a), "p.example:1").value_or(true));
}

TEST_F(Peers, FetchQueueFollowsItsStates) {
  enqueue(1, 100);
  auto row = fetch_row(1);
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (AttachmentFetchRow{id_of(1), key_of(0x71), id_of(0xee), 12, 3, "origin.example:8443",
                                      "me.example:8443", key_of(0x33), AttachmentFetchRow::kPending, 0, 100}));

  // One action and the row expected after it. The steps share blob 1 and run in order, so each one
  // starts from the state the previous one left.
  struct Step {
    const char* what;
    std::function<Result<void>()> act;
    // Empty means the row is gone, and then the attempts and next try below are not compared.
    std::optional<std::uint8_t> state;
    std::uint32_t attempts;
    std::uint64_t next_try_at;
    bool due_at_500;
  };
  const Step steps[] = {
      {"retry", [&] { return store_->peers().attachment_fetch_retry(id_of(1), 2, 400); }, 0, 2, 400, true},
      {"failed", [&] { return store_->peers().attachment_fetch_failed(id_of(1)); }, 1, 2, 400, false},
      {"enqueue of a refused id",
       [&] {
         // Asks again with another thread, message, channel and user. The refused row must stay as
         // it was, so a repeated request cannot revive it; only a reset does. The map call checks
         // the answer and turns it into the plain result a step returns.
         return store_->peers()
             .attachment_fetch_enqueue(id_of(1), key_of(0x72), id_of(0xef), 13, 4, "o", "o", "p", key_of(0x34), 450)
             .map([](FetchQueued queued) { EXPECT_EQ(queued, FetchQueued::known); });
       },
       1, 2, 400, false},
      {"reset", [&] { return store_->peers().attachment_fetch_reset(id_of(1), 480); }, 0, 0, 480, true},
      {"done", [&] { return store_->peers().attachment_fetch_done(id_of(1)); }, std::nullopt, 0, 0, false},
      {"reset after done", [&] { return store_->peers().attachment_fetch_reset(id_of(1), 490); }, std::nullopt, 0, 0,
       false},
  };
  for (const Step& s : steps) {
    auto r = s.act();
    ASSERT_TRUE(r) << s.what << ": " << r.error().report();
    auto now = fetch_row(1);
    ASSERT_EQ(now.has_value(), s.state.has_value()) << s.what;
    if (now) {
      EXPECT_EQ(now->state, *s.state) << s.what;
      EXPECT_EQ(now->attempts, s.attempts) << s.what;
      EXPECT_EQ(now->next_try_at, s.next_try_at) << s.what;
      // The repeated request named channel 13, so 12 shows that it overwrote nothing.
      EXPECT_EQ(now->channel, 12u) << s.what << " keeps the first request";
    }
    // Every next try in the table is before 500, so the row's state alone decides whether it is
    // due.
    EXPECT_EQ(due(500).size(), s.due_at_500 ? 1u : 0u) << s.what;
  }
}

TEST_F(Peers, EveryDueFetchComesOldestDueFirst) {
  for (std::uint8_t b = 1; b <= 70; ++b) {
    enqueue(b, 1000 + b);
  }
  // Blob 70 is moved to 1000 before 69, yet 69 is expected first: equal times are settled by which
  // was queued earlier, not by which was retried first.
  ASSERT_TRUE(store_->peers().attachment_fetch_retry(id_of(70), 1, 1000));
  ASSERT_TRUE(store_->peers().attachment_fetch_retry(id_of(69), 1, 1000));
  const auto all = due(2000);
  EXPECT_EQ(all.size(), 70u) << "the fetches due were not all read: the worker takes its turns among all of them";
  EXPECT_EQ(std::vector<std::uint8_t>(all.begin(), all.begin() + 3), (std::vector<std::uint8_t>{69, 70, 1}))
      << "by next try, then by age";
  // At 1001 only the two retried blobs and blob 1 are due; blob 2 follows at 1002.
  EXPECT_EQ(due(1001), (std::vector<std::uint8_t>{69, 70, 1})) << "a row due exactly now is included";
}

TEST_F(Peers, ADueFetchNamesItsPlaceAsOneNameHoweverItsOriginWasWritten) {
  enqueue(1, 1001, "a.example:1", 3);
  // The caller supplies the common place name, and the store keeps it beside the origin as
  // written, so both spellings can be grouped without losing the original.
  enqueue(2, 1002, "A.EXAMPLE:1", 3, "a.example:1");
  enqueue(3, 1003, "b.example:1", 4);
  std::vector<std::string> places;
  for (const DueFetch& fetch : due_fetches(2000)) {
    places.push_back(std::to_string(fetch.row.attachment[0]) + " " + fetch.row.origin + " " + fetch.place);
  }
  EXPECT_EQ(places, (std::vector<std::string>{"1 a.example:1 a.example:1", "2 A.EXAMPLE:1 a.example:1",
                                              "3 b.example:1 b.example:1"}));
}

TEST_F(Peers, PastAHundredFetchesWaitingForOnePlaceMoreFailAtOnce) {
  auto queue = [&](std::uint8_t hi, std::uint8_t lo, std::string_view origin,
                   std::string_view place = "full.example:1") {
    // Blob ids start with two chosen bytes and are zero after them, so hi separates the groups and
    // lo counts within one.
    auto r = store_->peers().attachment_fetch_enqueue({hi, lo}, key_of(0x71), id_of(0xee), 12, 3, origin, place,
                                                      "me.example:8443", key_of(0x33), 100);
    EXPECT_TRUE(r) << r.error().report();
    return r.value_or(FetchQueued::known);
  };
  for (std::uint8_t i = 0; i < 100; ++i) {
    ASSERT_EQ(queue(0xa0, i, "full.example:1"), FetchQueued::queued) << int(i);
  }
  EXPECT_EQ(queue(0xa1, 0, "full.example:1"), FetchQueued::origin_full);
  // The place passed here is still the default "full.example:1"; the cap counts by place, not by
  // the origin's spelling.
  EXPECT_EQ(queue(0xa1, 9, "FULL.example.:01"), FetchQueued::origin_full) << "the same place, named another way";
  EXPECT_EQ(store_->peers().attachment_fetch_row({0xa1, 0}).value().value().state, AttachmentFetchRow::kRefused)
      << "a fetch past the cap was not recorded as failed";
  // Blob 5 is already waiting, so it is recognised before the full place is considered.
  EXPECT_EQ(queue(0xa0, 5, "full.example:1"), FetchQueued::known) << "a queued blob counts again";
  EXPECT_EQ(queue(0xa2, 0, "other.example:1", "other.example:1"), FetchQueued::queued)
      << "another origin is not held to this one's cap";
  // A fetch that failed no longer waits: room for one more.
  ASSERT_TRUE(store_->peers().attachment_fetch_failed({0xa0, 7}));
  // One failure brings the waiting fetches from 100 to 99, so exactly one more fits and the next
  // is refused. The fetches refused earlier do not count toward the hundred.
  EXPECT_EQ(queue(0xa1, 1, "full.example:1"), FetchQueued::queued);
  EXPECT_EQ(queue(0xa1, 2, "full.example:1"), FetchQueued::origin_full);
}

TEST_F(Peers, AFetchRowWithAWrongWidthFailsTheRead) {
  // Only to_fp is wrong, 31 bytes instead of 32; the other binary columns have their right widths.
  exec(conn(), "INSERT INTO dm_attachment_fetch (attachment, thread, msg_id, channel, user_id, origin, peer, to_fp, "
               "created_at) VALUES (zeroblob(16), zeroblob(32), zeroblob(16), 1, 1, 'o', 'p', zeroblob(31), 0)");
  // One malformed row fails the whole read instead of being left out of the answer.
  auto read = store_->peers().attachment_fetch_due(10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain().back(), "expected 32 bytes, got 31");
}

}  // namespace
}  // namespace harbek::server
