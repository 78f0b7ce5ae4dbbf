#include "store/store.h"

#include <algorithm>
#include <system_error>

#include "store/queries.h"
#include "store/sqlite.h"

namespace harbek::server {

namespace {

// The store's own mutex serialises every use of the connection, so SQLite's is not needed.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

constexpr int kBusyTimeoutMs = 5000;

}  // namespace

Store::Store(std::unique_ptr<sqlite::Connection> conn, std::uint64_t messages_per_channel)
    : conn_(std::move(conn)), messages_per_channel_(messages_per_channel) {}

Store::~Store() = default;

Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& path, std::uint64_t messages_per_channel) {
  if (auto r = sqlite::check_library_version(); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return tl::unexpected(Error(ec.message()).context("creating " + parent.string()));
    }
  }
  auto conn = sqlite::Connection::open(path.string(), kOpenFlags);
  if (!conn) {
    return tl::unexpected(std::move(conn.error()).context("opening " + path.string()));
  }
  return prepare(std::move(*conn), messages_per_channel);
}

Result<std::shared_ptr<Store>> Store::in_memory(std::uint64_t messages_per_channel) {
  if (auto r = sqlite::check_library_version(); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  auto conn = sqlite::Connection::open(":memory:", kOpenFlags);
  if (!conn) {
    return tl::unexpected(std::move(conn.error()).context("opening an in-memory database"));
  }
  return prepare(std::move(*conn), messages_per_channel);
}

Result<std::shared_ptr<Store>> Store::prepare(std::unique_ptr<sqlite::Connection> conn,
                                              std::uint64_t messages_per_channel) {
  // The busy timeout goes first: switching to WAL needs a lock, and without the timeout a second
  // process opening the file at the same moment would fail at once instead of waiting.
  if (sqlite3_busy_timeout(conn->handle(), kBusyTimeoutMs) != SQLITE_OK) {
    return tl::unexpected(conn->error());
  }
  for (const char* pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
    if (auto r = conn->exec(pragma); !r) {
      return tl::unexpected(std::move(r.error()));
    }
  }
  auto store = std::shared_ptr<Store>(new Store(std::move(conn), messages_per_channel));
  if (auto r = store->migrate(); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return store;
}

Result<std::int64_t> Store::schema_version() {
  std::lock_guard lock(conn_mutex_);
  return store_sql::user_version(*conn_);
}

}  // namespace harbek::server
