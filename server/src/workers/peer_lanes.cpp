#include "workers/peer_lanes.h"

#include <algorithm>
#include <exception>
#include <map>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "state/notifier.h"
#include "state/wakeup.h"
#include "sync.h"

namespace harbek::server::workers {

namespace asio = boost::asio;

namespace {

// The worker's notifier, heard while a pass runs. The worker listens again only once the pass is over, so a
// signal taken here after the pass last read the queue, or once the pass is over, goes back to the notifier.
class PassListener : public std::enable_shared_from_this<PassListener> {
 public:
  PassListener(Notifier& notifier, std::function<void()> ring) : notifier_(notifier), ring_(std::move(ring)) {}

  // Hears the next signal, in place of the worker's own listener.
  void listen() {
    notifier_.wait([self = shared_from_this()] { self->heard(); });
  }
  // The pass is about to read the queue, and will see whatever was signalled before.
  void looking() {
    MutexLock lock(mutex_);
    heard_ = false;
  }
  void finish() {
    bool missed = false;
    {
      MutexLock lock(mutex_);
      over_ = true;
      missed = heard_;
    }
    if (missed) {
      notifier_.notify();
    }
  }

 private:
  void heard() {
    bool over = false;
    {
      MutexLock lock(mutex_);
      over = over_;
      heard_ = !over_;
    }
    if (over) {
      notifier_.notify();
    } else {
      ring_();
    }
  }

  Notifier& notifier_;
  const std::function<void()> ring_;
  Mutex mutex_;
  bool heard_ HARBEK_GUARDED_BY(mutex_) = false;
  bool over_ HARBEK_GUARDED_BY(mutex_) = false;
};

struct Ended {
  std::string peer;
  std::string owner;
  PeerTurn turn;
};

}  // namespace

void OwnerTurns::started(const std::string& owner) {
  if (remembered_ == 0) {
    return;
  }
  if (const auto found = last_.find(owner); found != last_.end()) {
    order_.erase(found->second);
    found->second = next_;
  } else {
    last_.emplace(owner, next_);
  }
  order_.emplace(next_++, owner);
  while (last_.size() > remembered_) {
    const auto oldest = order_.begin();
    last_.erase(oldest->second);
    order_.erase(oldest);
  }
}

std::vector<std::string> OwnerTurns::least_recent_first() const {
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const auto& [when, owner] : order_) {
    out.push_back(owner);
  }
  return out;
}

// Touched only on the lanes' executor, where the jobs end too.
struct PeerLanes::Shared {
  explicit Shared(std::size_t remembered) : turns(remembered) {}

  // Frees the lanes of the jobs that ended. A server that ran out of time rests for the rest of the pass and
  // is named once.
  void take_in_ended(std::set<std::string>& resting, std::vector<std::string>& timed_out) {
    for (Ended& e : ended) {
      busy.erase(e.peer);
      if (const auto owner = owners.find(e.owner); owner != owners.end() && --owner->second == 0) {
        owners.erase(owner);
      }
      if (e.turn == PeerTurn::timed_out && resting.insert(e.peer).second) {
        timed_out.push_back(std::move(e.peer));
      }
    }
    ended.clear();
  }

  // Rings the pass under way when a job ends.
  std::function<void()> ring = [] {};
  std::vector<Ended> ended;
  std::set<std::string> busy;
  // Jobs under way for each member.
  std::map<std::string, std::size_t> owners;
  OwnerTurns turns;
};

PeerLanes::PeerLanes(std::size_t owners_remembered) : shared_(std::make_shared<Shared>(owners_remembered)) {}

PeerLanes::~PeerLanes() = default;

const OwnerTurns& PeerLanes::turns() const { return shared_->turns; }

asio::awaitable<LanesReport> PeerLanes::pass(LaneLimits limits, TakeJobs take, Notifier& more,
                                             std::function<bool()> stopping) {
  const auto executor = co_await asio::this_coro::executor;
  Shared& lanes = *shared_;
  Wakeup bell(executor);
  lanes.ring = bell.waker();
  const auto listener = std::make_shared<PassListener>(more, bell.waker());
  std::set<std::string> resting;
  const auto owner_full = [&](const std::string& owner) {
    const auto found = lanes.owners.find(owner);
    return found != lanes.owners.end() && found->second >= limits.per_owner;
  };
  LanesReport report;
  lanes.take_in_ended(resting, report.timed_out);
  bool look = true;
  bool readable = true;
  for (;;) {
    while (look && readable && !stopping() && lanes.busy.size() < limits.at_once &&
           report.started < limits.per_pass) {
      const std::size_t room = std::min(limits.at_once - lanes.busy.size(), limits.per_pass - report.started);
      LaneSkips skip{{lanes.busy.begin(), lanes.busy.end()}, {}, lanes.turns.least_recent_first()};
      skip.peers.insert(skip.peers.end(), resting.begin(), resting.end());
      for (const auto& [owner, running] : lanes.owners) {
        if (running >= limits.per_owner) {
          skip.owners.push_back(owner);
        }
      }
      listener->looking();
      auto jobs = co_await take(std::move(skip), room);
      if (!jobs) {
        readable = false;
        break;
      }
      std::size_t started = 0;
      for (PeerJob& job : *jobs) {
        if (started == room) {
          break;
        }
        // A server's later rows, and a member's past its share, wait for their turn.
        if (lanes.busy.contains(job.peer) || owner_full(job.owner)) {
          continue;
        }
        lanes.busy.insert(job.peer);
        ++lanes.owners[job.owner];
        lanes.turns.started(job.owner);
        ++started;
        auto on_end = [shared = shared_, peer = job.peer, owner = job.owner](std::exception_ptr failure,
                                                                              PeerTurn turn) {
          shared->ended.push_back({peer, owner, failure ? PeerTurn::answered : turn});
          shared->ring();
        };
        asio::co_spawn(executor, std::move(job.run), asio::bind_executor(executor, std::move(on_end)));
      }
      report.started += started;
      // Fewer than there was room for: nothing more is due for a free server until a job ends or work comes.
      look = started > 0 && jobs->size() >= room;
    }
    if (lanes.busy.empty()) {
      break;
    }
    listener->listen();
    co_await bell.wait();
    lanes.take_in_ended(resting, report.timed_out);
    look = true;
  }
  // Only a full pass asks for the next at once: one cut short by servers that ran out of time would loop hot.
  if (report.started >= limits.per_pass && !stopping()) {
    LaneSkips skip{{resting.begin(), resting.end()}, {}, lanes.turns.least_recent_first()};
    const auto left = co_await take(std::move(skip), 1);
    report.more_due = left && !left->empty();
  }
  listener->finish();
  if (report.more_due) {
    more.notify();
  }
  co_return report;
}

asio::awaitable<LanesReport> run_lanes(LaneLimits limits, TakeJobs take, Notifier& more,
                                       std::function<bool()> stopping) {
  PeerLanes lanes;
  co_return co_await lanes.pass(limits, std::move(take), more, std::move(stopping));
}

}  // namespace harbek::server::workers
