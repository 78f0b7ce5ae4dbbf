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

// Work for other servers run side by side: a bounded number of jobs at once, one at a time for each server
// and a few at a time for each member whose work it is, so a server that is slow to answer holds up its own
// queue and nobody else's, and one member's work takes only a part of the lanes. A server whose job used up
// its whole time limit is left alone for the rest of the pass.
namespace harbek::server::workers {

// How a job's server took its turn.
enum class PeerTurn : std::uint8_t { answered, timed_out };

struct PeerJob {
  // The server, as one name however it was written.
  std::string peer;
  // The member whose work it is.
  std::string owner;
  std::function<boost::asio::awaitable<PeerTurn>()> run;
};

// What a take must leave out: servers busy or resting, members whose share of the lanes is in use.
struct LaneSkips {
  std::vector<std::string> peers;
  std::vector<std::string> owners;
};

// Up to `room` jobs, taken in turn across members and servers, none for what `skip` names; none when the
// queue could not be read.
using TakeJobs =
    std::function<boost::asio::awaitable<std::optional<std::vector<PeerJob>>>(LaneSkips skip, std::size_t room)>;

struct LaneLimits {
  std::size_t at_once = 1;
  // Jobs started in one pass.
  std::size_t per_pass = 1;
  // Jobs of one member under way at once.
  std::size_t per_owner = 1;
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
