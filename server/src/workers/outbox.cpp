/*
 * Posts queued copies of direct messages to the servers of their recipients and turns each answer
 * into a schedule change, a store write and, once a copy is delivered or given up, a notice to its
 * sender. A pass rereads the queue when its picture of it is old, expires copies past the message
 * window, then lets the lanes choose; a chosen copy is read by `take`, posted by `deliver` and
 * booked by `settle`. The in-memory schedule offers the head of each conversation, and beside it
 * copies that failed enough to stand aside, so order holds without one bad copy blocking the rest.
 */
#include "workers/outbox.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "config/text.h"
#include "crypto.h"
#include "log.h"
#include "session/session.h"
#include "state/notifier.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/wakeup.h"
#include "store/database.h"
#include "store/outbox.h"
#include "store/users.h"
#include "workers/loop.h"
#include "workers/peer_lanes.h"

namespace harbek::server::workers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "harbek_server::workers";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kFirstRetryMs = 60000;
constexpr std::uint64_t kLongestRetryMs = 3600000;
// 60000 << 6 is 3840000, already over the longest delay, so a larger shift would change nothing,
// and an unbounded one would run past the 64 bits.
constexpr std::uint32_t kLargestShift = 6;
constexpr std::uint64_t kShortestRetryMs = 1000;
// "Request Timeout" and "Too Many Requests" ask the sender to come back, not to give up.
constexpr unsigned kRequestTimeout = 408;
constexpr unsigned kTooManyRequests = 429;

bool is_success(unsigned status) { return status >= 200 && status <= 299; }
bool is_client_error(unsigned status) { return status >= 400 && status <= 499; }

// The answer body is the peer's: read without exceptions, only its top-level `ok` matters.
bool answer_says_ok(std::span<const std::uint8_t> body) {
  // The last argument turns parse errors into a discarded value, which is not an object, so
  // malformed JSON leaves by the next check.
  const auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!json.is_object()) {
    return false;
  }
  const auto ok = json.find("ok");
  // The type is checked before the read because `get<bool>` throws on anything else: {"ok": 1} and
  // {"ok": "true"} both count as no.
  return ok != json.end() && ok->is_boolean() && ok->get<bool>();
}

// Stops at the largest value instead of wrapping, so a time far ahead cannot turn into one long
// past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

std::uint32_t one_more(std::uint32_t count) {
  // A count at its maximum stays there; wrapping to 0 would make a long-failing copy look new and
  // start its back-off again.
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

// The envelope's sender key: a string of exactly 64 hex digits.
std::optional<Key32> sender_key(std::span<const std::uint8_t> envelope) {
  const auto json = nlohmann::json::parse(envelope.begin(), envelope.end(), nullptr, false);
  if (!json.is_object()) {
    return std::nullopt;
  }
  const auto from = json.find("from");
  if (from == json.end() || !from->is_string()) {
    return std::nullopt;
  }
  auto bytes = config_text::hex_decode(from->get_ref<const std::string&>());
  // The size must match before the copy below, which writes as many bytes as were decoded into a
  // fixed array.
  if (!bytes || bytes->size() != Key32{}.size()) {
    return std::nullopt;
  }
  Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// A store write whose failure is only logged: the row stays as it was and a later pass sees it again.
template <class Write>
asio::awaitable<void> record(ServerState& state, Write write, std::string_view failure) {
  // The write is moved into the store's run, so it has to own what it needs; the callers capture
  // ids, counts and times by value.
  if (auto written = co_await state.db().run(std::move(write)); !written) {
    log::warn(kTarget, failure, {{"error", written.error().message()}});
  }
}

// The post, unless shutdown comes first.
asio::awaitable<std::optional<RelayAttempt>> post_unless_stopping(const net::HttpsClient& client, const OutboxRow& row,
                                                                  WatchFlag::Watcher& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever finishes first cancels the other. Index 0 is the post; any other index means
  // shutdown won, and the peer may or may not have received the copy by then.
  auto raced = co_await (post_relay(client, row) || wait_until_raised(shutdown));
  if (raced.index() != 0) {
    co_return std::nullopt;
  }
  co_return std::get<0>(raced);
}

// Each conversation waits for its head until the peer has refused the head this often.
constexpr std::uint32_t kRefusalsBeforeStandingAside = 2;

std::string sender_name(std::uint32_t sender) { return std::to_string(sender); }

// A copy queued before networks were recorded counts as its sender's own network, not one shared by all such.
std::string network_name(const PendingCopy& copy) {
  // Sender 7 without a recorded network becomes "member 7", so old copies of different senders do
  // not share one network's turn.
  return copy.network.empty() ? "member " + sender_name(copy.sender) : copy.network;
}

}  // namespace

// Decides from the status, and for 2xx from the body too. A 200 with {"ok": true} is delivered and
// a 200 without it is tried again; 408 and 429 are tested before the other 4xx, which drop the
// copy for good; 302 or 503 falls through to a retry.
RelayOutcome judge_relay_answer(unsigned status, std::span<const std::uint8_t> body) {
  if (is_success(status)) {
    return answer_says_ok(body) ? RelayOutcome::delivered : RelayOutcome::retry;
  }
  if (status == kRequestTimeout || status == kTooManyRequests) {
    return RelayOutcome::retry;
  }
  return is_client_error(status) ? RelayOutcome::dropped : RelayOutcome::retry;
}

// Says what a failed post tells about the peer: a 2xx counts against this copy, a 429 against the
// place, anything else against the peer's state. It is also called for delivered and dropped
// answers, where the result means nothing; `settle` and `deliver` read it only once those outcomes
// are ruled out.
RelayFailure relay_failure(unsigned status) {
  if (is_success(status)) {
    return RelayFailure::copy_refused;
  }
  return status == kTooManyRequests ? RelayFailure::place_busy : RelayFailure::peer_state;
}

Result<net::HttpsClient> relay_client(net::DestinationRule destinations, std::chrono::milliseconds deadline) {
  return net::HttpsClient::create(
      {deadline, net::Trust::any_certificate(), net::kDefaultBodyLimit, std::move(destinations)});
}

asio::awaitable<RelayAttempt> post_relay(const net::HttpsClient& client, const OutboxRow& row) {
  // Parsed first so that an address holding a path or a query cannot steer the post elsewhere.
  auto peer = net::parse_host_port(row.peer_server);
  if (!peer) {
    log::warn(kTarget, "relayed copy did not reach the server",
              {{"server", row.peer_server}, {"error", peer.error().message()}});
    co_return RelayAttempt{};
  }
  // The address is written from its parsed form, not from the row's text, which keeps the path
  // fixed whatever the row holds.
  net::HttpRequest request{"POST",
                           "https://" + peer->text() + "/api/relay/dm",
                           {{"Content-Type", "application/json"}},
                           std::string(row.body.begin(), row.body.end())};
  auto reply = co_await client.send(std::move(request));
  // A refused address is an error as well, so it has to be told apart before the general failure
  // below, which would log it as a peer that could not be reached.
  if (!reply && reply.error().refused_address()) {
    log::warn(kTarget, "relayed copy not sent: the server's address is not public",
              {{"server", row.peer_server}, {"address", *reply.error().refused_address()}});
    co_return RelayAttempt{};
  }
  if (!reply) {
    log::warn(kTarget, "relayed copy did not reach the server",
              {{"server", row.peer_server}, {"error", reply.error().message()}});
    co_return RelayAttempt{};
  }
  const unsigned status = reply->head.status;
  const RelayOutcome outcome = judge_relay_answer(status, reply->body);
  if (outcome == RelayOutcome::dropped) {
    log::warn(kTarget, "relayed copy dropped", {{"server", row.peer_server}, {"status", status}});
  } else if (outcome == RelayOutcome::retry && is_success(status)) {
    log::info(kTarget, "relayed copy refused, will try again", {{"server", row.peer_server}});
  } else if (outcome == RelayOutcome::retry && status != kTooManyRequests) {
    log::warn(kTarget, "relayed copy refused for now", {{"server", row.peer_server}, {"status", status}});
  }
  // The lanes log a place's 429 once, as they pause it.
  if (status == kTooManyRequests) {
    // Retry-After is read for a 429 alone. The current time is passed along with the header, and
    // the resulting wait reaches the lanes through `deliver`.
    co_return RelayAttempt{outcome, relay_failure(status),
                           retry_after_ms(reply->head.header("retry-after"), now_ms()), status};
  }
  co_return RelayAttempt{outcome, relay_failure(status), std::nullopt, status};
}

// Doubles from one minute per attempt up to an hour, then spreads the result over three quarters
// to five quarters of that. Attempt 3 has base 60000 << 2 = 240000 and gives 180000 to 300000 ms;
// from attempt 7 on the base is 3600000, so a delay can reach 4500000. Attempt 0 counts as attempt
// 1.
std::uint64_t retry_delay_ms(std::uint32_t attempt, std::uint64_t jitter) {
  const std::uint32_t shift = std::min(attempt == 0 ? 0 : attempt - 1, kLargestShift);
  const std::uint64_t base = std::min(kFirstRetryMs << shift, kLongestRetryMs);
  // The remainder runs from 0 to base / 2 inclusive, which is what makes the upper end exactly
  // base + base / 4.
  const std::uint64_t delay = base - base / 4 + jitter % (base / 2 + 1);
  return std::max(delay, kShortestRetryMs);
}

std::uint64_t retry_delay_ms(std::uint32_t attempt) {
  // Eight of the sixteen random bytes fill the jitter. Copies that failed together thus come back
  // at different times instead of all at once.
  const auto random = core::crypto::random_16();
  std::uint64_t jitter = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    jitter |= std::uint64_t{random[i]} << (8 * i);
  }
  return retry_delay_ms(attempt, jitter);
}

// Tells the sender what became of a copy. The sender is found by the key inside the envelope,
// looked up among this server's users; an unreadable envelope, a failed lookup or an unknown key
// ends it silently, since the notice is not needed for the copy itself to be settled.
asio::awaitable<void> notify_relay(ServerState& state, std::span<const std::uint8_t> envelope,
                                   const std::array<std::uint8_t, 16>& msg_id, std::uint8_t relay_state) {
  const auto key = sender_key(envelope);
  if (!key) {
    co_return;
  }
  auto lookup = [key = *key](Store& store) { return store.users().user_by_ed25519(key); };
  const auto user = co_await state.db().run(std::move(lookup));
  if (!user || !*user) {
    co_return;
  }
  state.sessions().send_to_user((*user)->id, core::Frame(core::RelayState{msg_id, relay_state}));
}

// How long a queued copy may wait. A message lifetime of 0 falls back to the retention days, and
// when both are 0 there is no window and nothing expires. Thirty days give 2592000 s, so
// 2592000000 ms.
std::optional<std::uint64_t> dm_window_ms(ServerState& state) {
  const Store& settings = state.db().settings();
  std::uint64_t seconds = settings.dm_ttl_s();
  if (seconds == 0) {
    seconds = saturating_mul(settings.retention_days(), 86400);
  }
  if (seconds == 0) {
    return std::nullopt;
  }
  return saturating_mul(seconds, 1000);
}

// A negative release time becomes 0 before the cast, which would otherwise turn it into an
// enormous one.
OutboxSchedule::OutboxSchedule(std::chrono::milliseconds failing_head_release)
    : release_ms_(static_cast<std::uint64_t>(std::max<std::int64_t>(failing_head_release.count(), 0))) {}

// Replaces the whole picture with what the store holds. The store's rows do not carry when a place
// took another copy or when a copy last failed here, so both are carried over from the old
// entries; copies missing from the new list are forgotten.
void OutboxSchedule::rebuild(std::vector<PendingCopy> copies, const std::vector<PlaceDelivery>& deliveries,
                             std::uint64_t now_ms) {
  // The schedule's clock moves forward only, so a wall clock set back cannot hold again a copy
  // that already stands aside.
  now_ = std::max(now_, now_ms);
  std::map<std::int64_t, Entry> before = std::move(entries_);
  entries_.clear();
  conversations_.clear();
  by_created_.clear();
  failing_by_place_.clear();
  releases_.clear();
  waiting_.clear();
  // Only the places of pending copies are kept: a place is named by whoever queues a copy.
  std::map<std::string, std::uint64_t, std::less<>> last_delivery;
  for (const PlaceDelivery& delivery : deliveries) {
    auto& last = last_delivery[delivery.place];
    last = std::max(last, delivery.at);
  }
  for (const PendingCopy& copy : copies) {
    if (const auto known = last_delivery_.find(copy.place); known != last_delivery_.end()) {
      auto& last = last_delivery[copy.place];
      // The later time wins: `settle` notes a delivery here before the store records it, so the
      // store's figure may be behind.
      last = std::max(last, known->second);
    }
  }
  // Has to be in place before the inserts below, which compare each copy's failing time with it.
  last_delivery_ = std::move(last_delivery);
  std::set<Conversation> touched;
  for (PendingCopy& copy : copies) {
    last_seen_ = std::max(last_seen_, copy.id);
    const auto known = before.find(copy.id);
    touched.insert(conversation_of(copy));
    insert(std::move(copy), known == before.end() ? nullptr : &known->second);
  }
  // Refreshed once all copies are in: who heads a conversation cannot be told from part of it.
  for (const Conversation& conversation : touched) {
    refresh(conversation);
  }
}

void OutboxSchedule::add(std::vector<PendingCopy> copies, std::uint64_t now_ms) {
  now_ = std::max(now_, now_ms);
  std::set<Conversation> touched;
  for (PendingCopy& copy : copies) {
    last_seen_ = std::max(last_seen_, copy.id);
    // A copy known already keeps its entry, and with it the failures noted since it was read.
    if (entries_.contains(copy.id)) {
      continue;
    }
    touched.insert(conversation_of(copy));
    insert(std::move(copy), nullptr);
  }
  for (const Conversation& conversation : touched) {
    refresh(conversation);
  }
}

// Files one copy in every index except `waiting_`; the caller must refresh its conversation
// afterwards. It keeps the rule that `failing_by_place_` lists exactly the copies that have a
// failing time but whose place has taken no other copy since, which `place_took` relies on.
void OutboxSchedule::insert(PendingCopy copy, const Entry* known) {
  Entry entry{std::move(copy)};
  if (known != nullptr) {
    entry.place_took_at = known->place_took_at;
    entry.last_failed_at = known->last_failed_at;
  }
  const PendingCopy& c = entry.copy;
  if (c.failing_since && entry.place_took_at == 0) {
    // After a restart the first copy the place took since is not known, only its last: a later time, which
    // only makes the head wait longer.
    const auto last = last_delivery_.find(c.place);
    // With the copy failing since 1000 and the place's last delivery at 5000, the place has taken
    // something meanwhile, so the copy starts with 5000. With a last delivery at 800 it goes on
    // the list and waits for the next one.
    if (last != last_delivery_.end() && last->second > *c.failing_since) {
      entry.place_took_at = last->second;
    } else {
      failing_by_place_[c.place].insert(c.id);
    }
  }
  conversations_[conversation_of(c)].insert(c.id);
  by_created_.emplace(c.created_at, c.id);
  // `c` points into the entry, so the id is copied before the entry is moved into the map.
  const std::int64_t id = c.id;
  entries_.emplace(id, std::move(entry));
}

// Takes a copy out of every index and lets the next one in its conversation step up. `releases_`
// is left alone: a release whose copy is gone is skipped by `waiting` and `next_release_ms`. An
// unknown id does nothing, so a copy may be ended twice.
void OutboxSchedule::erase(std::int64_t id) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) {
    return;
  }
  const PendingCopy& c = found->second.copy;
  const Conversation conversation = conversation_of(c);
  if (const auto failing = failing_by_place_.find(c.place); failing != failing_by_place_.end()) {
    failing->second.erase(id);
    if (failing->second.empty()) {
      failing_by_place_.erase(failing);
    }
  }
  by_created_.erase({c.created_at, id});
  waiting_.erase(static_cast<std::uint64_t>(id));
  // `c` dangles from here on, which is why the conversation was copied out above and the indexes
  // keyed by its fields were cleared first.
  entries_.erase(found);
  if (const auto talk = conversations_.find(conversation); talk != conversations_.end()) {
    talk->second.erase(id);
    if (talk->second.empty()) {
      conversations_.erase(talk);
    } else {
      refresh(conversation);
    }
  }
}

void OutboxSchedule::delivered(std::int64_t id, std::uint64_t at_ms) {
  now_ = std::max(now_, at_ms);
  const auto found = entries_.find(id);
  if (found == entries_.end()) {
    return;
  }
  // Copied, because `erase` destroys the entry that holds the string.
  const std::string place = found->second.copy.place;
  erase(id);
  auto& last = last_delivery_[place];
  last = std::max(last, at_ms);
  place_took(place, at_ms);
}

// Notes that a place accepted a copy while others for it were failing, which suggests the trouble
// lies with those copies. The first such time is kept, since a marked copy leaves the list: one
// failing since 1000 is marked at a delivery at 5000, and a delivery at 9000 no longer moves it.
void OutboxSchedule::place_took(const std::string& place, std::uint64_t at_ms) {
  const auto failing = failing_by_place_.find(place);
  if (failing == failing_by_place_.end()) {
    return;
  }
  std::set<Conversation> touched;
  for (auto it = failing->second.begin(); it != failing->second.end();) {
    Entry& entry = entries_.at(*it);
    // Each listed copy has a failing time, so the dereference holds. A delivery at or before the
    // start of the failure proves nothing, and the copy stays listed.
    if (*entry.copy.failing_since < at_ms) {
      entry.place_took_at = at_ms;
      touched.insert(conversation_of(entry.copy));
      it = failing->second.erase(it);
    } else {
      ++it;
    }
  }
  if (failing->second.empty()) {
    failing_by_place_.erase(failing);
  }
  for (const Conversation& conversation : touched) {
    refresh(conversation);
  }
}

// For a copy that is finished without being delivered; unlike `delivered` it says nothing about
// the place.
void OutboxSchedule::ended(std::int64_t id, std::uint64_t now_ms) {
  now_ = std::max(now_, now_ms);
  erase(id);
}

void OutboxSchedule::failed(std::int64_t id, RelayFailure failure, std::uint32_t attempts, PeerAnswers answers,
                            std::uint64_t next_try_at_ms, std::optional<std::uint64_t> failing_since_ms,
                            std::uint64_t now_ms) {
  now_ = std::max(now_, now_ms);
  const auto found = entries_.find(id);
  if (found == entries_.end()) {
    return;
  }
  Entry& entry = found->second;
  PendingCopy& c = entry.copy;
  // Worked out before the fields are overwritten, as afterwards the first failure could not be
  // told from a later one.
  const bool began_failing = !c.failing_since && failing_since_ms;
  c.attempts = attempts;
  c.answers = answers;
  c.next_try_at = next_try_at_ms;
  c.failing_since = failing_since_ms ? failing_since_ms : c.failing_since;
  // A 429 does not judge the copy, so it does not count as the try that a head must have failed
  // before it stands aside.
  if (failure != RelayFailure::place_busy) {
    entry.last_failed_at = now_ms;
  }
  if (began_failing && entry.place_took_at == 0) {
    failing_by_place_[c.place].insert(id);
  }
  // The offer in `waiting_` is a copy of these fields and would keep the old due time without
  // this.
  refresh(conversation_of(c));
}

std::uint64_t OutboxSchedule::release_at(const Entry& entry) const {
  return entry.place_took_at > kMax - release_ms_ ? kMax : entry.place_took_at + release_ms_;
}

// A copy stops holding its conversation for either of two reasons: the peer refused it twice, or
// its place took another copy, it failed again after that, and the release time has passed. With a
// delivery at 10000, a failure at 20000 and a release of 60000, it stands aside from 70000.
bool OutboxSchedule::stands_aside(const Entry& entry) const {
  if (entry.copy.answers.refused >= kRefusalsBeforeStandingAside) {
    return true;
  }
  return entry.place_took_at != 0 && entry.last_failed_at > entry.place_took_at && now_ >= release_at(entry);
}

// Works out anew which copies of a conversation are on offer. Those standing aside are offered as
// well, since they are still retried; the first that does not is the head and is offered; the rest
// are withdrawn. With copies 4, 5 and 6, and 4 refused twice, 4 and 5 are offered and 6 waits for
// 5. Anything that changes a copy's fields or its place in line has to end here.
void OutboxSchedule::refresh(const Conversation& conversation) {
  const auto talk = conversations_.find(conversation);
  if (talk == conversations_.end()) {
    return;
  }
  bool held = false;
  for (auto it = talk->second.begin(); it != talk->second.end(); ++it) {
    const Entry& entry = entries_.at(*it);
    const PendingCopy& c = entry.copy;
    Waiting offer{static_cast<std::uint64_t>(c.id), c.place, sender_name(c.sender), network_name(c),
                  c.next_try_at, std::string(c.thread.begin(), c.thread.end())};
    if (stands_aside(entry)) {
      waiting_.put(std::move(offer));
      continue;
    }
    if (held) {
      waiting_.erase(offer.order);
      continue;
    }
    held = true;
    if (entry.place_took_at != 0) {
      // Pulling the try forward is worth it only when later copies are waiting on this one.
      const bool holds_others = std::next(it) != talk->second.end();
      if (entry.last_failed_at > entry.place_took_at) {
        // It failed after the delivery, so time alone now decides: `waiting` refreshes the
        // conversation when this moment comes.
        releases_.emplace(release_at(entry), c.id);
      } else if (holds_others) {
        // It has not been tried since its place took another copy: it gets that try before it stands aside.
        offer.due_at = std::min(offer.due_at, release_at(entry));
      }
    }
    waiting_.put(std::move(offer));
  }
}

// Lets heads whose release time has come stand aside before anything is chosen. The loop ends
// because `refresh` uses the same `now_`: a copy whose release is due stands aside and so does not
// file another release.
const WaitingSet& OutboxSchedule::waiting(std::uint64_t now_ms) {
  now_ = std::max(now_, now_ms);
  while (!releases_.empty() && releases_.begin()->first <= now_) {
    const std::int64_t id = releases_.begin()->second;
    releases_.erase(releases_.begin());
    if (const auto found = entries_.find(id); found != entries_.end()) {
      refresh(conversation_of(found->second.copy));
    }
  }
  return waiting_;
}

std::optional<std::uint64_t> OutboxSchedule::next_release_ms() const {
  // Ordered by time, so the first release whose copy still exists is the earliest. Those of ended
  // copies are passed over here and removed by `waiting`.
  for (const auto& [when, id] : releases_) {
    if (entries_.contains(id)) {
      return when;
    }
  }
  return std::nullopt;
}

// The pointer is good until the copy is ended or the schedule rebuilt, so it must not be kept
// across a wait.
const PendingCopy* OutboxSchedule::copy(std::int64_t id) const {
  const auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : &found->second.copy;
}

std::optional<std::uint64_t> OutboxSchedule::oldest_created() const {
  return by_created_.empty() ? std::nullopt : std::optional<std::uint64_t>(by_created_.begin()->first);
}

OutboxWorker::OutboxWorker(ServerState& state, OutboxOptions options)
    : state_(state),
      options_(options),
      lanes_(Turns::kRemembered, options.lanes_clock != nullptr ? *options.lanes_clock : state.clock()),
      schedule_(options.failing_head_release) {}

OutboxWorker::~OutboxWorker() = default;

asio::awaitable<bool> OutboxWorker::rebuild() {
  auto read = [](Store& store) -> Result<std::pair<std::vector<PendingCopy>, std::vector<PlaceDelivery>>> {
    auto copies = HARBEK_TRY(store.outbox().outbox_pending_copies());
    auto deliveries = HARBEK_TRY(store.outbox().outbox_place_deliveries());
    return std::pair(std::move(copies), std::move(deliveries));
  };
  // Taken before the read, so the age of the picture counts from when the store was asked, not
  // from when the answer came.
  auto read_at = std::chrono::steady_clock::now();
  auto queue = co_await state_.db().run(std::move(read));
  if (!queue) {
    log::warn(kTarget, "could not read the outbox", {{"error", queue.error().message()}});
    co_return false;
  }
  schedule_.rebuild(std::move(queue->first), queue->second, now_ms());
  // Set on success alone: after a failed read the picture stays stale and the next pass tries
  // again.
  built_at_ = read_at;
  co_return true;
}

asio::awaitable<bool> OutboxWorker::look() {
  // Asks for copies beyond the highest id seen, which keeps a look during a pass cheap; changes to
  // older rows are picked up by `rebuild`.
  auto read = [after = schedule_.last_seen()](Store& store) { return store.outbox().outbox_pending_copies(after); };
  auto queued = co_await state_.db().run(std::move(read));
  if (!queued) {
    log::warn(kTarget, "could not read the outbox", {{"error", queued.error().message()}});
    co_return false;
  }
  schedule_.add(std::move(*queued), now_ms());
  co_return true;
}

const WaitingSet& OutboxWorker::waiting(std::uint64_t now_ms) { return schedule_.waiting(now_ms); }

// Reads the full row of a chosen copy, as the schedule holds no body. The order number is the
// row's id. A row that is gone is dropped from the schedule, or it would be offered again and
// again, and yields no job; a failed read is passed on and leaves the copy scheduled.
asio::awaitable<Result<std::optional<LaneJob>>> OutboxWorker::take(std::uint64_t order) {
  const auto id = static_cast<std::int64_t>(order);
  auto read = [id](Store& store) { return store.outbox().outbox_pending_row(id); };
  auto row = co_await state_.db().run(std::move(read));
  if (!row) {
    log::warn(kTarget, "could not read the outbox", {{"error", row.error().message()}});
    co_return tl::unexpected(std::move(row.error()));
  }
  if (!*row) {
    schedule_.ended(id, now_ms());
    co_return std::optional<LaneJob>();
  }
  // The job holds `this` and uses `client_`, so it must run within the pass that took it.
  co_return std::optional<LaneJob>([this, row = std::move(**row)] { return deliver(row); });
}

// Gives up copies older than the message window and tells their senders. The schedule's oldest
// creation time is checked first, sparing the store a query when nothing can be old enough: at
// 1000000 with a window of 300000 the cutoff is 700000, and an oldest copy from 650000 goes on to
// the store.
asio::awaitable<std::size_t> OutboxWorker::expire() {
  const auto window = dm_window_ms(state_);
  const std::uint64_t now = now_ms();
  // A window longer than the clock's whole value gives 0, which no creation time is below, rather
  // than an underflow that would expire everything.
  const std::uint64_t cutoff = window && now > *window ? now - *window : 0;
  const auto oldest = schedule_.oldest_created();
  if (!window || !oldest || *oldest >= cutoff) {
    co_return 0;
  }
  auto expire = [cutoff](Store& store) { return store.outbox().outbox_expire(cutoff); };
  auto expired = co_await state_.db().run(std::move(expire));
  if (!expired) {
    log::warn(kTarget, "could not expire the outbox", {{"error", expired.error().message()}});
    co_return 0;
  }
  for (const OutboxRow& row : *expired) {
    schedule_.ended(row.id, now);
    co_await notify_relay(state_, row.body, row.msg_id, kRelayFailed);
  }
  if (!expired->empty()) {
    log::info(kTarget, "expired queued relayed messages", {{"expired", expired->size()}});
  }
  co_return expired->size();
}

// One copy posted and settled; a post abandoned at shutdown settles nothing.
asio::awaitable<TurnEnd> OutboxWorker::deliver(OutboxRow row) {
  // The race below takes the watcher by reference, so it lives here for the whole post.
  auto shutdown = state_.shutdown_receiver();
  const auto began = std::chrono::steady_clock::now();
  const auto attempt = co_await post_unless_stopping(*client_, row, shutdown);
  if (!attempt) {
    // Shutdown says nothing against the peer, so the turn ends without a mark; the row is
    // untouched and still queued.
    co_return PeerTurn::answered;
  }
  // Only a post that used up its whole limit says the peer is not answering; a refusal comes sooner.
  const bool out_of_time = std::chrono::steady_clock::now() - began >= client_->options().deadline;
  // Settled before the turn's end is reported, so the lanes find the schedule up to date. The time
  // was measured above so that the store's work is not charged to the peer.
  co_await settle(row, *attempt);
  if (attempt->outcome == RelayOutcome::delivered) {
    co_return PeerTurn::taken;
  }
  if (attempt->outcome == RelayOutcome::dropped) {
    co_return PeerTurn::answered;
  }
  if (attempt->failure == RelayFailure::place_busy) {
    co_return TurnEnd{PeerTurn::busy, attempt->come_back_ms};
  }
  co_return out_of_time ? PeerTurn::timed_out : PeerTurn::answered;
}

// Books one answer: the schedule first, before any wait, so that no other lane sees the copy as it
// was; then the sender's notice for a final outcome; then the store. If the store write fails, the
// row is still pending there and comes back with the next rebuild.
asio::awaitable<void> OutboxWorker::settle(const OutboxRow& row, const RelayAttempt& attempt) {
  const std::uint64_t now = now_ms();
  const std::int64_t id = row.id;
  switch (attempt.outcome) {
    case RelayOutcome::delivered: {
      schedule_.delivered(id, now);
      co_await notify_relay(state_, row.body, row.msg_id, kRelayDelivered);
      log::info(kTarget, "relayed copy delivered", {{"peer", row.peer_server}});
      auto write = [id, now](Store& store) { return store.outbox().outbox_delivered(id, now); };
      co_await record(state_, std::move(write), "delivered, but recording it failed");
      break;
    }
    case RelayOutcome::dropped: {
      schedule_.ended(id, now);
      co_await notify_relay(state_, row.body, row.msg_id, kRelayFailed);
      log::warn(kTarget, "relayed copy dropped: the peer called the envelope malformed", {{"peer", row.peer_server}});
      auto write = [id, now](Store& store) { return store.outbox().outbox_dropped(id, now); };
      co_await record(state_, std::move(write), "could not record the drop");
      break;
    }
    case RelayOutcome::retry: {
      const std::uint32_t attempts = one_more(row.attempts);
      PeerAnswers answers = row.answers;
      std::optional<std::uint64_t> failing_since = row.failing_since;
      switch (attempt.failure) {
        case RelayFailure::place_busy:
          answers.busy = one_more(answers.busy);
          break;
        case RelayFailure::copy_refused:
          answers.refused = one_more(answers.refused);
          break;
        case RelayFailure::peer_state:
          // The first failure's time is kept through later ones; a delivery to the place is
          // measured against it.
          failing_since = failing_since.value_or(now);
          break;
      }
      // A 429 pauses its place, not the copy, which stays due and at the head of its conversation, and goes
      // again when its turn at the place comes; the back-off of the other failures counts only them.
      const PendingCopy* held = schedule_.copy(id);
      // Attempts count 429s too, so they are taken off again: 5 attempts of which 3 were busy back
      // off as the 2nd, between 90000 and 150000 ms. The inner `min` keeps the subtraction from
      // going below zero.
      const std::uint64_t next = attempt.failure == RelayFailure::place_busy
                                     ? (held != nullptr ? held->next_try_at : now)
                                     : saturating_add(now, retry_delay_ms(attempts - std::min(attempts, answers.busy)));
      // The schedule and the store get the same numbers, so a later rebuild agrees with what was
      // decided here.
      schedule_.failed(id, attempt.failure, attempts, answers, next, failing_since, now);
      auto write = [id, attempts, next, answers, failing_since](Store& store) {
        return store.outbox().outbox_retry(id, attempts, next, answers, failing_since);
      };
      co_await record(state_, std::move(write), "could not schedule another attempt");
      break;
    }
  }
}

// One round of work: a full read if the last is at least a period old, then expiry, then the
// lanes. Wakes in between rely on `look` for new copies, so frequent signals do not reread the
// whole queue. A failed rebuild ends the pass with nothing posted.
asio::awaitable<OutboxPassReport> OutboxWorker::pass(const net::HttpsClient& client, RetrySoon retry_soon) {
  OutboxPassReport report;
  const bool stale = !built_at_ || std::chrono::steady_clock::now() - *built_at_ >= options_.period;
  // The lanes read what was queued since.
  if (stale && !co_await rebuild()) {
    co_return report;
  }
  // Before the lanes start, so that a copy past its window is not posted.
  report.expired = co_await expire();
  // `deliver` reads the client through this pointer, which is set for the length of the lanes'
  // work.
  client_ = &client;
  const LaneLimits limits{kOutboxAtOnce, kOutboxPerPass, kOutboxPerSender};
  auto posts = co_await lanes_.pass(limits, *this, state_.outbox_wake, [this] { return state_.shutting_down(); },
                                    std::move(retry_soon));
  client_ = nullptr;
  report.posted = posts.started;
  report.timed_out = std::move(posts.timed_out);
  report.more_due = posts.more_due;
  const std::uint64_t now = now_ms();
  if (posts.next_due_in_ms) {
    report.next_due_ms = saturating_add(now, *posts.next_due_in_ms);
  }
  // A release is a reason to wake as well: at that moment the copies behind a failing head become
  // available although none of them changed. The earlier of the two times is reported.
  if (const auto release = schedule_.next_release_ms(); release && (!report.next_due_ms || *release < *report.next_due_ms)) {
    report.next_due_ms = release;
  }
  co_return report;
}

asio::awaitable<OutboxPassReport> outbox_pass(ServerState& state, const net::HttpsClient& client,
                                              RetrySoon retry_soon) {
  // A fresh worker has no picture yet, so it reads the whole queue, and neither whose turn it is
  // nor what it learned of failing heads outlives the call.
  OutboxWorker worker(state);
  co_return co_await worker.pass(client, std::move(retry_soon));
}

asio::awaitable<void> outbox_loop(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown,
                                  OutboxOptions options) {
  auto client = net::DestinationRule::for_peers(state->config().friends.private_peers).and_then([&](auto peers) {
    return relay_client(std::move(peers), options.deadline);
  });
  // Without a client the worker ends here and does not start again by itself; queued copies stay
  // in the store.
  if (!client) {
    log::error(kTarget, "the outbox worker has no HTTP client", {{"error", client.error().message()}});
    co_return;
  }
  LaneAlarm alarm(co_await asio::this_coro::executor, state->outbox_wake);
  const RetrySoon retry_soon = [&alarm](std::uint64_t in_ms) { alarm.ring_in(in_ms); };
  // Lives outside the pass so that turns and the schedule carry over from one pass to the next.
  // The lambda below holds it, the client and the alarm by reference, which works because
  // `run_periodic` is awaited to its end in this frame.
  OutboxWorker worker(*state, options);
  auto pass = [&worker, &client, &alarm, &retry_soon]() -> asio::awaitable<void> {
    const OutboxPassReport report = co_await worker.pass(*client, retry_soon);
    // A time already past sets no alarm; that work is left to the next tick or signal.
    if (const std::uint64_t now = now_ms(); report.next_due_ms && *report.next_due_ms > now) {
      alarm.ring_in(*report.next_due_ms - now);
    }
  };
  const LoopShape shape{options.period, "outbox worker stopping", &state->outbox_wake, FlagDropped::runs_a_pass};
  co_await run_periodic(std::move(shutdown), state->clock(), shape, pass);
}

}  // namespace harbek::server::workers
