/*
 * Keeps what this server knows of its peers: the server id first seen under each peer name, which
 * attachments were shared with which peer, and the queue of attachments to fetch from elsewhere.
 * pin_peer_server holds a name to its first id and turns away a different one. An attachment
 * enters the queue once, through attachment_fetch_enqueue, and attachment_fetch_due lists it while
 * its state is 0 and its time has come. Retry, failure and reset change the row in place, and
 * attachment_fetch_done deletes it.
 */
#include <algorithm>
#include <string>

#include "store/statements.h"
#include "store/fixed_width.h"
#include "store/sqlite.h"
#include "store/peers.h"

namespace harbek::server {

namespace {

using store_sql::as_u64;
using store_sql::done;
using store_sql::execute;
using store_sql::first_error;
using store_sql::query_all;
using store_sql::query_one;
using Id = std::array<std::uint8_t, 16>;
using Key = std::array<std::uint8_t, 32>;

// Enough for a burst of messages with attachments from one server, and a bound on what one server's grants
// can queue here.
constexpr std::uint64_t kMaxWaitingPerOrigin = 100;

// read_fetch_row reads these columns by position, 0 to 10. attachment_fetch_due cuts the text at
// its first " FROM " to append place as column 11, so a column added here moves that number as
// well.
constexpr std::string_view kFetchSelect =
    "SELECT attachment, thread, msg_id, channel, user_id, origin, peer, to_fp, state, attempts, next_try_at "
    "FROM dm_attachment_fetch ";

std::span<const std::uint8_t> bytes(const Id& id) { return id; }

Result<AttachmentFetchRow> read_fetch_row(const sqlite::Statement& row) {
  auto attachment = row.fixed_bytes<16>(0, named_width("attachment"));
  auto thread = row.fixed_bytes<32>(1);
  auto msg_id = row.fixed_bytes<16>(2, named_width("msg_id"));
  auto channel = as_u64(row.int64(3));
  auto user = row.user_id(4);
  auto origin = row.text(5);
  auto peer = row.text(6);
  auto to_fp = row.fixed_bytes<32>(7);
  auto state = row.int64(8);
  auto attempts = row.int64(9);
  auto next_try = as_u64(row.int64(10));
  if (auto e = first_error(attachment, thread, msg_id, channel, user, origin, peer, to_fp, state, attempts, next_try)) {
    return tl::unexpected(std::move(*e));
  }
  return AttachmentFetchRow{*attachment,
                            *thread,
                            *msg_id,
                            *channel,
                            *user,
                            std::move(*origin),
                            std::move(*peer),
                            *to_fp,
                            static_cast<std::uint8_t>(*state),
                            static_cast<std::uint32_t>(*attempts),
                            *next_try};
}

}  // namespace

// The first id seen under a name is kept, and later calls only compare against it. A match moves
// last_seen: a peer first seen at 1000 and met again at 5000 answers with those two times. A
// different id answers an empty optional, which is a success without a row and not an error, so
// the caller must test for both.
Result<std::optional<PeerServerRow>> store::Peers::pin_peer_server(std::string_view peer, const Key& server_id,
                                                                   std::uint64_t now_ms) {
  struct Pinned {
    std::vector<std::uint8_t> server_id;
    std::uint64_t first_seen;
  };
  const Call call(*this, "pinning peer server");
  // The lookup and the write that depends on it share one transaction, so the id compared is the
  // one still stored when the row is written.
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  auto pinned = HARBEK_TRY(query_one(
      *conn_, "SELECT server_id, first_seen FROM peer_server WHERE peer = ?1",
      [](const sqlite::Statement& row) -> Result<Pinned> {
        auto key = row.blob(0);
        auto first = as_u64(row.int64(1));
        if (auto e = first_error(key, first)) {
          return tl::unexpected(std::move(*e));
        }
        return Pinned{std::move(*key), *first};
      },
      peer));
  std::uint64_t first_seen = now_ms;
  if (!pinned) {
    if (auto r = execute(*conn_, "INSERT INTO peer_server (peer, server_id, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3)",
                         peer, server_id, now_ms);
        !r) {
      return tl::unexpected(std::move(r.error()));
    }
  } else {
    const auto& stored = pinned->server_id;
    // Both ends are given for both ranges, so a stored blob of another length compares as
    // different instead of being read past its end.
    if (!std::equal(stored.begin(), stored.end(), server_id.begin(), server_id.end())) {
      // Leaves without a commit: a mismatch changes nothing, and last_seen still tells when the
      // pinned id was last met.
      return std::optional<PeerServerRow>();
    }
    first_seen = pinned->first_seen;
    HARBEK_TRY(execute(*conn_, "UPDATE peer_server SET last_seen = ?2 WHERE peer = ?1", peer, now_ms));
  }
  HARBEK_TRY(tx.commit());
  return std::optional<PeerServerRow>(PeerServerRow{std::string(peer), server_id, first_seen, now_ms});
}

Result<std::optional<PeerServerRow>> store::Peers::peer_server(std::string_view peer) {
  const Call call(*this, "reading peer server");
  auto found = HARBEK_TRY(query_one(
      *conn_, "SELECT server_id, first_seen, last_seen FROM peer_server WHERE peer = ?1",
      [peer](const sqlite::Statement& row) -> Result<std::optional<PeerServerRow>> {
        auto key = row.blob(0);
        auto first = as_u64(row.int64(1));
        auto last = as_u64(row.int64(2));
        if (auto e = first_error(key, first, last)) {
          return tl::unexpected(std::move(*e));
        }
        // The blob may have any length in the table, and one that is not 32 bytes is answered as
        // if no server were pinned, not as an error.
        auto server_id = fixed_bytes<32>(*key);
        if (!server_id) {
          return std::optional<PeerServerRow>();
        }
        return std::optional<PeerServerRow>(PeerServerRow{std::string(peer), *server_id, *first, *last});
      },
      peer));
  // The outer optional is empty when there is no row, the inner one when the stored id has the
  // wrong width. Both come out as none.
  return found.value_or(std::nullopt);
}

Result<std::uint64_t> store::Peers::peer_server_count() {
  const Call call(*this, "counting peer servers");
  return store_sql::count(*conn_, "SELECT COUNT(*) FROM peer_server");
}

// An attachment has at most one share row per peer. Recording the pair again succeeds and changes
// nothing, so the thread and created_at of the first share stand.
Result<void> store::Peers::record_attachment_share(const Id& attachment, const Key& thread, std::string_view peer,
                                                   std::uint64_t now_ms) {
  const Call call(*this, "recording attachment share");
  return done(execute(*conn_,
                      "INSERT INTO dm_attachment_share (attachment, thread, peer, created_at) VALUES (?1, ?2, ?3, ?4) "
                      "ON CONFLICT (attachment, peer) DO NOTHING",
                      bytes(attachment), thread, peer, now_ms));
}

Result<bool> store::Peers::attachment_shared_with(const Id& attachment, const Key& thread, std::string_view peer) {
  const Call call(*this, "checking attachment share");
  auto n = HARBEK_TRY(store_sql::count(
      *conn_, "SELECT COUNT(*) FROM dm_attachment_share WHERE attachment = ?1 AND thread = ?2 AND peer = ?3",
      bytes(attachment), thread, peer));
  // The upsert in record_attachment_share needs attachment and peer to be unique together, so the
  // count can only be 0 or 1.
  return n == 1;
}

// Queues an attachment at most once, whatever became of the earlier row: a refused one also
// answers known and is not revived here. When the place is full the row is still written, but as
// refused, so that attachment_fetch_reset has something to bring back later.
Result<FetchQueued> store::Peers::attachment_fetch_enqueue(const Id& attachment, const Key& thread, const Id& msg_id,
                                                           std::uint64_t channel, std::uint32_t user_id,
                                                           std::string_view origin, std::string_view place,
                                                           std::string_view peer, const Key& to_fp,
                                                           std::uint64_t now_ms) {
  const Call call(*this, "enqueuing attachment fetch");
  // The two counts and the insert run as one transaction, since the insert is right only while
  // both counts still hold.
  return store_sql::in_transaction(*conn_, [&]() -> Result<FetchQueued> {
    const auto known = HARBEK_TRY(
        store_sql::count(*conn_, "SELECT COUNT(*) FROM dm_attachment_fetch WHERE attachment = ?1", bytes(attachment)));
    if (known > 0) {
      return FetchQueued::known;
    }
    // The limit is counted by place, not by the origin text stored beside it. Refused rows have
    // another state and take up no room.
    const auto waiting = HARBEK_TRY(
        store_sql::count(*conn_, "SELECT COUNT(*) FROM dm_attachment_fetch WHERE state = 0 AND place = ?1", place));
    // With 99 waiting the new row is queued as the hundredth; with 100 it is stored as refused.
    const bool full = waiting >= kMaxWaitingPerOrigin;
    // kPending has to equal the literal 0 that the queries here use for a waiting row, or
    // attachment_fetch_due would not list what is queued.
    const std::int64_t state = full ? AttachmentFetchRow::kRefused : AttachmentFetchRow::kPending;
    // The parameter numbers follow the argument list, not the column list: state is ?10, place is
    // ?11, and ?9 is the current time for both next_try_at and created_at. A new row is therefore
    // due at once.
    HARBEK_TRY(execute(*conn_,
                       "INSERT INTO dm_attachment_fetch (attachment, thread, msg_id, channel, user_id, origin, peer, "
                       "to_fp, state, attempts, next_try_at, created_at, place) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?10, 0, ?9, ?9, ?11)",
                       bytes(attachment), thread, bytes(msg_id), channel, user_id, origin, peer, to_fp, now_ms, state,
                       place));
    return full ? FetchQueued::origin_full : FetchQueued::queued;
  });
}

// A row due exactly at now_ms is included. The longest overdue come first, and created_at orders
// those due at the same time.
Result<std::vector<DueFetch>> store::Peers::attachment_fetch_due(std::uint64_t now_ms) {
  const Call call(*this, "reading due attachment fetches");
  auto read = [](const sqlite::Statement& row) -> Result<DueFetch> {
    auto fetch = HARBEK_TRY(read_fetch_row(row));
    auto place = HARBEK_TRY(row.text(11));
    return DueFetch{std::move(fetch), std::move(place)};
  };
  return query_all(*conn_,
                   std::string(kFetchSelect.substr(0, kFetchSelect.find(" FROM "))) +
                       ", place FROM dm_attachment_fetch WHERE state = 0 AND next_try_at <= ?1 "
                       "ORDER BY next_try_at, created_at",
                   read, sqlite::clamp_to_i64(now_ms));
}

Result<std::optional<AttachmentFetchRow>> store::Peers::attachment_fetch_row(const Id& attachment) {
  const Call call(*this, "reading attachment fetch row");
  return query_one(*conn_, std::string(kFetchSelect) + "WHERE attachment = ?1", read_fetch_row, bytes(attachment));
}

// Sets the new total of attempts and the next time but leaves state alone, so a refused row stays
// refused; attachment_fetch_reset is what makes it wait again.
Result<void> store::Peers::attachment_fetch_retry(const Id& attachment, std::uint32_t attempts,
                                                  std::uint64_t next_try_at_ms) {
  const Call call(*this, "retrying attachment fetch");
  return done(execute(*conn_, "UPDATE dm_attachment_fetch SET attempts = ?2, next_try_at = ?3 WHERE attachment = ?1",
                      bytes(attachment), attempts, sqlite::clamp_to_i64(next_try_at_ms)));
}

// The row is kept as refused rather than deleted: it drops out of the due list, yet a later
// enqueue of the same attachment still finds it and answers known.
Result<void> store::Peers::attachment_fetch_failed(const Id& attachment) {
  const Call call(*this, "recording attachment fetch failed");
  return done(execute(*conn_, "UPDATE dm_attachment_fetch SET state = ?2 WHERE attachment = ?1", bytes(attachment),
                      std::int64_t{AttachmentFetchRow::kRefused}));
}

// Makes an existing row wait again as if new, with no attempts and due at now_ms. It does not
// count the place's waiting rows, so a reset can take a place past the limit that enqueue keeps.
Result<void> store::Peers::attachment_fetch_reset(const Id& attachment, std::uint64_t now_ms) {
  const Call call(*this, "resetting attachment fetch");
  return done(execute(*conn_,
                      "UPDATE dm_attachment_fetch SET state = 0, attempts = 0, next_try_at = ?2 WHERE attachment = ?1",
                      bytes(attachment), now_ms));
}

// Deleting the row also makes the attachment unknown to attachment_fetch_enqueue, which would then
// queue it afresh.
Result<void> store::Peers::attachment_fetch_done(const Id& attachment) {
  const Call call(*this, "recording attachment fetch done");
  return done(execute(*conn_, "DELETE FROM dm_attachment_fetch WHERE attachment = ?1", bytes(attachment)));
}

store::Peers Store::peers() { return store::Peers(*this); }

}  // namespace harbek::server
