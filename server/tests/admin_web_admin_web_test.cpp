/*
 * Drives the admin panel from its edges: which peers may connect, how its identity is derived, the
 * exact bytes of a response, how a request is read and timed, what startup repairs or refuses, and
 * the order in which the derivation gate admits its waiters. Connection tests push raw request
 * bytes through `exchange`, which serves one connection over a memory stream and returns what was
 * written and what was left unread; `split_response` then takes the answer apart. Panels that must
 * run out of time get limits of a few tens of milliseconds, passed when the harness is built.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/readers.h"
#include "admin_web_support.h"
#include "http_test_support.h"
#include "log.h"
#include "net/memory_stream.h"
#include "store/admin.h"
#include "store/database.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

using http::MemoryStream;
using http::testing::split_response;
using testing_support::PanelHarness;

TEST(AdminWebService, PrivatePeersOnly) {
  // These sit at the edges of the admitted ranges: 172.16 to 172.31, 100.64 to 100.127, and fe80
  // to febf for link-local IPv6. The last entry is an IPv4 address mapped into IPv6, which is
  // judged by the IPv4 address inside it.
  const std::vector<std::string> allowed = {"127.0.0.1",    "127.255.0.9", "::1",        "0.0.0.0",     "::",
                                            "10.1.2.3",     "172.16.0.1",  "172.31.0.1", "192.168.1.1", "169.254.0.7",
                                            "100.64.0.1",   "100.127.0.1", "fc00::1",    "fd00::5",     "fe80::1",
                                            "febf::1",      "::ffff:192.168.0.2"};
  const std::vector<std::string> refused = {
      "172.32.0.1", "172.15.255.255", "100.63.255.255", "100.128.0.1", "203.0.113.5", "0.0.0.1",
      "11.0.0.1",   "192.169.0.1",    "169.253.0.1",    "224.0.0.1",   "255.255.255.255", "2001:db8::1",
      "ff02::1",    "fec0::1",        "::2",            "::192.168.0.2", "::ffff:203.0.113.5", "not an address", ""};
  for (const auto& ip : allowed) {
    EXPECT_TRUE(admin_web::peer_allowed(ip)) << ip;
  }
  for (const auto& ip : refused) {
    EXPECT_FALSE(admin_web::peer_allowed(ip)) << ip;
  }
}

TEST(AdminWebService, PanelIdentityIsDerivedFromTheServerSeed) {
  std::array<std::uint8_t, 32> server_seed{};
  // The seed is the bytes 0 to 31, so the derivation has one fixed result to compare with.
  // Changing how the seed is derived would give an existing server a different panel identity, and
  // these values would catch it.
  std::iota(server_seed.begin(), server_seed.end(), std::uint8_t{0});
  const auto identity = admin_web::PanelIdentity::derive(ServerIdentity::from_seed(server_seed));
  // Computed apart, with Python's hashlib.blake2b(digest_size=32) and the cryptography package.
  EXPECT_EQ(admin_web::hex(identity.seed), "f9e013c88a9d2f337cfac14d7d17cbaf77be1f757a35b158e6e79fda64b9b4ac");
  EXPECT_EQ(admin_web::hex(identity.sign_pub), "f5992476d745bd00576eabde9223912b873827abf7780772f1635d8cbd2ce296");
  EXPECT_EQ(admin_web::hex(identity.x25519_pub), "958ce9d6133b6e3f995f3a76ac30c57b8181125609e8458db463137c73e1ad41");
  const std::string debug = identity.debug_text();
  EXPECT_NE(debug.find(admin_web::hex(identity.sign_pub)), std::string::npos);
  EXPECT_NE(debug.find(admin_web::hex(identity.x25519_pub)), std::string::npos);
  EXPECT_EQ(debug.find(admin_web::hex(identity.seed)), std::string::npos);
  // The first 8 bytes, 16 hex digits, are looked for on their own, so that a shortened print of
  // the seed fails too.
  EXPECT_EQ(debug.find(admin_web::hex(std::span(identity.seed).first(8))), std::string::npos);
}

TEST(AdminWebService, TheHeadHasItsFixedLinesInOrderAndOneCacheControlRule) {
  const std::string fixed =
      "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
      "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "connect-src 'self'; form-action 'none'; base-uri 'none'; frame-ancestors 'none'\r\n";
  // `headers` are those a handler adds; `tail` is what must follow the fixed lines, including the
  // blank line that ends the head.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string tail;
  };
  // A handler's own `Cache-Control` takes the place of the `no-store` default instead of being
  // added to it. The name is compared with its case, so the lower-case spelling in the last case
  // leaves the default in place and both lines go out.
  const std::vector<Case> cases = {
      {{}, "Cache-Control: no-store\r\n\r\n"},
      {{{"Set-Cookie", "a=b"}}, "Cache-Control: no-store\r\nSet-Cookie: a=b\r\n\r\n"},
      {{{"Cache-Control", "public, max-age=86400"}}, "Cache-Control: public, max-age=86400\r\n\r\n"},
      {{{"cache-control", "max-age=5"}}, "Cache-Control: no-store\r\ncache-control: max-age=5\r\n\r\n"},
  };
  for (const auto& c : cases) {
    admin_web::Response r = admin_web::text(409, "busy");
    r.headers = c.headers;
    // The whole head is compared as one string, so a moved, missing or doubled line fails. The
    // length 4 is that of "busy".
    EXPECT_EQ(admin_web::response_head(r), "HTTP/1.1 409 Conflict\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                           "Content-Length: 4\r\nConnection: close\r\n" +
                                               fixed + c.tail);
  }
}

TEST(AdminWebService, BuildersAnswerTheirStatusesAndJsonNeverFails) {
  // The last two codes have no status line of their own and fall back to 400.
  const std::vector<std::pair<int, std::string>> statuses = {
      {200, "200 OK"},         {400, "400 Bad Request"},        {401, "401 Unauthorized"},
      {403, "403 Forbidden"},  {404, "404 Not Found"},          {405, "405 Method Not Allowed"},
      {409, "409 Conflict"},   {411, "411 Length Required"},    {413, "413 Payload Too Large"},
      {429, "429 Too Many Requests"}, {500, "500 Internal Server Error"}, {503, "503 Service Unavailable"},
      {418, "400 Bad Request"}, {302, "400 Bad Request"}};
  for (const auto& [code, status] : statuses) {
    EXPECT_EQ(admin_web::text(code, "x").status, status) << code;
  }
  // Keys come out in byte order, which puts "Z" before "a". The valid two-byte character stays as
  // it is, while the stray 0xff byte becomes the replacement character ef bf bd; a plain nlohmann
  // dump would throw on it.
  const auto ok = admin_web::json_ok(nlohmann::json{{"b", 1}, {"a", std::string("caf\xc3\xa9 \xff")}, {"Z", nullptr}});
  EXPECT_EQ(std::string(ok.body.begin(), ok.body.end()), "{\"Z\":null,\"a\":\"caf\xc3\xa9 \xef\xbf\xbd\",\"b\":1}");
  EXPECT_EQ(ok.content_type, "application/json; charset=utf-8");
  // The capture has to exist before the failing call, or the record it counts would be missed.
  log::Capture capture;
  // The client gets one fixed sentence, with neither the error nor its context in it; the failure
  // itself goes to the log, once.
  const auto failed = admin_web::internal(Error("disk I/O error").context("reading news"));
  EXPECT_EQ(failed.status, "500 Internal Server Error");
  EXPECT_EQ(std::string(failed.body.begin(), failed.body.end()), "the panel could not do that");
  EXPECT_EQ(capture.count("admin panel request failed"), 1u);
  EXPECT_EQ(admin_web::unauthorised().status, "401 Unauthorized");
}

// One connection's bytes through `handle_io`, from `ip`; the bytes written back.
struct Exchange {
  std::string written;
  // Input the server never took, which shows exactly where it stopped reading.
  std::string unread;
  bool shut_down = false;
};

// `at_end` decides what a read finds after the last input byte: the end of the stream, or a
// silence that only a time limit can break. Each call has its own io_context, so no work is
// carried from one connection to the next.
Exchange exchange(admin_web::AdminWeb& web, std::string input, std::string ip = "127.0.0.1",
                  MemoryStream::AtEnd at_end = MemoryStream::AtEnd::ends) {
  boost::asio::io_context io;
  MemoryStream stream(io.get_executor(), std::move(input), at_end);
  auto served = http::testing::run_to_end(io, admin_web::handle_io(web, stream, PeerAddress{ip, 1}));
  EXPECT_TRUE(served);
  return Exchange{stream.output(), std::string(stream.unread()), stream.shut_down()};
}

TEST(AdminWebService, ConnectionsAnswerByBody) {
  admin_web::PanelLimits limits;
  limits.head = std::chrono::milliseconds(50);
  limits.body = std::chrono::milliseconds(50);
  PanelHarness panel(testing_support::panel_config(), {limits, {}});
  // The head is left open here; each case adds its length or encoding header and the blank line.
  const std::string login = "POST /api/admin/login HTTP/1.1\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::string input;
    std::string ip;
    std::string status_line;
    std::string body;
    std::string unread;
  };
  // The largest body is 6 bytes of opening, 16376 of filler and 2 of closing, 16384 in all. It
  // gets through to the login handler, which finds no "password" key. One byte more is refused
  // from the header alone, before any body is read. The size check also comes before the encoding
  // check, so a chunked request that claims 20000 bytes gets 413, not 411.
  const std::vector<Case> cases = {
      {"largest body", login + "Content-Length: 16384\r\n\r\n{\"p\":\"" + std::string(16376, 'x') + "\"}", "127.0.0.1",
       "HTTP/1.1 400 Bad Request", "a password is required", ""},
      {"body too large", login + "Content-Length: 16385\r\n\r\n{}", "127.0.0.1", "HTTP/1.1 413 Payload Too Large",
       "body too large", "{}"},
      {"length abc", login + "Content-Length: abc\r\n\r\n{\"password\":\"x\"}", "::1", "HTTP/1.1 400 Bad Request",
       "a password is required", "{\"password\":\"x\"}"},
      {"length -5", login + "Content-Length: -5\r\n\r\n", "10.1.2.3", "HTTP/1.1 400 Bad Request",
       "a password is required", ""},
      {"length +2", login + "Content-Length: +2\r\n\r\n{}x", "10.1.2.3", "HTTP/1.1 400 Bad Request",
       "a password is required", "x"},
      {"chunked", login + "Transfer-Encoding: gzip, Chunked\r\n\r\n", "127.0.0.1", "HTTP/1.1 411 Length Required",
       "a content-length is required", ""},
      {"chunked and too large", login + "Transfer-Encoding: chunked\r\nContent-Length: 20000\r\n\r\n", "127.0.0.1",
       "HTTP/1.1 413 Payload Too Large", "body too large", ""},
      {"short body", login + "Content-Length: 10\r\n\r\n{}", "127.0.0.1", "HTTP/1.1 400 Bad Request", "short body",
       ""},
      {"bytes after the body", login + "Content-Length: 2\r\n\r\n{}{\"password\":\"x\"}", "127.0.0.1",
       "HTTP/1.1 400 Bad Request", "a password is required", "{\"password\":\"x\"}"},
  };
  for (const auto& c : cases) {
    const auto seen = exchange(panel.web(), c.input, c.ip);
    const auto answer = split_response(seen.written);
    ASSERT_TRUE(answer) << c.name << ": " << seen.written;
    EXPECT_EQ(answer->status_line, c.status_line) << c.name;
    EXPECT_EQ(answer->body, c.body) << c.name;
    // The leftover shows how the length was understood. "abc" and "-5" count as zero, so a body
    // after them stays unread and the login sees no password. "+2" counts as 2, so `{}` is taken
    // and the "x" stays.
    EXPECT_EQ(seen.unread, c.unread) << c.name;
    EXPECT_TRUE(seen.shut_down) << c.name;
    EXPECT_TRUE(answer->has_line("Connection: close")) << c.name;
  }
}

TEST(AdminWebService, ABodyThatNeverComesIsShortOnceItsTimeIsUp) {
  admin_web::PanelLimits limits;
  limits.body = std::chrono::milliseconds(30);
  PanelHarness panel(testing_support::panel_config(), {limits, {}});
  // The head is whole and 2 of the 5 promised bytes arrive, then the stream stays open and silent.
  // The body limit ends the wait, with the same answer as a client that closes early.
  const auto seen = exchange(panel.web(),
                             "POST /api/admin/login HTTP/1.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: 5\r\n\r\n{}",
                             "127.0.0.1",
                             MemoryStream::AtEnd::hang);
  const auto answer = split_response(seen.written);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(answer->body, "short body");
}

TEST(AdminWebService, NothingIsAnsweredWithoutAWholeHead) {
  admin_web::PanelLimits limits;
  limits.head = std::chrono::milliseconds(30);
  PanelHarness panel(testing_support::panel_config(), {limits, {}});
  struct Case {
    std::string input;
    MemoryStream::AtEnd at_end;
  };
  // The peer closes or falls silent before the blank line, or, in the last case, sends a finished
  // head that does not parse. None of these gets even an error status.
  for (const Case& c : {Case{"", MemoryStream::AtEnd::ends}, Case{"", MemoryStream::AtEnd::hang},
                        Case{"GET / HTTP/1.1\r\n", MemoryStream::AtEnd::hang},
                        Case{"GET / HTTP/1.1\r\nHost", MemoryStream::AtEnd::ends},
                        Case{"\x01\x02\r\n\r\n", MemoryStream::AtEnd::ends}}) {
    // A fresh capture for each input ties a stray log record to the input that caused it.
    log::Capture capture;
    const auto seen = exchange(panel.web(), c.input, "127.0.0.1", c.at_end);
    EXPECT_EQ(seen.written, "") << c.input;
    EXPECT_TRUE(capture.records().empty()) << c.input;
  }
}

TEST(AdminWebService, HeadCarriesTheHeadOfGetWithoutItsBody) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "admin");
  {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // panel reads it.
    std::ofstream(dir.path() / "admin" / "index.html") << "<!doctype html><p>panel</p>";
  }
  Config config = testing_support::panel_config();
  config.admin_web.client_dir = (dir.path() / "admin").string();
  PanelHarness panel(config);
  const auto got = exchange(panel.web(), "GET / HTTP/1.1\r\n\r\n");
  const auto head = exchange(panel.web(), "HEAD / HTTP/1.1\r\n\r\n");
  const auto full = split_response(got.written);
  const auto bare = split_response(head.written);
  ASSERT_TRUE(full && bare);
  EXPECT_EQ(full->body, "<!doctype html><p>panel</p>");
  EXPECT_EQ(bare->body, "");
  EXPECT_EQ(bare->status_line, full->status_line);
  EXPECT_EQ(bare->head, full->head);
  // 27 is the size of the page, though HEAD sends none of it.
  EXPECT_TRUE(bare->has_line("Content-Length: 27"));
}

TEST(AdminWebService, BuildingClosesInterruptedRunsAndRefusesAnUnloadablePair) {
  {
    testing_support::StateHarness harness(testing_support::panel_config());
    // Two pending rows written straight to the store stand for runs that were under way when a
    // server stopped. Only the first id is kept, for reading the row back.
    auto seeded = harness.on_store_thread([](Store& s) -> Result<std::int64_t> {
      auto id = HARBEK_TRY(s.admin().admin_server_pending("one", "one", "j", "a", false, 1));
      HARBEK_TRY(s.admin().admin_server_pending("two", "two", "j", "a", false, 1));
      return id;
    });
    ASSERT_TRUE(seeded);
    log::Capture capture;
    auto web = testing_support::run_awaitable(
        admin_web::AdminWeb::create(harness.shared(), harness.state().config().admin_web, {{}, {}}));
    ASSERT_TRUE(web);
    // An optional keeps a missing log record apart from one with a wrong count.
    std::optional<std::string> runs;
    for (const auto& record : capture.records()) {
      if (record.message == "closed the server runs a restart interrupted") {
        runs = record.field("runs");
      }
    }
    EXPECT_EQ(runs, "2");
    auto row = harness.on_store_thread([id = *seeded](Store& s) { return s.admin().admin_server(id); });
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->status, "failed");
    EXPECT_FALSE((*web)->secure());
  }
  {
    Config config = testing_support::panel_config();
    // Neither file exists, so creation must return an error instead of a panel without TLS. The
    // message is compared whole.
    config.admin_web.tls_cert = " /nonexistent/panel-cert.pem ";
    config.admin_web.tls_key = "/nonexistent/panel-key.pem";
    testing_support::StateHarness harness(config);
    auto web = testing_support::run_awaitable(admin_web::AdminWeb::create(harness.shared(), config.admin_web, {}));
    ASSERT_FALSE(web);
    EXPECT_EQ(web.error().message(), "loading the [admin_web] certificate");
  }
}

// The pass lives until the coroutine ends, so the next waiter enters only after the number has
// been noted.
boost::asio::awaitable<void> enter_and_note(admin_web::FifoGate& gate, std::vector<int>& order, int i) {
  auto pass = co_await gate.enter();
  order.push_back(i);
}

TEST(AdminWebService, TheDerivationGateLetsOneInAtATimeInArrivalOrder) {
  admin_web::FifoGate gate;
  boost::asio::io_context io;
  std::vector<int> order;
  // The pass is kept outside the coroutine; held inside, it would be released as soon as `holder`
  // finished and the gate would never be closed to the others.
  std::optional<admin_web::FifoGate::Pass> first;
  // The lambda needs a name because its coroutine reaches the captures through the lambda object,
  // which must still exist when the coroutine runs.
  auto holder = [&]() -> boost::asio::awaitable<void> { first.emplace(co_await gate.enter()); };
  boost::asio::co_spawn(io, holder(), boost::asio::detached);
  io.run();
  ASSERT_TRUE(first);
  for (int i = 0; i < 5; ++i) {
    boost::asio::co_spawn(io, enter_and_note(gate, order, i), boost::asio::detached);
  }
  // The waiters' coroutines keep the context busy until they end: poll, do not wait.
  io.restart();
  // The earlier `run` left the context stopped, so without the restart this would return without
  // starting a waiter.
  io.poll();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(gate.waiting(), 5u);
  // Releasing this pass admits waiter 0, whose own pass admits waiter 1 when it ends, and so on;
  // one release is enough to empty the queue.
  first.reset();
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(gate.waiting(), 0u);
}

}  // namespace
}  // namespace harbek::server
