#include "workers/outbox.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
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
constexpr std::uint32_t kLargestShift = 6;
constexpr std::uint64_t kShortestRetryMs = 1000;
// A peer that says when to come back is asked again then, within these bounds.
constexpr std::uint64_t kComeBackDefaultMs = 1000;
constexpr std::uint64_t kComeBackLongestMs = 60000;
constexpr std::size_t kLongestSecondsText = 9;
// "Request Timeout" and "Too Many Requests" ask the sender to come back, not to give up.
constexpr unsigned kRequestTimeout = 408;
constexpr unsigned kTooManyRequests = 429;

bool is_success(unsigned status) { return status >= 200 && status <= 299; }
bool is_client_error(unsigned status) { return status >= 400 && status <= 499; }

// The answer body is the peer's: read without exceptions, only its top-level `ok` matters.
bool answer_says_ok(std::span<const std::uint8_t> body) {
  const auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!json.is_object()) {
    return false;
  }
  const auto ok = json.find("ok");
  return ok != json.end() && ok->is_boolean() && ok->get<bool>();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

std::uint32_t one_more(std::uint32_t count) {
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
  if (auto written = co_await state.db().run(std::move(write)); !written) {
    log::warn(kTarget, failure, {{"error", written.error().message()}});
  }
}

// Rings the worker's notifier when the soonest copy that was asked to come back is due. Lives in the worker's
// task and is touched only on its executor, where the timer's handler runs too.
class ComeBackAlarm {
 public:
  ComeBackAlarm(const asio::any_io_executor& executor, Notifier& wake)
      : timer_(executor), wake_(std::make_shared<Notifier*>(&wake)) {}
  ComeBackAlarm(const ComeBackAlarm&) = delete;
  ComeBackAlarm& operator=(const ComeBackAlarm&) = delete;
  // The timer's destruction cancels its wait; the handler that still runs then finds no notifier.
  ~ComeBackAlarm() { *wake_ = nullptr; }

  void ring_in(std::uint64_t ms) {
    const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (armed_ && *armed_ <= when) {
      return;
    }
    armed_ = when;
    timer_.expires_at(when);
    timer_.async_wait([this, wake = wake_](const boost::system::error_code& ec) {
      if (ec || *wake == nullptr) {
        return;
      }
      armed_.reset();
      (*wake)->notify();
    });
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<Notifier*> wake_;
  std::optional<std::chrono::steady_clock::time_point> armed_;
};

asio::awaitable<void> settle(ServerState& state, const OutboxRow& row, const RelayAttempt& attempt,
                             const RetrySoon& retry_soon) {
  const std::uint64_t now = now_ms();
  const std::int64_t id = row.id;
  switch (attempt.outcome) {
    case RelayOutcome::delivered: {
      co_await notify_relay(state, row.body, row.msg_id, kRelayDelivered);
      log::info(kTarget, "relayed copy delivered", {{"peer", row.peer_server}});
      auto write = [id, now](Store& store) { return store.outbox().outbox_delivered(id, now); };
      co_await record(state, std::move(write), "delivered, but recording it failed");
      break;
    }
    case RelayOutcome::dropped: {
      co_await notify_relay(state, row.body, row.msg_id, kRelayFailed);
      log::warn(kTarget, "relayed copy dropped: the peer called the envelope malformed", {{"peer", row.peer_server}});
      auto write = [id, now](Store& store) { return store.outbox().outbox_dropped(id, now); };
      co_await record(state, std::move(write), "could not record the drop");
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
          failing_since = failing_since.value_or(now);
          break;
      }
      // A 429 says when to come back, not that the peer is down: the back-off counts only the other failures.
      const std::uint64_t delay = attempt.come_back_ms ? *attempt.come_back_ms
                                                       : retry_delay_ms(attempts - std::min(attempts, answers.busy));
      const std::uint64_t next = saturating_add(now, delay);
      auto write = [id, attempts, next, answers, failing_since](Store& store) {
        return store.outbox().outbox_retry(id, attempts, next, answers, failing_since);
      };
      co_await record(state, std::move(write), "could not schedule another attempt");
      if (attempt.come_back_ms && retry_soon) {
        retry_soon(delay);
      }
      break;
    }
  }
}

// The post, unless shutdown comes first.
asio::awaitable<std::optional<RelayAttempt>> post_unless_stopping(const net::HttpsClient& client, const OutboxRow& row,
                                                                  WatchFlag::Watcher& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (post_relay(client, row) || wait_until_raised(shutdown));
  if (raced.index() != 0) {
    co_return std::nullopt;
  }
  co_return std::get<0>(raced);
}

// One copy posted and settled; a post abandoned at shutdown settles nothing.
asio::awaitable<PeerTurn> deliver_copy(ServerState& state, const net::HttpsClient& client, OutboxRow row,
                                       const RetrySoon& retry_soon) {
  auto shutdown = state.shutdown_receiver();
  const auto began = std::chrono::steady_clock::now();
  const auto attempt = co_await post_unless_stopping(client, row, shutdown);
  if (!attempt) {
    co_return PeerTurn::answered;
  }
  // Only a post that used up its whole limit says the peer is not answering; a refusal comes sooner.
  const bool out_of_time = std::chrono::steady_clock::now() - began >= client.options().deadline;
  co_await settle(state, row, *attempt, retry_soon);
  co_return attempt->outcome == RelayOutcome::retry && out_of_time ? PeerTurn::timed_out : PeerTurn::answered;
}

}  // namespace

RelayOutcome judge_relay_answer(unsigned status, std::span<const std::uint8_t> body) {
  if (is_success(status)) {
    return answer_says_ok(body) ? RelayOutcome::delivered : RelayOutcome::retry;
  }
  if (status == kRequestTimeout || status == kTooManyRequests) {
    return RelayOutcome::retry;
  }
  return is_client_error(status) ? RelayOutcome::dropped : RelayOutcome::retry;
}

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

std::uint64_t retry_after_ms(std::optional<std::string_view> header) {
  const std::string_view seconds = header ? config_text::trim(*header) : std::string_view();
  if (seconds.empty() || !std::all_of(seconds.begin(), seconds.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kComeBackDefaultMs;
  }
  if (seconds.size() > kLongestSecondsText) {
    return kComeBackLongestMs;
  }
  std::uint64_t value = 0;
  std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
  return std::clamp(value * 1000, kComeBackDefaultMs, kComeBackLongestMs);
}

asio::awaitable<RelayAttempt> post_relay(const net::HttpsClient& client, const OutboxRow& row) {
  // Parsed first so that an address holding a path or a query cannot steer the post elsewhere.
  auto peer = net::parse_host_port(row.peer_server);
  if (!peer) {
    log::warn(kTarget, "relayed copy did not reach the server",
              {{"server", row.peer_server}, {"error", peer.error().message()}});
    co_return RelayAttempt{};
  }
  net::HttpRequest request{"POST",
                           "https://" + peer->text() + "/api/relay/dm",
                           {{"Content-Type", "application/json"}},
                           std::string(row.body.begin(), row.body.end())};
  auto reply = co_await client.send(std::move(request));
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
  } else if (outcome == RelayOutcome::retry) {
    log::warn(kTarget, "relayed copy refused for now", {{"server", row.peer_server}, {"status", status}});
  }
  if (status == kTooManyRequests) {
    co_return RelayAttempt{outcome, relay_failure(status), retry_after_ms(reply->head.header("retry-after")),
                           status};
  }
  co_return RelayAttempt{outcome, relay_failure(status), std::nullopt, status};
}

std::uint64_t retry_delay_ms(std::uint32_t attempt, std::uint64_t jitter) {
  const std::uint32_t shift = std::min(attempt == 0 ? 0 : attempt - 1, kLargestShift);
  const std::uint64_t base = std::min(kFirstRetryMs << shift, kLongestRetryMs);
  const std::uint64_t delay = base - base / 4 + jitter % (base / 2 + 1);
  return std::max(delay, kShortestRetryMs);
}

std::uint64_t retry_delay_ms(std::uint32_t attempt) {
  const auto random = core::crypto::random_16();
  std::uint64_t jitter = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    jitter |= std::uint64_t{random[i]} << (8 * i);
  }
  return retry_delay_ms(attempt, jitter);
}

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

asio::awaitable<OutboxPassReport> outbox_pass(ServerState& state, const net::HttpsClient& client,
                                              PeerLanes& lanes, RetrySoon retry_soon) {
  OutboxPassReport report;
  if (const auto window = dm_window_ms(state)) {
    const std::uint64_t now = now_ms();
    auto expire = [cutoff = now > *window ? now - *window : 0](Store& store) {
      return store.outbox().outbox_expire(cutoff);
    };
    auto expired = co_await state.db().run(std::move(expire));
    if (!expired) {
      log::warn(kTarget, "could not expire the outbox", {{"error", expired.error().message()}});
    } else {
      for (const OutboxRow& row : *expired) {
        co_await notify_relay(state, row.body, row.msg_id, kRelayFailed);
      }
      report.expired = expired->size();
      if (report.expired > 0) {
        log::info(kTarget, "expired queued relayed messages", {{"expired", report.expired}});
      }
    }
  }
  using Jobs = std::optional<std::vector<PeerJob>>;
  TakeJobs take = [&state, &client, &retry_soon](LaneSkips skip, std::size_t room) -> asio::awaitable<Jobs> {
    auto read = [now = now_ms(), room, skip = std::move(skip)](Store& store) {
      return store.outbox().outbox_due(now, room, skip.peers, skip.owners, skip.served);
    };
    auto due = co_await state.db().run(std::move(read));
    if (!due) {
      log::warn(kTarget, "could not read the outbox", {{"error", due.error().message()}});
      co_return std::nullopt;
    }
    std::vector<PeerJob> jobs;
    for (DueCopy& copy : *due) {
      auto post = [&state, &client, &retry_soon, row = std::move(copy.row)] {
        return deliver_copy(state, client, row, retry_soon);
      };
      jobs.push_back({std::move(copy.place), std::to_string(copy.sender), std::move(post)});
    }
    co_return jobs;
  };
  auto posts = co_await lanes.pass({kOutboxAtOnce, kOutboxPerPass, kOutboxPerSender}, std::move(take),
                                    state.outbox_wake, [&state] { return state.shutting_down(); });
  report.posted = posts.started;
  report.timed_out = std::move(posts.timed_out);
  report.more_due = posts.more_due;
  auto next = co_await state.db().run([now = now_ms()](Store& store) { return store.outbox().outbox_next_due(now); });
  if (next) {
    report.next_due_ms = *next;
  } else {
    log::warn(kTarget, "could not read the outbox", {{"error", next.error().message()}});
  }
  co_return report;
}

asio::awaitable<OutboxPassReport> outbox_pass(ServerState& state, const net::HttpsClient& client,
                                              RetrySoon retry_soon) {
  PeerLanes lanes;
  co_return co_await outbox_pass(state, client, lanes, std::move(retry_soon));
}

asio::awaitable<void> outbox_loop(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown,
                                  OutboxOptions options) {
  auto client = net::DestinationRule::for_peers(state->config().friends.private_peers).and_then([&](auto peers) {
    return relay_client(std::move(peers), options.deadline);
  });
  if (!client) {
    log::error(kTarget, "the outbox worker has no HTTP client", {{"error", client.error().message()}});
    co_return;
  }
  ComeBackAlarm alarm(co_await asio::this_coro::executor, state->outbox_wake);
  const RetrySoon retry_soon = [&alarm](std::uint64_t in_ms) { alarm.ring_in(in_ms); };
  PeerLanes lanes;
  auto pass = [&state, &client, &alarm, &retry_soon, &lanes]() -> asio::awaitable<void> {
    const OutboxPassReport report = co_await outbox_pass(*state, *client, lanes, retry_soon);
    if (const std::uint64_t now = now_ms(); report.next_due_ms && *report.next_due_ms > now) {
      alarm.ring_in(*report.next_due_ms - now);
    }
  };
  const LoopShape shape{options.period, "outbox worker stopping", &state->outbox_wake, FlagDropped::runs_a_pass};
  co_await run_periodic(std::move(shutdown), state->clock(), shape, pass);
}

}  // namespace harbek::server::workers
