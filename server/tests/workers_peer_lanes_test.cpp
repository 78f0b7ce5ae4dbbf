#include "workers/peer_lanes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "loopback_support.h"
#include "state/notifier.h"
#include "state_test_support.h"

namespace harbek::server::workers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::IoThread;
using testing_support::run_awaitable;

// Work queued for peers, handed out with the owners served least recently first (those never served before
// them), each owner's in queue order; none for a peer or an owner skipped, each peer once a take. Like a row of
// the store's queues, an item stays queued until its job starts. Items may be queued from any thread.
class LaneQueue {
 public:
  struct Item {
    int id = 0;
    std::string peer;
    std::string owner;
    std::function<asio::awaitable<PeerTurn>()> run;
  };

  void add(std::string peer, std::function<asio::awaitable<PeerTurn>()> run, std::string owner = "owner") {
    std::lock_guard lock(mutex_);
    items_.push_back({next_id_++, std::move(peer), std::move(owner), std::move(run)});
  }

  TakeJobs taker() {
    using Jobs = std::optional<std::vector<PeerJob>>;
    return [this](LaneSkips skip, std::size_t room) -> asio::awaitable<Jobs> {
      std::vector<PeerJob> jobs;
      std::lock_guard lock(mutex_);
      const auto skipped = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
      };
      const auto served_at = [&](const std::string& owner) {
        const auto at = std::find(skip.served.begin(), skip.served.end(), owner);
        return at == skip.served.end() ? 0 : at - skip.served.begin() + 1;
      };
      std::vector<const Item*> waiting;
      for (const Item& item : items_) {
        waiting.push_back(&item);
      }
      std::stable_sort(waiting.begin(), waiting.end(),
                       [&](const Item* a, const Item* b) { return served_at(a->owner) < served_at(b->owner); });
      for (const Item* item : waiting) {
        if (jobs.size() == room) {
          break;
        }
        const bool taken =
            std::any_of(jobs.begin(), jobs.end(), [&](const PeerJob& j) { return j.peer == item->peer; });
        if (taken || skipped(skip.peers, item->peer) || skipped(skip.owners, item->owner)) {
          continue;
        }
        auto start = [this, id = item->id, run = item->run] {
          forget(id);
          return run();
        };
        jobs.push_back({item->peer, item->owner, std::move(start)});
      }
      co_return jobs;
    };
  }

 private:
  void forget(int id) {
    std::lock_guard lock(mutex_);
    std::erase_if(items_, [id](const Item& item) { return item.id == id; });
  }

  std::mutex mutex_;
  std::deque<Item> items_;
  int next_id_ = 0;
};

// How many jobs run at once, in all and for each peer, and the most of each seen.
struct Occupancy {
  std::mutex mutex;
  std::map<std::string, int> running;
  std::map<std::string, int> most_for;
  int now = 0;
  int most = 0;
  std::vector<std::string> started;
  std::map<std::string, int> running_in_group;
  std::map<std::string, int> most_in_group;

  void begin(const std::string& peer) {
    std::lock_guard lock(mutex);
    most = std::max(most, ++now);
    most_for[peer] = std::max(most_for[peer], ++running[peer]);
    started.push_back(peer);
    const std::string group = peer.substr(0, peer.find_first_of("0123456789"));
    most_in_group[group] = std::max(most_in_group[group], ++running_in_group[group]);
  }
  void end(const std::string& peer) {
    std::lock_guard lock(mutex);
    --now;
    --running[peer];
    --running_in_group[peer.substr(0, peer.find_first_of("0123456789"))];
  }
  // The most jobs run at once for peers whose names start with `group` and then a number.
  int most_of(const std::string& group) {
    std::lock_guard lock(mutex);
    return most_in_group[group];
  }
};

// A job that holds its lane for a moment, then ends with `turn`.
asio::awaitable<PeerTurn> occupy(Occupancy& occupancy, std::string peer, PeerTurn turn) {
  occupancy.begin(peer);
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  co_await timer.async_wait(asio::use_awaitable);
  occupancy.end(peer);
  co_return turn;
}

// A job that holds its lane until released.
asio::awaitable<PeerTurn> held_until(std::shared_ptr<std::atomic<bool>> released, std::atomic<bool>& began) {
  began = true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!released->load()) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return PeerTurn::answered;
}

bool never_stopping() { return false; }

TEST(PeerLanes, runs_a_bounded_number_at_once_and_one_at_a_time_for_each_peer) {
  Occupancy occupancy;
  LaneQueue queue;
  for (int round = 0; round < 3; ++round) {
    for (const std::string peer : {"a", "b", "c", "d", "e", "f"}) {
      queue.add(peer, [&occupancy, peer] { return occupy(occupancy, peer, PeerTurn::answered); });
    }
  }
  Notifier more;
  const LanesReport report = run_awaitable(run_lanes({4, 100, 4}, queue.taker(), more, never_stopping));
  EXPECT_EQ(report.started, 18u);
  EXPECT_EQ(occupancy.most, 4) << "jobs for different peers did not run side by side, four at most";
  for (const auto& [peer, most] : occupancy.most_for) {
    EXPECT_EQ(most, 1) << "two jobs ran at once for peer " << peer;
  }
  EXPECT_TRUE(report.timed_out.empty());
}

TEST(PeerLanes, one_owner_runs_at_most_its_share_and_the_others_take_the_lanes_left) {
  Occupancy occupancy;
  LaneQueue queue;
  // The flooder's work comes first in the queue, and for more peers than there are lanes.
  for (int i = 0; i < 8; ++i) {
    const std::string peer = "flood" + std::to_string(i);
    queue.add(peer, [&occupancy, peer] { return occupy(occupancy, peer, PeerTurn::answered); }, "flooder");
  }
  for (const std::string peer : {"good1", "good2"}) {
    queue.add(peer, [&occupancy, peer] { return occupy(occupancy, peer, PeerTurn::answered); }, "member");
  }
  Notifier more;
  const LanesReport report = run_awaitable(run_lanes({4, 100, 2}, queue.taker(), more, never_stopping));
  EXPECT_EQ(report.started, 10u);
  const auto first_good = std::find(occupancy.started.begin(), occupancy.started.end(), "good1");
  EXPECT_EQ(first_good - occupancy.started.begin(), 2)
      << "the other member's work waited until the flooder's lanes came free";
  EXPECT_EQ(occupancy.most_of("flood"), 2) << "one owner ran more than its share at once";
  EXPECT_EQ(occupancy.most, 4);
}

TEST(PeerLanes, a_peer_that_ran_out_of_time_gets_nothing_more_in_the_pass_and_the_pass_stops_at_its_budget) {
  Occupancy occupancy;
  LaneQueue queue;
  for (int round = 0; round < 3; ++round) {
    queue.add("slow", [&occupancy] { return occupy(occupancy, "slow", PeerTurn::timed_out); });
    queue.add("fast", [&occupancy] { return occupy(occupancy, "fast", PeerTurn::answered); });
  }
  Notifier more;
  const LanesReport report = run_awaitable(run_lanes({4, 100, 4}, queue.taker(), more, never_stopping));
  EXPECT_EQ(report.timed_out, std::vector<std::string>{"slow"});
  EXPECT_EQ(std::count(occupancy.started.begin(), occupancy.started.end(), "slow"), 1);
  EXPECT_EQ(std::count(occupancy.started.begin(), occupancy.started.end(), "fast"), 3);

  Occupancy second;
  LaneQueue more_work;
  for (int i = 0; i < 10; ++i) {
    const std::string peer = "p" + std::to_string(i);
    more_work.add(peer, [&second, peer] { return occupy(second, peer, PeerTurn::answered); });
  }
  EXPECT_EQ(run_awaitable(run_lanes({4, 6, 4}, more_work.taker(), more, never_stopping)).started, 6u);
  EXPECT_EQ(run_awaitable(run_lanes({4, 6, 4}, more_work.taker(), more, [] { return true; })).started, 0u)
      << "work was started once stopping";
}

TEST(PeerLanes, work_signalled_during_a_pass_starts_at_once_and_a_signal_after_it_is_kept_for_the_worker) {
  LaneQueue queue;
  Notifier more;
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> slow_began{false};
  std::atomic<bool> quick_began{false};
  queue.add("slow", [released, &slow_began] { return held_until(released, slow_began); });
  IoThread io;
  auto pass = asio::co_spawn(io.io(), run_lanes({4, 100, 4}, queue.taker(), more, never_stopping), asio::use_future);
  ASSERT_TRUE(eventually([&] { return slow_began.load(); }));
  // Signals with nothing new, then one with work: each wakes the pass, none starts anything twice.
  more.notify();
  more.notify();
  queue.add("quick", [&quick_began] { return held_until(std::make_shared<std::atomic<bool>>(true), quick_began); });
  more.notify();
  EXPECT_TRUE(eventually([&] { return quick_began.load(); })) << "work queued during the pass waited for its end";
  released->store(true);
  const LanesReport report = pass.get();
  EXPECT_EQ(report.started, 2u);

  // The pass's listener may still be the notifier's waiter: what it hears now goes back to the worker.
  more.notify();
  bool heard = false;
  more.wait([&] { heard = true; });
  EXPECT_TRUE(heard) << "a signal given after the pass was lost";
}

TEST(PeerLanes, a_pass_that_stops_at_its_cap_with_work_still_due_asks_for_the_next_at_once) {
  struct Case {
    std::string_view what;
    // Peers in queue order; "slow" runs out of time.
    std::vector<std::string> peers;
    bool more_due;
  };
  const std::vector<Case> cases = {
      {"work left for a free server", {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"}, true},
      {"work left only for a server that ran out of time", {"slow", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "slow"},
       false},
      {"all of it started", {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"}, false},
  };
  for (const Case& c : cases) {
    Occupancy occupancy;
    LaneQueue queue;
    for (const std::string& peer : c.peers) {
      const PeerTurn turn = peer == "slow" ? PeerTurn::timed_out : PeerTurn::answered;
      queue.add(peer, [&occupancy, peer, turn] { return occupy(occupancy, peer, turn); });
    }
    Notifier more;
    const LanesReport report = run_awaitable(run_lanes({4, 8, 4}, queue.taker(), more, never_stopping));
    EXPECT_EQ(report.started, 8u) << c.what;
    EXPECT_EQ(report.more_due, c.more_due) << c.what;
    bool asked = false;
    more.wait([&] { asked = true; });
    EXPECT_EQ(asked, c.more_due) << c.what << ": the worker was " << (asked ? "" : "not ")
                                 << "asked for its next pass at once";
  }
}

// Four owners, each with more work than its share of eight lanes, queued before a fifth owner's job.
constexpr int kCrowdOwners = 4;
constexpr int kCrowdItems = 10;
constexpr LaneLimits kCrowdedLanes{8, 100, 2};

// `then` runs as the job begins, on the lanes' executor.
void queue_crowd(LaneQueue& queue, Occupancy& occupancy, std::function<void()> then = [] {}) {
  for (int item = 0; item < kCrowdItems; ++item) {
    for (int owner = 0; owner < kCrowdOwners; ++owner) {
      const std::string peer = "crowd" + std::to_string(owner * kCrowdItems + item);
      queue.add(peer, [&occupancy, peer, then] {
        then();
        return occupy(occupancy, peer, PeerTurn::answered);
      }, "owner" + std::to_string(owner));
    }
  }
}

void queue_latecomer(LaneQueue& queue, Occupancy& occupancy) {
  queue.add("latecomer", [&occupancy] { return occupy(occupancy, "latecomer", PeerTurn::answered); }, "latecomer");
}

TEST(PeerLanes, a_member_whose_job_comes_due_while_others_hold_every_lane_takes_the_next_free_one) {
  // Within one pass, the fifth owner's job is queued as the crowd takes the last lane.
  {
    Occupancy occupancy;
    LaneQueue queue;
    int begun = 0;
    queue_crowd(queue, occupancy, [&] {
      if (++begun == static_cast<int>(kCrowdedLanes.at_once)) {
        queue_latecomer(queue, occupancy);
      }
    });
    Notifier more;
    const LanesReport report = run_awaitable(run_lanes(kCrowdedLanes, queue.taker(), more, never_stopping));
    EXPECT_EQ(report.started, static_cast<std::size_t>(kCrowdOwners * kCrowdItems + 1));
    const auto at = std::find(occupancy.started.begin(), occupancy.started.end(), "latecomer");
    EXPECT_EQ(at - occupancy.started.begin(), static_cast<int>(kCrowdedLanes.at_once))
        << "the latecomer's job waited behind the older work of owners who had just been served";
    EXPECT_EQ(occupancy.most_of("crowd"), static_cast<int>(kCrowdedLanes.at_once));
  }
  // Across passes: the first ends at its cap, and the lanes remember who was served in it.
  {
    Occupancy occupancy;
    LaneQueue queue;
    queue_crowd(queue, occupancy);
    Notifier more;
    PeerLanes lanes;
    LaneLimits one_round = kCrowdedLanes;
    one_round.per_pass = kCrowdedLanes.at_once;
    run_awaitable([&]() -> asio::awaitable<bool> {
      (void)co_await lanes.pass(one_round, queue.taker(), more, never_stopping);
      queue_latecomer(queue, occupancy);
      (void)co_await lanes.pass(one_round, queue.taker(), more, never_stopping);
      co_return true;
    }());
    const auto at = std::find(occupancy.started.begin(), occupancy.started.end(), "latecomer");
    EXPECT_EQ(at - occupancy.started.begin(), static_cast<int>(kCrowdedLanes.at_once))
        << "the next pass forgot who had been served and gave the first free lane to older work";
  }
}

TEST(OwnerTurns, lists_the_owners_least_recently_started_first_and_forgets_the_oldest_past_its_bound) {
  OwnerTurns turns(3);
  for (const std::string owner : {"a", "b", "c", "a", "d"}) {
    turns.started(owner);
  }
  EXPECT_EQ(turns.least_recent_first(), (std::vector<std::string>{"c", "a", "d"}))
      << "an owner started again did not move to the back, or the least recent was not forgotten";
  turns.started("b");
  EXPECT_EQ(turns.least_recent_first(), (std::vector<std::string>{"a", "d", "b"}));
  EXPECT_TRUE(OwnerTurns(0).least_recent_first().empty());
}

}  // namespace
}  // namespace harbek::server::workers
