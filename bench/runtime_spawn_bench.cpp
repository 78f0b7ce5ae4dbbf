// What a task's executor costs each wake-up: 500 coroutines wait on a timer that never expires, as a
// session's writer waits for its bell, and every round cancels each timer once, as a delivery rings it.
// Three places a task runs: the context itself (a runtime of one thread, and every task before tasks had
// strands), a strand over the io_context's executor (a runtime of several threads), and a strand over the
// type-erased executor (every task, whatever the threads, before the runtime told them apart).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/spawn.h"

namespace {

namespace asio = boost::asio;
using namespace harbek::server;

constexpr int kWaiters = 500;

struct Bell {
  explicit Bell(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool stop = false;
};

asio::awaitable<void> wait_for_rings(Bell& bell) {
  while (!bell.stop) {
    (void)co_await bell.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

enum class Place { context, strand_over_context, strand_over_type_erased };

void wake(benchmark::State& state, Place place) {
  asio::io_context io(1);
  if (place == Place::context) {
    mark_run_by_one_thread(io);
  }
  std::vector<std::unique_ptr<Bell>> bells;
  for (int i = 0; i < kWaiters; ++i) {
    bells.push_back(std::make_unique<Bell>(io));
    if (place == Place::strand_over_type_erased) {
      asio::co_spawn(asio::make_strand(asio::any_io_executor(io.get_executor())), wait_for_rings(*bells.back()),
                     asio::detached);
    } else {
      spawn_on_strand(io.get_executor(), wait_for_rings(*bells.back()), asio::detached);
    }
  }
  io.poll();
  for (auto _ : state) {
    for (auto& bell : bells) {
      bell->timer.cancel();
    }
    io.poll();
  }
  state.SetItemsProcessed(state.iterations() * kWaiters);
  for (auto& bell : bells) {
    bell->stop = true;
    bell->timer.cancel();
  }
  io.poll();
}

void BM_WakeOnTheContext(benchmark::State& s) { wake(s, Place::context); }
void BM_WakeOnAStrandOverTheContext(benchmark::State& s) { wake(s, Place::strand_over_context); }
void BM_WakeOnAStrandOverTheTypeErasedExecutor(benchmark::State& s) { wake(s, Place::strand_over_type_erased); }

BENCHMARK(BM_WakeOnTheContext);
BENCHMARK(BM_WakeOnAStrandOverTheContext);
BENCHMARK(BM_WakeOnAStrandOverTheTypeErasedExecutor);

}  // namespace
