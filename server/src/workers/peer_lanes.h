#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace harbek::server {
class Notifier;
}

// Work for other servers run side by side: a bounded number of jobs at once and one at a time for each
// server, so a server that is slow to answer holds up its own queue and nobody else's. A server whose job
// used up its whole time limit is left alone for the rest of the pass.
namespace harbek::server::workers {

// How a job's server took its turn.
enum class PeerTurn : std::uint8_t { answered, timed_out };

struct PeerJob {
  std::string peer;
  std::function<boost::asio::awaitable<PeerTurn>()> run;
};

// Up to `room` jobs, taken in turn across servers, none for a server in `skip`; none when the queue could not
// be read.
using TakeJobs = std::function<boost::asio::awaitable<std::optional<std::vector<PeerJob>>>(
    std::vector<std::string> skip, std::size_t room)>;

struct LaneLimits {
  std::size_t at_once = 1;
  // Jobs started in one pass.
  std::size_t per_pass = 1;
};

struct LanesReport {
  std::size_t started = 0;
  // The servers that ran out of time, in that order.
  std::vector<std::string> timed_out;
};

// Takes and runs jobs until none is due for a free server, the pass has started `per_pass`, or `stopping`
// says so, and returns once every job started has ended. The jobs run on the caller's executor, a strand (or
// a context of one thread), with the pass's own bookkeeping. While jobs run it also listens to `more`, the
// worker's notifier, so work queued meanwhile for a free server starts at once; a signal it took but did not
// act on is given back to `more` for the worker's next wait.
boost::asio::awaitable<LanesReport> run_lanes(LaneLimits limits, TakeJobs take, Notifier& more,
                                              std::function<bool()> stopping);

}  // namespace harbek::server::workers
