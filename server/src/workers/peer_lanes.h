#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "session/clock.h"

namespace harbek::server {
class Notifier;
}

// Work for other servers run side by side: a bounded number of jobs at once, one at a time for each server
// and a few at a time for each member whose work it is, so a server that is slow to answer holds up its own
// queue and nobody else's, and one member's work takes only a part of the lanes. A lane that frees goes to the
// network that has waited longest, and within it to the member who has waited longest: identities cost nothing
// to make, and however many one network makes, a member of another network has its due job started at the
// next free lane. A server whose job used up its whole time limit is left alone for the rest of the pass.
//
// The lanes choose in memory, among the jobs the worker's queue keeps there, and ask the queue for the chosen
// job alone: choosing costs the same however long the queue is.
namespace harbek::server::workers {

// How a job's server took its turn: it took the job's work (a copy delivered, a blob fetched), it answered
// otherwise (a refusal of the job, a failure of its own), it used up the job's whole time limit, or it asked to
// be left alone for a while (a 429).
enum class PeerTurn : std::uint8_t { taken, answered, timed_out, busy };

struct TurnEnd {
  constexpr TurnEnd(PeerTurn turn = PeerTurn::answered, std::optional<std::uint64_t> come_back_ms = std::nullopt)
      : turn(turn), come_back_ms(come_back_ms) {}

  PeerTurn turn;
  // For a busy server: how long it asked to be left alone, when it said so in a way that could be used.
  std::optional<std::uint64_t> come_back_ms;

  bool operator==(const TurnEnd&) const = default;
};

using LaneJob = std::function<boost::asio::awaitable<TurnEnd>()>;

// How long a server that answered 429 asks to be left alone: its Retry-After in seconds, or the time to the
// HTTP date it names, held to 1 to 60 seconds. None when it gives neither (no header, a sign, a fraction,
// words): the lanes then choose the wait from what the server did before (see `PeerLanes::pass`).
std::optional<std::uint64_t> retry_after_ms(std::optional<std::string_view> header, std::uint64_t now_ms);

// A job waiting for a lane.
struct Waiting {
  // The queue's own number for it: the lower, the older.
  std::uint64_t order = 0;
  // The server, as one name however it was written.
  std::string place;
  // The member whose work it is.
  std::string owner;
  // The network the member connected from, or a name of the member's own when none is known.
  std::string network;
  // Wall-clock milliseconds before which it is not due.
  std::uint64_t due_at = 0;
  // The conversation it belongs to, when it has one, under a name of the queue's: a server may limit each.
  std::string conversation = {};

  bool operator==(const Waiting&) const = default;
};

// The jobs a queue offers the lanes, kept grouped as the lanes look at them: by network, member and place,
// oldest first.
class WaitingSet {
 public:
  // Adds the job, or puts it in place of the one with its order.
  void put(Waiting job);
  void erase(std::uint64_t order);
  void clear();
  const Waiting* find(std::uint64_t order) const;
  std::size_t size() const { return jobs_.size(); }
  bool empty() const { return jobs_.empty(); }
  // By order.
  const std::map<std::uint64_t, Waiting>& jobs() const { return jobs_; }

 private:
  friend class PeerLanes;
  using Orders = std::set<std::uint64_t>;
  using Places = std::map<std::string, Orders, std::less<>>;
  using Owners = std::map<std::string, Places, std::less<>>;

  std::map<std::uint64_t, Waiting> jobs_;
  std::map<std::string, Owners, std::less<>> networks_;
};

// A worker's queue as the lanes see it. Used on the lanes' executor only.
class LaneSource {
 public:
  virtual ~LaneSource() = default;
  // Reads what was queued since the queue was last read; false when it could not be read.
  virtual boost::asio::awaitable<bool> look() = 0;
  // The jobs waiting, what changes with time alone brought up to `now_ms` first.
  virtual const WaitingSet& waiting(std::uint64_t now_ms) = 0;
  // The job of the one chosen, started at once. None when it is no longer queued (something else ended it): it
  // is forgotten and the lanes choose again. An error ends the taking of this pass.
  virtual boost::asio::awaitable<Result<std::optional<LaneJob>>> take(std::uint64_t order) = 0;
};

// Names in the order of their last turns. Bounded: past `remembered`, the least recent is forgotten and counts
// as never served again, which only moves it forward.
class Turns {
 public:
  // Enough for every member that competes for the lanes on a busy server.
  static constexpr std::size_t kRemembered = 1024;

  explicit Turns(std::size_t remembered = kRemembered) : remembered_(remembered) {}

  // `name` has its turn now; answers when it had its last one (0 when never).
  std::uint64_t started(const std::string& name);
  // Takes back the turn `name` was given as `given`, which followed `before`, unless it has had another since.
  void give_back(const std::string& name, std::uint64_t before, std::uint64_t given);
  // When `name` last had a turn, a later turn answering more; 0 when never (or forgotten).
  std::uint64_t last(std::string_view name) const;
  std::vector<std::string> least_recent_first() const;
  bool empty() const { return last_.empty(); }

 private:
  std::size_t remembered_;
  std::uint64_t next_ = 1;
  std::map<std::string, std::uint64_t, std::less<>> last_;
  std::map<std::uint64_t, std::string> order_;
};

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
  // In how many milliseconds the soonest job that waits comes due, when one waits past now.
  std::optional<std::uint64_t> next_due_in_ms;
};

// How long a job waits once its server keeps refusing it with 429s of its own (see `PeerLanes::pass`): 2 s after
// the first such wait, doubling to 10 minutes. A 429 says "not now", never "not this": the job comes back soon
// at first, and one refused for ever costs a post every ten minutes.
std::uint64_t refused_job_rest_ms(std::uint32_t rests_before);

// A worker's lanes for its whole life: whose turn it is, and the jobs under way. Used on one executor, a strand
// (or a context of one thread), where the jobs run and end.
class PeerLanes {
 public:
  explicit PeerLanes(std::size_t remembered = Turns::kRemembered, const Clock& clock = steady_clock());
  PeerLanes(const PeerLanes&) = delete;
  PeerLanes& operator=(const PeerLanes&) = delete;
  ~PeerLanes();

  // Chooses and runs jobs until none is due for a free server, the pass has started `per_pass`, or `stopping`
  // says so, and returns once every job started has ended. A lane that frees goes to the network that has
  // waited longest, then to its member who has waited longest (for each, never served first, then least
  // recently served, then the one whose job is oldest), and within a member to its place served least
  // recently. The lanes listen to `more`, the worker's notifier, from their start, then read what was queued
  // since the worker last read its queue, and on each signal read again, so work for a free server starts at
  // once, whenever it was queued; a signal heard after that last read is given back to `more` for the worker's
  // next wait. A pass that stopped
  // at `per_pass` with work still due signals `more` too, so a backlog is worked off pass after pass without
  // waiting for the worker's tick.
  //
  // A 429 tells how fast a server takes work, whatever its limiter keys on (the server as a whole, the member,
  // the conversation, the item, or its own count), and is read with what the server and the job did before it,
  // so that each of those shapes is served over time:
  // - The server gets no job, whichever, until the wait it asked for is over, from pass to pass; `wake_in` is
  //   told how long, to bring on a pass then.
  // - A 429 that came right after the server took a job may be its pace or its count speaking, or a limit of the
  //   job's own. When a job of another member and conversation, not known to be refused for itself (nor its member,
  //   until the server takes one of the member's jobs), is due for that server, it goes at once and tells which:
  //   taken, the first job was refused for itself and waits a rest of its own; refused too, the server paces itself.
  //   Paced (or with no such job to tell), the server rests, and the refused job is its first once the wait is over,
  //   once, and the job that told its next; neither's turn counts until it is taken or answered otherwise, so a
  //   member refused for the server's pace loses no turn. So a server that takes one job a second, or every other
  //   job, serves every network in turn, not the one whose job happened to land after a take, and a limit on a few
  //   conversations or a recipient pauses nobody else. Having just taken one, a server that names no usable wait is
  //   given a second: its pace is short.
  // - That job refused again at once may be refused for itself: the server's other jobs have their turn before
  //   it rests again.
  // - A 429 to a job of a server that has taken nothing since it last refused is the server refusing all it is
  //   given: one state of the server, whose wait is the wait it asks for (or, naming none usable, 2 s doubling, but
  //   never past 10 s or a tenth of the time it has refused when that is longer, nor past a minute, so that the
  //   end of a refusal is found within a tenth of the time it lasted). The job waits with the others; it goes after
  //   its member's other jobs for that server.
  // - Once the server takes another job, the jobs it refused since were refused for themselves, but for those
  //   refused on their first turn after a wait it took for its pace (evidently limited then, it may simply have
  //   refilled since): each waits a
  //   rest of its own (`refused_job_rest_ms`, and at least the wait it was asked, growing with each such rest
  //   until the server takes it), and its later 429s are its own and stop nobody else. One refused so again
  //   shows the server limits its member or its conversation alone: their jobs' 429s are theirs from then on,
  //   each job waiting what it was asked. So a job, a member or a conversation the server keeps refusing holds
  //   up nobody else's work, and costs little while it waits. When the server takes one of those jobs, what
  //   limited it may have lifted: the resting jobs of its member and conversation are asked again at once.
  // - Jobs refused for themselves, of two or more conversations, with no take between, may as well be the server
  //   refusing everything: they wait together the wait it asked (or as a server refusing everything names none
  //   usable), so they ask it once a wait between them and not once each, while its other jobs may show whether
  //   it takes again; and all of its jobs wait so when it refused others too. A take ends that.
  // - Two or more jobs refused with no take between show the server refusing everything: what a job refused alone
  //   before built up as its own rest is forgotten, and once one of them is refused again after the server's wait,
  //   still with no take between, or the refusal ends with time (the server takes a job it refused in it, or takes
  //   again only after refusing everything for longer than the longest wait it may name), the jobs it refused so
  //   were not refused for themselves: when it takes again they wait no rest of their own, and the end of a long
  //   refusal is found at the server's pace.
  // - Within a member, its conversations with a server take turns whatever came of each post, those the server
  //   refused for themselves after the others: a limit on each conversation meets them side by side, the one posted
  //   longest ago (the likeliest to have room again) first, and one conversation's limit holds up none of the
  //   member's others.
  // - A server that takes several jobs between its refusals, and refuses a conversation it took more recently than
  //   the one it took just before, shows how long a conversation of its has no room after a take: while it does so,
  //   the jobs of conversations it took more recently than that go after every other job due for it, so a limit on
  //   each conversation slower than the server's wait takes those with room first, whoever's turn it is.
  // - A server that takes jobs after it showed no room of its own (it paced itself, or refused everything) shows
  //   how long it needs for each take (the time since its take before that, shared among the takes since): while it
  //   shows no room again, nothing goes to it before that time after its last take, whatever shorter wait it names,
  //   so a Retry-After that understates its refill costs no posts and the job it refused for its pace, whose member
  //   keeps its turn, is the one asked when room comes.
  // - A 429 asking far longer than the server has shown to need for a take, right after a take or at the job's first
  //   turn after the server's wait for its pace, may be a limit of the job's own: a job of another member and
  //   conversation tells first, at once when one is due, else while the server rests once one comes due. Taken, the
  //   jobs that asked so long wait it out alone; refused naming a short wait, that was the server's pace.
  boost::asio::awaitable<LanesReport> pass(LaneLimits limits, LaneSource& source, Notifier& more,
                                           std::function<bool()> stopping,
                                           std::function<void(std::uint64_t)> wake_in = {});

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Rings a notifier when the soonest time asked for comes: the worker's next pass, when a server's wait is over.
// Lives in the worker's task and is used only on its executor.
class LaneAlarm {
 public:
  LaneAlarm(const boost::asio::any_io_executor& executor, Notifier& wake);
  LaneAlarm(const LaneAlarm&) = delete;
  LaneAlarm& operator=(const LaneAlarm&) = delete;
  ~LaneAlarm();

  void ring_in(std::uint64_t ms);

 private:
  struct Timer;
  std::unique_ptr<Timer> timer_;
};

// One pass on lanes of its own, whose turns start afresh.
boost::asio::awaitable<LanesReport> run_lanes(LaneLimits limits, LaneSource& source, Notifier& more,
                                              std::function<bool()> stopping);

}  // namespace harbek::server::workers
