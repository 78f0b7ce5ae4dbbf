#pragma once

// Shared pieces of the user, channel, role, permission and key-row methods: the row readers other store
// files reuse, and small wrappers that prepare, bind and run one statement on a held connection.

#include <optional>
#include <string_view>
#include <utility>

#include "error.h"
#include "store/rows_people.h"
#include "store/sqlite.h"

namespace harbek::server::people_sql {

// The ten columns every users reader selects, in the order `read_user` maps them.
inline constexpr std::string_view kUserColumns =
    "id, ed25519, x25519, display_name, nickname, voice_name, voice_name_set_at, role, created_at, last_seen";

Result<UserRecord> read_user(const sqlite::Statement& row);
Result<ChannelRecord> read_channel(const sqlite::Statement& row);
Result<RoleRecord> read_role(const sqlite::Statement& row);
Result<KeyRow> read_key_row(const sqlite::Statement& row);

template <class... Args>
Result<void> run(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  auto st = conn.prepare(sql);
  if (!st) {
    return tl::unexpected(std::move(st.error()));
  }
  return st->bind_all(args...).run();
}

template <class F, class... Args>
auto first(sqlite::Connection& conn, std::string_view sql, F&& read, const Args&... args)
    -> decltype(std::declval<sqlite::Statement&>().first(read)) {
  auto st = conn.prepare(sql);
  if (!st) {
    return tl::unexpected(std::move(st.error()));
  }
  return st->bind_all(args...).first(std::forward<F>(read));
}

template <class F, class... Args>
auto all(sqlite::Connection& conn, std::string_view sql, F&& read, const Args&... args)
    -> decltype(std::declval<sqlite::Statement&>().all(read)) {
  auto st = conn.prepare(sql);
  if (!st) {
    return tl::unexpected(std::move(st.error()));
  }
  return st->bind_all(args...).all(std::forward<F>(read));
}

// Writes one field of one row when a value is given; a missing value writes nothing.
template <class T, class Id>
Result<void> set_if_given(sqlite::Connection& conn, std::string_view sql, const std::optional<T>& value, const Id& id) {
  if (!value) {
    return {};
  }
  return run(conn, sql, *value, id);
}

// A single integer that the query always yields (COUNT, MAX, a sum).
template <class... Args>
Result<std::int64_t> scalar(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  auto v = first(
      conn, sql, [](const sqlite::Statement& row) { return row.int64(0); }, args...);
  if (!v) {
    return tl::unexpected(std::move(v.error()));
  }
  if (!*v) {
    return fail("a query that always yields a row yielded none");
  }
  return **v;
}

// The error of the first failed read among several, or null when all succeeded.
template <class... R>
const Error* first_error(const R&... results) {
  const Error* found = nullptr;
  ((found == nullptr && !results ? (found = &results.error(), 0) : 0), ...);
  return found;
}

inline Result<std::uint64_t> read_u64(const sqlite::Statement& row, int column) {
  return row.int64(column).map([](std::int64_t v) { return static_cast<std::uint64_t>(v); });
}

}  // namespace harbek::server::people_sql
