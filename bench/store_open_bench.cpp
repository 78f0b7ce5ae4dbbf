/*
 * Times opening a store at its two extremes: on a path with no file yet, and on a database an
 * earlier open has already set up. Each benchmark works in its own temporary directory, named by
 * process id, and removes it at the end, even when an open fails and breaks the loop.
 */
#include <atomic>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "store/store.h"

namespace {

// A fresh file each time: creating it, the connection settings and all 38 schema steps.
void fresh_open_with_all_migrations(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("harbek-store-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int n = 0;
  for (auto _ : state) {
    const auto path = dir / ("harbek-" + std::to_string(n++) + ".db");
    auto store = harbek::server::Store::open(path, 1000);
    if (!store) {
      state.SkipWithError(store.error().report().c_str());
      break;
    }
    benchmark::DoNotOptimize(store);
    state.PauseTiming();
    // Released by hand while the clock is stopped; otherwise the handle would go at the end of the
    // iteration, inside the timing and after its file was deleted.
    store->reset();
    std::filesystem::remove(path);
    // SQLite's side files for write-ahead logging; removing one that does not exist is not an
    // error.
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(fresh_open_with_all_migrations)->Unit(benchmark::kMillisecond);

// Reopening a current database: the path every start takes once the schema is up to date.
void reopen_current_database(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("harbek-store-bench-re-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "harbek.db";
  { auto first = harbek::server::Store::open(path, 1000); }
  for (auto _ : state) {
    auto store = harbek::server::Store::open(path, 1000);
    if (!store) {
      state.SkipWithError(store.error().report().c_str());
      break;
    }
    // The handle is dropped at the end of each iteration with the clock running, so the figure
    // includes releasing the store as well as opening it.
    benchmark::DoNotOptimize(store);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(reopen_current_database)->Unit(benchmark::kMicrosecond);

}  // namespace
