/*
 * Hands run_periodic a pass that sweeps departures, with the period, clock and shutdown watcher
 * that govern it.
 */
#include "workers/presence.h"

#include <utility>

#include "state/presence.h"
#include "state/server_state.h"
#include "workers/loop.h"

namespace harbek::server::workers {

boost::asio::awaitable<void> presence_loop(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown,
                                           std::chrono::milliseconds period) {
  // The reference stays valid: this coroutine's frame owns `state` while the awaited loop runs.
  auto pass = [&state]() { return presence::sweep_departures(*state); };
  co_await run_periodic(std::move(shutdown), state->clock(), {period, "presence loop stopping"}, pass);
}

}  // namespace harbek::server::workers
