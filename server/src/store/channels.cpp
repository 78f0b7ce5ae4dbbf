/*
 * Manages the rows of the channels table: listing, creation under a limit, field updates, deletion
 * with dependent data, and a per-channel view for media. Creation and updates return a
 * ChannelError, which can carry either a refusal with a readable text or a store failure; the
 * other methods return plain store results. New ids are one above the highest id present, so an id
 * can come back after a deletion. That is why delete_channel clears the tables that refer to the
 * channel in the same transaction as the channel itself.
 */
#include <string>

#include "store/people_sql.h"
#include "store/queries.h"
#include "store/channels.h"
#include "store/rows.h"

namespace harbek::server {

namespace {

// Shared by creation, update and the refusal text, so the limit enforced and the one reported stay
// equal. 99 is accepted and 100 refused.
constexpr std::uint64_t kMaxVoiceLimit = 99;

// read_channel reads these nine columns by index; change the two together.
constexpr std::string_view kChannelColumns =
    "SELECT id, kind, name, parent, position, epoch, created_by, voice_limit, slowmode_s FROM channels";

}  // namespace

namespace people_sql {

Result<ChannelRecord> read_channel(const sqlite::Statement& row) {
  auto id = read_u64(row, 0);
  auto kind = read_u64(row, 1);
  auto name = row.text(2);
  auto parent = read_u64(row, 3);
  auto position = read_u64(row, 4);
  auto epoch = read_u64(row, 5);
  auto created_by = row.user_id(6);
  auto voice_limit = read_u64(row, 7);
  auto slowmode = read_u64(row, 8);
  if (auto e = first_error(id, kind, name, parent, position, epoch, created_by, voice_limit, slowmode)) {
    return tl::unexpected(*e);
  }
  return ChannelRecord{*id, *kind, std::move(*name), *parent, *position, *epoch, *created_by, *voice_limit, *slowmode};
}

}  // namespace people_sql

std::string ChannelRefusal::text() const {
  // Each kind uses only the fields its refusal fills: the two numbers for LimitReached, as in 50
  // of 50, and the name for NameTaken. The line after the switch covers a value outside the listed
  // kinds.
  switch (kind) {
    case Kind::LimitReached:
      return "channel limit reached: " + std::to_string(channels) + " of " + std::to_string(limit);
    case Kind::NameTaken:
      return "a channel called " + name + " already exists here";
    case Kind::VoiceLimitTooHigh:
      return "a voice limit is " + std::to_string(kMaxVoiceLimit) + " at most";
  }
  return "a channel refusal this build does not know";
}

Result<std::vector<ChannelRecord>> store::Channels::list_channels() {
  // Channels under one parent come out together. The id settles equal positions, so the order is
  // the same on each call.
  static const std::string sql = std::string(kChannelColumns) + " ORDER BY parent, position, id";
  const Call call(*this, "listing channels");
  return store_sql::query_all(*conn_, sql, people_sql::read_channel);
}

Result<std::vector<std::uint64_t>> store::Channels::category_ids() {
  const Call call(*this, "listing categories");
  return store_sql::query_all(
      // A category is never a direct message's row: the thread index leaves those out of the search.
      *conn_, "SELECT id FROM channels WHERE thread IS NULL AND kind = ?1",
      [](const sqlite::Statement& row) { return store_sql::read_u64(row, 0); },
      static_cast<std::uint64_t>(ChannelKind::category));
}

Result<std::optional<ChannelRecord>> store::Channels::channel_by_id(std::uint64_t id) {
  static const std::string sql = std::string(kChannelColumns) + " WHERE id = ?1";
  const Call call(*this, "reading channel by id");
  return store_sql::query_one(*conn_, sql, people_sql::read_channel, id);
}

Result<std::uint64_t> store::Channels::channel_count() {
  const Call call(*this, "reading channel count");
  // Counts rows of every kind, direct messages included, as does the limit check in
  // create_channel_with_limit.
  return store_sql::integer(*conn_, "SELECT COUNT(*) FROM channels").map([](std::int64_t n) {
    return static_cast<std::uint64_t>(n);
  });
}

Result<std::uint64_t> store::Channels::next_channel_id() {
  const Call call(*this, "reading the next channel id");
  // With ids 1, 2 and 7 the next is 8; once 7 is deleted it is 3. An empty table gives 1. Nothing
  // is reserved: the id is taken only when a row is inserted with it.
  auto next = HARBEK_TRY(store_sql::integer(*conn_, "SELECT COALESCE(MAX(id), 0) + 1 FROM channels"));
  return static_cast<std::uint64_t>(next);
}

tl::expected<std::uint64_t, ChannelError> store::Channels::create_channel_with_limit(
    std::uint64_t kind, std::string_view name, std::uint64_t parent, std::uint64_t position, std::uint32_t created_by,
    std::uint64_t voice_limit, std::uint64_t limit, std::uint64_t now_ms) {
  // Needs no data, so it is refused before any query runs.
  if (voice_limit > kMaxVoiceLimit) {
    return refuse(ChannelRefusal{ChannelRefusal::Kind::VoiceLimitTooHigh});
  }
  const Call call(*this, "creating channel with limit");
  auto count = HARBEK_TRY(store_sql::integer(*conn_, "SELECT COUNT(*) FROM channels"));
  const auto channels = static_cast<std::uint64_t>(count);
  // The limit is the number of channels allowed, so with a limit of 50 the 50th is created and the
  // 51st refused. A limit of 0 refuses every creation.
  if (channels >= limit) {
    return refuse(ChannelRefusal{ChannelRefusal::Kind::LimitReached, channels, limit});
  }
  // A name is taken only within the same parent and kind, so two channels of different kinds may
  // share a name side by side.
  auto same = HARBEK_TRY(store_sql::integer(
      *conn_, "SELECT COUNT(*) FROM channels WHERE name = ?1 AND parent = ?2 AND kind = ?3", name, parent, kind));
  if (same > 0) {
    return refuse(ChannelRefusal{ChannelRefusal::Kind::NameTaken, 0, 0, std::string(name)});
  }
  // This call opens its own Call while the one above is still alive, so Call has to allow nesting.
  auto next = HARBEK_TRY(next_channel_id());
  const std::uint64_t id = next;
  // A new channel starts at epoch 1. The slow mode column is not listed, so it takes the table's
  // default.
  if (auto r = store_sql::run(*conn_,
                               "INSERT INTO channels (id, kind, name, parent, position, epoch, created_by, created_at, "
                               "voice_limit) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7, ?8)",
                               id, kind, name, parent, position, created_by, now_ms, voice_limit);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return id;
}

tl::expected<std::uint64_t, ChannelError> store::Channels::create_channel(std::uint64_t kind, std::string_view name,
                                                                          std::uint64_t parent, std::uint64_t position,
                                                                          std::uint32_t created_by, std::uint64_t limit,
                                                                          std::uint64_t now_ms) {
  return create_channel_with_limit(kind, name, parent, position, created_by, 0, limit, now_ms);
}

tl::expected<void, ChannelError> store::Channels::update_channel(std::uint64_t id, std::optional<std::string_view> name,
                                                                 std::optional<std::uint64_t> parent,
                                                                 std::optional<std::uint64_t> position,
                                                                 std::optional<std::uint64_t> voice_limit) {
  const Call call(*this, "updating channel");
  // Each given field is its own UPDATE, and the chain stops at the first error. For an id without
  // a row the updates match nothing, which is not reported as an error.
  auto written =
      store_sql::set_if_given(*conn_, "UPDATE channels SET name = ?1 WHERE id = ?2", name, id)
          .and_then([&] {
            return store_sql::set_if_given(*conn_, "UPDATE channels SET parent = ?1 WHERE id = ?2", parent, id);
          })
          .and_then([&] {
            return store_sql::set_if_given(*conn_, "UPDATE channels SET position = ?1 WHERE id = ?2", position, id);
          });
  if (!written) {
    return tl::unexpected(std::move(written.error()));
  }
  // Checked in turn: the fields before it are already written.
  if (voice_limit && *voice_limit > kMaxVoiceLimit) {
    return refuse(ChannelRefusal{ChannelRefusal::Kind::VoiceLimitTooHigh});
  }
  if (auto r = store_sql::set_if_given(*conn_, "UPDATE channels SET voice_limit = ?1 WHERE id = ?2", voice_limit, id);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return {};
}

Result<void> store::Channels::delete_channel(std::uint64_t id) {
  // Order matters for the events: the interests are found through the events table, so they must
  // go before the events they point to. The channel's own row goes last. A new table keyed by
  // channel needs an entry here, or its rows would attach to a later channel that gets the same
  // id.
  static constexpr std::string_view kDeletes[] = {
      "DELETE FROM messages WHERE channel_id = ?1",
      "DELETE FROM pins WHERE channel_id = ?1",
      "DELETE FROM channel_key_cache WHERE channel_id = ?1",
      "DELETE FROM channel_keys WHERE channel = ?1",
      "DELETE FROM channel_key_denied WHERE channel = ?1",
      "DELETE FROM channel_overrides WHERE channel = ?1",
      "DELETE FROM event_interests WHERE event_id IN (SELECT id FROM events WHERE channel_id = ?1)",
      "DELETE FROM events WHERE channel_id = ?1",
      "DELETE FROM channels WHERE id = ?1",
  };
  const Call call(*this, "deleting channel");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  for (std::string_view sql : kDeletes) {
    // Returning here skips the commit, so the deletes already run are not made permanent.
    if (auto r = store_sql::run(*conn_, sql, id); !r) {
      return r;
    }
  }
  // Attachment rows are kept but detached, so they can still be found and their files dealt with.
  // Doing it before the commit ties it to the deletion.
  HARBEK_TRY(store_sql::orphan_channel_attachments(*conn_, id));
  return tx.commit();
}

Result<void> store::Channels::set_channel_slowmode(std::uint64_t id, std::uint64_t seconds) {
  const Call call(*this, "setting channel slowmode");
  return store_sql::run(*conn_, "UPDATE channels SET slowmode_s = ?1 WHERE id = ?2", seconds, id);
}

Result<void> store::Channels::set_channel_epoch(std::uint64_t id, std::uint64_t epoch) {
  const Call call(*this, "setting channel epoch");
  // Stored as given, without comparing it to the current epoch, so the caller picks the number.
  // highest_channel_epoch reads this column too.
  return store_sql::run(*conn_, "UPDATE channels SET epoch = ?1 WHERE id = ?2", epoch, id);
}

Result<std::vector<ChannelMediaRow>> store::Channels::media_rows(std::uint64_t first, std::uint64_t last) {
  // Members only for a channel of the direct-message kind that is a direct message.
  static constexpr std::string_view kSql =
      "SELECT c.id, c.kind, c.epoch, m.user_id FROM channels c "
      "LEFT JOIN dm d ON d.channel_id = c.id AND c.kind = 2 "
      "LEFT JOIN dm_member m ON m.channel_id = d.channel_id "
      "WHERE c.id BETWEEN ?1 AND ?2 ORDER BY c.id, m.user_id";
  const Call call(*this, "reading the channels for media");
  // The range includes both ends. A direct message yields one row per member and other channels a
  // single row without one: a plain channel 5, and a direct message 6 with users 10 and 11, give
  // (5, none), (6, 10) and (6, 11). The kind test sits in the join condition because in the WHERE
  // clause it would drop the plain channels.
  return store_sql::query_all(
      *conn_, kSql,
      [](const sqlite::Statement& row) -> Result<ChannelMediaRow> {
        auto id = store_sql::read_u64(row, 0);
        auto kind = store_sql::read_u64(row, 1);
        auto epoch = store_sql::read_u64(row, 2);
        auto member = row.optional_int64(3);
        if (auto e = store_sql::first_error(id, kind, epoch, member)) {
          return tl::unexpected(std::move(*e));
        }
        ChannelMediaRow out{*id, *kind, *epoch, std::nullopt};
        // The column is read twice: first as an optional to detect the null of an unmatched join,
        // then through user_id, which gives the id in its own type.
        if (*member) {
          out.dm_member = HARBEK_TRY(row.user_id(3));
        }
        return out;
      },
      first, last);
}

store::Channels Store::channels() { return store::Channels(*this); }

}  // namespace harbek::server
