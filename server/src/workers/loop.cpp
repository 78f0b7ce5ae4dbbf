#include "workers/loop.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.h"
#include "state/wakeup.h"

namespace harbek::server::workers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "harbek_server::workers";

enum class Ready : std::uint8_t { stop, tick, signal };

// Not biased to any source: a busy notifier must not starve the shutdown, nor the reverse.
std::size_t pick(std::size_t count) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(rng);
}

}  // namespace

void TickSchedule::taken(MonoTime now) {
  const MonoTime next = due_ + period_;
  due_ = now >= next ? now + period_ : next;
}

asio::awaitable<void> run_periodic(WatchFlag::Watcher shutdown, const Clock& clock, LoopShape shape, Pass pass) {
  const auto executor = co_await asio::this_coro::executor;
  Wakeup bell(executor);
  const auto subscription = shutdown.subscribe(bell.waker());
  auto signalled = std::make_shared<std::atomic<bool>>(false);
  // A notifier signal given while nobody waits is held by the notifier itself, so waiting again either
  // finds it at once or leaves a callback that rings the bell.
  auto listen = [&shape, &bell, &signalled] {
    if (shape.wake != nullptr) {
      shape.wake->wait([signalled, ring = bell.waker()] {
        signalled->store(true);
        ring();
      });
    }
  };
  TickSchedule ticks(clock.now(), shape.period);
  asio::steady_timer timer(executor);
  bool flag_dropped = false;

  for (;;) {
    const bool stop = shutdown.value();
    if (shutdown.changed() && !stop && shape.flag_dropped == FlagDropped::runs_a_pass) {
      flag_dropped = true;
    }
    const bool tick = ticks.is_due(clock.now());
    if (!stop && !tick && !flag_dropped && !signalled->load()) {
      listen();
    }
    std::array<Ready, 3> ready{};
    std::size_t count = 0;
    if (stop) {
      ready[count++] = Ready::stop;
    }
    if (tick) {
      ready[count++] = Ready::tick;
    }
    if (flag_dropped || signalled->load()) {
      ready[count++] = Ready::signal;
    }
    if (count == 0) {
      using namespace asio::experimental::awaitable_operators;
      timer.expires_after(ticks.due() - clock.now());
      co_await (bell.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      continue;
    }
    const Ready chosen = ready[pick(count)];
    if (chosen == Ready::stop) {
      log::debug(kTarget, shape.stopping);
      co_return;
    }
    if (chosen == Ready::tick) {
      ticks.taken(clock.now());
    }
    flag_dropped = false;
    // Whatever starts this pass also serves the signals given before it: only one given during the pass
    // is left for the next.
    listen();
    signalled->store(false);
    co_await pass();
  }
}

}  // namespace harbek::server::workers
