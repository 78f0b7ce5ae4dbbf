/*
 * Creates, finds, lists and deletes direct-message channels in SQLite. A DM is one row in
 * channels, one in dm and one in dm_member for each member, so creation, deletion and the removal
 * of a member each run in a transaction to keep the three tables in step. New ids come from
 * claim_dm_channel_id, which keeps the last one given in a meta entry and so must run in the same
 * transaction as the inserts that use the id. Reads answer members in ascending user id.
 */
#include <limits>
#include <string>

#include "store/queries.h"
#include "store/sqlite.h"
#include "store/statements.h"
#include "store/dm.h"

namespace harbek::server {

namespace {

using store_sql::execute;
using store_sql::integer;

constexpr std::string_view kLastDmKey = "last_dm_channel_id";
constexpr std::string_view kNextChannelId = "SELECT COALESCE(MAX(id), 0) + 1 FROM channels";
constexpr std::string_view kInsertChannel =
    "INSERT INTO channels (id, kind, name, parent, position, epoch, created_by, created_at) "
    "VALUES (?1, 2, '', 0, 0, 1, ?2, ?3)";
constexpr std::string_view kInsertDm = "INSERT INTO dm (channel_id, created_at) VALUES (?1, ?2)";
// A user id given twice to create_dm makes one row, since the second insert hits the conflict and
// does nothing.
constexpr std::string_view kInsertMember =
    "INSERT INTO dm_member (channel_id, user_id, joined_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (channel_id, user_id) DO NOTHING";
constexpr std::string_view kIsDm = "SELECT 1 FROM dm WHERE channel_id = ?1";
constexpr std::string_view kMembers = "SELECT user_id FROM dm_member WHERE channel_id = ?1 ORDER BY user_id";
constexpr std::string_view kMemberCount = "SELECT COUNT(*) FROM dm_member WHERE channel_id = ?1";
// The count of 2 leaves out larger groups that hold both users: a DM of 1, 2 and 3 never answers
// for the pair 1 and 2. If the pair shares several DMs, the earliest created wins, then the lowest
// id.
constexpr std::string_view kForPair =
    "SELECT mine.channel_id FROM dm_member mine "
    "JOIN dm_member other ON other.channel_id = mine.channel_id AND other.user_id = ?2 "
    "JOIN dm d ON d.channel_id = mine.channel_id "
    "WHERE mine.user_id = ?1 AND (SELECT COUNT(*) FROM dm_member c WHERE c.channel_id = mine.channel_id) = 2 "
    "ORDER BY d.created_at, d.channel_id LIMIT 1";
constexpr std::string_view kListForUser =
    "SELECT d.channel_id, d.created_at, m.user_id FROM dm d JOIN dm_member m ON m.channel_id = d.channel_id "
    "WHERE d.channel_id IN (SELECT channel_id FROM dm_member WHERE user_id = ?1) "
    "ORDER BY d.created_at, d.channel_id, m.user_id";
constexpr std::string_view kCountForUser = "SELECT COUNT(*) FROM dm_member WHERE user_id = ?1";
constexpr std::string_view kRemoveMember = "DELETE FROM dm_member WHERE channel_id = ?1 AND user_id = ?2";

// An optional sign, then decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  // Accumulated negative, since the negative range is one larger.
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const int d = c - '0';
    // Tests before the step that v * 10 - d stays in range; division truncates toward zero, which
    // makes the bound exact. With v at -922337203685477580, a digit 8 passes and gives exactly
    // min, while for 9 the bound is -922337203685477579 and the text is refused.
    if (v < (min + d) / 10) {
      return std::nullopt;
    }
    v = v * 10 - d;
  }
  if (!negative) {
    // The text was 9223372036854775808, one past the largest positive value, and negating min
    // would overflow.
    if (v == min) {
      return std::nullopt;
    }
    v = -v;
  }
  return v;
}

Result<std::vector<std::uint32_t>> members_of(sqlite::Connection& conn, std::uint64_t channel_id) {
  auto st = HARBEK_TRY(conn.prepare(kMembers));
  return st.bind(1, channel_id).all([](const sqlite::Statement& row) { return row.user_id(0); });
}

}  // namespace

namespace store_sql {

// Takes the larger of one past the highest channel id and one past the last DM id given, so
// deleting the newest DM does not free its id. With 5 the highest id left and 7 stored, next is 6
// and candidate 8, so 8 is given and stored. A missing or unparsable entry leaves candidate at 1,
// and next decides. A stored maximum is kept as it is, because adding one would overflow.
Result<std::uint64_t> claim_dm_channel_id(sqlite::Connection& conn) {
  auto next = HARBEK_TRY(integer(conn, kNextChannelId));
  auto last = HARBEK_TRY(meta_get(conn, kLastDmKey));
  std::int64_t candidate = 1;
  if (last) {
    if (auto v = parse_i64(*last)) {
      candidate = *v == std::numeric_limits<std::int64_t>::max() ? *v : *v + 1;
    }
  }
  const std::int64_t id = std::max(next, candidate);
  HARBEK_TRY(meta_set(conn, kLastDmKey, std::to_string(id)));
  return static_cast<std::uint64_t>(id);
}

Result<std::optional<std::uint64_t>> dm_for_pair(sqlite::Connection& conn, std::uint32_t user_a,
                                                 std::uint32_t user_b) {
  auto st = HARBEK_TRY(conn.prepare(kForPair));
  return st.bind_all(user_a, user_b).first([](const sqlite::Statement& row) {
    return row.int64(0).map([](std::int64_t v) { return static_cast<std::uint64_t>(v); });
  });
}

}  // namespace store_sql

Result<std::uint64_t> store::Dm::create_dm(std::uint32_t created_by, std::span<const std::uint32_t> members,
                                           std::uint64_t now_ms) {
  const Call call(*this, "creating dm");
  auto& conn = *conn_;
  // The claim and the inserts share one transaction, so a failed insert leaves neither a
  // half-built DM nor a moved last-id entry.
  return store_sql::in_transaction(conn, [&]() -> Result<std::uint64_t> {
    auto claimed = HARBEK_TRY(store_sql::claim_dm_channel_id(conn));
    const std::uint64_t id = claimed;
    HARBEK_TRY(execute(conn, kInsertChannel, id, created_by, now_ms));
    HARBEK_TRY(execute(conn, kInsertDm, id, now_ms));
    for (std::uint32_t member : members) {
      HARBEK_TRY(execute(conn, kInsertMember, id, member, now_ms));
    }
    return id;
  });
}

Result<std::optional<std::vector<std::uint32_t>>> store::Dm::dm_members(std::uint64_t channel_id) {
  const Call call(*this, "reading dm members");
  auto is_dm = HARBEK_TRY(integer(*conn_, kIsDm, channel_id));
  // The query yields 1 or no row, so 0 here stands for no row.
  if (is_dm == 0) {
    return std::optional<std::vector<std::uint32_t>>();
  }
  // A DM without members gives a present but empty list, which callers can tell from the none of a
  // channel that is not a DM.
  return members_of(*conn_, channel_id).map([](std::vector<std::uint32_t> m) {
    return std::optional<std::vector<std::uint32_t>>(std::move(m));
  });
}

Result<std::optional<std::uint64_t>> store::Dm::dm_for_pair(std::uint32_t user_a, std::uint32_t user_b) {
  const Call call(*this, "reading dm for pair");
  return store_sql::dm_for_pair(*conn_, user_a, user_b);
}

Result<std::vector<DmRow>> store::Dm::list_dms_for_user(std::uint32_t user_id) {
  struct Row {
    std::uint64_t channel_id;
    std::uint64_t created_at;
    std::uint32_t member;
  };
  const Call call(*this, "listing dms for user");
  auto st = HARBEK_TRY(conn_->prepare(kListForUser));
  auto rows = HARBEK_TRY(st.bind(1, user_id).all([](const sqlite::Statement& row) -> Result<Row> {
    auto channel = row.int64(0);
    auto created_at = row.int64(1);
    auto member = row.user_id(2);
    if (auto e = store_sql::first_error(channel, created_at, member)) {
      return tl::unexpected(std::move(*e));
    }
    return Row{static_cast<std::uint64_t>(*channel), static_cast<std::uint64_t>(*created_at), *member};
  }));
  std::vector<DmRow> out;
  for (const auto& r : rows) {
    // Grouping by comparing with the last entry works only because kListForUser orders by channel
    // before member, which keeps a channel's rows adjacent. Rows (4, user 1), (4, user 2), (6,
    // user 1) become two entries, with members {1, 2} and {1}.
    if (out.empty() || out.back().channel_id != r.channel_id) {
      out.push_back(DmRow{r.channel_id, r.created_at, {}});
    }
    out.back().members.push_back(r.member);
  }
  return out;
}

Result<std::uint64_t> store::Dm::count_dms_for_user(std::uint32_t user_id) {
  const Call call(*this, "counting dms for user");
  return integer(*conn_, kCountForUser, user_id).map([](std::int64_t n) { return static_cast<std::uint64_t>(n); });
}

Result<std::vector<std::uint32_t>> store::Dm::remove_dm_member(std::uint64_t channel_id, std::uint32_t user_id) {
  const Call call(*this, "removing dm member");
  auto& conn = *conn_;
  // Deleting the member, counting the rest and deleting an emptied channel must be one step, or a
  // failure between them could leave a DM nobody belongs to. Removing a user who is not a member
  // deletes nothing, and the answer is then the unchanged list while members remain.
  return store_sql::in_transaction(conn, [&]() -> Result<std::vector<std::uint32_t>> {
    HARBEK_TRY(execute(conn, kRemoveMember, channel_id, user_id));
    auto count = HARBEK_TRY(integer(conn, kMemberCount, channel_id));
    if (count > 0) {
      return members_of(conn, channel_id);
    }
    return store_sql::delete_dm_rows(conn, channel_id).map([] { return std::vector<std::uint32_t>{}; });
  });
}

Result<void> store::Dm::delete_dm(std::uint64_t channel_id) {
  const Call call(*this, "deleting dm");
  return store_sql::in_transaction(*conn_, [&] { return store_sql::delete_dm_rows(*conn_, channel_id); });
}

store::Dm Store::dm() { return store::Dm(*this); }

}  // namespace harbek::server
