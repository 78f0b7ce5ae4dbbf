#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "net/https_client.h"
#include "state/watch_flag.h"
#include "store/outbox.h"
#include "workers/peer_lanes.h"

// The relay outbox worker: posts the direct messages queued for other servers to their relayed-DM
// endpoint, retries with backoff what may still get through, and tells the sender how each copy ended.
namespace harbek::server {

class ServerState;

namespace workers {

inline constexpr std::chrono::seconds kOutboxPeriod{30};
// Each post, its answer included, within this.
inline constexpr std::chrono::seconds kRelayDeadline{10};
// Posts to different peers run side by side, this many at once and one at a time for each peer.
inline constexpr std::size_t kOutboxAtOnce = 8;
// One member's posts under way at once: a member whose copies name places that never answer holds only this
// part of the lanes.
inline constexpr std::size_t kOutboxPerSender = 2;
// A backlog is worked off over several passes, 80 copies at most in each, each starting as the one before ends.
inline constexpr std::size_t kOutboxPerPass = 80;

// RELAY_STATE values this worker sends; 1 (queued) is the message handler's.
inline constexpr std::uint8_t kRelayDelivered = 2;
inline constexpr std::uint8_t kRelayFailed = 3;

enum class RelayOutcome : std::uint8_t { delivered, retry, dropped };

// What a peer's answer means for the copy. 2xx with a JSON body whose `ok` is true delivers it; any
// other 4xx refuses it for good, except 408 and 429, which like 5xx mean "not now"; the rest is retried.
RelayOutcome judge_relay_answer(unsigned status, std::span<const std::uint8_t> body);

// What a failed attempt tells about, and so what it counts toward.
enum class RelayFailure : std::uint8_t {
  // The peer would not take this copy: a 2xx that does not say it took it. Two of these and the copy stops
  // holding back the rest of its conversation.
  copy_refused,
  // The peer's state: a 5xx, a 408, any other status outside 2xx and 4xx, a cut, a time-out, no connection,
  // an address not posted to. Says nothing against the copy: its conversation keeps its order.
  peer_state,
  // A 429: the place asks to be posted to less often.
  place_busy,
};

// What an answer the copy is retried after tells about.
RelayFailure relay_failure(unsigned status);

// The worker's one client: any certificate (the envelope carries its own signature), `deadline` per post,
// and only to the addresses `destinations` allows: a member names the route.
Result<net::HttpsClient> relay_client(net::DestinationRule destinations,
                                      std::chrono::milliseconds deadline = kRelayDeadline);

struct RelayAttempt {
  RelayOutcome outcome = RelayOutcome::retry;
  // For a retry: what the failure tells about.
  RelayFailure failure = RelayFailure::peer_state;
  // A 429's own word on how long its place wants to be left alone, when it said so in a way that can be used
  // (see `retry_after_ms`).
  std::optional<std::uint64_t> come_back_ms;
  // The status the peer answered with; none when it gave no answer (no connection, no answer in time, an
  // address not posted to).
  std::optional<unsigned> status;

  bool operator==(const RelayAttempt&) const = default;
};

// One delivery attempt of the row's envelope to "https://{peer_server}/api/relay/dm". A peer address
// that is not a plain host:port, or whose addresses the client may not reach, is not posted to and counts
// as a failed attempt, like a closed port.
boost::asio::awaitable<RelayAttempt> post_relay(const net::HttpsClient& client, const OutboxRow& row);

// The wait before the next attempt, `attempt` being the failed attempts so far that were not 429s: 45 to 75
// seconds after the first, doubling up to 45 to 75 minutes from the seventh on.
std::uint64_t retry_delay_ms(std::uint32_t attempt);
// The same with the random part given: `jitter` modulo half the base is added to three quarters of it.
std::uint64_t retry_delay_ms(std::uint32_t attempt, std::uint64_t jitter);

// RELAY_STATE to every session of the local user whose key is the envelope's `from`, when it names one
// as 64 hex digits. Every problem ends it quietly.
boost::asio::awaitable<void> notify_relay(ServerState& state, std::span<const std::uint8_t> envelope,
                                          const std::array<std::uint8_t, 16>& msg_id, std::uint8_t relay_state);

// How long a queued copy may wait, in milliseconds; none when direct messages never expire.
std::optional<std::uint64_t> dm_window_ms(ServerState& state);

struct OutboxPassReport {
  std::size_t expired = 0;
  std::size_t posted = 0;
  // The places whose post ran out of time, in that order: their other copies waited for a later pass.
  std::vector<std::string> timed_out;
  // When a conversation that waits for its retry is next due, if one does.
  std::optional<std::uint64_t> next_due_ms;
  // The pass stopped at `kOutboxPerPass` with copies still due: `outbox_wake` was signalled for the next.
  bool more_due = false;
};

// Asks for a pass the given number of milliseconds from now: when a place that answered 429 may be posted to.
using RetrySoon = std::function<void(std::uint64_t in_ms)>;

// A head failing for the peer's state while its place takes other copies stops holding back its conversation
// after this.
inline constexpr std::chrono::minutes kFailingHeadRelease{10};

struct OutboxOptions {
  std::chrono::milliseconds period = kOutboxPeriod;
  std::chrono::milliseconds deadline = kRelayDeadline;
  // How long a head may keep failing for the peer's state, while its place takes other copies, before it stops
  // holding back the rest of its conversation.
  std::chrono::milliseconds failing_head_release = kFailingHeadRelease;
  // The clock a place's pauses and a copy's rests run on; the server's when none (a test drives its own).
  const Clock* lanes_clock = nullptr;
};

// The outbox's pending copies as the worker chooses among them, without their bodies: built from the store's
// rows, kept current by the worker's own outcomes and by reading the copies queued since. Each conversation
// (thread and peer server) offers its oldest copy alone, its head, and the later ones wait behind it. A head
// stands aside, due on its own retries and holding back nothing, once the peer refused that copy twice; or
// once its place has taken another copy after the head began failing for the peer's state, the release time
// has passed since, and the head failed again after that (when the time comes and it has not been tried since,
// it is due at once). A place that takes nothing holds every conversation's order however long it is away.
class OutboxSchedule {
 public:
  explicit OutboxSchedule(std::chrono::milliseconds failing_head_release = kFailingHeadRelease);

  // Forgets what it held, but what it learnt of the copies it still finds, and takes the store's pending copies
  // and when each of their places last took one.
  void rebuild(std::vector<PendingCopy> copies, const std::vector<PlaceDelivery>& deliveries, std::uint64_t now_ms);
  // Takes the copies queued since; those it holds already are left as they are.
  void add(std::vector<PendingCopy> copies, std::uint64_t now_ms);
  // The newest copy it has read.
  std::int64_t last_seen() const { return last_seen_; }

  void delivered(std::int64_t id, std::uint64_t at_ms);
  // A copy that is no longer pending: dropped, expired, or ended by someone else.
  void ended(std::int64_t id, std::uint64_t now_ms);
  // A failed attempt, with the copy's counts, next try and failing start as now stored.
  void failed(std::int64_t id, RelayFailure failure, std::uint32_t attempts, PeerAnswers answers,
              std::uint64_t next_try_at_ms, std::optional<std::uint64_t> failing_since_ms, std::uint64_t now_ms);

  // The copies a lane may take, each with when it is due (order: the row id; owner: the sender; network: the
  // sender's, or one of the sender's own when none is known), once the heads that stand aside by `now_ms` have
  // done so.
  const WaitingSet& waiting(std::uint64_t now_ms);
  // When a head is next to stand aside because time passed, if one will.
  std::optional<std::uint64_t> next_release_ms() const;
  const PendingCopy* copy(std::int64_t id) const;
  // When the oldest copy was queued, if one is held.
  std::optional<std::uint64_t> oldest_created() const;
  std::size_t size() const { return entries_.size(); }

 private:
  using Conversation = std::pair<std::array<std::uint8_t, 32>, std::string>;
  struct Entry {
    PendingCopy copy;
    // The first time its place took another copy after this one began failing; 0 until it does.
    std::uint64_t place_took_at = 0;
    // Its last failed attempt that was not a 429; 0 when none since the worker began.
    std::uint64_t last_failed_at = 0;
  };

  static Conversation conversation_of(const PendingCopy& copy) { return {copy.thread, copy.peer_server}; }
  void insert(PendingCopy copy, const Entry* known);
  void erase(std::int64_t id);
  bool stands_aside(const Entry& entry) const;
  std::uint64_t release_at(const Entry& entry) const;
  void place_took(const std::string& place, std::uint64_t at_ms);
  // Offers the conversation's head and the copies that stand aside, and holds back the rest.
  void refresh(const Conversation& conversation);

  std::uint64_t release_ms_;
  std::uint64_t now_ = 0;
  std::int64_t last_seen_ = 0;
  std::map<std::int64_t, Entry> entries_;
  std::map<Conversation, std::set<std::int64_t>> conversations_;
  std::set<std::pair<std::uint64_t, std::int64_t>> by_created_;
  // The copies failing for the peer's state whose place has not taken another copy since, by place.
  std::map<std::string, std::set<std::int64_t>, std::less<>> failing_by_place_;
  std::map<std::string, std::uint64_t, std::less<>> last_delivery_;
  // (time, head id): when a head that failed again after its place took another copy stands aside.
  std::set<std::pair<std::uint64_t, std::int64_t>> releases_;
  WaitingSet waiting_;
};

// What the outbox worker keeps from pass to pass: its lanes, with whose turn it is, and its picture of the
// pending copies, read whole from the store at the first pass and once a period after, and in between only
// for the copies queued since.
class OutboxWorker final : public LaneSource {
 public:
  explicit OutboxWorker(ServerState& state, OutboxOptions options = {});
  OutboxWorker(const OutboxWorker&) = delete;
  OutboxWorker& operator=(const OutboxWorker&) = delete;
  ~OutboxWorker() override;

  // Expires the copies past the window, then posts the due ones, each conversation's copies in the order they
  // were queued, taken in turn across networks, senders and places: up to `kOutboxAtOnce` at once, one at a
  // time for each place, `kOutboxPerSender` at a time for each sender, `kOutboxPerPass` in all, a free lane
  // going to the network that has waited longest and within it to the sender who has (a sender of no known
  // network counts as its own). A place whose post ran out of time gets no other post in this pass, and
  // copies queued meanwhile go out at once. A place that answered 429 gets no post, whichever copy it would
  // carry, until the wait it asked for is over (or, when it named none usable, its back-off), and `retry_soon`
  // is asked for a pass then; the copy it refused keeps its place at the head of its conversation, and the
  // lanes read the 429 as `PeerLanes::pass` says: a copy refused right after the place took one goes first once
  // more, any other has had its turn, and one the place keeps refusing while it takes others waits a rest of its
  // own. Stops before the next post once shutdown began, and abandons the posts under way: their rows stay
  // pending and are posted again later, which the peer answers as delivered when it already holds the message.
  boost::asio::awaitable<OutboxPassReport> pass(const net::HttpsClient& client, RetrySoon retry_soon = {});

  const OutboxSchedule& schedule() const { return schedule_; }

  boost::asio::awaitable<bool> look() override;
  const WaitingSet& waiting(std::uint64_t now_ms) override;
  boost::asio::awaitable<Result<std::optional<LaneJob>>> take(std::uint64_t order) override;

 private:
  boost::asio::awaitable<bool> rebuild();
  boost::asio::awaitable<std::size_t> expire();
  boost::asio::awaitable<TurnEnd> deliver(OutboxRow row);
  boost::asio::awaitable<void> settle(const OutboxRow& row, const RelayAttempt& attempt);

  ServerState& state_;
  OutboxOptions options_;
  PeerLanes lanes_;
  OutboxSchedule schedule_;
  std::optional<std::chrono::steady_clock::time_point> built_at_;
  // Set for the length of a pass.
  const net::HttpsClient* client_ = nullptr;
};

// One pass on a worker of its own, which reads the whole queue and whose turns start afresh.
boost::asio::awaitable<OutboxPassReport> outbox_pass(ServerState& state, const net::HttpsClient& client,
                                                     RetrySoon retry_soon = {});

// A pass at start, every period, and whenever `ServerState::outbox_wake` is signalled, which a pass that stopped
// at its cap with copies still due does itself.
boost::asio::awaitable<void> outbox_loop(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown,
                                         OutboxOptions options = {});

}  // namespace workers
}  // namespace harbek::server
