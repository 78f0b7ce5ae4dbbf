#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "store/migrations.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "temp_dir.h"

namespace harbek::server {

// Reaches the connection of a store, for checks that no method offers.
struct StoreTestAccess {
  static sqlite::Connection& conn(Store& store) { return *store.conn_; }
};

namespace testing_support {

// One store per racing thread, each its own connection to one file: a store has one caller at a time,
// so races between writers are races between connections, decided inside SQLite.
inline std::vector<std::shared_ptr<Store>> connections(const std::filesystem::path& db, std::size_t n) {
  std::vector<std::shared_ptr<Store>> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto opened = Store::open(db, 5000);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().report());
    out.push_back(opened ? *opened : nullptr);
  }
  return out;
}

inline std::unique_ptr<sqlite::Connection> raw_open(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().report());
  return conn ? std::move(*conn) : nullptr;
}

// A database as an older build left it: the first `version` steps applied, in WAL mode.
inline std::unique_ptr<sqlite::Connection> build_at_version(const std::filesystem::path& path, int version) {
  auto conn = raw_open(path);
  EXPECT_TRUE(conn->exec("PRAGMA journal_mode = WAL"));
  for (int i = 0; i < version; ++i) {
    auto r = conn->exec(migrations()[static_cast<std::size_t>(i)].sql);
    EXPECT_TRUE(r) << migrations()[static_cast<std::size_t>(i)].name << ": " << (r ? "" : r.error().report());
  }
  EXPECT_TRUE(conn->exec("PRAGMA user_version = " + std::to_string(version)));
  return conn;
}

// A database with every migration applied, made once in this process and closed, for tests to copy: migrating
// a file from nothing is most of a small test's time under the sanitizers. Made without the store, so it logs
// nothing into whichever test's capture is the first to need it; removed by the process that made it.
class MigratedDatabase {
 public:
  MigratedDatabase()
      : owner_(::getpid()),
        dir_(std::filesystem::temp_directory_path() / ("harbek-migrated-" + std::to_string(owner_))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    build_at_version(path(), static_cast<int>(migrations().size()));
  }
  ~MigratedDatabase() {
    if (::getpid() == owner_) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  MigratedDatabase(const MigratedDatabase&) = delete;
  MigratedDatabase& operator=(const MigratedDatabase&) = delete;

  std::filesystem::path path() const { return dir_ / "harbek.db"; }

 private:
  pid_t owner_;
  std::filesystem::path dir_;
};

// A store at `db`, where nothing is yet, as Store::open would leave it there: a copy of the migrated database.
inline Result<std::shared_ptr<Store>> open_fresh_store(const std::filesystem::path& db,
                                                       std::uint64_t messages_per_channel) {
  static const MigratedDatabase migrated;
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::copy_file(migrated.path(), db, ec)) << db << ": " << ec.message();
  return Store::open(db, messages_per_channel);
}

// Every row of a query, columns joined by "|", NULL as "NULL"; a failure as one "error: ..." row.
inline std::vector<std::string> rows(sqlite::Connection& conn, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn.handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return {std::string("error: ") + sqlite3_errmsg(conn.handle())};
  }
  std::vector<std::string> out;
  int rc = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i > 0) {
        line += "|";
      }
      const auto* t = sqlite3_column_text(st, i);
      line += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out.push_back(std::move(line));
  }
  if (rc != SQLITE_DONE) {
    out.push_back(std::string("error: ") + sqlite3_errmsg(conn.handle()));
  }
  sqlite3_finalize(st);
  return out;
}

inline std::string one(sqlite::Connection& conn, const std::string& sql) {
  auto r = rows(conn, sql);
  return r.empty() ? "<none>" : r.front();
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += "\n";
  }
  return out;
}

// The virtual machine steps SQLite has run for the statements the connection keeps: the store's work, counted
// the same on any machine however busy. Read on the connection's own thread.
inline std::uint64_t vm_steps(sqlite::Connection& conn) {
  std::uint64_t steps = 0;
  for (sqlite3_stmt* st = sqlite3_next_stmt(conn.handle(), nullptr); st != nullptr;
       st = sqlite3_next_stmt(conn.handle(), st)) {
    steps += static_cast<std::uint64_t>(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 0));
  }
  return steps;
}

// A fixture with a fresh in-memory store.
class InMemoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::in_memory(100);
    ASSERT_TRUE(opened) << opened.error().report();
    store_ = *opened;
  }
  sqlite::Connection& conn() { return StoreTestAccess::conn(*store_); }

  std::shared_ptr<Store> store_;
};

}  // namespace testing_support
}  // namespace harbek::server
