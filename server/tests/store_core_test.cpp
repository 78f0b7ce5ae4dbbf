/*
 * Checks how a store comes into being: through Store::open on a path, or Store::in_memory. A log
 * capture is set up before the call whose migration records a test counts, and the result is then
 * read back through the store, the file system or a separate raw connection. The schema version,
 * 44 here, is written out in several tests and in one error text, so a new migration means
 * updating them together. Files live in a TempDir, so each test starts from an empty folder.
 */
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "store_test_support.h"

namespace harbek::server {
namespace {

using testing_support::build_at_version;
using testing_support::one;
using testing_support::raw_open;
using testing_support::ScopedUmask;
using testing_support::TempDir;

TEST(StoreOpen, FreshFileRunsAllStepsInOrderAndAReopenRunsNone) {
  TempDir dir;
  const auto path = dir.path() / "a" / "b" / "harbek.db";
  {
    // The capture has to exist before the open, because the migrations log while open is running.
    log::Capture capture;
    auto store = Store::open(path, 1000);
    ASSERT_TRUE(store) << store.error().report();
    EXPECT_TRUE(std::filesystem::exists(path)) << "missing parent folders are created";
    EXPECT_EQ((*store)->schema_version().value_or(-1), 44);
    EXPECT_EQ((*store)->messages_per_channel(), 1000u);

    std::vector<std::string> versions;
    std::vector<std::string> names;
    for (const auto& r : capture.records()) {
      if (r.message == "applied a schema migration") {
        EXPECT_EQ(r.target, "harbek_server::store");
        versions.push_back(r.field("version").value_or("?"));
        names.push_back(r.field("migration").value_or("?"));
      }
    }
    // This check stops the test on a mismatch, since the loop below uses the same index for
    // versions, names and migrations().
    ASSERT_EQ(versions.size(), 44u);
    for (std::size_t i = 0; i < versions.size(); ++i) {
      // Versions count from 1 while the list counts from 0, so index 0 must report version "1" and
      // index 43 version "44".
      EXPECT_EQ(versions[i], std::to_string(i + 1));
      EXPECT_EQ(names[i], migrations()[i].name);
    }
    EXPECT_EQ(names.front(), "0001_initial");
    EXPECT_EQ(names.back(), "0044_attachments_by_channel");
  }
  // The first store and capture ended with the block above, so this is a real reopen of the file
  // and the count starts from nothing.
  log::Capture capture;
  auto again = Store::open(path, 1000);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(capture.count("applied a schema migration"), 0u);
  EXPECT_EQ((*again)->schema_version().value_or(-1), 44);
}

TEST(StoreOpen, DatabaseFilesAndNewFoldersArePrivateUnderAnyUmask) {
  auto mode_of = [](const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << " is missing";
    // Drops the file type bits and keeps the permissions: a regular file's 0100600 becomes 0600.
    return static_cast<unsigned>(st.st_mode & 0777);
  };
  // Mask 000 strips nothing and 022 strips only write access for group and others, so neither can
  // turn a default mode into 0700 or 0600. The store has to ask for those modes itself.
  for (const mode_t mask : {mode_t{000}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const ScopedUmask umask(mask);
    TempDir dir;
    const auto path = dir.path() / "data" / "harbek.db";
    {
      auto store = Store::open(path, 10);
      ASSERT_TRUE(store) << store.error().report();
      EXPECT_EQ(mode_of(path.parent_path()), 0700u);
      // SQLite normally removes the -wal and -shm files when the last connection closes, so their
      // modes are read while the store is still open.
      for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(mode_of(path.string() + suffix), 0600u) << "harbek.db" << suffix;
      }
    }
    // A database an earlier run left readable to others is tightened.
    ::chmod(path.c_str(), 0644);
    {
      auto store = Store::open(path, 10);
      ASSERT_TRUE(store) << store.error().report();
    }
    EXPECT_EQ(mode_of(path), 0600u);
  }
}

TEST(StoreOpen, ConnectionSettingsReadBack) {
  TempDir dir;
  auto store = Store::open(dir.db(), 10);
  ASSERT_TRUE(store) << store.error().report();
  // Synchronous, foreign_keys and busy_timeout belong to a connection, not to the file, so they
  // are read on the store's own connection; a second one would show its own values.
  auto& conn = StoreTestAccess::conn(**store);
  EXPECT_EQ(one(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one(conn, "PRAGMA synchronous"), "1");
  EXPECT_EQ(one(conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(one(conn, "PRAGMA busy_timeout"), "5000");
}

TEST(StoreOpen, NewerDatabaseIsRefusedUntouched) {
  TempDir dir;
  {
    auto conn = raw_open(dir.db());
    // Version 45 is one above the newest known step, the smallest value that must be refused.
    ASSERT_TRUE(conn->exec("CREATE TABLE future (x INTEGER); PRAGMA user_version = 45"));
  }
  log::Capture capture;
  auto store = Store::open(dir.db(), 10);
  ASSERT_FALSE(store) << "a database from a newer build was opened";
  EXPECT_EQ(store.error().message(),
            "the database is at schema version 45, newer than this build's 44; use a newer harbek-server");
  EXPECT_EQ(capture.count("applied a schema migration"), 0u);
  auto conn = raw_open(dir.db());
  EXPECT_EQ(one(*conn, "PRAGMA user_version"), "45");
  // A migrated database has a users table, so its absence shows that no step ran before the
  // refusal.
  EXPECT_EQ(one(*conn, "SELECT count(*) FROM sqlite_master WHERE name = 'users'"), "0");
}

TEST(StoreOpen, FailuresNameWhatCouldNotBeOpenedOrCreated) {
  TempDir dir;
  // A folder where the database file should be.
  std::filesystem::create_directories(dir.db());
  auto store = Store::open(dir.db(), 10);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "opening " + dir.db().string());
  EXPECT_GE(store.error().chain().size(), 2u) << "SQLite's message stays underneath";

  // A file where a parent folder should be.
  const auto blocker = dir.path() / "file";
  { auto conn = raw_open(blocker); }
  // The error names the folder that could not be made, not the database path, because open fails
  // before it reaches the database.
  auto nested = Store::open(blocker / "sub" / "harbek.db", 10);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "creating " + (blocker / "sub").string());
}

TEST(StoreOpen, InMemoryIsMigratedLikeAFile) {
  log::Capture capture;
  // A cap of 0 is accepted and must come back as 0, not be replaced by a default.
  auto store = Store::in_memory(0);
  ASSERT_TRUE(store) << store.error().report();
  EXPECT_EQ((*store)->schema_version().value_or(-1), 44);
  EXPECT_EQ(capture.count("applied a schema migration"), 44u);
  EXPECT_EQ((*store)->messages_per_channel(), 0u);
}

}  // namespace
}  // namespace harbek::server
