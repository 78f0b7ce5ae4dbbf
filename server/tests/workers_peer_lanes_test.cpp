#include "workers/peer_lanes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "log.h"
#include "loopback_support.h"
#include "peer_lanes_test_support.h"
#include "state/notifier.h"
#include "state_test_support.h"

namespace harbek::server::workers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::drive_lanes;
using testing_support::eventually;
using testing_support::FakeClock;
using testing_support::IoThread;
using testing_support::run_awaitable;

// Work queued for peers, as a worker's queue keeps it: what is added, from any thread, is seen once the lanes
// look, and an item stays queued until its job starts.
class LaneQueue : public LaneSource {
 public:
  using Run = std::function<asio::awaitable<TurnEnd>()>;

  // Each owner is a network of its own unless one is named.
  void add(std::string peer, Run run, std::string owner = "owner", std::string network = {}) {
    std::lock_guard lock(mutex_);
    network = network.empty() ? owner : std::move(network);
    added_.push_back({{next_order_++, std::move(peer), std::move(owner), std::move(network), 0}, std::move(run)});
  }
  // An item its server may answer busy: like a worker's queue, it keeps the item until the server took it.
  void add_kept_until_answered(std::string peer, Run run, std::string owner = "owner") {
    std::lock_guard lock(mutex_);
    kept_.insert(next_order_);
    std::string network = owner;
    added_.push_back({{next_order_++, std::move(peer), std::move(owner), std::move(network), 0}, std::move(run)});
  }

  asio::awaitable<bool> look() override {
    std::lock_guard lock(mutex_);
    for (auto& [job, run] : added_) {
      runs_[job.order] = std::move(run);
      waiting_.put(std::move(job));
    }
    added_.clear();
    ++looks_;
    co_return true;
  }
  const WaitingSet& waiting(std::uint64_t) override { return waiting_; }
  asio::awaitable<Result<std::optional<LaneJob>>> take(std::uint64_t order) override {
    if (kept_.contains(order)) {
      co_return std::optional<LaneJob>([this, order, run = runs_.at(order)] { return run_kept(order, run); });
    }
    waiting_.erase(order);
    const auto run = runs_.extract(order);
    co_return std::optional<LaneJob>(std::move(run.mapped()));
  }

  int looks() {
    std::lock_guard lock(mutex_);
    return looks_;
  }

 private:
  asio::awaitable<TurnEnd> run_kept(std::uint64_t order, Run run) {
    const TurnEnd end = co_await run();
    if (end.turn != PeerTurn::busy) {
      waiting_.erase(order);
      runs_.erase(order);
    }
    co_return end;
  }

  std::mutex mutex_;
  std::set<std::uint64_t> kept_;
  std::vector<std::pair<Waiting, Run>> added_;
  std::uint64_t next_order_ = 1;
  int looks_ = 0;
  WaitingSet waiting_;
  std::map<std::uint64_t, Run> runs_;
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
asio::awaitable<TurnEnd> occupy(Occupancy& occupancy, std::string peer, TurnEnd turn) {
  occupancy.begin(peer);
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  co_await timer.async_wait(asio::use_awaitable);
  occupancy.end(peer);
  co_return turn;
}

// A job that holds its lane until released.
asio::awaitable<TurnEnd> held_until(std::shared_ptr<std::atomic<bool>> released, std::atomic<bool>& began) {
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
  const LanesReport report = run_awaitable(run_lanes({4, 100, 4}, queue, more, never_stopping));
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
  const LanesReport report = run_awaitable(run_lanes({4, 100, 2}, queue, more, never_stopping));
  EXPECT_EQ(report.started, 10u);
  ASSERT_GE(occupancy.started.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(occupancy.started.begin(), occupancy.started.begin() + 4),
            (std::vector<std::string>{"flood0", "good1", "flood1", "good2"}))
      << "the other member's work waited behind the flooder's older work";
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
  const LanesReport report = run_awaitable(run_lanes({4, 100, 4}, queue, more, never_stopping));
  EXPECT_EQ(report.timed_out, std::vector<std::string>{"slow"});
  EXPECT_EQ(std::count(occupancy.started.begin(), occupancy.started.end(), "slow"), 1);
  EXPECT_EQ(std::count(occupancy.started.begin(), occupancy.started.end(), "fast"), 3);

  Occupancy second;
  LaneQueue more_work;
  for (int i = 0; i < 10; ++i) {
    const std::string peer = "p" + std::to_string(i);
    more_work.add(peer, [&second, peer] { return occupy(second, peer, PeerTurn::answered); });
  }
  EXPECT_EQ(run_awaitable(run_lanes({4, 6, 4}, more_work, more, never_stopping)).started, 6u);
  EXPECT_EQ(run_awaitable(run_lanes({4, 6, 4}, more_work, more, [] { return true; })).started, 0u)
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
  auto pass = asio::co_spawn(io.io(), run_lanes({4, 100, 4}, queue, more, never_stopping), asio::use_future);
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
  EXPECT_LE(queue.looks(), 4) << "the queue was read more often than it was signalled";

  // The pass's listener may still be the notifier's waiter: what it hears now goes back to the worker.
  more.notify();
  bool heard = false;
  more.wait([&] { heard = true; });
  EXPECT_TRUE(heard) << "a signal given after the pass was lost";
}

// The worker read its queue, then work was queued and signalled before the pass began to listen: the worker's
// loop took that signal, and the pass hears none. It reads the queue as it begins, so the work starts in it.
TEST(PeerLanes, work_queued_before_a_pass_began_to_listen_starts_in_that_pass) {
  LaneQueue queue;
  Notifier more;
  std::atomic<bool> began{false};
  queue.add("late", [&began] { return held_until(std::make_shared<std::atomic<bool>>(true), began); });
  PeerLanes lanes;
  const LanesReport report = run_awaitable(lanes.pass({4, 100, 4}, queue, more, never_stopping));
  EXPECT_EQ(report.started, 1u) << "work queued before the pass listened waited for a later pass";
  EXPECT_TRUE(began.load());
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
      const TurnEnd turn = peer == "slow" ? PeerTurn::timed_out : PeerTurn::answered;
      queue.add(peer, [&occupancy, peer, turn] { return occupy(occupancy, peer, turn); });
    }
    Notifier more;
    const LanesReport report = run_awaitable(run_lanes({4, 8, 4}, queue, more, never_stopping));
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
const LaneLimits kCrowdedLanes{8, 100, 2};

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
  // Within one pass, the fifth owner's job is queued, and the worker signalled, as the crowd takes the last lane.
  {
    Occupancy occupancy;
    LaneQueue queue;
    Notifier more;
    int begun = 0;
    queue_crowd(queue, occupancy, [&] {
      if (++begun == static_cast<int>(kCrowdedLanes.at_once)) {
        queue_latecomer(queue, occupancy);
        more.notify();
      }
    });
    const LanesReport report = run_awaitable(run_lanes(kCrowdedLanes, queue, more, never_stopping));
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
      (void)co_await lanes.pass(one_round, queue, more, never_stopping);
      queue_latecomer(queue, occupancy);
      (void)co_await lanes.pass(one_round, queue, more, never_stopping);
      co_return true;
    }());
    const auto at = std::find(occupancy.started.begin(), occupancy.started.end(), "latecomer");
    EXPECT_EQ(at - occupancy.started.begin(), static_cast<int>(kCrowdedLanes.at_once))
        << "the next pass forgot who had been served and gave the first free lane to older work";
  }
}

// A job for the one-lane order: whose it is, where it goes, and the owner's network (the owner's own if none).
struct Queued {
  std::string owner;
  std::string place;
  std::string network = {};
};

// The order in which one lane takes the jobs queued, as "owner@place", from queue order.
std::vector<std::string> one_lane_order(PeerLanes& lanes, const std::vector<Queued>& jobs) {
  Occupancy occupancy;
  LaneQueue queue;
  for (const Queued& job : jobs) {
    const std::string name = job.owner + "@" + job.place;
    queue.add(job.place, [&occupancy, name] { return occupy(occupancy, name, PeerTurn::answered); }, job.owner,
              job.network);
  }
  Notifier more;
  run_awaitable(lanes.pass({1, 100, 1}, queue, more, never_stopping));
  return occupancy.started;
}

TEST(PeerLanes, every_members_first_goes_before_any_members_second_and_each_members_places_take_turns) {
  PeerLanes lanes;
  // Member 1 names three places, twice the first; member 2 two places; member 3 one, which member 1 names too.
  EXPECT_EQ(one_lane_order(lanes, {{"1", "a"}, {"1", "a"}, {"1", "b"}, {"1", "c"}, {"2", "a"}, {"2", "d"}, {"3", "c"}}),
            (std::vector<std::string>{"1@a", "2@a", "3@c", "1@b", "2@d", "1@c", "1@a"}));
}

TEST(PeerLanes, a_lane_that_frees_goes_to_the_network_that_has_waited_longest_then_to_its_member_who_has) {
  PeerLanes lanes;
  // Network n1's members a and b, network n2's member c, and d, of no network known.
  EXPECT_EQ(one_lane_order(lanes, {{"a", "p1", "n1"}, {"a", "p2", "n1"}, {"b", "p3", "n1"}, {"c", "p4", "n2"},
                                   {"c", "p5", "n2"}, {"d", "p6"}}),
            (std::vector<std::string>{"a@p1", "c@p4", "d@p6", "b@p3", "c@p5", "a@p2"}))
      << "a network's second member went before another network's first, or a member before one who waited longer";
  // Remembered from pass to pass: d was last served before n2, and n2 before n1; n3 never was.
  EXPECT_EQ(one_lane_order(lanes, {{"c", "q1", "n2"}, {"e", "q2", "n3"}, {"a", "q3", "n1"}, {"d", "q4"}}),
            (std::vector<std::string>{"e@q2", "d@q4", "c@q1", "a@q3"}));
}

TEST(PeerLanes, a_member_of_another_network_goes_before_the_many_identities_of_one_network_each_with_its_own_server) {
  constexpr int kIdentities = 150;
  Occupancy occupancy;
  LaneQueue queue;
  for (int i = 0; i < kIdentities; ++i) {
    const std::string peer = "silent" + std::to_string(i);
    queue.add(peer, [&occupancy, peer] { return occupy(occupancy, peer, PeerTurn::answered); },
              "identity" + std::to_string(i), "198.51.100.0/24");
  }
  queue.add("good", [&occupancy] { return occupy(occupancy, "good", PeerTurn::answered); }, "member",
            "203.0.113.0/24");
  Notifier more;
  const LanesReport report = run_awaitable(run_lanes({8, 200, 2}, queue, more, never_stopping));
  EXPECT_EQ(report.started, static_cast<std::size_t>(kIdentities + 1));
  const auto at = std::find(occupancy.started.begin(), occupancy.started.end(), "good");
  EXPECT_EQ(at - occupancy.started.begin(), 1)
      << "the member of another network waited behind the fresh identities of one network";
}

TEST(PeerLanes, in_each_round_the_members_served_least_recently_go_first_and_those_never_served_before_them) {
  PeerLanes lanes;
  // Served before, in this order: 1, 11, 2.
  one_lane_order(lanes, {{"1", "x"}, {"11", "y"}, {"2", "z"}});
  // Members 1, 2 and 11 queue two jobs each, then member 5 one; every job for a place of its own.
  EXPECT_EQ(one_lane_order(lanes, {{"1", "a"}, {"1", "b"}, {"2", "c"}, {"2", "d"}, {"11", "e"}, {"11", "f"}, {"5", "g"}}),
            (std::vector<std::string>{"5@g", "1@a", "11@e", "2@c", "1@b", "11@f", "2@d"}))
      << "a member never served did not come first, or the others not in the order they were last served";
}

// Jobs for servers that may answer busy, each ending as its script says, one ending after another.
struct BusyScript {
  std::mutex mutex;
  std::vector<std::string> started;
  std::vector<std::uint64_t> wakes;

  LaneQueue::Run job(std::string name, std::vector<TurnEnd> ends) {
    auto left = std::make_shared<std::vector<TurnEnd>>(std::move(ends));
    return [this, name, left]() -> asio::awaitable<TurnEnd> {
      {
        std::lock_guard lock(mutex);
        started.push_back(name);
      }
      TurnEnd end;
      if (!left->empty()) {
        end = left->front();
        left->erase(left->begin());
      }
      co_return end;
    };
  }
  std::function<void(std::uint64_t)> wake_in() {
    return [this](std::uint64_t ms) {
      std::lock_guard lock(mutex);
      wakes.push_back(ms);
    };
  }
};

constexpr TurnEnd kBusyFor300{PeerTurn::busy, 300};

TEST(PeerLanes, a_server_that_answered_busy_gets_no_job_until_its_wait_is_over_and_then_the_next_by_the_usual_order) {
  log::Capture capture;
  BusyScript script;
  LaneQueue queue;
  PeerLanes lanes;
  Notifier more;
  auto pass = [&] {
    return run_awaitable([&]() -> asio::awaitable<LanesReport> {
      co_await queue.look();
      co_return co_await lanes.pass({1, 100, 2}, queue, more, never_stopping, script.wake_in());
    }());
  };
  // "early" has been served before.
  queue.add("elsewhere", script.job("early@elsewhere", {}), "early");
  pass();
  queue.add_kept_until_answered("p", script.job("early@p", {kBusyFor300}), "early");
  const LanesReport report = pass();
  EXPECT_EQ(script.wakes, std::vector<std::uint64_t>{300}) << "the worker was not asked to look again when the wait ends";
  ASSERT_TRUE(report.next_due_in_ms);
  EXPECT_LE(*report.next_due_in_ms, 300u);
  // "late" has never been served, and comes first: the job the server refused had its member's turn.
  queue.add("p", script.job("late@p", {}), "late");
  EXPECT_EQ(pass().started, 0u) << "a server was given a job before its wait was over";
  std::this_thread::sleep_for(350ms);
  pass();
  EXPECT_EQ(script.started, (std::vector<std::string>{"early@elsewhere", "early@p", "late@p", "early@p"}))
      << "once the wait was over, the server's first job was not the one whose turn it was";
  EXPECT_EQ(capture.count("a server asked to be left alone: nothing goes to it until its wait is over"), 1u);
}

TEST(PeerLanes, a_member_whose_job_a_busy_server_refused_has_had_its_turn) {
  BusyScript script;
  LaneQueue queue;
  PeerLanes lanes;
  Notifier more;
  queue.add_kept_until_answered("p", script.job("a@p", {{PeerTurn::busy, 60000}}), "a");
  queue.add("r", script.job("a@r", {}), "a");
  queue.add("s", script.job("b@s", {}), "b");
  run_awaitable(lanes.pass({1, 100, 1}, queue, more, never_stopping));
  EXPECT_EQ(script.started, (std::vector<std::string>{"a@p", "b@s", "a@r"}))
      << "a member whose job a busy server refused kept its turn ahead of one who had waited longer";
}

// A 429 that names no usable wait is given one: two seconds, doubling while the server refuses everything, and
// one second when it came right after a take (the server's pace is short): a server that lets nothing through is
// asked little, and a rate limiter that names no wait still has its pace kept.
TEST(PeerLanes, a_server_busy_without_a_usable_wait_is_asked_again_soon_and_less_often_while_it_refuses) {
  BusyScript script;
  LaneQueue queue;
  FakeClock clock;
  PeerLanes lanes(Turns::kRemembered, clock);
  const LaneLimits limits{4, 100, 2};
  queue.add_kept_until_answered(
      "p", script.job("first", {PeerTurn::busy, PeerTurn::busy, PeerTurn::busy, PeerTurn::taken}));
  const auto started = [&] {
    std::lock_guard lock(script.mutex);
    return script.started.size();
  };
  drive_lanes(lanes, queue, clock, limits, [&] { return started() == 4; }, {}, script.wake_in());
  // Taken at last; the next 429 comes right after the take.
  queue.add_kept_until_answered("p", script.job("second", {PeerTurn::busy, PeerTurn::taken}));
  drive_lanes(lanes, queue, clock, limits, [&] { return started() == 6; }, {}, script.wake_in());
  EXPECT_EQ(script.wakes, (std::vector<std::uint64_t>{2000, 4000, 8000, 1000}));
  EXPECT_EQ(script.started, (std::vector<std::string>{"first", "first", "first", "first", "second", "second"}));
}

// ---- one server's limiter, of every shape, against the lanes, on a clock the test drives

// A copy as the server's limiter sees it: whose it is, of which conversation, and its place there.
struct ModelPost {
  std::string network;
  std::string member;
  std::string conversation;
  int copy = 0;
};

// How the server answers a post: taken, or 429 with the seconds its Retry-After names.
struct ModelAnswer {
  bool taken = true;
  std::uint64_t retry_after_s = 1;
  // False when its Retry-After names no usable wait (none, "-1", "soon").
  bool names_wait = true;
};

using ModelLimiter = std::function<ModelAnswer(const ModelPost&, MonoTime)>;

// A conversation queued for the server: `copies` copies at `queued_at_ms` after the start.
struct ModelConversation {
  std::string network;
  std::string member;
  std::string name;
  int copies = 1;
  std::uint64_t queued_at_ms = 0;
};

// What the server saw: every post in order, with when and what came of it.
struct ModelPosted {
  std::uint64_t at_ms = 0;
  std::string network;
  std::string member;
  std::string conversation;
  int copy = 0;
  bool taken = false;
};

struct ModelRun {
  std::vector<ModelPosted> posts;

  int taken_of_network(std::string_view network) const {
    return static_cast<int>(std::count_if(posts.begin(), posts.end(),
                                          [&](const ModelPosted& p) { return p.taken && p.network == network; }));
  }
  int posts_of(std::string_view conversation, std::uint64_t from_ms = 0, std::uint64_t to_ms = UINT64_MAX) const {
    return static_cast<int>(std::count_if(posts.begin(), posts.end(), [&](const ModelPosted& p) {
      return p.conversation == conversation && p.at_ms >= from_ms && p.at_ms < to_ms;
    }));
  }
  int taken_of(std::string_view conversation) const {
    return static_cast<int>(std::count_if(
        posts.begin(), posts.end(), [&](const ModelPosted& p) { return p.taken && p.conversation == conversation; }));
  }
  // When the conversation's `copies`th copy was taken.
  std::optional<std::uint64_t> taken_whole_at(std::string_view conversation, int copies) const {
    int taken = 0;
    for (const ModelPosted& p : posts) {
      if (p.taken && p.conversation == conversation && ++taken == copies) {
        return p.at_ms;
      }
    }
    return std::nullopt;
  }
  std::string taken_by_network() const {
    std::map<std::string, int> counts;
    for (const ModelPosted& p : posts) {
      counts[p.network] += p.taken ? 1 : 0;
    }
    std::string out;
    for (const auto& [network, count] : counts) {
      out += network + " " + std::to_string(count) + "; ";
    }
    return out;
  }
};

// The conversations queued for one server, each offering its oldest copy alone, as the outbox does; a post runs
// at once against the limiter and its answer ends the job.
class ModelQueue final : public LaneSource {
 public:
  // Each post takes `post_ms` of the clock, as a post over the network does, or none.
  ModelQueue(FakeClock& clock, ModelLimiter limiter, std::uint64_t post_ms = 0)
      : clock_(clock), start_(clock.now()), limiter_(std::move(limiter)), post_ms_(post_ms) {}

  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_).count());
  }
  void queue(const ModelConversation& c) {
    Talk& talk = talks_.emplace_back(Talk{c, 0, {}});
    for (int i = 0; i < c.copies; ++i) {
      talk.orders.push_back(next_order_++);
    }
    offer(talks_.size() - 1);
  }
  const ModelRun& run() const { return run_; }
  // Queues what has come by now, each time the lanes look at the queue: posts take time, and copies queued while
  // a pass runs are seen in it, as a worker's signal brings them in.
  void arrivals(std::function<void()> arrive) { arrive_ = std::move(arrive); }

  asio::awaitable<bool> look() override { co_return true; }
  const WaitingSet& waiting(std::uint64_t) override {
    if (arrive_) {
      arrive_();
    }
    return waiting_;
  }
  asio::awaitable<Result<std::optional<LaneJob>>> take(std::uint64_t order) override {
    const std::size_t talk = talk_of_.at(order);
    co_return std::optional<LaneJob>(
        [this, talk, order]() -> asio::awaitable<TurnEnd> { co_return post(talk, order); });
  }

 private:
  struct Talk {
    ModelConversation c;
    int taken = 0;
    std::vector<std::uint64_t> orders;
  };

  void offer(std::size_t talk) {
    const Talk& t = talks_[talk];
    if (t.taken < t.c.copies) {
      const std::uint64_t order = t.orders[static_cast<std::size_t>(t.taken)];
      talk_of_[order] = talk;
      waiting_.put({order, "peer", t.c.member, t.c.network, 0, t.c.name});
    }
  }

  TurnEnd post(std::size_t talk, std::uint64_t order) {
    Talk& t = talks_[talk];
    // Only a conversation's oldest copy is offered, and a copy taken is offered no more.
    EXPECT_EQ(t.orders[static_cast<std::size_t>(t.taken)], order) << t.c.name << " posted out of order or twice";
    const ModelAnswer answer = limiter_({t.c.network, t.c.member, t.c.name, t.taken}, clock_.now());
    run_.posts.push_back({elapsed_ms(), t.c.network, t.c.member, t.c.name, t.taken, answer.taken});
    clock_.advance(std::chrono::milliseconds(post_ms_));
    if (!answer.taken) {
      return TurnEnd{PeerTurn::busy, answer.names_wait ? retry_after_ms(std::to_string(answer.retry_after_s), 0)
                                                       : std::nullopt};
    }
    waiting_.erase(order);
    ++t.taken;
    offer(talk);
    return PeerTurn::taken;
  }

  FakeClock& clock_;
  const MonoTime start_;
  ModelLimiter limiter_;
  std::function<void()> arrive_;
  const std::uint64_t post_ms_;
  std::vector<Talk> talks_;
  std::map<std::uint64_t, std::size_t> talk_of_;
  std::uint64_t next_order_ = 1;
  WaitingSet waiting_;
  ModelRun run_;
};

// A server that takes one post each `every` from this server and answers 429 "Retry-After: 1" to any sooner, or a
// 429 naming no usable wait; from `lifted` on, it takes everything.
ModelLimiter one_post_each(std::chrono::milliseconds every, bool names_wait = true,
                           std::optional<MonoTime> lifted = std::nullopt) {
  auto last = std::make_shared<std::optional<MonoTime>>();
  return [last, every, names_wait, lifted](const ModelPost&, MonoTime now) {
    if (*last && now - **last < every && (!lifted || now < *lifted)) {
      return ModelAnswer{false, 1, names_wait};
    }
    *last = now;
    return ModelAnswer{true};
  };
}

// A server that takes every other post and answers the rest 429, whenever they come.
ModelLimiter in_strict_turn() {
  auto posts = std::make_shared<int>(0);
  return [posts](const ModelPost&, MonoTime) { return ModelAnswer{(*posts)++ % 2 == 0, 1}; };
}

// A server that answers 429 to the posts `refused` picks, until `until` if given, and takes the rest. A
// `retry_after_s` of 0 names no usable wait.
ModelLimiter refusing(std::function<bool(const ModelPost&)> refused, std::uint64_t retry_after_s = 1,
                      std::optional<MonoTime> until = std::nullopt) {
  return [refused = std::move(refused), retry_after_s, until](const ModelPost& post, MonoTime now) {
    const bool refusing = refused(post) && (!until || now < *until);
    return ModelAnswer{!refusing, retry_after_s, retry_after_s != 0};
  };
}

// How a limiter's 429 names its wait: the time to its next token in whole seconds rounded up, a fixed number of
// seconds whatever the bucket holds, or nothing usable.
enum class NamedWait : std::uint8_t { exactly, fixed, nothing };

// A token bucket for each key `key_of` gives a post: `burst` tokens, one more each `refill`; a post that finds
// none is answered 429.
ModelLimiter token_buckets(std::function<std::string(const ModelPost&)> key_of, int burst,
                           std::chrono::milliseconds refill, NamedWait named, std::uint64_t fixed_s = 1) {
  // For each key, when its bucket would be full again.
  auto full_at = std::make_shared<std::map<std::string, MonoTime>>();
  return [=](const ModelPost& post, MonoTime now) {
    MonoTime& full = full_at->try_emplace(key_of(post), now).first->second;
    full = std::max(full, now);
    const MonoTime next_token = full - refill * (burst - 1);
    if (now >= next_token) {
      full += refill;
      return ModelAnswer{true};
    }
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(next_token - now).count();
    const auto exact_s = static_cast<std::uint64_t>((wait_ms + 999) / 1000);
    switch (named) {
      case NamedWait::exactly:
        return ModelAnswer{false, exact_s};
      case NamedWait::fixed:
        return ModelAnswer{false, fixed_s};
      case NamedWait::nothing:
        break;
    }
    return ModelAnswer{false, 1, false};
  };
}

// What an obedient client that knows such buckets takes by `at_ms`, every copy queued at the start: each key its
// burst and then a copy each refill, up to the copies it has.
std::uint64_t ideal_taken_by(const std::map<std::string, int>& copies_of_key, int burst,
                             std::chrono::milliseconds refill, std::uint64_t at_ms) {
  const auto allowed = static_cast<std::uint64_t>(burst) + at_ms / static_cast<std::uint64_t>(refill.count());
  std::uint64_t out = 0;
  for (const auto& [key, copies] : copies_of_key) {
    out += std::min<std::uint64_t>(allowed, static_cast<std::uint64_t>(copies));
  }
  return out;
}

// Every whole second up to when the ideal has all and a share of it more, the copies taken are at least `share`
// of what the ideal took by then; and all are in by the time the ideal took all, divided by `share`.
std::string keeps_up_with_the_ideal(const ModelRun& run, const std::map<std::string, int>& copies_of_key, int burst,
                                    std::chrono::milliseconds refill, double share) {
  std::uint64_t all = 0;
  for (const auto& [key, copies] : copies_of_key) {
    all += static_cast<std::uint64_t>(copies);
  }
  std::uint64_t ideal_done_ms = 0;
  while (ideal_taken_by(copies_of_key, burst, refill, ideal_done_ms) < all) {
    ideal_done_ms += 1000;
  }
  const auto deadline_ms = static_cast<std::uint64_t>(static_cast<double>(ideal_done_ms) / share);
  // Every whole second, and the deadline itself, which need not be one.
  for (std::uint64_t at = 0; at <= deadline_ms; at = at < deadline_ms ? std::min(at + 1000, deadline_ms) : at + 1) {
    const auto taken = static_cast<std::uint64_t>(std::count_if(
        run.posts.begin(), run.posts.end(), [&](const ModelPosted& p) { return p.taken && p.at_ms <= at; }));
    const std::uint64_t ideal = ideal_taken_by(copies_of_key, burst, refill, at);
    if (static_cast<double>(taken) < share * static_cast<double>(ideal) - 1e-9 || (at == deadline_ms && taken < all)) {
      std::uint64_t last = 0;
      for (const ModelPosted& p : run.posts) {
        last = p.taken ? p.at_ms : last;
      }
      return std::to_string(taken) + " copies taken by " + std::to_string(at) + " ms where the ideal took " +
             std::to_string(ideal) + " (of " + std::to_string(all) + ", the ideal's last at " +
             std::to_string(ideal_done_ms) + " ms); the lanes' last was taken at " + std::to_string(last) + " ms";
    }
  }
  return {};
}

// Between one take of a key and the next, and from the start to its first (`first_wait_ms` allowed there), no key
// waited more than its own wait `own_wait_ms` and five seconds; `key_of` names a post's key.
std::string no_key_waits_past_its_own(const ModelRun& run, const std::function<std::string(const ModelPosted&)>& key_of,
                                      const std::map<std::string, int>& copies_of_key, std::uint64_t own_wait_ms,
                                      std::uint64_t first_wait_ms = 0) {
  std::map<std::string, std::vector<std::uint64_t>> takes;
  for (const ModelPosted& p : run.posts) {
    if (p.taken) {
      takes[key_of(p)].push_back(p.at_ms);
    }
  }
  for (const auto& [key, copies] : copies_of_key) {
    std::uint64_t before = 0;
    const std::vector<std::uint64_t>& at = takes[key];
    for (std::size_t i = 0; i < static_cast<std::size_t>(copies); ++i) {
      const std::uint64_t allowed = before + (i == 0 ? first_wait_ms : own_wait_ms) + 5000;
      if (i >= at.size() || at[i] > allowed) {
        return key + "'s copy " + std::to_string(i + 1) + " was " +
               (i >= at.size() ? std::string("never taken") : "taken at " + std::to_string(at[i]) + " ms") +
               ", past " + std::to_string(allowed) + " ms";
      }
      before = at[i];
    }
  }
  return {};
}

// Members m0 to m<members - 1>, each of a network of its own, with the conversations numbered 0 to
// <conversations - 1> dealt out in turn, `copies` copies each.
std::vector<ModelConversation> dealt_out(int members, int conversations, int copies) {
  std::vector<ModelConversation> out;
  for (int c = 0; c < conversations; ++c) {
    const std::string member = "m" + std::to_string(c % members);
    out.push_back({"n" + member, member, member + " c" + std::to_string(c), copies});
  }
  return out;
}

std::map<std::string, int> copies_by(const std::vector<ModelConversation>& conversations,
                                     const std::function<std::string(const ModelConversation&)>& key_of) {
  std::map<std::string, int> out;
  for (const ModelConversation& c : conversations) {
    out[key_of(c)] += c.copies;
  }
  return out;
}

std::vector<ModelConversation> one_each_for(int networks, int copies) {
  std::vector<ModelConversation> out;
  for (int n = 0; n < networks; ++n) {
    out.push_back({"n" + std::to_string(n), "m" + std::to_string(n), "c" + std::to_string(n), copies});
  }
  return out;
}

// Each network at least half an even share of what the server took, and none without.
std::string shares_even_enough(const ModelRun& run, int networks) {
  int taken = 0;
  for (int n = 0; n < networks; ++n) {
    taken += run.taken_of_network("n" + std::to_string(n));
  }
  for (int n = 0; n < networks; ++n) {
    const int mine = run.taken_of_network("n" + std::to_string(n));
    if (mine == 0 || 2 * networks * mine < taken) {
      return "the server took " + run.taken_by_network() + "not at least half an even share each";
    }
  }
  return {};
}

// The conversation's `copies` copies all taken within `within_ms` of `from_ms`.
std::string taken_within(const ModelRun& run, std::string_view conversation, int copies, std::uint64_t from_ms,
                         std::uint64_t within_ms) {
  const auto at = run.taken_whole_at(conversation, copies);
  if (!at || (*at > from_ms && *at - from_ms > within_ms)) {
    return std::string(conversation) + ": " + std::to_string(run.taken_of(conversation)) + " of " +
           std::to_string(copies) + " taken" + (at ? " after " + std::to_string(*at - from_ms) + " ms" : "") +
           ", not all within " + std::to_string(within_ms) + " ms";
  }
  return {};
}

// The conversation posted at most 100 times in its first hour, and fewer in its second.
std::string posted_little_and_less(const ModelRun& run, std::string_view conversation) {
  constexpr std::uint64_t kHourMs = 3600 * 1000;
  const int first = run.posts_of(conversation, 0, kHourMs);
  const int second = run.posts_of(conversation, kHourMs, 2 * kHourMs);
  if (first > 100 || second >= first) {
    return std::string(conversation) + " was posted " + std::to_string(first) + " times in its first hour and " +
           std::to_string(second) + " in its second";
  }
  return {};
}

// The waits of another member's copies, queued one every `every_ms` from the start as "other N", until each was
// taken or the time watched ended; and the share of the time watched in which one of them waited.
struct OthersWaited {
  std::vector<std::uint64_t> waits_ms;
  double waiting_share = 0;

  std::uint64_t median_ms() const {
    std::vector<std::uint64_t> sorted = waits_ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? 0 : sorted[sorted.size() / 2];
  }
  std::uint64_t longest_ms() const { return waits_ms.empty() ? 0 : *std::max_element(waits_ms.begin(), waits_ms.end()); }
  std::string within(std::uint64_t median_ms_most, std::uint64_t longest_ms_most, double share_most = 1) const {
    if (median_ms() <= median_ms_most && longest_ms() <= longest_ms_most && waiting_share <= share_most) {
      return {};
    }
    return "the other member's copies waited " + std::to_string(median_ms()) + " ms (median), " +
           std::to_string(longest_ms()) + " ms at most, and one of them waited " +
           std::to_string(static_cast<int>(100 * waiting_share)) + "% of the time";
  }
};

OthersWaited others_waited(const ModelRun& run, std::uint64_t every_ms, std::uint64_t watched_ms) {
  OthersWaited out;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (std::uint64_t queued = 0, n = 0; queued < watched_ms; queued += every_ms, ++n) {
    const auto taken = run.taken_whole_at("other " + std::to_string(n), 1);
    const std::uint64_t until = taken.value_or(watched_ms);
    out.waits_ms.push_back(until - queued);
    spans.emplace_back(queued, until);
  }
  std::uint64_t covered = 0;
  std::uint64_t reached = 0;
  for (const auto& [from, to] : spans) {
    const std::uint64_t start = std::max(from, reached);
    covered += to > start ? to - start : 0;
    reached = std::max(reached, to);
  }
  out.waiting_share = static_cast<double>(covered) / static_cast<double>(watched_ms);
  return out;
}

// Every copy of the conversations taken within `within_ms` of `from_ms`, and the place asked at most once a
// second before then, and twice more.
std::string recovered(const ModelRun& run, const std::vector<ModelConversation>& conversations, std::uint64_t from_ms,
                      std::uint64_t within_ms) {
  for (const ModelConversation& c : conversations) {
    if (auto late = taken_within(run, c.name, c.copies, from_ms, within_ms); !late.empty()) {
      return late;
    }
  }
  const auto before = static_cast<std::uint64_t>(std::count_if(
      run.posts.begin(), run.posts.end(), [&](const ModelPosted& p) { return p.at_ms < from_ms; }));
  if (before > from_ms / 1000 + 2) {
    return "the place was asked " + std::to_string(before) + " times in the " + std::to_string(from_ms / 1000) +
           " s it refused everything";
  }
  return {};
}

// A place naming no usable wait was asked at most 8 times in the first minute, and at most once a minute after
// the first ten.
std::string asked_as_one_naming_no_wait(const ModelRun& run) {
  constexpr std::uint64_t kMinuteMs = 60 * 1000;
  const auto first_minute = std::count_if(run.posts.begin(), run.posts.end(),
                                          [](const ModelPosted& p) { return p.at_ms < kMinuteMs; });
  if (first_minute > 8) {
    return "the place was asked " + std::to_string(first_minute) + " times in the first minute";
  }
  for (std::size_t i = 0; i + 1 < run.posts.size(); ++i) {
    if (run.posts[i].at_ms >= 10 * kMinuteMs && run.posts[i + 1].at_ms - run.posts[i].at_ms < kMinuteMs) {
      return "the place was asked at " + std::to_string(run.posts[i].at_ms) + " and " +
             std::to_string(run.posts[i + 1].at_ms) + " ms, past the first ten minutes";
    }
  }
  return {};
}

// For the notes on the lanes' figures: when the last copy was taken, the takes a second until then, the posts, and
// the longest any member waited between its takes (or from the start to its first).
void print_figures(const std::string& name, const ModelRun& run) {
  std::uint64_t last = 0;
  std::size_t taken = 0;
  std::map<std::string, std::uint64_t> member_last;
  std::uint64_t longest = 0;
  for (const ModelPosted& p : run.posts) {
    if (p.taken) {
      ++taken;
      last = p.at_ms;
      longest = std::max(longest, p.at_ms - member_last[p.member]);
      member_last[p.member] = p.at_ms;
    }
  }
  std::printf("figures | %s | last taken %.1f s | %.2f takes/s | %zu posts | longest member wait %.1f s\n",
              name.c_str(), static_cast<double>(last) / 1000, last > 0 ? 1000.0 * static_cast<double>(taken) / static_cast<double>(last) : 0.0,
              run.posts.size(), static_cast<double>(longest) / 1000);
}

// What one server's 429s are taken to mean is judged against every shape of limiter a server may run at once:
// on the whole place, in strict turn, on one sender, on one conversation, on one copy, on nearly every network.
// Each row fails on lanes that read a 429 only as the place's (the refused job's turn spent), or only as the
// job's (its turn given back).
TEST(PeerLanesLimiters, every_shape_of_a_servers_limiter_takes_each_networks_work_in_its_turn) {
  constexpr std::uint64_t kSecond = 1000;
  constexpr std::uint64_t kHour = 3600 * kSecond;
  struct Case {
    std::string name;
    std::function<ModelLimiter(MonoTime start)> limiter;
    std::vector<ModelConversation> conversations;
    std::uint64_t watched_ms;
    std::function<std::string(const ModelRun&)> judge;
    // Another member queues a copy of a conversation of its own this often, from the start.
    std::optional<std::uint64_t> others_every_ms = std::nullopt;
    // How long each post takes.
    std::uint64_t post_ms = 0;
  };
  auto sender_x = [](std::uint64_t retry_after_s) {
    return [retry_after_s](MonoTime) {
      return refusing([](const ModelPost& p) { return p.member == "x"; }, retry_after_s);
    };
  };
  // x's conversation queued first; y's once the server has answered x.
  const std::vector<ModelConversation> x_then_y = {{"nx", "x", "x", 20}, {"ny", "y", "y", 5, 1}};
  auto nine_of_ten = [] {
    std::vector<ModelConversation> out;
    for (int n = 0; n < 9; ++n) {
      out.push_back({"n" + std::to_string(n), "m" + std::to_string(n), "c" + std::to_string(n), 20});
    }
    out.push_back({"tenth", "t", "tenth", 3});
    return out;
  };
  // The same with each of the nine members' copies in four conversations: a member refused in one conversation
  // and then in another was read as telling the place's pace, so every round went through all nine again before
  // the tenth's next copy (taken after 9, 20 and 41 s), and the time between its takes was read as the place's.
  auto nine_of_ten_in_conversations = [] {
    std::vector<ModelConversation> out;
    for (int n = 0; n < 9; ++n) {
      for (int c = 0; c < 4; ++c) {
        out.push_back({"n" + std::to_string(n), "m" + std::to_string(n),
                       "c" + std::to_string(n) + " " + std::to_string(c), 5});
      }
    }
    out.push_back({"tenth", "t", "tenth", 3});
    return out;
  };
  // A limit on each conversation, one post each 5 s, that 20 members' 50 conversations or 5 members' 15 meet with 6
  // copies each: the old lanes took one member's conversations one after another, and paused the whole place while
  // most conversations had room (all in after 88.3 s, about 4.2 takes a second, where the ideal has all by 25 s; 5
  // members' 15 in 79.0 s, a member's three at 5-32, 32-60 and 60-88 s). Lanes that turned a member's conversations
  // side by side but gave each member's turn to one whose conversations were all just taken had all in after 40 s,
  // at 7.5 takes a second, with the exact wait or Retry-After 5: the 0.8 of the ideal asks for 31.25 s.
  auto per_conversation = [](NamedWait named, std::uint64_t fixed_s = 1) {
    return [named, fixed_s](MonoTime) {
      return token_buckets([](const ModelPost& p) { return p.conversation; }, 1, 5s, named, fixed_s);
    };
  };
  auto keeps_per_conversation_pace = [](std::vector<ModelConversation> conversations, double share) {
    return [conversations, share](const ModelRun& r) {
      const auto copies = copies_by(conversations, [](const ModelConversation& c) { return c.name; });
      const std::string pace = keeps_up_with_the_ideal(r, copies, 1, 5s, share);
      return !pace.empty() ? pace
                           : no_key_waits_past_its_own(r, [](const ModelPosted& p) { return p.conversation; }, copies,
                                                       5 * kSecond);
    };
  };
  // The same limit answering Retry-After 60, two members' 12 conversations of 6 queued at the start and four
  // conversations queued later: a conversation not yet taken has room, and its first copy waits for no other's
  // limit. The old lanes read two refusals of conversations just taken as the place's pace and held everything
  // for 60 s, the late conversations with it.
  std::vector<ModelConversation> with_late = dealt_out(2, 12, 6);
  for (const std::uint64_t at_s : {4, 6, 13, 28}) {
    const std::string member = at_s % 2 == 0 ? "m0" : "m1";
    with_late.push_back({"n" + member, member, member + " late " + std::to_string(at_s), 1, at_s * kSecond});
  }
  auto late_ones_taken_at_once = [](std::vector<ModelConversation> queued) {
    return [queued](const ModelRun& r) -> std::string {
      for (const ModelConversation& c : queued) {
        if (c.queued_at_ms > 0) {
          if (auto late = taken_within(r, c.name, 1, c.queued_at_ms, 5 * kSecond); !late.empty()) {
            return late;
          }
        }
      }
      return {};
    };
  };
  // One post per conversation each 5 s naming no usable wait, 9 members' 60 conversations, 12 of them queued up to
  // 30 s after the start. Once every conversation had spent its token, the old lanes read the refusals of those out
  // of room as their members' own, held them together for longer each time, and then paused the whole place: two
  // conversations queued at 24 s, which had room, waited 6 s.
  std::vector<ModelConversation> many_of_each;
  {
    // Member, network, copies and the second it is queued at, for each conversation in turn.
    const int talks[][4] = {
        {0, 0, 2, 0},  {0, 0, 5, 2},  {0, 0, 4, 0},  {0, 0, 2, 0},  {0, 0, 2, 0},  {0, 0, 3, 0},  {0, 0, 7, 24},
        {0, 0, 8, 0},  {0, 0, 8, 0},  {0, 0, 4, 3},  {1, 1, 3, 3},  {1, 1, 8, 0},  {1, 1, 7, 0},  {1, 1, 6, 25},
        {1, 1, 4, 0},  {1, 1, 3, 19}, {1, 1, 4, 0},  {2, 2, 7, 0},  {2, 2, 6, 26}, {2, 2, 8, 0},  {2, 2, 3, 0},
        {2, 2, 3, 0},  {3, 3, 5, 1},  {3, 3, 2, 0},  {3, 3, 4, 25}, {3, 3, 3, 5},  {3, 3, 7, 0},  {3, 3, 5, 0},
        {3, 3, 7, 0},  {3, 3, 3, 0},  {3, 3, 2, 0},  {4, 4, 6, 30}, {4, 4, 7, 12}, {4, 4, 7, 0},  {4, 4, 7, 0},
        {4, 4, 6, 0},  {4, 4, 6, 0},  {4, 4, 3, 0},  {4, 4, 2, 1},  {4, 4, 5, 0},  {5, 4, 8, 0},  {5, 4, 5, 13},
        {5, 4, 3, 27}, {5, 4, 6, 0},  {6, 5, 6, 0},  {6, 5, 4, 0},  {6, 5, 4, 13}, {6, 5, 5, 0},  {7, 6, 8, 10},
        {7, 6, 5, 0},  {7, 6, 2, 24}, {7, 6, 4, 0},  {7, 6, 5, 5},  {7, 6, 6, 0},  {7, 6, 4, 0},  {7, 6, 6, 0},
        {8, 6, 4, 0},  {8, 6, 5, 0},  {8, 6, 4, 0},  {8, 6, 2, 0}};
    for (const auto& [member, network, copies, at_s] : talks) {
      many_of_each.push_back({"n" + std::to_string(network), "m" + std::to_string(member),
                              "c" + std::to_string(many_of_each.size()), copies,
                              static_cast<std::uint64_t>(at_s) * kSecond});
    }
  }
  // One post each 2 s for the whole place (a burst of 1, or of 5), answering Retry-After 1: the old lanes read a
  // copy refused while the bucket was empty as refused for itself at the next take, and starved one member (taken
  // in 60 s [10, 1, 10], its own rest doubling 9.5, 11.6, 15.6 ... 71.6 s; with a burst of 5 [10, 10, 1], 66 s).
  const std::vector<ModelConversation> three_of_ten = one_each_for(3, 10);
  auto place_bucket = [](int burst, NamedWait named) {
    return [burst, named](MonoTime) {
      return token_buckets([](const ModelPost&) { return std::string("place"); }, burst, 2s, named, 1);
    };
  };
  auto keeps_place_pace = [three_of_ten](int burst, double share) {
    return [three_of_ten, burst, share](const ModelRun& r) {
      const std::string pace = keeps_up_with_the_ideal(r, {{"place", 30}}, burst, 2s, share);
      // Each of the three members is owed a token of every three.
      return !pace.empty() ? pace
                           : no_key_waits_past_its_own(r, [](const ModelPosted& p) { return p.member; },
                                                       copies_by(three_of_ten, [](const ModelConversation& c) {
                                                         return c.member;
                                                       }),
                                                       3 * 2 * kSecond);
    };
  };
  // One post each 5 s for the whole place answering Retry-After 1, six members of 8, or a place that refuses
  // everything for 4 minutes (Retry-After 60) and then takes one post each 2 s, four members of 7: an obedient client
  // gives each member one take of every six (or four, or five), so none waits past that many refills and 5 s, nor,
  // after the refusal, past a tenth of it more. The old lanes charged a copy refused while the place refused
  // everything as refused for itself at the next take and did not choose it again to tell what a 429 meant; as every
  // later post was one refused for the place's pace or one telling, its member waited while the others were taken
  // (m0's second copy at 286 s, 34 s after its first; among generated limiters, a member waited 240 s).
  auto place_every = [](std::chrono::milliseconds refill, std::optional<std::chrono::milliseconds> refusing_for,
                        NamedWait named, std::uint64_t fixed_s) {
    return [=](MonoTime start) -> ModelLimiter {
      auto bucket = token_buckets([](const ModelPost&) { return std::string("place"); }, 1, refill, named, fixed_s);
      return [=](const ModelPost& post, MonoTime now) {
        if (refusing_for && now < start + *refusing_for) {
          return ModelAnswer{false, 60};
        }
        return bucket(post, now);
      };
    };
  };
  auto each_member_in_turn = [](const std::vector<ModelConversation>& queued, std::uint64_t refill_ms,
                                 std::uint64_t refused_ms) {
    return [=](const ModelRun& r) {
      const auto each = copies_by(queued, [](const ModelConversation& c) { return c.member; });
      const std::uint64_t round_ms = static_cast<std::uint64_t>(each.size()) * refill_ms;
      // The first take waits out the refusal and its recovery (a tenth of it, 10 s at least), then a round.
      const std::uint64_t recovery_ms = refused_ms == 0 ? 0 : refused_ms + std::max(refused_ms / 10, 10 * kSecond);
      return no_key_waits_past_its_own(r, [](const ModelPosted& p) { return p.member; }, each, round_ms,
                                       recovery_ms + round_ms);
    };
  };
  // One post a second for the whole place (Retry-After 1), and two of five members limited on their own as well, a
  // burst of 2 and then one post each 60 s (Retry-After 60); a post either refuses costs the other nothing. An
  // obedient client keeps each held member away for the 60 s it was asked and gives the place's seconds to the
  // others in turn, so none of the three waits past a round of five and 5 s. The old lanes read the two members'
  // 429s as the whole place's wait and held every member for 60 s (m2's second copy at 65 s).
  auto place_and_two_members = [](MonoTime) -> ModelLimiter {
    auto last = std::make_shared<std::optional<MonoTime>>();
    auto full_at = std::make_shared<std::map<std::string, MonoTime>>();
    return [last, full_at](const ModelPost& post, MonoTime now) {
      if (*last && now - **last < 1s) {
        return ModelAnswer{false, 1};
      }
      if (post.member == "m0" || post.member == "m1") {
        MonoTime& full = full_at->try_emplace(post.member, now).first->second;
        full = std::max(full, now);
        if (now < full - 60s) {
          return ModelAnswer{false, 60};
        }
        full += 60s;
      }
      *last = now;
      return ModelAnswer{true};
    };
  };
  std::vector<ModelConversation> two_held_of_five = one_each_for(5, 30);
  two_held_of_five[0].copies = two_held_of_five[1].copies = 10;
  // The fifth, never refused, is the first taken when the refusal ends: the old lanes then charged every copy the
  // refusal had held as refused for itself.
  std::vector<ModelConversation> with_fifth = one_each_for(4, 7);
  with_fifth.push_back({"n4", "m4", "c4", 7, 200 * kSecond});
  // Sender x refused for ever in two conversations while the place takes everyone else's: the old lanes let each
  // take of another's copy end x's state, and posted x's copies 74 times in 300 s.
  const std::vector<ModelConversation> x_twice_beside_y = {
      {"nx", "x", "x to C", 5}, {"nx", "x", "x to D", 5}, {"ny", "y", "y", 200}};
  auto x_posted_at_most = [](int most, std::uint64_t within_ms) {
    return [most, within_ms](const ModelRun& r) -> std::string {
      const auto posts = std::count_if(r.posts.begin(), r.posts.end(), [&](const ModelPosted& p) {
        return p.member == "x" && p.at_ms < within_ms;
      });
      if (posts > most) {
        return "x's copies were posted " + std::to_string(posts) + " times in " + std::to_string(within_ms / kSecond) +
               " s, more than " + std::to_string(most);
      }
      return {};
    };
  };
  const Case cases[] = {
      {"one post a second for the whole place, 2 networks", [](MonoTime) { return one_post_each(1s); },
       one_each_for(2, 40), 20 * kSecond, [](const ModelRun& r) { return shares_even_enough(r, 2); }},
      {"one post a second for the whole place, 3 networks", [](MonoTime) { return one_post_each(1s); },
       one_each_for(3, 40), 20 * kSecond, [](const ModelRun& r) { return shares_even_enough(r, 3); }},
      {"one post a second for the whole place, 4 networks", [](MonoTime) { return one_post_each(1s); },
       one_each_for(4, 40), 20 * kSecond, [](const ModelRun& r) { return shares_even_enough(r, 4); }},
      {"taken and 429 in strict turn, 2 networks", [](MonoTime) { return in_strict_turn(); }, one_each_for(2, 40),
       20 * kSecond, [](const ModelRun& r) { return shares_even_enough(r, 2); }},
      {"429 to sender x only, Retry-After 1", sender_x(1), x_then_y, 60 * kSecond,
       [](const ModelRun& r) { return taken_within(r, "y", 5, 1, 10 * kSecond); }},
      {"429 to sender x only, Retry-After 5", sender_x(5), x_then_y, 60 * kSecond,
       [](const ModelRun& r) { return taken_within(r, "y", 5, 1, 30 * kSecond); }},
      {"429 to x's copies for C only, beside another member",
       [](MonoTime) { return refusing([](const ModelPost& p) { return p.conversation == "x to C"; }); },
       {{"nx", "x", "x to C", 5}, {"nx", "x", "x to D", 3}, {"ny", "y", "y", 40}}, 60 * kSecond,
       [](const ModelRun& r) { return taken_within(r, "x to D", 3, 0, 10 * kSecond); }},
      {"429 to x's copies for C only, nobody else queued",
       [](MonoTime) { return refusing([](const ModelPost& p) { return p.conversation == "x to C"; }); },
       {{"nx", "x", "x to C", 5}, {"nx", "x", "x to D", 3}}, 60 * kSecond,
       [](const ModelRun& r) { return taken_within(r, "x to D", 3, 0, 10 * kSecond); }},
      {"429 to 9 networks of 10",
       [](MonoTime) { return refusing([](const ModelPost& p) { return p.network != "tenth"; }); }, nine_of_ten(),
       60 * kSecond, [](const ModelRun& r) { return taken_within(r, "tenth", 3, 0, 15 * kSecond); }},
      {"429 to one copy for ever beside copies the place takes, then taken after two hours",
       [](MonoTime start) {
         return refusing([](const ModelPost& p) { return p.conversation == "held"; }, 1, start + 2h);
       },
       {{"nx", "x", "held", 1}}, 2 * kHour + 11 * 60 * kSecond,
       [](const ModelRun& r) {
         const std::string cost = posted_little_and_less(r, "held");
         return cost.empty() ? taken_within(r, "held", 1, 2 * kHour, 10 * 60 * kSecond) : cost;
       },
       2 * kSecond},
      {"429 to one copy for ever, nothing else queued",
       [](MonoTime) { return refusing([](const ModelPost&) { return true; }); }, {{"nx", "x", "alone", 1}},
       2 * kHour,
       [](const ModelRun& r) { return posted_little_and_less(r, "alone"); }},
      {"429 to everything, 100 conversations",
       [](MonoTime) { return refusing([](const ModelPost&) { return true; }); }, one_each_for(100, 1), 60 * kSecond,
       [](const ModelRun& r) -> std::string {
         if (r.posts.size() > 60) {
           return "the place was asked " + std::to_string(r.posts.size()) + " times in 60 s, more than once a second";
         }
         return {};
       }},
      {"429 Retry-After 60 for ever to sender x only, another member queuing a copy every 10 s, 600 s", sender_x(60),
       {{"nx", "x", "x", 1}}, 600 * kSecond,
       [](const ModelRun& r) {
         return others_waited(r, 10 * kSecond, 600 * kSecond).within(2 * kSecond, 65 * kSecond, 0.15);
       },
       10 * kSecond},
      {"429 Retry-After 20 for ever to sender x only, another member queuing a copy every 10 s, 300 s", sender_x(20),
       {{"nx", "x", "x", 1}}, 300 * kSecond,
       [](const ModelRun& r) { return others_waited(r, 10 * kSecond, 300 * kSecond).within(2 * kSecond, 25 * kSecond); },
       10 * kSecond},
      {"429 Retry-After 1 to everything for 120 s, then everything taken, 3 networks of 10",
       [](MonoTime start) { return refusing([](const ModelPost&) { return true; }, 1, start + 120s); },
       one_each_for(3, 10), 180 * kSecond,
       [](const ModelRun& r) { return recovered(r, one_each_for(3, 10), 120 * kSecond, 12 * kSecond); }},
      {"429 Retry-After 1 to everything for 300 s, then everything taken, 3 networks of 10",
       [](MonoTime start) { return refusing([](const ModelPost&) { return true; }, 1, start + 300s); },
       one_each_for(3, 10), 400 * kSecond,
       [](const ModelRun& r) { return recovered(r, one_each_for(3, 10), 300 * kSecond, 30 * kSecond); }},
      {"429 naming no usable wait to everything for 100 s, then everything taken, 3 networks of 10",
       [](MonoTime start) { return refusing([](const ModelPost&) { return true; }, 0, start + 100s); },
       one_each_for(3, 10), 180 * kSecond,
       [](const ModelRun& r) { return recovered(r, one_each_for(3, 10), 100 * kSecond, 10 * kSecond); }},
      {"429 naming no usable wait to everything for 250 s, then everything taken, 3 networks of 10",
       [](MonoTime start) { return refusing([](const ModelPost&) { return true; }, 0, start + 250s); },
       one_each_for(3, 10), 400 * kSecond,
       [](const ModelRun& r) { return recovered(r, one_each_for(3, 10), 250 * kSecond, 25 * kSecond); }},
      {"one post a second for the whole place and 429 naming no usable wait otherwise, lifted after 60 s, 3 networks "
       "of 10",
       [](MonoTime start) { return one_post_each(1s, false, start + 60s); }, one_each_for(3, 10), 120 * kSecond,
       [](const ModelRun& r) -> std::string {
         const auto in_time = std::count_if(r.posts.begin(), r.posts.end(),
                                            [](const ModelPosted& p) { return p.taken && p.at_ms < 60 * kSecond; });
         if (in_time < 15) {
           return "the place took " + std::to_string(in_time) + " of 30 in the 60 s it took one a second";
         }
         for (const ModelConversation& c : one_each_for(3, 10)) {
           if (auto late = taken_within(r, c.name, c.copies, 60 * kSecond, 10 * kSecond); !late.empty()) {
             return late;
           }
         }
         return {};
       }},
      {"429 naming no usable wait to everything, 20 minutes",
       [](MonoTime) { return refusing([](const ModelPost&) { return true; }, 0); }, one_each_for(3, 5),
       20 * 60 * kSecond, [](const ModelRun& r) { return asked_as_one_naming_no_wait(r); }},
      {"one post per conversation each 5 s, its exact wait, 20 members' 50 conversations of 6",
       per_conversation(NamedWait::exactly), dealt_out(20, 50, 6), 90 * kSecond,
       keeps_per_conversation_pace(dealt_out(20, 50, 6), 0.8)},
      {"one post per conversation each 5 s, Retry-After 5, 20 members' 50 conversations of 6",
       per_conversation(NamedWait::fixed, 5), dealt_out(20, 50, 6), 90 * kSecond,
       keeps_per_conversation_pace(dealt_out(20, 50, 6), 0.8)},
      {"one post per conversation each 5 s, Retry-After 1, 20 members' 50 conversations of 6",
       per_conversation(NamedWait::fixed, 1), dealt_out(20, 50, 6), 90 * kSecond,
       keeps_per_conversation_pace(dealt_out(20, 50, 6), 0.5)},
      {"one post per conversation each 5 s, its exact wait, 5 members' 15 conversations of 6",
       per_conversation(NamedWait::exactly), dealt_out(5, 15, 6), 90 * kSecond,
       keeps_per_conversation_pace(dealt_out(5, 15, 6), 0.8)},
      {"one post per conversation each 5 s, Retry-After 60, 2 members' 12 conversations of 6 and 4 queued later",
       per_conversation(NamedWait::fixed, 60), with_late, 120 * kSecond, late_ones_taken_at_once(with_late)},
      {"one post per conversation each 5 s, no usable wait, 9 members' 60 conversations, 12 queued later",
       per_conversation(NamedWait::nothing), many_of_each, 60 * kSecond, late_ones_taken_at_once(many_of_each)},
      {"one post each 2 s for the whole place, Retry-After 1, 3 members of 10", place_bucket(1, NamedWait::fixed),
       three_of_ten, 120 * kSecond, keeps_place_pace(1, 0.5)},
      {"a burst of 5 and one post each 2 s for the whole place, Retry-After 1, 3 members of 10",
       place_bucket(5, NamedWait::fixed), three_of_ten, 120 * kSecond, keeps_place_pace(5, 0.5)},
      {"one post each 2 s for the whole place, its exact wait, 3 members of 10", place_bucket(1, NamedWait::exactly),
       three_of_ten, 120 * kSecond, keeps_place_pace(1, 0.8)},
      {"one post each 5 s for the whole place, Retry-After 1, 6 members of 8",
       place_every(5s, std::nullopt, NamedWait::fixed, 1), one_each_for(6, 8), 300 * kSecond,
       each_member_in_turn(one_each_for(6, 8), 5 * kSecond, 0)},
      {"everything refused for 240 s with Retry-After 60, then one post each 2 s, its exact wait, 4 members of 7",
       place_every(2s, 240s, NamedWait::exactly, 1), one_each_for(4, 7), 400 * kSecond,
       each_member_in_turn(one_each_for(4, 7), 2 * kSecond, 240 * kSecond)},
      {"everything refused for 240 s with Retry-After 60, then one post each 2 s, its exact wait, 4 members of 7 and "
       "a fifth queued at 200 s",
       place_every(2s, 240s, NamedWait::exactly, 1), with_fifth, 400 * kSecond,
       each_member_in_turn(with_fifth, 2 * kSecond, 240 * kSecond)},
      {"one post a second for the whole place, Retry-After 1, and 2 of 5 members a burst of 2 and one each 60 s, "
       "Retry-After 60",
       place_and_two_members, two_held_of_five, 120 * kSecond,
       [](const ModelRun& r) {
         return no_key_waits_past_its_own(r, [](const ModelPosted& p) { return p.member; },
                                          {{"m2", 30}, {"m3", 30}, {"m4", 30}}, 5 * kSecond, 5 * kSecond);
       }},
      {"429 Retry-After 1 for ever to sender x in two conversations, taking another member's, 300 s", sender_x(1),
       x_twice_beside_y, 300 * kSecond,
       [x_posted_at_most](const ModelRun& r) {
         const std::string cost = x_posted_at_most(40, 300 * kSecond)(r);
         return cost.empty() ? others_waited(r, 2 * kSecond, 300 * kSecond).within(2 * kSecond, 5 * kSecond) : cost;
       },
       2 * kSecond},
      {"429 Retry-After 1 for ever to sender x in two conversations, taking another member's, an hour", sender_x(1),
       x_twice_beside_y, 3600 * kSecond, x_posted_at_most(100, 3600 * kSecond), 10 * kSecond},
      // The same two rows and nine networks of ten refused, each post taking 30 ms as over the network: the old lanes
      // posted x's copies 74 times in 300 s, and took the tenth's copies after 16.8, 33.9 and 49.0 s.
      {"429 Retry-After 1 for ever to sender x in two conversations, taking another member's, an hour, 30 ms posts",
       sender_x(1), x_twice_beside_y, 3600 * kSecond, x_posted_at_most(100, 3600 * kSecond), 10 * kSecond, 30},
      {"429 Retry-After 1 for ever to sender x in two conversations, taking another member's, 300 s, 30 ms posts",
       sender_x(1), x_twice_beside_y, 300 * kSecond,
       [x_posted_at_most](const ModelRun& r) {
         const std::string cost = x_posted_at_most(40, 300 * kSecond)(r);
         return cost.empty() ? others_waited(r, 2 * kSecond, 300 * kSecond).within(2 * kSecond, 5 * kSecond) : cost;
       },
       2 * kSecond, 30},
      {"429 to 9 networks of 10, each member's copies in 4 conversations",
       [](MonoTime) { return refusing([](const ModelPost& p) { return p.network != "tenth"; }); },
       nine_of_ten_in_conversations(), 60 * kSecond,
       [](const ModelRun& r) { return taken_within(r, "tenth", 3, 0, 15 * kSecond); }},
      {"429 to 9 networks of 10, each member's copies in 4 conversations, 30 ms posts",
       [](MonoTime) { return refusing([](const ModelPost& p) { return p.network != "tenth"; }); },
       nine_of_ten_in_conversations(), 60 * kSecond,
       [](const ModelRun& r) { return taken_within(r, "tenth", 3, 0, 15 * kSecond); }, std::nullopt, 30},
      {"429 to 9 networks of 10, 30 ms posts",
       [](MonoTime) { return refusing([](const ModelPost& p) { return p.network != "tenth"; }); }, nine_of_ten(),
       60 * kSecond, [](const ModelRun& r) { return taken_within(r, "tenth", 3, 0, 15 * kSecond); }, std::nullopt, 30},
      {"429 Retry-After 1 for ever to one recipient's copies from 3 senders, taking their copies to another",
       [](MonoTime) {
         return refusing([](const ModelPost& p) { return p.conversation.ends_with(" to C"); });
       },
       {{"n0", "m0", "m0 to C", 1}, {"n0", "m0", "m0 to D", 20}, {"n1", "m1", "m1 to C", 1},
        {"n1", "m1", "m1 to D", 20}, {"n2", "m2", "m2 to C", 1}, {"n2", "m2", "m2 to D", 20}},
       600 * kSecond,
       [](const ModelRun& r) -> std::string {
         for (const std::string m : {"m0", "m1", "m2"}) {
           if (const int posts = r.posts_of(m + " to C"); posts > 18) {
             return m + "'s copy to C was posted " + std::to_string(posts) + " times in 600 s";
           }
           if (auto late = taken_within(r, m + " to D", 20, 0, 10 * kSecond); !late.empty()) {
             return late;
           }
         }
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    PeerLanes lanes(Turns::kRemembered, clock);
    ModelQueue queue(clock, c.limiter(clock.now()), c.post_ms);
    std::vector<ModelConversation> pending = c.conversations;
    std::uint64_t next_other = 0;
    int others = 0;
    auto arrive = [&] {
      const std::uint64_t now = queue.elapsed_ms();
      std::erase_if(pending, [&](const ModelConversation& conversation) {
        if (conversation.queued_at_ms > now) {
          return false;
        }
        queue.queue(conversation);
        return true;
      });
      while (c.others_every_ms && next_other <= now) {
        queue.queue({"no", "o", "other " + std::to_string(others++), 1});
        next_other += *c.others_every_ms;
      }
    };
    auto next_arrival = [&]() -> std::optional<std::uint64_t> {
      const std::uint64_t now = queue.elapsed_ms();
      std::optional<std::uint64_t> at;
      for (const ModelConversation& conversation : pending) {
        at = std::min(at.value_or(UINT64_MAX), conversation.queued_at_ms);
      }
      if (c.others_every_ms) {
        at = std::min(at.value_or(UINT64_MAX), next_other);
      }
      if (!at || *at >= c.watched_ms) {
        return c.watched_ms > now ? std::optional<std::uint64_t>(c.watched_ms - now) : std::nullopt;
      }
      return *at > now ? *at - now : 0;
    };
    queue.arrivals(arrive);
    drive_lanes(lanes, queue, clock, {1, 10000, 1},
          [&] {
            arrive();
            return queue.elapsed_ms() >= c.watched_ms;
          },
          next_arrival);
    EXPECT_EQ(c.judge(queue.run()), "");
    if (std::getenv("HARBEK_LANES_FIGURES") != nullptr) {
      print_figures(c.name, queue.run());
    }
    if (const char* t = std::getenv("HARBEK_LANES_TRACE"); t != nullptr && c.name.find(t) != std::string::npos) {
      for (const ModelPosted& p : queue.run().posts) {
        std::printf("trace %7llu %s %s #%d %s\n", static_cast<unsigned long long>(p.at_ms), p.member.c_str(),
                    p.conversation.c_str(), p.copy, p.taken ? "taken" : "429");
      }
    }
  }
}

TEST(RetryAfter, is_the_peers_seconds_or_the_time_to_its_date_held_to_one_to_sixty_and_none_otherwise) {
  // Wed, 21 Oct 2026 07:28:00 GMT, less 30 seconds.
  constexpr std::uint64_t kNow = 1'792'567'680'000 - 30'000;
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::uint64_t> expected_ms;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"1", 1000},
      {"3", 3000},
      {" 7 ", 7000},
      {"0", 1000},
      {"60", 60000},
      {"61", 60000},
      {"999999999", 60000},
      {"99999999999999999999", 60000},
      {"-5", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"", std::nullopt},
      {"2.5", std::nullopt},
      {"soon", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 30000},
      {"Wednesday, 21-Oct-26 07:28:00 GMT", 30000},
      {"Wed Oct 21 07:28:00 2026", 30000},
      {"Thu Oct  1 07:28:00 2026", 1000},
      {"Wed, 21 Oct 2026 07:27:00 GMT", 1000},
      {"Wed, 21 Oct 2026 08:28:00 GMT", 60000},
      {"Wed, 21 Oct 2026 07:28:00 UTC", std::nullopt},
      {"Wed, 31 Feb 2026 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2026 24:28:00 GMT", std::nullopt},
      {"Wed, 21 Foo 2026 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 1969 07:28:00 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retry_after_ms(c.header, kNow), c.expected_ms) << (c.header ? std::string(*c.header) : "(none)");
  }
}

TEST(Turns, answer_who_had_a_turn_least_recently_and_forget_the_oldest_past_their_bound) {
  Turns turns(3);
  for (const std::string name : {"a", "b", "c", "a", "d"}) {
    turns.started(name);
  }
  EXPECT_EQ(turns.least_recent_first(), (std::vector<std::string>{"c", "a", "d"}))
      << "a name started again did not move to the back, or the least recent was not forgotten";
  EXPECT_EQ(turns.last("b"), 0u) << "a forgotten name still counts as served";
  EXPECT_LT(turns.last("c"), turns.last("a"));
  const std::uint64_t before = turns.last("a");
  EXPECT_EQ(turns.started("a"), before) << "a turn did not answer when the last one was";
  turns.started("b");
  EXPECT_EQ(turns.least_recent_first(), (std::vector<std::string>{"d", "a", "b"}));
  EXPECT_TRUE(Turns(0).least_recent_first().empty());
}

}  // namespace
}  // namespace harbek::server::workers
