/*
 * Tests the WebSocket session loop at three levels. LoopbackHost runs run_session over real
 * loopback TCP on two threads while a WsTestClient plays the peer; the HandleClientBytes tests
 * pass bytes straight to the message handler; the IdleWatch tests drive the timing rules alone. A
 * StateHarness supplies the server state and a fake clock, so silence is simulated by advancing
 * that clock, whereas waiting for other threads goes through eventually in real time. Declare the
 * harness before the host, because the host's destructor still shuts its state down.
 */
#include "net/session_loop.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "handlers/client_bytes.h"
#include "net/tcp_stream.h"
#include "server/startup.h"
#include "state/sessions.h"
#include "state_test_support.h"
#include "ws_test_client.h"

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;
using namespace testing_support;
using namespace std::chrono_literals;

// The same text answers an oversized message and an exhausted frame budget, in both cases with
// code 7.
constexpr std::string_view kRateLimited = "control rate limit exceeded, slow down";

// Polls until `done` holds; false after ten seconds. Only ever waits for something that must happen.
bool eventually(const std::function<bool()>& done) {
  // Real time on purpose: the harness's fake clock moves only when a test advances it, so a
  // deadline on it would never come.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    // The deadline is looked at only after the condition failed, so the condition is tried at
    // least once.
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The keep-alive looked at often, so the fake clock's moves are noticed at once.
SessionTimings quick_ticks(IdleDurations idle = {}) { return SessionTimings{idle, 2ms}; }

// Real sessions over loopback TCP: each `connect` accepts one connection and runs the session loop on it,
// on a two-thread io_context like the server's.
class LoopbackHost {
 public:
  // Port 0 lets the system pick a free port, which connect reads back from the acceptor. The work
  // guard keeps run() from returning while no session exists yet. The threads start in the body,
  // when all members are initialised, including those declared after threads_.
  explicit LoopbackHost(StateHarness& h, SessionTimings timings = quick_ticks())
      : h_(h),
        timings_(timings),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }

  // The order matters. Shutdown makes the session loops finish; their coroutines use this object's
  // members, so all of them must have ended before anything is destroyed. Then the guard is
  // released, the context runs out of work, and the threads are joined.
  ~LoopbackHost() {
    h_.state().shutdown();
    EXPECT_TRUE(eventually([&] { return ended_.load() == started_; })) << "a session did not end on shutdown";
    // Without this the context would never run out of work, and the wait below would use up its
    // ten seconds.
    guard_.reset();
    // Not stopped at once: the store's thread may still hold work for the context it just answered.
    EXPECT_TRUE(eventually([&] { return io_.stopped(); })) << "work was still held for the sessions' context";
    // Has no effect after a good wait; after a failed one it makes run() return, so that join
    // cannot hang.
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
  }

  // Both ends of one connection: the client that tests speak through and the server's own session
  // object. The session is null if it did not register in time.
  struct Connected {
    std::unique_ptr<WsTestClient> client;
    std::shared_ptr<Session> session;
  };

  // Finds the new session by comparing ids with a snapshot taken before the connection. That works
  // only if connections are made one after another; two at once could be mistaken for each other.
  Connected connect(std::optional<SessionSetup> setup = std::nullopt) {
    std::set<std::uint64_t> before;
    for (const auto& s : h_.state().sessions().all()) {
      before.insert(s->id());
    }
    // Counted before the coroutine is spawned, so the destructor waits for this connection even if
    // a later step fails.
    ++started_;
    asio::co_spawn(io_, serve_one(), asio::detached);
    Connected out;
    out.client = std::make_unique<WsTestClient>(acceptor_.local_endpoint().port());
    EXPECT_TRUE(eventually([&] {
      for (const auto& s : h_.state().sessions().all()) {
        if (!before.contains(s->id())) {
          out.session = s;
          return true;
        }
      }
      return false;
    })) << "the session was never registered";
    // Applied after the loop has registered the session, so it starts as any new one and is then
    // moved. Only the user and the phase are taken over; other fields of the setup are ignored
    // here.
    if (setup && out.session) {
      out.session->with([&](SessionState& s) {
        s.user_id = setup->user;
        s.phase = setup->phase;
      });
    }
    return out;
  }

  std::size_t ended() const { return ended_.load(); }
  // Waits for at least n endings since the host was created, not for n further ones.
  bool wait_ended(std::size_t n) {
    return eventually([&] { return ended_.load() >= n; });
  }

 private:
  asio::awaitable<void> serve_one() {
    // as_tuple turns a failed accept into an error code instead of an exception, so the count at
    // the end is still reached.
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      // The port has to be read before the socket is moved into the stream on the next line.
      const PeerAddress peer{"127.0.0.1", socket.remote_endpoint().port()};
      auto stream = make_tcp_stream(std::move(socket));
      co_await run_session(h_.shared(), connection_handlers(), *stream, peer, "", h_.state().shutdown_receiver(),
                           timings_);
    }
    // Reached after run_session returned and the stream is gone. A test that has seen the count
    // rise may therefore check what the session left behind.
    ++ended_;
  }

  StateHarness& h_;
  SessionTimings timings_;
  // Declared before the acceptor and the guard, so it is destroyed after them; both refer to it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  // Touched only by the test's thread, unlike ended_, which the context's threads increment and
  // therefore has to be atomic.
  std::size_t started_ = 0;
  std::atomic<std::size_t> ended_{0};
};

// Keeps the order of arrival and drops other kinds of frame, so unrelated frames from the server
// do not disturb a comparison.
std::vector<core::Error> errors_in(const std::vector<core::Frame>& frames) {
  std::vector<core::Error> out;
  for (const auto& f : frames) {
    if (const auto* e = f.get<core::Error>()) {
      out.push_back(*e);
    }
  }
  return out;
}

// Bytes that fail to decode for a reason other than an unknown opcode.
const std::vector<std::uint8_t> kMalformed = {0xff, 0x00};
// A well-formed frame map whose opcode no frame has.
const std::vector<std::uint8_t> kUnknownOpcode = {0xa1, 0x00, 0x19, 0x27, 0x0f};

// Takes the expected text from the decoder itself, so tests need not repeat its wording. The error
// is read only if decoding failed, since a decoded frame holds none.
std::string decode_error_of(const std::vector<std::uint8_t>& bytes) {
  auto frame = core::Frame::decode(bytes);
  EXPECT_FALSE(frame) << "the test bytes decode";
  return frame ? std::string() : frame.error().to_string();
}

TEST(SessionLoop, answers_a_ping_with_a_pong_carrying_its_payload) {
  StateHarness h;
  LoopbackHost host(h);
  auto c = host.connect();
  c.client->send_ping("abc");
  // The server's own keep-alive pings are skipped, leaving the pong as the first frame of
  // interest.
  auto pong = c.client->read_skipping_pings();
  ASSERT_TRUE(pong) << "no answer to the ping";
  EXPECT_EQ(pong->opcode, kWsPong);
  EXPECT_EQ(pong->payload, bytes_of("abc"));
}

TEST(SessionLoop, refuses_a_message_over_2_mib_without_decoding_it_and_stays_open) {
  StateHarness h;
  LoopbackHost host(h);
  auto c = host.connect();

  // One byte over the limit is the smallest message that must be refused. Code 7, not the decode
  // error's code 1, shows that the size was judged first.
  c.client->send_binary(std::vector<std::uint8_t>(kMaxControlMessage + 1, 0xa1));
  auto errors = errors_in(c.client->frames_before_pong());
  ASSERT_EQ(errors.size(), 1u) << "one byte over the limit";
  EXPECT_EQ(errors[0].code, 7u);
  EXPECT_EQ(errors[0].detail, std::string(kRateLimited));
  // The refusal costs the client this message only, not its connection.
  EXPECT_EQ(host.ended(), 0u);
}

TEST(SessionLoop, answers_client_messages_by_what_they_hold) {
  // One message and the exact list of ERROR frames it should bring; an empty list means silence.
  struct IntakeCase {
    std::string name;
    ClientFrame frame;
    std::vector<core::Error> want;
  };
  const std::vector<IntakeCase> cases = {
      {"an empty message is ignored", {kWsFin | kWsBinary, {}}, {}},
      {"an unknown opcode gets no answer", {kWsFin | kWsBinary, kUnknownOpcode}, {}},
      {"a malformed frame gets ERROR 1 with the decoder's text",
       {kWsFin | kWsBinary, kMalformed},
       {core::Error{1, decode_error_of(kMalformed)}}},
      {"a text message is taken as the same bytes in binary",
       {kWsFin | kWsText, kMalformed},
       {core::Error{1, decode_error_of(kMalformed)}}},
      {"a media datagram goes to the relay", {kWsFin | kWsBinary, {0x01, 0x02, 0x03}}, {}},
  };
  StateHarness h;
  LoopbackHost host(h);
  auto c = host.connect();
  // The cases share one connection, so each one after the first also shows that the message before
  // it did not end the session.
  for (const auto& ic : cases) {
    SCOPED_TRACE(ic.name);
    c.client->send(ic.frame);
    EXPECT_EQ(errors_in(c.client->frames_before_pong()), ic.want);
  }
  // The same malformed bytes split over a fragment and its continuation.
  c.client->send({kWsBinary, {kMalformed[0]}});
  // The first byte was sent without kWsFin and left the message open; this frame supplies the
  // second byte and completes it. Exactly one error is expected, for the joined bytes and not for
  // each fragment.
  c.client->send({kWsFin | kWsContinuation, {kMalformed[1]}});
  EXPECT_EQ(errors_in(c.client->frames_before_pong()),
            std::vector<core::Error>{(core::Error{1, decode_error_of(kMalformed)})})
      << "fragments were not put together";
}

TEST(SessionLoop, a_malformed_frame_over_the_frame_budget_gets_only_the_rate_limit_error) {
  StateHarness h;
  LoopbackHost host(h);
  auto c = host.connect();
  // The fake clock stands still: the bucket stays empty.
  while (c.session->admit_frame(1)) {
  }
  // Within budget these bytes bring ERROR 1, as tested above; getting only code 7 shows that
  // admission comes before decoding.
  c.client->send_binary(kMalformed);
  EXPECT_EQ(errors_in(c.client->frames_before_pong()),
            std::vector<core::Error>{(core::Error{7, std::string(kRateLimited)})});
}

TEST(SessionLoop, a_protocol_violation_ends_the_session_with_a_close_without_status) {
  StateHarness h;
  LoopbackHost host(h);
  auto c = host.connect();
  // The last member set to false is what breaks the protocol here. Other frames in these tests
  // leave it at its default.
  c.client->send({kWsFin | kWsBinary, bytes_of("x"), false});
  auto close = c.client->read_skipping_pings();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kWsClose);
  EXPECT_TRUE(close->payload.empty()) << "the close carried a status";
  // Waiting first makes the count below meaningful, since the session leaves the table before
  // run_session returns.
  EXPECT_TRUE(host.wait_ended(1));
  EXPECT_EQ(h.state().sessions().client_count(), 0u) << "the session stayed registered";
}

TEST(SessionLoop, closes_a_silent_session_after_the_limit_of_its_phase) {
  struct SilenceCase {
    Phase phase;
    std::chrono::seconds limit;
    std::string reason;
  };
  // An authenticated session is allowed 30 seconds of silence; one still in an earlier phase gets
  // 120.
  const std::vector<SilenceCase> cases = {
      {Phase::Authenticated, 30s, "no traffic for 30 seconds"},
      {Phase::Greeted, 120s, "no traffic for 120 seconds"},
      {Phase::New, 120s, "no traffic for 120 seconds"},
  };
  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.reason);
    StateHarness h;
    // The time to authenticate is out of the way: this is about silence alone.
    LoopbackHost host(h, quick_ticks(IdleDurations{.authenticate_within = std::chrono::hours(1)}));
    auto c = host.connect(SessionSetup{.user = 3, .phase = sc.phase});
    // Traffic restarts the count: two stretches just short of the limit do not close.
    h.clock().advance(sc.limit - 1s);
    // This exchange is the traffic that restarts the count. For an authenticated session the clock
    // then covers 29 + 29 = 58 seconds in all without a close, although the limit is 30.
    c.client->frames_before_pong();
    h.clock().advance(sc.limit - 1s);
    c.client->frames_before_pong();
    EXPECT_EQ(host.ended(), 0u) << "closed although the client spoke";
    h.clock().advance(sc.limit);
    // Advancing by the whole limit also makes a keep-alive ping due, which may arrive ahead of the
    // close.
    auto close = c.client->read_skipping_pings();
    ASSERT_TRUE(close) << "no close";
    EXPECT_EQ(close->opcode, kWsClose);
    EXPECT_EQ(close->close_code(), 1000);
    EXPECT_EQ(close->close_reason(), sc.reason);
  }
}

TEST(SessionLoop, pings_the_client_once_the_interval_has_passed) {
  StateHarness h;
  LoopbackHost host(h);
  auto c = host.connect();
  // Exactly the default ping interval, and well short of either silence limit, so a ping is due
  // but no close.
  h.clock().advance(10s);
  auto ping = c.client->read_frame();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, kWsPing);
  EXPECT_TRUE(ping->payload.empty());
}

TEST(SessionLoop, shutdown_closes_every_session_without_a_status) {
  StateHarness h;
  LoopbackHost host(h);
  auto a = host.connect();
  auto b = host.connect(SessionSetup{.user = 4, .phase = Phase::Authenticated});
  // The host's destructor calls shutdown again, so a second call has to be harmless.
  h.state().shutdown();
  for (auto* client : {a.client.get(), b.client.get()}) {
    auto close = client->read_skipping_pings();
    ASSERT_TRUE(close) << "no close frame";
    EXPECT_EQ(close->opcode, kWsClose);
    EXPECT_TRUE(close->payload.empty()) << "the shutdown close carried a status";
    // No frame after the close means that the server ended the connection as well.
    EXPECT_FALSE(client->read_frame()) << "the connection stayed open";
  }
  EXPECT_TRUE(host.wait_ended(2));
}

TEST(SessionLoop, tells_others_of_a_departure_only_when_the_users_last_session_ends) {
  StateHarness h;
  LoopbackHost host(h);
  auto first = host.connect(SessionSetup{.user = 7, .phase = Phase::Authenticated});
  auto second = host.connect(SessionSetup{.user = 7, .phase = Phase::Authenticated});
  auto observer = host.connect(SessionSetup{.user = 8, .phase = Phase::Authenticated});

  // The first session leaves with a close handshake and the second through close() below, so two
  // ways of ending are covered.
  first.client->send_close(1000, "bye");
  auto echo = first.client->read_skipping_pings();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->opcode, kWsClose);
  EXPECT_EQ(echo->close_code(), 1000) << "the client's close was not echoed with its status";
  // Fixes the order: the second session must still be present when the first one is cleaned up,
  // otherwise the test would not cover that case.
  ASSERT_TRUE(host.wait_ended(1));

  second.client->close();
  ASSERT_TRUE(host.wait_ended(2));

  std::vector<core::UserEvent> departures;
  for (const auto& f : observer.client->frames_before_pong()) {
    if (const auto* e = f.get<core::UserEvent>()) {
      departures.push_back(*e);
    }
  }
  // A departure announced for the first session as well would make this two, because the observer
  // was connected all along.
  ASSERT_EQ(departures.size(), 1u) << "one departure, sent when the second session ended";
  EXPECT_EQ(departures[0].op, 2u);
  EXPECT_EQ(departures[0].user_id, 7u);
  EXPECT_FALSE(departures[0].user);
  EXPECT_FALSE(departures[0].channel);
}

TEST(SessionLoop, a_kick_ends_a_session_whose_queue_is_full) {
  StateHarness h;
  LoopbackHost host(h);
  auto c = host.connect();
  // Far more than the socket buffers take while the client does not read: the writer blocks on it.
  ASSERT_TRUE(c.session->send_encoded(std::make_shared<const std::vector<std::uint8_t>>(32u << 20, 0x42)));
  // One shared buffer is queued again and again, so filling the queue needs no new encoding.
  auto small = std::make_shared<const std::vector<std::uint8_t>>(encoded(core::Error{5, "filler"}));
  int sent = 0;
  while (c.session->send_encoded(small)) {
    // Bounds the loop in case the queue accepts everything. The writer is stuck on the 32 MiB
    // message ahead, so nothing is drained meanwhile.
    ASSERT_LT(++sent, 100000) << "the queue never filled";
  }
  // The queue has just refused a frame, so the close must reach the client by some way that does
  // not need a free place in it.
  c.session->close(4003, "kicked");

  std::optional<ServerFrame> last;
  // Reading starts only now, which unblocks the writer. Data frames may come before the close; if
  // the connection ends without one, last holds a data frame and the check below fails.
  while (auto frame = c.client->read_frame()) {
    last = std::move(frame);
    if (last->opcode == kWsClose) {
      break;
    }
  }
  ASSERT_TRUE(last) << "nothing arrived";
  EXPECT_EQ(last->opcode, kWsClose) << "the kick's close never came";
  EXPECT_EQ(last->close_code(), 4003);
  EXPECT_EQ(last->close_reason(), "kicked");
  EXPECT_TRUE(host.wait_ended(1));
}

TEST(SessionLoop, a_client_that_stops_reading_is_ended_by_the_write_deadline) {
  StateHarness h;
  // The fake clock is never advanced here, so no silence limit can end the session. It has to be
  // the write deadline, running in real time and kept short.
  LoopbackHost host(h, quick_ticks(IdleDurations{10s, 200ms, 200ms}));
  auto c = host.connect();
  ASSERT_TRUE(c.session->send_encoded(std::make_shared<const std::vector<std::uint8_t>>(32u << 20, 0x42)));
  EXPECT_TRUE(host.wait_ended(1)) << "a write to a client that does not read held the session";
  EXPECT_EQ(h.state().sessions().client_count(), 0u);
}

struct BytesCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  // The message's real length; 0 for the bytes' own.
  std::size_t length = 0;
  // Prepares the session before the bytes arrive; an empty function leaves it as the harness made
  // it.
  std::function<void(Session&)> before;
  std::vector<core::Error> want;
};

TEST(HandleClientBytes, sorts_refuses_and_decodes_by_the_rules) {
  // Builds a preparation step from any of the session's admit methods: it asks for one unit at a
  // time until refused. The clock stands still, so the bucket is still empty when the message
  // comes.
  const auto exhaust = [](bool (Session::*admit)(std::size_t)) {
    return [admit](Session& s) {
      while ((s.*admit)(1)) {
      }
    };
  };
  // The harness's default session counts as past authentication, as the 64 KiB + 1 row without
  // this step shows, so the smaller limit has to be switched on explicitly.
  const auto unauthenticated = [](Session& s) { s.with([](SessionState& st) { st.phase = Phase::Greeted; }); };
  // The offset appears in the refusal text, which is why the expected message says "offset 5".
  core::AttachChunk attach;
  attach.offset = 5;
  attach.data = {1, 2, 3};
  // Rows marked as cut pass only limit + 1 bytes together with the larger real length, as a reader
  // that stops early would. The 64 KiB rows sit on both sides of the limit: exactly 65536 bytes
  // reach the decoder and bring ERROR 1, 65537 are refused with code 7.
  const std::vector<BytesCase> cases = {
      {"an empty message", {}, 0, {}, {}},
      {"a lone media marker", {0x01}, 0, {}, {}},
      {"a message cut at 2 MiB + 1 of a longer one", std::vector<std::uint8_t>(kMaxControlMessage + 1, 0xa1),
       kMaxControlMessage + 5000, {}, {core::Error{7, std::string(kRateLimited)}}},
      {"an unknown opcode", kUnknownOpcode, 0, {}, {}},
      {"a malformed frame", kMalformed, 0, {}, {core::Error{1, decode_error_of(kMalformed)}}},
      {"a malformed frame over the frame budget", kMalformed, 0, exhaust(&Session::admit_frame),
       {core::Error{7, std::string(kRateLimited)}}},
      {"a decoded frame over the frame budget", encoded(core::Error{1, "x"}), 0, exhaust(&Session::admit_frame),
       {core::Error{7, std::string(kRateLimited)}}},
      {"an attachment chunk over its budget", encoded(core::Frame(std::move(attach))), 0,
       exhaust(&Session::admit_attach_chunk),
       {core::Error{7, "attachment chunk at offset 5 is over this server's upload budget"}}},
      {"a screen-share chunk over its budget", encoded(core::StreamChunk{1, {1, 2}}), 0,
       exhaust(&Session::admit_stream_chunk),
       {core::Error{7, "screen share is over this server's stream budget"}}},
      {"exactly 64 KiB before authentication", std::vector<std::uint8_t>(kMaxUnauthenticatedMessage, 0xff), 0,
       unauthenticated, {core::Error{1, decode_error_of(std::vector<std::uint8_t>(kMaxUnauthenticatedMessage, 0xff))}}},
      {"64 KiB + 1 before authentication", std::vector<std::uint8_t>(kMaxUnauthenticatedMessage + 1, 0xff), 0,
       unauthenticated, {core::Error{7, std::string(kRateLimited)}}},
      {"a message cut at 64 KiB + 1 before authentication",
       std::vector<std::uint8_t>(kMaxUnauthenticatedMessage + 1, 0xff), 16u << 20, unauthenticated,
       {core::Error{7, std::string(kRateLimited)}}},
      {"64 KiB + 1 after authentication", std::vector<std::uint8_t>(kMaxUnauthenticatedMessage + 1, 0xff), 0, {},
       {core::Error{1, decode_error_of(std::vector<std::uint8_t>(kMaxUnauthenticatedMessage + 1, 0xff))}}},
  };
  for (const auto& bc : cases) {
    SCOPED_TRACE(bc.name);
    // Every row gets its own state, since some of them empty a budget for good.
    StateHarness h;
    auto session = h.connect();
    if (bc.before) {
      bc.before(*session);
    }
    const std::size_t length = bc.length == 0 ? bc.bytes.size() : bc.length;
    // The coroutine reads its captures from the lambda object, which lives until the end of this
    // statement; run_awaitable must therefore finish the work before returning.
    run_awaitable([&]() -> asio::awaitable<bool> {
      co_await handlers::handle_client_bytes(h.state(), session, bc.bytes, length);
      co_return true;
    }());
    auto drained = drain(*session);
    EXPECT_EQ(frames_of<core::Error>(drained), bc.want);
    EXPECT_FALSE(drained.close) << "the session was closed";
  }
}

// The size check comes before admission: a message over 2 MiB costs no token, one of exactly 2 MiB is
// charged like any frame (and refused by the byte budget), a small malformed one takes a token and its bytes.
TEST(HandleClientBytes, charges_what_passes_the_size_check_and_nothing_else) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    double frame_tokens;
    double byte_tokens;
  };
  // A refusal by the byte budget does not give the frame token back: exactly 2 MiB costs 1 frame
  // token and 0 byte tokens. The malformed frame costs 1 and its 2 bytes.
  const Case cases[] = {
      {"malformed within budget", kMalformed, 1.0, static_cast<double>(kMalformed.size())},
      {"exactly 2 MiB", std::vector<std::uint8_t>(kMaxControlMessage, 0xff), 1.0, 0.0},
      {"2 MiB and 1 byte", std::vector<std::uint8_t>(kMaxControlMessage + 1, 0xff), 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateHarness h;
    auto session = h.connect();
    // Both levels are read in one visit to the session's state, so they belong to the same moment.
    auto tokens = [&] {
      return session->with([](SessionState& s) {
        return std::pair(s.buckets.frame_bucket.tokens(), s.buckets.frame_byte_bucket.tokens());
      });
    };
    const auto before = tokens();
    run_awaitable([&]() -> asio::awaitable<bool> {
      co_await handlers::handle_client_bytes(h.state(), session, c.bytes, c.bytes.size());
      co_return true;
    }());
    const auto after = tokens();
    // The differences are exact because the clock does not move and nothing is refilled between
    // the two readings.
    EXPECT_DOUBLE_EQ(before.first - after.first, c.frame_tokens) << "frame tokens taken";
    EXPECT_DOUBLE_EQ(before.second - after.second, c.byte_tokens) << "byte tokens taken";
  }
}

// Out of the table a session does nothing more: a frame that would change the server's settings is
// dropped unanswered once the session was taken out or is closing, whatever it would have done.
TEST(HandleClientBytes, drops_what_a_session_out_of_the_table_sends) {
  struct Case {
    const char* what;
    std::function<void(ServerState&, Session&)> before;
    bool applied;
  };
  // The test holds its own pointer to the session, so the handler can still be called after the
  // session has left the table.
  const Case cases[] = {
      {"in the table", [](ServerState&, Session&) {}, true},
      {"taken out of the table", [](ServerState& state, Session& s) { (void)state.take_session(s.id()); }, false},
      {"closing", [](ServerState&, Session& s) { s.close(1000, "kicked"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StateHarness h;
    // An owner with admin rights, so that a refusal for lack of permission cannot be taken for the
    // drop under test.
    auto session = h.connect(SessionSetup{.user = add_owner(h), .role = 4, .admin = true});
    c.before(h.state(), *session);
    const std::uint64_t before = h.store().retention_days();
    // Five more than the present value, so an applied change is always visible in the store.
    const auto bytes = encoded(core::SettingsSet{before + 5, std::nullopt, std::nullopt});
    run_awaitable([&]() -> asio::awaitable<bool> {
      co_await handlers::handle_client_bytes(h.state(), session, bytes, bytes.size());
      co_return true;
    }());
    EXPECT_EQ(h.store().retention_days(), c.applied ? before + 5 : before);
    // The drop must be silent: neither the setting changes nor does a state frame go out.
    EXPECT_EQ(frames_of<core::SettingsState>(drain(*session)).size(), c.applied ? 1u : 0u);
  }
}

TEST(IdleWatch, pings_every_interval_and_closes_after_the_limit_of_the_phase) {
  FakeClock clock;
  IdleWatch watch(clock, IdleDurations{});
  const MonoTime start = clock.now();
  struct Step {
    std::chrono::seconds at;
    bool authenticated;
    IdleAction want;
  };
  // The watch remembers its last ping, so the steps depend on their order: at 15 s only 5 have
  // passed since the ping at 10. At 30 s the same moment gives a ping before authentication and a
  // close after it. At 120 s the silence limit wins over the equal limit for authenticating.
  const std::vector<Step> steps = {
      {0s, true, IdleAction::Nothing},   {9s, true, IdleAction::Nothing},   {10s, true, IdleAction::Ping},
      {15s, true, IdleAction::Nothing},  {20s, true, IdleAction::Ping},     {29s, false, IdleAction::Nothing},
      {30s, false, IdleAction::Ping},    {30s, true, IdleAction::Close},    {119s, false, IdleAction::Ping},
      {120s, false, IdleAction::Close},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(watch.check(start + s.at, s.authenticated), s.want)
        << "at " << s.at.count() << " s, authenticated " << s.authenticated;
  }
  EXPECT_EQ(watch.close_reason(true), "no traffic for 30 seconds");
  EXPECT_EQ(watch.close_reason(false), "no traffic for 120 seconds");
  // The steps passed their times to check and left the clock alone; saw_traffic reads it, so it
  // must now stand at 100 s. Second 129 is then only 29 seconds after the traffic.
  clock.advance(100s);
  watch.saw_traffic();
  // Only a close is ruled out, since a ping may well be due at this moment.
  EXPECT_NE(watch.check(start + 129s, true), IdleAction::Close) << "traffic did not restart the count";
}

TEST(IdleWatch, closes_a_session_that_has_not_authenticated_within_the_limit_whatever_it_sends) {
  struct Case {
    std::string what;
    // The session is authenticated from this many seconds on; none: never.
    std::optional<int> authenticated_from;
    // The first second at which the watch closes; none: never within five minutes.
    std::optional<int> closed_at;
    IdleAction closed_with = IdleAction::Nothing;
  };
  // Authenticating at 119 s is just in time. At 121 s it is too late, because the watch has
  // already given up at 120.
  const std::vector<Case> cases = {
      {"never authenticated", std::nullopt, 120, IdleAction::Unauthenticated},
      {"authenticated at 119 s", 119, std::nullopt},
      {"authenticating at 121 s", 121, 120, IdleAction::Unauthenticated},
      {"authenticated at the start", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    IdleWatch watch(clock, IdleDurations{});
    std::optional<int> closed_at;
    IdleAction closed_with = IdleAction::Nothing;
    // Stops at the first closing action, so the recorded second is the earliest one. Five minutes
    // go well past both limits.
    for (int second = 1; second <= 300 && !closed_at; ++second) {
      clock.advance(1s);
      // The client sends something every second.
      watch.saw_traffic();
      // False throughout when the case names no second.
      const bool authenticated = c.authenticated_from && second >= *c.authenticated_from;
      const IdleAction action = watch.check(clock.now(), authenticated);
      if (action == IdleAction::Close || action == IdleAction::Unauthenticated) {
        closed_at = second;
        closed_with = action;
      }
    }
    EXPECT_EQ(closed_at, c.closed_at);
    EXPECT_EQ(closed_with, c.closed_with);
  }
  EXPECT_EQ(IdleWatch(steady_clock(), IdleDurations{}).unauthenticated_reason(),
            "not authenticated within 120 seconds");
}

}  // namespace
}  // namespace harbek::server::http
