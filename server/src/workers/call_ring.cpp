/*
 * Until shutdown, each periodic pass gives the call handlers the current Unix time, so that calls
 * which have rung too long are ended.
 */
#include "workers/call_ring.h"

#include <utility>

#include "handlers/calls.h"
#include "state/server_state.h"
#include "workers/loop.h"

namespace harbek::server::workers {

namespace asio = boost::asio;

asio::awaitable<void> call_ring_loop(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown,
                                     std::chrono::milliseconds period, UnixMsClock unix_now) {
  // The captured references stay valid because this coroutine's frame lives until run_periodic
  // returns.
  auto pass = [&state, &unix_now]() -> asio::awaitable<void> {
    handlers::call_ring_expired(*state, unix_now ? unix_now() : now_ms());
    co_return;
  };
  co_await run_periodic(std::move(shutdown), state->clock(), {period, "call ring loop stopping"}, pass);
}

}  // namespace harbek::server::workers
