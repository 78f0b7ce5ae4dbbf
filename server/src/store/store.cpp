#include "store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "store/family.h"
#include "store/migrations.h"
#include "config/files.h"
#include "store/queries.h"
#include "store/sqlite.h"

namespace harbek::server {

namespace {

// The store has one caller at a time (see `Store::Call`), so SQLite's own mutex is not needed.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

constexpr int kBusyTimeoutMs = 5000;

// SQLite creates a database with the umask's mode and gives its -wal and -shm files the main file's, so the
// main file is made 0600 before SQLite sees it. Files left readable by an earlier run are tightened.
Result<void> create_private_database(const std::filesystem::path& path) {
  if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path file = path;
    file += suffix;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
      continue;
    }
    if (auto tightened = files::tighten_mode(file); !tightened) {
      return tightened;
    }
  }
  return {};
}

}  // namespace

Store::Store(std::unique_ptr<sqlite::Connection> conn, std::uint64_t messages_per_channel)
    : conn_(std::move(conn)), messages_per_channel_(messages_per_channel) {}

Store::~Store() = default;

store::Family::Family(Store& store) : store_(store), conn_(store.conn_.get()) {}

Store::Call::Call(const store::Family& family, const char* phrase) : Call(family.store_, phrase) {}

Store::Call::Call(Store& store, const char* phrase) : store_(store), outer_phrase_(nullptr), outermost_(false) {
  const std::thread::id me = std::this_thread::get_id();
  std::thread::id holder;
  outermost_ = store_.owner_.compare_exchange_strong(holder, me, std::memory_order_acquire);
  if (!outermost_ && holder != me) {
    // Two threads in one connection would interleave their statements and transactions.
    std::fputs("the store was entered from two threads at once\n", stderr);
    std::abort();
  }
  outer_phrase_ = store_.conn_->call_phrase();
  store_.conn_->set_call_phrase(phrase);
}

Store::Call::~Call() {
  store_.conn_->set_call_phrase(outer_phrase_);
  if (outermost_) {
    store_.owner_.store(std::thread::id(), std::memory_order_release);
  }
}

Result<void> Store::run_transaction(void* body, bool (*run_body)(void*)) {
  const Call call(*this, "running a transaction");
  auto tx = HARBEK_TRY(sqlite::Transaction::begin(*conn_));
  if (!run_body(body)) {
    return {};
  }
  return tx.commit();
}

Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& path, std::uint64_t messages_per_channel) {
  HARBEK_TRY(sqlite::check_library_version());
  HARBEK_TRY(files::create_private_dirs(path.parent_path()));
  HARBEK_TRY(create_private_database(path), "opening " + path.string());
  auto conn = HARBEK_TRY(sqlite::Connection::open(path.string(), kOpenFlags), "opening " + path.string());
  return prepare(std::move(conn), messages_per_channel);
}

Result<std::shared_ptr<Store>> Store::in_memory(std::uint64_t messages_per_channel) {
  HARBEK_TRY(sqlite::check_library_version());
  auto conn = HARBEK_TRY(sqlite::Connection::open(":memory:", kOpenFlags), "opening an in-memory database");
  return prepare(std::move(conn), messages_per_channel);
}

Result<std::shared_ptr<Store>> Store::prepare(std::unique_ptr<sqlite::Connection> conn,
                                              std::uint64_t messages_per_channel) {
  // The busy timeout goes first: switching to WAL needs a lock, and without the timeout a second
  // process opening the file at the same moment would fail at once instead of waiting.
  if (sqlite3_busy_timeout(conn->handle(), kBusyTimeoutMs) != SQLITE_OK) {
    return tl::unexpected(conn->error());
  }
  // Refused before the pragmas: switching a rollback-journal file to WAL writes to it.
  HARBEK_TRY(known_schema_version(*conn));
  for (const char* pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
    HARBEK_TRY(conn->exec(pragma));
  }
  auto store = std::shared_ptr<Store>(new Store(std::move(conn), messages_per_channel));
  // SQLite reports each row a statement changes, so no writer of channel rows has to remember to say so.
  sqlite3_update_hook(
      store->conn_->handle(),
      [](void* self, int, const char*, const char* table, sqlite3_int64) {
        const std::string_view name(table);
        if (name == "channels" || name == "dm_member") {
          static_cast<Store*>(self)->channel_rows_generation_.fetch_add(1, std::memory_order_acq_rel);
        }
      },
      store.get());
  HARBEK_TRY(store->migrate());
  return store;
}

Result<std::int64_t> Store::schema_version() {
  const Call call(*this, "reading schema version");
  return store_sql::user_version(*conn_);
}

}  // namespace harbek::server
