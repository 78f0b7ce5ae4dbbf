#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include "store/store.h"

namespace {

using harbek::server::Id16;
using harbek::server::Store;

constexpr std::uint64_t kCap = 5000;
constexpr int kChannels = 50;
constexpr int kMessages = 100'000;
// Channel 1 sits at the cap, so every append there trims one message; the rest share the remainder.
constexpr int kFullChannel = 1;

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
    dir_ = std::filesystem::temp_directory_path() / ("harbek-messages-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const auto path = dir_ / "harbek.db";
    {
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
  }
  ~Fixture() {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  Store* store() { return store_.get(); }
  const std::string& error() const { return error_; }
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
    const int rest = (kMessages - static_cast<int>(kCap)) / (kChannels - 1);
    for (int n = 0; n < kMessages; ++n) {
      const int channel = n < static_cast<int>(kCap) ? kFullChannel : 2 + (n - static_cast<int>(kCap)) / rest % (kChannels - 1);
      const Id16 id = id_for(next_id());
      sqlite3_bind_int64(st, 1, channel);
      sqlite3_bind_int64(st, 2, ++next_idx[static_cast<std::size_t>(channel)]);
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
  const std::vector<std::uint8_t> ct(200, 0x33);
  const std::array<std::uint8_t, 64> sig{};
  for (auto _ : state) {
    auto r = f.store()->append_message(kFullChannel, id_for(f.next_id()), 1, ct, sig, 1, 0, std::nullopt);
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
    auto page = f.store()->history_page(kFullChannel, 0, 200);
    if (!page || page->messages.size() != 200) {
      state.SkipWithError("the page did not hold 200 messages");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(history_page_of_200)->Unit(benchmark::kMicrosecond);

}  // namespace
