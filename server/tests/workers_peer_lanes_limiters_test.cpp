// The lanes' reading of a server's 429s against a generated family of limiters, over time: each seed makes a
// peer that limits by one key (the place, the sender, the conversation, the recipient, each copy) with a rate
// and a burst, answers 429 with the exact wait, one second, sixty seconds or nothing usable, and may lift its
// limit or refuse everything for a while; and the members, conversations and copies that meet it. The limiter
// and the rules the lanes must keep are modelled here, apart from the code, and checked on a clock the test
// drives; a failure prints its seed, the scenario and the time.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "peer_lanes_test_support.h"
#include "state_test_support.h"
#include "workers/peer_lanes.h"

namespace harbek::server::workers {
namespace {

namespace asio = boost::asio;
using testing_support::drive_lanes;
using testing_support::FakeClock;

// ---- the scenarios

// A small, portable generator: the same seed makes the same scenario everywhere.
class GenDraws {
 public:
  // The seed is mixed first: neighbouring seeds make unrelated draws.
  explicit GenDraws(std::uint64_t seed) : state_(seed) { state_ = next(); }

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // From `low` to `high`, both included.
  int between(int low, int high) { return low + static_cast<int>(next() % static_cast<std::uint64_t>(high - low + 1)); }
  bool one_in(int n) { return next() % static_cast<std::uint64_t>(n) == 0; }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[next() % from.size()];
  }

 private:
  std::uint64_t state_;
};

enum class GenKey : std::uint8_t { place, sender, conversation, recipient, copy };
enum class GenSays : std::uint8_t { exact, one_second, sixty_seconds, nothing_usable };

const char* shown_as(GenKey kind) {
  switch (kind) {
    case GenKey::place:
      return "the place";
    case GenKey::sender:
      return "each sender";
    case GenKey::conversation:
      return "each conversation";
    case GenKey::recipient:
      return "each recipient";
    case GenKey::copy:
      return "each copy";
  }
  return "?";
}

const char* shown_as(GenSays says) {
  switch (says) {
    case GenSays::exact:
      return "the exact wait";
    case GenSays::one_second:
      return "Retry-After: 1";
    case GenSays::sixty_seconds:
      return "Retry-After: 60";
    case GenSays::nothing_usable:
      return "no usable Retry-After";
  }
  return "?";
}

// A conversation queued for the peer: its copies arrive at the given seconds, each after the one before.
struct GenConversation {
  std::string network;
  std::string sender;
  std::string name;
  std::string recipient;
  std::vector<double> arrivals;
};

// How the peer limits this server's posts.
struct GenLimiter {
  GenKey key = GenKey::place;
  // Only this key is limited (empty: every key of its kind).
  std::string only;
  // Tokens a second for each limited key (0: it refuses them until the limit lifts), and the bucket's size.
  double rate = 1;
  int burst = 1;
  GenSays says = GenSays::one_second;
  // Which of the unusable forms it writes: none, "-1", "soon".
  int unusable_form = 0;
  // The limit lifts then, when it does within the time watched.
  std::optional<double> lifts_at;
  // It refuses everything from the first to the second.
  std::optional<std::pair<double, double>> refuses_all;
};

struct GenScenario {
  std::uint64_t seed = 0;
  GenLimiter limiter;
  std::vector<GenConversation> conversations;
  double watched = 900;

  std::string describe() const {
    std::ostringstream out;
    out << "seed " << seed << ": a peer limiting " << shown_as(limiter.key);
    if (!limiter.only.empty()) {
      out << " (only " << limiter.only << ")";
    }
    out << " to " << limiter.rate << "/s, burst " << limiter.burst << ", 429 with " << shown_as(limiter.says);
    if (limiter.lifts_at) {
      out << ", lifted at " << *limiter.lifts_at << " s";
    }
    if (limiter.refuses_all) {
      out << ", refusing everything from " << limiter.refuses_all->first << " to " << limiter.refuses_all->second
          << " s";
    }
    out << "; watched " << watched << " s;";
    for (const GenConversation& c : conversations) {
      out << " " << c.name << " (" << c.sender << " of " << c.network << " to " << c.recipient << ", "
          << c.arrivals.size() << " from " << c.arrivals.front() << " s";
      if (c.arrivals.size() > 1) {
        out << " to " << c.arrivals.back() << " s";
      }
      out << ")";
    }
    return out.str();
  }
};

GenScenario generate_scenario(std::uint64_t seed) {
  GenDraws draw(seed);
  GenScenario s;
  s.seed = seed;
  const int networks = draw.between(1, 3);
  int conversations = 0;
  for (int n = 0; n < networks; ++n) {
    const int senders = draw.between(1, 2);
    for (int m = 0; m < senders; ++m) {
      const int talks = draw.between(1, 2);
      for (int c = 0; c < talks; ++c) {
        GenConversation talk;
        talk.network = "n" + std::to_string(n);
        talk.sender = talk.network + "s" + std::to_string(m);
        talk.name = "c" + std::to_string(conversations++);
        talk.recipient = "r" + std::to_string(draw.between(0, 2));
        const double first = draw.one_in(2) ? 0 : draw.between(1, 60);
        if (draw.one_in(2)) {
          talk.arrivals.assign(static_cast<std::size_t>(draw.between(1, 15)), first);
        } else {
          const double every = draw.pick(std::vector<double>{2, 5, 10, 20});
          const int count = draw.between(5, 40);
          for (int i = 0; i < count; ++i) {
            talk.arrivals.push_back(first + every * i);
          }
        }
        s.conversations.push_back(std::move(talk));
      }
    }
  }
  GenLimiter& l = s.limiter;
  l.key = draw.pick(std::vector<GenKey>{GenKey::place, GenKey::sender, GenKey::conversation, GenKey::recipient,
                                         GenKey::copy});
  l.rate = draw.pick(std::vector<double>{0, 0.1, 0.2, 0.5, 1, 2});
  l.burst = draw.pick(std::vector<int>{1, 2, 5});
  l.says = draw.pick(std::vector<GenSays>{GenSays::exact, GenSays::one_second, GenSays::sixty_seconds, GenSays::nothing_usable});
  l.unusable_form = draw.between(0, 2);
  // Not generated: a key limited on its own that asks 60 s while it refills within seconds. Once one allowed pause
  // (another key's first 429) leaves it a backlog, a reader obeying its waits takes one a minute of it for ever.
  if (l.key != GenKey::place && l.rate > 0 && l.says == GenSays::sixty_seconds) {
    l.says = GenSays::exact;
  }
  if (l.key != GenKey::place && draw.one_in(2)) {
    const GenConversation& c = draw.pick(s.conversations);
    switch (l.key) {
      case GenKey::sender:
        l.only = c.sender;
        break;
      case GenKey::conversation:
        l.only = c.name;
        break;
      case GenKey::recipient:
        l.only = c.recipient;
        break;
      default:
        l.only = c.name + "#0";
        break;
    }
  }
  if (!draw.one_in(3)) {
    l.lifts_at = draw.between(30, 600);
  }
  if (draw.one_in(3)) {
    const double from = draw.one_in(2) ? 0 : draw.between(1, 200);
    l.refuses_all = {from, from + draw.between(30, 300)};
  }
  // A copy refused for ever while others are taken is watched for hours: its cost is counted by the hour.
  if (l.rate == 0 && !l.lifts_at && !l.only.empty() && draw.one_in(2)) {
    s.watched = 2.5 * 3600;
  }
  return s;
}

// ---- the peer's limiter, as the peer runs it

struct GenAnswer {
  bool taken = true;
  // The Retry-After it writes, none when it writes none.
  std::optional<std::string> retry_after;
  // The wait it means, in seconds, as a reader that obeys it would wait; none when it names none usable.
  std::optional<double> wait;
};

// A post as the peer sees it.
struct GenPost {
  std::string sender;
  std::string conversation;
  std::string recipient;
  std::string copy;
};

class GenPeer {
 public:
  explicit GenPeer(const GenLimiter& limiter) : l_(limiter) {}

  std::string key_of(const GenPost& post) const {
    switch (l_.key) {
      case GenKey::place:
        return "place";
      case GenKey::sender:
        return post.sender;
      case GenKey::conversation:
        return post.conversation;
      case GenKey::recipient:
        return post.recipient;
      case GenKey::copy:
        return post.copy;
    }
    return {};
  }
  bool key_limited(const std::string& key) const { return l_.only.empty() || l_.only == key; }
  bool limit_on(double t) const { return !l_.lifts_at || t < *l_.lifts_at; }
  bool refusing_all(double t) const { return l_.refuses_all && t >= l_.refuses_all->first && t < l_.refuses_all->second; }

  GenAnswer answer(const GenPost& post, double t) {
    if (refusing_all(t)) {
      return refusal(l_.refuses_all->second - t);
    }
    const std::string key = key_of(post);
    if (!key_limited(key) || !limit_on(t)) {
      return {};
    }
    // A key held at rate 0 is refused from the start; any other starts with a full bucket.
    Bucket& b = buckets_.try_emplace(key, Bucket{l_.rate > 0 ? static_cast<double>(l_.burst) : 0.0, t}).first->second;
    b.tokens = std::min<double>(l_.burst, b.tokens + l_.rate * (t - b.at));
    b.at = t;
    if (b.tokens >= 1 - 1e-9) {
      b.tokens -= 1;
      return {};
    }
    if (l_.rate == 0) {
      return refusal(l_.lifts_at ? *l_.lifts_at - t : 3600);
    }
    return refusal((1 - b.tokens) / l_.rate);
  }

 private:
  struct Bucket {
    double tokens;
    double at;
  };

  GenAnswer refusal(double exact) const {
    switch (l_.says) {
      case GenSays::exact: {
        const double seconds = std::max(1.0, std::ceil(exact - 1e-9));
        return {false, std::to_string(static_cast<long long>(seconds)), std::min(seconds, 60.0)};
      }
      case GenSays::one_second:
        return {false, "1", 1};
      case GenSays::sixty_seconds:
        return {false, "60", 60};
      case GenSays::nothing_usable:
        break;
    }
    if (l_.unusable_form == 0) {
      return {false, std::nullopt, std::nullopt};
    }
    return {false, l_.unusable_form == 1 ? "-1" : "soon", std::nullopt};
  }

  const GenLimiter& l_;
  std::map<std::string, Bucket> buckets_;
};

// ---- the queue the lanes work from: each conversation offers its oldest copy alone, as the outbox does

struct GenCopy {
  std::size_t conversation = 0;
  int index = 0;
  std::string name;
  double arrived = 0;
  // When it became its conversation's oldest, and when the peer took it.
  std::optional<double> head_at;
  std::optional<double> taken_at;
};

struct GenPostSeen {
  double at = 0;
  std::size_t copy = 0;
  GenAnswer answer;
};

class GenQueue final : public LaneSource {
 public:
  GenQueue(const GenScenario& s, const FakeClock& clock, GenPeer& peer)
      : s_(s), clock_(clock), start_(clock.now()), peer_(peer) {
    for (std::size_t c = 0; c < s.conversations.size(); ++c) {
      for (std::size_t i = 0; i < s.conversations[c].arrivals.size(); ++i) {
        copies_.push_back({c, static_cast<int>(i), s.conversations[c].name + "#" + std::to_string(i),
                           s.conversations[c].arrivals[i], std::nullopt, std::nullopt});
      }
    }
    // The queue numbers copies as they come.
    std::stable_sort(copies_.begin(), copies_.end(), [](const GenCopy& a, const GenCopy& b) { return a.arrived < b.arrived; });
    next_of_.assign(s.conversations.size(), 0);
    of_conversation_.resize(s.conversations.size());
    for (std::size_t i = 0; i < copies_.size(); ++i) {
      of_conversation_[copies_[i].conversation].push_back(i);
    }
  }

  double now() const { return std::chrono::duration<double>(clock_.now() - start_).count(); }
  const std::vector<GenCopy>& copies() const { return copies_; }
  const std::vector<GenPostSeen>& posts() const { return posts_; }
  const std::vector<std::string>& faults() const { return faults_; }

  // Offers each conversation's oldest copy once it has arrived.
  void arrive() {
    const double t = now();
    for (std::size_t c = 0; c < of_conversation_.size(); ++c) {
      const auto& list = of_conversation_[c];
      const std::size_t next = next_of_[c];
      if (next < list.size() && !offered_.contains(list[next]) && copies_[list[next]].arrived <= t + 1e-9) {
        GenCopy& copy = copies_[list[next]];
        copy.head_at = std::max(copy.arrived, t);
        offered_.insert(list[next]);
        const GenConversation& talk = s_.conversations[c];
        waiting_.put({list[next] + 1, "peer", talk.sender, talk.network, 0, talk.name});
      }
    }
  }
  // In how many milliseconds the next copy arrives, or the time watched ends.
  std::optional<std::uint64_t> next_arrival_ms() const {
    const double t = now();
    double at = s_.watched;
    for (const GenCopy& c : copies_) {
      if (c.arrived > t + 1e-9) {
        at = std::min(at, c.arrived);
      }
    }
    if (at <= t) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(std::ceil((at - t) * 1000 - 1e-6));
  }

  asio::awaitable<bool> look() override {
    arrive();
    co_return true;
  }
  const WaitingSet& waiting(std::uint64_t) override { return waiting_; }
  asio::awaitable<Result<std::optional<LaneJob>>> take(std::uint64_t order) override {
    co_return std::optional<LaneJob>([this, order]() -> asio::awaitable<TurnEnd> { co_return post(order - 1); });
  }

 private:
  TurnEnd post(std::size_t index) {
    GenCopy& copy = copies_[index];
    const GenConversation& talk = s_.conversations[copy.conversation];
    const double t = now();
    if (copy.taken_at) {
      faults_.push_back(copy.name + " posted again at " + std::to_string(t) + " s after it was taken");
    }
    const auto& order = of_conversation_[copy.conversation];
    if (next_of_[copy.conversation] >= order.size() || order[next_of_[copy.conversation]] != index) {
      faults_.push_back(copy.name + " posted at " + std::to_string(t) + " s before an older copy of its conversation");
    }
    const GenAnswer answer = peer_.answer({talk.sender, talk.name, talk.recipient, copy.name}, t);
    posts_.push_back({t, index, answer});
    if (!answer.taken) {
      const auto come_back = answer.retry_after ? retry_after_ms(*answer.retry_after, 0) : std::nullopt;
      return TurnEnd{PeerTurn::busy, come_back};
    }
    copy.taken_at = t;
    waiting_.erase(index + 1);
    offered_.erase(index);
    ++next_of_[copy.conversation];
    arrive();
    return PeerTurn::taken;
  }

  const GenScenario& s_;
  const FakeClock& clock_;
  const MonoTime start_;
  GenPeer& peer_;
  std::vector<GenCopy> copies_;
  std::vector<std::vector<std::size_t>> of_conversation_;
  std::vector<std::size_t> next_of_;
  std::set<std::size_t> offered_;
  WaitingSet waiting_;
  std::vector<GenPostSeen> posts_;
  std::vector<std::string> faults_;
};

// ---- the rules, judged on what the peer saw

// What the lanes did against one scenario.
struct GenRun {
  const GenScenario& s;
  GenPeer& peer;
  const std::vector<GenCopy>& copies;
  const std::vector<GenPostSeen>& posts;

  std::string key_of(const GenCopy& c) const {
    const GenConversation& talk = s.conversations[c.conversation];
    return peer.key_of({talk.sender, talk.name, talk.recipient, c.name});
  }
  const GenLimiter& l() const { return s.limiter; }
  // The wait a 429 asks, as one that obeys it waits: ten seconds when it names none usable.
  static double asked(const GenAnswer& a) { return a.wait.value_or(10); }
  // Whether the limiter refuses every copy at `t`: everything is refused, or every key is held at rate 0.
  bool refuses_every_copy(double t) const {
    if (peer.refusing_all(t)) {
      return true;
    }
    return l().rate == 0 && l().only.empty() && peer.limit_on(t);
  }
  int taken_of_key_by(const std::string& key, double t) const {
    int n = 0;
    for (const GenCopy& c : copies) {
      n += c.taken_at && *c.taken_at <= t + 1e-9 && key_of(c) == key ? 1 : 0;
    }
    return n;
  }
};

// What a client that knew nothing but the peer's answers, and obeyed each, would have had taken of one key's
// copies by each time: it posts the key's oldest due copy (in its conversation's order) at once, and after a
// 429 waits what it asked (a second when it names none usable). The limiter is a fresh one of the same shape.
std::vector<double> obedient_takes(const GenRun& run, const std::string& key) {
  GenPeer peer(run.l());
  std::vector<std::size_t> mine;
  for (std::size_t i = 0; i < run.copies.size(); ++i) {
    if (run.key_of(run.copies[i]) == key) {
      mine.push_back(i);
    }
  }
  std::vector<double> taken_at;
  std::map<std::size_t, int> next_of;
  std::vector<bool> done(run.copies.size(), false);
  double t = 0;
  while (t < run.s.watched) {
    // The oldest copy of the key that has arrived and whose conversation has nothing older left.
    std::optional<std::size_t> due;
    double next_arrival = run.s.watched;
    for (const std::size_t i : mine) {
      const GenCopy& c = run.copies[i];
      if (done[i] || next_of[c.conversation] != c.index) {
        continue;
      }
      if (c.arrived <= t + 1e-9) {
        due = due ? std::min(*due, i) : i;
      } else {
        next_arrival = std::min(next_arrival, c.arrived);
      }
    }
    if (!due) {
      if (next_arrival >= run.s.watched) {
        break;
      }
      t = next_arrival;
      continue;
    }
    const GenCopy& c = run.copies[*due];
    const GenConversation& talk = run.s.conversations[c.conversation];
    const GenAnswer a = peer.answer({talk.sender, talk.name, talk.recipient, c.name}, t);
    if (a.taken) {
      done[*due] = true;
      ++next_of[c.conversation];
      taken_at.push_back(t);
    } else {
      t += a.wait.value_or(1);
    }
  }
  return taken_at;
}

// The first 429 each key drew, with when and what it asked.
std::map<std::string, GenPostSeen> first_refusals(const GenRun& run) {
  std::map<std::string, GenPostSeen> first;
  for (const GenPostSeen& p : run.posts) {
    if (!p.answer.taken) {
      first.try_emplace(run.key_of(run.copies[p.copy]), p);
    }
  }
  return first;
}

// The pauses another key's first 429 may cost a copy of `key` that waited over [from, to): one each, what of it
// falls in the wait.
double first_refusal_allowance(const std::map<std::string, GenPostSeen>& firsts, const std::string& key, double from,
                               double to) {
  double allowance = 0;
  for (const auto& [other, p] : firsts) {
    const double end = p.at + GenRun::asked(p.answer);
    if (other != key && p.at < to && end > from) {
      allowance += end - std::max(p.at, from);
    }
  }
  return allowance;
}

// The longest a 429 of the limiter asks, as one that obeys it waits.
double longest_asked(const GenLimiter& l) {
  switch (l.says) {
    case GenSays::one_second:
      return 1;
    case GenSays::nothing_usable:
      return 10;
    default:
      return 60;
  }
}

// How long the whole refusal at [from, to) may hold what was due at its end.
double recovery_allowance(double from, double to) { return std::max(10.0, (to - from) / 10); }

// How many conversations had a copy due while [from, to) lasted: copies that could go independently.
std::size_t heads_due_during(const GenRun& run, double from, double to) {
  std::set<std::size_t> due;
  for (const GenCopy& c : run.copies) {
    if (c.head_at && *c.head_at < to && (!c.taken_at || *c.taken_at >= from)) {
      due.insert(c.conversation);
    }
  }
  return due.size();
}

// How long a refusal of every copy at [from, to) may hold what was due at its end. Only two or more copies that
// could go independently, refused with no take between, show the place refusing everything: a lone copy refused
// is refused for itself as far as anyone can tell, and waits its own rest, which doubles while it is refused (up
// to twice the time it was refused, ten minutes at most), and the wait it asked.
double refusal_allowance(const GenRun& run, double from, double to, double asked) {
  if (heads_due_during(run, from, to) < 2) {
    return std::max(10.0, std::min(2 * (to - from), 600.0) + asked + 5);
  }
  return recovery_allowance(from, to);
}

// Pace: while a key has copies due, the place takes at least half of what the limiter would take of them. Measured
// each minute against the obedient client, the lanes given one wait of the limiter (the place's waits are the
// place's, whichever key asked), the pauses other keys' first 429s cost, the recovery from a refusal of
// everything, and ten seconds.
void check_pace(const GenRun& run, const std::map<std::string, GenPostSeen>& firsts, std::vector<std::string>& out) {
  std::set<std::string> keys;
  for (const GenCopy& c : run.copies) {
    const std::string key = run.key_of(c);
    if (run.peer.key_limited(key) && run.l().rate > 0) {
      keys.insert(key);
    }
  }
  for (const std::string& key : keys) {
    const std::vector<double> obedient = obedient_takes(run, key);
    for (double at = 60; at <= run.s.watched; at += 60) {
      const auto by = static_cast<int>(std::upper_bound(obedient.begin(), obedient.end(), at + 1e-9) - obedient.begin());
      double slack = 10 + longest_asked(run.l()) + first_refusal_allowance(firsts, key, 0, at);
      if (const auto& all = run.l().refuses_all; all && all->second <= at) {
        slack += refusal_allowance(run, all->first, all->second, longest_asked(run.l()));
      }
      const int lanes = run.taken_of_key_by(key, at + slack);
      if (2 * lanes < by - 2) {
        std::ostringstream line;
        line << "pace: key " << key << " had " << lanes << " copies taken by " << at + slack << " s, against "
             << by << " a client obeying each 429 had taken by " << at << " s";
        out.push_back(line.str());
        break;
      }
    }
  }
}

// Isolation: a copy the limiter would take waits at most one pause for each other key's first 429 while it
// waits, and then is taken within a few seconds. Judged on copies of keys the limiter leaves alone, outside a
// refusal of everything.
void check_isolation(const GenRun& run, const std::map<std::string, GenPostSeen>& firsts, std::vector<std::string>& out) {
  constexpr double kFewSeconds = 5;
  for (const GenCopy& c : run.copies) {
    const std::string key = run.key_of(c);
    if (run.peer.key_limited(key) || !c.head_at) {
      continue;
    }
    const double from = *c.head_at;
    const double to = c.taken_at.value_or(run.s.watched);
    if (const auto& all = run.l().refuses_all;
        all && from < all->second + refusal_allowance(run, all->first, all->second, longest_asked(run.l())) &&
                                                to > all->first) {
      continue;
    }
    const double allowed = first_refusal_allowance(firsts, key, from, to) + kFewSeconds;
    if (to - from > allowed + 1e-6 && (c.taken_at || run.s.watched - from > allowed)) {
      std::ostringstream line;
      line << "isolation: " << c.name << " (key " << key << ") due at " << from << " s waited " << to - from
           << " s" << (c.taken_at ? "" : " and was never taken") << ", allowed " << allowed << " s";
      out.push_back(line.str());
    }
  }
}

// Recovery: once the refusal of everything ends, or the limit lifts, the copies due are taken within a tenth of the
// time it lasted (ten seconds at least), or the wait the peer last asked when longer, where two or more copies
// that could go independently were due while it lasted; a lone copy refused cannot be told from one refused for
// itself (see `refusal_allowance`). A copy the peer refused for
// itself while it took others waits its own rest, which grows with the time it was refused: within that time (ten
// minutes at most) and the wait it asked.
void check_recovery(const GenRun& run, std::vector<std::string>& out) {
  const GenLimiter& l = run.l();
  const double asked = l.says == GenSays::sixty_seconds ? 60 : l.says == GenSays::exact ? 60 : 1;
  auto judge = [&](const std::string& what, double from, double to, const std::function<bool(const GenCopy&)>& counted,
                   double bound) {
    if (to + bound > run.s.watched) {
      return;
    }
    for (const GenCopy& c : run.copies) {
      if (c.arrived > to || (c.taken_at && *c.taken_at <= to) || !counted(c)) {
        continue;
      }
      if (!c.taken_at || *c.taken_at - to > bound + 1e-6) {
        std::ostringstream line;
        line << "recovery: " << what << " from " << from << " to " << to << " s; " << c.name << " taken "
             << (c.taken_at ? std::to_string(*c.taken_at - to) + " s after" : std::string("never")) << ", allowed "
             << bound << " s";
        out.push_back(line.str());
        return;
      }
    }
  };
  if (const auto& all = l.refuses_all) {
    // What the limiter would take once the refusal of everything is over.
    const auto free_then = [&](const GenCopy& c) {
      return !run.peer.key_limited(run.key_of(c)) || !run.peer.limit_on(all->second + 1e-6);
    };
    double bound =
        std::max(refusal_allowance(run, all->first, all->second, asked), l.says == GenSays::sixty_seconds ? 60.0 : 0.0);
    // A key refused for itself tells itself apart only by its first 429 after the end, right after a take, which
    // reads as the place's pace: one pause of what it asks, as isolation allows.
    std::map<std::string, GenPostSeen> after_end;
    for (const GenPostSeen& p : run.posts) {
      if (!p.answer.taken && p.at >= all->second && !run.peer.refusing_all(p.at)) {
        after_end.try_emplace(run.key_of(run.copies[p.copy]), p);
      }
    }
    const double base = bound;
    for (const auto& [key, p] : after_end) {
      if (p.at <= all->second + base) {
        bound += GenRun::asked(p.answer);
      }
    }
    judge("everything refused", all->first, all->second, free_then, bound);
  }
  if (const auto lift = l.lifts_at; lift && !(l.refuses_all && run.peer.refusing_all(*lift))) {
    // From the limited keys' first 429; or from the first of all, when the place refused everything till then.
    const bool everything = run.refuses_every_copy(*lift - 1e-6);
    double first = *lift;
    for (const GenPostSeen& p : run.posts) {
      if (!p.answer.taken && (everything || !run.peer.refusing_all(p.at)) && p.at < first) {
        first = p.at;
      }
    }
    const auto limited = [&](const GenCopy& c) { return run.peer.key_limited(run.key_of(c)); };
    const double bound = run.refuses_every_copy(first)
                             ? std::max(refusal_allowance(run, first, *lift, asked),
                                        l.says == GenSays::sixty_seconds ? 60.0 : 0.0)
                             : std::max(10.0, std::min(*lift - first, 600.0) + asked + 5);
    if (first < *lift) {
      judge("the limit", first, *lift, limited, bound);
    }
  }
}

// Cost: a copy refused for ever while others are taken draws at most 18 posts in its first ten minutes, 27 in its
// first hour and 12 in each after; a place refusing everything at most one post per wait it asks (sixty
// seconds when it asks the exact wait of a long refusal), or, when it names none usable, at most 8 in the first
// minute and one a minute after the first ten; and 3 more where its last answer before was a take, the probes that
// tell a refusal of everything from a pace.
void check_cost(const GenRun& run, std::vector<std::string>& out) {
  const GenLimiter& l = run.l();
  // Held for ever while others are taken.
  const bool others_taken = std::any_of(run.copies.begin(), run.copies.end(), [&](const GenCopy& c) {
    return c.taken_at && !run.peer.key_limited(run.key_of(c));
  });
  if (l.rate == 0 && !l.lifts_at && !l.only.empty() && others_taken) {
    for (std::size_t i = 0; i < run.copies.size(); ++i) {
      std::vector<double> at;
      for (const GenPostSeen& p : run.posts) {
        if (p.copy == i && !run.peer.refusing_all(p.at)) {
          at.push_back(p.at);
        }
      }
      if (at.empty() || run.copies[i].taken_at) {
        continue;
      }
      auto within = [&](double from, double to) {
        return static_cast<int>(std::count_if(at.begin(), at.end(), [&](double t) { return t >= from && t < to; }));
      };
      const double first = at.front();
      std::ostringstream line;
      if (within(first, first + 600) > 18) {
        line << "cost: " << run.copies[i].name << " posted " << within(first, first + 600) << " times in its first 600 s";
      } else if (within(first, first + 3600) > 27) {
        line << "cost: " << run.copies[i].name << " posted " << within(first, first + 3600) << " times in its first hour";
      } else {
        for (double hour = first + 3600; hour + 3600 <= run.s.watched; hour += 3600) {
          if (within(hour, hour + 3600) > 12) {
            line << "cost: " << run.copies[i].name << " posted " << within(hour, hour + 3600) << " times in the hour from "
                 << hour << " s";
            break;
          }
        }
      }
      if (!line.str().empty()) {
        out.push_back(line.str());
      }
    }
  }
  auto judge_refusal = [&](double from, double to) {
    to = std::min(to, run.s.watched);
    std::vector<double> at;
    bool after_a_take = false;
    for (const GenPostSeen& p : run.posts) {
      const std::string key = run.key_of(run.copies[p.copy]);
      // A copy held for itself is counted above, by its own rests.
      const bool held_for_itself = l.rate == 0 && !l.only.empty() && run.peer.key_limited(key);
      if (p.at >= from && p.at < to && !held_for_itself) {
        at.push_back(p.at);
      }
      if (p.at < from) {
        after_a_take = p.answer.taken;
      }
    }
    const int probes = after_a_take ? 3 : 0;
    std::ostringstream line;
    if (l.says == GenSays::nothing_usable) {
      const auto first_minute = std::count_if(at.begin(), at.end(), [&](double t) { return t < from + 60; });
      if (first_minute > 8 + probes) {
        line << "cost: " << first_minute << " posts in the first minute of a refusal naming no usable wait from "
             << from << " s";
      }
      for (std::size_t i = 0; i + 1 < at.size() && line.str().empty(); ++i) {
        if (at[i] >= from + 600 && at[i + 1] - at[i] < 60 - 1e-6) {
          line << "cost: posts at " << at[i] << " and " << at[i + 1] << " s, past the first ten minutes of a refusal "
               << "naming no usable wait from " << from << " s";
        }
      }
    } else {
      const double wait = l.says == GenSays::one_second ? 1 : 60;
      const auto most = static_cast<std::size_t>(std::ceil((to - from) / wait - 1e-9)) + 1 + probes;
      if (at.size() > most) {
        line << "cost: " << at.size() << " posts from " << from << " to " << to << " s of a refusal of everything "
             << "asking " << wait << " s, more than " << most;
      }
    }
    if (!line.str().empty()) {
      out.push_back(line.str());
    }
  };
  if (const auto& all = l.refuses_all) {
    judge_refusal(all->first, all->second);
  }
  if (l.rate == 0 && l.only.empty()) {
    const double to = l.lifts_at.value_or(run.s.watched);
    // A refusal of everything inside it is judged on its own, and what it left on both sides with it.
    judge_refusal(0, l.refuses_all && l.refuses_all->first > 0 ? std::min(to, l.refuses_all->first) : to);
  }
}

// Runs the lanes against the scenario of `seed` and answers what the rules found wrong, each line a fault.
std::vector<std::string> faults_of(std::uint64_t seed) {
  const GenScenario s = generate_scenario(seed);
  FakeClock clock;
  PeerLanes lanes(Turns::kRemembered, clock);
  GenPeer peer(s.limiter);
  GenQueue queue(s, clock, peer);
  // As the outbox runs them, but a pass never stops at its cap: the driven clock does not move between passes.
  const LaneLimits limits{8, 100000, 2};
  drive_lanes(lanes, queue, clock, limits, [&] { return queue.now() >= s.watched; },
              [&] { return queue.next_arrival_ms(); });
  const GenRun run{s, peer, queue.copies(), queue.posts()};
  // HARBEK_TRACE_SEED=<seed> prints what the peer saw, to read a failing seed by.
  if (const char* trace = std::getenv("HARBEK_TRACE_SEED"); trace != nullptr && std::to_string(seed) == trace) {
    for (const GenPostSeen& p : queue.posts()) {
      std::printf("%9.3f %-8s %s %s\n", p.at, queue.copies()[p.copy].name.c_str(), p.answer.taken ? "taken" : "429",
                  p.answer.retry_after.value_or("-").c_str());
    }
  }
  std::vector<std::string> found = queue.faults();
  const auto firsts = first_refusals(run);
  check_pace(run, firsts, found);
  check_isolation(run, firsts, found);
  check_recovery(run, found);
  check_cost(run, found);
  return found;
}

// The check a fault line names: its first word ("pace", "isolation", "recovery", "cost"), or order and
// posting twice, which the queue finds.
std::string gen_check_of(const std::string& fault) {
  const auto colon = fault.find(':');
  const std::string first = colon == std::string::npos ? std::string() : fault.substr(0, colon);
  return first == "pace" || first == "isolation" || first == "recovery" || first == "cost" ? first : "order or twice";
}

// Runs the seeds and fails, naming every seed that failed with its scenario and faults, and how many seeds each
// check failed. HARBEK_LIMITER_SEEDS=<seed> runs that seed alone, and <first>-<last> those seeds, shared out among
// the blocks.
void run_generated_seeds(const std::vector<std::uint64_t>& seeds) {
  std::vector<std::uint64_t> failed;
  std::map<std::string, int> by_check;
  std::string shown;
  for (const std::uint64_t seed : seeds) {
    const std::vector<std::string> found = faults_of(seed);
    if (found.empty()) {
      continue;
    }
    failed.push_back(seed);
    std::set<std::string> checks;
    shown += "\n" + generate_scenario(seed).describe();
    for (const std::string& f : found) {
      checks.insert(gen_check_of(f));
      shown += "\n    " + f;
    }
    for (const std::string& check : checks) {
      ++by_check[check];
    }
  }
  std::string named;
  for (const std::uint64_t seed : failed) {
    named += " " + std::to_string(seed);
  }
  for (const auto& [check, count] : by_check) {
    named += "; " + check + " " + std::to_string(count);
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << seeds.size() << " seeds failed:" << named << shown;
}

// Seeds that once showed a fault on this reading or the ones before it, each run every time.
const std::vector<std::uint64_t> kGenKeptSeeds = {13,  15,  16,  26,  31,  66,  81,  91,  100, 106, 115, 132, 133,
                                                   135, 145, 162, 166, 204, 228, 236, 240, 271, 293, 295, 299};

TEST(PeerLanesGenerated, seeds_that_once_showed_a_fault_are_served) { run_generated_seeds(kGenKeptSeeds); }

constexpr std::uint64_t kGenSeedBlocks = 6;
constexpr std::uint64_t kGenSeedsPerBlock = 50;

// The generated seeds in blocks, which ctest's shards run side by side.
class PeerLanesGeneratedBlock : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(PeerLanesGeneratedBlock, every_generated_limiter_is_served_at_its_pace_in_isolation_and_cheaply_and_recovered_from) {
  const std::uint64_t block = GetParam();
  if (const char* named = std::getenv("HARBEK_LIMITER_SEEDS"); named != nullptr && *named != '\0') {
    // A seed, or a range of them: "1001-2000".
    const std::string text = named;
    const auto dash = text.find('-');
    const std::uint64_t first = std::stoull(text.substr(0, dash));
    const std::uint64_t last = dash == std::string::npos ? first : std::stoull(text.substr(dash + 1));
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t seed = first + block; seed <= last; seed += kGenSeedBlocks) {
      seeds.push_back(seed);
    }
    if (!seeds.empty()) {
      run_generated_seeds(seeds);
    }
    return;
  }
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t seed = 1 + block * kGenSeedsPerBlock; seed <= (block + 1) * kGenSeedsPerBlock; ++seed) {
    seeds.push_back(seed);
  }
  run_generated_seeds(seeds);
}

INSTANTIATE_TEST_SUITE_P(PeerLanesGenerated, PeerLanesGeneratedBlock, ::testing::Range<std::uint64_t>(0, kGenSeedBlocks));

}  // namespace
}  // namespace harbek::server::workers
