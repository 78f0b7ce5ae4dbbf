#pragma once

// Small statement runners for the message, direct-message, attachment, invite and moderation methods,
// and the steps they share with other families on a connection the caller already holds.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "error.h"
#include "store/sqlite.h"

namespace harbek::server::store_sql {

// Runs one statement to its end and answers the rows it changed.
template <class... Args>
Result<std::int64_t> change(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  auto st = conn.prepare(sql);
  if (!st) {
    return tl::unexpected(std::move(st.error()));
  }
  if (auto r = st->bind_all(args...).run(); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return conn.changes();
}

// The integer in the first column of the first row; 0 when there is no row.
template <class... Args>
Result<std::int64_t> integer(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  auto st = conn.prepare(sql);
  if (!st) {
    return tl::unexpected(std::move(st.error()));
  }
  auto v = st->bind_all(args...).first([](const sqlite::Statement& row) { return row.int64(0); });
  if (!v) {
    return tl::unexpected(std::move(v.error()));
  }
  return v->value_or(0);
}

// Runs `body` between BEGIN DEFERRED and COMMIT; a failed body (or commit) rolls back and answers its error.
template <class F>
auto in_transaction(sqlite::Connection& conn, F&& body) -> decltype(body()) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) {
    return tl::unexpected(std::move(tx.error()));
  }
  auto result = body();
  if (!result) {
    return result;
  }
  if (auto r = tx->commit(); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return result;
}

// The first error among several column reads of one row, if any.
template <class... R>
std::optional<Error> first_error(const R&... reads) {
  std::optional<Error> e;
  ((e || reads ? void() : void(e = reads.error())), ...);
  return e;
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Trims a channel to the newest `cap` messages below and at `newest_idx`, pins of removed messages first.
// Answers whether a pin went. Every way a message enters a channel (local or relayed) ends with this.
Result<bool> trim_channel(sqlite::Connection& conn, std::uint64_t channel_id, std::int64_t newest_idx,
                          std::uint64_t cap);

}  // namespace harbek::server::store_sql
