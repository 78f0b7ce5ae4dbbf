/*
 * Tests the proxy that carries `/rtc` requests from the server's control port to the media child,
 * first its string helpers alone, then a running server in front of an in-process fake child. The
 * fake starts before the server, whose configuration needs its port, and stops after it. It
 * answers ordinary requests by echoing the head it received, so a test can compare exactly what
 * was forwarded. The reachability flag in the server state ties the tests together: the proxy
 * lowers it when a connect is refused or unanswered, answers 503 while it is down, and leaves
 * raising it to the health probe.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http_test_support.h"
#include "log.h"
#include "media/livekit_child.h"
#include "media/rtc_proxy.h"
#include "media/streaming.h"
#include "media/tickets.h"
#include "media_child_support.h"
#include "net/request.h"
#include "selftest/fake_media_server.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/watch_flag.h"

namespace harbek::server::rtc_proxy {
namespace {

using selftest::FakeMediaOptions;
using selftest::FakeMediaServer;
using selftest::RtcMode;
using testing_support::Client;
using testing_support::eventually;
using testing_support::IoThread;
using testing_support::read_head_of;
using testing_support::TempDir;
using testing_support::Transport;

// A head that does not parse is recorded as a failure, and the test goes on with an empty request
// instead of stopping.
http::Request parsed(const std::string& head) {
  auto request = http::parse_request_head(head);
  EXPECT_TRUE(request) << head;
  return request.value_or(http::Request{});
}

// The complete text of an answer the proxy writes itself. Tests compare it as a whole, so header
// order, the byte count and the newline at the end of the body all matter.
std::string plain_answer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
}

// What the proxy answers while the reachability flag is down.
const std::string kNotRunning =
    plain_answer("503 Service Unavailable", "screen share is not running on this server\n");

TEST(RtcProxy, OnlyRtcAndPathsUnderItAreProxied) {
  // The match is case-sensitive and needs the end of the path or a slash after `/rtc`, so `/rtcx`
  // is out while `/rtc/` is in.
  const std::pair<std::string, bool> cases[] = {
      {"/rtc", true}, {"/rtc/", true}, {"/rtc/x", true}, {"/rtc/v1/validate", true},
      {"/rtcx", false}, {"/api/rtc", false}, {"/", false}, {"/RTC", false},
  };
  for (const auto& [path, proxied] : cases) {
    EXPECT_EQ(http::is_rtc_path(path), proxied) << path;
  }
  // The query is cut off before the match: a slash inside it does not make the path `/rtc?x=/y`.
  EXPECT_TRUE(http::is_rtc_path(parsed("GET /rtc?x=/y#z HTTP/1.1\r\n\r\n").path()));
}

TEST(RtcProxy, CorsOriginOnlyOnTheValidatePathsFromTheDesktopAppOrTheSameHost) {
  struct Case {
    std::string head;
    // The value to send back, spelled as the client sent it; nullopt means no CORS header.
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"GET /rtc/validate HTTP/1.1\r\nHost: Media.Example:8443\r\nOrigin: https://media.example:8443\r\n\r\n",
       "https://media.example:8443"},
      {"GET /rtc/v1/validate?access_token=t HTTP/1.1\r\nHost: a\r\nOrigin: http://A\r\n\r\n", "http://A"},
      {"GET /rtc/validate HTTP/1.1\r\nHost: elsewhere\r\nOrigin: app://harbek\r\n\r\n", "app://harbek"},
      {"GET /rtc/validate HTTP/1.1\r\nOrigin: app://harbek\r\n\r\n", "app://harbek"},
      {"GET /rtc/validate HTTP/1.1\r\nHost: a\r\nOrigin: a\r\n\r\n", std::nullopt},
      {"GET /rtc/validate HTTP/1.1\r\nHost: a\r\nOrigin: https://ab\r\n\r\n", std::nullopt},
      {"GET /rtc/validate HTTP/1.1\r\nOrigin: https://a\r\n\r\n", std::nullopt},
      {"GET /rtc/validate HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"GET /rtc/validate HTTP/1.1\r\nHost: \r\nOrigin: https://\r\n\r\n", std::nullopt},
      {"GET /rtc/validate/ HTTP/1.1\r\nHost: a\r\nOrigin: https://a\r\n\r\n", std::nullopt},
      {"GET /rtc HTTP/1.1\r\nHost: a\r\nOrigin: app://harbek\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cors_allow_origin(parsed(c.head)), c.origin) << c.head;
  }
}

TEST(RtcProxy, WithCorsReplacesTheChildsOwnLinesAndKeepsTheRest) {
  // The child's Connection, Vary and allow-origin lines go, however their names are spelled, and
  // the proxy's three are appended after the lines kept in order. If the child's `*` stayed next
  // to the new origin, the answer would carry two allow-origin values, which browsers reject.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nCONNECTION: keep-alive\r\nVary: Accept\r\n"
      "access-control-allow-origin: *\r\nX-Kept: Yes\r\n\r\n";
  EXPECT_EQ(with_cors(head, "app://harbek"),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Kept: Yes\r\nAccess-Control-Allow-Origin: app://harbek\r\n"
            "Vary: Origin\r\nConnection: close\r\n\r\n");
}

TEST(RtcProxy, ContentLengthIsTheFirstLineThatParses) {
  // The name is matched without regard to case, but a space before the colon makes it a different
  // name. A value that does not parse is passed over and the next line tried, so `x` followed by 3
  // gives 3. One leading plus is accepted; a minus sign or a number too large for 64 bits counts
  // as not parsing.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 12},
      {"HTTP/1.1 200 OK\r\ncontent-length:+7\r\n\r\n", 7},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\nContent-Length: 3\r\n\r\n", 3},
      {"HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 3\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\n", std::nullopt},
  };
  for (const auto& [head, length] : cases) {
    EXPECT_EQ(content_length(head), length) << head;
  }
}

// A listener that accepts nothing and whose backlog is full: a connect to it is never answered.
class Unanswering {
 public:
  // The port is left at zero for the kernel to choose, and `getsockname` then overwrites `at` with
  // the real one. That same address is used for the connects that fill the backlog, so the order
  // of these calls matters.
  Unanswering() : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(listener_, 0);
    socklen_t len = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    // With a backlog of 0 the queue holds next to nothing, and four connects fill it. They are
    // non-blocking because those that find it full would otherwise hang this constructor.
    for (int& c : held_) {
      c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
  }
  ~Unanswering() {
    for (int c : held_) {
      ::close(c);
    }
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_;
  std::uint16_t port_ = 0;
  int held_[4] = {};
};

// A real server whose managed child is the fake media server in this process, marked reachable by hand:
// no supervisor runs, so the flag moves only when the proxy moves it.
class ProxiedServer {
 public:
  // `port` 0: the fake's own port.
  ProxiedServer(Transport transport, RtcMode mode, std::uint16_t port = 0) {
    config_ = testing_support::loopback_config(dir_, transport);
    config_.livekit.managed = true;
    // The fake below is started with this same pair. It judges tokens itself, so the two must
    // agree.
    config_.livekit.api_key = "key";
    config_.livekit.api_secret = "secret";
    auto fake = FakeMediaServer::start(io_.io().get_executor(), "key", "secret", FakeMediaOptions{0, mode});
    EXPECT_TRUE(fake) << fake.error().report();
    fake_.emplace(std::move(*fake));
    // Another port points the proxy at something that refuses or never answers; the fake then runs
    // but is not connected to.
    config_.livekit.http_port = port != 0 ? port : fake_->address().port();
    ServerTasks tasks = ServerTasks::of_this_build(testing_support::quick_media_times());
    // Emptying this task keeps the supervisor from starting, although the configuration says the
    // child is managed. It would otherwise move the flag on its own.
    tasks.livekit = {};
    auto started = io_.run(start(config_, tasks));
    EXPECT_TRUE(started) << started.error().report();
    server_.emplace(std::move(*started));
    set_up(true);
  }
  // The server goes first, while the child it may still be talking to is running. The fake is
  // stopped only after that.
  ~ProxiedServer() {
    EXPECT_EQ(io_.run(RunningServer::shutdown(std::move(*server_))), 0u);
    // The fake is passed as a parameter, not captured: a coroutine keeps its parameters in its own
    // frame, while captures live in the lambda object, which here is a temporary.
    io_.run([](FakeMediaServer& f) -> boost::asio::awaitable<bool> {
      f.stop();
      co_return true;
    }(*fake_));
  }

  void set_up(bool up) { server_->state->services().set_livekit_up(up); }
  // The child goes away, and its port refuses connections.
  void stop_child() {
    io_.run([](FakeMediaServer& f) -> boost::asio::awaitable<bool> {
      f.stop();
      co_return true;
    }(*fake_));
  }
  // The child listens again on its port; the flag is left as it was.
  void start_child_again() {
    // The refusal test has already stopped the fake by now, so `stop` can run twice on the same
    // object. The old fake is destroyed before the new one starts because both use the same port.
    stop_child();
    fake_.reset();
    // The port is fixed this time, as the server's configuration still points there.
    auto fake = FakeMediaServer::start(io_.io().get_executor(), "key", "secret",
                                       FakeMediaOptions{config_.livekit.http_port, RtcMode::normal});
    ASSERT_TRUE(fake) << fake.error().report();
    fake_.emplace(std::move(*fake));
  }
  // The supervisor's health loop, run until its first probe has raised the flag, then stopped: one probe,
  // as the next one after a refusal.
  bool probe_raises_the_flag() {
    livekit_child::Timing timing;
    // An hour between probes means that only the first one falls within the test, so a raised flag
    // comes from exactly that probe.
    timing.probe_every = std::chrono::hours(1);
    timing.probe_limit = std::chrono::seconds(5);
    const auto stop = WatchFlag::create(false);
    auto loop = boost::asio::co_spawn(
        io_.io(), livekit_child::health_loop(server_->state, stop->watch(), child_port(), timing),
        boost::asio::use_future);
    const bool raised = eventually([&] { return up(); });
    // Setting the flag is what tells the loop to end; it is done on the io context the loop runs
    // on.
    io_.run([](std::shared_ptr<WatchFlag> flag) -> boost::asio::awaitable<bool> {
      flag->set(true);
      co_return true;
    }(stop));
    // Waits for the loop to finish, so that it does not outlive this call and go on using the
    // server state. An exception thrown in the loop surfaces here.
    loop.get();
    return raised;
  }
  bool up() const { return server_->state->services().livekit_up(); }
  ServerState& state() { return *server_->state; }
  // The room service calls the child was asked, however they reached it.
  std::size_t child_calls() const { return fake_->call_count(); }
  std::uint16_t child_port() const { return config_.livekit.http_port; }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->bound.control.port()); }

  std::unique_ptr<Client> client() { return testing_support::control_client(*server_, config_); }
  // Sends `request` on a new connection and reads until the server ends it.
  std::string exchange(const std::string& request) {
    // Reads up to 1 MiB or until the connection ends. An empty result therefore means that the
    // server closed without sending a byte, which several tests expect.
    auto c = client();
    c->send(request);
    return c->receive(1 << 20);
  }

 private:
  // The order matters on destruction, which runs from the bottom up: the server and the fake go
  // before the io thread they run on, and the directory goes last.
  TempDir dir_;
  Config config_;
  IoThread io_;
  std::optional<FakeMediaServer> fake_;
  std::optional<RunningServer> server_;
};

constexpr Transport kTransports[] = {Transport::plain, Transport::tls};

std::string transport_name(Transport t) { return t == Transport::tls ? "tls" : "plain"; }

TEST(RtcProxy, ValidateReachesTheChildWithItsHostAndHeadersInOrderAndGetsCors) {
  for (const Transport t : kTransports) {
    ProxiedServer proxied(t, RtcMode::normal);
    // The extra spaces around the value of X-One and the client's own Connection line are there to
    // show what the proxy changes.
    const std::string request = "GET /rtc/validate?access_token=abc HTTP/1.1\r\nHost: " + proxied.host() +
                                "\r\nOrigin: https://" + proxied.host() +
                                "\r\nX-One:  1 \r\nConnection: keep-alive\r\nX-Two: 2\r\n\r\n";
    const std::string answer = proxied.exchange(request);
    // Names come out in lower case and values trimmed, with the kept fields in the client's order.
    // The client's Host and Connection are gone: the child's own address takes the place of the
    // host after the kept fields, followed by the peer's address and `connection: close`.
    const std::string seen = "GET /rtc/validate?access_token=abc HTTP/1.1\r\norigin: https://" + proxied.host() +
                             "\r\nx-one: 1\r\nx-two: 2\r\nhost: 127.0.0.1:" + std::to_string(proxied.child_port()) +
                             "\r\nx-forwarded-for: 127.0.0.1\r\nx-real-ip: 127.0.0.1\r\nconnection: close\r\n\r\n";
    // The body is the head the child saw, so its length is `seen.size()`. The three lines after it
    // are the proxy's, in place of the child's own, which the request to the other path below
    // shows.
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(seen.size()) + "\r\nAccess-Control-Allow-Origin: https://" + proxied.host() +
                          "\r\nVary: Origin\r\nConnection: close\r\n\r\n" + seen)
        << transport_name(t);
    // Another path: the child's head passes unchanged.
    const std::string other = proxied.exchange("GET /rtc/other HTTP/1.1\r\nHost: " + proxied.host() +
                                               "\r\nOrigin: https://" + proxied.host() + "\r\n\r\n");
    EXPECT_TRUE(other.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\n"
                                  "Vary: Accept\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: "))
        << other;
  }
}

TEST(RtcProxy, AnUpgradeIsRelayedByteForByteOnlyOnceTheChildSwitchedToAWebSocket) {
  for (const Transport t : kTransports) {
    ProxiedServer proxied(t, RtcMode::normal);
    // Begins with the protocol version, so each use puts its own method and target in front.
    const std::string upgrade = "HTTP/1.1\r\nHost: " + proxied.host() +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\n\r\n";
    auto joined = proxied.client();
    joined->send("GET /rtc " + upgrade);
    EXPECT_EQ(read_head_of(*joined), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
        << transport_name(t);
    std::string bytes;
    // Since 7 and 256 share no factor, the low byte of i * 7 runs through all 256 values, among
    // them NUL, CR and LF. A relay that treated the stream as text or lines would change it.
    for (int i = 0; i < 20000; ++i) {
      bytes.push_back(static_cast<char>(i * 7));
    }
    joined->send(bytes);
    EXPECT_EQ(joined->receive(bytes.size()), bytes) << transport_name(t);
    // A refused upgrade is an ordinary answer, its body read to the child's end.
    auto refused = proxied.client();
    refused->send("GET /rtc?access_token=forged " + upgrade);
    EXPECT_EQ(refused->receive(1 << 20),
              "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\n\r\nthe token is not three parts")
        << transport_name(t);
  }
  // A child that refuses the upgrade and keeps its connection: what the client sends next must not reach it.
  for (const Transport t : kTransports) {
    // In this mode the fake answers 404 with a body of nine bytes and leaves its connection open,
    // so the end of the answer has to come from the proxy.
    ProxiedServer proxied(t, RtcMode::refuse_upgrade_keep_alive);
    auto refused = proxied.client();
    refused->send("GET /rtc HTTP/1.1\r\nHost: " + proxied.host() +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\n\r\n");
    EXPECT_EQ(read_head_of(*refused), "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n") << transport_name(t);
    const std::string removal = R"({"room":"r","identity":"u"})";
    // This goes out on the connection of the refused upgrade. A proxy that began copying bytes on
    // the client's Upgrade header alone would carry it to the child's room service, a path outside
    // `/rtc`.
    refused->send("POST /twirp/livekit.RoomService/RemoveParticipant HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(removal.size()) + "\r\n\r\n" + removal);
    // "not found" is the nine bytes the head promised. Nothing follows it, so the second request
    // got no answer and the connection ended.
    EXPECT_EQ(refused->receive(1 << 20), "not found") << transport_name(t) << ": the connection stayed open";
    EXPECT_EQ(proxied.child_calls(), 0u) << transport_name(t) << ": the next request reached the child";
  }
}

TEST(RtcProxy, HeadsWithAStrayLineBreakAreRefusedBeforeAnyRoute) {
  const std::string refused = "HTTP/1.1 400 Bad Request\r\n";
  const std::string reason = "a line of the request head holds a bare CR, LF or NUL\n";
  for (const Transport t : kTransports) {
    ProxiedServer proxied(t, RtcMode::normal);
    // One proxied path, one plain route and the WebSocket route: the same refusal on all three
    // shows that the check comes before the routing.
    for (const std::string target : {"/rtc/x", "/health", "/ws"}) {
      for (const auto& c : http::testing::stray_line_break_heads(target)) {
        const std::string answer = proxied.exchange(c.head);
        EXPECT_TRUE(answer.starts_with(refused) && answer.ends_with("\r\n\r\n" + reason))
            << transport_name(t) << " " << target << ", " << c.name << ": " << answer;
      }
    }
  }
}

// Every reader behind the control port takes the same one of two Content-Length values, or none: the
// request is refused whatever its path, and one value sent twice is no conflict.
TEST(RtcProxy, TwoDifferentContentLengthsAreRefusedWith400OnEveryPath) {
  const std::string refused = "HTTP/1.1 400 Bad Request\r\n";
  const std::string reason = "the request has two different Content-Length values\n";
  // A reader that takes 3 sees `abc` as the body, while one that takes 0 sees it as the start of
  // the next request. Refusing the head leaves no room for the two to differ.
  const std::string lengths = "Host: h\r\nContent-Length: 3\r\nContent-Length: 0\r\n\r\nabc";
  for (const Transport t : kTransports) {
    ProxiedServer proxied(t, RtcMode::normal);
    for (const std::string line : {"POST /rtc/x", "GET /health", "GET /ws", "POST /api/relay/dm", "HEAD /api/info"}) {
      const std::string answer = proxied.exchange(line + " HTTP/1.1\r\n" + lengths);
      EXPECT_TRUE(answer.starts_with(refused)) << transport_name(t) << " " << line << ": " << answer;
      // An answer to HEAD has no body, so only its status line can be checked.
      if (!line.starts_with("HEAD")) {
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + reason)) << transport_name(t) << " " << line << ": " << answer;
      }
    }
    const std::string twice =
        proxied.exchange("GET /health HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(twice.starts_with("HTTP/1.1 200 OK\r\n")) << transport_name(t) << ": " << twice;
  }
}

// The child's echo of the head it received, or the proxy's own refusal.
TEST(RtcProxy, ForwardsOnlyWhatTheChildCannotReadOtherwiseAndNamesTheRealPeer) {
  struct Case {
    std::string name;
    std::string request;
    std::string seen;  // the head the child got; empty: refused with `status` and `body`
    std::string status = {};
    std::string body = {};
  };
  const std::string dots = "the path has a dot segment or an encoded slash\n";
  for (const Transport t : kTransports) {
    ProxiedServer proxied(t, RtcMode::normal);
    const std::string own = "host: 127.0.0.1:" + std::to_string(proxied.child_port()) + "\r\n";
    const std::string peer = "x-forwarded-for: 127.0.0.1\r\nx-real-ip: 127.0.0.1\r\nconnection: close\r\n\r\n";
    const auto get = [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"; };
    std::vector<Case> cases;
    // Dot segments appear plain, encoded in either case, half encoded, at the end of the path and
    // just before a query or fragment. A child that decodes and resolves `/rtc/%2e%2e/twirp/x`
    // would serve `/twirp/x`, which the `/rtc` match is meant to keep out. An encoded slash could
    // split one segment into two in the same way.
    for (const std::string target :
         {"/rtc/../twirp/livekit.RoomService/DeleteRoom", "/rtc/%2e%2e/twirp/x", "/rtc/%2E%2e/twirp/x", "/rtc/.%2E/x",
          "/rtc/%2e./x", "/rtc/./x", "/rtc/%2E/x", "/rtc/x/..", "/rtc/x/.?a=b", "/rtc/x/..#f", "/rtc/x%2ftwirp",
          "/rtc/x%2F..%2Ftwirp"}) {
      cases.push_back({target, get(target), "", "400 Bad Request", dots});
    }
    // Dots and `%2f` in the query are not part of the path and pass. So do segments that only
    // contain dots, such as `...x`, `.c` or three encoded dots. The target reaches the child
    // unchanged, not decoded.
    for (const std::string target : {"/rtc/v1/x?next=../y&p=%2f", "/rtc/...x/a.b/.c/%2e%2e%2e"}) {
      cases.push_back({target, get(target), "GET " + target + " HTTP/1.1\r\n" + own + peer});
    }
    const std::string post = "POST /rtc/x HTTP/1.1\r\nHost: h\r\n";
    cases.push_back({"Content-Length and Transfer-Encoding",
                     post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", "", "400 Bad Request",
                     "the request has both Content-Length and Transfer-Encoding\n"});
    // A chunked body alone is not ambiguous, but the proxy forwards only bodies whose length it
    // knows beforehand, hence 411 and not 400.
    cases.push_back({"Transfer-Encoding alone", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "",
                     "411 Length Required", "a signalling body needs a Content-Length\n"});
    cases.push_back({"two Content-Length values", post + "Content-Length: 0\r\nContent-Length: 3\r\n\r\nabc", "",
                     "400 Bad Request", "the request has two different Content-Length values\n"});
    // Two equal values are one value. The child gets a single line, rewritten from the parsed
    // number, so neither the plus sign nor the repetition reaches it.
    cases.push_back({"one Content-Length twice", post + "Content-Length: +3\r\nContent-Length: +3\r\n\r\nabc",
                     "POST /rtc/x HTTP/1.1\r\n" + own + "content-length: 3\r\n" + peer});
    // X-Drop goes because the Connection line names it; the other hop-by-hop fields go by their
    // own names. The client's forwarding addresses are replaced by that of the real peer.
    // Authorization stays, since the child reads bearer tokens from it.
    cases.push_back({"hop-by-hop and forwarding fields",
                     post + "Connection: close, X-Drop\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\nTrailer: X-Late\r\n"
                            "Proxy-Authorization: Basic c2VjcmV0\r\nProxy-Connection: keep-alive\r\nUpgrade: h2c\r\n"
                            "X-Drop: secret\r\nX-Forwarded-For: 6.6.6.6\r\nX-Real-IP: 6.6.6.6\r\n"
                            "Authorization: Bearer kept\r\nContent-Length: 3\r\n\r\nabc",
                     "POST /rtc/x HTTP/1.1\r\nauthorization: Bearer kept\r\n" + own + "content-length: 3\r\n" + peer});
    // Here the peer is on loopback and the tunnel's field supplies the address for both forwarding
    // lines, while the client's X-Real-IP is still ignored. The tunnel's field itself is passed on
    // as well.
    cases.push_back({"a tunnel's client address",
                     "GET /rtc/x HTTP/1.1\r\nHost: h\r\nCF-Connecting-IP: 203.0.113.7\r\nX-Real-IP: 6.6.6.6\r\n\r\n",
                     "GET /rtc/x HTTP/1.1\r\ncf-connecting-ip: 203.0.113.7\r\n" + own +
                         "x-forwarded-for: 203.0.113.7\r\nx-real-ip: 203.0.113.7\r\nconnection: close\r\n\r\n"});
    for (const Case& c : cases) {
      const std::string answer = proxied.exchange(c.request);
      // An empty `seen` marks a refusal, which is compared as a whole answer. Otherwise the body
      // is the echoed head.
      if (c.seen.empty()) {
        EXPECT_EQ(answer, plain_answer(c.status, c.body)) << transport_name(t) << ", " << c.name;
        continue;
      }
      const auto split = http::testing::split_response(answer);
      ASSERT_TRUE(split) << transport_name(t) << ", " << c.name << ": " << answer;
      EXPECT_EQ(split->status_line, "HTTP/1.1 200 OK") << transport_name(t) << ", " << c.name;
      EXPECT_EQ(split->body, c.seen) << transport_name(t) << ", " << c.name;
    }
  }
}

// User 7 sits in voice channel 5 and holds a viewer's ticket into its screen-share room, handed on that seat.
// The proxy lets a request presenting it through, however it carries the ticket; once the seat ended it
// answers 403 itself whichever way the ticket comes. Tokens that name no room
// of this server's screen shares are the child's to judge, and a multipart form, which the proxy does not
// read, is refused.
TEST(RtcProxy, AScreenShareTicketGetsThroughOnlyWhileItsSeatLastsWhereverTheRequestCarriesIt) {
  ProxiedServer proxied(Transport::tls, RtcMode::normal);
  ServerState& state = proxied.state();
  auto seated = std::make_shared<Session>(state.sessions().take_id(), PeerAddress{"127.0.0.1", 40000});
  // The session is put into the state by hand, with no client behind it. The seat has to exist
  // before the ticket is handed out, because the ticket lasts only as long as the seat.
  seated->with([](SessionState& s) {
    s.user_id = 7;
    s.phase = Phase::Authenticated;
    s.voice_channel = 5;
  });
  state.add_session(seated);
  auto handed = streaming::hand_ticket(state, "", 5, 7, tickets::StreamRole::viewer);
  ASSERT_TRUE(handed) << handed.error().report();
  const std::string token = handed->token;
  // A token for the same channel's voice room, not its screen-share room. It is used below as one
  // the proxy must leave to the child.
  auto call = tickets::mint_ticket(state.config().livekit, "wss://m",
                                   tickets::room_name(state.identity().server_id_hex(), 5), 7);
  ASSERT_TRUE(call);
  // The same token with its dots percent-encoded, as a client may send it.
  std::string encoded;
  for (const char c : token) {
    encoded += c == '.' ? std::string("%2E") : std::string(1, c);
  }
  // `fields` holds complete lines, each with its own CRLF; the blank line that ends the head is
  // added here.
  const auto get = [&](const std::string& target, const std::string& fields = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + proxied.host() + "\r\n" + fields + "\r\n";
  };
  const auto post_form = [&](const std::string& type, const std::string& body) {
    return "POST /rtc/validate HTTP/1.1\r\nHost: " + proxied.host() + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Carried {
    const char* how;
    std::string request;
  };
  // Parameter names and values are decoded before they are compared, a semicolon separates
  // parameters as an ampersand does, and the bearer scheme ignores case. In the row with two
  // tokens, looking at the first alone would find only `forged` and miss the ticket behind it.
  const Carried ways[] = {
      {"in the query", get("/rtc/validate?access_token=" + token)},
      {"second in the query", get("/rtc?auto_subscribe=1&access_token=" + token)},
      {"after a semicolon", get("/rtc?x=1;access_token=" + token)},
      {"percent-encoded", get("/rtc?access%5Ftoken=" + encoded)},
      {"behind a harmless one", get("/rtc?access_token=forged&access_token=" + token)},
      {"as a bearer", get("/rtc/validate", "Authorization: Bearer " + token + "\r\n")},
      {"as a bearer in lower case", get("/rtc/validate", "authorization: bearer " + token + "\r\n")},
      {"in a form", post_form("application/x-www-form-urlencoded; charset=utf-8", "x=1&access_token=" + token)},
  };
  const std::string refused = plain_answer("403 Forbidden", "the screen share ticket is no longer good\n");
  for (const Carried& w : ways) {
    EXPECT_TRUE(proxied.exchange(w.request).starts_with("HTTP/1.1 200 OK\r\n")) << "seated, " << w.how;
  }
  // Only the ticket ends here. The session still has channel 5 as its seat, so the refusals below
  // come from the ticket's own state.
  streaming::end_tickets(state, 5, 7);
  for (const Carried& w : ways) {
    EXPECT_EQ(proxied.exchange(w.request), refused) << "the seat ended, " << w.how;
  }
  // The last two do carry the ended ticket, but under the Basic scheme and in a text/plain body,
  // where it does not count as a token. All five therefore reach the child.
  const std::string others[] = {
      get("/rtc/validate?access_token=" + call->token), get("/rtc/validate?access_token=forged"), get("/rtc/validate"),
      get("/rtc/validate", "Authorization: Basic " + token + "\r\n"), post_form("text/plain", "access_token=" + token)};
  for (const std::string& other : others) {
    EXPECT_TRUE(proxied.exchange(other).starts_with("HTTP/1.1 200 OK\r\n")) << other;
  }
  // The type is recognised whatever its case and parameters.
  EXPECT_EQ(proxied.exchange(post_form("Multipart/Form-Data; boundary=b", "--b--")),
            plain_answer("415 Unsupported Media Type", "a signalling request carries no multipart form\n"));
  // A seat taken again holds a ticket only once one is handed on it.
  seated->with([](SessionState& s) { s.voice_channel = 0; });
  seated->with([](SessionState& s) { s.voice_channel = 5; });
  // The seat went from 5 to 0 and back to 5, so the user and channel match the old token again,
  // yet it stays refused.
  EXPECT_EQ(proxied.exchange(ways[0].request), refused) << "a ticket of an ended seat opened the seat taken again";
}

TEST(RtcProxy, TheProxysOwnAnswersCarryTheirExactBodies) {
  for (const Transport t : kTransports) {
    const std::string get = "GET /rtc/validate HTTP/1.1\r\nHost: h\r\n\r\n";
    {
      // Refused: 502 once, after which the flag is down and the proxy answers 503 until a probe raises it.
      log::Capture capture;
      // Nothing listens on this port, so connects are refused at once while the flag still says
      // the child is up.
      ProxiedServer proxied(t, RtcMode::normal, testing_support::free_loopback_port());
      EXPECT_EQ(proxied.exchange(get), plain_answer("502 Bad Gateway", "the screen share service is not answering\n"));
      EXPECT_FALSE(proxied.up());
      EXPECT_TRUE(testing_support::logged(capture, "the livekit child refused a proxied connection"));
      EXPECT_EQ(proxied.exchange(get), kNotRunning) << transport_name(t);
      // The preflight needs no child.
      const std::string preflight = proxied.exchange("OPTIONS /rtc/validate HTTP/1.1\r\nHost: H\r\nOrigin: https://h\r\n\r\n");
      EXPECT_EQ(preflight,
                "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: https://h\r\n"
                "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
                "Access-Control-Allow-Headers: content-type, authorization\r\nAccess-Control-Max-Age: 600\r\n"
                "Vary: Origin\r\nConnection: close\r\n\r\n");
      // With an origin that does not match the host, the request gets no preflight answer and
      // meets the lowered flag like an ordinary one.
      EXPECT_EQ(proxied.exchange("OPTIONS /rtc/validate HTTP/1.1\r\nHost: other\r\nOrigin: https://h\r\n\r\n"),
                kNotRunning);
    }
    {
      // Declared before the server so that it is destroyed after it: the port stays unanswering
      // for as long as the proxy may connect.
      Unanswering silent;
      ProxiedServer proxied(t, RtcMode::normal, silent.port());
      // A connect that gets no reply is told apart from a refused one by 504 instead of 502, but
      // lowers the flag just the same.
      EXPECT_EQ(proxied.exchange(get), plain_answer("504 Gateway Timeout", "the screen share service did not answer\n"))
          << transport_name(t);
      EXPECT_FALSE(proxied.up());
    }
  }
}

// The refusal clears the flag, and nothing but the health probe raises it again: a child that is back
// meanwhile is not reached until a probe has seen it.
TEST(RtcProxy, ARefusalAnswers503UntilTheNextSuccessfulProbe) {
  const std::string get = "GET /rtc/validate HTTP/1.1\r\nHost: h\r\n\r\n";
  ProxiedServer proxied(Transport::plain, RtcMode::normal);
  // Shows that the child can be reached to begin with, so the 502 that follows is due to stopping
  // it.
  ASSERT_TRUE(proxied.exchange(get).starts_with("HTTP/1.1 200 OK\r\n"));
  proxied.stop_child();
  EXPECT_EQ(proxied.exchange(get), plain_answer("502 Bad Gateway", "the screen share service is not answering\n"));
  EXPECT_FALSE(proxied.up());
  EXPECT_EQ(proxied.exchange(get), kNotRunning);
  proxied.start_child_again();
  EXPECT_EQ(proxied.exchange(get), kNotRunning) << "the proxy reached the child before a probe saw it";
  // Asked again, to show that answering 503 does not itself raise the flag now that the child is
  // listening.
  EXPECT_EQ(proxied.exchange(get), kNotRunning);
  ASSERT_TRUE(proxied.probe_raises_the_flag()) << "the probe did not see the child that is back";
  const std::string answer = proxied.exchange(get);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(proxied.up());
}

TEST(RtcProxy, RequestBodiesAreForwardedOnlyWithAUsableLength) {
  for (const Transport t : kTransports) {
    ProxiedServer proxied(t, RtcMode::normal);
    const std::string post = "POST /rtc/x HTTP/1.1\r\nHost: h\r\nContent-Length: ";
    // The length is read with its plus sign as 12, exactly the size of the body sent.
    EXPECT_TRUE(proxied.exchange(post + "+12\r\n\r\ntwelve bytes").starts_with("HTTP/1.1 200 OK\r\n"))
        << transport_name(t);
    // A negative value, a word, a lone sign and an empty value are no lengths, and 65537 is one
    // byte more than 64 KiB. The connection ends without an answer each time.
    for (const std::string length : {"-1", "twelve", "65537", "+", ""}) {
      EXPECT_EQ(proxied.exchange(post + length + "\r\n\r\n"), "") << "Content-Length " << length;
    }
    // Half the body and then nothing: the connection is ended once the body's time is up.
    EXPECT_EQ(proxied.exchange(post + "10\r\n\r\nhalf "), "") << transport_name(t);
    // These failures are the client's. If they lowered the flag, one bad request would stop screen
    // sharing for everybody until the next probe.
    EXPECT_TRUE(proxied.up()) << "no refusal came from the child";
  }
}

TEST(RtcProxy, AChildsBadAnswerEndsTheConnectionWithoutAnAnswer) {
  struct Case {
    RtcMode mode;
    std::string name;
  };
  // None of these gets a single byte back, not even when the child sent a good head and then too
  // short a body. On the validate path nothing goes to the client before the child's answer has
  // been read in full.
  for (const Case& c : {Case{RtcMode::oversize_head, "oversize head"}, Case{RtcMode::slow_head, "slow head"},
                        Case{RtcMode::oversize_body, "oversize body"}, Case{RtcMode::short_body, "short body"}}) {
    ProxiedServer proxied(Transport::plain, c.mode);
    EXPECT_EQ(proxied.exchange("GET /rtc/validate HTTP/1.1\r\nHost: h\r\n\r\n"), "") << c.name;
  }
  // Without a length the body lasts until the child closes. The echoed head ends in `connection:
  // close`, so finding that at the very end shows that nothing was cut off.
  ProxiedServer to_end(Transport::plain, RtcMode::no_content_length);
  const std::string answer = to_end.exchange("GET /rtc/x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("connection: close\r\n\r\n")) << "the body read to the child's end";
}

TEST(RtcProxy, AnUnreachableChildIsNotRunning) {
  ProxiedServer proxied(Transport::plain, RtcMode::normal);
  // The fake is running and would answer. The flag alone decides, before any connect is tried.
  proxied.set_up(false);
  EXPECT_EQ(proxied.exchange("GET /rtc HTTP/1.1\r\nHost: h\r\n\r\n"), kNotRunning);
}

}  // namespace
}  // namespace harbek::server::rtc_proxy
