/*
 * Stores invites in one SQLite table and decides whether an invite may still be used. Creation
 * goes through one shared insert, and reads that return whole invites share one column list and
 * one row mapper. An invite is live while it is not revoked, its expiry is later than the given
 * time and its uses are below its maximum. That rule is written out separately in the listing,
 * spending and admin queries, so a change to it must be made in each. Spending reads and writes
 * inside a single transaction, which lets it name the reason for a refusal.
 */
#include <string>

#include "store/sqlite.h"
#include "store/statements.h"
#include "store/invites.h"

namespace harbek::server {

namespace {

using store_sql::execute;
using store_sql::integer;

// A new invite starts with no uses and no revocation; both are literals here, so the seven bound
// values skip those two columns.
constexpr std::string_view kInsert =
    "INSERT INTO invite (created_by, label, token_hash, created_at, expires_at, max_uses, uses, revoked_at, "
    "grants_admin) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, NULL, ?7)";
// `read_invite` picks columns by position, so this order and its indexes must change together. The
// macro lets the queries below join it to their own clauses at compile time.
#define HARBEK_INVITE_COLUMNS \
  "SELECT token_hash, id, created_by, label, created_at, expires_at, max_uses, uses, revoked_at, grants_admin FROM invite"
constexpr std::string_view kById = HARBEK_INVITE_COLUMNS " WHERE id = ?1";
constexpr std::string_view kByHash = HARBEK_INVITE_COLUMNS " WHERE token_hash = ?1";
constexpr std::string_view kAll = HARBEK_INVITE_COLUMNS " ORDER BY id DESC";
// Live invites win the places, newest first; the answer keeps the newest-first order of the whole list.
constexpr std::string_view kListed = "SELECT * FROM (" HARBEK_INVITE_COLUMNS
                                     " ORDER BY (revoked_at IS NULL AND expires_at > ?1 AND uses < max_uses) DESC, "
                                     "id DESC LIMIT ?2) ORDER BY id DESC";
#undef HARBEK_INVITE_COLUMNS
// Only the columns that decide a spend, in the order the lambda in `spend_invite` reads them.
constexpr std::string_view kSpendRead = "SELECT expires_at, max_uses, uses, revoked_at FROM invite WHERE id = ?1";
// The guard repeats the checks made in `spend_invite`, so the count cannot pass `max_uses` even if
// this statement is run by itself.
constexpr std::string_view kSpend =
    "UPDATE invite SET uses = uses + 1 WHERE id = ?1 AND revoked_at IS NULL AND expires_at > ?2 AND uses < max_uses";
constexpr std::string_view kRevoke = "UPDATE invite SET revoked_at = ?1 WHERE id = ?2 AND revoked_at IS NULL";
constexpr std::string_view kLiveAdmin =
    "SELECT COUNT(*) FROM invite WHERE grants_admin = 1 AND revoked_at IS NULL AND expires_at > ?1 "
    "AND uses < max_uses";

// The hash is read first: a row without a whole one is unusable whatever else it holds.
Result<InviteRow> read_invite(const sqlite::Statement& row) {
  auto hash = HARBEK_TRY(row.fixed_bytes<32>(
      0, [](std::size_t, std::size_t) { return std::string("an invite row has a token hash that is not 32 bytes"); }));
  auto id = row.int64(1);
  auto created_by = row.user_id(2);
  auto label = row.text(3);
  auto created_at = row.int64(4);
  auto expires_at = row.int64(5);
  auto max_uses = row.int64(6);
  auto uses = row.int64(7);
  auto revoked_at = row.optional_int64(8);
  auto grants_admin = row.int64(9);
  // The remaining columns are checked together before any is dereferenced. A null `revoked_at` is
  // a valid value, not an error, hence the second dereference further down.
  if (auto e = store_sql::first_error(id, created_by, label, created_at, expires_at, max_uses, uses, revoked_at,
                                      grants_admin)) {
    return tl::unexpected(std::move(*e));
  }
  InviteRow out;
  out.id = *id;
  out.created_by = *created_by;
  out.label = std::move(*label);
  out.token_hash = hash;
  out.created_at = static_cast<std::uint64_t>(*created_at);
  out.expires_at = static_cast<std::uint64_t>(*expires_at);
  out.max_uses = static_cast<std::uint64_t>(*max_uses);
  out.uses = static_cast<std::uint64_t>(*uses);
  if (*revoked_at) {
    out.revoked_at = static_cast<std::uint64_t>(**revoked_at);
  }
  out.grants_admin = *grants_admin != 0;
  return out;
}

Result<std::int64_t> insert_invite(sqlite::Connection& conn, std::uint32_t created_by, std::string_view label,
                                   const std::array<std::uint8_t, 32>& token_hash, std::uint64_t created_at,
                                   std::uint64_t expires_at, std::uint64_t max_uses, bool grants_admin) {
  if (auto r = execute(conn, kInsert, created_by, label, token_hash, created_at, expires_at, max_uses, grants_admin);
      !r) {
    return tl::unexpected(std::move(r.error()));
  }
  // SQLite keeps this value per connection, so it must be read before another insert runs on
  // `conn`.
  return conn.last_insert_rowid();
}

}  // namespace

Result<std::int64_t> store::Invites::create_invite(std::uint32_t created_by, std::string_view label,
                                                   const std::array<std::uint8_t, 32>& token_hash,
                                                   std::uint64_t created_at_ms, std::uint64_t expires_at_ms,
                                                   std::uint64_t max_uses) {
  const Call call(*this, "creating invite");
  return insert_invite(*conn_, created_by, label, token_hash, created_at_ms, expires_at_ms, max_uses, false);
}

Result<std::int64_t> store::Invites::create_admin_invite(std::uint32_t created_by, std::string_view label,
                                                         const std::array<std::uint8_t, 32>& token_hash,
                                                         std::uint64_t created_at_ms, std::uint64_t expires_at_ms,
                                                         std::uint64_t max_uses) {
  const Call call(*this, "creating admin invite");
  return insert_invite(*conn_, created_by, label, token_hash, created_at_ms, expires_at_ms, max_uses, true);
}

// The result has two layers: an error when the read fails, and an empty optional when no invite
// has the id.
Result<std::optional<InviteRow>> store::Invites::invite_by_id(std::int64_t id) {
  const Call call(*this, "reading invite by id");
  auto st = HARBEK_TRY(conn_->prepare(kById));
  return st.bind(1, id).first(read_invite);
}

Result<std::optional<InviteRow>> store::Invites::invite_by_token_hash(const std::array<std::uint8_t, 32>& token_hash) {
  const Call call(*this, "reading invite by token hash");
  auto st = HARBEK_TRY(conn_->prepare(kByHash));
  return st.bind(1, token_hash).first(read_invite);
}

Result<std::vector<InviteRow>> store::Invites::list_invites() {
  const Call call(*this, "listing invites");
  auto st = HARBEK_TRY(conn_->prepare(kAll));
  return st.all(read_invite);
}

// The inner query picks which rows fit the limit and the outer one restores id order. With id 5
// revoked, 4 live, 3 used up and 2 live, a limit of 3 picks 4, 2 and 5, and the answer is 5, 4, 2.
Result<std::vector<InviteRow>> store::Invites::newest_invites(std::uint64_t now_ms, std::size_t limit) {
  const Call call(*this, "listing invites");
  auto st = HARBEK_TRY(conn_->prepare(kListed));
  return st.bind(1, sqlite::clamp_to_i64(now_ms)).bind(2, static_cast<std::uint64_t>(limit)).all(read_invite);
}

// Refusals are ordinary outcomes, not errors. When several apply, the first check wins: an invite
// both revoked and expired answers `Revoked`.
Result<SpendOutcome> store::Invites::spend_invite(std::int64_t id, std::uint64_t now_ms) {
  struct Gate {
    std::int64_t expires_at;
    std::int64_t max_uses;
    std::int64_t uses;
    bool revoked;
  };
  // Signed comparisons, as in the guarded write; a time past the signed range is clamped, not wrapped.
  const std::int64_t at = sqlite::clamp_to_i64(now_ms);
  const Call call(*this, "spending invite");
  auto& conn = *conn_;
  // Outcomes settled before the write have written nothing: committing them equals rolling back.
  return store_sql::in_transaction(conn, [&]() -> Result<SpendOutcome> {
    // Declared outside the block so that it outlives the statement, which is destroyed before the
    // update runs.
    Result<std::optional<Gate>> gate = std::optional<Gate>();
    {
      auto st = HARBEK_TRY(conn.prepare(kSpendRead));
      gate = st.bind(1, id).first([](const sqlite::Statement& row) -> Result<Gate> {
        auto expires_at = row.int64(0);
        auto max_uses = row.int64(1);
        auto uses = row.int64(2);
        auto revoked_at = row.optional_int64(3);
        if (auto e = store_sql::first_error(expires_at, max_uses, uses, revoked_at)) {
          return tl::unexpected(std::move(*e));
        }
        return Gate{*expires_at, *max_uses, *uses, revoked_at->has_value()};
      });
    }
    if (!gate) {
      return tl::unexpected(std::move(gate.error()));
    }
    // The outer result held no error, so an empty optional here means that no row has this id.
    if (!*gate) {
      return SpendOutcome::NoSuchInvite;
    }
    if ((*gate)->revoked) {
      return SpendOutcome::Revoked;
    }
    // The expiry moment itself counts as expired, matching `expires_at > ?2` in the update.
    if ((*gate)->expires_at <= at) {
      return SpendOutcome::Expired;
    }
    // With `max_uses` 3 and `uses` 2 the spend goes through and leaves 3; the next call stops
    // here. A `max_uses` of 0 is used up from the start.
    if ((*gate)->uses >= (*gate)->max_uses) {
      return SpendOutcome::UsedUp;
    }
    return execute(conn, kSpend, id, at).map([](std::int64_t n) {
      return n == 1 ? SpendOutcome::Spent : SpendOutcome::UsedUp;
    });
  });
}

// True only when this call did the revoking. An unknown id and an already revoked invite both give
// false, and the first revocation time is kept. Expired or used up invites can still be revoked.
Result<bool> store::Invites::revoke_invite(std::int64_t id, std::uint64_t now_ms) {
  const Call call(*this, "revoking invite");
  return execute(*conn_, kRevoke, now_ms, id).map([](std::int64_t n) { return n > 0; });
}

Result<bool> store::Invites::has_live_admin_invite(std::uint64_t now_ms) {
  const Call call(*this, "checking for a live admin invite");
  return integer(*conn_, kLiveAdmin, sqlite::clamp_to_i64(now_ms)).map([](std::int64_t n) { return n > 0; });
}

// The constructor of `Invites` is private and `Store` is its friend, so callers obtain the object
// here.
store::Invites Store::invites() { return store::Invites(*this); }

}  // namespace harbek::server
