/*
 * Runs SQL through SQLite's C interface and turns its result codes into Results.
 * `Connection::prepare` lends out a `Statement`, whose parameters are bound first, then stepped,
 * then read column by column; dropping it hands a cached statement back for the next caller. Bind
 * failures are held until the step, and errors from running SQL pass through
 * `Connection::in_call`, which adds the phrase of the running store call. `Transaction` brackets
 * several statements and undoes them unless `commit` succeeds. Every `Statement` must be gone
 * before its `Connection`.
 */
#include "store/sqlite.h"
#include "ids.h"

#include "utf8.h"

#include <cassert>
#include <utility>

namespace harbek::server::sqlite {

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// A non-null pointer for empty texts and blobs: SQLite stores NULL when given a null pointer.
const char kEmpty[1] = {0};

// "column 2 (user_id)", for errors about what a column holds.
std::string column_label(sqlite3_stmt* stmt, int column) {
  // SQLite can answer a null name when it runs out of memory.
  const char* name = sqlite3_column_name(stmt, column);
  return "column " + std::to_string(column) + " (" + (name != nullptr ? name : "?") + ")";
}

// The bytes of a text column as SQLite holds them, valid until the row changes.
Result<std::string_view> stored_text(sqlite3_stmt* stmt, sqlite3* db, int column) {
  // The text is fetched before its length because fetching may convert the value to UTF-8, and the
  // length must be that of the converted bytes.
  const unsigned char* p = sqlite3_column_text(stmt, column);
  const int n = sqlite3_column_bytes(stmt, column);
  if (p == nullptr && n > 0) {
    return fail(sqlite3_errmsg(db));
  }
  if (p == nullptr) {
    return std::string_view();
  }
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

}  // namespace

// SQLite numbers its versions as major * 1000000 + minor * 1000 + patch, so 3.34.1 is 3034001 and
// is refused. The number comes from the library in use at run time, not from the header.
Result<void> check_library_version() {
  if (sqlite3_libversion_number() < kMinimumVersionNumber) {
    return fail(std::string("the sqlite library is version ") + sqlite3_libversion() + "; 3.35.0 or later is needed");
  }
  return {};
}

Statement::Statement(const Connection& conn, sqlite3_stmt* stmt, bool* busy_flag)
    : conn_(&conn), db_(conn.handle()), stmt_(stmt), busy_flag_(busy_flag) {}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), db_(other.db_), stmt_(other.stmt_), busy_flag_(other.busy_flag_), bind_rc_(other.bind_rc_) {
  // With `stmt_` null the moved-from object's destructor does nothing, so the statement is
  // returned or finalized once.
  other.stmt_ = nullptr;
  other.busy_flag_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) {
    return;
  }
  // A cached statement is reset before it is marked free, so the next borrower finds no open
  // cursor and no old bindings. The result of the reset is ignored: it only repeats a failure that
  // `step` has already reported.
  if (busy_flag_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *busy_flag_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

// `sqlite3_errmsg` describes the latest call on the connection, so this has to run before any
// other SQLite call.
Error Statement::error() const { return conn_->in_call(Error(sqlite3_errmsg(db_))); }

Error Statement::in_call(Error e) const { return conn_->in_call(std::move(e)); }

// Keeps the first failure: if ?1 fails and ?2 succeeds, the step still reports ?1. The code is not
// cleared afterwards, so this `Statement` cannot be stepped at all.
void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) {
    bind_rc_ = rc;
  }
}

Statement& Statement::bind(int index, std::int64_t v) {
  note_bind(sqlite3_bind_int64(stmt_, index, v));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  const char* data = text.empty() ? kEmpty : text.data();
  // `SQLITE_TRANSIENT` makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the step.
  note_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> bytes) {
  const void* data = bytes.empty() ? static_cast<const void*>(kEmpty) : bytes.data();
  note_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Result<bool> Statement::step() {
  // Without this check a parameter whose bind failed would run as NULL. The message is made from
  // the saved code because later binds may have replaced the connection's own message.
  if (bind_rc_ != SQLITE_OK) {
    return tl::unexpected(in_call(Error(sqlite3_errstr(bind_rc_))));
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  Error e = error();
  // A failed step leaves the statement needing a reset before its next use; the destructor does that.
  return tl::unexpected(std::move(e));
}

Result<void> Statement::run() {
  while (true) {
    auto r = HARBEK_TRY(step());
    if (!r) {
      return {};
    }
  }
}

// A column out of range has type -1, which equals no SQLite type, so it fails here too and
// `type_error` words it as a range error.
Result<void> Statement::expect_type(int column, int wanted) const {
  if (type_of(value(column)) == wanted) {
    return {};
  }
  return tl::unexpected(type_error(column, wanted));
}

Error Statement::type_error(int column, int wanted) const {
  if (column < 0 || column >= sqlite3_column_count(stmt_)) {
    return Error("column index " + std::to_string(column) + " is out of range");
  }
  const int stored = sqlite3_column_type(stmt_, column);
  return Error(column_label(stmt_, column) + " holds " + type_name(stored) + " where " + type_name(wanted) +
               " was expected");
}

Result<std::string> Statement::text(int column) const {
  // The type is checked first because `sqlite3_column_text` converts: a stored integer 5 would
  // otherwise read as "5".
  HARBEK_TRY(expect_type(column, SQLITE_TEXT));
  const std::string_view stored = HARBEK_TRY(stored_text(stmt_, db_, column));
  // SQLite hands back text as it was stored; anything not UTF-8 is refused rather than passed on.
  if (!core::utf8::valid(stored)) {
    return fail("column " + std::to_string(column) + " holds text that is not utf-8");
  }
  return std::string(stored);
}

Result<Bytes> Statement::blob(int column) const {
  return blob_view(column).map([](std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); });
}

Result<std::uint32_t> Statement::user_id(int column) const {
  auto v = HARBEK_TRY(int64(column));
  // Negative values are refused before the cast, which would turn -1 into 18446744073709551615.
  const auto id = v < 0 ? std::nullopt : core::stored_user_id(static_cast<std::uint64_t>(v));
  if (!id) {
    return fail(column_label(stmt_, column) + " holds " + std::to_string(v) + ", which is not a user id");
  }
  return *id;
}

// NULL gives an empty optional, but a number or blob still fails: only bad UTF-8 is tolerated.
Result<std::optional<std::string>> Statement::optional_text_lossy(int column) const {
  if (is_null(column)) {
    return std::optional<std::string>();
  }
  HARBEK_TRY(expect_type(column, SQLITE_TEXT));
  const std::string_view stored = HARBEK_TRY(stored_text(stmt_, db_, column));
  return std::optional<std::string>(core::utf8::lossy(stored));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (is_null(column)) {
    return std::optional<std::string>();
  }
  return text(column).map([](std::string v) { return std::optional<std::string>(std::move(v)); });
}

Result<std::optional<Bytes>> Statement::optional_blob(int column) const {
  if (is_null(column)) {
    return std::optional<Bytes>();
  }
  return blob(column).map([](Bytes v) { return std::optional<Bytes>(std::move(v)); });
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // message is copied before the close frees it; without a handle, closing null does nothing.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

// Cached statements are finalized only here, since returning one merely resets it.
Connection::~Connection() {
  for (auto& [text, cached] : cache_) {
    // Every statement lent out must be returned before its connection goes.
    assert(!cached.busy);
    sqlite3_finalize(cached.stmt);
  }
  cache_.clear();
  sqlite3_close_v2(db_);
}

Error Connection::error() const { return in_call(Error(sqlite3_errmsg(db_))); }

Error Connection::in_call(Error e) const {
  if (call_phrase_ != nullptr) {
    e.context(call_phrase_);
  }
  return e;
}

// SQLite stops at the first statement that fails, and those before it keep their effect unless a
// transaction encloses them. The copy supplies the terminating zero that `sqlite3_exec` needs and
// a view may lack.
Result<void> Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string m = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return tl::unexpected(in_call(Error(std::move(m))));
  }
  return {};
}

// Lends the cached statement if it is free, prepares a private one if it is busy, and otherwise
// prepares and caches a new one. The text is the key, so two spellings of one query are cached
// separately.
Result<Statement> Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return Statement(*this, it->second.stmt, &it->second.busy);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int flags = it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return tl::unexpected(error());
  }
  // SQLite reports success with a null statement for text that holds only whitespace or comments.
  if (stmt == nullptr) {
    return tl::unexpected(in_call(Error("empty statement")));
  }
  // Anything after the first statement would be silently ignored: a text for prepare() holds one.
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  // "SELECT 1;" passes, while "SELECT 1; SELECT 2" leaves " SELECT 2" and is refused. A comment
  // after the semicolon is refused as well.
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(stmt);
    return tl::unexpected(in_call(Error("more than one statement in one prepared text")));
  }
  if (it != cache_.end()) {
    // The cached one is in use further up the stack: this use gets its own.
    return Statement(*this, stmt, nullptr);
  }
  // The entry starts busy because it is lent out at once. The pointer to its flag stays valid as
  // the cache grows, since `std::unordered_map` does not move its elements when it rehashes.
  auto [pos, inserted] = cache_.emplace(std::string(sql), Cached{stmt, true});
  assert(inserted);
  return Statement(*this, pos->second.stmt, &pos->second.busy);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Result<Transaction> Transaction::begin(Connection& conn) {
  // Autocommit is off exactly while a transaction is open. Deeper levels can all use the name
  // `nested` because SQLite resolves it to the most recent savepoint.
  const bool nested = sqlite3_get_autocommit(conn.handle()) == 0;
  HARBEK_TRY(conn.exec(nested ? "SAVEPOINT nested" : "BEGIN IMMEDIATE"));
  return Transaction(conn, nested);
}

Transaction::~Transaction() {
  if (conn_ == nullptr) {
    return;
  }
  if (savepoint_) {
    // `ROLLBACK TO` undoes the changes but leaves the savepoint open; `RELEASE` then removes it,
    // and the outer transaction carries on.
    sqlite3_exec(conn_->handle(), "ROLLBACK TO nested; RELEASE nested", nullptr, nullptr, nullptr);
  } else if (sqlite3_get_autocommit(conn_->handle()) == 0) {
    // SQLite rolls back by itself after some errors, such as a full disk. Autocommit is then on
    // again and there is nothing left to undo.
    sqlite3_exec(conn_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Result<void> Transaction::commit() {
  assert(conn_ != nullptr);
  auto r = conn_->exec(savepoint_ ? "RELEASE nested" : "COMMIT");
  // After a failed commit `conn_` stays set, so the destructor still rolls back. A released
  // savepoint becomes lasting only when the outermost transaction commits.
  if (r) {
    conn_ = nullptr;
  }
  return r;
}

}  // namespace harbek::server::sqlite
