/*
 * Tests how queued relayed messages are posted to other servers, from the judging of one HTTP
 * answer up to the running worker. A Sender queues envelopes whose "reply" field scripts the
 * answer, and a ScriptedPeer reads that field from the posted body and plays the answer back. The
 * result is then read in the outbox row, in the RELAY_STATE frames of the sender's sessions and in
 * the peer's list of requests. The OutboxSchedule tests use no network or store: they hand it
 * copies and times directly. Times there are plain milliseconds, so each expected moment can be
 * worked out by hand.
 */
#include "workers/outbox.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto.h"
#include "log.h"
#include "loopback_peers_support.h"
#include "selftest_fake_peer.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/outbox.h"
#include "store/users.h"
#include "store_test_support.h"
#include "workers_test_support.h"

namespace harbek::server::workers {
namespace {

using namespace std::chrono_literals;
using testing_support::drain;
using testing_support::eventually;
using testing_support::FakeTlsServer;
using testing_support::frames_of;
using testing_support::PeerConnection;
using testing_support::run_awaitable;
using testing_support::RunningLoop;
using testing_support::server_pair;
using testing_support::StateHarness;
using testing_support::Timeline;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The limit a post to a peer that never answers runs into; every other post is answered at once.
constexpr std::chrono::milliseconds kStallLimit{2000};
// A backlog as large as one pass takes.
constexpr int kStalledCopies = 80;
constexpr std::string_view kOkBody = R"({"ok":true})";

// The status line may bring further headers with it: "429 Too Many Requests\r\nRetry-After: 3"
// puts Retry-After just ahead of Content-Type. Content-Length is taken from the body, so the two
// agree.
std::string answer(std::string_view status_line, std::string_view body) {
  return "HTTP/1.1 " + std::string(status_line) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A relayed-DM endpoint of our own on loopback. Each envelope names, under "reply", the answer it gets;
// "stall" reads the request and answers nothing until the client goes away. With a timeline, it notes
// "{name} asked" for each request and "{name} gave up" when a client left a stalled request.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::map<std::string, std::string> answers, int connections = 64,
                        Timeline* timeline = nullptr, std::string name = {})
      : answers_(std::move(answers)),
        timeline_(timeline),
        name_(std::move(name)),
        server_(server_pair().server_config, [this](PeerConnection& peer) { serve(peer); }, connections) {}

  std::string address() const { return "127.0.0.1:" + std::to_string(server_.address().port()); }
  // The requests received, head and body, in order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Turns true at the first stalled request and stays so after that client has left, so a test can
  // also ask once the pass is over.
  bool stalled() const { return stalled_; }
  void finish() { server_.finish(); }

 private:
  // Serves one request per connection: it reads and records the request, works out the answer from
  // the body's "reply", writes it and closes. Several connections may be served at once, which is
  // why requests_ is touched only under the mutex.
  void serve(PeerConnection& peer) {
    const std::string head = peer.read_head();
    std::size_t length = 0;
    if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
      // 16 is the length of "Content-Length: ". Without that header the length stays 0 and the
      // body is taken as empty.
      length = std::stoul(head.substr(at + 16));
    }
    const std::string body = peer.read_bytes(length);
    {
      std::lock_guard lock(mutex_);
      // Recorded before anything is answered, so a client that has its answer can rely on its
      // request being in the list. The counts further down also rely on it: they include the
      // request being served.
      requests_.push_back(head + body);
    }
    if (timeline_ != nullptr) {
      timeline_->note(name_ + " asked");
    }
    std::string reply = "200";
    if (const auto at = body.find(R"("reply":")"); at != std::string::npos) {
      // 9 is the length of the text searched for, up to and including the value's opening quote;
      // the value runs to the next quote. A body with "reply":"429 in 3" gives 429 in 3.
      reply = body.substr(at + 9, body.find('"', at + 9) - at - 9);
    }
    // "a+b+...": the envelope's first request is answered a, its second b, and so on; those after them 200.
    if (reply.find('+') != std::string::npos) {
      std::lock_guard lock(mutex_);
      // A repeated post of one envelope has the same head and body, while the "n" in the body
      // tells envelopes apart. The count is therefore the number of times this envelope has been
      // asked about, starting at 1.
      const auto asked = std::count(requests_.begin(), requests_.end(), head + body);
      std::size_t from = 0;
      // Steps over one part for each earlier request. With "500+503" the first request takes no
      // step and gets 500, the second takes one and gets 503, and the third runs out of parts,
      // which leaves npos and so 200.
      for (std::ptrdiff_t i = 1; i < asked && from != std::string::npos; ++i) {
        from = reply.find('+', from);
        from = from == std::string::npos ? from : from + 1;
      }
      reply = from == std::string::npos ? "200" : reply.substr(from, reply.find('+', from) - from);
    }
    // Too many at first, then room: the copy is taken when it comes back.
    if (reply == "429 once") {
      std::lock_guard lock(mutex_);
      // The first request counts 1 and gets "429 in 1"; a repeat counts 2 or more and gets 200.
      // Both names must be in the answers the peer was given.
      reply = std::count(requests_.begin(), requests_.end(), head + body) > 1 ? "200" : "429 in 1";
    }
    if (reply == "stall") {
      stalled_ = true;
      if (timeline_ != nullptr) {
        timeline_->hold_began();
      }
      // The client has sent its whole request and waits for an answer, so this read for one more
      // byte lasts until the client closes the connection. The hold noted on the timeline thus
      // spans the time the post was kept waiting.
      peer.read_bytes(1);
      if (timeline_ != nullptr) {
        timeline_->hold_ended();
        timeline_->note(name_ + " gave up");
      }
    } else if (const auto found = answers_.find(reply); found != answers_.end()) {
      peer.write(found->second);
    }
    // A reply that is not among the answers ends here too: the connection is closed with nothing
    // written.
    peer.close();
  }

  std::map<std::string, std::string> answers_;
  Timeline* timeline_;
  std::string name_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  // Atomic, since a test polls it while a connection is being served.
  std::atomic<bool> stalled_{false};
  // Declared last, so that the members its handler uses are built before the first connection can
  // come in and are destroyed only after the server is gone.
  FakeTlsServer server_;
};

// The replies an envelope can ask for, by name. "cut" announces 50 bytes of body but holds only 6,
// and the peer then closes, so the client sees an answer that breaks off. The "429 in ..." entries
// add their Retry-After header through the status line argument of answer().
std::map<std::string, std::string> standard_answers() {
  return {
      {"200", answer("200 OK", kOkBody)},
      {"200 refused", answer("200 OK", R"({"ok":false,"code":8,"error":"invalid","detail":"this server did not accept that message"})")},
      {"200 not json", answer("200 OK", "accepted")},
      {"200 ok as text", answer("200 OK", R"({"ok":"true"})")},
      {"400", answer("400 Bad Request", R"({"ok":false,"code":8,"error":"invalid","detail":"sig must be 64 bytes"})")},
      {"404", answer("404 Not Found", "")},
      {"408", answer("408 Request Timeout", "")},
      {"429", answer("429 Too Many Requests", "")},
      {"429 in 1", answer("429 Too Many Requests\r\nRetry-After: 1", "")},
      {"429 in 3", answer("429 Too Many Requests\r\nRetry-After: 3", "")},
      {"429 in 30", answer("429 Too Many Requests\r\nRetry-After: 30", "")},
      {"429 in -1", answer("429 Too Many Requests\r\nRetry-After: -1", "")},
      {"429 in soon", answer("429 Too Many Requests\r\nRetry-After: soon", "")},
      {"429 in 2.5", answer("429 Too Many Requests\r\nRetry-After: 2.5", "")},
      {"500", answer("500 Internal Server Error", "")},
      {"503", answer("503 Service Unavailable", "")},
      {"302", answer("302 Found", "")},
      {"cut", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"ok\":"},
  };
}

// The sender: a local user with two sessions, and the envelopes it queued. Each copy is a conversation of
// its own unless `conversation` names one.
struct Sender {
  // Keeps a reference to the harness, which must outlive the sender. Give each sender on one
  // harness its own seed, as the tests do, so that they are different users.
  explicit Sender(StateHarness& harness, std::uint32_t seed = 1) : h(harness) {
    user = testing_support::add_user(h.store(), seed);
    key = h.store().users().user_by_id(user).value()->ed25519;
    // The second session is in Phase::Greeted; told() checks that it hears the same as the first.
    sessions = {h.connect({.user = user}), h.connect({.user = user, .phase = Phase::Greeted})};
  }

  // Queues an envelope that asks the peer for `reply`; answers its row id.
  std::int64_t queue(const std::string& peer, const std::string& reply, std::uint64_t created_at = now_ms(),
                     std::optional<std::string> from = std::nullopt) {
    // Written by hand so that a test can compare the posted body byte for byte. The from argument
    // replaces the sender's key, which lets a test queue an envelope whose "from" is no usable
    // key.
    const std::string body = R"({"from":")" + from.value_or(core::crypto::to_hex(key)) + R"(","reply":")" + reply +
                             R"(","n":)" + std::to_string(next) + "}";
    std::array<std::uint8_t, 16> msg_id{};
    // The message id carries the copy's number, low byte first. told() and the loop tests read
    // only the first byte, so they can tell copies apart as long as a sender queues no more than
    // 256.
    msg_id[0] = static_cast<std::uint8_t>(next);
    msg_id[1] = static_cast<std::uint8_t>(next >> 8);
    std::array<std::uint8_t, 32> thread{};
    thread[0] = 0x7D;
    thread[1] = static_cast<std::uint8_t>(user);
    // Copies given the same conversation share a thread; otherwise the copy's number makes the
    // thread its own. Number 300 gives the bytes 44 and 1. Conversation 1 has the same bytes as
    // the lone copy number 1, so a test that mixes the two must not let that number come up
    // outside the conversation.
    thread[2] = conversation.value_or(static_cast<std::uint8_t>(next));
    thread[3] = conversation ? 0 : static_cast<std::uint8_t>(next >> 8);
    ++next;
    // Through the store's thread: a running worker may be recording its last post there.
    auto enqueue = [&](Store& store) {
      // The row gets both the address as written and the key of the place it names, so two
      // spellings of one server can be seen as one place.
      return store.outbox().enqueue_outbox(thread, msg_id, peer, net::place_key(peer), user, "", bytes_of(body),
                                           created_at);
    };
    auto queued = h.on_store_thread(std::move(enqueue));
    // A failed enqueue marks the test as failed but does not stop it; the caller then gets 0 in
    // place of a row id.
    EXPECT_TRUE(queued && queued->row) << reply;
    return queued && queued->row ? *queued->row : 0;
  }

  // (first byte of msg_id, state) of every RELAY_STATE each session was sent; the same list for each.
  std::vector<std::pair<int, std::uint64_t>> told() {
    std::vector<std::vector<std::pair<int, std::uint64_t>>> per_session;
    for (const auto& session : sessions) {
      per_session.emplace_back();
      // Draining takes the frames out of the session, so a second call lists only what has arrived
      // since the first.
      for (const auto& frame : frames_of<core::RelayState>(drain(*session))) {
        per_session.back().emplace_back(frame.msg_id[0], frame.state);
      }
    }
    EXPECT_EQ(per_session[0], per_session[1]) << "the sender's sessions were told different things";
    return per_session[0];
  }

  StateHarness& h;
  std::uint32_t user = 0;
  Key32 key{};
  std::vector<std::shared_ptr<Session>> sessions;
  int next = 0;
  std::optional<std::uint8_t> conversation;
};

// "outcome|attempts" of an outbox row, outcome "NULL" while pending.
std::string row_state(StateHarness& h, std::int64_t id) {
  // attempts counts the posts that failed, not the one that succeeded: a copy taken at its first
  // post reads "delivered|0", and one that failed twice before reads "delivered|2".
  return testing_support::one(StoreTestAccess::conn(h.store()),
                              "SELECT coalesce(outcome, 'NULL') || '|' || attempts FROM dm_outbox WHERE id = " +
                                  std::to_string(id));
}

// The peer's 429s and other refusals of an outbox row, as "busy|refused".
std::string answers_of(StateHarness& h, std::int64_t id) {
  return testing_support::one(StoreTestAccess::conn(h.store()),
                              "SELECT busy_answers || '|' || refused_answers FROM dm_outbox WHERE id = " +
                                  std::to_string(id));
}

// The number ("n") of each envelope the peer was sent, in the order it was sent.
std::vector<int> posted_in_order(ScriptedPeer& peer) {
  std::vector<int> posted;
  for (const std::string& request : peer.requests()) {
    // The number is the last field of the body, so the search starts from the end; 4 is the length
    // of the text searched for, and stoi stops at the closing brace.
    posted.push_back(std::stoi(request.substr(request.rfind(R"("n":)") + 4)));
  }
  return posted;
}

// Every pending copy waiting for its retry is due now: the time the test would otherwise wait has passed.
void retries_due_now(StateHarness& h) {
  // This changes the store only. A worker that already holds these copies keeps the times it read,
  // so the change shows in passes that start with a fresh worker, such as those of outbox_pass.
  ASSERT_TRUE(StoreTestAccess::conn(h.store()).exec("UPDATE dm_outbox SET next_try_at = 0 WHERE outcome IS NULL"));
}

// When an outbox row began failing for the peer's state, "NULL" when it has not.
std::string failing_since(StateHarness& h, std::int64_t id) {
  return testing_support::one(StoreTestAccess::conn(h.store()),
                              "SELECT ifnull(failing_since, 'NULL') FROM dm_outbox WHERE id = " + std::to_string(id));
}

std::uint64_t next_try_at(StateHarness& h, std::int64_t id) {
  return std::stoull(testing_support::one(StoreTestAccess::conn(h.store()),
                                          "SELECT next_try_at FROM dm_outbox WHERE id = " + std::to_string(id)));
}

// By default only a hang reaches the deadline: a post cut short by a busy machine would read as the
// peer's failure. The peers are on loopback, opened as an operator would open a private network.
net::HttpsClient client(std::chrono::milliseconds deadline = 20s,
                        net::DestinationRule destinations = testing_support::loopback_peer_rule()) {
  auto made = relay_client(std::move(destinations), deadline);
  EXPECT_TRUE(made) << made.error().report();
  return std::move(*made);
}

// The body matters only for a 2xx status. A 4xx drops the copy whatever the body says, apart from
// 408 and 429, and the other statuses lead to a retry even with a good body, as the 500 case
// shows.
TEST(RelayAnswer, delivers_on_ok_true_drops_on_a_client_error_and_retries_the_rest_for_what_it_tells) {
  using enum RelayFailure;
  struct Case {
    unsigned status;
    std::string_view body;
    RelayOutcome expected;
    // For a retry: whether the answer refused the copy, told of the peer's state or asked for a pause.
    std::optional<RelayFailure> failure = std::nullopt;
  };
  // To count as delivered, a 2xx answer needs a complete JSON object whose own "ok" is the boolean
  // true. A number, a string, an "ok" inside an array or a nested object, a body cut short and an
  // empty one all fail that, and lead to a retry, not to a drop.
  const Case cases[] = {
      {200, kOkBody, RelayOutcome::delivered},
      {204, kOkBody, RelayOutcome::delivered},
      {299, R"( { "detail": "x", "ok" : true } )", RelayOutcome::delivered},
      {200, R"({"ok":false,"code":8})", RelayOutcome::retry, copy_refused},
      {200, R"({"ok":1})", RelayOutcome::retry, copy_refused},
      {200, R"({"ok":"true"})", RelayOutcome::retry, copy_refused},
      {200, R"([{"ok":true}])", RelayOutcome::retry, copy_refused},
      {200, R"({"nested":{"ok":true}})", RelayOutcome::retry, copy_refused},
      {200, R"({"ok":true)", RelayOutcome::retry, copy_refused},
      {200, "", RelayOutcome::retry, copy_refused},
      {400, kOkBody, RelayOutcome::dropped},
      {404, "", RelayOutcome::dropped},
      {411, "", RelayOutcome::dropped},
      {499, "", RelayOutcome::dropped},
      // "Come back later", not "never": the peer's state, or a pause the place asks for.
      {408, "", RelayOutcome::retry, peer_state},
      {429, "", RelayOutcome::retry, place_busy},
      {100, "", RelayOutcome::retry, peer_state},
      {301, "", RelayOutcome::retry, peer_state},
      {500, kOkBody, RelayOutcome::retry, peer_state},
      {502, "", RelayOutcome::retry, peer_state},
      {503, "", RelayOutcome::retry, peer_state},
      {599, "", RelayOutcome::retry, peer_state},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_relay_answer(c.status, bytes_of(c.body)), c.expected) << c.status << " " << c.body;
    // relay_failure sees the status alone, so it has a meaning only for an answer already judged a
    // retry: asked about a 200, it says copy_refused without knowing the body.
    if (c.failure) {
      EXPECT_EQ(relay_failure(c.status), *c.failure) << c.status << " " << c.body;
    }
  }
}

TEST(RetryDelay, grows_from_about_a_minute_to_about_an_hour_with_a_quarter_either_way) {
  struct Case {
    std::uint32_t attempt;
    std::uint64_t jitter;
    std::uint64_t expected;
  };
  // The base is 60 s for the first attempt, doubles with each one and stops at 3600 s; the delay
  // is three quarters of it plus the jitter modulo half the base plus one. Attempt 2 has a base of
  // 120 s: 90000 with no jitter, 150000 at most. Attempt 6 has 1920 s and so 1440000, while
  // attempt 7 would have 3840 s and is held at 3600 s, which gives 2700000. Attempt 0 counts as 1,
  // and a huge attempt must not overflow the doubling.
  const Case cases[] = {
      {0, 0, 45000},
      {1, 0, 45000},
      {1, 30000, 75000},
      // The jitter is taken modulo half the base plus one.
      {1, 30001, 45000},
      {1, kU64Max, 45000 + kU64Max % 30001},
      {2, 0, 90000},
      {2, 60000, 150000},
      {6, 0, 1440000},
      {7, 0, 2700000},
      {7, 1800000, 4500000},
      {100, 1800000, 4500000},
      {std::numeric_limits<std::uint32_t>::max(), 0, 2700000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retry_delay_ms(c.attempt, c.jitter), c.expected) << "attempt " << c.attempt << ", jitter " << c.jitter;
  }
  struct Range {
    std::uint32_t attempt;
    std::uint64_t low, high;
  };
  for (const Range& r : {Range{0, 45000, 75000}, Range{1, 45000, 75000}, Range{7, 2700000, 4500000},
                         Range{100, 2700000, 4500000}}) {
    std::uint64_t lowest = kU64Max, highest = 0;
    // Without a jitter argument the delay draws its own. Each draw has to stay inside the range,
    // and 500 of them must not all be equal.
    for (int i = 0; i < 500; ++i) {
      const std::uint64_t delay = retry_delay_ms(r.attempt);
      lowest = std::min(lowest, delay);
      highest = std::max(highest, delay);
    }
    EXPECT_GE(lowest, r.low) << "attempt " << r.attempt;
    EXPECT_LE(highest, r.high) << "attempt " << r.attempt;
    EXPECT_LT(lowest, highest) << "attempt " << r.attempt << ": the delay has no jitter";
  }
}

TEST(DmWindow, is_the_direct_message_lifetime_else_the_retention_and_none_when_both_are_zero) {
  struct Case {
    std::uint64_t dm_ttl_s;
    std::uint64_t days;
    std::optional<std::uint64_t> expected;
  };
  // The direct message lifetime wins whenever it is set, also over a longer retention: 60 s beside
  // 2 days gives 60000 ms. Two days alone give 2 x 86,400,000 ms. In the last two cases the
  // conversion to milliseconds would overflow 64 bits, and the window must stay at the maximum,
  // not wrap round to a short one that would expire fresh copies.
  const Case cases[] = {
      {0, 0, std::nullopt},
      {60, 0, 60000},
      {60, 2, 60000},
      {0, 2, 172'800'000},
      {kU64Max / 100, 0, kU64Max},
      {0, kU64Max / 1000, kU64Max},
  };
  for (const Case& c : cases) {
    StateHarness h;
    ASSERT_TRUE(h.store().set_retention_days(c.days));
    h.store().set_dm_ttl_s(c.dm_ttl_s);
    EXPECT_EQ(dm_window_ms(h.state()), c.expected) << "dm_ttl_s " << c.dm_ttl_s << ", days " << c.days;
  }
}

TEST(OutboxPass, posts_each_copy_and_acts_on_the_answer) {
  struct Case {
    std::string reply;
    std::string expected_row;  // outcome|attempts
    // The state the sessions are told: 2 for a delivered copy, 3 for one that was given up. While
    // a copy is still pending they are told nothing, so these cases have no value here.
    std::optional<std::uint64_t> told;
  };
  // A 429 pauses the whole place, so that the copies after it would wait: its own tests follow.
  const std::vector<Case> cases = {
      {"200", "delivered|0", 2},
      {"200 refused", "NULL|1", std::nullopt},
      {"200 not json", "NULL|1", std::nullopt},
      {"200 ok as text", "NULL|1", std::nullopt},
      {"400", "dropped|0", 3},
      {"404", "dropped|0", 3},
      {"408", "NULL|1", std::nullopt},
      {"500", "NULL|1", std::nullopt},
      {"302", "NULL|1", std::nullopt},
      {"cut", "NULL|1", std::nullopt},
      {"stall", "NULL|1", std::nullopt},
  };
  log::Capture capture;
  StateHarness h;
  Sender sender(h);
  ScriptedPeer peer(standard_answers());
  std::vector<std::int64_t> rows;
  for (const Case& c : cases) {
    // Each copy is a conversation of its own, so one that fails does not hold back the next. The
    // stalled one has to come last: once a post runs out of time, its place gets no more posts in
    // that pass.
    rows.push_back(sender.queue(peer.address(), c.reply));
  }
  const std::uint64_t before = now_ms();
  // The limit of 500 ms is there for the stalled post, which ends only when the client gives up.
  // It bounds the other posts as well.
  const auto report = run_awaitable(outbox_pass(h.state(), client(500ms)));
  const std::uint64_t after = now_ms();
  peer.finish();

  // posted counts the copies tried, whatever came of them, so failed and stalled ones are
  // included.
  EXPECT_EQ(report.posted, cases.size());
  EXPECT_EQ(report.timed_out, std::vector<std::string>{peer.address()}) << "the stalled post was not the last";
  EXPECT_TRUE(peer.stalled());
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "POST /api/relay/dm HTTP/1.1");
  EXPECT_NE(requests[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[0].substr(requests[0].find("\r\n\r\n") + 4),
            R"({"from":")" + core::crypto::to_hex(sender.key) + R"(","reply":"200","n":0})")
      << "the envelope was not posted byte for byte";

  std::vector<std::pair<int, std::uint64_t>> expected_told;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(row_state(h, rows[i]), c.expected_row) << c.reply;
    if (c.told) {
      // The sender numbers its copies from 0 in the order of the cases, so a case's index is also
      // the first byte of its message id.
      expected_told.emplace_back(static_cast<int>(i), *c.told);
    }
    if (c.expected_row == "NULL|1") {
      const std::uint64_t next = next_try_at(h, rows[i]);
      // A first failure waits 45 to 75 s. The moment of the failure is not known, only that it
      // lies between before and after, so the lower bound starts from one and the upper bound from
      // the other.
      EXPECT_GE(next, before + 45000) << c.reply;
      EXPECT_LE(next, after + 75000) << c.reply;
    }
  }
  EXPECT_EQ(sender.told(), expected_told);
  EXPECT_EQ(capture.count("relayed copy delivered"), 1u);
  EXPECT_EQ(capture.count("relayed copy dropped: the peer called the envelope malformed"), 2u);
}

TEST(OutboxPass, a_later_attempt_counts_on_and_waits_longer) {
  StateHarness h;
  Sender sender(h);
  ScriptedPeer peer(standard_answers());
  const std::int64_t row = sender.queue(peer.address(), "500");
  // Makes the row look like one that has failed six times and is due now. The pass then records
  // failure 7, whose shortest delay is 45 minutes, or 2,700,000 ms.
  ASSERT_TRUE(h.store().outbox().outbox_retry(row, 6, 0));
  const std::uint64_t before = now_ms();
  run_awaitable(outbox_pass(h.state(), client()));
  EXPECT_EQ(row_state(h, row), "NULL|7");
  EXPECT_GE(next_try_at(h, row), before + 2'700'000);
}

TEST(OutboxPass, a_copy_without_a_usable_sender_or_peer_address_is_handled_without_telling_anyone) {
  StateHarness h;
  Sender sender(h);
  ScriptedPeer peer(standard_answers());
  // "zz" is not hex, and "abcd" below is hex for only two bytes, so neither names a user who could
  // be told. The copies are still posted and their rows still end as the peer's answer says.
  const std::int64_t bad_from = sender.queue(peer.address(), "200", now_ms(), "zz");
  const std::int64_t short_from = sender.queue(peer.address(), "400", now_ms(), "abcd");
  // The address brings a path and a query of its own, which would change where the request goes.
  // It must not be posted at all, and the copy counts as failed and stays pending.
  const std::int64_t steered = sender.queue(peer.address() + "/steal?", "200");
  run_awaitable(outbox_pass(h.state(), client()));
  peer.finish();
  EXPECT_EQ(row_state(h, bad_from), "delivered|0");
  EXPECT_EQ(row_state(h, short_from), "dropped|0");
  EXPECT_EQ(row_state(h, steered), "NULL|1") << "an address with a path was posted to";
  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_TRUE(sender.told().empty());
}

TEST(OutboxPass, a_copy_for_a_place_not_opened_fails_like_one_for_a_closed_port_and_is_logged_once) {
  log::Capture capture;
  StateHarness h;
  Sender sender(h);
  ScriptedPeer peer(standard_answers());
  const std::int64_t steered = sender.queue(peer.address(), "404");
  // This client admits public addresses only, so the loopback peer is turned down although it is
  // listening. To the sender it must look like any failed post: the row counts an attempt and no
  // session is told.
  run_awaitable(outbox_pass(h.state(), client(20s, net::DestinationRule::public_only({}))));
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor unused(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The system picks a free port, which must be read while the acceptor is still open. Once it is
  // closed, connections to that port are refused.
  const std::string closed_address = "127.0.0.1:" + std::to_string(unused.local_endpoint().port());
  unused.close();
  const std::int64_t closed = sender.queue(closed_address, "404");
  // The first copy sits out this pass, as its retry is at least 45 s away. Only the copy for the
  // closed port is tried, so each of the two log lines is expected once.
  run_awaitable(outbox_pass(h.state(), client()));
  peer.finish();

  EXPECT_TRUE(peer.requests().empty()) << "a place on loopback was posted to";
  EXPECT_EQ(row_state(h, steered), "NULL|1");
  EXPECT_EQ(row_state(h, closed), "NULL|1");
  EXPECT_TRUE(sender.told().empty()) << "the sender was told something a closed port does not tell";
  const std::string_view refusal = "relayed copy not sent: the server's address is not public";
  EXPECT_EQ(capture.count(refusal), 1u);
  EXPECT_EQ(testing_support::logged_field(capture, refusal, "server"), peer.address());
  EXPECT_EQ(testing_support::logged_field(capture, refusal, "address"), "127.0.0.1");
  EXPECT_EQ(capture.count("relayed copy did not reach the server"), 1u);
}

TEST(OutboxPass, posts_at_most_eighty_in_one_pass) {
  struct Case {
    int rows;
    std::size_t posted;
    std::uint64_t left;
  };
  // With 100 rows the pass stops after 80. The 20 left over are not failures: they stay pending
  // and wait for a later pass.
  const Case cases[] = {
      {20, 20, 0},
      {80, 80, 0},
      {100, 80, 20},
  };
  for (const Case& c : cases) {
    StateHarness h;
    Sender sender(h);
    ScriptedPeer peer(standard_answers(), c.rows);
    for (int i = 0; i < c.rows; ++i) {
      sender.queue(peer.address(), "200");
    }
    const auto report = run_awaitable(outbox_pass(h.state(), client()));
    EXPECT_EQ(report.posted, c.posted) << c.rows << " rows";
    EXPECT_EQ(h.store().outbox().outbox_pending().value(), c.left) << c.rows << " rows";
  }
}

TEST(OutboxPass, expires_copies_past_the_direct_message_lifetime_before_posting) {
  struct Case {
    std::uint64_t dm_ttl_s;
    std::uint64_t days;
    bool expires;
  };
  // A lifetime of 60 s and a retention of one day both leave the copy of two days ago outside the
  // window. With both at zero there is no window, and the old copy is posted like the fresh one.
  const Case cases[] = {
      {60, 0, true},
      {0, 1, true},
      {0, 0, false},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    StateHarness h;
    ASSERT_TRUE(h.store().set_retention_days(c.days));
    h.store().set_dm_ttl_s(c.dm_ttl_s);
    Sender sender(h);
    ScriptedPeer peer(standard_answers());
    const std::int64_t old = sender.queue(peer.address(), "200", now_ms() - 2 * 86'400'000);
    const std::int64_t fresh = sender.queue(peer.address(), "200");
    const auto report = run_awaitable(outbox_pass(h.state(), client()));
    peer.finish();
    EXPECT_EQ(row_state(h, fresh), "delivered|0");
    if (!c.expires) {
      EXPECT_EQ(row_state(h, old), "delivered|0") << "a copy expired with no lifetime set";
      EXPECT_EQ(report.expired, 0u);
      continue;
    }
    EXPECT_EQ(row_state(h, old), "expired|0") << "dm_ttl_s " << c.dm_ttl_s << ", days " << c.days;
    EXPECT_EQ(report.expired, 1u);
    EXPECT_EQ(peer.requests().size(), 1u) << "an expired copy was posted";
    // The expired copy, number 0, is reported as 3, like a dropped one. It comes first because
    // expiry runs before the posts, and the fresh copy follows with 2.
    EXPECT_EQ(sender.told(), (std::vector<std::pair<int, std::uint64_t>>{{0, 3}, {1, 2}}));
    EXPECT_EQ(testing_support::logged_field(capture, "expired queued relayed messages", "expired"), "1");
  }
}

TEST(OutboxLoop, posts_a_copy_at_once_when_woken_and_stops_with_the_server) {
  log::Capture capture;
  StateHarness h(testing_support::with_loopback_peers(Config::defaults()));
  Sender sender(h);
  ScriptedPeer peer(standard_answers());
  // One session only: the worker may be sending to the other while the test looks.
  std::vector<core::RelayState> told;
  // Draining empties the session, so the frames are gathered in told across looks and calls.
  // told_of(2) therefore waits for two frames since the start, not two more, and it does not
  // succeed if more than two arrive.
  auto told_of = [&](std::size_t count) {
    return eventually([&] {
      for (const auto& frame : frames_of<core::RelayState>(drain(*sender.sessions[0]))) {
        told.push_back(frame);
      }
      return told.size() == count;
    });
  };
  // The first pass comes at start; after it the next tick is an hour away.
  sender.queue(peer.address(), "200");
  // The two values are the period and the time limit of one post. With the next tick an hour away,
  // the second copy can go out only because of the signal.
  RunningLoop loop(outbox_loop(h.shared(), h.state().shutdown_receiver(), {1h, 20s}));
  ASSERT_TRUE(told_of(1)) << "nothing was posted at start";
  sender.queue(peer.address(), "200");
  // The copy is in the store before the signal is sent; the other way round, the pass that the
  // signal starts could find nothing to post.
  h.state().outbox_wake.notify();
  EXPECT_TRUE(told_of(2)) << "a queued copy waited for the next tick";
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].msg_id[0], 1);
  EXPECT_EQ(told[1].state, kRelayDelivered);
  h.state().shutdown();
  EXPECT_TRUE(loop.ends());
  EXPECT_EQ(capture.count("outbox worker stopping"), 1u);
}

TEST(OutboxLoop, a_shutdown_abandons_a_post_that_is_waiting_on_its_answer) {
  StateHarness h(testing_support::with_loopback_peers(Config::defaults()));
  Sender sender(h);
  ScriptedPeer peer(standard_answers());
  const std::int64_t row = sender.queue(peer.address(), "stall");
  // The post may take 60 s, so a loop that ends soon after the shutdown must have abandoned it.
  RunningLoop loop(outbox_loop(h.shared(), h.state().shutdown_receiver(), {1h, 60s}));
  // Waits until the request is with the peer, so that the shutdown falls in the middle of the post
  // and not before it.
  ASSERT_TRUE(eventually([&] { return peer.stalled(); }));
  h.state().shutdown();
  EXPECT_TRUE(loop.ends()) << "the worker waited out its post after shutdown";
  // The row stays as it was before the post, pending and with no attempt counted, so the shutdown
  // costs the copy neither a retry nor a back-off.
  EXPECT_EQ(row_state(h, row), "NULL|0") << "an abandoned post counted as an attempt";
}

// (outcome|attempts, rows) over the given rows.
std::map<std::string, int> row_states(StateHarness& h, const std::vector<std::int64_t>& rows) {
  std::map<std::string, int> out;
  for (const std::int64_t row : rows) {
    ++out[row_state(h, row)];
  }
  return out;
}

// A backlog for a peer that takes the request and never answers, and a peer that answers at once.
struct SilentAndGoodPeers {
  // The backlog takes the numbers 0 to 79 and fills a whole pass. The copy a test queues next is
  // number 80, which equals kStalledCopies, and is younger than all of them.
  SilentAndGoodPeers() {
    for (int i = 0; i < kStalledCopies; ++i) {
      stalled.push_back(sender.queue(stalling.address(), "stall"));
    }
  }
  void finish() {
    stalling.finish();
    good.finish();
  }

  // Built first, since both peers keep a pointer to it; in the same way the harness comes before
  // the sender that refers to it. Keep this order when adding members.
  Timeline timeline;
  StateHarness h{testing_support::with_loopback_peers(Config::defaults())};
  Sender sender{h};
  ScriptedPeer stalling{standard_answers(), kStalledCopies, &timeline, "stalling"};
  ScriptedPeer good{standard_answers(), 1, &timeline, "good"};
  std::vector<std::int64_t> stalled;
};

TEST(OutboxPass, a_peer_that_never_answers_holds_up_only_its_own_copies) {
  SilentAndGoodPeers p;
  const std::int64_t good_row = p.sender.queue(p.good.address(), "200");
  const auto report = run_awaitable(outbox_pass(p.h.state(), client(kStallLimit)));
  p.finish();

  EXPECT_EQ(row_state(p.h, good_row), "delivered|0") << "the copy for another peer waited behind the stalled ones";
  // The good peer must be asked while the first stalled post is still open. Had its copy waited
  // for a lane or for the backlog, the stalled client would have given up first.
  EXPECT_LT(p.timeline.first("good asked"), p.timeline.first("stalling gave up"))
      << "the copy for another peer went out only once a stalled post had run out of time";
  EXPECT_EQ(p.stalling.requests().size(), 1u) << "a peer that ran out of time was posted to again in the same pass";
  // One stalled copy was tried and ran out of time; the other 79 were left alone and count no
  // attempt. With the good copy that makes 2 posts in the pass.
  EXPECT_EQ(row_states(p.h, p.stalled),
            (std::map<std::string, int>{{"NULL|0", kStalledCopies - 1}, {"NULL|1", 1}}));
  EXPECT_EQ(report.posted, 2u);
  EXPECT_EQ(report.timed_out, std::vector<std::string>{p.stalling.address()});
}

TEST(OutboxPass, posts_to_different_peers_side_by_side_at_most_eight_at_once) {
  Timeline timeline;
  StateHarness h;
  // Five senders, two copies each: no sender's share of the lanes is what holds the posts back.
  std::vector<std::unique_ptr<Sender>> senders;
  for (std::uint32_t i = 1; i <= 5; ++i) {
    senders.push_back(std::make_unique<Sender>(h, i));
  }
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  std::vector<std::int64_t> rows;
  for (int i = 0; i < 10; ++i) {
    peers.push_back(std::make_unique<ScriptedPeer>(standard_answers(), 1, &timeline, "peer"));
    // The peers go round the five senders, so the first sender has the peers 0 and 5. Each peer is
    // named once, so neither the rule of one post per place nor a sender's share of two lanes
    // keeps the eight lanes from filling.
    rows.push_back(senders[static_cast<std::size_t>(i) % senders.size()]->queue(peers.back()->address(), "stall"));
  }
  run_awaitable(outbox_pass(h.state(), client(kStallLimit)));
  for (auto& peer : peers) {
    peer->finish();
  }
  // Eight posts are held open together, and the other two follow when lanes free. The timeline
  // counts holds over all ten peers because they share it.
  EXPECT_EQ(timeline.most_held(), 8u) << "posts to different peers did not run side by side, eight at most";
  EXPECT_EQ(timeline.count("peer asked"), 10u) << "a peer was left out of the pass";
  EXPECT_EQ(row_states(h, rows), (std::map<std::string, int>{{"NULL|1", 10}}));
}

TEST(OutboxLoop, a_copy_queued_while_a_peer_stalls_goes_out_before_that_post_runs_out_of_time) {
  SilentAndGoodPeers p;
  RunningLoop loop(outbox_loop(p.h.shared(), p.h.state().shutdown_receiver(), {1h, kStallLimit}));
  ASSERT_TRUE(eventually([&] { return p.stalling.stalled(); })) << "the worker posted nothing at start";
  p.sender.queue(p.good.address(), "200");
  p.h.state().outbox_wake.notify();
  // Kept outside the lambda: each look drains the frames, so a delivery seen once would be lost to
  // the next look.
  bool delivered = false;
  EXPECT_TRUE(eventually([&] {
    for (const auto& frame : frames_of<core::RelayState>(drain(*p.sender.sessions[0]))) {
      // The copy queued after the backlog has the number kStalledCopies, so its delivery cannot be
      // mistaken for one of the stalled copies.
      delivered = delivered || (frame.msg_id[0] == kStalledCopies && frame.state == kRelayDelivered);
    }
    return delivered;
  })) << "the copy for another peer was not delivered";
  EXPECT_LT(p.timeline.first("good asked"), p.timeline.first("stalling gave up"))
      << "the copy for another peer went out only once a stalled post had run out of time";
  p.h.state().shutdown();
  EXPECT_TRUE(loop.ends());
}

TEST(OutboxLoop, one_senders_copies_for_places_that_never_answer_hold_two_lanes_and_another_senders_copy_goes_at_once) {
  StateHarness h(testing_support::with_loopback_peers(Config::defaults()));
  Sender flooder(h, 1);
  Sender other(h, 2);
  Timeline timeline;
  ScriptedPeer good(standard_answers(), 1, &timeline, "good");
  // More silent places than there are lanes, each named once: no place rests before its post runs out.
  std::vector<std::unique_ptr<testing_support::SilentListener>> silent;
  // All these copies are older than the other sender's. Without a limit for each sender they would
  // fill the kOutboxAtOnce lanes and leave none for it.
  for (std::size_t i = 0; i < kOutboxAtOnce + 2; ++i) {
    silent.push_back(std::make_unique<testing_support::SilentListener>());
    flooder.queue(silent.back()->address(), "never read");
  }
  other.queue(good.address(), "200");
  // Sums the connections the silent places have accepted. They never answer and the limit is 60 s,
  // so during the test this is the number of lanes the flooder holds.
  auto held = [&] {
    std::size_t n = 0;
    for (const auto& place : silent) {
      n += place->accepted();
    }
    return n;
  };
  RunningLoop loop(outbox_loop(h.shared(), h.state().shutdown_receiver(), {1h, 60s}));
  bool delivered = false;
  EXPECT_TRUE(eventually([&] {
    for (const auto& frame : frames_of<core::RelayState>(drain(*other.sessions[0]))) {
      delivered = delivered || frame.state == kRelayDelivered;
    }
    return delivered;
  })) << "the other sender's copy waited behind the flooder's posts";
  EXPECT_TRUE(eventually([&] { return held() >= 2; }));
  // A third post cannot be waited for, because it must not come. The pause gives one the time to
  // show before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(held(), 2u) << "one sender's copies held more than its share of the lanes";
  h.state().shutdown();
  EXPECT_TRUE(loop.ends());
}

// Posts of the crowd that run into the limit, started this far apart so that their lanes free one at a time.
constexpr std::chrono::milliseconds kCrowdStallLimit{4000};
constexpr std::chrono::milliseconds kCrowdSpacing{200};

TEST(OutboxLoop, a_copy_that_comes_due_while_four_senders_hold_every_lane_goes_out_at_the_next_free_one) {
  StateHarness h(testing_support::with_loopback_peers(Config::defaults()));
  constexpr std::uint32_t kCrowd = 4;
  std::vector<std::unique_ptr<Sender>> crowd;
  for (std::uint32_t i = 1; i <= kCrowd; ++i) {
    crowd.push_back(std::make_unique<Sender>(h, i));
  }
  Sender latecomer(h, kCrowd + 1);
  testing_support::SilentPlaces silent;
  // How many posts to the silent places had started when the latecomer's copy reached its peer.
  std::atomic<std::size_t> held_when_asked{0};
  // Reads the whole request before it looks at the silent places, so the count is taken when the
  // latecomer's post has arrived. It is stored before the answer goes out, so it is set by the
  // time the delivery is seen.
  FakeTlsServer good(server_pair().server_config, [&](PeerConnection& peer) {
    const std::string head = peer.read_head();
    peer.read_bytes(std::stoul(head.substr(head.find("Content-Length: ") + 16)));
    held_when_asked = silent.held();
    peer.write(answer("200 OK", kOkBody));
    peer.close();
  });
  RunningLoop loop(outbox_loop(h.shared(), h.state().shutdown_receiver(), {1h, kCrowdStallLimit}));
  // Each sender's share of the lanes, taken one post at a time.
  for (std::size_t lane = 0; lane < kOutboxAtOnce; ++lane) {
    // Goes round the four senders twice, so each ends up with two of the eight lanes. Waiting for
    // every post to start fixes their order.
    crowd[lane % kCrowd]->queue(silent.add(), "never read");
    h.state().outbox_wake.notify();
    ASSERT_TRUE(eventually([&] { return silent.held() == lane + 1; })) << "the crowd's post " << lane << " did not start";
    // The eight posts start about 200 ms apart and each lasts 4 s. All of them are running when
    // the last copies are queued, some 1.6 s after the first, and the first lane frees at about 4
    // s, well ahead of the second.
    std::this_thread::sleep_for(kCrowdSpacing);
  }
  // Older than the latecomer's copy: a third silent place for each sender.
  for (const auto& sender : crowd) {
    sender->queue(silent.add(), "never read");
  }
  latecomer.queue("127.0.0.1:" + std::to_string(good.address().port()), "200");
  h.state().outbox_wake.notify();
  bool delivered = false;
  EXPECT_TRUE(eventually([&] {
    for (const auto& frame : frames_of<core::RelayState>(drain(*latecomer.sessions[0]))) {
      delivered = delivered || frame.state == kRelayDelivered;
    }
    return delivered;
  })) << "the latecomer's copy was not delivered";
  // The count is still at the first eight, so no third post of the crowd had started when the
  // latecomer's arrived. The first free lane went to the sender that held none, although the
  // crowd's copies were older.
  EXPECT_EQ(held_when_asked.load(), kOutboxAtOnce)
      << "the latecomer's copy waited while lanes that freed went to copies the crowd had queued before it";
  silent.clear();
  h.state().shutdown();
  EXPECT_TRUE(loop.ends());
}

TEST(OutboxPass, a_place_named_several_ways_is_posted_to_one_at_a_time) {
  StateHarness h;
  testing_support::SilentListener place;
  const std::string port = std::to_string(place.port());
  // All five name the loopback address with one port: the short form, the address as one number
  // (127 x 2^24 + 1), the IPv4 address mapped into IPv6, and the form with a hex part. The worker
  // has to see them as one place.
  const std::vector<std::string> spellings = {
      "127.0.0.1:" + port, "127.1:" + port, "2130706433:" + port, "[::ffff:127.0.0.1]:" + port, "0x7f.1:" + port,
  };
  // A sender each, so that no sender's share is what holds the posts back.
  std::vector<std::unique_ptr<Sender>> senders;
  std::vector<std::int64_t> rows;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    senders.push_back(std::make_unique<Sender>(h, static_cast<std::uint32_t>(i + 1)));
    rows.push_back(senders.back()->queue(spellings[i], "never read"));
  }
  const auto report = run_awaitable(outbox_pass(h.state(), client(kStallLimit)));
  EXPECT_EQ(place.accepted(), 1u) << "one place, named several ways, was asked more than once at a time";
  EXPECT_EQ(report.timed_out, std::vector<std::string>{"127.0.0.1:" + port});
  // The one post that went out ran out of time, which ends the posts to that place for this pass.
  // The other four copies are untouched, though their addresses read differently.
  EXPECT_EQ(row_states(h, rows), (std::map<std::string, int>{{"NULL|0", 4}, {"NULL|1", 1}}));
}

TEST(OutboxPass, a_429_pauses_its_place_for_as_long_as_it_asks_and_its_copy_keeps_its_turn_at_the_head) {
  StateHarness h;
  Sender sender(h);
  ScriptedPeer peer(standard_answers());
  ScriptedPeer other(standard_answers());
  // Copies 0 and 1 share a conversation. After the reset below, copies 2 and 3 have one each, so
  // copy 2 can be held back only by its place and copy 3 by nothing.
  sender.conversation = 1;
  const std::int64_t refused = sender.queue(peer.address(), "429 in 3");
  const std::int64_t second = sender.queue(peer.address(), "200");
  sender.conversation.reset();
  // Another conversation for the same place, and one for another place.
  const std::int64_t elsewhere = sender.queue(peer.address(), "200");
  const std::int64_t other_place = sender.queue(other.address(), "200");
  const std::uint64_t queued_at = next_try_at(h, refused);
  // Both passes use this one worker, because it is the worker that remembers the pause. The
  // refused row keeps its old due time, so a fresh worker would post it again at once.
  OutboxWorker worker(h.state());
  std::vector<std::uint64_t> asked;
  // Collects the waits the pass asks for. "Retry-After: 3" means seconds and has to arrive here as
  // 3000 ms.
  const RetrySoon retry_soon = [&](std::uint64_t in_ms) { asked.push_back(in_ms); };
  const std::uint64_t before = now_ms();
  const auto report = run_awaitable(worker.pass(client(), retry_soon));
  const std::uint64_t after = now_ms();

  EXPECT_EQ(row_state(h, refused), "NULL|1");
  EXPECT_EQ(answers_of(h, refused), "1|0");
  EXPECT_EQ(next_try_at(h, refused), queued_at) << "the copy answered 429 was put off on its own";
  EXPECT_EQ(asked, std::vector<std::uint64_t>{3000}) << "the worker was not asked to come back when the place said";
  ASSERT_TRUE(report.next_due_ms);
  EXPECT_GE(*report.next_due_ms, before + 2999);
  EXPECT_LE(*report.next_due_ms, after + 3000);
  EXPECT_EQ(row_state(h, second), "NULL|0") << "a later copy of the conversation overtook the one refused";
  EXPECT_EQ(row_state(h, elsewhere), "NULL|0") << "another copy went to a place that asked to be left alone";
  EXPECT_EQ(row_state(h, other_place), "delivered|0") << "another place waited out a pause that was not its own";
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(run_awaitable(worker.pass(client(), retry_soon)).posted, 0u) << "the place was posted to in its pause";
  peer.finish();
  other.finish();
}

// A place that takes nothing and names no usable wait is left alone 2 s at first (the wait doubles while it goes on
// taking nothing): a short rest, not a failed copy's back-off of a minute, since its pace may be short.
TEST(OutboxPass, a_place_whose_429_names_no_usable_wait_rests_a_short_while_and_is_not_asked_within_it) {
  // No header, a negative number, a word and a fraction: none of them counts as a wait, and each
  // must lead to the same first rest.
  for (const std::string reply : {"429", "429 in -1", "429 in soon", "429 in 2.5"}) {
    StateHarness h;
    Sender sender(h);
    ScriptedPeer peer(standard_answers());
    sender.queue(peer.address(), reply);
    sender.queue(peer.address(), "200");
    OutboxWorker worker(h.state());
    std::vector<std::uint64_t> asked;
    const RetrySoon retry_soon = [&](std::uint64_t in_ms) { asked.push_back(in_ms); };
    run_awaitable(worker.pass(client(), retry_soon));
    // Runs within the rest: the pause follows the harness's clock, which this test does not move,
    // so a slow machine cannot let it run out. The pass posts nothing and asks for no second wait.
    run_awaitable(worker.pass(client(), retry_soon));
    peer.finish();
    EXPECT_EQ(peer.requests().size(), 1u) << reply << ": the place was posted to again within its rest";
    ASSERT_EQ(asked.size(), 1u) << reply;
    EXPECT_EQ(asked[0], 2000u) << reply << ": not the first rest of a place that names no usable wait";
  }
}

TEST(OutboxPass, places_that_answer_429_are_each_posted_once_whatever_their_backlog_and_logged_once) {
  log::Capture capture;
  StateHarness h;
  constexpr int kPlaces = 8;
  constexpr int kEach = 5;
  std::vector<std::unique_ptr<Sender>> senders;
  for (std::uint32_t i = 1; i <= kEach; ++i) {
    senders.push_back(std::make_unique<Sender>(h, i));
  }
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  for (int p = 0; p < kPlaces; ++p) {
    peers.push_back(std::make_unique<ScriptedPeer>(standard_answers(), kEach));
    for (auto& sender : senders) {
      // Every place has five copies from five senders, 40 in all. The first 429 from a place must
      // also stop the other four copies for it, which leaves 8 posts.
      sender->queue(peers.back()->address(), "429 in 30");
    }
  }
  OutboxWorker worker(h.state());
  std::vector<std::uint64_t> asked;
  const auto report = run_awaitable(worker.pass(client(), [&](std::uint64_t in_ms) { asked.push_back(in_ms); }));
  std::size_t posts = 0;
  for (auto& peer : peers) {
    peer->finish();
    posts += peer->requests().size();
  }
  EXPECT_EQ(posts, static_cast<std::size_t>(kPlaces)) << "a place that asked to be left alone was posted to again";
  EXPECT_EQ(report.posted, static_cast<std::size_t>(kPlaces));
  // Eight entries of 30000, one for each place, not a list of two numbers.
  EXPECT_EQ(asked, std::vector<std::uint64_t>(kPlaces, 30000)) << "the places' pauses were not asked for";
  EXPECT_EQ(capture.count("a server asked to be left alone: nothing goes to it until its wait is over"),
            static_cast<std::size_t>(kPlaces));
  EXPECT_EQ(capture.count("relayed copy refused for now"), 0u) << "each copy's 429 was logged as well as the pause";
}

TEST(OutboxLoop, a_conversation_held_back_by_a_429_goes_on_in_order_once_the_peer_has_room) {
  StateHarness h(testing_support::with_loopback_peers(Config::defaults()));
  Sender sender(h);
  ScriptedPeer peer(standard_answers(), 8);
  sender.conversation = 1;
  sender.queue(peer.address(), "429 once");
  sender.queue(peer.address(), "200");
  sender.queue(peer.address(), "429 once");
  sender.queue(peer.address(), "200");
  // The next tick is an hour away: only the peer's own word brings the copies back.
  RunningLoop loop(outbox_loop(h.shared(), h.state().shutdown_receiver(), {1h, 20s}));
  std::vector<int> delivered;
  EXPECT_TRUE(eventually([&] {
    // The place's pause runs on the server's clock, which moves on as the test waits.
    h.clock().advance(10ms);
    for (const auto& frame : frames_of<core::RelayState>(drain(*sender.sessions[0]))) {
      if (frame.state == kRelayDelivered) {
        delivered.push_back(frame.msg_id[0]);
      }
    }
    return delivered.size() == 4;
  })) << "the refused copies did not come back when the peer said";
  EXPECT_EQ(delivered, (std::vector<int>{0, 1, 2, 3})) << "the conversation was delivered out of order";
  const std::vector<int> posted = posted_in_order(peer);
  // Copy 0 is refused and posted again, 1 is taken, 2 is refused and posted again, then 3 goes.
  // Copies 1 and 3 never go out while the one before them waits.
  EXPECT_EQ(posted, (std::vector<int>{0, 0, 1, 2, 2, 3})) << "a later copy was posted while an earlier one waited";
  h.state().shutdown();
  EXPECT_TRUE(loop.ends());
}

TEST(OutboxPass, a_429_does_not_lengthen_the_back_off_after_a_later_failure) {
  StateHarness h;
  Sender sender(h);
  ScriptedPeer peer(standard_answers());
  std::string replies;
  for (int i = 0; i < 10; ++i) {
    replies += "429 in 1+";
  }
  // The first ten requests are answered 429 and the eleventh 503.
  const std::int64_t row = sender.queue(peer.address(), replies + "503");
  const std::uint64_t queued_at = next_try_at(h, row);
  // Each pass on a worker of its own, which has not seen the place's pause.
  for (int i = 0; i < 10; ++i) {
    // The row's due time is left where it was, so each fresh worker finds the copy due and asks at
    // once. Only the pause, which that worker has not seen, would have kept it back.
    run_awaitable(outbox_pass(h.state(), client()));
    EXPECT_EQ(next_try_at(h, row), queued_at) << "429 number " << i + 1 << " put the copy off on its own";
  }
  const std::uint64_t before = now_ms();
  run_awaitable(outbox_pass(h.state(), client()));
  const std::uint64_t after = now_ms();
  peer.finish();

  EXPECT_EQ(peer.requests().size(), 11u);
  // attempts counts all eleven failures, but the back-off leaves out the ten 429s and treats the
  // 503 as the first. Counting all of them would have given the delay of attempt 11, 45 to 75
  // minutes.
  EXPECT_EQ(row_state(h, row), "NULL|11");
  EXPECT_EQ(answers_of(h, row), "10|0") << "a 503 tells of the peer's state, not a refusal of the copy";
  EXPECT_NE(failing_since(h, row), "NULL") << "the 503 did not mark when the copy began failing";
  EXPECT_GE(next_try_at(h, row), before + 45000);
  EXPECT_LE(next_try_at(h, row), after + 75000)
      << "after ten 429s one 503 waited " << (next_try_at(h, row) - after) / 1000 << " s, not the 45 to 75 s of a "
      << "first failure";
}

TEST(OutboxPass, a_copy_the_peer_refused_twice_lets_the_rest_of_its_conversation_pass_and_keeps_its_own_retries) {
  struct Case {
    std::string head;
    // Whether the head's two failures refuse the copy itself, which lets the later copies pass.
    bool refused;
    // Whether they tell of the peer's state, which marks when the head began failing.
    bool peer_state;
  };
  const Case cases[] = {
      {"200 refused", true, false}, {"200 not json", true, false},
      // The peer's state, or its word on when to come back: the conversation waits for its head.
      {"500", false, true}, {"503", false, true}, {"408", false, true}, {"302", false, true}, {"cut", false, true},
      {"429", false, false},
  };
  for (const Case& c : cases) {
    StateHarness h;
    Sender sender(h);
    ScriptedPeer peer(standard_answers());
    sender.conversation = 1;
    // Refused twice, then taken.
    const std::int64_t head = sender.queue(peer.address(), c.head + "+" + c.head);
    std::vector<std::int64_t> later;
    for (int i = 0; i < 3; ++i) {
      later.push_back(sender.queue(peer.address(), "200"));
    }
    const std::uint64_t before = now_ms();
    run_awaitable(outbox_pass(h.state(), client()));
    const std::uint64_t after = now_ms();
    EXPECT_EQ(row_states(h, later), (std::map<std::string, int>{{"NULL|0", 3}}))
        << c.head << ": a later copy overtook a head refused once";
    const std::string failing = failing_since(h, head);
    if (c.peer_state) {
      EXPECT_NE(failing, "NULL") << c.head << ": a failure for the peer's state did not mark when the head began failing";
      // stoull throws on "NULL"; the guard leaves that case to the expectation above.
      if (failing != "NULL") {
        EXPECT_GE(std::stoull(failing), before) << c.head;
        EXPECT_LE(std::stoull(failing), after) << c.head << ": the head's failing did not begin at its failure";
      }
    } else {
      EXPECT_EQ(failing, "NULL") << c.head << ": an answer about the copy or the place counted as the peer's state";
    }
    // Saves waiting out the head's back-off. Each pass below starts a fresh worker, so what holds
    // the conversation or lets it go must come from the counts and times kept in the row.
    retries_due_now(h);
    run_awaitable(outbox_pass(h.state(), client()));
    EXPECT_EQ(row_state(h, head), "NULL|2") << c.head;
    EXPECT_EQ(failing_since(h, head), failing) << c.head << ": a second failure moved when the failing began";
    EXPECT_EQ(row_states(h, later), (std::map<std::string, int>{{c.refused ? "delivered|0" : "NULL|0", 3}}))
        << c.head << (c.refused ? ": the later copies still waited behind a head the peer refused twice"
                                : ": the later copies overtook a head the peer never refused");
    retries_due_now(h);
    run_awaitable(outbox_pass(h.state(), client()));
    peer.finish();
    EXPECT_EQ(row_state(h, head), "delivered|2") << c.head << ": the head that stood aside was not tried again";

    const std::vector<int> posted = posted_in_order(peer);
    // A head refused for itself is posted alone in pass 1, then again with 1, 2 and 3 behind it in
    // pass 2, and once more in pass 3. Otherwise passes 1 and 2 post the head alone, and pass 3
    // delivers it and the rest in order.
    EXPECT_EQ(posted, c.refused ? (std::vector<int>{0, 0, 1, 2, 3, 0}) : (std::vector<int>{0, 0, 0, 1, 2, 3}))
        << c.head;
    std::vector<std::pair<int, std::uint64_t>> delivered = {{1, 2}, {2, 2}, {3, 2}};
    // The head that stood aside is delivered last, the one that held its place first.
    delivered.insert(c.refused ? delivered.end() : delivered.begin(), std::pair<int, std::uint64_t>{0, 2});
    EXPECT_EQ(sender.told(), delivered) << c.head;
  }
}

TEST(OutboxWorker, a_head_failing_for_the_peers_state_while_its_place_takes_others_stands_aside_after_the_release_time) {
  struct Case {
    std::chrono::milliseconds release;
    bool stands_aside;
  };
  for (const Case& c : {Case{1ms, true}, Case{kFailingHeadRelease, false}}) {
    StateHarness h;
    Sender sender(h);
    ScriptedPeer peer(standard_answers());
    sender.conversation = 1;
    const std::int64_t head = sender.queue(peer.address(), "500+500+500");
    const std::int64_t later = sender.queue(peer.address(), "200");
    sender.conversation.reset();
    // The place takes another conversation's copy after the head began failing.
    const std::int64_t taken = sender.queue(peer.address(), "200");
    // The last value is how long a place must have been taking other copies before a failing head
    // stands aside. 1 ms has passed by the second pass; kFailingHeadRelease has not.
    OutboxWorker worker(h.state(), {kOutboxPeriod, 20s, c.release});
    run_awaitable(worker.pass(client()));
    // Lets the release time of 1 ms pass between the delivery to the place and the second pass.
    std::this_thread::sleep_for(10ms);
    run_awaitable(worker.pass(client()));
    peer.finish();
    EXPECT_EQ(row_state(h, taken), "delivered|0");
    EXPECT_EQ(row_state(h, later), c.stands_aside ? "delivered|0" : "NULL|0")
        << c.release.count() << " ms: "
        << (c.stands_aside ? "the later copy still waited behind a head failing while its place took others"
                           : "the later copy overtook its head before the release time");
    const std::vector<int> posted = posted_in_order(peer);
    // Pass 1 fails the head and delivers copy 2. With the short release, pass 2 tries the head
    // again although its back-off of at least 45 s is not over, and when that fails copy 1 goes
    // out. With the long one, pass 2 has nothing to post.
    EXPECT_EQ(posted, c.stands_aside ? (std::vector<int>{0, 2, 0, 1}) : (std::vector<int>{0, 2}))
        << c.release.count() << " ms: the head was not tried once more before it stood aside";
    EXPECT_EQ(row_state(h, head), c.stands_aside ? "NULL|2" : "NULL|1") << c.release.count() << " ms";
  }
}

TEST(OutboxLoop, a_backlog_of_one_conversation_larger_than_a_pass_goes_out_whole_and_in_order_without_waiting_for_the_tick) {
  StateHarness h(testing_support::with_loopback_peers(Config::defaults()));
  Sender sender(h);
  constexpr int kBacklog = 100;
  // The backlog takes 101 posts, as the first copy is posted twice.
  ScriptedPeer peer(standard_answers(), kBacklog + 8);
  sender.conversation = 1;
  // The peer is not taking copies yet: the first is refused until it comes back, and the rest wait behind it.
  sender.queue(peer.address(), "429 once");
  for (int i = 1; i < kBacklog; ++i) {
    sender.queue(peer.address(), "200");
  }
  // The next tick is an hour away: a pass that stopped at its cap must bring on the next itself.
  RunningLoop loop(outbox_loop(h.shared(), h.state().shutdown_receiver(), {1h, 20s}));
  std::vector<int> delivered;
  EXPECT_TRUE(eventually(
      [&] {
        // The place's pause runs on the server's clock, which moves on as the test waits.
        h.clock().advance(10ms);
        for (const auto& frame : frames_of<core::RelayState>(drain(*sender.sessions[0]))) {
          if (frame.state == kRelayDelivered) {
            // One byte is enough to name a copy here, since the numbers stay below 100.
            delivered.push_back(frame.msg_id[0]);
          }
        }
        return delivered.size() == static_cast<std::size_t>(kBacklog);
      },
      60s))
      << "only " << delivered.size() << " of the backlog's copies arrived before the guard";
  std::vector<int> in_order(kBacklog);
  std::iota(in_order.begin(), in_order.end(), 0);
  EXPECT_EQ(delivered, in_order) << "the backlog was delivered out of order";
  h.state().shutdown();
  EXPECT_TRUE(loop.ends());
}

// A pending copy of conversation `thread` for `place`, queued by `sender` at 100 and due then.
PendingCopy pending_copy(std::int64_t id, std::uint8_t thread, std::string place = "far.example:1",
                         std::uint32_t sender = 1) {
  PendingCopy copy;
  copy.id = id;
  copy.thread[0] = thread;
  // Copied here and moved on the next line; in the other order peer_server would be filled from a
  // string already moved from.
  copy.peer_server = place;
  copy.place = std::move(place);
  copy.sender = sender;
  copy.created_at = 100;
  copy.next_try_at = 100;
  return copy;
}

// The copies a lane may take at `now`, by id.
std::vector<std::int64_t> due_at(OutboxSchedule& schedule, std::uint64_t now) {
  std::vector<std::int64_t> out;
  // The order of a job is the copy's id. The schedule also lists jobs whose time has not come, so
  // the due time is compared here.
  for (const auto& [order, job] : schedule.waiting(now).jobs()) {
    if (job.due_at <= now) {
      out.push_back(static_cast<std::int64_t>(order));
    }
  }
  return out;
}

TEST(OutboxSchedule, offers_each_conversations_oldest_copy_and_a_copy_waiting_for_its_retry_holds_back_the_rest) {
  OutboxSchedule schedule;
  // The same thread to another server, and another thread to the same server, are other conversations.
  schedule.add({pending_copy(1, 0x71), pending_copy(2, 0x71), pending_copy(3, 0x71),
                pending_copy(4, 0x71, "other.example:1"), pending_copy(5, 0x72)},
               200);
  EXPECT_EQ(due_at(schedule, 200), (std::vector<std::int64_t>{1, 4, 5})) << "only the oldest copy of each conversation is due";
  EXPECT_EQ(schedule.last_seen(), 5);

  // The arguments after the id are the kind of failure, the attempts so far, the counts of 429s
  // and refusals, the next try, the time the copy began failing for the peer's state, and now.
  // Copy 1 fails at 200 and is due again at 1000.
  schedule.failed(1, RelayFailure::peer_state, 1, {}, 1000, 200, 200);
  EXPECT_EQ(due_at(schedule, 200), (std::vector<std::int64_t>{4, 5}))
      << "a copy waiting for its retry was overtaken by a later one of its conversation";
  EXPECT_EQ(due_at(schedule, 1000), (std::vector<std::int64_t>{1, 4, 5}));
  schedule.delivered(1, 300);
  EXPECT_EQ(due_at(schedule, 300), (std::vector<std::int64_t>{2, 4, 5}));
  // ended takes a copy out without a delivery, and its conversation moves on just as it does after
  // delivered.
  schedule.ended(2, 300);
  EXPECT_EQ(due_at(schedule, 300), (std::vector<std::int64_t>{3, 4, 5}));
  // Read again, a copy held already is left as it was.
  PendingCopy stale = pending_copy(3, 0x71);
  // A row read again may be older than what the schedule knows. If this copy's later time were
  // taken over, copy 3 would vanish from the due list below.
  stale.next_try_at = 99999;
  schedule.add({stale, pending_copy(6, 0x73)}, 300);
  EXPECT_EQ(due_at(schedule, 300), (std::vector<std::int64_t>{3, 4, 5, 6}));
}

TEST(OutboxSchedule, a_copy_the_peer_refused_twice_holds_back_nothing_and_is_due_on_its_own_retries) {
  OutboxSchedule schedule;
  // A conversation whose head had many 429s and one refusal: the 429s are no refusals.
  PendingCopy busy_head = pending_copy(4, 0x72);
  busy_head.attempts = 7;
  // Six 429s and one refusal, in that order. Seven failures in all, yet one refusal short of the
  // two that would let copy 5 pass.
  busy_head.answers = {6, 1};
  busy_head.next_try_at = 1000;
  schedule.add({pending_copy(1, 0x71), pending_copy(2, 0x71), pending_copy(3, 0x71), busy_head, pending_copy(5, 0x72)},
               200);
  schedule.failed(1, RelayFailure::copy_refused, 1, {0, 1}, 1000, std::nullopt, 200);
  EXPECT_EQ(due_at(schedule, 200), (std::vector<std::int64_t>{})) << "a copy refused once was overtaken";
  // The second refusal makes copy 1 stand aside, and copy 2 becomes the oldest one that counts.
  // Copy 3 still waits, now behind copy 2.
  schedule.failed(1, RelayFailure::copy_refused, 2, {0, 2}, 1000, std::nullopt, 200);
  EXPECT_EQ(due_at(schedule, 200), (std::vector<std::int64_t>{2}))
      << "a copy refused twice still holds back the rest of its conversation";
  // Copy 1 comes back on its own retry beside copy 2. Copy 5 stays hidden behind copy 4, which is
  // due at 1000 but has not stood aside.
  EXPECT_EQ(due_at(schedule, 1000), (std::vector<std::int64_t>{1, 2, 4}))
      << "the copy that stood aside is not due again on its own retry";
  schedule.delivered(2, 300);
  EXPECT_EQ(due_at(schedule, 300), (std::vector<std::int64_t>{3})) << "the rest of the conversation lost its order";
}

TEST(OutboxSchedule, offers_each_copy_under_its_senders_network_and_a_copy_of_no_known_network_under_its_senders_own) {
  PendingCopy known = pending_copy(1, 0x71, "far.example:1", 7);
  known.network = "198.51.100.0/24";
  OutboxSchedule schedule;
  schedule.add({known, pending_copy(2, 0x72, "far.example:1", 7), pending_copy(3, 0x73, "far.example:1", 8)}, 200);
  std::vector<std::string> networks;
  for (const auto& [order, job] : schedule.waiting(200).jobs()) {
    networks.push_back(job.owner + " " + job.network);
  }
  // Copy 2 has the same sender as copy 1 but no network on record, so it goes under "member 7".
  // Copies 2 and 3 would otherwise share one empty network and be limited as if they came from one
  // source.
  EXPECT_EQ(networks, (std::vector<std::string>{"7 198.51.100.0/24", "7 member 7", "8 member 8"}))
      << "copies queued before networks were recorded were lumped into one network";
}

// Ten minutes, in milliseconds like the schedule's other times.
constexpr std::uint64_t kRelease = 600'000;
constexpr std::uint64_t kMonth = 30ull * 86'400'000;

TEST(OutboxSchedule, a_head_failing_for_the_peers_state_holds_its_conversation_until_its_place_has_taken_others_a_while) {
  struct Case {
    std::string_view what;
    // The head's own next try after its first failure, at 1000.
    std::uint64_t head_retry_at;
    // When it is tried again, and whether that fails too.
    std::uint64_t tried_at;
  };
  // The place takes another copy at 2000: the head stands aside 10 minutes later, once it has failed again since.
  const Case cases[] = {
      {"its own retry comes first", 61'000, 61'000},
      {"its back-off outlasts the release time: tried then", 3'601'000, 2000 + kRelease},
  };
  for (const Case& c : cases) {
    // The head fails first at 1000; copy 3 is another conversation's, for the same place.
    auto failing = [&c] {
      auto schedule = std::make_unique<OutboxSchedule>(std::chrono::milliseconds(kRelease));
      schedule->add({pending_copy(1, 0x71), pending_copy(2, 0x71), pending_copy(3, 0x72)}, 500);
      schedule->failed(1, RelayFailure::peer_state, 1, {}, c.head_retry_at, 1000, 1000);
      return schedule;
    };
    auto away = failing();
    // Even a month on, the head is merely due again and copy 2 stays behind it. Since the place
    // has taken nothing after the failure, the release time has not begun, and there is no next
    // release to report.
    EXPECT_EQ(due_at(*away, 1000 + kMonth), (std::vector<std::int64_t>{1, 3}))
        << c.what << ": a place that took nothing let a later copy overtake its failing head";
    EXPECT_EQ(away->next_release_ms(), std::nullopt) << c.what;

    auto schedule = failing();
    // Copy 3 belongs to another conversation. Its delivery shows that the place does take copies,
    // and the release time runs from here.
    schedule->delivered(3, 2000);
    EXPECT_EQ(due_at(*schedule, c.tried_at), (std::vector<std::int64_t>{1})) << c.what << ": the head was not tried";
    const std::uint64_t own_retry = c.tried_at + 5'000'000;
    // The head fails again, still counted as failing since 1000. Its next try is set well past the
    // release, so what is due before then cannot be the head.
    schedule->failed(1, RelayFailure::peer_state, 2, {}, own_retry, 1000, c.tried_at);
    // Only the first case has time left between the second failure and the release. Neither copy
    // is due until then, so next_release_ms has to say when to look again.
    if (c.tried_at < 2000 + kRelease) {
      EXPECT_EQ(due_at(*schedule, 2000 + kRelease - 1), (std::vector<std::int64_t>{}))
          << c.what << ": the head stood aside before its place had taken others for the release time";
      EXPECT_EQ(schedule->next_release_ms(), std::optional<std::uint64_t>(2000 + kRelease)) << c.what;
    }
    EXPECT_EQ(due_at(*schedule, 2000 + kRelease), (std::vector<std::int64_t>{2}))
        << c.what << ": the later copy still waited behind a head failing while its place took others";
    EXPECT_EQ(due_at(*schedule, own_retry), (std::vector<std::int64_t>{1, 2}))
        << c.what << ": the head that stood aside is not due on its own retries";
  }
}

TEST(OutboxSchedule, read_afresh_a_failing_head_whose_place_took_a_copy_since_gets_one_more_try_before_it_stands_aside) {
  PendingCopy head = pending_copy(1, 0x71);
  // A row as a restarted worker would read it: failing since 1000, with its own next try far off
  // at 5,000,000.
  head.failing_since = 1000;
  head.attempts = 5;
  head.next_try_at = 5'000'000;
  OutboxSchedule schedule{std::chrono::milliseconds(kRelease)};
  // The map gives the time each place last took a copy, here 3000, after the head began failing at
  // 1000. The release therefore falls at 603,000, and one millisecond earlier nothing is due.
  schedule.rebuild({head, pending_copy(2, 0x71)}, {{"far.example:1", 3000}}, 4000);
  EXPECT_EQ(due_at(schedule, 3000 + kRelease - 1), (std::vector<std::int64_t>{}));
  EXPECT_EQ(due_at(schedule, 3000 + kRelease), (std::vector<std::int64_t>{1}))
      << "a head whose place took a copy after it began failing was not tried at the release time";
  // The head has had its try at the release time and failed, so copy 2 may go at once; the head's
  // own retry moves to 9,000,000.
  schedule.failed(1, RelayFailure::peer_state, 6, {}, 9'000'000, 1000, 3000 + kRelease);
  EXPECT_EQ(due_at(schedule, 3000 + kRelease), (std::vector<std::int64_t>{2}));

  // A delivery older than the failing tells nothing: the head holds on.
  OutboxSchedule older{std::chrono::milliseconds(kRelease)};
  older.rebuild({head, pending_copy(2, 0x71)}, {{"far.example:1", 900}}, 4000);
  // With no delivery since the failing began, no release is set: the head comes back on its own
  // retry and copy 2 stays behind it for as long as it fails.
  EXPECT_EQ(due_at(older, 5'000'000 + kMonth), (std::vector<std::int64_t>{1}));
}

std::uint64_t store_steps(StateHarness& h) {
  // The connection's running count of SQLite steps, read on the store's thread like other work on
  // that connection. One value means little: the cost of some work is the difference between two
  // readings.
  return h.on_store_thread([](Store& store) { return testing_support::vm_steps(StoreTestAccess::conn(store)); });
}

TEST(OutboxWorker, a_copy_ended_elsewhere_after_the_worker_read_it_is_passed_over_and_the_next_one_posted) {
  StateHarness h;
  Sender banned(h, 1);
  Sender other(h, 2);
  ScriptedPeer peer(standard_answers());
  OutboxWorker worker(h.state());
  // A pass over the empty queue comes first, so the worker has already read the store once when
  // the copies arrive.
  EXPECT_EQ(run_awaitable(worker.pass(client())).posted, 0u);
  banned.queue(peer.address(), "200");
  const std::int64_t row = other.queue(peer.address(), "200");
  // Takes the new rows into the worker's schedule without posting them, which makes room for the
  // change in the store that follows.
  EXPECT_TRUE(run_awaitable(worker.look()));
  // A ban ends the member's copies in the store, which the worker's picture of the queue still holds.
  ASSERT_TRUE(h.store().outbox().outbox_drop_sender(banned.user, now_ms()));
  // The banned member's copy is older and comes up first. The worker must find out from the store
  // that it is no longer pending before it posts, then go on to the next copy in the same pass.
  const auto report = run_awaitable(worker.pass(client()));
  peer.finish();
  EXPECT_EQ(report.posted, 1u);
  EXPECT_EQ(row_state(h, row), "delivered|0") << "the copy after one ended elsewhere was not posted";
  EXPECT_EQ(peer.requests().size(), 1u) << "a copy ended elsewhere was posted";
  EXPECT_EQ(worker.schedule().size(), 0u) << "the worker still holds a copy that is no longer pending";
}

// A loopback address where nothing listens: every connection to it is refused at once.
std::string refusing_place() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor unused(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(unused.local_endpoint().port());
  unused.close();
  return address;
}

TEST(OutboxWorker, an_attempt_costs_the_store_the_same_with_a_thousand_copies_pending_as_with_ten) {
  constexpr int kAttempts = 10;
  std::map<int, std::uint64_t> steps_per_attempt;
  for (const int pending : {kAttempts, 1000}) {
    StateHarness h(testing_support::with_loopback_peers(Config::defaults()));
    const std::string place = refusing_place();
    // Copies of other members waiting for their retries, each a conversation of its own, for the same place.
    ASSERT_TRUE(StoreTestAccess::conn(h.store())
                    .exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(pending - kAttempts) +
                          ") INSERT INTO dm_outbox (thread, msg_id, peer_server, body, created_at, next_try_at, "
                          "sender, place) SELECT randomblob(32), randomblob(16), '" + place + "', X'7B7D', " +
                          std::to_string(now_ms()) + ", " + std::to_string(now_ms() + 3'600'000) +
                          ", 100 + i % 50, '" + place + "' FROM n WHERE " + std::to_string(pending - kAttempts) +
                          " > 0"));
    OutboxWorker worker(h.state());
    // Lets the worker read the waiting copies before the measurement starts, so the cost of
    // loading them does not count towards the attempts.
    EXPECT_EQ(run_awaitable(worker.pass(client())).posted, 0u);
    Sender sender(h);
    for (int i = 0; i < kAttempts; ++i) {
      sender.queue(place, "never read");
    }
    // Read after the ten copies are queued, so the cost of queueing them is left out as well.
    const std::uint64_t before = store_steps(h);
    const OutboxPassReport report = run_awaitable(worker.pass(client()));
    const std::uint64_t after = store_steps(h);
    // All ten go to one place and all are tried: a refused connection does not end the posts to a
    // place for the pass, as a post that runs out of time does.
    EXPECT_EQ(report.posted, static_cast<std::size_t>(kAttempts)) << pending << " pending";
    steps_per_attempt[pending] = (after - before) / kAttempts;
  }
  // Allows a quarter more, so 400 steps with ten copies pending permit 500 with a thousand. A step
  // count, unlike a time, does not depend on how busy the machine is.
  EXPECT_LE(steps_per_attempt[1000], steps_per_attempt[kAttempts] + steps_per_attempt[kAttempts] / 4)
      << "SQLite ran " << steps_per_attempt[kAttempts] << " steps for each attempt with " << kAttempts
      << " copies pending and " << steps_per_attempt[1000] << " with 1000";
}

}  // namespace
}  // namespace harbek::server::workers
