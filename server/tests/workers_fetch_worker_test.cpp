/*
 * Follows a relayed blob from queue to disk: fetch_one asks the origin and returns an Attempt,
 * handle_attempt turns that into store rows, files and ATTACH_READY frames, and FetchWorker passes
 * choose which queued fetches run. WorkerHarness owns the data directory, the state and the store,
 * while FakeTlsServer plays the origins on loopback. Tests about waiting move the harness's fake
 * clock, and tests about fairness compare the order of notes in a Timeline or count held
 * connections. Plain data written by a server's handler is read only after that server's finish().
 */
#include "workers/fetch_worker.h"

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "attachments/blob_store.h"
#include "config/text.h"
#include "crypto.h"
#include "log.h"
#include "loopback_peers_support.h"
#include "selftest_fake_peer.h"
#include "state_test_support.h"
#include "store/attachments.h"
#include "store/peers.h"
#include "store_test_support.h"
#include "workers_test_support.h"

namespace harbek::server::attach_fetch {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::crypto::to_hex;
using testing_support::drain;
using testing_support::FakeTlsServer;
using testing_support::frames_of;
using testing_support::PeerConnection;
using testing_support::run_awaitable;
using testing_support::server_pair;
using testing_support::StateHarness;
using testing_support::Timeline;

using testing_support::TempDir;

// Serves both as the server's attachment cap and as the client's body limit. The tests take a blob
// of exactly 1000 bytes and refuse one of 1001.
constexpr std::uint64_t kMaxBytes = 1000;
// Only a stall waits out its deadline; every other answer comes at once, so it gets the default deadline
// and a loaded machine cannot make its handshake time out.
constexpr std::chrono::milliseconds kStallLimit{2000};
constexpr std::chrono::milliseconds kPatientLimit{10000};
// Bytes not listed are zero. The ids used in these tests differ in their leading bytes, so new
// ones must too, or two fetches would share a row.
const std::array<std::uint8_t, 16> kBlob{0xb1, 0x0b, 0x1d};
const std::array<std::uint8_t, 16> kMessage{0x3e, 0x55};
const std::array<std::uint8_t, 32> kThread{0x7d};
const std::array<std::uint8_t, 32> kRecipientKey{0xfe};
// The name this server goes by with the origin; it comes back as "peer" in the signed request
// body.
constexpr std::string_view kHere = "here.example:8443";

// Runs through 26 letters from first, so the text depends on position and a lost or shifted byte
// changes the digest. content(200, 'a') and content(200, 'A') have the same length but differ in
// each byte.
std::string content(std::size_t size, char first = 'a') {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>(first + i % 26);
  }
  return out;
}

std::string sha_hex(std::string_view bytes) { return to_hex(core::crypto::sha256({core::crypto::text_bytes(bytes)})); }

// The answer an origin gives for a blob: its head declaring `size` and `sha`, then `body`.
std::string blob_answer(std::string_view body, std::string size, std::string sha) {
  // Content-Length follows the real body while the two X-Harbek headers repeat whatever the caller
  // claims. A test can thus send 99 bytes under a declared 100 in a well-formed HTTP answer.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nX-Harbek-Size: " + size + "\r\nX-Harbek-Sha256: " + sha +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}
// The honest form: size and digest are worked out from the body itself.
std::string blob_answer(std::string_view body) { return blob_answer(body, std::to_string(body.size()), sha_hex(body)); }

// What the origin was asked.
struct Asked {
  std::string head;
  std::string body;
};

Asked read_asked(PeerConnection& peer) {
  Asked asked{peer.read_head(), {}};
  const auto at = asked.head.find("Content-Length: ");
  if (at != std::string::npos) {
    // The 16 skips "Content-Length: " itself, and stoul stops at the line's end. A request without
    // that header leaves the body empty.
    asked.body = peer.read_bytes(std::stoul(asked.head.substr(at + 16)));
  }
  return asked;
}

// Answers each request with `answer`, then closes; or, when `stall`, leaves the rest unsaid until the client
// goes away. With a timeline, notes "{name} asked" for each request and "{name} gave up" when a client left
// a stalled one.
std::function<void(PeerConnection&)> origin(std::string answer, bool stall = false, Asked* asked = nullptr,
                                            Timeline* timeline = nullptr, std::string name = {}) {
  // Holds its own copies of the answer and the name, since the server calls it later on another
  // thread. The asked and timeline pointers are only borrowed: what they point to must outlive the
  // server.
  return [answer = std::move(answer), stall, asked, timeline, name = std::move(name)](PeerConnection& peer) {
    Asked got = read_asked(peer);
    if (asked != nullptr) {
      *asked = std::move(got);
    }
    // Noted before the answer is written, so a client that has its answer is certain to have its
    // request on the timeline.
    if (timeline != nullptr) {
      timeline->note(name + " asked");
    }
    peer.write(answer);
    if (stall) {
      // The client has nothing more to say, so this read ends when it hangs up; only then is
      // giving up noted.
      peer.read_bytes(1);
      if (timeline != nullptr) {
        timeline->note(name + " gave up");
      }
    }
    peer.close();
  };
}

// Turns an Attempt into one line, so the tables below compare an outcome and its reason as text. A
// Done whose file was there before the fetch reads, for example, "done 200 already there".
std::string shown(const Attempt& attempt) {
  if (const auto* done = std::get_if<Attempt::Done>(&attempt.value)) {
    return "done " + std::to_string(done->size) + (done->placed ? "" : " already there");
  }
  if (const auto* refused = std::get_if<Attempt::Refused>(&attempt.value)) {
    return "refused: " + refused->reason;
  }
  if (const auto* busy = std::get_if<Attempt::Busy>(&attempt.value)) {
    return busy->come_back_ms ? "busy for " + std::to_string(*busy->come_back_ms) + " ms" : "busy";
  }
  // Retry is the one alternative left; if another is ever added, std::get throws here instead of
  // printing something false.
  return "retry: " + std::get<Attempt::Retry>(attempt.value).reason;
}

class WorkerHarness {
 public:
  // The default budget of 2^30 bytes is far above anything the tests store, so only those that
  // pass a small max_total meet it. The user gets two sessions, which is why ready_counts() gives
  // two numbers.
  explicit WorkerHarness(std::uint64_t max_total = 1ull << 30) : h_(config_for(dir_, max_total)) {
    user_ = testing_support::add_user(h_.store(), 7);
    sessions_ = {h_.connect({user_}), h_.connect({user_})};
  }

  static Config config_for(const TempDir& dir, std::uint64_t max_total) {
    // Under the default configuration an origin on loopback is refused before it is asked, so the
    // fake servers could not be reached without this opening.
    Config config = testing_support::with_loopback_peers(Config::defaults());
    config.data_dir = (dir.path() / "data").string();
    config.attachments.max_bytes = kMaxBytes;
    config.attachments.max_total_bytes = max_total;
    return config;
  }

  // Puts a fetch in the queue and returns the row as stored. It uses the store directly on the
  // calling thread, so it is for times when no worker is running; queue_meanwhile covers the rest.
  // Without a user the fetch belongs to the harness's own.
  AttachmentFetchRow queue(std::string origin, const std::array<std::uint8_t, 16>& id = kBlob,
                           std::optional<std::uint32_t> user = std::nullopt) {
    EXPECT_TRUE(store().peers().attachment_fetch_enqueue(id, kThread, kMessage, 3, user.value_or(user_), origin,
                                                         net::place_key(origin), kHere, kRecipientKey, now_ms()));
    auto row = store().peers().attachment_fetch_row(id);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : AttachmentFetchRow{};
  }

  // The same through the store's thread, for when a worker is using the store.
  void queue_meanwhile(std::string origin, const std::array<std::uint8_t, 16>& id = kBlob,
                       std::optional<std::uint32_t> user = std::nullopt) {
    auto enqueue = [&, this](Store& store) {
      return store.peers().attachment_fetch_enqueue(id, kThread, kMessage, 3, user.value_or(user_), origin,
                                                    net::place_key(origin), kHere, kRecipientKey, now_ms());
    };
    // The lambda borrows this call's arguments, so the store thread must be done with it before
    // the call returns.
    EXPECT_TRUE(h_.on_store_thread(std::move(enqueue)));
  }

  Attempt fetch(const AttachmentFetchRow& row, std::chrono::milliseconds limit = kPatientLimit) {
    // Accepts any certificate, because the fake origins use a test one. The limit decides how long
    // a silent origin is waited for.
    auto client = net::HttpsClient::create({limit, net::Trust::any_certificate(), kMaxBytes});
    EXPECT_TRUE(client);
    return run_awaitable(fetch_one(h_.shared(), *client, row));
  }

  // Applies an outcome as the worker would, without a download. The fixed default time makes a
  // retry's due time a matter of plain addition. The coroutine borrows the arguments, which is
  // sound because run_awaitable finishes it before this returns.
  void handle(const AttachmentFetchRow& row, Attempt attempt, std::uint64_t now = 1'000'000) {
    auto task = [&]() -> asio::awaitable<bool> {
      co_await handle_attempt(h_.shared(), row, std::move(attempt), now);
      co_return true;
    };
    run_awaitable(task());
  }

  Store& store() { return h_.store(); }
  StateHarness& harness() { return h_; }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path blob_path(const std::array<std::uint8_t, 16>& id = kBlob) const { return attachments::path_for(data(), id); }
  fs::path temp(const std::array<std::uint8_t, 16>& id = kBlob) const { return attachments::temp_path(data(), id); }
  std::string file_text(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Puts bytes where a finished fetch of kBlob leaves them, so handle can be tested without any
  // origin.
  void write_blob(std::string_view bytes) {
    auto file = attachments::create(data(), kBlob);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all(core::crypto::text_bytes(bytes)));
  }
  // The ATTACH_READY frames each of the recipient's sessions was sent.
  std::vector<std::size_t> ready_counts() {
    // Drains the sessions, so a second call would count only frames sent since the first.
    std::vector<std::size_t> out;
    for (auto& s : sessions_) {
      out.push_back(frames_of<core::AttachReady>(drain(*s)).size());
    }
    return out;
  }

 private:
  // Must stay above h_: members are built in order, and the state's configuration is made from
  // this directory's path. It also means the directory is removed after the state is gone.
  TempDir dir_;
  StateHarness h_;
  std::uint32_t user_ = 0;
  std::vector<std::shared_ptr<Session>> sessions_;
};

std::string origin_of(const FakeTlsServer& server) { return "localhost:" + std::to_string(server.address().port()); }

TEST(AttachmentsFetchWorker, signs_the_request_and_brings_the_blob_in_checked) {
  WorkerHarness w;
  // Exactly the cap, the largest blob that may come in.
  const std::string blob = content(kMaxBytes);
  Asked asked;
  FakeTlsServer server(server_pair().server_config, origin(blob_answer(blob), false, &asked));
  const AttachmentFetchRow row = w.queue(origin_of(server));
  const Attempt attempt = w.fetch(row);
  server.finish();
  EXPECT_EQ(shown(attempt), "done 1000");

  EXPECT_TRUE(asked.head.starts_with("POST /api/attach/fetch HTTP/1.1\r\n")) << asked.head;
  EXPECT_NE(asked.head.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << asked.head;
  // Compared byte for byte, since the signature covers the body as sent: another key order or a
  // stray space would be another message.
  EXPECT_EQ(asked.body, "{\"id\":\"" + to_hex(kBlob) + "\",\"msg_id\":\"" + to_hex(kMessage) +
                            "\",\"peer\":\"here.example:8443\",\"thread\":\"" + to_hex(kThread) + "\",\"to\":\"" +
                            to_hex(kRecipientKey) + "\"}");
  const auto line_at = asked.head.find("x-harbek-server: ");
  ASSERT_NE(line_at, std::string::npos) << asked.head;
  // The header's value is server id, a number and a signature, joined by colons. The 17 skips
  // "x-harbek-server: ", and the two colons found next split off the parts.
  const std::string value = asked.head.substr(line_at + 17, asked.head.find("\r\n", line_at) - line_at - 17);
  const auto first = value.find(':');
  const auto second = value.find(':', first + 1);
  EXPECT_EQ(value.substr(0, first), w.harness().state().identity().server_id_hex());
  const auto signature = config_text::hex_decode(value.substr(second + 1));
  ASSERT_TRUE(signature);
  // Checked with the number taken from the header and the body the origin received, which is what
  // an origin has to work with.
  EXPECT_TRUE(core::crypto::verify_attach_fetch(w.harness().state().identity().server_id,
                                                std::stoull(value.substr(first + 1, second - first - 1)),
                                                core::crypto::text_bytes(asked.body), *signature))
      << "the request's signature does not verify";

  // The file is in its final place as soon as fetch_one returns; the row and the frames come only
  // with handle below.
  EXPECT_EQ(w.file_text(w.blob_path()), blob);
  EXPECT_FALSE(fs::exists(w.temp())) << "the partial download stayed";

  log::Capture capture;
  w.handle(row, attempt);
  EXPECT_EQ(w.ready_counts(), (std::vector<std::size_t>{1, 1})) << "ATTACH_READY did not reach both sessions";
  const auto recorded = w.store().attachments().attachment_row(kBlob);
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ((*recorded)->state, 2);
  EXPECT_EQ((*recorded)->size, kMaxBytes);
  EXPECT_EQ((*recorded)->message_id, kMessage);
  EXPECT_EQ((*recorded)->source_server, origin_of(server));
  // A failed read falls back to the row, which is not nullopt, so a store error cannot pass for an
  // emptied queue.
  EXPECT_EQ(w.store().peers().attachment_fetch_row(kBlob).value_or(row), std::nullopt) << "the fetch stayed queued";
  EXPECT_EQ(capture.count("fetched a relayed blob"), 1u);
}

TEST(AttachmentsFetchWorker, what_an_origin_may_do_wrong_is_refused_or_retried_and_leaves_no_file) {
  const std::string hundred = content(100);
  // The answer is sent as it stands; stall then keeps the connection open, so the client has to
  // run into its deadline.
  struct Case {
    std::string name;
    std::string answer;
    std::string outcome;
    bool stall = false;
  };
  // The outcomes fall into three kinds. An explicit 400 or 403 and a declared size of 0 or over
  // the cap end the fetch; a 429 means busy, with "Retry-After: 2" giving 2000 ms; the rest, such
  // as a 500, a redirect, unusable headers, a wrong length or digest and a timeout, may be tried
  // again. The size "+100" counts as 100, since that case gets as far as the digest check.
  const std::vector<Case> cases = {
      {"an error body", "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\n\r\n{\"ok\":false,\"code\":5}",
       "refused: the origin refused the fetch with 403 Forbidden"},
      {"400", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
       "refused: the origin refused the fetch with 400 Bad Request"},
      // Not a refusal of the blob: the origin asks to be left alone for a while.
      {"429", "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n\r\n", "busy"},
      {"429 with a wait", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 2\r\nContent-Length: 0\r\n\r\n",
       "busy for 2000 ms"},
      {"500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       "retry: the origin answered 500 Internal Server Error"},
      {"a redirect", "HTTP/1.1 302 Found\r\nLocation: https://elsewhere.example/\r\nContent-Length: 0\r\n\r\n",
       "retry: the origin answered 302 Found"},
      {"not a blob", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>not json either</html>",
       "retry: the reply carried no usable X-Harbek-Size"},
      {"size not decimal", blob_answer(hundred, "1e2", sha_hex(hundred)),
       "retry: the reply carried no usable X-Harbek-Size"},
      {"digest too short", blob_answer(hundred, "100", sha_hex(hundred).substr(2)),
       "retry: the reply carried no usable X-Harbek-Sha256"},
      {"size 0", blob_answer("", "0", sha_hex("")), "refused: the blob is 0 bytes, over this server's 1000 cap"},
      {"over the cap", blob_answer(content(1001)), "refused: the blob is 1001 bytes, over this server's 1000 cap"},
      {"a wrong digest", blob_answer(hundred, "+100", sha_hex("other")),
       "retry: the bytes did not hash to the value the origin declared"},
      {"a byte short", blob_answer(hundred.substr(1), "100", sha_hex(hundred)),
       "retry: the origin sent 99 bytes and declared 100"},
      {"a byte long", blob_answer(hundred + "x", "100", sha_hex(hundred)),
       "retry: the origin sent more than the size it declared"},
      {"a stall before the head", "", "retry: could not reach the origin: reading the answer head: timed out after 2000 ms",
       true},
      {"a stall in the body", blob_answer(hundred).substr(0, blob_answer(hundred).size() - 50),
       "retry: the transfer broke off: reading the answer body: timed out after 2000 ms", true},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case, so a file left by one answer cannot be blamed on the next.
    WorkerHarness w;
    FakeTlsServer server(server_pair().server_config, origin(c.answer, c.stall));
    // Only stalled cases get the short limit, and their expected text names its 2000 ms; changing
    // kStallLimit means changing those strings.
    const Attempt attempt = w.fetch(w.queue(origin_of(server)), c.stall ? kStallLimit : kPatientLimit);
    server.finish();
    EXPECT_EQ(shown(attempt), c.outcome) << c.name;
    EXPECT_FALSE(fs::exists(w.temp())) << c.name << ": the partial download stayed";
    EXPECT_FALSE(fs::exists(w.blob_path())) << c.name << ": a blob was left";
  }
}

TEST(AttachmentsFetchWorker, refuses_before_downloading_a_blob_the_budget_cannot_hold_and_retries_an_absent_origin) {
  // The budget is 150 bytes and the next line records a blob of 100, which leaves 50: the 100
  // bytes offered do not fit.
  WorkerHarness full(150);
  ASSERT_TRUE(full.store().attachments().attachment_receive({0x01}, 1, 1, 100, {}, kMessage, 1, "", 1 << 20));
  FakeTlsServer server(server_pair().server_config, origin(blob_answer(content(100))));
  EXPECT_EQ(shown(full.fetch(full.queue(origin_of(server)))), "refused: this server has no room for it");
  server.finish();
  // The declared size is enough to decide, so not even a partial file may appear.
  EXPECT_FALSE(fs::exists(full.temp()));

  WorkerHarness w;
  asio::io_context io;
  // Binding to port 0 makes the system choose a free port; closing the acceptor then leaves an
  // address where nobody listens, so the connection is refused.
  asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  EXPECT_EQ(shown(w.fetch(w.queue(address))),
            "retry: could not reach the origin: connecting to " + address + ": Connection refused");
}

TEST(AttachmentsFetchWorker, an_origin_on_this_machine_is_not_asked_unless_the_operator_opened_it) {
  WorkerHarness w;
  std::atomic<bool> asked{false};
  FakeTlsServer server(server_pair().server_config, [&](PeerConnection&) { asked = true; });
  const std::string address = "127.0.0.1:" + std::to_string(server.address().port());
  // Made from the default configuration and not the harness's, so this client has no permission
  // for loopback peers.
  auto closed = make_client(Config::defaults());
  ASSERT_TRUE(closed) << closed.error().report();
  const Attempt attempt = run_awaitable(fetch_one(w.harness().shared(), *closed, w.queue(address)));
  EXPECT_EQ(shown(attempt), "retry: could not reach the origin: connecting to " + address +
                                ": 127.0.0.1 is not a public address");
  // Comes before the two checks, so the server has finished with any connection it might have had.
  server.finish();
  EXPECT_FALSE(asked) << "the origin on loopback was asked";
  EXPECT_FALSE(server.handshake_ok()) << "a connection reached the origin on loopback";
}

TEST(AttachmentsFetchWorker, retries_after_one_five_and_fifteen_minutes_then_gives_up) {
  struct Case {
    std::uint32_t attempts_before;
    std::optional<std::uint64_t> next_in_ms;  // none: given up
  };
  // Each failure picks the next wait: the first gives 1 minute, the second 5, the third 15, and
  // the fourth ends the fetch.
  const Case cases[] = {{0, 60000}, {1, 300000}, {2, 900000}, {3, std::nullopt}};
  constexpr std::uint64_t kNow = 5'000'000;
  for (const auto& c : cases) {
    WorkerHarness w;
    AttachmentFetchRow row = w.queue("origin.example:1");
    // Brings the stored row to the same count as the local copy changed below, so the store and
    // the row handed to handle agree.
    ASSERT_TRUE(w.store().peers().attachment_fetch_retry(kBlob, c.attempts_before, 0));
    row.attempts = c.attempts_before;
    log::Capture capture;
    w.handle(row, Attempt{Attempt::Retry{"the origin answered 503 Service Unavailable"}}, kNow);
    const auto after = w.store().peers().attachment_fetch_row(kBlob);
    ASSERT_TRUE(after && *after);
    if (c.next_in_ms) {
      EXPECT_EQ((*after)->state, AttachmentFetchRow::kPending);
      EXPECT_EQ((*after)->attempts, c.attempts_before + 1);
      // For the first case this is 5,000,000 + 60,000 = 5,060,000.
      EXPECT_EQ((*after)->next_try_at, kNow + *c.next_in_ms) << "after " << c.attempts_before + 1 << " failures";
      EXPECT_EQ(capture.count("blob fetch will try again"), 1u);
    } else {
      EXPECT_EQ((*after)->state, AttachmentFetchRow::kRefused) << "the fourth failure did not give up";
      EXPECT_EQ(capture.count("blob fetch gave up"), 1u);
    }
  }
  // Counts outside the schedule, 0 and the largest 32-bit value, give no delay rather than a wrong
  // one.
  EXPECT_EQ(retry_delay_ms(0), std::nullopt);
  EXPECT_EQ(retry_delay_ms(std::numeric_limits<std::uint32_t>::max()), std::nullopt);
}

TEST(AttachmentsFetchWorker, an_origin_that_answers_429_is_left_alone_for_its_wait_and_its_fetches_stay_queued_untried) {
  WorkerHarness w;
  log::Capture capture;
  Timeline timeline;
  // Has room for two requests, so a wrong second one would be answered and noted on the timeline
  // instead of failing to connect.
  FakeTlsServer server(
      server_pair().server_config,
      origin("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 30\r\nContent-Length: 0\r\n\r\n", false, nullptr,
             &timeline, "busy"),
      2);
  // A second blob at the same origin: it must wait with the first, without being asked for itself.
  const std::array<std::uint8_t, 16> second{0x5e};
  w.queue(origin_of(server));
  w.queue(origin_of(server), second);
  auto client = make_client(w.harness().state().config());
  ASSERT_TRUE(client);
  FetchWorker worker(w.harness().shared());
  std::vector<std::uint64_t> asked;
  auto wake = [&]() -> asio::awaitable<bool> {
    // The callback is how a pass asks to be woken again; collecting its values shows which alarms
    // the worker would have set.
    co_await worker.pass(*client, [&](std::uint64_t ms) { asked.push_back(ms); });
    co_return true;
  };
  run_awaitable(wake());
  // The fake clock has not moved, so the wait still has its full 30000 ms to go and no request may
  // be made.
  run_awaitable(wake());
  server.finish();
  EXPECT_EQ(timeline.count("busy asked"), 1u) << "an origin that asked to be left alone was asked again";
  // The second wake, before the wait is over, asks again for its end.
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{30000, 30000})) << "the worker was not asked to wake when the wait ends";
  for (const auto& id : {kBlob, second}) {
    const auto row = w.store().peers().attachment_fetch_row(id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((**row).state, AttachmentFetchRow::kPending) << "a 429 gave the fetch up";
    EXPECT_EQ((**row).attempts, 0u) << "a 429 counted as one of the fetch's tries";
  }
  EXPECT_EQ(capture.count("blob fetch refused"), 0u);
}

// The worker's alarm keeps the soonest time it was asked for and drops a later one: an origin's wait that ends
// after an alarm already set is met only if the wake that alarm brings on asks again. Each wake asks for one when
// its soonest fetch comes due, on the server's clock.
TEST(AttachmentsFetchWorker, a_wake_brought_on_before_an_origins_wait_is_over_asks_for_a_wake_at_its_end) {
  WorkerHarness w;
  std::atomic<int> asks{0};
  FakeTlsServer server(
      server_pair().server_config,
      [&asks](PeerConnection& peer) {
        (void)read_asked(peer);
        // The counter goes up after it is read: the first request gets the 429 and any later one
        // the blob.
        peer.write(asks++ == 0 ? "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3\r\nContent-Length: 0\r\n\r\n"
                               : blob_answer(content(100)));
        peer.close();
      },
      2);
  w.queue(origin_of(server));
  auto client = make_client(w.harness().state().config());
  ASSERT_TRUE(client);
  FetchWorker worker(w.harness().shared());
  testing_support::FakeClock& clock = w.harness().clock();
  std::vector<std::uint64_t> asked;
  // One wake of the worker; what it asks for is added to the same list, so the list shows the
  // alarms across wakes.
  auto wake = [&] { run_awaitable(worker.pass(*client, [&](std::uint64_t ms) { asked.push_back(ms); })); };
  wake();
  ASSERT_EQ(asked, std::vector<std::uint64_t>{3000});
  // An alarm set earlier, for something else, brings on a wake a second later.
  clock.advance(1s);
  wake();
  // The wait ends 3000 ms after the first wake and one second has passed, so 2000 remain. Asking
  // for 3000 again would wake the worker a second late.
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{3000, 2000}))
      << "a wake before the origin's wait was over left the fetch to the worker's tick";
  // Now 1 s + 2 s = 3 s have passed, exactly the origin's wait, so this wake must fetch.
  clock.advance(2s);
  wake();
  server.finish();
  EXPECT_EQ(asks.load(), 2) << "the fetch was not made once the origin's wait was over";
  const auto recorded = w.store().attachments().attachment_row(kBlob);
  EXPECT_TRUE(recorded && *recorded) << "the blob was not brought in";
}

// A wait the lanes asked for during a wake may ring while that wake still runs, its alarm taking the wake: one
// origin asks for a second's rest while another takes two to answer. The wake then ends asking for one when its
// soonest fetch comes due, or that fetch waits for the worker's tick.
TEST(AttachmentsFetchWorker, a_wake_whose_alarm_rang_while_it_ran_asks_for_one_when_its_soonest_fetch_comes_due) {
  WorkerHarness w;
  const std::uint32_t other_user = testing_support::add_user(w.store(), 8);
  const std::array<std::uint8_t, 16> slow_blob{0x51};
  testing_support::FakeClock& clock = w.harness().clock();
  std::atomic<int> busy_asks{0};
  // Set by the worker's alarm callback and read by the slow origin's handler, which holds its
  // answer until the busy origin's rest has been asked for. This fixes the order without relying
  // on sleeps.
  std::atomic<bool> rest_asked{false};
  FakeTlsServer busy(
      server_pair().server_config,
      [&busy_asks](PeerConnection& peer) {
        (void)read_asked(peer);
        peer.write(busy_asks++ == 0 ? "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n"
                                    : blob_answer(content(100)));
        peer.close();
      },
      2);
  FakeTlsServer slow(
      server_pair().server_config,
      [&](PeerConnection& peer) {
        (void)read_asked(peer);
        // Answers once the worker asked for the busy origin's rest, two seconds later on the server's clock.
        EXPECT_TRUE(testing_support::eventually([&] { return rest_asked.load(); }));
        // Moves the clock past the busy origin's one-second rest while the pass is still running,
        // so the alarm set for that rest has already rung when the pass ends.
        clock.advance(2s);
        peer.write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
        peer.close();
      },
      1);
  w.queue(origin_of(busy));
  // Another user and another origin, so this fetch can run beside the busy one.
  w.queue(origin_of(slow), slow_blob, other_user);
  auto client = make_client(w.harness().state().config());
  ASSERT_TRUE(client);
  FetchWorker worker(w.harness().shared());
  // The worker's alarm: the soonest time asked for, until it rings.
  std::optional<MonoTime> alarm;
  // Behaves as the worker's alarm does: one that has rung is cleared, then the sooner of the one
  // still set and the one asked for is kept. With an alarm at 1 s still to come, a request for 60
  // s changes nothing.
  auto ask = [&](std::uint64_t ms) {
    if (alarm && *alarm <= clock.now()) {
      alarm.reset();
    }
    const MonoTime at = clock.now() + std::chrono::milliseconds(ms);
    alarm = std::min(alarm.value_or(at), at);
    rest_asked = true;
  };
  const workers::LanesReport report = run_awaitable(worker.pass(*client, ask));
  busy.finish();
  slow.finish();
  // Both requests fall within the single pass: once the rest is over, the origin is asked again
  // without a new wake.
  EXPECT_EQ(busy_asks.load(), 2) << "the busy origin was not asked again once its rest was over";
  ASSERT_TRUE(report.next_due_in_ms) << "the slow origin's retry was not left due";
  // The alarm left by the pass may have rung by now; a rung alarm wakes nobody, so it must not
  // count in the comparison below.
  if (alarm && *alarm <= clock.now()) {
    alarm.reset();
  }
  EXPECT_EQ(alarm, clock.now() + std::chrono::milliseconds(*report.next_due_in_ms))
      << "the wake ended with no alarm set for its soonest fetch";
}

// An origin that answers 429 with "Retry-After: 1" to one user's blob, every time, and serves another user's,
// queued after it: once the pause is over, the origin's next fetch is the other user's, whose turn it is.
TEST(AttachmentsFetchWorker, an_origin_answering_429_to_one_users_blob_still_gives_another_users_blob) {
  constexpr int kWakes = 4;
  WorkerHarness w;
  const std::uint32_t other_user = testing_support::add_user(w.store(), 8);
  const std::array<std::uint8_t, 16> friends_blob{0xf1};
  Timeline timeline;
  FakeTlsServer server(
      server_pair().server_config,
      [&](PeerConnection& peer) {
        const Asked asked = read_asked(peer);
        // The signed body names the blob in hex, which tells the handler whose fetch this is.
        const bool refused = asked.body.find(to_hex(kBlob)) != std::string::npos;
        timeline.note(refused ? "refused asked" : "friend asked");
        peer.write(refused ? "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n"
                           : blob_answer(content(100)));
        peer.close();
      },
      2 * kWakes);
  w.queue(origin_of(server));
  w.queue(origin_of(server), friends_blob, other_user);
  auto client = make_client(w.harness().state().config());
  ASSERT_TRUE(client);
  FetchWorker worker(w.harness().shared());
  auto fetched = [&] {
    // Goes through the store's thread, as a query made while a worker exists should.
    auto row = w.harness().on_store_thread([&](Store& store) { return store.attachments().attachment_row(friends_blob); });
    return row && *row;
  };
  // A hang guard of four pauses, not a measure.
  for (int i = 0; i < kWakes && !fetched(); ++i) {
    // Stays 0 if the pass asks for no wake, in which case the clock does not move.
    std::uint64_t pause_ms = 0;
    run_awaitable([&]() -> asio::awaitable<bool> {
      co_await worker.pass(*client, [&](std::uint64_t ms) { pause_ms = ms; });
      co_return true;
    }());
    // Jumps straight to the end of the pause, so four one-second waits cost no real time.
    w.harness().clock().advance(std::chrono::milliseconds(pause_ms));
  }
  server.finish();
  EXPECT_TRUE(fetched()) << "the other user's blob was not fetched; the origin was asked for the refused one "
                         << timeline.count("refused asked") << " times";
  EXPECT_EQ(timeline.first("refused asked"), 0u);
  // The timeline must start with the refused blob, which was queued first, and then the friend's:
  // after the pause the turn passes to the other user instead of going back to the oldest fetch.
  EXPECT_EQ(timeline.first("friend asked"), 1u) << "after its pause the origin was asked for the refused blob again";
  const auto row = w.store().peers().attachment_fetch_row(kBlob);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).state, AttachmentFetchRow::kPending) << "a 429 gave the refused fetch up";
  EXPECT_EQ((**row).attempts, 0u) << "a 429 counted as one of the refused fetch's tries";
}

// What an origin limiting its fetches did to the blobs of several users.
struct LimitedOrigin {
  // Each blob's id, and the user whose it is, by number.
  std::vector<std::pair<std::array<std::uint8_t, 16>, int>> blobs;
  // When the origin took each blob, in ms after the start; blobs it never took are absent.
  std::map<std::string, std::uint64_t> taken_at;
  std::map<int, int> taken_of_user;
  // When the origin was asked, in ms after the start.
  std::vector<std::uint64_t> asked_at;

  int asked() const { return static_cast<int>(asked_at.size()); }
  // Gives 0 when nothing was taken, which would meet any upper limit. Tests that bound it
  // therefore also check how many blobs were taken.
  std::uint64_t last_taken_ms() const {
    std::uint64_t last = 0;
    for (const auto& [blob, at] : taken_at) {
      last = std::max(last, at);
    }
    return last;
  }
};

// What a limited origin answers a fetch: given the blob's hex, how long since it last took a fetch (when it took
// one) and how long since the start, the 429's extra header lines when it refuses, none when it serves.
using OriginLimit = std::function<std::optional<std::string>(const std::string& blob,
                                                             std::optional<std::chrono::nanoseconds> since_taken,
                                                             std::chrono::nanoseconds elapsed)>;
// Goes into the 429's head as it stands, so it needs its own line end. An empty string makes a 429
// without Retry-After, which is not the same as no value: that means the blob is served.
const std::string kOneSecond = "Retry-After: 1\r\n";

// Queues `blobs` at an origin that answers as `limit` says; runs the worker's wakes for `watched` on the server's
// clock, moved on to the end of each wait.
LimitedOrigin run_against_limited_origin(WorkerHarness& w,
                                         std::vector<std::pair<std::array<std::uint8_t, 16>, int>> blobs,
                                         const OriginLimit& limit, std::chrono::seconds watched) {
  LimitedOrigin seen;
  seen.blobs = std::move(blobs);
  std::vector<std::uint32_t> users{0};
  testing_support::FakeClock& clock = w.harness().clock();
  // Times are kept relative to this, as the limits and the results speak of time since the start.
  const MonoTime start = clock.now();
  // Guards seen and last_taken, which the server's handler writes and the end of this function
  // reads.
  std::mutex mutex;
  std::optional<MonoTime> last_taken;
  std::map<std::string, int> user_of;
  for (const auto& [id, user] : seen.blobs) {
    user_of[to_hex(id)] = user;
  }
  FakeTlsServer server(
      server_pair().server_config,
      [&](PeerConnection& peer) {
        const Asked asked = read_asked(peer);
        // The 6 skips the characters "id":" with their quotes, and 32 hex digits are the 16 bytes
        // of an id.
        const std::string blob = asked.body.substr(asked.body.find("\"id\":\"") + 6, 32);
        const MonoTime now = clock.now();
        std::optional<std::string> refused;
        {
          std::lock_guard lock(mutex);
          const auto elapsed_ms = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
          seen.asked_at.push_back(elapsed_ms);
          refused = limit(blob, last_taken ? std::optional(now - *last_taken) : std::nullopt, now - start);
          if (!refused) {
            // Only a fetch that was served moves this on. A refused one does not, so asking too
            // early does not lengthen the origin's limit.
            last_taken = now;
            seen.taken_at[blob] = elapsed_ms;
            ++seen.taken_of_user[user_of[blob]];
          }
        }
        peer.write(refused ? "HTTP/1.1 429 Too Many Requests\r\n" + *refused + "Content-Length: 0\r\n\r\n"
                           : blob_answer(content(100)));
        peer.close();
      },
      1000);
  std::map<int, std::uint32_t> user_ids;
  for (const auto& [id, user] : seen.blobs) {
    if (!user_ids.contains(user)) {
      // The harness already has a user made from 7; counting from 0x60 keeps these apart from it.
      user_ids[user] = testing_support::add_user(w.store(), static_cast<std::uint8_t>(0x60 + user));
    }
    w.queue(origin_of(server), id, user_ids[user]);
  }
  FetchWorker worker(w.harness().shared());
  auto client = make_client(w.harness().state().config());
  EXPECT_TRUE(client);
  // Each round is one wake. The clock then jumps to when the pass says its next fetch is due, or
  // by 1000 ms if it names none; the minimum of 1 ms keeps the loop moving when the answer is 0.
  while (client && clock.now() - start < watched) {
    const workers::LanesReport report = run_awaitable(worker.pass(*client));
    clock.advance(std::chrono::milliseconds(std::max<std::uint64_t>(report.next_due_in_ms.value_or(1000), 1)));
  }
  // Ends the handler's work before the results are returned.
  server.finish();
  std::lock_guard lock(mutex);
  return seen;
}

// Puts the user and the number in bytes of their own, so ids differ for any pair below 256.
std::array<std::uint8_t, 16> numbered_blob(int user, int n) {
  return {0xb7, static_cast<std::uint8_t>(user), static_cast<std::uint8_t>(n)};
}

// An origin's 429s read against the two shapes of limiter a fetch meets: one on the whole origin, which must
// still serve each user in turn, and one on a single blob, which must not hold up the same user's other blobs.
TEST(AttachmentsFetchWorker, an_origin_limiting_its_whole_place_or_one_blob_serves_every_user_and_every_other_blob) {
  {
    SCOPED_TRACE("one fetch a second for the whole origin, two users");
    WorkerHarness w;
    std::vector<std::pair<std::array<std::uint8_t, 16>, int>> blobs;
    // More than the origin takes in the time watched, so each user has blobs due throughout.
    for (int n = 0; n < 16; ++n) {
      // 16 blobs for each of two users make 32, while an origin giving one a second takes about 12
      // in the time watched.
      blobs.emplace_back(numbered_blob(1, n), 1);
    }
    for (int n = 0; n < 16; ++n) {
      blobs.emplace_back(numbered_blob(2, n), 2);
    }
    const LimitedOrigin seen = run_against_limited_origin(
        w, blobs,
        [](const std::string&, std::optional<std::chrono::nanoseconds> since, auto) {
          // The first fetch has no earlier one to be measured against, so it is served.
          return since && *since < 1s ? std::optional(kOneSecond) : std::nullopt;
        },
        12s);
    // A user from whom nothing was taken has no entry, and at() would throw on that.
    const int first = seen.taken_of_user.contains(1) ? seen.taken_of_user.at(1) : 0;
    const int second = seen.taken_of_user.contains(2) ? seen.taken_of_user.at(2) : 0;
    // Each user must have at least a quarter of all blobs taken, which is half of an even share.
    // With 12 taken that means 3 or more each, since 4 * 3 = 12.
    EXPECT_TRUE(first > 0 && second > 0 && 4 * first >= first + second && 4 * second >= first + second)
        << "the origin gave one user " << first << " blobs and the other " << second << " in 12 s, asked "
        << seen.asked() << " times: not at least half an even share each";
  }
  {
    SCOPED_TRACE("429 for ever to one blob");
    WorkerHarness w;
    const auto refused = numbered_blob(1, 0);
    const LimitedOrigin seen = run_against_limited_origin(
        w, {{refused, 1}, {numbered_blob(1, 1), 1}, {numbered_blob(1, 2), 1}},
        [refused = to_hex(refused)](const std::string& blob, auto, auto) {
          return blob == refused ? std::optional(kOneSecond) : std::nullopt;
        },
        10s);
    // Only the two served blobs are checked; the refused one can never arrive.
    for (int n : {1, 2}) {
      EXPECT_TRUE(seen.taken_at.contains(to_hex(numbered_blob(1, n))))
          << "the same user's blob " << n << " was not fetched within 10 s beside one the origin refuses for ever; "
          << "the origin was asked " << seen.asked() << " times";
    }
  }
}

// An origin's 429s over time: one refusing every fetch for two minutes and then serving, and one giving a blob a
// second and answering any sooner 429 with no Retry-After, as a plain rate limiter does. Two users, five blobs each.
TEST(AttachmentsFetchWorker, an_origin_that_refused_everything_or_named_no_wait_is_served_again_soon) {
  std::vector<std::pair<std::array<std::uint8_t, 16>, int>> blobs;
  for (int n = 0; n < 5; ++n) {
    // The users' blobs alternate in the queue, so neither has all of its blobs ahead of the
    // other's.
    blobs.emplace_back(numbered_blob(1, n), 1);
    blobs.emplace_back(numbered_blob(2, n), 2);
  }
  {
    SCOPED_TRACE("429 Retry-After: 1 to everything for 120 s, then every blob given");
    WorkerHarness w;
    const LimitedOrigin seen = run_against_limited_origin(
        w, blobs, [](const std::string&, auto, std::chrono::nanoseconds elapsed) {
          // Refuses by time alone, whichever blob is asked for, so no fetch can succeed before 120
          // s.
          return elapsed < 120s ? std::optional(kOneSecond) : std::nullopt;
        },
        150s);
    EXPECT_EQ(seen.taken_at.size(), blobs.size());
    // 132000 ms is the 120 s of refusals plus 12 s for ten blobs. Waits that grew longer with each
    // 429 could run past this.
    EXPECT_LE(seen.last_taken_ms(), 132000u) << "the last blob came " << seen.last_taken_ms() / 1000.0 - 120
                                             << " s after the origin served again, not within 12 s";
    const auto during = std::count_if(seen.asked_at.begin(), seen.asked_at.end(), [](std::uint64_t at) { return at < 120000; });
    // Obeying a one-second wait gives about 120 requests in 120 s, at 0, 1, 2 and so on; the limit
    // leaves two to spare.
    EXPECT_LE(during, 122) << "the origin was asked more than once a second while it refused everything";
  }
  {
    SCOPED_TRACE("one blob a second, 429 with no Retry-After to any sooner");
    WorkerHarness w;
    const LimitedOrigin seen = run_against_limited_origin(
        w, blobs, [](const std::string&, std::optional<std::chrono::nanoseconds> since, auto) {
          // The empty string refuses without naming a wait, so the worker has to choose one
          // itself.
          return since && *since < 1s ? std::optional(std::string()) : std::nullopt;
        },
        40s);
    EXPECT_EQ(seen.taken_at.size(), blobs.size()) << "the origin was asked " << seen.asked() << " times";
    // Ten blobs at one a second need at least 9 s. The limit of 30 s leaves room for the worker's
    // own choice of wait but not for one that keeps growing.
    EXPECT_LE(seen.last_taken_ms(), 30000u) << "the last blob came after " << seen.last_taken_ms() / 1000.0
                                            << " s, not within 30 s";
  }
}

TEST(AttachmentsFetchWorker, a_refusal_ends_the_fetch_for_good) {
  WorkerHarness w;
  const AttachmentFetchRow row = w.queue("origin.example:1");
  log::Capture capture;
  w.handle(row, Attempt{Attempt::Refused{"the origin refused the fetch with 404 Not Found"}});
  // A failed read or a missing row falls back to the row as queued, whose state is not refused, so
  // either would fail the check.
  EXPECT_EQ(w.store().peers().attachment_fetch_row(kBlob).value_or(std::nullopt).value_or(row).state,
            AttachmentFetchRow::kRefused);
  EXPECT_EQ(capture.count("blob fetch refused"), 1u);
  EXPECT_EQ(w.ready_counts(), (std::vector<std::size_t>{0, 0}));
}

// The origin picks the ids: a fetch must never put its bytes over a file already there.
TEST(AttachmentsFetchWorker, never_replaces_a_blob_already_on_disk) {
  const std::string fetched = content(200, 'A');
  struct Case {
    std::string name;
    std::string on_disk;
    std::string outcome;
  };
  // The first case has the same length and other bytes; the second is the first 20 bytes of what
  // is fetched. So neither a length check nor a comparison of the shared part would be enough
  // alone.
  const Case cases[] = {
      {"other bytes", content(200, 'a'), "refused: a different blob with that id is already stored here"},
      {"other length", content(20, 'A'), "refused: a different blob with that id is already stored here"},
      {"the same bytes", fetched, "done 200 already there"},
  };
  for (const auto& c : cases) {
    WorkerHarness w;
    w.write_blob(c.on_disk);
    FakeTlsServer server(server_pair().server_config, origin(blob_answer(fetched)));
    const AttachmentFetchRow row = w.queue(origin_of(server));
    const Attempt attempt = w.fetch(row);
    server.finish();
    EXPECT_EQ(shown(attempt), c.outcome) << c.name;
    EXPECT_EQ(w.file_text(w.blob_path()), c.on_disk) << c.name << ": the file on disk was replaced";
    EXPECT_FALSE(fs::exists(w.temp())) << c.name;
    w.handle(row, attempt);
    const bool recorded = std::holds_alternative<Attempt::Done>(attempt.value);
    // The flag turns into 0 or 1 for each session: a blob found in place with the same bytes is
    // still recorded and announced, a refused one is not.
    EXPECT_EQ(w.ready_counts(), (std::vector<std::size_t>{recorded, recorded})) << c.name;
  }
}

TEST(AttachmentsFetchWorker, a_failed_record_removes_only_a_file_this_fetch_placed_and_no_row_names) {
  struct Case {
    std::string name;
    std::string sql;  // what breaks the store
    bool placed;
    bool file_stays;
  };
  // The trigger stops inserts but leaves the table readable, so it can be seen that no row names
  // the file. What happens to the file then depends on placed, which says whether this fetch put
  // it there.
  const Case cases[] = {
      {"the insert fails", "CREATE TRIGGER no_insert BEFORE INSERT ON attachments BEGIN SELECT RAISE(ABORT, 'disk full'); END",
       true, false},
      {"the insert fails on a file not ours",
       "CREATE TRIGGER no_insert BEFORE INSERT ON attachments BEGIN SELECT RAISE(ABORT, 'disk full'); END", false, true},
      // Whether a row names the file cannot be told: it stays.
      {"the table is gone", "PRAGMA foreign_keys = OFF; DROP TABLE attachments", true, true},
  };
  for (const auto& c : cases) {
    WorkerHarness w;
    const std::string blob = content(50);
    // The file is on disk in each case; only the placed flag handed over below says whose it is.
    w.write_blob(blob);
    const AttachmentFetchRow row = w.queue("origin.example:1");
    ASSERT_TRUE(StoreTestAccess::conn(w.store()).exec(c.sql)) << c.sql;
    log::Capture capture;
    w.handle(row, Attempt{Attempt::Done{50, core::crypto::sha256({core::crypto::text_bytes(blob)}), c.placed}});
    EXPECT_EQ(fs::exists(w.blob_path()), c.file_stays) << c.name;
    EXPECT_EQ(capture.count("could not record a fetched blob"), 1u) << c.name;
    EXPECT_EQ(w.ready_counts(), (std::vector<std::size_t>{0, 0})) << c.name;
    // The fetch must still be queued after the failure, so that the blob can be tried again.
    EXPECT_TRUE(w.store().peers().attachment_fetch_row(kBlob).value_or(std::nullopt))
        << c.name << ": the fetch was dropped";
  }
}

TEST(AttachmentsFetchWorker, a_blob_already_recorded_keeps_its_file_and_ends_the_fetch_quietly) {
  WorkerHarness w;
  const std::string blob = content(50);
  w.write_blob(blob);
  const auto sha = core::crypto::sha256({core::crypto::text_bytes(blob)});
  // Records the blob before the fetch reports it, so the row naming the file exists when handle
  // runs.
  ASSERT_TRUE(w.store().attachments().attachment_receive(kBlob, 3, 1, 50, sha, kMessage, 1, "", 1 << 20));
  const AttachmentFetchRow row = w.queue("origin.example:1");
  // placed is true, which would allow the file to be removed if no row named it; the row must win.
  w.handle(row, Attempt{Attempt::Done{50, sha, true}});
  EXPECT_TRUE(fs::exists(w.blob_path())) << "the recorded blob's file was deleted";
  EXPECT_EQ(w.store().peers().attachment_fetch_row(kBlob).value_or(row), std::nullopt) << "the fetch stayed queued";
  EXPECT_EQ(w.ready_counts(), (std::vector<std::size_t>{0, 0}));
}

// The budget may fill while a blob downloads: such a blob is refused like any other, never dropped unseen.
TEST(AttachmentsFetchWorker, a_blob_the_budget_refuses_at_record_time_is_marked_failed_and_logged) {
  // 150 bytes less the 100 recorded next leave 50, too little for the blob of 100. Handing over a
  // Done skips the check made before a download, so only the recording step can notice.
  WorkerHarness w(150);
  ASSERT_TRUE(w.store().attachments().attachment_receive({0x01}, 1, 1, 100, {}, kMessage, 1, "", 1 << 20));
  const std::string blob = content(100);
  w.write_blob(blob);
  const AttachmentFetchRow row = w.queue("origin.example:1");
  log::Capture capture;
  w.handle(row, Attempt{Attempt::Done{100, core::crypto::sha256({core::crypto::text_bytes(blob)}), true}});
  const auto after = w.store().peers().attachment_fetch_row(kBlob);
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->has_value()) << "the fetch was dropped: the blob can never be fetched again";
  // The row stays with its refused state instead of being deleted, which leaves a trace of why the
  // blob is missing.
  EXPECT_EQ((**after).state, AttachmentFetchRow::kRefused);
  bool logged = false;
  for (const auto& r : capture.records()) {
    logged = logged || (r.message == "blob fetch refused" && r.field("reason") == "this server has no room for it");
  }
  EXPECT_TRUE(logged) << "no \"blob fetch refused\" naming the lack of room";
  EXPECT_FALSE(fs::exists(w.blob_path())) << "the refused blob stayed on disk";
  EXPECT_EQ(w.ready_counts(), (std::vector<std::size_t>{0, 0}));
}

// Its direct message ended while the blob came (the end drops the fetch with it): recorded, the blob would
// belong to whichever channel takes the id next. It is not recorded, and the file this fetch placed goes.
TEST(AttachmentsFetchWorker, a_blob_whose_conversation_ended_while_it_came_is_not_recorded_and_its_file_goes) {
  WorkerHarness w;
  const std::string blob = content(50);
  w.write_blob(blob);
  const AttachmentFetchRow row = w.queue("origin.example:1");
  // Takes the fetch off the queue while its outcome is still to be handled, as the end of the
  // conversation does. The row in hand is now stale, and handle has to find that out from the
  // store.
  ASSERT_TRUE(w.store().peers().attachment_fetch_done(kBlob));
  log::Capture capture;
  w.handle(row, Attempt{Attempt::Done{50, core::crypto::sha256({core::crypto::text_bytes(blob)}), true}});
  EXPECT_EQ(w.store().attachments().attachment_row(kBlob).value_or(std::nullopt), std::nullopt)
      << "the blob was recorded under the ended conversation's id";
  EXPECT_FALSE(fs::exists(w.blob_path())) << "the file stayed without a row";
  EXPECT_EQ(w.ready_counts(), (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(capture.count("fetched a blob whose conversation has ended"), 1u);
}

TEST(AttachmentsFetchWorker, one_wake_fetches_at_most_sixty_four_and_asks_for_the_next_at_once_while_more_are_due) {
  WorkerHarness w;
  // Answers 503 to each request, so a tried fetch shows as one attempt and is not due again while
  // the clock stands still.
  FakeTlsServer server(server_pair().server_config, origin("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"),
                       65);
  for (std::uint8_t i = 0; i < 65; ++i) {
    w.queue(origin_of(server), {0xc0, i});
  }
  auto client = make_client(w.harness().state().config());
  ASSERT_TRUE(client);
  // Counts the fetches tried exactly once; one tried twice would drop out of the count and so fail
  // the test as well.
  auto tried = [&] {
    std::size_t n = 0;
    for (std::uint8_t i = 0; i < 65; ++i) {
      const auto row = w.store().peers().attachment_fetch_row({0xc0, i});
      n += row && *row && (**row).attempts == 1;
    }
    return n;
  };
  // Tells whether a wake is already pending, and uses it up in doing so, so the second check below
  // sees only what the second pass asked for.
  auto asked_for_the_next = [&] {
    bool asked = false;
    // This callback refers to a local variable, so it must not stay registered once the function
    // returns; the empty wait after it takes its place.
    w.harness().state().fetch_wake.wait([&] { asked = true; });
    // Whatever did not come at once is not waited for.
    w.harness().state().fetch_wake.wait([] {});
    return asked;
  };
  FetchWorker worker(w.harness().shared());
  auto wake = [&]() -> asio::awaitable<bool> {
    co_await worker.pass(*client);
    co_return true;
  };
  run_awaitable(wake());
  EXPECT_EQ(tried(), 64u);
  EXPECT_TRUE(asked_for_the_next()) << "a wake that stopped at its cap with a blob still due left it for the tick";
  // 64 of the 65 now wait for their retry, which leaves one for this wake.
  run_awaitable(wake());
  EXPECT_EQ(tried(), 65u);
  EXPECT_FALSE(asked_for_the_next()) << "a wake that fetched all that was due asked for another";
  server.finish();
}

TEST(AttachmentsFetchWorker, a_fetch_ended_elsewhere_after_the_queue_was_read_is_passed_over_for_the_next) {
  WorkerHarness w;
  FakeTlsServer server(server_pair().server_config, origin(blob_answer(content(100))));
  const std::array<std::uint8_t, 16> deleted{0xde};
  w.queue(origin_of(server), deleted);
  w.queue(origin_of(server));
  auto client = make_client(w.harness().state().config());
  ASSERT_TRUE(client);
  FetchWorker worker(w.harness().shared());
  run_awaitable([&]() -> asio::awaitable<bool> {
    // Reads the queue into the worker's memory. The store changes after this, which opens the gap
    // between what is offered and what is still queued.
    EXPECT_TRUE(co_await worker.look());
    const workers::WaitingSet& waiting = worker.waiting(now_ms());
    EXPECT_EQ(waiting.size(), 2u);
    // The first job on offer is taken to be the blob queued first, the one whose fetch is removed
    // next.
    const std::uint64_t first = waiting.jobs().begin()->first;
    // Its message deleted, the blob's fetch goes with it.
    auto done = [&](Store& store) { return store.peers().attachment_fetch_done(deleted).has_value(); };
    EXPECT_TRUE(co_await w.harness().state().db().run(std::move(done)));
    // take has to look at the store again. Its result has two layers: the call succeeded, and
    // there was nothing left to take.
    auto taken = co_await worker.take(first);
    EXPECT_TRUE(taken && !*taken) << "a fetch no longer queued was taken";
    EXPECT_EQ(worker.waiting(now_ms()).find(first), nullptr) << "a fetch no longer queued is still offered";
    co_return true;
  }());
  run_awaitable([&]() -> asio::awaitable<bool> {
    (void)co_await worker.pass(*client);
    co_return true;
  }());
  server.finish();
  EXPECT_EQ(w.ready_counts(), (std::vector<std::size_t>{1, 1})) << "the next blob was not fetched";
}

TEST(AttachmentsFetchWorker, the_worker_stops_when_the_server_shuts_down) {
  WorkerHarness w;
  log::Capture capture;
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(io, run(w.harness().shared(), w.harness().state().shutdown_receiver()), [&](std::exception_ptr) {
    ended = true;
  });
  // Gives the worker time to start and settle into waiting; without this the shutdown might come
  // before it had begun.
  io.run_for(50ms);
  EXPECT_FALSE(ended) << "the worker ended on its own";
  w.harness().state().shutdown();
  // Returns as soon as the worker has ended and no work is left, so the five seconds are only an
  // upper limit.
  io.run_for(5s);
  EXPECT_TRUE(ended) << "the worker outlived the shutdown";
  EXPECT_EQ(capture.count("blob fetch worker stopping"), 1u);
}

// The blobs a hostile granted peer names all come from an origin that accepts and never answers, queued
// first; another origin answers at once.
constexpr std::uint8_t kStalledBlobs = 12;

// Numbers the ids from one leading byte, so they cannot meet kBlob or the friend's blob.
std::array<std::uint8_t, 16> stalled_blob(std::uint8_t i) { return {0xd0, i}; }

// Sets up two origins and queues twelve blobs at the silent one before a test adds anything at the
// good one. The constructor's body runs once all members exist, so it can use the servers' ports.
struct SilentAndGoodOrigins {
  SilentAndGoodOrigins() {
    for (std::uint8_t i = 0; i < kStalledBlobs; ++i) {
      w.queue(origin_of(stalling), stalled_blob(i));
    }
    EXPECT_TRUE(client);
  }
  void finish() {
    stalling.finish();
    good.finish();
  }

  // First, so that it is destroyed last: both servers' handlers keep a pointer to it.
  Timeline timeline;
  WorkerHarness w;
  // Has room for all twelve blobs, so asking for more than one would show on the timeline.
  FakeTlsServer stalling{server_pair().server_config, origin("", true, nullptr, &timeline, "stalling"), kStalledBlobs};
  FakeTlsServer good{server_pair().server_config,
                     origin(blob_answer(content(100)), false, nullptr, &timeline, "good")};
  // Uses the short limit, since the stalled fetch has to run out of time before the passes end.
  Result<net::HttpsClient> client =
      net::HttpsClient::create({kStallLimit, net::Trust::any_certificate(), kMaxBytes});
};

TEST(AttachmentsFetchWorker, an_origin_that_never_answers_holds_up_only_its_own_blobs) {
  SilentAndGoodOrigins o;
  o.w.queue(origin_of(o.good));
  testing_support::run_to_end(run_passes(o.w.harness().shared(), *o.client));
  o.finish();

  EXPECT_EQ(o.w.ready_counts(), (std::vector<std::size_t>{1, 1})) << "the blob from another origin was not fetched";
  // Compares order and not duration: the good origin must be asked while the stalled fetch is
  // still open, however slow the machine is.
  EXPECT_LT(o.timeline.first("good asked"), o.timeline.first("stalling gave up"))
      << "the blob from another origin was asked for only once a stalled fetch had run out of time";
  EXPECT_EQ(o.timeline.count("stalling asked"), 1u) << "an origin that ran out of time was asked again in the same wake";
  std::size_t untouched = 0;
  for (std::uint8_t i = 0; i < kStalledBlobs; ++i) {
    const auto row = o.w.store().peers().attachment_fetch_row(stalled_blob(i));
    untouched += row && *row && (**row).attempts == 0 && (**row).state == AttachmentFetchRow::kPending;
  }
  // 12 blobs less the one that was tried leave 11, still pending and with no attempt counted
  // against them.
  EXPECT_EQ(untouched, kStalledBlobs - 1u) << "the stalling origin's other blobs did not wait their turn";
}

TEST(AttachmentsFetchWorker, a_blob_queued_while_an_origin_stalls_is_fetched_before_that_fetch_runs_out_of_time) {
  SilentAndGoodOrigins o;
  // The passes run on this thread, so the test can queue a blob while a fetch is stalled.
  testing_support::IoThread io;
  auto passes = asio::co_spawn(io.io(), run_passes(o.w.harness().shared(), *o.client), asio::use_future);
  // Waits until the stalled fetch is under way, so the new blob really comes in the middle of it.
  EXPECT_TRUE(testing_support::eventually([&] { return o.timeline.count("stalling asked") > 0; }));
  o.w.queue_meanwhile(origin_of(o.good));
  // Queueing alone wakes nobody; this tells the running passes to look at the queue again.
  o.w.harness().state().fetch_wake.notify();
  // Waits for the passes to end and rethrows whatever they threw.
  passes.get();
  o.finish();
  EXPECT_EQ(o.w.ready_counts(), (std::vector<std::size_t>{1, 1})) << "the blob from another origin was not fetched";
  EXPECT_LT(o.timeline.first("good asked"), o.timeline.first("stalling gave up"))
      << "a blob queued while an origin stalled was asked for only once that fetch had run out of time";
}

TEST(AttachmentsFetchWorker, one_users_origins_that_never_answer_hold_two_lanes_and_another_users_blob_is_fetched_at_once) {
  WorkerHarness w;
  const std::uint32_t other_user = testing_support::add_user(w.store(), 8);
  // One user granted more silent origins than there are lanes, and each sent a blob; queued first.
  std::vector<std::unique_ptr<testing_support::SilentListener>> silent;
  for (std::uint8_t i = 0; i < 6; ++i) {
    // Each blob gets a listener of its own and so an origin of its own. The limit of one fetch at
    // a time for an origin therefore cannot be what holds them back; only the user's share can.
    silent.push_back(std::make_unique<testing_support::SilentListener>());
    w.queue(silent.back()->address(), stalled_blob(i));
  }
  Timeline timeline;
  FakeTlsServer good{server_pair().server_config, origin(blob_answer(content(100)), false, nullptr, &timeline, "good")};
  const std::array<std::uint8_t, 16> friends_blob{0xf1};
  w.queue(origin_of(good), friends_blob, other_user);
  // A minute's limit is far longer than the test needs, so no lane becomes free through a timeout
  // and hides a wrong share.
  auto client = net::HttpsClient::create(
      {std::chrono::minutes(1), net::Trust::any_certificate(), kMaxBytes, testing_support::loopback_peer_rule()});
  ASSERT_TRUE(client);
  testing_support::IoThread io;
  auto passes = asio::co_spawn(io.io(), run_passes(w.harness().shared(), *client), asio::use_future);
  // Counts connections over all the silent origins; as none of them answers, each one stands for a
  // lane in use.
  auto held = [&] {
    std::size_t n = 0;
    for (const auto& place : silent) {
      n += place->accepted();
    }
    return n;
  };
  EXPECT_TRUE(testing_support::eventually([&] {
    auto row = w.harness().on_store_thread([&](Store& store) { return store.attachments().attachment_row(friends_blob); });
    return row && *row;
  })) << "the other user's blob waited behind the silent origins";
  // The friend's blob may arrive before both silent fetches have connected, so the share is waited
  // for first.
  EXPECT_TRUE(testing_support::eventually([&] { return held() >= 2; }));
  // Gives a third fetch time to connect, if one were wrongly started, before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(held(), 2u) << "one user's fetches held more than their share of the lanes";
  // Gone, the silent origins end their fetches at once.
  silent.clear();
  passes.get();
  good.finish();
}

// Fetches of the crowd that run into the limit, started this far apart so that their lanes free one at a time.
constexpr std::chrono::milliseconds kCrowdFetchLimit{4000};
// Four starts at this distance take about 800 ms, well within the 4000 ms limit, so all four lanes
// are still held when the later blobs are queued.
constexpr std::chrono::milliseconds kCrowdFetchSpacing{200};

TEST(AttachmentsFetchWorker, a_blob_that_comes_due_while_two_users_hold_every_lane_is_fetched_at_the_next_free_one) {
  WorkerHarness w;
  const std::array<std::uint32_t, 2> crowd = {testing_support::add_user(w.store(), 8),
                                               testing_support::add_user(w.store(), 9)};
  testing_support::SilentPlaces silent;
  std::uint8_t next_blob = 0;
  // How many fetches from the silent origins had started when the latecomer's origin was asked.
  std::atomic<std::size_t> held_when_asked{0};
  // Notes the count before it answers, so the number is the one at the moment the latecomer's
  // origin was asked.
  FakeTlsServer good{server_pair().server_config,
                     [&, answer = origin(blob_answer(content(100)))](PeerConnection& peer) {
                       held_when_asked = silent.held();
                       answer(peer);
                     }};
  auto client = net::HttpsClient::create(
      {kCrowdFetchLimit, net::Trust::any_certificate(), kMaxBytes, testing_support::loopback_peer_rule()});
  ASSERT_TRUE(client);
  // Queued before the wake, which otherwise finds nothing to do.
  w.queue(silent.add(), stalled_blob(next_blob++), crowd[0]);
  testing_support::IoThread io;
  auto passes = asio::co_spawn(io.io(), run_passes(w.harness().shared(), *client), asio::use_future);
  // Each user's share of the lanes, taken one fetch at a time.
  for (std::size_t lane = 0; lane < 4; ++lane) {
    if (lane > 0) {
      w.queue_meanwhile(silent.add(), stalled_blob(next_blob++), crowd[lane % 2]);
      w.harness().state().fetch_wake.notify();
    }
    // Each fetch must have started before the next is queued, or their limits would run out
    // together and several lanes would free at once.
    ASSERT_TRUE(testing_support::eventually([&] { return silent.held() == lane + 1; }))
        << "the crowd's fetch " << lane << " did not start";
    std::this_thread::sleep_for(kCrowdFetchSpacing);
  }
  // Older than the latecomer's blob: a third silent origin for each user.
  for (const std::uint32_t user : crowd) {
    // Left without a notify, so these two and the latecomer's blob are seen together, with these
    // the older ones.
    w.queue_meanwhile(silent.add(), stalled_blob(next_blob++), user);
  }
  const std::array<std::uint8_t, 16> latecomers_blob{0xf1};
  w.queue_meanwhile(origin_of(good), latecomers_blob);
  w.harness().state().fetch_wake.notify();
  EXPECT_TRUE(testing_support::eventually([&] {
    auto row =
        w.harness().on_store_thread([&](Store& store) { return store.attachments().attachment_row(latecomers_blob); });
    return row && *row;
  })) << "the latecomer's blob was not fetched";
  // Still 4 means that no fifth silent fetch started first: the lane that freed went to the user
  // who held none, ahead of the crowd's older blobs.
  EXPECT_EQ(held_when_asked.load(), 4u)
      << "the latecomer's blob waited while lanes that freed went to blobs the crowd had queued before it";
  // Cuts off the crowd's remaining fetches, so the passes end without waiting for each limit.
  silent.clear();
  passes.get();
  good.finish();
}

}  // namespace
}  // namespace harbek::server::attach_fetch
