#include "workers/peer_lanes.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/text.h"
#include "log.h"
#include "state/notifier.h"
#include "state/server_state.h"
#include "state/wakeup.h"
#include "sync.h"

namespace harbek::server::workers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "harbek_server::workers";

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
  std::uint64_t order = 0;
  // Whose job it was, and its conversation: what a server may limit on besides the job itself.
  std::string owner;
  std::string conversation;
  TurnEnd end;
};

// What the lanes know of a server's 429s.
struct PlaceRecord {
  // Nothing goes to it before this.
  MonoTime rest_until;
  // When its first 429 since it last took a job came: how long it has refused, to pace the asking again when it
  // names no usable wait.
  std::optional<MonoTime> refusing_since;
  // 429s in a row, with no take between, that named no usable wait.
  std::uint32_t unusable = 0;
  // Its last job ended taken.
  bool took_last = false;
  // The job it refused right after a take: its first once the wait is over, once.
  std::optional<std::uint64_t> again_first;
  // The job of another member it refused at once too, telling it paces itself: its next, once.
  std::optional<std::uint64_t> then_first;
  // That job, now given its turn after the wait.
  std::optional<std::uint64_t> told_again;
  // That job, now given its first turn after the wait: a second 429 to it tells nothing of the place yet.
  std::optional<std::uint64_t> retried;
  // The jobs refused since it last took one: each is refused for itself once it takes another, but for those
  // refused while it refused everything.
  std::set<std::uint64_t> refused;
  // Of those, the ones refused on their first turn after a wait the place took for its pace: refused while it was
  // evidently limited, they are not charged to themselves when it takes another later, as its bucket may simply
  // have refilled meanwhile.
  std::set<std::uint64_t> refused_for_pace;
  // Of those, the ones given their first turn again after it refused them right after a take.
  std::set<std::uint64_t> refused_after_take;
  // Two or more jobs that could go apart were refused with no take between: it refuses everything, and the jobs
  // it refuses so are not refused for themselves.
  bool refusing_everything = false;
  // And it refused one of them again after its wait, with still no take between: it refused everything for longer
  // than one round of the jobs it was given.
  bool refused_for_long = false;
  // Members and conversations whose jobs it went on refusing while it took others: it limits each of them on its
  // own, and their 429s tell nothing of the server.
  std::set<std::string, std::less<>> limited_alone;
  // Members with a job it was shown to refuse for itself, and none of whose jobs it has taken since: another job of
  // theirs refused tells nothing of its pace.
  std::set<std::string, std::less<>> refused_members;
  // The member and conversation of the last job refused right after a take: a server pacing itself refuses
  // whoever comes next, as the turns go round, and not the same one twice in a row.
  std::string paced_owner;
  std::string paced_conversation;
  // A job refused right after a take while a job of another member and conversation was due: that one goes at
  // once, and tells whether the server paces itself (it refuses that too) or refused the first for itself (it
  // takes it).
  struct Probe {
    std::uint64_t order = 0;
    std::string owner;
    std::string conversation;
    std::optional<std::uint64_t> come_back_ms;
    // Its conversation had been taken as often as leaves one without room.
    bool without_room = false;
    // It was refused at its first turn after the place's wait for its pace, asking far longer: refused too, the job
    // that tells shows the place refusing everything, not pacing itself.
    bool after_pace = false;
  };
  std::optional<Probe> probing;
  // The job sent to tell, or given its turn first after the place's wait: its turn counts only once it is taken
  // or answered otherwise, so a network whose job a place refused for its pace keeps its turn.
  std::optional<Waiting> deferred_turn;
  // The conversations it refused since it last took a job (a job with none by its own number).
  std::set<std::string, std::less<>> refused_since_take;
  // A job refused for itself was refused with another conversation's, and no take between: it may as well refuse
  // everything, so until this none of the jobs it refuses for themselves goes to it, and they ask it once a wait
  // between them, not once each; the others may show whether it takes again.
  MonoTime alone_hold_until;
  // When it last took jobs of each conversation, the latest last.
  std::map<std::string, std::vector<MonoTime>, std::less<>> conversation_taken;
  // How many takes of one conversation within `conversation_refill_ms` have left it without room: the fewest a
  // conversation it refused so had. One taken fewer times may still have room, as a bucket with a burst does.
  std::uint32_t conversation_burst = 0;
  // It took a job of a conversation with room right after it refused one without (or while it rested for that): it
  // limits each conversation, and a conversation without room answers for itself alone.
  bool each_conversation = false;
  // The conversation of the job it last took.
  std::string last_taken_conversation;
  // When it last refused a job of a conversation without room, and that conversation: taking one of another
  // conversation with room next, at once, it shows it limits each conversation.
  std::optional<MonoTime> refused_without_room_at;
  std::string refused_without_room;
  // It rested after refusing only jobs of conversations without room, which tells nothing of the place: one job of a
  // conversation with room may go while it rests, to tell, and this is that job once it went.
  bool may_tell_while_resting = false;
  std::optional<std::uint64_t> told_while_resting;
  // Jobs it refused since its last take asking a wait far longer than it has shown to need for itself (see
  // `asks_long`), and when that wait ends: as likely limited on their own, they wait it out alone once it takes
  // another member's job.
  struct LongRefusal {
    std::uint64_t order = 0;
    std::string owner;
    std::string conversation;
    MonoTime until;
  };
  std::vector<LongRefusal> long_refused;
  // Why one job may go while it rests: it refused only conversations without room, and one with room may tell; it
  // rests for long waits alone, and a job of another member and conversation may tell.
  bool tells_room = false;
  bool tells_long = false;
  // How long after a take a conversation of its has shown no room yet: learned from a 429 that came while it was
  // taking others (the time since that conversation's last take, and the wait it asked), lowered when it takes one
  // sooner. A conversation taken more recently than this goes after those that have had longer, so a limit on
  // each conversation meets those with room again first and no member's conversations stall behind another's.
  std::uint64_t conversation_refill_ms = 0;
  // How long the place had had the conversation of the job it last took, when it took it; the longest when it had
  // never taken one of that conversation (or the job had none).
  std::uint64_t last_take_age_ms = std::numeric_limits<std::uint64_t>::max();
  // Its takes since it last refused one, and those before that refusal: a place that took only one between its
  // refusals paces itself as a whole, and its conversations keep their turns.
  std::uint32_t takes_in_a_row = 0;
  std::uint32_t takes_before = 0;
  // When it last took a job, and the shortest time it has taken for each take since a take followed by a refusal of
  // its own pace or of everything: while it shows no room, it has none before that time after its last take, whatever
  // wait it names.
  MonoTime last_take_at;
  std::uint64_t refill_ms = 0;
  // That take before its last refusal, and the takes since: a place that takes several at once after a long wait had
  // room for each sooner than the wait.
  MonoTime refill_from;
  std::uint32_t takes_since_refusal = 0;
  // The turns the job under way took as it started, each with the one before: given back when the place refuses it
  // for its own pace.
  std::vector<std::tuple<Turns*, std::string, std::uint64_t, std::uint64_t>> given_turns;
};

// A job its server keeps refusing with 429s of its own: when its rest is over, and how many it had.
struct JobRest {
  MonoTime until;
  std::uint32_t rests = 0;
  // Of those, the ones it had while its server took nothing: not its own once the server is shown to refuse
  // everything.
  std::uint32_t while_refusing = 0;
};

// Past this many, servers that hold nothing and rest no longer are forgotten, as are the rests of jobs no
// longer offered.
constexpr std::size_t kRestingRemembered = 1024;
// The takes of each conversation kept, to tell how many leave one without room.
constexpr std::size_t kConversationTakesRemembered = 8;

std::uint64_t ms_until(MonoTime when, MonoTime now) {
  return when <= now ? 0 : static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
}

constexpr std::uint64_t kFirstJobRestMs = 2000;
constexpr std::uint64_t kLongestJobRestMs = 600000;
constexpr std::uint64_t kShortestRestMs = 1000;
constexpr std::uint64_t kLongestRestMs = 60000;
// The wait given a 429 that named none usable while the place takes nothing: this at first, doubling, but never
// past ten seconds or a tenth of the time it has refused, whichever is longer, nor past the longest. So it is asked
// at most eight times in its first minute and once a minute after its first ten, and an end of the refusal is
// found within a tenth of the time it lasted.
constexpr std::uint64_t kFirstUnnamedRestMs = 2000;
constexpr std::uint64_t kUnnamedRestFloorMs = 10000;
// A wait asked longer than this, and than four times what the place has shown to need between two takes, may be a
// limit of the job's own.
constexpr std::uint64_t kLongWaitFloorMs = 5000;
constexpr std::size_t kLongestRetryAfterText = 9;
constexpr std::array<std::string_view, 12> kHttpMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_decimal_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `count` digits at `at`, or -1.
int date_digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size() || !is_decimal_text(text.substr(at, count))) {
    return -1;
  }
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    value = value * 10 + (text[at + i] - '0');
  }
  return value;
}

int date_month(std::string_view text, std::size_t at) {
  if (at + 3 > text.size()) {
    return -1;
  }
  const auto found = std::find(kHttpMonths.begin(), kHttpMonths.end(), text.substr(at, 3));
  return found == kHttpMonths.end() ? -1 : static_cast<int>(found - kHttpMonths.begin()) + 1;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_since_epoch(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

struct HttpDate {
  int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
};

// "08:49:37" at `at`; left unset when it is not one.
void date_time_of_day(std::string_view text, std::size_t at, HttpDate& date) {
  if (at + 8 > text.size() || text[at + 2] != ':' || text[at + 5] != ':') {
    return;
  }
  date.hour = date_digits(text, at, 2);
  date.minute = date_digits(text, at + 3, 2);
  date.second = date_digits(text, at + 6, 2);
}

int days_in_month(int year, int month) {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// The three forms an HTTP date takes: "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" and
// "Sun Nov  6 08:49:37 1994". The weekday is not checked against the date.
std::optional<HttpDate> parse_http_date(std::string_view text) {
  HttpDate date;
  const auto comma = text.find(',');
  if (comma != std::string_view::npos) {
    const std::string_view rest = text.substr(comma + 1);
    if (rest.size() == 25 && rest[0] == ' ' && rest[3] == ' ' && rest[7] == ' ' && rest[12] == ' ' &&
        rest.substr(21) == " GMT") {
      date.day = date_digits(rest, 1, 2);
      date.month = date_month(rest, 4);
      date.year = date_digits(rest, 8, 4);
      date_time_of_day(rest, 13, date);
    } else if (rest.size() == 23 && rest[0] == ' ' && rest[3] == '-' && rest[7] == '-' && rest[10] == ' ' &&
               rest.substr(19) == " GMT") {
      date.day = date_digits(rest, 1, 2);
      date.month = date_month(rest, 4);
      const int two = date_digits(rest, 8, 2);
      // A two-digit year names one of 1970 to 2069.
      date.year = two < 0 ? -1 : (two >= 70 ? 1900 + two : 2000 + two);
      date_time_of_day(rest, 11, date);
    } else {
      return std::nullopt;
    }
  } else if (text.size() == 24 && text[3] == ' ' && text[7] == ' ' && text[10] == ' ' && text[19] == ' ') {
    date.month = date_month(text, 4);
    date.day = text[8] == ' ' ? date_digits(text, 9, 1) : date_digits(text, 8, 2);
    date_time_of_day(text, 11, date);
    date.year = date_digits(text, 20, 4);
  } else {
    return std::nullopt;
  }
  if (date.year < 1970 || date.month < 1 || date.day < 1 || date.day > days_in_month(date.year, date.month) ||
      date.hour < 0 || date.hour > 23 || date.minute < 0 || date.minute > 59 || date.second < 0 ||
      date.second > 60) {
    return std::nullopt;
  }
  return date;
}

// A member's place, as its turns name it.
std::string owner_place(std::string_view owner, std::string_view place) {
  std::string name(owner);
  name += '\n';
  name += place;
  return name;
}

// A member's conversation with a place, as its turns name it.
std::string conversation_turn(std::string_view owner, std::string_view place, std::string_view conversation) {
  std::string name = owner_place(owner, place);
  name += '\n';
  name += conversation;
  return name;
}

}  // namespace

std::optional<std::uint64_t> retry_after_ms(std::optional<std::string_view> header, std::uint64_t now_ms) {
  if (!header) {
    return std::nullopt;
  }
  const std::string_view text = config_text::trim(*header);
  if (is_decimal_text(text)) {
    if (text.size() > kLongestRetryAfterText) {
      return kLongestRestMs;
    }
    std::uint64_t seconds = 0;
    for (const char c : text) {
      seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return std::clamp(seconds * 1000, kShortestRestMs, kLongestRestMs);
  }
  const auto date = parse_http_date(text);
  if (!date) {
    return std::nullopt;
  }
  const std::int64_t days = days_since_epoch(date->year, static_cast<unsigned>(date->month),
                                            static_cast<unsigned>(date->day));
  const auto at_ms = static_cast<std::uint64_t>(
      ((days * 24 + date->hour) * 60 + date->minute) * 60 + date->second) * 1000;
  return at_ms <= now_ms ? kShortestRestMs : std::clamp(at_ms - now_ms, kShortestRestMs, kLongestRestMs);
}

void WaitingSet::put(Waiting job) {
  if (const auto found = jobs_.find(job.order); found != jobs_.end()) {
    const Waiting& known = found->second;
    if (known.network == job.network && known.owner == job.owner && known.place == job.place) {
      found->second.due_at = job.due_at;
      return;
    }
    erase(job.order);
  }
  networks_[job.network][job.owner][job.place].insert(job.order);
  const std::uint64_t order = job.order;
  jobs_.emplace(order, std::move(job));
}

void WaitingSet::erase(std::uint64_t order) {
  const auto found = jobs_.find(order);
  if (found == jobs_.end()) {
    return;
  }
  const auto network = networks_.find(found->second.network);
  const auto owner = network->second.find(found->second.owner);
  const auto place = owner->second.find(found->second.place);
  place->second.erase(order);
  if (place->second.empty()) {
    owner->second.erase(place);
  }
  if (owner->second.empty()) {
    network->second.erase(owner);
  }
  if (network->second.empty()) {
    networks_.erase(network);
  }
  jobs_.erase(found);
}

void WaitingSet::clear() {
  jobs_.clear();
  networks_.clear();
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

void Turns::give_back(const std::string& name, std::uint64_t before, std::uint64_t given) {
  const auto found = last_.find(name);
  if (found == last_.end() || found->second != given) {
    return;
  }
  order_.erase(given);
  if (before == 0) {
    last_.erase(found);
    return;
  }
  found->second = before;
  order_.emplace(before, name);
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
  Shared(std::size_t remembered, const Clock& clock)
      : clock(clock),
        networks_served(remembered),
        owners_served(remembered),
        places_served(remembered),
        conversations_served(remembered) {}

  // Frees the lanes of the jobs that ended. A server that ran out of time rests for the rest of the pass and
  // is named once; one that answered busy rests as `refused` reads its 429.
  void take_in_ended(const WaitingSet& waiting, std::uint64_t now_ms, const LaneLimits& limits,
                     std::vector<std::string>& timed_out, const std::function<void(std::uint64_t)>& wake_in) {
    for (Ended& e : ended) {
      busy.erase(e.peer);
      const auto job = running.find(e.peer);
      if (const auto owner = owners.find(job->second); owner != owners.end() && --owner->second == 0) {
        owners.erase(owner);
      }
      running.erase(job);
      switch (e.end.turn) {
        case PeerTurn::busy:
          refused(e, waiting, now_ms, limits, wake_in);
          break;
        case PeerTurn::taken:
          took(e, waiting);
          break;
        case PeerTurn::answered:
        case PeerTurn::timed_out:
          if (const auto found = places.find(e.peer); found != places.end()) {
            if (const auto job = std::exchange(found->second.deferred_turn, std::nullopt)) {
              take_turns(*job);
            }
            if (found->second.probing) {
              paced(e.peer, found->second, found->second.probing->come_back_ms, wake_in);
            }
            found->second.refusing_since.reset();
            found->second.unusable = 0;
            found->second.took_last = false;
            found->second.retried.reset();
            found->second.told_again.reset();
          }
          if (e.end.turn == PeerTurn::timed_out && resting.insert(e.peer).second) {
            timed_out.push_back(std::move(e.peer));
          }
          break;
      }
    }
    ended.clear();
  }

  PlaceRecord& record_of(const std::string& place) {
    if (places.size() >= kRestingRemembered && !places.contains(place)) {
      const MonoTime now = clock.now();
      std::erase_if(places, [now](const auto& entry) {
        const PlaceRecord& p = entry.second;
        return p.rest_until <= now && p.refused.empty() && !p.again_first && !p.then_first && !p.probing;
      });
    }
    return places[place];
  }

  // The server took the job: whatever it refused since, it refused for itself and not for its pace, and that
  // waits its own rest.
  void took(const Ended& e, const WaitingSet& waiting) {
    const std::string& place = e.peer;
    const std::uint64_t order = e.order;
    PlaceRecord& p = record_of(place);
    const bool had_room = !spent(p, e.conversation, clock.now());
    note_conversation_taken(p, e.conversation);
    p.refused_members.erase(e.owner);
    if (const auto refused_at = std::exchange(p.refused_without_room_at, std::nullopt);
        refused_at && had_room && !e.conversation.empty() && e.conversation != p.refused_without_room &&
        p.rest_until <= *refused_at && ms_until(clock.now(), *refused_at) < kShortestRestMs) {
      // It refused a conversation without room and took another with room right after, with no wait between.
      p.each_conversation = true;
    }
    if (std::exchange(p.told_while_resting, std::nullopt) == order) {
      // It took a conversation with room while it rested for refusing those without, sooner after its last take than
      // it has shown to need as a whole: it limits each conversation. Either way it has room for the others now.
      // Told of long waits alone, it tells only that those were the jobs' own.
      p.each_conversation =
          p.each_conversation || ((p.tells_room || !p.tells_long) &&
                                  (p.refill_ms == 0 || ms_until(clock.now(), p.last_take_at) < p.refill_ms));
      p.rest_until = clock.now();
      p.again_first.reset();
      p.then_first.reset();
      p.refusing_since.reset();
    }
    if (job_rests.erase(order) > 0) {
      // A job it refused for itself, taken: what limited its member or conversation may have lifted, so their other
      // jobs it refused for themselves are asked again now, their rests begun afresh.
      for (auto& [other, r] : job_rests) {
        const Waiting* job = waiting.find(other);
        // A place that limits each conversation tells nothing of a member's others by taking one.
        if (job != nullptr && job->place == place &&
            ((job->owner == e.owner && !p.each_conversation) ||
             (!e.conversation.empty() && job->conversation == e.conversation))) {
          r = JobRest{clock.now()};
        }
      }
    }
    if (const auto probe = std::exchange(p.probing, std::nullopt)) {
      // It took another at once: the job it refused before was refused for itself, and when that was of a
      // conversation without room and this of one with room, the place limits each conversation.
      probing.erase(place);
      rest_job(place, probe->order, probe->come_back_ms);
      std::erase_if(p.long_refused, [&](const PlaceRecord::LongRefusal& r) { return r.order == probe->order; });
      note_refused_member(p, probe->owner);
      p.each_conversation = p.each_conversation || (probe->without_room && had_room);
    }
    if (const auto job = std::exchange(p.deferred_turn, std::nullopt)) {
      take_turns(*job);
    }
    // A refusal of everything that ended with time, not with the jobs it refused: the place took a job it had refused
    // in it, or it lasted longer than the longest wait a place may name.
    const bool refusal_ended = p.refusing_everything &&
                               (p.refused.contains(order) ||
                                (p.refusing_since && ms_until(clock.now(), *p.refusing_since) >= kLongestRestMs));
    learn_refill(p);
    p.refused_since_take.clear();
    p.alone_hold_until = MonoTime{};
    if (!(p.refused_for_long || refusal_ended)) {
      std::erase_if(p.long_refused, [&](const PlaceRecord::LongRefusal& r) { return r.order == order; });
      hold_long_refused(place, p);
    }
    p.long_refused.clear();
    p.tells_long = false;
    for (const std::uint64_t other : p.refused) {
      if (other == order) {
        continue;
      }
      if (const auto r = job_rests.find(other); r != job_rests.end()) {
        r->second.while_refusing = 0;
      }
      // Refused while the server refused everything for long, or in a refusal that ended with time, or before a wait
      // of the server's, it was not shown refused for itself: it waited the server's wait.
      if ((!(p.refused_for_long || refusal_ended) || p.refused_after_take.contains(other)) &&
          !p.refused_for_pace.contains(other)) {
        rest_job(place, other, std::nullopt);
        if (const Waiting* job = waiting.find(other); job != nullptr) {
          note_refused_member(p, job->owner);
        }
      }
    }
    p.refused.clear();
    p.refused_for_pace.clear();
    p.refused_after_take.clear();
    p.refusing_everything = false;
    p.refused_for_long = false;
    p.refusing_since.reset();
    p.unusable = 0;
    p.took_last = true;
    p.retried.reset();
    p.told_again.reset();
  }

  // What a 429 tells depends on what the server and the job did before it:
  // - a job the server has already refused for itself while taking others tells nothing of the server: the
  //   job alone rests again;
  // - right after a take it may be the server's pace or count: the server rests, and the job goes first after;
  // - that job refused again at once may be its own: the others have their turn before the server rests;
  // - any other is the server refusing all it is given: it rests as long as it asks, and the job waits there
  //   with the others, not a rest of its own, once two jobs that could go apart were refused so.
  void refused(const Ended& e, const WaitingSet& waiting, std::uint64_t now_ms, const LaneLimits& limits,
               const std::function<void(std::uint64_t)>& wake_in) {
    const std::string& place = e.peer;
    const std::uint64_t order = e.order;
    const std::optional<std::uint64_t> come_back_ms = e.end.come_back_ms;
    PlaceRecord& p = record_of(place);
    if (p.took_last || p.probing) {
      learn_conversation_refill(p, e.conversation, come_back_ms);
    }
    const bool without_room = spent(p, e.conversation, clock.now());
    // A conversation with room refused, or another than the one taken just before, with one take between this
    // refusal and the last two: the place may limit more than each conversation.
    const bool one_take_between = p.takes_in_a_row == 1 && p.takes_before == 1;
    p.each_conversation =
        p.each_conversation && without_room && !(one_take_between && e.conversation != p.last_taken_conversation);
    if (p.takes_in_a_row > 0) {
      p.takes_before = std::exchange(p.takes_in_a_row, 0);
    }
    p.refused_without_room_at = without_room ? std::optional<MonoTime>(clock.now()) : std::nullopt;
    p.refused_without_room = e.conversation;
    const bool with_another = note_refused(p, e);
    if (std::exchange(p.told_while_resting, std::nullopt) == order) {
      // The job sent to tell while the place rested was refused too: the place paces itself, and it keeps its wait,
      // unless it rested for long waits and names a short one now: those were the jobs' own, and this its pace.
      give_back_turns(p);
      p.refused.insert(order);
      p.refused_for_pace.insert(order);
      if (p.tells_long && !asks_long(p, come_back_ms)) {
        hold_long_refused(place, p);
        p.long_refused.clear();
        rest(place, p, come_back_ms.value_or(kShortestRestMs), come_back_ms.has_value(), wake_in);
      }
      return;
    }
    // Refused for itself: the job rests on its own, and with the others so refused when the server refused
    // another conversation's job too since its last take.
    const auto alone = [&] {
      p.took_last = false;
      // A conversation out of room that names no usable wait has none before its bucket refills a take.
      rest_job(place, order,
               p.each_conversation && without_room && !come_back_ms
                   ? std::optional<std::uint64_t>(until_room_ms(p, e.conversation))
                   : come_back_ms);
      // Conversations without room refused one after another are what a limit on each conversation does.
      if (with_another && !(p.each_conversation && without_room)) {
        hold_alone(place, p, come_back_ms, wake_in);
      }
    };
    if (p.probing && p.probing->after_pace) {
      // Refused too, and no take between: the place refuses everything, and the job that told keeps its turn.
      p.probing.reset();
      probing.erase(place);
    }
    if (!p.probing) {
      p.deferred_turn.reset();
    }
    if (p.probing) {
      // It refused another member's job at once too: it paces itself, as far as two conversations without room can
      // tell.
      paced(place, p, come_back_ms, wake_in, without_room);
      return;
    }
    const bool retried = std::exchange(p.retried, std::nullopt) == order;
    const bool after_pace = std::exchange(p.told_again, std::nullopt) == order;
    const std::string owner = limited_name('m', e.owner);
    const std::string conversation = limited_name('c', e.conversation);
    const auto same = [](const std::string& name, const std::string& before) {
      return !name.empty() && name == before;
    };
    // Whether a job of another member and conversation could go at once to tell what this 429 meant.
    const auto could_tell = [&] {
      p.probing = PlaceRecord::Probe{order, e.owner, e.conversation, come_back_ms};
      const bool due = probe_due(waiting, place, p, now_ms, limits);
      p.probing.reset();
      return due;
    };
    // While the server refuses everything it is given, no job's 429 is its own alone: each is the server's too.
    const bool refusing_all = !p.took_last && !p.refused.empty();
    if (job_rests.contains(order) && !p.refused.contains(order) && !refusing_all) {
      // Refused again after its server took others: what it belongs to is limited alone too.
      limit_alone(p, {owner, conversation});
      alone();
    } else if ((p.limited_alone.contains(owner) || p.limited_alone.contains(conversation) ||
                (p.each_conversation && without_room)) &&
               !refusing_all) {
      alone();
    } else if (p.took_last && (same(owner, p.paced_owner) || same(conversation, p.paced_conversation)) &&
               !could_tell()) {
      // Refused right after a take a second time for the same member or conversation: its own limit.
      limit_alone(p, {same(owner, p.paced_owner) ? owner : std::string(),
                      same(conversation, p.paced_conversation) ? conversation : std::string()});
      alone();
    } else if (std::exchange(p.took_last, false)) {
      give_back_turns(p);
      p.probing = PlaceRecord::Probe{order, e.owner, e.conversation, come_back_ms, without_room};
      probing.insert(place);
      if (!probe_due(waiting, place, p, now_ms, limits)) {
        paced(place, p, come_back_ms, wake_in, true);
      }
    } else if (retried) {
      p.refused.insert(order);
      p.refused_for_pace.insert(order);
      p.refused_after_take.insert(order);
      if (note_long_refused(p, e, come_back_ms)) {
        // Asking far longer than the wait it just took for its pace: a job of a member it has not refused since its
        // last take, if one is due, goes before the one refused with this one, and tells whether it was its own.
        p.probing = PlaceRecord::Probe{order, e.owner, e.conversation, come_back_ms, without_room, true};
        if (probe_due(waiting, place, p, now_ms, limits)) {
          probing.insert(place);
        } else {
          p.probing.reset();
        }
      }
    } else {
      // Refused again and alone since the last take, it cannot be told from a job refused for itself: it rests
      // as one would, so a job nothing else shares its server with costs as little.
      if (p.refused.contains(order) && p.refused.size() == 1) {
        rest_job(place, order, std::nullopt);
        ++job_rests[order].while_refusing;
      }
      if (p.refusing_everything && p.refused.contains(order) && !p.refused_after_take.contains(order)) {
        p.refused_for_long = true;
      }
      p.refused.insert(order);
      if (after_pace) {
        p.refused_for_pace.insert(order);
      }
      p.refused_after_take.erase(order);
      if (p.refused.size() - p.refused_after_take.size() >= 2 && !p.refusing_everything) {
        // Shown to refuse everything: what the jobs it refused so far built up alone was not theirs.
        p.refusing_everything = true;
        for (const std::uint64_t other : p.refused) {
          const auto r = job_rests.find(other);
          if (r == job_rests.end() || p.refused_after_take.contains(other)) {
            continue;
          }
          r->second.rests -= std::exchange(r->second.while_refusing, 0);
          r->second.until = clock.now();
          if (r->second.rests == 0) {
            job_rests.erase(r);
          }
        }
      }
      rest(place, p, refusing_wait_ms(p, come_back_ms), come_back_ms.has_value(), wake_in);
      if (after_pace) {
        note_long_refused(p, e, come_back_ms);
      }
    }
  }

  // A wait far longer than the place has shown to need between two takes, and than a few seconds: as likely a limit
  // of the job's member, conversation or recipient as the place's.
  static bool asks_long(const PlaceRecord& p, std::optional<std::uint64_t> come_back_ms) {
    return come_back_ms && *come_back_ms > std::max(kLongWaitFloorMs, 4 * p.refill_ms);
  }

  // Notes the job as refused asking a long wait; answers whether it was.
  bool note_long_refused(PlaceRecord& p, const Ended& e, std::optional<std::uint64_t> come_back_ms) {
    return note_long_refused(p, e.order, e.owner, e.conversation, come_back_ms);
  }
  bool note_long_refused(PlaceRecord& p, std::uint64_t order, const std::string& owner, const std::string& conversation,
                         std::optional<std::uint64_t> come_back_ms) {
    if (!asks_long(p, come_back_ms)) {
      return false;
    }
    if (p.long_refused.size() >= kRestingRemembered) {
      p.long_refused.clear();
    }
    p.long_refused.push_back({order, owner, conversation, clock.now() + std::chrono::milliseconds(*come_back_ms)});
    return true;
  }

  // The place took another member's job, or named a short wait of its own, since it refused these asking long waits:
  // each waits out what it was asked on its own, and the place's others go.
  void hold_long_refused(const std::string& place, PlaceRecord& p) {
    const MonoTime now = clock.now();
    for (const PlaceRecord::LongRefusal& r : p.long_refused) {
      if (r.until <= now) {
        continue;
      }
      rest_job(place, r.order, ms_until(r.until, now));
      note_refused_member(p, r.owner);
      p.refused.erase(r.order);
      p.refused_for_pace.erase(r.order);
      p.refused_after_take.erase(r.order);
      for (std::optional<std::uint64_t>* first : {&p.again_first, &p.then_first}) {
        if (*first == r.order) {
          first->reset();
        }
      }
    }
  }

  // The takes after the place showed no room of its own bound how long it takes to have room for one again: the time
  // since its take before that, shared among them.
  void learn_refill(PlaceRecord& p) {
    const MonoTime now = clock.now();
    if (p.refusing_since && p.last_take_at != MonoTime{}) {
      p.refill_from = p.last_take_at;
      p.takes_since_refusal = 0;
    }
    if (p.refill_from != MonoTime{}) {
      p.takes_since_refusal += p.takes_since_refusal < std::numeric_limits<std::uint32_t>::max() ? 1 : 0;
      const std::uint64_t each =
          std::clamp<std::uint64_t>(ms_until(now, p.refill_from) / p.takes_since_refusal, 1, kLongestRestMs);
      p.refill_ms = p.refill_ms == 0 ? each : std::min(p.refill_ms, each);
    }
    p.last_take_at = now;
  }

  void note_conversation_taken(PlaceRecord& p, const std::string& conversation) {
    const MonoTime now = clock.now();
    const bool was_spent = spent(p, conversation, now);
    p.last_take_age_ms = std::numeric_limits<std::uint64_t>::max();
    p.takes_in_a_row += p.takes_in_a_row < std::numeric_limits<std::uint32_t>::max() ? 1 : 0;
    p.last_taken_conversation = conversation;
    if (conversation.empty()) {
      return;
    }
    if (const auto found = p.conversation_taken.find(conversation); found != p.conversation_taken.end()) {
      std::vector<MonoTime>& at = found->second;
      p.last_take_age_ms = ms_until(now, at.back());
      if (was_spent) {
        // Taken when it was thought to have no room: right after another take it has a larger burst, later it
        // refills sooner.
        if (p.last_take_age_ms < kShortestRestMs) {
          p.conversation_burst = std::max<std::uint32_t>(p.conversation_burst, 1) + 1;
        } else {
          p.conversation_refill_ms = std::min(p.conversation_refill_ms, p.last_take_age_ms);
        }
      }
      if (at.size() >= kConversationTakesRemembered) {
        at.erase(at.begin());
      }
      at.push_back(now);
      return;
    }
    if (p.conversation_taken.size() >= kRestingRemembered) {
      std::erase_if(p.conversation_taken, [&](const auto& entry) {
        return ms_until(now, entry.second.back()) >= p.conversation_refill_ms;
      });
      if (p.conversation_taken.size() >= kRestingRemembered) {
        p.conversation_taken.clear();
      }
    }
    p.conversation_taken.emplace(conversation, std::vector<MonoTime>{now});
  }

  // The takes among `at` within `window_ms` before `now`.
  static std::uint32_t takes_within(const std::vector<MonoTime>& at, MonoTime now, std::uint64_t window_ms) {
    return static_cast<std::uint32_t>(
        std::count_if(at.begin(), at.end(), [&](MonoTime t) { return ms_until(now, t) < window_ms; }));
  }

  // A 429 right after a take, to a conversation the place took a job of more recently than the conversation of
  // the job it took: that conversation had no room for as long as since then, and asks the wait it named (a second
  // when none); and the takes it had within that time left it none. A place that limits only its whole pace refuses
  // whichever comes next, not the most recently taken.
  void learn_conversation_refill(PlaceRecord& p, std::string_view conversation,
                                 std::optional<std::uint64_t> come_back_ms) {
    const auto found = p.conversation_taken.find(conversation);
    if (found == p.conversation_taken.end()) {
      return;
    }
    const MonoTime now = clock.now();
    const std::uint64_t age = ms_until(now, found->second.back());
    if (age >= p.last_take_age_ms) {
      return;
    }
    const std::uint64_t shown = age + come_back_ms.value_or(kShortestRestMs);
    p.conversation_refill_ms = std::max(p.conversation_refill_ms, std::min(shown, kLongestRestMs));
    if (p.conversation_burst == 0 || room_left(p, found->second, now) >= 1) {
      // It had less room than thought: no more than the takes it had within that time.
      const std::uint32_t takes =
          std::max<std::uint32_t>(1, takes_within(found->second, now, p.conversation_refill_ms));
      p.conversation_burst = p.conversation_burst == 0 ? takes : std::min(p.conversation_burst, takes);
    }
  }

  // The room the conversation has left by `now`, as a bucket of `conversation_burst` that refills one each
  // `conversation_refill_ms` would after the takes kept (full before them).
  double room_left(const PlaceRecord& p, const std::vector<MonoTime>& at, MonoTime now) const {
    const double burst = std::max<std::uint32_t>(1, p.conversation_burst);
    const auto refill = static_cast<double>(p.conversation_refill_ms);
    double room = burst;
    for (std::size_t i = 0; i < at.size(); ++i) {
      if (i > 0) {
        room = std::min(burst, room + static_cast<double>(ms_until(at[i], at[i - 1])) / refill);
      }
      room = std::max(0.0, room - 1);
    }
    return std::min(burst, room + static_cast<double>(ms_until(now, at.back())) / refill);
  }

  // How long until the conversation has room for a take again, by that rough bucket.
  std::uint64_t until_room_ms(const PlaceRecord& p, std::string_view conversation) const {
    const auto found = p.conversation_taken.find(conversation);
    if (found == p.conversation_taken.end()) {
      return 0;
    }
    const double room = room_left(p, found->second, clock.now());
    return room >= 1 ? 0 : static_cast<std::uint64_t>(std::ceil((1 - room) * static_cast<double>(p.conversation_refill_ms)));
  }

  // Whether the place has taken the conversation as often, and as lately, as leaves it no room. One that took a single
  // job between its refusals may pace itself as a whole, unless it has shown it limits each conversation.
  bool spent(const PlaceRecord& p, std::string_view conversation, MonoTime now) const {
    if (conversation.empty() || p.conversation_refill_ms == 0 ||
        (std::max(p.takes_in_a_row, p.takes_before) < 2 && !p.each_conversation)) {
      return false;
    }
    const auto found = p.conversation_taken.find(conversation);
    return found != p.conversation_taken.end() && room_left(p, found->second, now) < 1 - 1e-9;
  }

  // Notes the job's conversation as refused, for its member's turns and for the server; answers whether the server
  // refused another conversation's job since it last took one.
  bool note_refused(PlaceRecord& p, const Ended& e) {
    const std::string talk = e.conversation.empty() ? "#" + std::to_string(e.order) : e.conversation;
    const bool with_another =
        !p.refused_since_take.empty() && !(p.refused_since_take.size() == 1 && p.refused_since_take.contains(talk));
    if (p.refused_since_take.size() >= kRestingRemembered) {
      p.refused_since_take.clear();
    }
    p.refused_since_take.insert(talk);
    return with_another;
  }

  // Holds the jobs the server refuses for themselves for as long as it asked, or, naming no usable wait, as long as
  // a server refusing everything would be left alone.
  void hold_alone(const std::string& place, PlaceRecord& p, std::optional<std::uint64_t> come_back_ms,
                  const std::function<void(std::uint64_t)>& wake_in) {
    const std::uint64_t wait = refusing_wait_ms(p, come_back_ms);
    p.alone_hold_until = clock.now() + std::chrono::milliseconds(wait);
    if (!p.refused.empty()) {
      // It refused jobs not refused for themselves too: it refuses everything, and all wait together.
      rest(place, p, wait, come_back_ms.has_value(), wake_in);
      return;
    }
    log::debug(kTarget, "a server refused jobs of more than one conversation with no take between: those it refuses "
               "for themselves wait together", {{"server", place}, {"wait_ms", wait}});
    if (wake_in) {
      wake_in(wait);
    }
  }

  // The wait of a server refusing everything: the wait it asks, or, naming none usable, `unnamed_rest_ms` of the
  // time it has refused.
  std::uint64_t refusing_wait_ms(PlaceRecord& p, std::optional<std::uint64_t> come_back_ms) {
    const MonoTime now = clock.now();
    if (!p.refusing_since) {
      p.refusing_since = now;
    }
    if (come_back_ms) {
      p.unusable = 0;
      return *come_back_ms;
    }
    p.unusable += p.unusable < std::numeric_limits<std::uint32_t>::max() ? 1 : 0;
    return unnamed_rest_ms(p.unusable, ms_until(now, *p.refusing_since));
  }

  bool held_alone(const PlaceRecord& p, const Waiting& job, MonoTime now) const {
    return p.alone_hold_until > now &&
           (job_rests.contains(job.order) || p.limited_alone.contains(limited_name('c', job.conversation)));
  }

  // The job refused right after a take was refused for the server's pace, as far as can be told: the server rests,
  // and the job goes first after. When no job told, or one of a conversation without room (`told_nothing`), and the
  // job refused first was of one too, a job of a conversation with room may go while the place rests, to tell.
  void paced(const std::string& place, PlaceRecord& p, std::optional<std::uint64_t> come_back_ms,
             const std::function<void(std::uint64_t)>& wake_in, bool told_nothing = false) {
    const PlaceRecord::Probe first = *std::exchange(p.probing, std::nullopt);
    probing.erase(place);
    note_long_refused(p, first.order, first.owner, first.conversation, first.come_back_ms);
    const bool probed = p.deferred_turn.has_value();
    bool told_long = false;
    if (probed) {
      p.then_first = p.deferred_turn->order;
      told_long = note_long_refused(p, p.deferred_turn->order, p.deferred_turn->owner, p.deferred_turn->conversation,
                                    come_back_ms);
    }
    p.deferred_turn.reset();
    p.took_last = false;
    // Pacing itself, it may have refused those members' jobs for its pace as well.
    p.refused_members.clear();
    p.paced_owner = limited_name('m', first.owner);
    p.paced_conversation = limited_name('c', first.conversation);
    p.refusing_since = clock.now();
    p.unusable = 0;
    // Having just taken one, the server showed its pace is short, whatever wait it failed to name.
    rest(place, p, come_back_ms.value_or(kShortestRestMs), come_back_ms.has_value(), wake_in);
    p.tells_room = first.without_room && told_nothing;
    p.may_tell_while_resting = p.tells_room;
    p.again_first = first.order;
    if (told_long || (!probed && asks_long(p, come_back_ms))) {
      // It asked far longer than it has shown to need, of no more than two members: another's job may tell.
      p.tells_long = true;
      p.may_tell_while_resting = true;
    }
  }

  static void note_refused_member(PlaceRecord& p, const std::string& owner) {
    if (p.refused_members.size() >= kRestingRemembered) {
      p.refused_members.clear();
    }
    p.refused_members.insert(owner);
  }

  // Whether a job may go to tell what the 429 to the one `p` is probing meant: of another member and conversation,
  // and none the server is known to refuse for itself, nor of a member it refused so.
  bool probe_candidate(const PlaceRecord& p, const Waiting& job) const {
    const PlaceRecord::Probe& probe = *p.probing;
    return job.order != probe.order && job.owner != probe.owner && !(probe.after_pace && p.then_first == job.order) &&
           (job.conversation.empty() || job.conversation != probe.conversation) && !job_rests.contains(job.order) &&
           !p.refused.contains(job.order) && !p.refused_members.contains(job.owner) &&
           !p.limited_alone.contains(limited_name('m', job.owner)) &&
           !p.limited_alone.contains(limited_name('c', job.conversation));
  }

  bool probe_due(const WaitingSet& waiting, std::string_view place, const PlaceRecord& p, std::uint64_t now_ms,
                 const LaneLimits& limits) const {
    const MonoTime now = clock.now();
    for (const auto& [network, owners_of] : waiting.networks_) {
      for (const auto& [owner, places_of] : owners_of) {
        const auto orders = places_of.find(place);
        if (orders == places_of.end() || !owner_has_room(owner, limits)) {
          continue;
        }
        for (const std::uint64_t order : orders->second) {
          const Waiting& job = waiting.jobs_.at(order);
          if (probe_candidate(p, job) && job_due(job, now_ms, now)) {
            return true;
          }
        }
      }
    }
    return false;
  }

  // A probe whose job is no longer due reads as the server's pace.
  void settle_probes(const WaitingSet& waiting, std::uint64_t now_ms, const LaneLimits& limits,
                     const std::function<void(std::uint64_t)>& wake_in) {
    if (probing.empty()) {
      return;
    }
    for (const std::string& place : std::vector<std::string>(probing.begin(), probing.end())) {
      PlaceRecord& p = places.at(place);
      if (!busy.contains(place) && !probe_due(waiting, place, p, now_ms, limits)) {
        if (p.probing->after_pace) {
          p.probing.reset();
          probing.erase(place);
        } else {
          paced(place, p, p.probing->come_back_ms, wake_in, true);
        }
      }
    }
  }

  static void limit_alone(PlaceRecord& p, std::initializer_list<std::string> names) {
    if (p.limited_alone.size() >= kRestingRemembered) {
      p.limited_alone.clear();
    }
    for (const std::string& name : names) {
      if (!name.empty()) {
        p.limited_alone.insert(name);
      }
    }
  }

  // A member or conversation as a server's limits name it; empty when the job has none.
  static std::string limited_name(char kind, std::string_view name) {
    return name.empty() ? std::string() : std::string(1, kind) + std::string(name);
  }

  // The rest of a server refusing everything for `refused_ms`, at its `in_a_row`th 429 in a row naming no usable
  // wait.
  static std::uint64_t unnamed_rest_ms(std::uint32_t in_a_row, std::uint64_t refused_ms) {
    const std::uint64_t doubled = kFirstUnnamedRestMs << std::min<std::uint32_t>(in_a_row - 1, 6);
    return std::min({doubled, std::max(kUnnamedRestFloorMs, refused_ms / 10), kLongestRestMs});
  }

  void rest(const std::string& place, PlaceRecord& p, std::uint64_t wait, bool said_how_long,
            const std::function<void(std::uint64_t)>& wake_in) {
    const MonoTime now = clock.now();
    p.may_tell_while_resting = false;
    p.tells_room = false;
    p.tells_long = false;
    if (p.refill_ms > 0 && p.refusing_since) {
      // It has shown no room of its own since its last take: none comes before its refill, whatever it named.
      wait = std::max(wait, ms_until(p.last_take_at + std::chrono::milliseconds(p.refill_ms), now));
    }
    p.rest_until = now + std::chrono::milliseconds(wait);
    log::info(kTarget, "a server asked to be left alone: nothing goes to it until its wait is over",
              {{"server", place}, {"wait_ms", wait}, {"said_how_long", said_how_long}});
    if (wake_in) {
      wake_in(wait);
    }
  }

  // The job waits its own rest, and at least the wait its server last asked of it.
  void rest_job(const std::string& place, std::uint64_t order, std::optional<std::uint64_t> come_back_ms) {
    JobRest& r = job_rests[order];
    const std::uint64_t wait = std::max(refused_job_rest_ms(r.rests), come_back_ms.value_or(0));
    r.until = clock.now() + std::chrono::milliseconds(wait);
    r.rests += r.rests < std::numeric_limits<std::uint32_t>::max() ? 1 : 0;
    log::debug(kTarget, "a server keeps refusing one job while it takes others: the job waits a rest of its own",
               {{"server", place}, {"job", order}, {"wait_ms", wait}});
  }

  // Forgets what it holds of jobs no longer offered, once there is much of it.
  void forget_gone(const WaitingSet& waiting) {
    if (job_rests.size() >= kRestingRemembered) {
      std::erase_if(job_rests, [&](const auto& entry) { return waiting.find(entry.first) == nullptr; });
    }
    for (auto& entry : places) {
      PlaceRecord& p = entry.second;
      if (p.refused.size() >= kRestingRemembered) {
        std::erase_if(p.refused, [&](std::uint64_t order) { return waiting.find(order) == nullptr; });
        std::erase_if(p.refused_after_take, [&](std::uint64_t order) { return !p.refused.contains(order); });
        std::erase_if(p.refused_for_pace, [&](std::uint64_t order) { return !p.refused.contains(order); });
      }
    }
  }

  bool owner_has_room(std::string_view owner, const LaneLimits& limits) const {
    const auto found = owners.find(owner);
    return found == owners.end() || found->second < limits.per_owner;
  }

  const PlaceRecord* record(std::string_view place) const {
    const auto found = places.find(place);
    return found == places.end() ? nullptr : &found->second;
  }

  bool place_free(std::string_view place, MonoTime now) const {
    if (busy.contains(place) || resting.contains(place)) {
      return false;
    }
    const PlaceRecord* p = record(place);
    return p == nullptr || p->rest_until <= now;
  }

  bool job_due(const Waiting& job, std::uint64_t now_ms, MonoTime now) const {
    if (job.due_at > now_ms) {
      return false;
    }
    const auto rests = job_rests.find(job.order);
    return rests == job_rests.end() || rests->second.until <= now;
  }

  // The job of a place that a lane may take by `now`, if the place may take one: the oldest due job of the
  // member's conversation served least recently, but for those the place refused of their own, which go after the
  // others. So a conversation whose copies the place holds up, or takes slowly, holds up none of the member's
  // others.
  std::optional<std::uint64_t> first_due(const WaitingSet& waiting, std::string_view place,
                                         const WaitingSet::Orders& orders, std::uint64_t now_ms) const {
    const MonoTime now = clock.now();
    const PlaceRecord* p = record(place);
    const bool telling = !place_free(place, now) && p != nullptr && may_tell_while_resting(place, *p, now);
    if (!place_free(place, now) && !telling) {
      return std::nullopt;
    }
    // Ranked by whether the place refused it, then by its conversation's last turn, then by age.
    using Rank = std::tuple<bool, std::uint64_t, std::uint64_t>;
    std::optional<Rank> best;
    for (const std::uint64_t order : orders) {
      const Waiting& job = waiting.jobs_.at(order);
      if (!job_due(job, now_ms, now) ||
          (p != nullptr && ((p->probing && !probe_candidate(*p, job)) || held_alone(*p, job, now))) ||
          (telling && !tells_while_resting(*p, job, now))) {
        continue;
      }
      if (only_ready && p != nullptr && spent(*p, job.conversation, now)) {
        passed_over = true;
        continue;
      }
      const bool refused = p != nullptr && p->refused.contains(order);
      const std::uint64_t served_turn =
          job.conversation.empty() || conversations_served.empty()
              ? 0
              : conversations_served.last(conversation_turn(job.owner, place, job.conversation));
      const Rank rank{refused, served_turn, order};
      if (!best || rank < *best) {
        best = rank;
      }
      // Oldest first: no later job ranks before one of a conversation never served.
      if (!refused && served_turn == 0) {
        break;
      }
    }
    return best ? std::optional<std::uint64_t>(std::get<2>(*best)) : std::nullopt;
  }

  bool may_tell_while_resting(std::string_view place, const PlaceRecord& p, MonoTime now) const {
    return p.may_tell_while_resting && !p.told_while_resting && !p.probing && p.rest_until > now &&
           !busy.contains(place) && !resting.contains(place);
  }

  // A job none the place refused or refuses for itself: of a conversation with room, or, where it rests for long
  // waits, of a member and conversation other than theirs.
  bool tells_while_resting(const PlaceRecord& p, const Waiting& job, MonoTime now) const {
    if (job_rests.contains(job.order) || p.refused.contains(job.order) || p.again_first == job.order ||
        p.then_first == job.order || p.limited_alone.contains(limited_name('m', job.owner)) ||
        p.limited_alone.contains(limited_name('c', job.conversation))) {
      return false;
    }
    if (p.tells_room && !job.conversation.empty() && !spent(p, job.conversation, now) &&
        limited_name('c', job.conversation) != p.paced_conversation) {
      return true;
    }
    return p.tells_long && !p.refused_members.contains(job.owner) &&
           std::none_of(p.long_refused.begin(), p.long_refused.end(), [&](const PlaceRecord::LongRefusal& r) {
             return r.owner == job.owner || (!job.conversation.empty() && r.conversation == job.conversation);
           });
  }

  // The job of a member that a lane may take now: the first of its place that comes first.
  std::optional<std::uint64_t> first_due(const WaitingSet& waiting, const WaitingSet::Places& places_of,
                                         std::uint64_t now) const {
    std::optional<std::uint64_t> oldest;
    for (const auto& [place, orders] : places_of) {
      const auto first = first_due(waiting, place, orders, now);
      if (first && (!oldest || *first < *oldest)) {
        oldest = first;
      }
    }
    return oldest;
  }

  // The job of a network that a lane may take now, among its members with room.
  std::optional<std::uint64_t> first_due(const WaitingSet& waiting, const WaitingSet::Owners& owners_of,
                                         std::uint64_t now, const LaneLimits& limits) const {
    std::optional<std::uint64_t> oldest;
    for (const auto& [owner, places_of] : owners_of) {
      const auto first = owner_has_room(owner, limits) ? first_due(waiting, places_of, now) : std::nullopt;
      if (first && (!oldest || *first < *oldest)) {
        oldest = first;
      }
    }
    return oldest;
  }

  // A job a server refused for its pace, due and free to go again: the one refused right after a take, then the
  // one that told.
  std::optional<Waiting> again_first(const WaitingSet& waiting, std::uint64_t now_ms, const LaneLimits& limits) {
    const MonoTime now = clock.now();
    for (auto& [place, p] : places) {
      if ((!p.again_first && !p.then_first) || !place_free(place, now) || p.probing) {
        continue;
      }
      for (std::optional<std::uint64_t>* first : {&p.again_first, &p.then_first}) {
        if (!*first) {
          continue;
        }
        const Waiting* job = waiting.find(**first);
        if (job == nullptr || job->place != place) {
          first->reset();
          continue;
        }
        if (job_due(*job, now_ms, now) && owner_has_room(job->owner, limits)) {
          return *job;
        }
      }
    }
    return std::nullopt;
  }

  // A job a server refused right after a take, once its wait is over; then the network that has waited longest
  // among those with a job due for a free server, then its member who has waited longest, then that member's
  // place served least recently. For each, whose last turn came earliest, never served first, and among equals
  // the one whose job is oldest.
  std::optional<Waiting> choose(const WaitingSet& waiting, std::uint64_t now, const LaneLimits& limits) {
    if (auto again = again_first(waiting, now, limits)) {
      return again;
    }
    // Jobs of conversations that have had their place's time since their last take go first, then the others.
    only_ready = true;
    passed_over = false;
    auto ready = choose_by_turns(waiting, now, limits);
    only_ready = false;
    return ready || !passed_over ? ready : choose_by_turns(waiting, now, limits);
  }

  std::optional<Waiting> choose_by_turns(const WaitingSet& waiting, std::uint64_t now, const LaneLimits& limits) const {
    using Rank = std::tuple<std::uint64_t, std::uint64_t>;
    std::optional<Rank> best;
    const WaitingSet::Owners* network = nullptr;
    for (const auto& [name, owners_of] : waiting.networks_) {
      const auto first = first_due(waiting, owners_of, now, limits);
      const Rank rank{networks_served.last(name), first.value_or(0)};
      if (first && (!best || rank < *best)) {
        best = rank;
        network = &owners_of;
      }
    }
    if (network == nullptr) {
      return std::nullopt;
    }
    best.reset();
    const WaitingSet::Places* member = nullptr;
    std::string_view member_name;
    for (const auto& [name, places_of] : *network) {
      const auto first = owner_has_room(name, limits) ? first_due(waiting, places_of, now) : std::nullopt;
      const Rank rank{owners_served.last(name), first.value_or(0)};
      if (first && (!best || rank < *best)) {
        best = rank;
        member = &places_of;
        member_name = name;
      }
    }
    best.reset();
    std::uint64_t job = 0;
    for (const auto& [place, orders] : *member) {
      const auto first = first_due(waiting, place, orders, now);
      const Rank rank{places_served.last(owner_place(member_name, place)), first.value_or(0)};
      if (first && (!best || rank < *best)) {
        best = rank;
        job = *first;
      }
    }
    return waiting.jobs_.at(job);
  }

  // The job starts: it takes its turns, and a server's first after a wait is given.
  void started(const Waiting& job) {
    record_of(job.place).given_turns.clear();
    busy.insert(job.place);
    ++owners[job.owner];
    running.insert_or_assign(job.place, job.owner);
    if (const auto found = places.find(job.place); found != places.end()) {
      PlaceRecord& p = found->second;
      if (p.rest_until > clock.now()) {
        p.told_while_resting = job.order;
        p.may_tell_while_resting = false;
      }
      bool deferred = p.probing.has_value();
      if (p.again_first == job.order) {
        p.again_first.reset();
        p.retried = job.order;
        deferred = true;
      } else if (p.then_first == job.order) {
        p.then_first.reset();
        p.told_again = job.order;
        deferred = true;
      }
      if (deferred) {
        p.deferred_turn = job;
        return;
      }
    }
    take_turns(job);
  }

  // The job's network, member, place and conversation have their turns; a member's conversations with a place take
  // turns too, so a limit on each conversation meets them side by side, the one posted longest ago first.
  void take_turns(const Waiting& job) {
    std::vector<std::tuple<Turns*, std::string, std::uint64_t, std::uint64_t>> given;
    const auto take = [&](Turns& turns, std::string name) {
      const std::uint64_t before = turns.started(name);
      const std::uint64_t now = turns.last(name);
      given.emplace_back(&turns, std::move(name), before, now);
    };
    if (!job.conversation.empty()) {
      take(conversations_served, conversation_turn(job.owner, job.place, job.conversation));
    }
    take(networks_served, job.network);
    take(owners_served, job.owner);
    take(places_served, owner_place(job.owner, job.place));
    if (const auto found = places.find(job.place); found != places.end()) {
      found->second.given_turns = std::move(given);
    }
  }

  // The place refused the job for its own pace, as far as can be told: the job's member keeps its turn.
  static void give_back_turns(PlaceRecord& p) {
    for (auto& [turns, name, before, given] : std::exchange(p.given_turns, {})) {
      turns->give_back(name, before, given);
    }
  }

  // In how many milliseconds the soonest job not yet due comes due, or the wait of its server or its own rest
  // is over.
  std::optional<std::uint64_t> next_due_in(const WaitingSet& waiting, std::uint64_t now) const {
    const MonoTime steady_now = clock.now();
    std::optional<std::uint64_t> soonest;
    for (const auto& [order, job] : waiting.jobs_) {
      std::uint64_t in = job.due_at > now ? job.due_at - now : 0;
      if (const PlaceRecord* p = record(job.place)) {
        in = std::max(in, ms_until(p->rest_until, steady_now));
        if (held_alone(*p, job, steady_now)) {
          in = std::max(in, ms_until(p->alone_hold_until, steady_now));
        }
      }
      if (const auto rests = job_rests.find(order); rests != job_rests.end()) {
        in = std::max(in, ms_until(rests->second.until, steady_now));
      }
      if (in > 0 && (!soonest || in < *soonest)) {
        soonest = in;
      }
    }
    return soonest;
  }

  const Clock& clock;
  // Rings the pass under way when a job ends.
  std::function<void()> ring = [] {};
  std::vector<Ended> ended;
  std::set<std::string, std::less<>> busy;
  // The member whose job is under way, for each server.
  std::map<std::string, std::string, std::less<>> running;
  // The servers that ran out of time in this pass.
  std::set<std::string, std::less<>> resting;
  // What each server's 429s told, from pass to pass.
  std::map<std::string, PlaceRecord, std::less<>> places;
  // The jobs their servers keep refusing of their own.
  std::map<std::uint64_t, JobRest> job_rests;
  // Jobs under way for each member.
  std::map<std::string, std::size_t, std::less<>> owners;
  Turns networks_served;
  Turns owners_served;
  Turns places_served;
  Turns conversations_served;
  // The servers with a job sent to tell what a 429 meant, or about to be.
  std::set<std::string, std::less<>> probing;
  // While choosing: pass over the jobs of conversations their place took too recently to have room again.
  bool only_ready = false;
  // And whether it passed over one so.
  mutable bool passed_over = false;
};

std::uint64_t refused_job_rest_ms(std::uint32_t rests_before) {
  return rests_before >= 9 ? kLongestJobRestMs : std::min(kFirstJobRestMs << rests_before, kLongestJobRestMs);
}

PeerLanes::PeerLanes(std::size_t remembered, const Clock& clock)
    : shared_(std::make_shared<Shared>(remembered, clock)) {}

PeerLanes::~PeerLanes() = default;

asio::awaitable<LanesReport> PeerLanes::pass(LaneLimits limits, LaneSource& source, Notifier& more,
                                             std::function<bool()> stopping,
                                             std::function<void(std::uint64_t)> wake_in) {
  const auto executor = co_await asio::this_coro::executor;
  Shared& lanes = *shared_;
  Wakeup bell(executor);
  lanes.ring = bell.waker();
  const auto listener = std::make_shared<PassListener>(more, bell.waker());
  LanesReport report;
  lanes.resting.clear();
  lanes.take_in_ended(source.waiting(now_ms()), now_ms(), limits, report.timed_out, wake_in);
  // Listen first, then read: whatever is queued after the read signals this pass, and whatever was queued
  // before it is read now, though its signal went to the worker's loop before the pass could hear it.
  listener->listen();
  bool readable = co_await source.look();
  lanes.forget_gone(source.waiting(now_ms()));
  for (;;) {
    while (readable && !stopping() && lanes.busy.size() < limits.at_once && report.started < limits.per_pass) {
      const std::uint64_t now = now_ms();
      lanes.settle_probes(source.waiting(now), now, limits, wake_in);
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
      lanes.started(*chosen);
      ++report.started;
      auto on_end = [shared = shared_, peer = chosen->place, order = chosen->order, owner = chosen->owner,
                     conversation = chosen->conversation](std::exception_ptr failure, TurnEnd end) {
        shared->ended.push_back({peer, order, owner, conversation, failure ? TurnEnd{} : end});
        shared->ring();
      };
      asio::co_spawn(executor, std::move(**taken), asio::bind_executor(executor, std::move(on_end)));
    }
    if (lanes.busy.empty()) {
      break;
    }
    listener->listen();
    co_await bell.wait();
    lanes.take_in_ended(source.waiting(now_ms()), now_ms(), limits, report.timed_out, wake_in);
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

struct LaneAlarm::Timer {
  Timer(const asio::any_io_executor& executor, Notifier& wake)
      : timer(executor), wake(std::make_shared<Notifier*>(&wake)) {}

  asio::steady_timer timer;
  // Cleared when the alarm goes: the handler that still runs after the timer's cancellation then finds none.
  std::shared_ptr<Notifier*> wake;
  std::optional<std::chrono::steady_clock::time_point> armed;
};

LaneAlarm::LaneAlarm(const asio::any_io_executor& executor, Notifier& wake)
    : timer_(std::make_unique<Timer>(executor, wake)) {}

LaneAlarm::~LaneAlarm() { *timer_->wake = nullptr; }

void LaneAlarm::ring_in(std::uint64_t ms) {
  const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  Timer& t = *timer_;
  if (t.armed && *t.armed <= when) {
    return;
  }
  t.armed = when;
  t.timer.expires_at(when);
  t.timer.async_wait([&t, wake = t.wake](const boost::system::error_code& ec) {
    if (ec || *wake == nullptr) {
      return;
    }
    t.armed.reset();
    (*wake)->notify();
  });
}

asio::awaitable<LanesReport> run_lanes(LaneLimits limits, LaneSource& source, Notifier& more,
                                       std::function<bool()> stopping) {
  PeerLanes lanes;
  co_return co_await lanes.pass(limits, source, more, std::move(stopping));
}

}  // namespace harbek::server::workers
