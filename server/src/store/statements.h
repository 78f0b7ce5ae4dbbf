#pragma once

// Prepare, bind and run in one call, and the small result helpers every store file uses.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "store/sqlite.h"

namespace harbek::server::store_sql {

// Runs `sql` with `args` bound as ?1, ?2, ... and answers how many rows it changed.
template <class... Args>
Result<std::uint64_t> execute(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  auto st = HARBEK_TRY(conn.prepare(sql));
  HARBEK_TRY(st.bind_all(args...).run());
  return static_cast<std::uint64_t>(conn.changes());
}

// A write whose count nobody needs.
inline Result<void> done(Result<std::uint64_t> changed) {
  if (!changed) {
    return tl::unexpected(std::move(changed.error()));
  }
  return {};
}

template <class... Args>
Result<void> run(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  return done(execute(conn, sql, args...));
}

// The first row of `sql` read with `read`, or an empty optional.
template <class F, class... Args>
auto query_one(sqlite::Connection& conn, std::string_view sql, F&& read, const Args&... args)
    -> decltype(std::declval<sqlite::Statement&>().first(read)) {
  auto st = HARBEK_TRY(conn.prepare(sql));
  return st.bind_all(args...).first(std::forward<F>(read));
}

// Every row of `sql`, each read with `read`.
template <class F, class... Args>
auto query_all(sqlite::Connection& conn, std::string_view sql, F&& read, const Args&... args)
    -> decltype(std::declval<sqlite::Statement&>().all(read)) {
  auto st = HARBEK_TRY(conn.prepare(sql));
  return st.bind_all(args...).all(std::forward<F>(read));
}

// The integer in the first column of the first row (COUNT, MAX, a sum); 0 when there is no row.
template <class... Args>
Result<std::int64_t> integer(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  auto v = HARBEK_TRY(query_one(
      conn, sql, [](const sqlite::Statement& row) { return row.int64(0); }, args...));
  return v.value_or(0);
}

// The number a `SELECT count(*)` answers.
template <class... Args>
Result<std::uint64_t> count(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  return integer(conn, sql, args...).map([](std::int64_t n) { return static_cast<std::uint64_t>(n); });
}

// Writes one field of one row when a value is given; a missing value writes nothing.
template <class T, class Id>
Result<void> set_if_given(sqlite::Connection& conn, std::string_view sql, const std::optional<T>& value, const Id& id) {
  if (!value) {
    return {};
  }
  return run(conn, sql, *value, id);
}

// Runs `body` inside one transaction; a failed body (or commit) rolls back and answers its error.
template <class F>
auto in_transaction(sqlite::Connection& conn, F&& body) -> decltype(body()) {
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(conn));
  auto result = body();
  if (!result) {
    return result;
  }
  HARBEK_TRY(tx.commit());
  return result;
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

inline Result<std::uint64_t> read_u64(const sqlite::Statement& row, int column) { return as_u64(row.int64(column)); }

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

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Digits with one optional leading "+"; anything else, or a value past 2^64 - 1, is no number.
inline std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) {
      return std::nullopt;
    }
    v = v * 10 + d;
  }
  return v;
}

}  // namespace harbek::server::store_sql
