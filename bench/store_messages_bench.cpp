/*
 * Times appending to and reading from a message store, with a hand-written SQLite read as the
 * yardstick. The benchmarks share one lazily built database: a fixture creates the schema through
 * the store, fills the tables over a plain connection, then reopens the store and adds a read-only
 * connection beside it. A failed open leaves the store pointer null and an error text behind,
 * which each benchmark checks before its loop. The append benchmark changes the channel that both
 * page benchmarks read, so they rely on it still holding at least 200 messages.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include "store/messages.h"
#include "store/rows.h"
#include "store/store.h"

namespace {

using harbek::server::HistoryPage;
using harbek::server::Id16;
using harbek::server::Store;

// Both the limit handed to `Store::open` and the number of rows `fill` gives the full channel; the
// two must agree for the first append to trim.
constexpr std::uint64_t kCap = 5000;
constexpr int kChannels = 50;
constexpr int kMessages = 100'000;
// Channel 1 sits at the cap, so every append there trims one message; the rest share the remainder.
constexpr int kFullChannel = 1;

// Spreads the counter over the first eight bytes, lowest byte first, and leaves the other eight
// zero: 258 becomes 02 01 00 and so on. Distinct counters therefore give distinct ids.
Id16 id_for(std::uint64_t n) {
  Id16 id{};
  for (int i = 0; i < 8; ++i) {
    id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  return id;
}

// A file database of 100,000 messages across 50 channels, written straight through SQLite in one
// transaction after the store has created the schema.
class Fixture {
 public:
  Fixture() {
    // The process id keeps two runs at the same time out of each other's directory; a leftover
    // under the same id is cleared first.
    dir_ = std::filesystem::temp_directory_path() / ("harbek-messages-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const auto path = dir_ / "harbek.db";
    {
      // The inner block drops this handle before `fill` opens its own connection to write.
      auto created = Store::open(path, kCap);
      if (!created) {
        error_ = created.error().report();
        return;
      }
    }
    fill(path);
    auto opened = Store::open(path, kCap);
    if (!opened) {
      error_ = opened.error().report();
      return;
    }
    store_ = *opened;
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.string().c_str(), &raw_, flags, nullptr) != SQLITE_OK) {
      error_ = sqlite3_errmsg(raw_);
      // Dropping the store makes `store()` null, so the one check in each benchmark covers a
      // failed raw connection too.
      store_.reset();
    }
  }
  ~Fixture() {
    // Both connections go before the directory that holds their file. `raw_` may still be null
    // here, which `sqlite3_close` accepts as a no-op.
    sqlite3_close(raw_);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  Store* store() { return store_.get(); }
  // A second connection to the same file, opened as the store opens its own, for the queries run
  // straight through SQLite.
  sqlite3* raw() { return raw_; }
  const std::string& error() const { return error_; }
  // Shared by `fill` and the append benchmark: the fill uses 1 to 100,000, so appended ids start
  // at 100,001 and never repeat a stored one.
  std::uint64_t next_id() { return ++next_id_; }

 private:
  void fill(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.string().c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages (channel_id, idx, msg_id, sender_id, ct, sig, sent_at, kind, attach_ids) "
                       "VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, 0, X'')",
                       -1, &st, nullptr);
    const std::vector<std::uint8_t> ct(200, 0x5a);
    const std::array<std::uint8_t, 64> sig{};
    std::array<std::int64_t, kChannels + 1> next_idx{};
    // 95,000 messages over 49 channels gives 1,938 each, with 38 left over by the integer
    // division.
    const int rest = (kMessages - static_cast<int>(kCap)) / (kChannels - 1);
    for (int n = 0; n < kMessages; ++n) {
      // The first 5,000 go to channel 1, then come runs of 1,938 for channels 2 to 50. From n =
      // 99,962 the quotient reaches 49; the modulo wraps those last 38 back to channel 2, where 51
      // would overrun `next_idx`.
      const int channel = n < static_cast<int>(kCap) ? kFullChannel : 2 + (n - static_cast<int>(kCap)) / rest % (kChannels - 1);
      const Id16 id = id_for(next_id());
      sqlite3_bind_int64(st, 1, channel);
      sqlite3_bind_int64(st, 2, ++next_idx[static_cast<std::size_t>(channel)]);
      // `SQLITE_STATIC` makes SQLite keep the pointer without copying, so `id` has to outlive the
      // step below. The next round binds a new one before stepping again.
      sqlite3_bind_blob(st, 3, id.data(), 16, SQLITE_STATIC);
      sqlite3_bind_blob(st, 4, ct.data(), static_cast<int>(ct.size()), SQLITE_STATIC);
      sqlite3_bind_blob(st, 5, sig.data(), 64, SQLITE_STATIC);
      sqlite3_bind_int64(st, 6, n);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  std::filesystem::path dir_;
  std::shared_ptr<Store> store_;
  sqlite3* raw_ = nullptr;
  std::string error_;
  std::uint64_t next_id_ = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The path of every message sent to a busy channel: the next index, the insert and a one-row trim.
void append_with_trim_at_cap(benchmark::State& state) {
  auto& f = fixture();
  if (f.store() == nullptr) {
    state.SkipWithError(f.error().c_str());
    return;
  }
  // The same ciphertext size as the filled rows, so replacing old messages does not change how
  // much a page read copies.
  const std::vector<std::uint8_t> ct(200, 0x33);
  const std::array<std::uint8_t, 64> sig{};
  for (auto _ : state) {
    auto r = f.store()->messages().append_message(kFullChannel, id_for(f.next_id()), 1, ct, sig, 1, 0, std::nullopt);
    if (!r) {
      state.SkipWithError(r.error().report().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(append_with_trim_at_cap)->Unit(benchmark::kMicrosecond);

// A full page of history from the newest message of a channel at the cap.
void history_page_of_200(benchmark::State& state) {
  auto& f = fixture();
  if (f.store() == nullptr) {
    state.SkipWithError(f.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto page = f.store()->messages().history_page(kFullChannel, 0, 200);
    if (!page || page->messages.size() != 200) {
      state.SkipWithError("the page did not hold 200 messages");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(history_page_of_200)->Unit(benchmark::kMicrosecond);

// The floor for the page above: the store's query text, run through SQLite's C interface with no column
// checks, into the same rows (a statement prepared once, ids decoded from the blobs in place).
constexpr const char* kRawPageNewest =
    "SELECT m.channel_id, m.idx, m.msg_id, m.sender_id, m.ct, m.sig, m.sent_at, m.kind, m.reply_to, m.attach_ids, "
    "m.edited_at, m.deleted_at, m.expired_attach_ids FROM messages m WHERE m.channel_id = ?1 "
    "ORDER BY m.idx DESC LIMIT ?2";

const std::uint8_t* raw_blob(sqlite3_stmt* st, int column, std::size_t& size) {
  // The pointer belongs to SQLite and lasts only until the next step or reset, so callers copy
  // from it at once. A NULL or empty blob yields a null pointer and size 0.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, column));
  size = static_cast<std::size_t>(sqlite3_column_bytes(st, column));
  return p;
}

std::vector<Id16> raw_ids(sqlite3_stmt* st, int column) {
  std::size_t n = 0;
  const std::uint8_t* p = raw_blob(st, column, n);
  std::vector<Id16> out;
  // Takes whole 16-byte ids only: 32 bytes give two, an empty or NULL column none, and a shorter
  // tail is ignored.
  for (std::size_t at = 0; at + 16 <= n; at += 16) {
    Id16 id;
    std::copy_n(p + at, 16, id.begin());
    out.push_back(id);
  }
  return out;
}

HistoryPage raw_history_page(sqlite3_stmt* st, std::uint64_t channel, std::uint64_t limit) {
  sqlite3_bind_int64(st, 1, static_cast<std::int64_t>(channel));
  // One row beyond the limit is asked for, to learn whether older messages remain without a second
  // query.
  sqlite3_bind_int64(st, 2, static_cast<std::int64_t>(limit + 1));
  std::vector<std::pair<std::int64_t, harbek::core::MsgFields>> rows;
  rows.reserve(limit + 1);
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto& [idx, m] = rows.emplace_back();
    std::size_t n = 0;
    m.channel = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
    idx = sqlite3_column_int64(st, 1);
    const std::uint8_t* id = raw_blob(st, 2, n);
    std::copy_n(id, std::min<std::size_t>(n, 16), m.msg_id.begin());
    m.sender = static_cast<std::uint64_t>(sqlite3_column_int64(st, 3));
    const std::uint8_t* ct = raw_blob(st, 4, n);
    m.ct.assign(ct, ct + n);
    const std::uint8_t* sig = raw_blob(st, 5, n);
    std::copy_n(sig, std::min<std::size_t>(n, 64), m.sig.begin());
    m.sent_at = static_cast<std::uint64_t>(sqlite3_column_int64(st, 6));
    m.kind = static_cast<std::uint64_t>(sqlite3_column_int64(st, 7));
    const std::uint8_t* reply = raw_blob(st, 8, n);
    // A NULL column reads as size 0, so `reply_to` stays unset for a message that answers nothing.
    if (n == 16) {
      m.reply_to.emplace();
      std::copy_n(reply, 16, m.reply_to->begin());
    }
    m.attach_ids = raw_ids(st, 9);
    if (sqlite3_column_type(st, 10) != SQLITE_NULL) {
      m.edited_at = static_cast<std::uint64_t>(sqlite3_column_int64(st, 10));
    }
    m.deleted = sqlite3_column_type(st, 11) != SQLITE_NULL;
    m.expired_ids = raw_ids(st, 12);
  }
  // Ends the read and readies the statement for the next call; binding to one still mid-run would
  // fail.
  sqlite3_reset(st);
  HistoryPage page;
  if (rows.size() > limit) {
    page.more = true;
    // Rows arrive newest first, so the extra one at the back is the oldest and must go before the
    // reversal. With indexes 1 to 5,000 and a limit of 200, rows 5,000 to 4,800 are read, 4,800 is
    // dropped, and `first_idx` becomes 4,801.
    rows.pop_back();
  }
  std::reverse(rows.begin(), rows.end());
  if (!rows.empty()) {
    page.first_idx = static_cast<std::uint64_t>(rows.front().first);
  }
  page.messages.reserve(rows.size());
  for (auto& r : rows) {
    page.messages.push_back(std::move(r.second));
  }
  return page;
}

void history_page_of_200_raw_sqlite(benchmark::State& state) {
  auto& f = fixture();
  if (f.store() == nullptr) {
    state.SkipWithError(f.error().c_str());
    return;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(f.raw(), kRawPageNewest, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(f.raw()));
    return;
  }
  for (auto _ : state) {
    auto page = raw_history_page(st, kFullChannel, 200);
    if (page.messages.size() != 200) {
      state.SkipWithError("the page did not hold 200 messages");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
  // Reached after a failed page as well, since the loop breaks instead of returning; an
  // unfinalized statement would keep the fixture's `sqlite3_close` from closing the connection.
  sqlite3_finalize(st);
}
BENCHMARK(history_page_of_200_raw_sqlite)->Unit(benchmark::kMicrosecond);

}  // namespace
