/*
 * Keeps each channel's messages in SQLite under a rising `idx`, together with the pins and
 * attachment links that depend on them. Appending checks the id and the attachments, inserts the
 * row, links the attachments and then trims the channel to its cap, all in one transaction. Edits,
 * deletes and pin changes first look up the message with `find_message` and then act within the
 * same transaction. Deleting leaves an emptied row behind, while trimming and pruning remove rows
 * outright, so these also clear the pins that pointed at them. Page and pin reads share one column
 * list and one row mapper.
 */
#include <algorithm>
#include <limits>
#include <string>

#include "crypto.h"
#include "limits/limits.h"
#include "store/rows.h"
#include "store/sqlite.h"
#include "store/statements.h"
#include "store/messages.h"

namespace harbek::server {

namespace {

using store_sql::execute;
using store_sql::integer;
using store_sql::saturating_mul;
using store_sql::saturating_sub;
using Sig = std::array<std::uint8_t, 64>;

// 24 * 60 * 60 * 1000, to bring a retention in days to the unit of `sent_at`.
constexpr std::uint64_t kMsPerDay = 86'400'000;

// The thirteen columns every message read selects, in the order `read_msg_into` maps them.
#define HARBEK_MSG_COLUMNS                                                                          \
  "m.channel_id, m.idx, m.msg_id, m.sender_id, m.ct, m.sig, m.sent_at, m.kind, m.reply_to, m.attach_ids, " \
  "m.edited_at, m.deleted_at, m.expired_attach_ids"

// An empty channel starts at 1, which leaves 0 free to mean "from the newest" in `history_page`.
constexpr std::string_view kNextIdx = "SELECT COALESCE(MAX(idx), 0) + 1 FROM messages WHERE channel_id = ?1";
// Deleted messages keep their row, so their ids still count as taken.
constexpr std::string_view kIdTaken = "SELECT COUNT(*) FROM messages WHERE channel_id = ?1 AND msg_id = ?2";
// An attachment is accepted only in state 1, in the same channel and uploaded by the sender, so
// nobody can attach another user's upload.
constexpr std::string_view kAttachmentReady =
    "SELECT COUNT(*) FROM attachments WHERE id = ?1 AND channel_id = ?2 AND uploader_id = ?3 AND state = 1";
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (channel_id, idx, msg_id, sender_id, ct, sig, sent_at, kind, reply_to, attach_ids) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// Matching on the old state as well means a row that has already moved on is left alone.
constexpr std::string_view kLinkAttachment =
    "UPDATE attachments SET state = ?3, message_id = ?2 WHERE id = ?1 AND state = ?4";
constexpr std::string_view kTrimPins =
    "DELETE FROM pins WHERE channel_id = ?1 AND msg_id IN "
    "(SELECT msg_id FROM messages WHERE channel_id = ?1 AND idx <= ?2)";
constexpr std::string_view kTrimMessages = "DELETE FROM messages WHERE channel_id = ?1 AND idx <= ?2";

constexpr std::string_view kPageNewest =
    "SELECT " HARBEK_MSG_COLUMNS " FROM messages m WHERE m.channel_id = ?1 ORDER BY m.idx DESC LIMIT ?2";
// The extra bound is `?3`, not `?2`, so both page queries take the channel and the limit in the
// same places.
constexpr std::string_view kPageBefore = "SELECT " HARBEK_MSG_COLUMNS
                                         " FROM messages m WHERE m.channel_id = ?1 AND m.idx < ?3 "
                                         "ORDER BY m.idx DESC LIMIT ?2";
// Latest pin first; pins made at the same millisecond fall back to the higher `idx`.
constexpr std::string_view kPinned = "SELECT " HARBEK_MSG_COLUMNS
                                     " FROM pins p JOIN messages m ON m.channel_id = p.channel_id AND "
                                     "m.msg_id = p.msg_id WHERE p.channel_id = ?1 "
                                     "ORDER BY p.pinned_at DESC, m.idx DESC";
#undef HARBEK_MSG_COLUMNS

// Appends refuse an id the channel already holds, but a database written before that may hold duplicates
// (clients choose ids): every write acts on the one row it checked, the oldest with the id in the channel.
constexpr std::string_view kFindMessage =
    "SELECT idx, sender_id, deleted_at, attach_ids FROM messages WHERE channel_id = ?1 AND msg_id = ?2 "
    "ORDER BY idx LIMIT 1";
constexpr std::string_view kEdit =
    "UPDATE messages SET ct = ?3, sig = ?4, edited_at = ?5 WHERE channel_id = ?1 AND idx = ?2 AND deleted_at IS NULL";
constexpr std::string_view kDeleteOwnAttachment =
    "DELETE FROM attachments WHERE id = ?1 AND channel_id = ?2 AND message_id = ?3";
constexpr std::string_view kDeleteShares = "DELETE FROM dm_attachment_share WHERE attachment = ?1";
constexpr std::string_view kDeleteClip = "DELETE FROM soundboard WHERE attachment = ?1 AND channel = ?2";
constexpr std::string_view kDeleteFetches = "DELETE FROM dm_attachment_fetch WHERE msg_id = ?1 AND channel = ?2";
// The row survives with its `idx`, `msg_id` and sender, so the numbering and the check for taken
// ids still see it. Only the content, the edit time and the attachment lists are cleared.
constexpr std::string_view kTombstone =
    "UPDATE messages SET ct = ?3, sig = ?4, edited_at = NULL, attach_ids = NULL, expired_attach_ids = NULL, "
    "deleted_at = ?5, deleted_by = ?6 WHERE channel_id = ?1 AND idx = ?2";
constexpr std::string_view kUnpin = "DELETE FROM pins WHERE channel_id = ?1 AND msg_id = ?2";
constexpr std::string_view kIsPinned = "SELECT 1 FROM pins WHERE channel_id = ?1 AND msg_id = ?2";
// Counts only pins whose message still exists undeleted, so leftover pins do not use up the
// channel's limit.
constexpr std::string_view kLivePins =
    "SELECT COUNT(*) FROM pins p WHERE p.channel_id = ?1 AND EXISTS (SELECT 1 FROM messages m "
    "WHERE m.channel_id = p.channel_id AND m.msg_id = p.msg_id AND m.deleted_at IS NULL)";
// Pinning again changes nothing: the first `pinned_by` and `pinned_at` stay.
constexpr std::string_view kPin =
    "INSERT INTO pins (channel_id, msg_id, pinned_by, pinned_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (channel_id, msg_id) DO NOTHING";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM messages WHERE channel_id = ?1";
constexpr std::string_view kPruneAll = "DELETE FROM messages WHERE sent_at < ?1";
constexpr std::string_view kPruneDm =
    "DELETE FROM messages WHERE sent_at < ?1 AND channel_id IN (SELECT channel_id FROM dm)";
// A pin goes only when no message with its id is left in its channel. It looks at every channel,
// as pruning does.
constexpr std::string_view kOrphanPins =
    "DELETE FROM pins WHERE NOT EXISTS "
    "(SELECT 1 FROM messages m WHERE m.channel_id = pins.channel_id AND m.msg_id = pins.msg_id)";

// Builds the message for a blob of the wrong size, such as "a messages row has a signature of 63
// bytes, not 64". The lambda keeps only the pointer, so `what` must outlive it; the callers pass
// literals.
auto messages_row_width(const char* what) {
  return [what](std::size_t want, std::size_t got) {
    return std::string("a messages row has a ") + what + " of " + std::to_string(got) + " bytes, not " +
           std::to_string(want);
  };
}

// The ids of an `attach_ids` or `expired_attach_ids` value; a short tail is ignored.
std::vector<Id16> ids_of(std::span<const std::uint8_t> bytes) {
  std::vector<Id16> out;
  out.reserve(bytes.size() / 16);
  for (std::size_t at = 0; at + 16 <= bytes.size(); at += 16) {
    Id16 id;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 16, id.begin());
    out.push_back(id);
  }
  return out;
}

// A null column and an empty one both give no ids.
std::vector<Id16> ids_of(const std::optional<std::span<const std::uint8_t>>& column) {
  return column ? ids_of(*column) : std::vector<Id16>();
}

// Reads a row into `m` in place, blobs copied from SQLite's own bytes; answers the row's idx.
Result<std::int64_t> read_msg_into(const sqlite::Statement& row, core::MsgFields& m) {
  // The indexes follow the order of `HARBEK_MSG_COLUMNS`. `m` must be freshly constructed: a null
  // `reply_to` or `edited_at` leaves the field as it was instead of clearing it.
  auto channel = row.int64(0);
  auto idx = row.int64(1);
  auto msg_id = row.fixed_bytes<16>(2, messages_row_width("message id"));
  auto sender = row.int64(3);
  auto ct = row.blob_view(4);
  auto sig = row.fixed_bytes<64>(5, messages_row_width("signature"));
  auto sent_at = row.int64(6);
  auto kind = row.int64(7);
  auto reply_to = row.optional_blob_view(8);
  auto attach_ids = row.optional_blob_view(9);
  auto edited_at = row.optional_int64(10);
  auto deleted_at = row.optional_int64(11);
  auto expired = row.optional_blob_view(12);
  // All columns are checked before `m` is touched, so a failed read leaves it unchanged.
  if (auto e = store_sql::first_error(channel, idx, msg_id, sender, ct, sig, sent_at, kind, reply_to, attach_ids,
                                      edited_at, deleted_at, expired)) {
    return tl::unexpected(std::move(*e));
  }
  m.channel = static_cast<std::uint64_t>(*channel);
  m.msg_id = *msg_id;
  m.sender = static_cast<std::uint64_t>(*sender);
  // The view points at the statement's own memory, valid only until its next step, so the bytes
  // must be copied now.
  m.ct.assign(ct->begin(), ct->end());
  m.sig = *sig;
  m.sent_at = static_cast<std::uint64_t>(*sent_at);
  m.kind = static_cast<std::uint64_t>(*kind);
  // A reply id of any other length is treated as no reply, whereas a wrong `msg_id` or signature
  // length fails the whole row.
  if (*reply_to && (*reply_to)->size() == 16) {
    Id16 r;
    std::copy((*reply_to)->begin(), (*reply_to)->end(), r.begin());
    m.reply_to = r;
  }
  m.attach_ids = ids_of(*attach_ids);
  if (*edited_at) {
    m.edited_at = static_cast<std::uint64_t>(**edited_at);
  }
  // Only the fact of deletion is passed on; the time stays in the database.
  m.deleted = deleted_at->has_value();
  m.expired_ids = ids_of(*expired);
  return *idx;
}

// Adapts `read_msg_into` to callers that take rows one value at a time and have no use for the
// `idx`.
Result<core::MsgFields> read_msg(const sqlite::Statement& row) {
  core::MsgFields m;
  return read_msg_into(row, m).map([&](std::int64_t) { return std::move(m); });
}

// What a write needs to know about its target. `idx` names the exact row, which `msg_id` may not
// when old duplicates exist.
struct FoundMessage {
  std::int64_t idx = 0;
  std::uint32_t sender = 0;
  bool deleted = false;
  std::optional<sqlite::Bytes> attach_ids;
};

// Gives an empty optional when the channel has no such id. A deleted message is still found, with
// `deleted` set, and each caller decides what that means.
Result<std::optional<FoundMessage>> find_message(sqlite::Connection& conn, std::uint64_t channel_id,
                                                 const Id16& msg_id) {
  auto st = HARBEK_TRY(conn.prepare(kFindMessage));
  return st.bind_all(channel_id, msg_id).first([](const sqlite::Statement& row) -> Result<FoundMessage> {
    auto idx = row.int64(0);
    auto sender = row.user_id(1);
    auto deleted_at = row.optional_int64(2);
    // An owning copy, unlike the views in `read_msg_into`, because the statement is gone by the
    // time the caller uses the bytes.
    auto attach_ids = row.optional_blob(3);
    if (auto e = store_sql::first_error(idx, sender, deleted_at, attach_ids)) {
      return tl::unexpected(std::move(*e));
    }
    return FoundMessage{*idx, *sender, deleted_at->has_value(), std::move(*attach_ids)};
  });
}

}  // namespace

std::vector<Id16> decode_attach_ids(const std::optional<std::vector<std::uint8_t>>& column) {
  return column ? ids_of(std::span<const std::uint8_t>(*column)) : std::vector<Id16>();
}

// The inverse of `decode_attach_ids`, keeping the order of the ids: three ids become 48 bytes and
// none gives an empty vector.
std::vector<std::uint8_t> encode_attach_ids(std::span<const Id16> ids) {
  std::vector<std::uint8_t> out;
  out.reserve(ids.size() * 16);
  for (const auto& id : ids) {
    out.insert(out.end(), id.begin(), id.end());
  }
  return out;
}

namespace store_sql {

// Keeps the newest `cap` index positions. With `newest_idx` 1005 and `cap` 1000 the cutoff is 5,
// so 1 to 5 go and 6 to 1005 stay. The result tells whether any pin was removed, not whether any
// message was.
Result<bool> trim_channel(sqlite::Connection& conn, std::uint64_t channel_id, std::int64_t newest_idx,
                          std::uint64_t cap) {
  const std::int64_t cutoff = newest_idx - sqlite::clamp_to_i64(cap);
  // Indexes start at 1, so a cutoff of zero or below has nothing under it.
  if (cutoff <= 0) {
    return false;
  }
  // Pins go first because their query finds them through the messages about to be deleted; in the
  // other order it would match none.
  auto pins = HARBEK_TRY(execute(conn, kTrimPins, channel_id, cutoff));
  HARBEK_TRY(execute(conn, kTrimMessages, channel_id, cutoff));
  return pins > 0;
}

}  // namespace store_sql

std::string AttachmentNotReady::text() const {
  return "attachment " + core::crypto::to_hex(attachment) + " is not ready for a message in channel " +
         std::to_string(channel);
}

std::string MessageIdTaken::text() const {
  return "channel " + std::to_string(channel) + " already holds a message with id " + core::crypto::to_hex(msg_id);
}

// Both refusals, a taken id and an attachment that is not ready, come back as their own error
// kinds, so a caller can tell them from a database failure.
tl::expected<AppendOutcome, AppendError> store::Messages::append_message_with(
    std::uint64_t channel_id, const Id16& msg_id, std::uint32_t sender, std::span<const std::uint8_t> ct,
    const Sig& sig, std::uint64_t sent_at_ms, std::uint64_t kind, const std::optional<Id16>& reply_to,
    std::span<const Id16> attachments) {
  // A cap of 0 means messages are not stored: the call succeeds with a default outcome, without
  // checking the id or the attachments. It also keeps a cap of 0 from reaching `trim_channel`,
  // which would delete the row just inserted.
  if (store_.messages_per_channel() == 0) {
    return AppendOutcome{};
  }
  const Call call(*this, "appending message");
  auto& conn = *conn_;
  return store_sql::in_transaction(conn, [&]() -> tl::expected<AppendOutcome, AppendError> {
    // Decided in the transaction that inserts, so of two sends of one id only the first is stored.
    if (HARBEK_TRY(integer(conn, kIdTaken, channel_id, msg_id)) != 0) {
      return tl::unexpected(AppendError(MessageIdTaken{msg_id, channel_id}));
    }
    // Read in the transaction that inserts, so the number still holds when the row is written.
    auto idx = HARBEK_TRY(integer(conn, kNextIdx, channel_id));
    // Every attachment is checked before anything is written, so a refusal leaves no message with
    // only some of its files.
    for (const auto& id : attachments) {
      auto ready = HARBEK_TRY(integer(conn, kAttachmentReady, id, channel_id, sender));
      if (ready != 1) {
        return tl::unexpected(AppendError(AttachmentNotReady{id, channel_id}));
      }
    }
    const auto attach_blob = encode_attach_ids(attachments);
    if (auto r = execute(conn, kInsertMessage, channel_id, idx, msg_id, sender, ct, sig, sent_at_ms, kind, reply_to,
                         attach_blob);
        !r) {
      return tl::unexpected(std::move(r.error()));
    }
    // Moves each attachment from state 1 to 2 and records its message, after which
    // `kAttachmentReady` no longer accepts it. An id listed twice passes the check above both
    // times, and its second update here matches no row.
    for (const auto& id : attachments) {
      HARBEK_TRY(execute(conn, kLinkAttachment, id, msg_id, std::int64_t{2}, std::int64_t{1}));
    }
    // The cap is at least 1 here, so the cutoff stays below `idx` and the new message is never
    // trimmed by its own append.
    return store_sql::trim_channel(conn, channel_id, idx, store_.messages_per_channel()).map([&](bool trimmed_pin) {
      return AppendOutcome{static_cast<std::uint64_t>(idx), trimmed_pin};
    });
  });
}

// With no attachments the only refusal left is a taken id, which is flattened into a general
// error.
Result<AppendOutcome> store::Messages::append_message(std::uint64_t channel_id, const Id16& msg_id,
                                                      std::uint32_t sender, std::span<const std::uint8_t> ct,
                                                      const Sig& sig, std::uint64_t sent_at_ms, std::uint64_t kind,
                                                      const std::optional<Id16>& reply_to) {
  // A refusal is reported like any failure.
  return append_message_with(channel_id, msg_id, sender, ct, sig, sent_at_ms, kind, reply_to, {})
      .map_error([](const AppendError& e) { return to_error(e); });
}

// Returns messages oldest first, all with an index below `before`, or the newest ones when
// `before` is 0. `first_idx` can be passed as the next `before`. With indexes 1 to 120 and a limit
// of 50, the first call gives 71 to 120 and `first_idx` 71; the next gives 21 to 70.
Result<HistoryPage> store::Messages::history_page(std::uint64_t channel_id, std::uint64_t before, std::uint64_t limit) {
  if (store_.messages_per_channel() == 0) {
    return HistoryPage{};
  }
  // A limit of 0 becomes 1, and the upper bound keeps `limit + 1` below from overflowing.
  limit = std::clamp<std::uint64_t>(limit, 1, core::limits::message::max_page);
  const Call call(*this, "reading history page");
  auto st = HARBEK_TRY(conn_->prepare(before == 0 ? kPageNewest : kPageBefore));
  // One row more than asked for shows whether older messages exist, without a second query.
  st.bind_all(channel_id, limit + 1);
  if (before != 0) {
    st.bind(3, sqlite::clamp_to_i64(before));
  }
  // Rows go straight into the page, newest first, and are turned round at the end.
  HistoryPage page;
  auto& rows = page.messages;
  rows.reserve(limit + 1);
  std::int64_t oldest_idx = 0;
  while (true) {
    auto more = HARBEK_TRY(st.step());
    if (!more) {
      break;
    }
    // The row is built inside the vector to avoid a move. If reading fails, the half-built page is
    // dropped along with it.
    auto idx = read_msg_into(st, rows.emplace_back());
    if (!idx) {
      return tl::unexpected(conn_->in_call(std::move(idx.error())));
    }
    // The extra row must not set `oldest_idx`, or the next page would start below it and skip that
    // message.
    if (rows.size() <= limit) {
      oldest_idx = *idx;
    }
  }
  // Rows are still newest first, so the extra one is the oldest and sits last; it has to go before
  // the reversal.
  if (rows.size() > limit) {
    page.more = true;
    rows.pop_back();
  }
  std::reverse(rows.begin(), rows.end());
  // For an empty page `first_idx` keeps its default.
  if (!rows.empty()) {
    page.first_idx = static_cast<std::uint64_t>(oldest_idx);
  }
  return page;
}

// The same page without `first_idx`, for callers that need only the messages and whether more
// exist.
Result<std::pair<std::vector<core::MsgFields>, bool>> store::Messages::history(std::uint64_t channel_id,
                                                                               std::uint64_t before,
                                                                               std::uint64_t limit) {
  auto page = HARBEK_TRY(history_page(channel_id, before, limit));
  return std::pair{std::move(page.messages), page.more};
}

// Only the original sender may edit; there is no moderator exception as there is in
// `delete_message`. A deleted message answers `NotFound`, so an edit cannot bring content back.
Result<EditOutcome> store::Messages::edit_message(std::uint64_t channel_id, const Id16& msg_id, std::uint32_t editor,
                                                  std::span<const std::uint8_t> ct, const Sig& sig,
                                                  std::uint64_t edited_at_ms) {
  const Call call(*this, "editing message");
  auto& conn = *conn_;
  return store_sql::in_transaction(conn, [&]() -> Result<EditOutcome> {
    auto found = HARBEK_TRY(find_message(conn, channel_id, msg_id));
    if (!found || found->deleted) {
      return EditOutcome::NotFound;
    }
    if (found->sender != editor) {
      return EditOutcome::NotSender;
    }
    return execute(conn, kEdit, channel_id, found->idx, ct, sig, edited_at_ms).map([](std::int64_t) {
      return EditOutcome::Edited;
    });
  });
}

Result<DeleteOutcome> store::Messages::delete_message(std::uint64_t channel_id, const Id16& msg_id, std::uint32_t actor,
                                                      bool may_moderate, std::uint64_t deleted_at_ms) {
  const Call call(*this, "deleting message");
  auto& conn = *conn_;
  return store_sql::in_transaction(conn, [&]() -> Result<DeleteOutcome> {
    auto found = HARBEK_TRY(find_message(conn, channel_id, msg_id));
    if (!found) {
      return DeleteOutcome{DeleteOutcome::NotFound{}};
    }
    // Checked before permission, so a repeated delete gives this answer whoever asks, and the
    // first `deleted_at` and `deleted_by` stay.
    if (found->deleted) {
      return DeleteOutcome{DeleteOutcome::AlreadyDeleted{found->sender}};
    }
    if (!may_moderate && actor != found->sender) {
      return DeleteOutcome{DeleteOutcome::NotAllowed{}};
    }
    // Message ids are the client's choice, so another channel may hold the same one: the cascade takes
    // the ids this row names and touches only rows of this channel linked to this message.
    DeleteOutcome::Deleted deleted;
    deleted.sender = found->sender;
    for (const auto& id : decode_attach_ids(found->attach_ids)) {
      auto gone = HARBEK_TRY(execute(conn, kDeleteOwnAttachment, id, channel_id, msg_id));
      // Nothing removed means this message does not own the attachment, or the id was listed
      // twice. Its shares and clips are then left alone, and it is not reported.
      if (gone == 0) {
        continue;
      }
      HARBEK_TRY(execute(conn, kDeleteShares, id));
      HARBEK_TRY(execute(conn, kDeleteClip, id, channel_id));
      deleted.attachments.push_back(id);
    }
    HARBEK_TRY(execute(conn, kDeleteFetches, msg_id, channel_id));
    const sqlite::Bytes empty;
    // `read_msg_into` rejects a signature that is not 64 bytes, so the emptied row still needs one
    // of full length.
    const Sig zero_sig{};
    HARBEK_TRY(execute(conn, kTombstone, channel_id, found->idx, empty, zero_sig, deleted_at_ms, actor));
    auto unpinned = execute(conn, kUnpin, channel_id, msg_id);
    if (!unpinned) {
      return tl::unexpected(std::move(unpinned.error()));
    }
    // Lets the caller know whether the channel's pins changed as well.
    deleted.unpinned = *unpinned > 0;
    return DeleteOutcome{std::move(deleted)};
  });
}

// Counts rows, so deleted messages are included until trimming or pruning removes them.
Result<std::uint64_t> store::Messages::message_count(std::uint64_t channel_id) {
  const Call call(*this, "reading message count");
  return integer(*conn_, kCount, channel_id).map([](std::int64_t n) { return static_cast<std::uint64_t>(n); });
}

// Applies two independent age limits, each switched off by 0: one in days for every channel and
// one in seconds for direct messages. A direct message goes at whichever limit is shorter: with 30
// days and 86400 seconds it lasts one day. The result is the number of messages removed, without
// pins.
Result<std::uint64_t> store::Messages::prune_older_than(std::uint64_t now_ms) {
  const std::uint64_t days = store_.retention_days();
  const std::uint64_t dm_ttl = store_.dm_ttl_s();
  const Call call(*this, "pruning old messages");
  auto& conn = *conn_;
  std::uint64_t removed = 0;
  if (days != 0) {
    // 30 days make 2,592,000,000 ms. The comparison is strict, so a message sent exactly at the
    // cutoff stays.
    const std::uint64_t cutoff = saturating_sub(now_ms, saturating_mul(days, kMsPerDay));
    auto n = HARBEK_TRY(execute(conn, kPruneAll, sqlite::clamp_to_i64(cutoff)));
    removed += static_cast<std::uint64_t>(n);
  }
  if (dm_ttl != 0) {
    const std::uint64_t cutoff = saturating_sub(now_ms, saturating_mul(dm_ttl, 1000));
    // Runs after the general pass and meets only rows that pass left, so no message is counted
    // twice.
    auto n = HARBEK_TRY(execute(conn, kPruneDm, sqlite::clamp_to_i64(cutoff)));
    removed += static_cast<std::uint64_t>(n);
  }
  // The scan over all pins is needed only if messages went, since nothing else here can orphan
  // one.
  if (removed != 0) {
    HARBEK_TRY(execute(conn, kOrphanPins));
  }
  return removed;
}

Result<std::vector<core::MsgFields>> store::Messages::pinned_messages(std::uint64_t channel_id) {
  const Call call(*this, "reading pinned messages");
  auto st = HARBEK_TRY(conn_->prepare(kPinned));
  return st.bind(1, channel_id).all(read_msg);
}

// Pinning and unpinning can both be repeated: unpinning a message that is not pinned still answers
// `Unpinned`. A missing or deleted message answers `NotFound` in both directions.
Result<PinOutcome> store::Messages::set_pin(std::uint64_t channel_id, const Id16& msg_id, std::uint32_t by, bool pin,
                                            std::uint64_t at_ms) {
  const Call call(*this, "setting pin");
  auto& conn = *conn_;
  return store_sql::in_transaction(conn, [&]() -> Result<PinOutcome> {
    auto found = HARBEK_TRY(find_message(conn, channel_id, msg_id));
    if (!found || found->deleted) {
      return PinOutcome::NotFound;
    }
    if (!pin) {
      return execute(conn, kUnpin, channel_id, msg_id).map([](std::int64_t) { return PinOutcome::Unpinned; });
    }
    auto pinned = integer(conn, kIsPinned, channel_id, msg_id);
    if (!pinned) {
      return tl::unexpected(std::move(pinned.error()));
    }
    // A message already pinned stays pinned as it was, whatever the count.
    if (*pinned == 0) {
      auto live = HARBEK_TRY(integer(conn, kLivePins, channel_id));
      // The new pin is not in the count yet, so reaching the maximum already refuses it.
      if (static_cast<std::uint64_t>(live) >= kMaxPinsPerChannel) {
        return PinOutcome::LimitReached;
      }
    }
    return execute(conn, kPin, channel_id, msg_id, by, at_ms).map([](std::int64_t) { return PinOutcome::Pinned; });
  });
}

store::Messages Store::messages() { return store::Messages(*this); }

}  // namespace harbek::server
