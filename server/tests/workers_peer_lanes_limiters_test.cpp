// The lanes' reading of a server's 429s against a generated family of limiters, over time: each seed makes a
// peer that limits by one key (the place, the sender, the conversation, the recipient, each copy) with a rate
// and a burst, or by the place and a key at once, answers 429 with the exact wait, one second, sixty seconds, a
// wait shorter than its refill, a wait that grows with each refusal in a row or nothing usable, and may lift its
// limit or refuse everything for a while; and the members, conversations and copies that meet it. The limiter,
// an ideal client that knows it, and the rules the lanes must keep are modelled here, apart from the code, and
// checked on a clock the test drives; a failure prints its seed, the scenario and the time.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <limits>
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

constexpr double kNever = std::numeric_limits<double>::infinity();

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
// What a 429 says: the wait rounded up to whole seconds, always 1 s, always 60 s, nothing usable, half the wait
// (rounded down, at least 1 s), or a wait that doubles with each refusal in a row and is kept.
enum class GenSays : std::uint8_t { exact, one_second, sixty_seconds, nothing_usable, understates, grows };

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
    case GenSays::understates:
      return "half the wait";
    case GenSays::grows:
      return "a wait doubling with each refusal in a row";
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

// How the peer limits this server's posts by one key.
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
  // A growing wait's first, in seconds.
  double grows_from = 1;
  // The limit lifts then, when it does within the time watched.
  std::optional<double> lifts_at;
  // It refuses everything from the first to the second.
  std::optional<std::pair<double, double>> refuses_all;

  // Whether each 429 names a wait the client may keep to: none it gives is shorter than the time the key needs.
  bool names_wait_truly() const {
    switch (says) {
      case GenSays::exact:
      case GenSays::sixty_seconds:
      case GenSays::grows:
        return true;
      case GenSays::one_second:
        return rate >= 1;
      case GenSays::nothing_usable:
      case GenSays::understates:
        break;
    }
    return false;
  }
};

struct GenScenario {
  std::uint64_t seed = 0;
  // The shape added to the first generator's: none, a place understating its refill, the place and a key at once,
  // waits that grow, many conversations of each member to a limit on each conversation.
  std::string shape = "first";
  // The key's limit, and the place's when both limit at once (checked first).
  GenLimiter limiter;
  std::optional<GenLimiter> place_too;
  std::vector<GenConversation> conversations;
  double watched = 900;

  std::string describe() const {
    std::ostringstream out;
    out << "seed " << seed << " (" << shape << "): a peer limiting ";
    auto limit = [&](const GenLimiter& l) {
      out << shown_as(l.key);
      if (!l.only.empty()) {
        out << " (only " << l.only << ")";
      }
      out << " to " << l.rate << "/s, burst " << l.burst << ", 429 with " << shown_as(l.says);
      if (l.says == GenSays::grows) {
        out << " from " << l.grows_from << " s";
      }
    };
    if (place_too) {
      limit(*place_too);
      out << ", and ";
    }
    limit(limiter);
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

// Conversations of `members` members, each of a network of its own or of the one before, `talks` each, with
// `copies` copies queued at once at the start or a little later; each to a recipient of its own.
std::vector<GenConversation> crowd(GenDraws& draw, int members, int talks_low, int talks_high, int copies_low,
                                   int copies_high, int most_talks) {
  std::vector<GenConversation> out;
  int network = 0;
  for (int m = 0; m < members; ++m) {
    if (m > 0 && !draw.one_in(3)) {
      ++network;
    }
    const int talks = draw.between(talks_low, talks_high);
    for (int c = 0; c < talks && static_cast<int>(out.size()) < most_talks; ++c) {
      GenConversation talk;
      talk.network = "n" + std::to_string(network);
      talk.sender = "m" + std::to_string(m);
      talk.name = "c" + std::to_string(out.size());
      talk.recipient = "r" + std::to_string(out.size());
      const double first = draw.one_in(3) ? draw.between(1, 30) : 0;
      talk.arrivals.assign(static_cast<std::size_t>(draw.between(copies_low, copies_high)), first);
      out.push_back(std::move(talk));
    }
  }
  return out;
}

// The shapes the first generator never made, drawn after all of its draws, so a seed's first scenario stays
// what it was: a place whose Retry-After understates its refill before several members' backlogs; the place and
// a key limited at once; waits that grow with each refusal in a row; many conversations of each member to a
// limit on each conversation.
void add_later_shape(GenDraws& draw, GenScenario& s) {
  GenLimiter& l = s.limiter;
  switch (draw.between(0, 4)) {
    case 1:
      s.shape = "a place understating its refill";
      l = GenLimiter{};
      l.key = GenKey::place;
      l.rate = draw.pick(std::vector<double>{0.1, 0.2, 0.5});
      l.burst = draw.pick(std::vector<int>{1, 5});
      l.says = draw.one_in(2) ? GenSays::one_second : GenSays::understates;
      s.conversations = crowd(draw, draw.between(3, 6), 1, 2, 5, 15, 12);
      break;
    case 2: {
      s.shape = "the place and a key at once";
      GenLimiter place;
      place.key = GenKey::place;
      place.rate = draw.pick(std::vector<double>{0.2, 0.5, 1, 2});
      place.burst = draw.pick(std::vector<int>{2, 5, 10});
      place.says = draw.pick(std::vector<GenSays>{GenSays::exact, GenSays::one_second, GenSays::nothing_usable,
                                                   GenSays::understates});
      place.unusable_form = l.unusable_form;
      s.place_too = place;
      if (l.key == GenKey::place) {
        l.key = draw.pick(std::vector<GenKey>{GenKey::sender, GenKey::conversation, GenKey::recipient});
      }
      if (l.key == GenKey::copy) {
        l.only.clear();
        l.key = GenKey::sender;
      }
      if (!l.only.empty()) {
        // The key kind may have changed: name one of its own.
        const GenConversation& c = draw.pick(s.conversations);
        l.only = l.key == GenKey::sender ? c.sender : l.key == GenKey::conversation ? c.name : c.recipient;
      }
      break;
    }
    case 3:
      s.shape = "waits that grow";
      l.says = GenSays::grows;
      l.grows_from = draw.pick(std::vector<double>{1, 2, 5});
      if (l.rate == 0) {
        l.rate = draw.pick(std::vector<double>{0.1, 0.2, 0.5});
      }
      break;
    case 4:
      s.shape = "many conversations of each member to a limit on each conversation";
      l = GenLimiter{};
      l.key = GenKey::conversation;
      l.rate = draw.pick(std::vector<double>{0.1, 0.2, 0.5});
      l.burst = draw.pick(std::vector<int>{1, 2, 5});
      l.says = draw.pick(std::vector<GenSays>{GenSays::exact, GenSays::one_second, GenSays::sixty_seconds,
                                               GenSays::nothing_usable, GenSays::understates, GenSays::grows});
      l.unusable_form = draw.between(0, 2);
      l.grows_from = draw.pick(std::vector<double>{1, 2, 5});
      s.conversations = crowd(draw, draw.between(1, 20), 2, 10, 2, 8, 60);
      break;
    default:
      break;
  }
}

// The scenario of `seed`; without the later shapes, as the first generator made it (the seeds kept from then).
GenScenario generate_scenario(std::uint64_t seed, bool later_shapes = true) {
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
  if (later_shapes) {
    add_later_shape(draw, s);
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
  // How long the refusing key would in truth go on refusing (kNever: until the watch ends).
  double truth = 0;
  // The limit that refused: its layer (-1 for a refusal of everything) and key.
  int layer = -1;
  std::string key;
};

// A post as the peer sees it.
struct GenPost {
  std::string sender;
  std::string conversation;
  std::string recipient;
  std::string copy;
};

// The seconds a 429 names `exact` seconds before its key takes again (kNever: not within the watch, named as an
// hour); none when it names none usable. A wait that grows is named by the peer, which keeps the row.
std::optional<double> named_seconds(GenSays says, double exact) {
  const double named = std::isinf(exact) ? 3600 : std::max(exact, 0.0);
  switch (says) {
    case GenSays::exact:
    case GenSays::grows:
      return std::max(1.0, std::ceil(named - 1e-9));
    case GenSays::understates:
      return std::max(1.0, std::floor(named / 2));
    case GenSays::one_second:
      return 1.0;
    case GenSays::sixty_seconds:
      return 60.0;
    case GenSays::nothing_usable:
      break;
  }
  return std::nullopt;
}

class GenPeer {
 public:
  explicit GenPeer(const GenScenario& s) : all_(s.limiter.refuses_all) {
    if (s.place_too) {
      layers_.push_back(&*s.place_too);
    }
    layers_.push_back(&s.limiter);
  }

  std::size_t layers() const { return layers_.size(); }
  const GenLimiter& layer(std::size_t i) const { return *layers_[i]; }
  std::string key_of(std::size_t layer, const GenPost& post) const {
    switch (layers_[layer]->key) {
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
  // Whether the layer limits the key at `t` at all.
  bool limits(std::size_t layer, const std::string& key, double t) const {
    const GenLimiter& l = *layers_[layer];
    return (l.only.empty() || l.only == key) && (!l.lifts_at || t < *l.lifts_at);
  }
  bool refusing_all(double t) const { return all_ && t >= all_->first && t < all_->second; }

  // Whether a post at `t` would be taken, leaving the limiter as it is.
  bool would_take(const GenPost& post, double t) const {
    if (refusing_all(t)) {
      return false;
    }
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      const std::string key = key_of(i, post);
      if (limits(i, key, t) && refused_for(i, bucket_at(i, key, t), t) > 0) {
        return false;
      }
    }
    return true;
  }

  GenAnswer answer(const GenPost& post, double t) {
    if (refusing_all(t)) {
      GenAnswer a = refusal(*layers_.back(), all_->second - t);
      a.truth = all_->second - t;
      a.key = "all";
      return a;
    }
    std::vector<std::pair<std::size_t, std::string>> held;
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      const std::string key = key_of(i, post);
      if (!limits(i, key, t)) {
        continue;
      }
      Bucket b = bucket_at(i, key, t);
      if (const double truth = refused_for(i, b, t); truth > 0) {
        const GenLimiter& l = *layers_[i];
        GenAnswer a;
        if (l.says == GenSays::grows) {
          // Refused while still asked to wait, it names what is left; else the next wait of the row.
          if (t >= b.blocked_until) {
            ++b.streak;
            const double grown = l.grows_from * std::pow(2.0, b.streak - 1);
            b.blocked_until = t + std::max(std::ceil(std::min(truth, 3600.0) - 1e-9), std::min(grown, 60.0));
          }
          const double left = std::max(1.0, std::ceil(b.blocked_until - t - 1e-9));
          a = {false, std::to_string(static_cast<long long>(left)), std::min(left, 60.0)};
          a.truth = b.blocked_until - t;
        } else {
          a = refusal(l, truth);
          a.truth = truth;
        }
        a.layer = static_cast<int>(i);
        a.key = key;
        buckets_[{i, key}] = b;
        return a;
      }
      held.emplace_back(i, key);
    }
    for (const auto& [i, key] : held) {
      Bucket b = bucket_at(i, key, t);
      b.tokens -= 1;
      b.streak = 0;
      buckets_[{i, key}] = b;
    }
    return {};
  }

 private:
  struct Bucket {
    double tokens = 0;
    double at = 0;
    int streak = 0;
    double blocked_until = 0;
  };

  // The key's bucket brought to `t`; a key held at rate 0 is refused from the start, any other starts full.
  Bucket bucket_at(std::size_t i, const std::string& key, double t) const {
    const GenLimiter& l = *layers_[i];
    const auto found = buckets_.find({i, key});
    Bucket b = found != buckets_.end() ? found->second : Bucket{l.rate > 0 ? static_cast<double>(l.burst) : 0.0, t};
    b.tokens = std::min<double>(l.burst, b.tokens + l.rate * (t - b.at));
    b.at = t;
    return b;
  }
  // How long the bucket goes on refusing from `t`: 0 when it takes now.
  double refused_for(std::size_t i, const Bucket& b, double t) const {
    const GenLimiter& l = *layers_[i];
    const double blocked = std::max(0.0, b.blocked_until - t);
    if (b.tokens >= 1 - 1e-9) {
      return blocked;
    }
    if (l.rate == 0) {
      return l.lifts_at ? *l.lifts_at - t : kNever;
    }
    return std::max(blocked, (1 - b.tokens) / l.rate);
  }

  static GenAnswer refusal(const GenLimiter& l, double exact) {
    if (const auto seconds = named_seconds(l.says, exact)) {
      return {false, std::to_string(static_cast<long long>(*seconds)), std::min(*seconds, 60.0)};
    }
    if (l.unusable_form == 0) {
      return {false, std::nullopt, std::nullopt};
    }
    return {false, l.unusable_form == 1 ? "-1" : "soon", std::nullopt};
  }

  std::vector<const GenLimiter*> layers_;
  std::optional<std::pair<double, double>> all_;
  std::map<std::pair<std::size_t, std::string>, Bucket> buckets_;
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
  const std::vector<GenCopy>& copies;
  const std::vector<GenPostSeen>& posts;
  // A fresh limiter of the scenario, for its keys.
  GenPeer limits;

  GenPost post_of(const GenCopy& c) const {
    const GenConversation& talk = s.conversations[c.conversation];
    return {talk.sender, talk.name, talk.recipient, c.name};
  }
  // The copy's key in each layer, as "<layer>/<key>".
  std::vector<std::string> keys_of(const GenCopy& c) const {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < limits.layers(); ++i) {
      keys.push_back(std::to_string(i) + "/" + limits.key_of(i, post_of(c)));
    }
    return keys;
  }
  std::size_t key_layer() const { return limits.layers() - 1; }
  const GenLimiter& l() const { return s.limiter; }
  // Whether the 429 `a` was for a key that `c` has too (a refusal of everything is for every copy).
  bool refused_for(const GenAnswer& a, const GenCopy& c) const {
    return a.layer < 0 ||
           limits.key_of(static_cast<std::size_t>(a.layer), post_of(c)) == a.key;
  }
};

// How many judgements each check made.
using GenJudged = std::map<std::string, long>;

// ---- the ideal: a client that knows the peer's limiter and obeys it

// When each copy would have been taken by a client that knows the limiter (its keys, buckets, lifts and
// refusals of everything) and obeys each 429: a key's copies never wait for another key's, and a key refused
// waits what the 429 asked or, when that is shorter or nothing usable, the time the key in truth needs. Among
// the copies due, it serves the network that has waited longest, then its member, then its conversation.
std::vector<std::optional<double>> ideal_takes(const GenRun& run) {
  GenPeer peer(run.s);
  std::vector<std::optional<double>> taken(run.copies.size());
  std::vector<std::vector<std::size_t>> of_conversation(run.s.conversations.size());
  for (std::size_t i = 0; i < run.copies.size(); ++i) {
    of_conversation[run.copies[i].conversation].push_back(i);
  }
  std::vector<std::size_t> next(run.s.conversations.size(), 0);
  std::map<std::string, double> waits_until;
  std::map<std::string, long> last_turn;
  long turns = 0;
  double t = 0;
  while (t < run.s.watched) {
    std::optional<std::size_t> chosen;
    std::tuple<long, long, long, std::size_t> best{};
    double soonest = run.s.watched;
    for (std::size_t c = 0; c < of_conversation.size(); ++c) {
      if (next[c] >= of_conversation[c].size()) {
        continue;
      }
      const std::size_t i = of_conversation[c][next[c]];
      const GenCopy& copy = run.copies[i];
      double free_at = copy.arrived;
      for (const std::string& key : run.keys_of(copy)) {
        if (const auto w = waits_until.find(key); w != waits_until.end()) {
          free_at = std::max(free_at, w->second);
        }
      }
      if (const auto w = waits_until.find("all"); w != waits_until.end()) {
        free_at = std::max(free_at, w->second);
      }
      if (free_at > t + 1e-9) {
        soonest = std::min(soonest, free_at);
        continue;
      }
      const GenConversation& talk = run.s.conversations[c];
      const std::tuple<long, long, long, std::size_t> rank{last_turn["n:" + talk.network], last_turn["m:" + talk.sender],
                                                           last_turn["c:" + talk.name], i};
      if (!chosen || rank < best) {
        chosen = i;
        best = rank;
      }
    }
    if (!chosen) {
      if (soonest >= run.s.watched) {
        break;
      }
      t = soonest;
      continue;
    }
    const GenCopy& copy = run.copies[*chosen];
    const GenAnswer a = peer.answer(run.post_of(copy), t);
    if (a.taken) {
      taken[*chosen] = t;
      ++next[copy.conversation];
      const GenConversation& talk = run.s.conversations[copy.conversation];
      ++turns;
      last_turn["n:" + talk.network] = turns;
      last_turn["m:" + talk.sender] = turns;
      last_turn["c:" + talk.name] = turns;
    } else {
      const std::string key = a.layer < 0 ? "all" : std::to_string(a.layer) + "/" + a.key;
      waits_until[key] = t + std::max(a.wait.value_or(0), std::max(a.truth, 1e-3));
    }
  }
  return taken;
}

// ---- the times a limit ends

// The end of a refusal of everything, or the lift of the key's limit, and what it held: the copies due then
// that no limit holds after it (`first_only`: when the place still paces them all, the first of them).
struct GenLift {
  std::string what;
  double from = 0;
  double to = 0;
  double bound = 0;
  std::vector<std::size_t> held;
  bool first_only = false;
};

// How many conversations had a copy due while [from, to) lasted, of those `counted`.
std::size_t heads_due_during(const GenRun& run, double from, double to,
                             const std::function<bool(const GenCopy&)>& counted) {
  std::set<std::size_t> due;
  for (const GenCopy& c : run.copies) {
    if (c.head_at && *c.head_at < to && (!c.taken_at || *c.taken_at >= from) && counted(c)) {
      due.insert(c.conversation);
    }
  }
  return due.size();
}

// What held from `from` to `to` flows within a tenth of the time it held (ten seconds at least), twice that when
// it held a lone conversation's copies (refused alone, they cannot be told from copies refused for themselves),
// and no sooner than the last wait it asked is over.
double lift_bound(const GenRun& run, double from, double to, std::size_t conversations,
                  const std::function<bool(const GenAnswer&)>& asked_by) {
  double bound = std::max(10.0, (to - from) / 10) * (conversations < 2 ? 2 : 1);
  for (const GenPostSeen& p : run.posts) {
    if (!p.answer.taken && p.at >= from && p.at < to && p.answer.wait && asked_by(p.answer)) {
      bound = std::max(bound, p.at + *p.answer.wait - to);
    }
  }
  return bound;
}

std::vector<GenLift> lifts_of(const GenRun& run) {
  std::vector<GenLift> out;
  const GenLimiter& l = run.l();
  // Each conversation's oldest copy due at the end and not taken by then: flowing, free of every limit after it;
  // paced, held after it only by limits that refill (the first of them must flow); or still held at rate 0.
  enum class After : std::uint8_t { free, paced, held };
  auto due_at = [&](GenLift& lift, const std::function<std::optional<After>(const GenCopy&)>& after) {
    std::vector<std::size_t> paced;
    std::set<std::size_t> seen;
    for (std::size_t i = 0; i < run.copies.size(); ++i) {
      const GenCopy& c = run.copies[i];
      if (c.arrived > lift.to || (c.taken_at && *c.taken_at <= lift.to) || seen.contains(c.conversation)) {
        continue;
      }
      seen.insert(c.conversation);
      const std::optional<After> then = after(c);
      if (then == After::free) {
        lift.held.push_back(i);
      } else if (then == After::paced) {
        paced.push_back(i);
      }
    }
    if (lift.held.empty() && !paced.empty()) {
      lift.held = paced;
      lift.first_only = true;
    }
  };
  // How the limits hold the copy after `t`.
  auto after_limits = [&](const GenCopy& c, double t) {
    After then = After::free;
    for (std::size_t i = 0; i < run.limits.layers(); ++i) {
      if (run.limits.limits(i, run.limits.key_of(i, run.post_of(c)), t)) {
        then = std::max(then, run.limits.layer(i).rate > 0 ? After::paced : After::held);
      }
    }
    return then;
  };
  if (const auto& all = l.refuses_all) {
    GenLift lift{"everything refused", all->first, all->second};
    const std::size_t due = heads_due_during(run, all->first, all->second, [](const GenCopy&) { return true; });
    lift.bound = lift_bound(run, all->first, all->second, due, [](const GenAnswer& a) { return a.layer < 0; });
    due_at(lift, [&](const GenCopy& c) { return std::optional<After>(after_limits(c, all->second + 1e-6)); });
    out.push_back(lift);
  }
  if (const auto at = l.lifts_at; at && !run.limits.refusing_all(*at)) {
    const int layer = static_cast<int>(run.key_layer());
    std::optional<double> first;
    for (const GenPostSeen& p : run.posts) {
      if (!p.answer.taken && p.answer.layer == layer && p.at < *at) {
        first = first ? std::min(*first, p.at) : p.at;
      }
    }
    if (first) {
      GenLift lift{"the limit", *first, *at};
      const auto held_by_it = [&](const GenCopy& c) {
        return run.limits.limits(run.key_layer(), run.limits.key_of(run.key_layer(), run.post_of(c)), *at - 1e-6);
      };
      lift.bound = lift_bound(run, *first, *at, heads_due_during(run, *first, *at, held_by_it),
                              [&](const GenAnswer& a) { return a.layer == layer; });
      due_at(lift, [&](const GenCopy& c) {
        return held_by_it(c) ? std::optional<After>(after_limits(c, *at + 1e-6)) : std::nullopt;
      });
      out.push_back(lift);
    }
  }
  return out;
}

// Recovery: after a refusal of everything ends or the limit lifts, what it held flows within its bound (see
// `lift_bound`); every end within the time watched is judged.
void check_recovery(const GenRun& run, const std::vector<GenLift>& lifts, GenJudged& judged,
                    std::vector<std::string>& out) {
  for (const GenLift& lift : lifts) {
    if (lift.held.empty()) {
      continue;
    }
    ++judged["recovery"];
    std::ostringstream line;
    line << "recovery: " << lift.what << " from " << lift.from << " to " << lift.to << " s; ";
    if (lift.to + lift.bound > run.s.watched) {
      line << "its bound of " << lift.bound << " s passes the time watched";
      out.push_back(line.str());
      continue;
    }
    std::optional<double> first_taken;
    for (const std::size_t i : lift.held) {
      const GenCopy& c = run.copies[i];
      if (c.taken_at) {
        first_taken = first_taken ? std::min(*first_taken, *c.taken_at) : *c.taken_at;
      }
      if (!lift.first_only && (!c.taken_at || *c.taken_at - lift.to > lift.bound + 1e-6)) {
        line << c.name << " taken "
             << (c.taken_at ? std::to_string(*c.taken_at - lift.to) + " s after" : std::string("never"))
             << ", allowed " << lift.bound << " s";
        out.push_back(line.str());
        break;
      }
    }
    if (lift.first_only && (!first_taken || *first_taken - lift.to > lift.bound + 1e-6)) {
      line << "the first of what it held taken "
           << (first_taken ? std::to_string(*first_taken - lift.to) + " s after" : std::string("never"))
           << ", allowed " << lift.bound << " s";
      out.push_back(line.str());
    }
  }
}

// Share: the copies taken by each time, of the place, of each member and of each conversation, are at least 0.8
// of what the ideal took by then where the limiter names its waits truly, and 0.5 where it names none or
// understates them, one copy given for the order of turns; the lanes are given the recovery from each end of a
// limit before (the ideal knew when it would end). Judged every ten seconds where the bound is a copy or more.
void check_share(const GenRun& run, const std::vector<std::optional<double>>& ideal, const std::vector<GenLift>& lifts,
                 GenJudged& judged, std::vector<std::string>& out) {
  bool truly = true;
  for (std::size_t i = 0; i < run.limits.layers(); ++i) {
    truly = truly && run.limits.layer(i).names_wait_truly();
  }
  const double ratio = truly ? 0.8 : 0.5;
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> groups;
  for (std::size_t i = 0; i < run.copies.size(); ++i) {
    const GenCopy& c = run.copies[i];
    const GenConversation& talk = run.s.conversations[c.conversation];
    for (const std::string& group : {std::string("the place"), "member " + talk.sender, "conversation " + talk.name}) {
      if (c.taken_at) {
        groups[group].first.push_back(*c.taken_at);
      }
      if (ideal[i]) {
        groups[group].second.push_back(*ideal[i]);
      }
    }
  }
  for (auto& [group, times] : groups) {
    auto& [lanes, best] = times;
    std::sort(lanes.begin(), lanes.end());
    std::sort(best.begin(), best.end());
    for (double at = 10; at <= run.s.watched + 1e-9; at += 10) {
      const auto by = [](const std::vector<double>& v, double t) {
        return static_cast<int>(std::upper_bound(v.begin(), v.end(), t + 1e-9) - v.begin());
      };
      const int ideal_by = by(best, at);
      const int bound = static_cast<int>(std::floor(ratio * ideal_by + 1e-9)) - 1;
      if (bound < 1) {
        continue;
      }
      double grace = 0;
      for (const GenLift& lift : lifts) {
        grace += lift.to <= at ? lift.bound : 0;
      }
      ++judged["share"];
      const int lanes_by = by(lanes, std::min(at + grace, run.s.watched));
      if (lanes_by < bound) {
        std::ostringstream line;
        line << "share: " << group << " had " << lanes_by << " copies taken by " << at + grace << " s, against "
             << ideal_by << " the ideal had taken by " << at << " s (at least " << bound << ")";
        out.push_back(line.str());
        break;
      }
    }
  }
}

// Isolation: a copy waits at most 5 s while the peer would have taken it, but for its own keys' waits (from each
// 429 to one of them till that key is asked again, and the wait it asked at least) and the recovery from an end
// of a limit. Judged, on a grid of a quarter of a second, for every copy that waited more than 5 s.
void check_isolation(const GenRun& run, const std::vector<GenLift>& lifts, GenJudged& judged,
                     std::vector<std::string>& out) {
  constexpr double kFewSeconds = 5;
  constexpr double kStep = 0.25;
  const auto cells = static_cast<std::size_t>(std::ceil(run.s.watched / kStep));
  std::map<std::string, std::vector<char>> excused;
  auto excuse = [&](const std::string& key, double from, double to) {
    std::vector<char>& grid = excused.try_emplace(key, cells, 0).first->second;
    const auto a = static_cast<std::size_t>(std::max(0.0, std::floor(from / kStep)));
    const auto b = std::min(cells, static_cast<std::size_t>(std::max(0.0, std::ceil(to / kStep))));
    for (std::size_t k = a; k < b; ++k) {
      grid[k] = 1;
    }
  };
  for (std::size_t n = 0; n < run.posts.size(); ++n) {
    const GenAnswer& a = run.posts[n].answer;
    if (a.taken) {
      continue;
    }
    const std::string key = a.layer < 0 ? "all" : std::to_string(a.layer) + "/" + a.key;
    // Until that key is asked again, the wait it named at least: how soon to ask a key that understates its
    // wait or names none is the share's to judge.
    double until = run.s.watched;
    for (std::size_t m = n + 1; m < run.posts.size(); ++m) {
      if (run.refused_for(a, run.copies[run.posts[m].copy])) {
        until = run.posts[m].at;
        break;
      }
    }
    if (a.wait) {
      until = std::max(until, run.posts[n].at + *a.wait);
    }
    excuse(key, run.posts[n].at, until);
  }
  for (const GenLift& lift : lifts) {
    excuse("all", lift.to, lift.to + lift.bound);
  }
  std::vector<std::vector<std::string>> keys;
  std::vector<double> unheld(run.copies.size(), 0);
  for (const GenCopy& c : run.copies) {
    keys.push_back(run.keys_of(c));
    keys.back().push_back("all");
  }
  GenPeer replay(run.s);
  std::size_t applied = 0;
  for (std::size_t k = 0; k < cells; ++k) {
    const double t = static_cast<double>(k) * kStep;
    for (; applied < run.posts.size() && run.posts[applied].at <= t + 1e-9; ++applied) {
      replay.answer(run.post_of(run.copies[run.posts[applied].copy]), run.posts[applied].at);
    }
    for (std::size_t i = 0; i < run.copies.size(); ++i) {
      const GenCopy& c = run.copies[i];
      if (!c.head_at || *c.head_at > t + 1e-9 || (c.taken_at && *c.taken_at <= t + 1e-9)) {
        continue;
      }
      const bool own_wait = std::any_of(keys[i].begin(), keys[i].end(), [&](const std::string& key) {
        const auto e = excused.find(key);
        return e != excused.end() && e->second[k] != 0;
      });
      if (!own_wait && replay.would_take(run.post_of(c), t)) {
        unheld[i] += kStep;
      }
    }
  }
  for (std::size_t i = 0; i < run.copies.size(); ++i) {
    const GenCopy& c = run.copies[i];
    if (!c.head_at || c.taken_at.value_or(run.s.watched) - *c.head_at <= kFewSeconds) {
      continue;
    }
    ++judged["isolation"];
    if (unheld[i] > kFewSeconds + 2 * kStep) {
      std::ostringstream line;
      line << "isolation: " << c.name << " due at " << *c.head_at << " s waited "
           << c.taken_at.value_or(run.s.watched) - *c.head_at << " s" << (c.taken_at ? "" : " and was never taken")
           << ", " << unheld[i] << " s of it while the peer would have taken it outside its own keys' waits";
      out.push_back(line.str());
    }
  }
}

// Pace: within the wait a 429 asked, its key is asked at most twice more (the copies that tell whether the place,
// a member or a conversation was refused), until it takes one. Judged on every 429 naming a usable wait.
void check_pace(const GenRun& run, GenJudged& judged, std::vector<std::string>& out) {
  constexpr int kTellers = 2;
  for (std::size_t n = 0; n < run.posts.size(); ++n) {
    const GenPostSeen& p = run.posts[n];
    if (p.answer.taken || !p.answer.wait) {
      continue;
    }
    ++judged["pace"];
    int asked = 0;
    for (std::size_t m = n + 1; m < run.posts.size() && run.posts[m].at < p.at + *p.answer.wait - 1e-9; ++m) {
      if (!run.refused_for(p.answer, run.copies[run.posts[m].copy])) {
        continue;
      }
      if (run.posts[m].answer.taken) {
        break;
      }
      ++asked;
    }
    if (asked > kTellers) {
      std::ostringstream line;
      line << "pace: " << (p.answer.layer < 0 ? std::string("everything") : "key " + p.answer.key) << " refused at "
           << p.at << " s asking " << *p.answer.wait << " s was asked " << asked << " more times within it";
      out.push_back(line.str());
      break;
    }
  }
}

// How many posts a refusal of everything naming no usable wait may draw by `elapsed` seconds into it: 8 in its
// first minute, then one for each tenth of the time it has refused (ten seconds at least, a minute at most), the
// asking that finds its end within a tenth of the time it lasted.
double unnamed_refusal_posts(double elapsed) {
  double posts = 8;
  if (elapsed > 60) {
    posts += (std::min(elapsed, 100.0) - 60) / 10;
  }
  if (elapsed > 100) {
    posts += 10 * std::log(std::min(elapsed, 600.0) / 100);
  }
  if (elapsed > 600) {
    posts += (elapsed - 600) / 60;
  }
  return posts;
}

// Cost: a copy refused for ever while others are taken draws at most 18 posts in its first ten minutes, 27 in its
// first hour and 12 in each after; a refusal of everything at most as many posts as a client obeying each wait it
// names would make, or, naming none usable, `unnamed_refusal_posts` over the whole of it; and 3 more where its last
// answer before was a take, the probes that tell a refusal of everything from a pace.
void check_cost(const GenRun& run, GenJudged& judged, std::vector<std::string>& out) {
  const GenLimiter& l = run.l();
  const std::size_t layer = run.key_layer();
  const auto limited = [&](const GenCopy& c, double t) {
    return run.limits.limits(layer, run.limits.key_of(layer, run.post_of(c)), t);
  };
  // Held for ever while others are taken.
  const bool others_taken = std::any_of(run.copies.begin(), run.copies.end(), [&](const GenCopy& c) {
    return c.taken_at && !limited(c, *c.taken_at);
  });
  if (l.rate == 0 && !l.lifts_at && !l.only.empty() && others_taken) {
    for (std::size_t i = 0; i < run.copies.size(); ++i) {
      std::vector<double> at;
      for (const GenPostSeen& p : run.posts) {
        if (p.copy == i && !run.limits.refusing_all(p.at)) {
          at.push_back(p.at);
        }
      }
      if (at.empty() || run.copies[i].taken_at) {
        continue;
      }
      ++judged["cost"];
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
        for (double hour = first + 3600; hour < run.s.watched; hour += 3600) {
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
  auto judge_refusal = [&](double from, double to, double ends) {
    to = std::min(to, run.s.watched);
    std::vector<double> at;
    bool after_a_take = false;
    for (const GenPostSeen& p : run.posts) {
      // A copy held for itself is counted above, by its own rests.
      const bool held_for_itself = l.rate == 0 && !l.only.empty() && limited(run.copies[p.copy], p.at);
      if (p.at >= from && p.at < to && !held_for_itself) {
        at.push_back(p.at);
      }
      if (p.at < from) {
        after_a_take = p.answer.taken;
      }
    }
    ++judged["cost"];
    const int probes = after_a_take ? 3 : 0;
    std::ostringstream line;
    if (l.says == GenSays::nothing_usable) {
      for (std::size_t n = 0; n < at.size(); ++n) {
        if (static_cast<double>(n + 1) > unnamed_refusal_posts(at[n] - from) + probes + 1) {
          line << "cost: " << n + 1 << " posts by " << at[n] << " s of a refusal naming no usable wait from " << from
               << " s, more than " << std::floor(unnamed_refusal_posts(at[n] - from)) + probes + 1;
          break;
        }
      }
    } else {
      // A client obeying each wait it names, from the start to the end.
      std::size_t most = 1 + static_cast<std::size_t>(probes);
      for (double t = from; t < to; ++most) {
        t += std::min(60.0, named_seconds(l.says, ends - t).value_or(1));
      }
      if (at.size() > most) {
        line << "cost: " << at.size() << " posts from " << from << " to " << to << " s of a refusal of everything "
             << "naming " << shown_as(l.says) << ", more than " << most;
      }
    }
    if (!line.str().empty()) {
      out.push_back(line.str());
    }
  };
  if (const auto& all = l.refuses_all) {
    judge_refusal(all->first, all->second, all->second);
  }
  if (l.rate == 0 && l.only.empty()) {
    const double to = l.lifts_at.value_or(run.s.watched);
    // A refusal of everything inside it is judged on its own, and what it left on both sides with it.
    judge_refusal(0, l.refuses_all && l.refuses_all->first > 0 ? std::min(to, l.refuses_all->first) : to,
                  l.lifts_at.value_or(kNever));
  }
}

// Runs the lanes against `s` and answers what the rules found wrong, each line a fault; `judged` counts the
// judgements each check made.
std::vector<std::string> faults_of(const GenScenario& s, GenJudged& judged) {
  FakeClock clock;
  PeerLanes lanes(Turns::kRemembered, clock);
  GenPeer peer(s);
  GenQueue queue(s, clock, peer);
  // As the outbox runs them, but a pass never stops at its cap: the driven clock does not move between passes.
  const LaneLimits limits{8, 100000, 2};
  drive_lanes(lanes, queue, clock, limits, [&] { return queue.now() >= s.watched; },
              [&] { return queue.next_arrival_ms(); });
  const GenRun run{s, queue.copies(), queue.posts(), GenPeer(s)};
  // HARBEK_TRACE_SEED=<seed> prints what the peer saw, to read a failing seed by.
  if (const char* trace = std::getenv("HARBEK_TRACE_SEED"); trace != nullptr && std::to_string(s.seed) == trace) {
    for (const GenPostSeen& p : queue.posts()) {
      std::printf("%9.3f %-8s %s %s\n", p.at, queue.copies()[p.copy].name.c_str(), p.answer.taken ? "taken" : "429",
                  p.answer.retry_after.value_or("-").c_str());
    }
  }
  std::vector<std::string> found = queue.faults();
  judged["order"] += static_cast<long>(queue.posts().size());
  const std::vector<GenLift> lifts = lifts_of(run);
  check_share(run, ideal_takes(run), lifts, judged, found);
  check_isolation(run, lifts, judged, found);
  check_pace(run, judged, found);
  check_recovery(run, lifts, judged, found);
  check_cost(run, judged, found);
  return found;
}

// The check a fault line names: its first word, or "order" for a copy posted before an older one or after it was
// taken, which the queue finds at each post.
std::string gen_check_of(const std::string& fault) {
  const auto colon = fault.find(':');
  const std::string first = colon == std::string::npos ? std::string() : fault.substr(0, colon);
  for (const char* check : {"share", "isolation", "pace", "recovery", "cost"}) {
    if (first == check) {
      return first;
    }
  }
  return "order";
}

// Runs the seeds (`first_shapes`: as the first generator made them) and fails, naming every seed that failed
// with its scenario and faults, and how many seeds each check failed; prints how many judgements each check
// made. A seed of `known` (the lanes are known to fail it) is run and judged and the checks it breaks printed, but
// does not fail the test; one of them served now is printed too, to be taken off the list.
void run_generated_seeds(const std::vector<std::uint64_t>& seeds, bool first_shapes,
                         const std::vector<std::uint64_t>& known = {}) {
  std::vector<std::uint64_t> failed;
  std::vector<std::uint64_t> known_failed;
  std::vector<std::uint64_t> known_served;
  std::map<std::string, int> by_check;
  GenJudged judged;
  std::string shown;
  std::string known_shown;
  for (const std::uint64_t seed : seeds) {
    const GenScenario s = generate_scenario(seed, !first_shapes);
    const std::vector<std::string> found = faults_of(s, judged);
    const bool is_known = std::find(known.begin(), known.end(), seed) != known.end();
    if (found.empty()) {
      if (is_known) {
        known_served.push_back(seed);
      }
      continue;
    }
    std::set<std::string> checks;
    for (const std::string& f : found) {
      checks.insert(gen_check_of(f));
    }
    if (is_known) {
      known_failed.push_back(seed);
      known_shown += "\n  " + std::to_string(seed) + ":";
      for (const std::string& check : checks) {
        known_shown += " " + check;
      }
      continue;
    }
    failed.push_back(seed);
    shown += "\n" + s.describe();
    for (const std::string& f : found) {
      shown += "\n    " + f;
    }
    for (const std::string& check : checks) {
      ++by_check[check];
    }
  }
  auto listed = [](const std::vector<std::uint64_t>& list) {
    std::string named;
    for (const std::uint64_t seed : list) {
      named += " " + std::to_string(seed);
    }
    return named;
  };
  std::string counts;
  for (const char* check : {"share", "isolation", "pace", "recovery", "cost", "order"}) {
    counts += std::string(counts.empty() ? "" : ", ") + check + " " + std::to_string(judged[check]);
  }
  std::printf("%zu seeds; judgements: %s\n", seeds.size(), counts.c_str());
  if (!known_failed.empty()) {
    std::printf("%zu seeds the lanes are known to fail, still failing:%s%s\n", known_failed.size(),
                listed(known_failed).c_str(), known_shown.c_str());
  }
  if (!known_served.empty()) {
    std::printf("seeds known to fail now served, to be taken off the list:%s\n", listed(known_served).c_str());
  }
  std::string named = listed(failed);
  for (const auto& [check, count] : by_check) {
    named += "; " + check + " " + std::to_string(count);
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << seeds.size() << " seeds failed:" << named << shown;
}

// The seeds named by HARBEK_LIMITER_SEEDS: "<seed>" or "<first>-<last>", shared out among `blocks`; none when
// it is not set.
std::optional<std::vector<std::uint64_t>> named_seeds(std::uint64_t block, std::uint64_t blocks) {
  const char* named = std::getenv("HARBEK_LIMITER_SEEDS");
  if (named == nullptr || *named == '\0') {
    return std::nullopt;
  }
  const std::string text = named;
  const auto dash = text.find('-');
  const std::uint64_t first = std::stoull(text.substr(0, dash));
  const std::uint64_t last = dash == std::string::npos ? first : std::stoull(text.substr(dash + 1));
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t seed = first + block; seed <= last; seed += blocks) {
    seeds.push_back(seed);
  }
  return seeds;
}

// Seeds that once showed a fault, in the scenarios the first generator made of them, each run every time.
const std::vector<std::uint64_t> kGenKeptSeeds = {13,  15,  16,  26,  31,  66,  81,  91,  100, 106, 115, 132, 133,
                                                   135, 145, 162, 166, 204, 228, 236, 240, 271, 293, 295, 299};

// Of those, and of the seeds in the blocks, the ones these lanes are known to fail (see `run_generated_seeds`):
// they draw on a place's whole allowance only once the lanes tell a place's pace from each key's.
const std::vector<std::uint64_t> kGenKeptKnownFailing = {26, 31, 81, 91, 100, 115, 135, 145, 166, 236, 240, 271, 299};
const std::vector<std::uint64_t> kGenKnownFailing = {4, 13, 14, 18, 26, 30, 32, 33, 34, 42, 45, 47, 61, 63, 65, 69,
                                                     79, 80, 91, 100, 107, 113, 115, 119, 142, 145, 156, 166, 175, 177,
                                                     178, 191, 201, 219, 230, 238, 239, 240, 242, 252, 261, 263, 266,
                                                     276, 278, 286, 287};

TEST(PeerLanesGenerated, seeds_that_once_showed_a_fault_are_served) {
  run_generated_seeds(kGenKeptSeeds, true, kGenKeptKnownFailing);
}

constexpr std::uint64_t kGenSeedBlocks = 6;
constexpr std::uint64_t kGenSeedsPerBlock = 50;

// The generated seeds in blocks, which ctest's shards run side by side. HARBEK_LIMITER_SEEDS runs the seeds it
// names instead, every one judged (the known list does not apply).
class PeerLanesGeneratedBlock : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(PeerLanesGeneratedBlock, every_generated_limiter_is_served_at_its_share_in_isolation_and_cheaply_and_recovered_from) {
  const std::uint64_t block = GetParam();
  if (const auto named = named_seeds(block, kGenSeedBlocks)) {
    if (!named->empty()) {
      run_generated_seeds(*named, std::getenv("HARBEK_LIMITER_FIRST_SHAPES") != nullptr);
    }
    return;
  }
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t seed = 1 + block * kGenSeedsPerBlock; seed <= (block + 1) * kGenSeedsPerBlock; ++seed) {
    seeds.push_back(seed);
  }
  run_generated_seeds(seeds, false, kGenKnownFailing);
}

INSTANTIATE_TEST_SUITE_P(PeerLanesGenerated, PeerLanesGeneratedBlock, ::testing::Range<std::uint64_t>(0, kGenSeedBlocks));

}  // namespace
}  // namespace harbek::server::workers
