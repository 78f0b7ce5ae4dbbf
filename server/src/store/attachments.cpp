/*
 * Keeps the attachment rows and moves each through its states: 0 when an upload is declared, 1
 * when it is ready, 2 when it is linked to a message, and 3 when it has expired. A file received
 * from another server enters directly at 2. The updates name the state they expect, so a step
 * repeated or taken out of order changes nothing. Both ways in check a byte budget against the sum
 * of all stored sizes. Two queries find rows whose time is up or whose message is gone, and the
 * caller then expires or deletes them one by one.
 */
#include <algorithm>
#include <string>

#include "store/rows.h"
#include "store/sqlite.h"
#include "store/statements.h"
#include "store/attachments.h"
#include "store/queries.h"

namespace harbek::server {

namespace {

using store_sql::execute;
using store_sql::integer;

// SUM over no rows is NULL, so COALESCE makes an empty table count as 0 bytes.
constexpr std::string_view kTotal = "SELECT COALESCE(SUM(size), 0) FROM attachments";
// State 0 counts towards the budget at once, with the declared size, so several unfinished uploads
// cannot together pass it.
constexpr std::string_view kInsertUpload =
    "INSERT INTO attachments (id, channel_id, uploader_id, size, sha256, state, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)";
// The message is known at insert, so the row begins in state 2 and skips the ready and link steps.
constexpr std::string_view kInsertReceived =
    "INSERT INTO attachments (id, channel_id, uploader_id, size, sha256, state, created_at, message_id, "
    "source_server) VALUES (?1, ?2, ?3, ?4, ?5, 2, ?6, ?7, ?8)";
constexpr std::string_view kExists = "SELECT COUNT(*) FROM attachments WHERE id = ?1";
constexpr std::string_view kRow =
    "SELECT id, channel_id, uploader_id, size, sha256, state, created_at, message_id, source_server "
    "FROM attachments WHERE id = ?1";
// Here ?2 is the new state and ?3 the expected one; kExpire numbers them the other way round, so
// the arguments cannot be copied between the two.
constexpr std::string_view kSetReady = "UPDATE attachments SET state = ?2 WHERE id = ?1 AND state = ?3";
// Channel and uploader must match the row, so a message can take only files its own sender
// uploaded to that same channel.
constexpr std::string_view kLink =
    "UPDATE attachments SET state = 2, message_id = ?2 WHERE id = ?1 AND channel_id = ?3 AND uploader_id = ?4 "
    "AND state = 1";
// The row stays as a record of the expired file, but size 0 gives its bytes back to the budget.
constexpr std::string_view kExpire = "UPDATE attachments SET state = ?3, size = 0 WHERE id = ?1 AND state = ?2";
constexpr std::string_view kDeleteShares = "DELETE FROM dm_attachment_share WHERE attachment = ?1";
// `||` hands back its bytes typed as text; the cast keeps the column a blob.
constexpr std::string_view kRecordExpired =
    "UPDATE messages SET expired_attach_ids = CASE WHEN expired_attach_ids IS NULL THEN ?2 "
    "ELSE CAST(expired_attach_ids || ?2 AS BLOB) END "
    "WHERE msg_id = ?1 AND (expired_attach_ids IS NULL OR instr(expired_attach_ids, ?2) = 0)";
// A file used by the soundboard does not expire with its message, and a row whose message is gone
// is left to the sweep query.
constexpr std::string_view kToExpire =
    "SELECT a.id, a.message_id FROM attachments a WHERE a.state = 2 AND a.created_at <= ?1 "
    "AND a.message_id IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM messages m WHERE m.msg_id = a.message_id) "
    "AND NOT EXISTS (SELECT 1 FROM soundboard s WHERE s.attachment = a.id)";
// Takes uploads still in state 0 at the cutoff, and linked rows without a message whatever their
// age. A NULL message_id equals no msg_id, so NOT EXISTS holds for it and orphaned rows are found
// too.
constexpr std::string_view kToSweep =
    "SELECT id, channel_id, uploader_id, size, sha256, state, created_at, message_id, source_server "
    "FROM attachments a WHERE (a.state = 0 AND a.created_at <= ?1) OR (a.state = 2 AND NOT EXISTS "
    "(SELECT 1 FROM messages m WHERE m.msg_id = a.message_id))";
constexpr std::string_view kDeleteClip = "DELETE FROM soundboard WHERE attachment = ?1";
constexpr std::string_view kDeleteRow = "DELETE FROM attachments WHERE id = ?1";
constexpr std::string_view kIdsForMessage = "SELECT id FROM attachments WHERE message_id = ?1";

// The width is tested before the copy because the target holds exactly 16 bytes and a longer blob
// would run past its end.
std::optional<Id16> as_id(const sqlite::Bytes& b) {
  if (b.size() != 16) {
    return std::nullopt;
  }
  Id16 id;
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}

// The id lists skip rows whose ids have the wrong width rather than failing.
template <class T>
std::vector<T> present(std::vector<std::optional<T>> rows) {
  std::vector<T> out;
  for (auto& r : rows) {
    if (r) {
      out.push_back(std::move(*r));
    }
  }
  return out;
}

// Field numbers follow the column order shared by kRow and kToSweep, so those two lists and this
// reader must change together.
Result<AttachmentRow> read_attachment(const sqlite::Statement& row) {
  auto id = row.blob(0);
  auto channel = row.int64(1);
  auto uploader = row.user_id(2);
  auto size = row.int64(3);
  auto sha = row.fixed_bytes<32>(4);
  auto state = row.int64(5);
  auto created_at = row.int64(6);
  auto message_id = row.optional_blob(7);
  auto source = row.optional_text(8);
  if (auto e = store_sql::first_error(id, channel, uploader, size, sha, state, created_at, message_id, source)) {
    return tl::unexpected(std::move(*e).context("an attachments row cannot be read"));
  }
  auto id16 = as_id(*id);
  // A row without a usable id could not be addressed by any later update or delete, so it is an
  // error here and names the width found.
  if (!id16) {
    return fail("an attachments row has an id of " + std::to_string(id->size()) + " bytes, not 16");
  }
  AttachmentRow out;
  out.id = *id16;
  out.channel_id = static_cast<std::uint64_t>(*channel);
  out.uploader_id = *uploader;
  out.size = static_cast<std::uint64_t>(*size);
  out.sha256 = *sha;
  out.state = static_cast<std::uint8_t>(*state);
  out.created_at = static_cast<std::uint64_t>(*created_at);
  // A message id of the wrong width does not fail the row; it is read as no message at all.
  if (*message_id) {
    out.message_id = as_id(**message_id);
  }
  out.source_server = std::move(*source);
  return out;
}

// The declared bytes already held plus `size`, saturating; it fits when it does not pass the budget.
Result<bool> fits_budget(sqlite::Connection& conn, std::uint64_t size, std::uint64_t budget) {
  auto total = HARBEK_TRY(integer(conn, kTotal));
  const auto held = static_cast<std::uint64_t>(total);
  // Compares before adding, so a huge size cannot wrap round to a small sum and pass. With 90
  // bytes held and a budget of 100, a size of 10 fits and 11 does not.
  const std::uint64_t sum = held > std::numeric_limits<std::uint64_t>::max() - size
                                ? std::numeric_limits<std::uint64_t>::max()
                                : held + size;
  return sum <= budget;
}

// Takes seconds but works in milliseconds: at time 10000 with 3 seconds the cutoff is 7000. An age
// longer than the clock gives 0 instead of wrapping to a far future time that would match every
// row.
std::uint64_t cutoff_for(std::uint64_t now, std::uint64_t seconds) {
  return store_sql::saturating_sub(now, store_sql::saturating_mul(seconds, 1000));
}

}  // namespace

Result<std::uint64_t> store::Attachments::attachment_total() {
  const Call call(*this, "reading attachment total");
  return integer(*conn_, kTotal).map([](std::int64_t n) { return static_cast<std::uint64_t>(n); });
}

// The budget check and the insert share one transaction, so the total it read still holds when the
// row is written. False means that the file does not fit.
Result<bool> store::Attachments::attachment_create(const Id16& id, std::uint64_t channel_id, std::uint32_t uploader,
                                                   std::uint64_t size, const std::array<std::uint8_t, 32>& sha256,
                                                   std::uint64_t now_ms, std::uint64_t budget) {
  const Call call(*this, "creating attachment");
  auto& conn = *conn_;
  // A refusal has written nothing, so committing it equals rolling it back.
  return store_sql::in_transaction(conn, [&]() -> Result<bool> {
    auto fits = fits_budget(conn, size, budget);
    // Passes on both a failed query and a plain refusal, as the two already have the return type.
    if (!fits || !*fits) {
      return fits;
    }
    return execute(conn, kInsertUpload, id, channel_id, uploader, size, sha256, now_ms).map([](std::int64_t) {
      return true;
    });
  });
}

Result<std::optional<AttachmentRow>> store::Attachments::attachment_row(const Id16& id) {
  const Call call(*this, "reading attachment row");
  auto st = HARBEK_TRY(conn_->prepare(kRow));
  return st.bind(1, id).first(read_attachment);
}

// Moves 0 to 1 only. An unknown id or a row already past state 0 changes nothing, and the caller
// is not told.
Result<void> store::Attachments::attachment_set_ready(const Id16& id) {
  const Call call(*this, "setting attachment ready");
  return execute(*conn_, kSetReady, id, std::int64_t{1}, std::int64_t{0}).map([](std::int64_t) {});
}

// All or nothing: the commit is reached only after each id has been linked. An empty list succeeds
// without opening a transaction.
Result<bool> store::Attachments::attachment_link(std::span<const Id16> ids, const Id16& message_id,
                                                 std::uint64_t channel_id, std::uint32_t uploader) {
  if (ids.empty()) {
    return true;
  }
  const Call call(*this, "reading attachment link");
  auto& conn = *conn_;
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(conn));
  for (const auto& id : ids) {
    auto n = HARBEK_TRY(execute(conn, kLink, id, message_id, channel_id, uploader));
    // No row changes if the id is unknown, not ready, or from another channel or uploader. An id
    // listed twice also ends here, because its first turn already moved it to state 2.
    if (n != 1) {
      return false;
    }
  }
  HARBEK_TRY(tx.commit());
  return true;
}

Result<bool> store::Attachments::attachment_receive(const Id16& id, std::uint64_t channel_id, std::uint32_t uploader,
                                                    std::uint64_t size, const std::array<std::uint8_t, 32>& sha256,
                                                    const Id16& message_id, std::uint64_t now_ms,
                                                    std::string_view source_server, std::uint64_t budget) {
  const Call call(*this, "receiving attachment");
  auto& conn = *conn_;
  return store_sql::in_transaction(conn, [&]() -> Result<bool> {
    auto exists = HARBEK_TRY(integer(conn, kExists, id));
    // A file received before is refused instead of raising a key conflict. The answer is false,
    // the same as for a full budget.
    if (exists != 0) {
      return false;
    }
    auto fits = fits_budget(conn, size, budget);
    if (!fits || !*fits) {
      return fits;
    }
    return execute(conn, kInsertReceived, id, channel_id, uploader, size, sha256, now_ms, message_id, source_server)
        .map([](std::int64_t) { return true; });
  });
}

// Expiring the row, dropping its shares and noting the id on the message happen in one
// transaction, so a message cannot lose a file without a record of it.
Result<void> store::Attachments::attachment_expire(const Id16& id, const Id16& message_id) {
  const Call call(*this, "expiring attachment");
  auto& conn = *conn_;
  return store_sql::in_transaction(conn, [&]() -> Result<void> {
    auto n = HARBEK_TRY(execute(conn, kExpire, id, std::int64_t{2}, std::int64_t{3}));
    // A row not in state 2, such as one expired earlier, is left alone and counts as success, so
    // the call can be repeated.
    if (n != 1) {
      return {};
    }
    HARBEK_TRY(execute(conn, kDeleteShares, id));
    return execute(conn, kRecordExpired, message_id, id).map([](std::int64_t) {});
  });
}

Result<std::vector<ExpiringAttachment>> store::Attachments::attachments_to_expire(std::uint64_t now_ms,
                                                                                  std::uint64_t ttl_s) {
  // A lifetime of 0 turns expiry off. Without this test the cutoff would be the present moment and
  // every linked file would be due.
  if (ttl_s == 0) {
    return std::vector<ExpiringAttachment>{};
  }
  const Call call(*this, "expiring attachments");
  auto st = HARBEK_TRY(conn_->prepare(kToExpire));
  auto rows = st.bind(1, sqlite::clamp_to_i64(cutoff_for(now_ms, ttl_s)))
                  .all([](const sqlite::Statement& row) -> Result<std::optional<ExpiringAttachment>> {
                    auto id = row.blob(0);
                    auto message_id = row.blob(1);
                    if (auto e = store_sql::first_error(id, message_id)) {
                      return tl::unexpected(std::move(*e));
                    }
                    auto id16 = as_id(*id);
                    auto msg16 = as_id(*message_id);
                    if (!id16 || !msg16) {
                      // An empty optional marks a row to skip, so one malformed id does not hold
                      // up the expiry of the others; the markers are dropped below.
                      return std::optional<ExpiringAttachment>();
                    }
                    return std::optional<ExpiringAttachment>({*id16, *msg16});
                  });
  return rows.map(present<ExpiringAttachment>);
}

// Unlike expiry, an age of 0 is not special here: the cutoff is then now, and every unfinished
// upload created up to that time is returned. A row with a malformed id is an error and is not
// skipped.
Result<std::vector<AttachmentRow>> store::Attachments::attachments_to_sweep(std::uint64_t now_ms,
                                                                            std::uint64_t stale_s) {
  const Call call(*this, "reading attachments to sweep");
  auto st = HARBEK_TRY(conn_->prepare(kToSweep));
  return st.bind(1, sqlite::clamp_to_i64(cutoff_for(now_ms, stale_s))).all(read_attachment);
}

Result<void> store::Attachments::attachment_delete(const Id16& id) {
  const Call call(*this, "deleting attachment");
  // The attachment row goes last, so a failure part way leaves it in place and the same call can
  // be made again.
  for (auto sql : {kDeleteShares, kDeleteClip, kDeleteRow}) {
    HARBEK_TRY(execute(*conn_, sql, id));
  }
  return {};
}

Result<std::vector<Id16>> store::Attachments::attachment_ids_for_message(const Id16& message_id) {
  const Call call(*this, "reading attachment ids for message");
  auto st = HARBEK_TRY(conn_->prepare(kIdsForMessage));
  auto rows = st.bind(1, message_id).all([](const sqlite::Statement& row) {
    return row.blob(0).map([](const sqlite::Bytes& b) { return as_id(b); });
  });
  return rows.map(present<Id16>);
}

namespace store_sql {

// Detached rows get state 2 and no message, whichever of states 0 to 2 they were in, and so match
// the sweep query at once. Expired rows and soundboard files are kept as they are. No transaction
// is opened here, so a caller that needs the three statements to hold together must provide one.
Result<void> orphan_channel_attachments(sqlite::Connection& conn, std::uint64_t channel_id) {
  // Its shares go before its rows lose the channel that finds them.
  for (const std::string_view sql : {
           "DELETE FROM dm_attachment_share WHERE attachment IN (SELECT id FROM attachments WHERE channel_id = ?1 "
           "AND state <> 3 AND id NOT IN (SELECT attachment FROM soundboard))",
           "UPDATE attachments SET state = 2, message_id = NULL WHERE channel_id = ?1 AND state <> 3 "
           "AND id NOT IN (SELECT attachment FROM soundboard)",
           "DELETE FROM dm_attachment_fetch WHERE channel = ?1",
       }) {
    HARBEK_TRY(execute(conn, sql, channel_id));
  }
  return {};
}

}  // namespace store_sql

store::Attachments Store::attachments() { return store::Attachments(*this); }

}  // namespace harbek::server
