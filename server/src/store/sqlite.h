#pragma once

// A thin owning layer over SQLite's C interface: one connection, statements prepared once per connection
// and cached by their text, transactions that roll back unless committed, and column reads that refuse a
// stored value of the wrong type instead of coercing it the way SQLite's getters do.

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "error.h"
#include "store/fixed_width.h"

namespace harbek::server::sqlite {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// The oldest library with everything the schema and the queries use (upserts, RETURNING, DROP COLUMN).
inline constexpr int kMinimumVersionNumber = 3035000;

// Fails with a readable sentence when the linked SQLite is older than the oldest we support.
Result<void> check_library_version();

// Client-supplied unsigned numbers above the signed maximum would compare as negative once bound; clamp
// them first where a comparison follows.
inline std::int64_t clamp_to_i64(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > max ? max : v);
}

class Connection;

// A prepared statement borrowed from the connection's cache (or, when the cached one is already in use,
// prepared for this use alone). Dropping it resets the statement and clears its bindings.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter ?index (1-based). A failed bind is reported by the next step().
  // Unsigned 64-bit values are stored as their signed bit pattern.
  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, std::uint64_t v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, std::int32_t v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, std::uint32_t v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::span<const std::uint8_t> bytes);
  Statement& bind(int index, const Bytes& bytes) { return bind(index, std::span<const std::uint8_t>(bytes)); }
  Statement& bind(int index, const Key32& bytes) { return bind(index, std::span<const std::uint8_t>(bytes)); }
  Statement& bind(int index, std::nullopt_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, std::nullopt);
  }

  // Binds ?1, ?2, ... in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances to the next row: true with a row to read, false when the statement is done.
  Result<bool> step();
  // Runs the statement to its end, ignoring any rows.
  Result<void> run();

  // Steps once and reads that row with `read` (a function of the statement returning a Result), or
  // answers an empty optional when there is no row.
  template <class F>
  auto first(F&& read) -> Result<std::optional<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Statement&>::value_type;
    auto row = HARBEK_TRY(step());
    if (!row) {
      return std::optional<T>();
    }
    auto value = read(std::as_const(*this));
    if (!value) {
      return tl::unexpected(in_call(std::move(value.error())));
    }
    return std::optional<T>(std::move(*value));
  }

  // Reads every row with `read`; one bad row fails the whole list.
  template <class F>
  auto all(F&& read) -> Result<std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
    std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type> out;
    while (true) {
      auto row = HARBEK_TRY(step());
      if (!row) {
        return out;
      }
      auto value = read(std::as_const(*this));
      if (!value) {
        return tl::unexpected(in_call(std::move(value.error())));
      }
      out.push_back(std::move(*value));
    }
  }

  // Strict reads of the current row, by position. A stored type other than the one asked for fails;
  // NULL is accepted only by the optional readers.
  Result<std::int64_t> int64(int column) const { return int64_of(value(column), column); }
  Result<std::string> text(int column) const;
  Result<Bytes> blob(int column) const;
  // A key, id, nonce or signature column of exactly N bytes; any other width fails as `fixed_bytes` says.
  template <std::size_t N, class... WrongWidth>
  Result<std::array<std::uint8_t, N>> fixed_bytes(int column, WrongWidth... wrong_width) const {
    auto b = HARBEK_TRY(blob_view(column));
    return server::fixed_bytes<N>(b, wrong_width...);
  }
  // A user id: fails for a stored integer outside 0 to 2^32-1 rather than reading another user's id.
  Result<std::uint32_t> user_id(int column) const;
  Result<std::optional<std::int64_t>> optional_int64(int column) const {
    sqlite3_value* v = value(column);
    if (type_of(v) == SQLITE_NULL) {
      return std::optional<std::int64_t>();
    }
    return int64_of(v, column);
  }
  Result<std::optional<std::string>> optional_text(int column) const;
  // For free text another writer may have stored as it came: bytes that are not UTF-8 read as U+FFFD, so
  // one such row does not make the rows around it unreadable.
  Result<std::optional<std::string>> optional_text_lossy(int column) const;
  Result<std::optional<Bytes>> optional_blob(int column) const;
  // The same checks as blob(), answering SQLite's own bytes, valid until the row changes: for a reader
  // that copies them straight into place.
  Result<std::span<const std::uint8_t>> blob_view(int column) const { return blob_of(value(column), column); }
  Result<std::optional<std::span<const std::uint8_t>>> optional_blob_view(int column) const {
    sqlite3_value* v = value(column);
    if (type_of(v) == SQLITE_NULL) {
      return std::optional<std::span<const std::uint8_t>>();
    }
    return blob_of(v, column);
  }

 private:
  friend class Connection;
  Statement(const Connection& conn, sqlite3_stmt* stmt, bool* busy_flag);

  Error error() const;
  Error in_call(Error e) const;
  Result<void> expect_type(int column, int wanted) const;
  bool is_null(int column) const { return type_of(value(column)) == SQLITE_NULL; }
  Error type_error(int column, int wanted) const;

  // The hot reads go through the column's value, one call into SQLite per column rather than one per
  // question asked of it (a page of rows makes thousands). SQLite calls that value unprotected: reading
  // it is sound only because a connection is used by one thread at a time. Null when out of range.
  sqlite3_value* value(int column) const {
    return column >= 0 && column < sqlite3_column_count(stmt_) ? sqlite3_column_value(stmt_, column) : nullptr;
  }
  static int type_of(sqlite3_value* v) { return v != nullptr ? sqlite3_value_type(v) : -1; }
  Result<std::int64_t> int64_of(sqlite3_value* v, int column) const {
    if (type_of(v) != SQLITE_INTEGER) {
      return tl::unexpected(type_error(column, SQLITE_INTEGER));
    }
    return sqlite3_value_int64(v);
  }
  Result<std::span<const std::uint8_t>> blob_of(sqlite3_value* v, int column) const {
    if (type_of(v) != SQLITE_BLOB) {
      return tl::unexpected(type_error(column, SQLITE_BLOB));
    }
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
    const auto n = static_cast<std::size_t>(sqlite3_value_bytes(v));
    if (p == nullptr && n > 0) {
      return tl::unexpected(error());
    }
    return std::span<const std::uint8_t>(p, p == nullptr ? 0 : n);
  }

  void note_bind(int rc);

  const Connection* conn_;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  // Set while a cached statement is lent out; null for a statement prepared for one use.
  bool* busy_flag_;
  int bind_rc_ = SQLITE_OK;
};

class Connection {
 public:
  // Opens with SQLite's open flags; the error carries SQLite's own message.
  static Result<std::unique_ptr<Connection>> open(const std::string& path, int flags);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }

  // Runs a batch of statements (comments included) as one text.
  Result<void> exec(std::string_view sql);
  // A statement for this text, prepared on first use and kept for the life of the connection.
  Result<Statement> prepare(std::string_view sql);

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  Error error() const;

  // The phrase of the store call running now (null outside one): failures on this connection carry it.
  void set_call_phrase(const char* phrase) { call_phrase_ = phrase; }
  const char* call_phrase() const { return call_phrase_; }
  // Adds the running call's phrase to an error.
  Error in_call(Error e) const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* db_;
  const char* call_phrase_ = nullptr;
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
};

// A transaction that rolls back when dropped uncommitted. Begun while another is open on the connection,
// it is a savepoint inside it, so a store call keeps its own all-or-nothing inside a caller's transaction.
class Transaction {
 public:
  // BEGIN IMMEDIATE: the write lock is taken now, waiting up to the busy timeout. A deferred transaction
  // that reads and then writes cannot wait for another connection's writer (SQLite refuses the upgrade
  // at once with "database is locked"), and the store's transactions all write.
  static Result<Transaction> begin(Connection& conn);

  Transaction(Transaction&& other) noexcept : conn_(other.conn_), savepoint_(other.savepoint_) {
    other.conn_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  Transaction(Connection& conn, bool savepoint) : conn_(&conn), savepoint_(savepoint) {}

  Connection* conn_;
  // Opened inside a transaction already running: a savepoint, released or rolled back to alone.
  bool savepoint_;
};

}  // namespace harbek::server::sqlite
