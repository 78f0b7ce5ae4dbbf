#include "workers/peer_lanes.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "state/notifier.h"
#include "state/server_state.h"
#include "state/wakeup.h"
#include "sync.h"

namespace harbek::server::workers {

namespace asio = boost::asio;

namespace {

// The worker's notifier, heard while a pass runs. The worker listens again only once the pass is over, so a
// signal heard after the pass last read the queue, or once the pass is over, goes back to the notifier.
class PassListener : public std::enable_shared_from_this<PassListener> {
 public:
  PassListener(Notifier& notifier, std::function<void()> ring) : notifier_(notifier), ring_(std::move(ring)) {}

  // Hears the next signal, in place of the worker's own listener.
  void listen() {
    notifier_.wait([self = shared_from_this()] { self->heard(); });
  }
  // Whether a signal came since the pass last read the queue; the pass reads it now if so.
  bool take_signal() {
    MutexLock lock(mutex_);
    return std::exchange(heard_, false);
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

// A member's place, as its turns name it.
std::string owner_place(std::string_view owner, std::string_view place) {
  std::string name(owner);
  name += '\n';
  name += place;
  return name;
}

}  // namespace

void WaitingSet::put(Waiting job) {
  if (const auto found = jobs_.find(job.order); found != jobs_.end()) {
    if (found->second.owner == job.owner && found->second.place == job.place) {
      found->second.due_at = job.due_at;
      return;
    }
    erase(job.order);
  }
  owners_[job.owner][job.place].insert(job.order);
  const std::uint64_t order = job.order;
  jobs_.emplace(order, std::move(job));
}

void WaitingSet::erase(std::uint64_t order) {
  const auto found = jobs_.find(order);
  if (found == jobs_.end()) {
    return;
  }
  const auto owner = owners_.find(found->second.owner);
  const auto place = owner->second.find(found->second.place);
  place->second.erase(order);
  if (place->second.empty()) {
    owner->second.erase(place);
  }
  if (owner->second.empty()) {
    owners_.erase(owner);
  }
  jobs_.erase(found);
}

void WaitingSet::clear() {
  jobs_.clear();
  owners_.clear();
}

const Waiting* WaitingSet::find(std::uint64_t order) const {
  const auto found = jobs_.find(order);
  return found == jobs_.end() ? nullptr : &found->second;
}

std::uint64_t Turns::started(const std::string& name) {
  if (remembered_ == 0) {
    return 0;
  }
  std::uint64_t before = 0;
  if (const auto found = last_.find(name); found != last_.end()) {
    before = found->second;
    order_.erase(found->second);
    found->second = next_;
  } else {
    last_.emplace(name, next_);
  }
  order_.emplace(next_++, name);
  while (last_.size() > remembered_) {
    const auto oldest = order_.begin();
    last_.erase(oldest->second);
    order_.erase(oldest);
  }
  return before;
}

std::uint64_t Turns::last(std::string_view name) const {
  const auto found = last_.find(name);
  return found == last_.end() ? 0 : found->second;
}

std::vector<std::string> Turns::least_recent_first() const {
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const auto& [when, name] : order_) {
    out.push_back(name);
  }
  return out;
}

// Touched only on the lanes' executor, where the jobs end too.
struct PeerLanes::Shared {
  explicit Shared(std::size_t remembered) : owners_served(remembered), places_served(remembered) {}

  // Frees the lanes of the jobs that ended. A server that ran out of time rests for the rest of the pass and
  // is named once.
  void take_in_ended(std::vector<std::string>& timed_out) {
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

  bool owner_has_room(std::string_view owner, const LaneLimits& limits) const {
    const auto found = owners.find(owner);
    return found == owners.end() || found->second < limits.per_owner;
  }

  bool place_free(std::string_view place) const { return !busy.contains(place) && !resting.contains(place); }

  // The oldest job of a place that is due by `now`, if the place may take one.
  std::optional<std::uint64_t> first_due(const WaitingSet& waiting, std::string_view place,
                                         const WaitingSet::Orders& orders, std::uint64_t now) const {
    if (!place_free(place)) {
      return std::nullopt;
    }
    for (const std::uint64_t order : orders) {
      if (waiting.jobs_.at(order).due_at <= now) {
        return order;
      }
    }
    return std::nullopt;
  }

  // The oldest job of a member that a lane may take now.
  std::optional<std::uint64_t> first_due(const WaitingSet& waiting, const WaitingSet::Places& places,
                                         std::uint64_t now) const {
    std::optional<std::uint64_t> oldest;
    for (const auto& [place, orders] : places) {
      const auto first = first_due(waiting, place, orders, now);
      if (first && (!oldest || *first < *oldest)) {
        oldest = first;
      }
    }
    return oldest;
  }

  // The member who has waited longest among those with a job due for a free server, then its place served
  // least recently.
  std::optional<Waiting> choose(const WaitingSet& waiting, std::uint64_t now, const LaneLimits& limits) const {
    using Rank = std::tuple<std::uint64_t, std::uint64_t>;
    std::optional<Rank> best;
    const WaitingSet::Places* chosen = nullptr;
    std::string_view chosen_owner;
    for (const auto& [owner, places] : waiting.owners_) {
      if (!owner_has_room(owner, limits)) {
        continue;
      }
      const auto first = first_due(waiting, places, now);
      if (!first) {
        continue;
      }
      const Rank rank{owners_served.last(owner), *first};
      if (!best || rank < *best) {
        best = rank;
        chosen = &places;
        chosen_owner = owner;
      }
    }
    if (chosen == nullptr) {
      return std::nullopt;
    }
    best.reset();
    std::uint64_t job = 0;
    for (const auto& [place, orders] : *chosen) {
      const auto first = first_due(waiting, place, orders, now);
      if (!first) {
        continue;
      }
      const Rank rank{places_served.last(owner_place(chosen_owner, place)), *first};
      if (!best || rank < *best) {
        best = rank;
        job = *first;
      }
    }
    return waiting.jobs_.at(job);
  }

  // In how many milliseconds the soonest job not yet due comes due.
  std::optional<std::uint64_t> next_due_in(const WaitingSet& waiting, std::uint64_t now) const {
    std::optional<std::uint64_t> soonest;
    for (const auto& [order, job] : waiting.jobs_) {
      if (job.due_at > now && (!soonest || job.due_at < *soonest)) {
        soonest = job.due_at;
      }
    }
    return soonest ? std::optional<std::uint64_t>(*soonest - now) : std::nullopt;
  }

  // Rings the pass under way when a job ends.
  std::function<void()> ring = [] {};
  std::vector<Ended> ended;
  std::set<std::string, std::less<>> busy;
  // The servers that ran out of time in this pass.
  std::set<std::string, std::less<>> resting;
  // Jobs under way for each member.
  std::map<std::string, std::size_t, std::less<>> owners;
  Turns owners_served;
  Turns places_served;
};

PeerLanes::PeerLanes(std::size_t remembered) : shared_(std::make_shared<Shared>(remembered)) {}

PeerLanes::~PeerLanes() = default;

const Turns& PeerLanes::owner_turns() const { return shared_->owners_served; }

std::optional<Waiting> PeerLanes::next_choice(const WaitingSet& waiting, std::uint64_t now_ms,
                                              LaneLimits limits) const {
  return shared_->choose(waiting, now_ms, limits);
}

asio::awaitable<LanesReport> PeerLanes::pass(LaneLimits limits, LaneSource& source, Notifier& more,
                                             std::function<bool()> stopping) {
  const auto executor = co_await asio::this_coro::executor;
  Shared& lanes = *shared_;
  Wakeup bell(executor);
  lanes.ring = bell.waker();
  const auto listener = std::make_shared<PassListener>(more, bell.waker());
  LanesReport report;
  lanes.resting.clear();
  lanes.take_in_ended(report.timed_out);
  bool readable = true;
  for (;;) {
    while (readable && !stopping() && lanes.busy.size() < limits.at_once && report.started < limits.per_pass) {
      const std::uint64_t now = now_ms();
      const auto chosen = lanes.choose(source.waiting(now), now, limits);
      if (!chosen) {
        break;
      }
      auto taken = co_await source.take(chosen->order);
      if (!taken) {
        readable = false;
        break;
      }
      if (!*taken) {
        continue;
      }
      lanes.busy.insert(chosen->place);
      ++lanes.owners[chosen->owner];
      lanes.owners_served.started(chosen->owner);
      lanes.places_served.started(owner_place(chosen->owner, chosen->place));
      ++report.started;
      auto on_end = [shared = shared_, peer = chosen->place, owner = chosen->owner](std::exception_ptr failure,
                                                                                     PeerTurn turn) {
        shared->ended.push_back({peer, owner, failure ? PeerTurn::answered : turn});
        shared->ring();
      };
      asio::co_spawn(executor, std::move(**taken), asio::bind_executor(executor, std::move(on_end)));
    }
    if (lanes.busy.empty()) {
      break;
    }
    listener->listen();
    co_await bell.wait();
    lanes.take_in_ended(report.timed_out);
    if (listener->take_signal() && readable) {
      readable = co_await source.look();
    }
  }
  const std::uint64_t now = now_ms();
  const WaitingSet& left = source.waiting(now);
  // Only a full pass asks for the next at once: one cut short by servers that ran out of time would loop hot.
  report.more_due = report.started >= limits.per_pass && !stopping() && lanes.choose(left, now, limits).has_value();
  report.next_due_in_ms = lanes.next_due_in(left, now);
  listener->finish();
  if (report.more_due) {
    more.notify();
  }
  co_return report;
}

asio::awaitable<LanesReport> run_lanes(LaneLimits limits, LaneSource& source, Notifier& more,
                                       std::function<bool()> stopping) {
  PeerLanes lanes;
  co_return co_await lanes.pass(limits, source, more, std::move(stopping));
}

}  // namespace harbek::server::workers
