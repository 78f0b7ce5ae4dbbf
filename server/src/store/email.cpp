/*
 * Stores one mail address row per user and the single-use tokens tied to users, and decides
 * whether a token may be spent. Tokens are looked up by the hash the caller passes, and a NULL
 * used_at marks one as unspent. Spending or invalidating sets used_at and keeps the row, which is
 * how a later claim can answer Used instead of Unknown. claim_email_token is the step that
 * decides, reading and marking inside one transaction; email_token_holder only looks.
 */
#include <algorithm>
#include <ostream>

#include "store/statements.h"
#include "store/sqlite.h"
#include "store/email.h"

namespace harbek::server {

namespace {

using store_sql::as_u64;
using store_sql::done;
using store_sql::execute;
using store_sql::first_error;
using store_sql::query_one;

// read_email takes these columns by position, so a change of order here must be made there too.
// The trailing space lets callers append their WHERE clause.
constexpr std::string_view kEmailColumns =
    "SELECT user_id, address, address_hash, hint, verified_at, created_at FROM user_email ";

Result<EmailRow> read_email(const sqlite::Statement& row) {
  EmailRow out;
  auto user = row.user_id(0);
  auto address = row.optional_text(1);
  auto hash = row.blob(2);
  auto hint = row.text(3);
  auto verified = row.optional_int64(4);
  auto created = as_u64(row.int64(5));
  // Each column read can fail on its own, so all six are checked here before any of them is
  // dereferenced below.
  if (auto e = first_error(user, address, hash, hint, verified, created)) {
    return tl::unexpected(std::move(*e));
  }
  // The copy below writes as many bytes as the blob has, so a longer one would run past the array
  // and a shorter one would leave zeros at its end.
  if (hash->size() != out.address_hash.size()) {
    return fail("a user_email row has an address_hash that is not 32 bytes");
  }
  out.user_id = *user;
  out.address = std::move(*address);
  std::copy(hash->begin(), hash->end(), out.address_hash.begin());
  out.hint = std::move(*hint);
  if (*verified) {
    out.verified_at = static_cast<std::uint64_t>(**verified);
  }
  out.created_at = *created;
  return out;
}

struct TokenState {
  std::uint32_t user_id;
  std::int64_t expires_at;
  bool used;
  std::string kind;
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const ClaimOutcome& outcome) {
  switch (outcome.kind) {
    case ClaimOutcome::Kind::Claimed:
      return out << "Claimed(" << outcome.user_id << ")";
    case ClaimOutcome::Kind::Used:
      return out << "Used";
    case ClaimOutcome::Kind::Expired:
      return out << "Expired";
    case ClaimOutcome::Kind::Unknown:
      break;
  }
  // Unknown leaves the switch to end here, so a value outside the enum also prints as Unknown.
  return out << "Unknown";
}

Result<std::optional<EmailRow>> store::Email::user_email(std::uint32_t user_id) {
  const Call call(*this, "reading user email");
  return query_one(*conn_, std::string(kEmailColumns) + "WHERE user_id = ?1", read_email, user_id);
}

Result<std::optional<EmailRow>> store::Email::user_email_by_hash(const std::array<std::uint8_t, 32>& address_hash) {
  const Call call(*this, "reading user email by hash");
  return query_one(*conn_, std::string(kEmailColumns) + "WHERE address_hash = ?1", read_email, address_hash);
}

Result<void> store::Email::put_user_email(std::uint32_t user_id, const std::optional<std::string>& address,
                                          const std::array<std::uint8_t, 32>& address_hash, std::string_view hint,
                                          std::uint64_t now_ms) {
  const Call call(*this, "putting user email");
  // A user's second write replaces the row in place, created_at included, so that column tells
  // when the current address was put, not when the user first had one.
  return done(execute(*conn_,
                      "INSERT INTO user_email (user_id, address, address_hash, hint, verified_at, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, NULL, ?5) ON CONFLICT (user_id) DO UPDATE SET "
                      "address = excluded.address, address_hash = excluded.address_hash, hint = excluded.hint, "
                      "verified_at = NULL, created_at = excluded.created_at",
                      user_id, address, address_hash, hint, now_ms));
}

Result<void> store::Email::set_email_verified(std::uint32_t user_id, std::uint64_t now_ms) {
  const Call call(*this, "setting email verified");
  // The changed-row count is dropped by done, so a user without a mail row gets success with
  // nothing written.
  return done(execute(*conn_, "UPDATE user_email SET verified_at = ?2 WHERE user_id = ?1", user_id, now_ms));
}

Result<void> store::Email::create_email_token(const std::array<std::uint8_t, 32>& token_hash, std::uint32_t user_id,
                                              std::string_view kind, std::uint64_t expires_at_ms,
                                              std::uint64_t now_ms) {
  const Call call(*this, "creating email token");
  // A far-off expiry must not wrap into a negative time that reads as long dead.
  return done(execute(*conn_,
                      "INSERT INTO email_token (token_hash, user_id, kind, expires_at, used_at, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, NULL, ?5)",
                      token_hash, user_id, kind, sqlite::clamp_to_i64(expires_at_ms), now_ms));
}

Result<ClaimOutcome> store::Email::claim_email_token(const std::array<std::uint8_t, 32>& token_hash,
                                                     std::string_view kind, std::uint64_t now_ms) {
  const std::int64_t at = sqlite::clamp_to_i64(now_ms);
  const Call call(*this, "claiming email token");
  // The read and the update share this transaction, so the state tested is the state that gets
  // marked. The Unknown, Used and Expired answers return without a commit, having written nothing.
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  auto token = query_one(
      *conn_, "SELECT user_id, expires_at, used_at, kind FROM email_token WHERE token_hash = ?1",
      [](const sqlite::Statement& row) -> Result<TokenState> {
        auto user = row.user_id(0);
        auto expires = row.int64(1);
        auto used = row.optional_int64(2);
        auto stored_kind = row.text(3);
        if (auto e = first_error(user, expires, used, stored_kind)) {
          return tl::unexpected(std::move(*e));
        }
        return TokenState{*user, *expires, used->has_value(), std::move(*stored_kind)};
      },
      token_hash);
  // Two layers are told apart: an error means the query failed, while a result holding no token
  // means no row has this hash.
  if (!token) {
    return tl::unexpected(std::move(token.error()));
  }
  // The order of these tests is part of the answer: a spent token of the other kind is Unknown, a
  // spent and dead one is Used.
  if (!*token || (*token)->kind != kind) {
    return ClaimOutcome{ClaimOutcome::Kind::Unknown, 0};
  }
  if ((*token)->used) {
    return ClaimOutcome{ClaimOutcome::Kind::Used, 0};
  }
  // A token is dead from its expiry millisecond on: with expires_at 1000, a claim at 999 succeeds
  // and one at 1000 is Expired. email_token_holder draws the same line with its greater-than test.
  if ((*token)->expires_at <= at) {
    return ClaimOutcome{ClaimOutcome::Kind::Expired, 0};
  }
  auto spent =
      execute(*conn_, "UPDATE email_token SET used_at = ?2 WHERE token_hash = ?1 AND used_at IS NULL", token_hash, at);
  if (!spent) {
    return tl::unexpected(std::move(spent.error()));
  }
  // Claimed is answered only after the commit succeeds; a failed commit returns its error, so no
  // caller acts on a token that was not durably spent.
  HARBEK_TRY(tx.commit());
  return ClaimOutcome{ClaimOutcome::Kind::Claimed, (*token)->user_id};
}

// Applies the tests of claim_email_token in SQL, so an unknown, spent, expired or other-kind token
// all give the same empty answer. Nothing is reserved: the token can be spent before the caller
// claims it, so the claim's own outcome must still be checked.
Result<std::optional<std::uint32_t>> store::Email::email_token_holder(const std::array<std::uint8_t, 32>& token_hash,
                                                                      std::string_view kind, std::uint64_t now_ms) {
  const Call call(*this, "reading email token holder");
  return query_one(
      *conn_,
      "SELECT user_id FROM email_token "
      "WHERE token_hash = ?1 AND kind = ?2 AND used_at IS NULL AND expires_at > ?3",
      [](const sqlite::Statement& row) { return row.user_id(0); }, token_hash, kind, sqlite::clamp_to_i64(now_ms));
}

Result<std::uint64_t> store::Email::email_token_count(std::uint32_t user_id, std::string_view kind) {
  const Call call(*this, "reading email token count");
  // Counts spent and expired tokens as well as live ones.
  return store_sql::count(*conn_, "SELECT count(*) FROM email_token WHERE user_id = ?1 AND kind = ?2", user_id, kind);
}

Result<std::uint64_t> store::Email::invalidate_email_tokens(std::uint32_t user_id, std::string_view kind,
                                                            std::uint64_t now_ms) {
  const Call call(*this, "invalidating email tokens");
  // Tokens already spent keep their first used_at and are not counted, but expired unspent ones
  // are marked and counted. Because a claim tests used before expiry, a token that expired at 1000
  // and is invalidated at 2000 answers Used from then on, not Expired.
  return execute(*conn_, "UPDATE email_token SET used_at = ?3 WHERE user_id = ?1 AND kind = ?2 AND used_at IS NULL",
                 user_id, kind, now_ms);
}

store::Email Store::email() { return store::Email(*this); }

}  // namespace harbek::server
