#pragma once

// Prepare-bind-run in one call, for the account, e-mail, backup, profile and erasure methods.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "error.h"
#include "store/sqlite.h"

namespace harbek::server::account_sql {

// Runs `sql` with `args` bound as ?1, ?2, ... and answers how many rows it changed.
template <class... Args>
Result<std::uint64_t> execute(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  auto st = conn.prepare(sql);
  if (!st) {
    return tl::unexpected(std::move(st.error()));
  }
  if (auto r = st->bind_all(args...).run(); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return static_cast<std::uint64_t>(conn.changes());
}

// The first row of `sql` read with `read`, or an empty optional.
template <class F, class... Args>
auto query_one(sqlite::Connection& conn, std::string_view sql, F&& read, const Args&... args)
    -> decltype(std::declval<sqlite::Statement&>().first(read)) {
  auto st = conn.prepare(sql);
  if (!st) {
    return tl::unexpected(std::move(st.error()));
  }
  return st->bind_all(args...).first(read);
}

// Every row of `sql`, each read with `read`.
template <class F, class... Args>
auto query_all(sqlite::Connection& conn, std::string_view sql, F&& read, const Args&... args)
    -> decltype(std::declval<sqlite::Statement&>().all(read)) {
  auto st = conn.prepare(sql);
  if (!st) {
    return tl::unexpected(std::move(st.error()));
  }
  return st->bind_all(args...).all(read);
}

// The number a `SELECT count(*)` answers.
template <class... Args>
Result<std::uint64_t> count(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  auto n = query_one(
      conn, sql, [](const sqlite::Statement& row) { return row.int64(0); }, args...);
  if (!n) {
    return tl::unexpected(std::move(n.error()));
  }
  return static_cast<std::uint64_t>(n->value_or(0));
}

// The first failure among the column reads of one row, if any.
template <class... Reads>
std::optional<Error> first_error(const Reads&... reads) {
  std::optional<Error> out;
  ((out || reads ? void() : void(out = reads.error())), ...);
  return out;
}

// A stored time or other unsigned value, kept as its signed bit pattern.
inline Result<std::uint64_t> as_u64(Result<std::int64_t> v) {
  if (!v) {
    return tl::unexpected(std::move(v.error()));
  }
  return static_cast<std::uint64_t>(*v);
}

// Whether a lookup found a row.
inline Result<bool> exists(Result<std::optional<std::int64_t>> found) {
  if (!found) {
    return tl::unexpected(std::move(found.error()));
  }
  return found->has_value();
}

// Whether a write changed any row.
inline Result<bool> changed_any(Result<std::uint64_t> changed) {
  if (!changed) {
    return tl::unexpected(std::move(changed.error()));
  }
  return *changed > 0;
}

// A write whose count nobody needs.
inline Result<void> done(Result<std::uint64_t> changed) {
  if (!changed) {
    return tl::unexpected(std::move(changed.error()));
  }
  return {};
}

}  // namespace harbek::server::account_sql
