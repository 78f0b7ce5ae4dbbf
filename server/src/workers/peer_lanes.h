#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace harbek::server {
class Notifier;
}

// Work for other servers run side by side: a bounded number of jobs at once, one at a time for each server
// and a few at a time for each member whose work it is, so a server that is slow to answer holds up its own
// queue and nobody else's, and one member's work takes only a part of the lanes. A lane that frees goes to the
// member who has waited longest, so however many identities others use, a member's due job starts at the next
// free lane. A server whose job used up its whole time limit is left alone for the rest of the pass.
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

// What a take must leave out: servers busy or resting, members whose share of the lanes is in use; and whose
// turn comes first.
struct LaneSkips {
  std::vector<std::string> peers;
  std::vector<std::string> owners;
  // The members whose jobs started before, least recently first. A member not named has waited longer than
  // all of them.
  std::vector<std::string> served;
};

// Members in the order their jobs last started. Bounded: past `remembered`, the least recent is forgotten and
// counts as never served again, which only moves it forward.
class OwnerTurns {
 public:
  // Enough for every member that competes for the lanes on a busy server; each take carries the list.
  static constexpr std::size_t kRemembered = 1024;

  explicit OwnerTurns(std::size_t remembered = kRemembered) : remembered_(remembered) {}

  void started(const std::string& owner);
  std::vector<std::string> least_recent_first() const;

 private:
  std::size_t remembered_;
  std::uint64_t next_ = 0;
  std::map<std::string, std::uint64_t> last_;
  std::map<std::uint64_t, std::string> order_;
};

// Up to `room` jobs, none for what `skip` names: each member's first before any member's second, and within a
// round the members in the order `skip.served` gives, those it does not name first, oldest work first. None
// when the queue could not be read.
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
  // The pass stopped at `per_pass` with work still due for a server that did not run out of time.
  bool more_due = false;
};

// A worker's lanes for its whole life: whose turn it is, and the jobs under way. Used on one executor, a strand
// (or a context of one thread), where the jobs run and end.
class PeerLanes {
 public:
  explicit PeerLanes(std::size_t owners_remembered = OwnerTurns::kRemembered);
  PeerLanes(const PeerLanes&) = delete;
  PeerLanes& operator=(const PeerLanes&) = delete;
  ~PeerLanes();

  // Takes and runs jobs until none is due for a free server, the pass has started `per_pass`, or `stopping`
  // says so, and returns once every job started has ended. While jobs run it also listens to `more`, the
  // worker's notifier, so work queued meanwhile for a free server starts at once; a signal it took but did not
  // act on is given back to `more` for the worker's next wait. A pass that stopped at `per_pass` with work still
  // due signals `more` too, so a backlog is worked off pass after pass without waiting for the worker's tick.
  boost::asio::awaitable<LanesReport> pass(LaneLimits limits, TakeJobs take, Notifier& more,
                                           std::function<bool()> stopping);
  const OwnerTurns& turns() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// One pass on lanes of its own, whose turns start afresh.
boost::asio::awaitable<LanesReport> run_lanes(LaneLimits limits, TakeJobs take, Notifier& more,
                                              std::function<bool()> stopping);

}  // namespace harbek::server::workers
