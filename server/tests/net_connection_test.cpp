/*
 * Feeds raw request bytes to serve_connection and compares the raw bytes that come back, along
 * with the Result it returns. All tests but one go through exchange, which runs a server and a
 * client coroutine on one io_context over loopback TCP; the other uses a MemoryStream to control
 * exactly what follows the request head. expect_answer builds on exchange and splits the reply
 * into status line, headers and body. Each exchange creates its own acceptor, harness and stop
 * flag, so no server state carries over from one request to the next.
 */
#include "net/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http_test_support.h"
#include "log.h"
#include "net/memory_stream.h"
#include "net/tcp_stream.h"
#include "net/upgrade.h"
#include "server/startup.h"
#include "state_test_support.h"

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::split_response;

// With as_tuple a failed operation hands back its error_code as the first tuple element instead of
// throwing, which is why the coroutines below unpack results with structured bindings.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The key and the accept value in kSampleUpgrade form a pair: the accept value is derived from the
// key, so changing one means changing the other.
constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kSampleUpgrade =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
// What an upgraded connection gets when its client half-closes: the session ends with a bare close frame.
const std::string kBareClose("\x88\x00", 2);

// The client keeps its sending side open after the request, like a browser waiting for the answer.
enum class ClientEnd : bool { waits, half_closes };

struct Exchange {
  std::string answer;  // everything the server wrote before the connection ended
  // Stays empty if the accept failed and serve_connection never ran, which keeps "did not finish"
  // apart from "finished with an error".
  std::optional<Result<void>> served;
};

// One connection over real loopback TCP: the client sends `request`, then reads until the server ends it.
Exchange exchange(std::string request, ClientEnd client = ClientEnd::waits,
                  std::chrono::steady_clock::duration limit = 10s) {
  asio::io_context io;
  // Port 0 makes the system pick a free port, so parallel test runs do not collide. The acceptor
  // is already listening once constructed, so the client may connect before the server coroutine
  // reaches async_accept.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto endpoint = acceptor.local_endpoint();
  auto flag = WatchFlag::create(false);
  testing_support::StateHarness harness;
  Exchange out;

  // Both coroutines capture the locals by reference. That holds because io.run() below returns
  // only when neither has work left, while the locals are still alive.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec) {
          // The ASSERT macros leave with a plain return, which a coroutine does not allow, so a
          // failure is recorded and the coroutine ends with co_return.
          ADD_FAILURE() << "accept: " << ec.message();
          co_return;
        }
        // The remote endpoint has to be read before the socket is moved into the stream.
        const auto remote = socket.remote_endpoint();
        PeerAddress peer{remote.address().to_string(), remote.port()};
        auto stream = make_tcp_stream(std::move(socket));
        out.served =
            co_await serve_connection(harness.shared(), connection_handlers(), *stream, peer, flag->watch(), limit);
      },
      asio::detached);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        auto [ec] = co_await socket.async_connect(endpoint, kTuple);
        if (ec) {
          ADD_FAILURE() << "connect: " << ec.message();
          co_return;
        }
        // An empty request sends nothing at all, which gives a client that connects and stays
        // silent.
        if (!request.empty()) {
          co_await asio::async_write(socket, asio::buffer(request), kTuple);
        }
        // Shutting down only the sending side gives the server an end of input while the client
        // can still read the answer.
        if (client == ClientEnd::half_closes) {
          socket.shutdown(tcp::socket::shutdown_send, ec);
        }
        std::string received;
        // Without a completion condition this read goes on until an error, normally the end of
        // file when the server closes. The error is dropped on purpose, since whatever arrived
        // before it is the answer. A server that never closed would keep the test waiting here.
        co_await asio::async_read(socket, asio::dynamic_buffer(received), kTuple);
        out.answer = std::move(received);
      },
      asio::detached);

  // One thread runs both coroutines in turn, so `out` needs no lock.
  io.run();
  return out;
}

// Folds the three states (not finished, success, error) into one string, so a single EXPECT_EQ
// shows the error text when it fails.
std::string served_text(const Exchange& e) {
  if (!e.served) {
    return "(not finished)";
  }
  return *e.served ? "(success)" : e.served->error().message();
}

// Checks the accept value by itself first, then over the wire for four spellings of the path:
// plain, with a trailing slash, with a query and with a fragment. The client half-closes because
// an upgraded session would otherwise stay open waiting for frames.
TEST(ServeConnection, upgrades_the_websocket_with_the_rfc_sample_accept_value) {
  EXPECT_EQ(websocket_accept(kSampleKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  for (const std::string target : {"/ws", "/ws/", "/ws?x=1", "/ws#f"}) {
    const auto e = exchange("GET " + target + " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: " + std::string(kSampleKey) + "\r\n\r\n",
                            ClientEnd::half_closes);
    // The comparison covers every byte, so a stray header or an extra frame fails it. kBareClose
    // is built with an explicit length because its second byte is zero and would end a C string.
    EXPECT_EQ(e.answer, std::string(kSampleUpgrade) + kBareClose) << target;
    EXPECT_EQ(served_text(e), "(success)") << target;
  }
}

TEST(ServeConnection, leaves_the_first_websocket_frame_for_the_session) {
  boost::asio::io_context io;
  testing_support::StateHarness harness;
  // A masked ping "abc" right behind the head: the session must see it whole and answer its pong.
  const std::string ping = std::string("\x89\x83\x01\x02\x03\x04", 6) + "\x60\x60\x60";
  // The head and the frame sit in one input, so reading the head may well take in frame bytes too;
  // these must reach the session. In the frame, 0x83 is the mask bit plus length 3, and the mask
  // 01 02 03 04 turns 61 62 63 ("abc") into 60 60 60.
  MemoryStream stream(io.get_executor(),
                      "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + std::string(kSampleKey) +
                          "\r\n\r\n" + ping);
  auto flag = WatchFlag::create(false);
  const auto served =
      testing::run_to_end(io, serve_connection(harness.shared(), connection_handlers(), stream, {"127.0.0.1", 1},
                                               flag->watch()));
  // The streamed message is evaluated only on failure, so error() is not called on a successful
  // result.
  EXPECT_TRUE(served) << served.error().message();
  // The pong goes out unmasked, as server frames do. The literal is split before "abc" because a,
  // b and c are hex digits and would otherwise be read as part of the \x03 escape.
  EXPECT_EQ(stream.output(), std::string(kSampleUpgrade) + "\x8a\x03" "abc" + kBareClose);
}

// What expect_answer compares. A missing body means it is not compared, while an empty string
// demands an empty one. For a status line starting with "HTTP/1.1 101" the other fields are
// ignored and the whole sample upgrade is expected instead.
struct Expected {
  std::string status_line;
  std::optional<std::string> body;  // exactly, when given; the length is checked either way
  std::vector<std::string> lines = {};
  std::vector<std::string> absent_lines = {};
};

// What the route table answers for a file the client directory lacks: the harness names none that exists.
std::string no_client_dir(std::string_view path) {
  return std::string(path) +
         ": the client directory is not present; this server was started with --client-dir pointing at a "
         "missing path\n";
}

// Sends the request through exchange and checks the reply. A refusal still counts as a served
// connection, so the result must be a success whatever the status. When an upgrade is expected,
// the client half-closes regardless of the `client` argument, or the session would not end.
void expect_answer(const std::string& request, const Expected& want, ClientEnd client = ClientEnd::waits) {
  const bool upgrade = want.status_line.starts_with("HTTP/1.1 101");
  const auto e = exchange(request, upgrade ? ClientEnd::half_closes : client);
  EXPECT_EQ(served_text(e), "(success)") << request;
  if (upgrade) {
    EXPECT_EQ(e.answer, std::string(kSampleUpgrade) + kBareClose) << request;
    return;
  }
  const auto r = split_response(e.answer);
  // A failed ASSERT returns from this function only; the loop in the calling test goes on to its
  // next case.
  ASSERT_TRUE(r) << request << "\nanswered: " << e.answer;
  EXPECT_EQ(r->status_line, want.status_line) << request;
  if (want.body) {
    EXPECT_EQ(r->body, *want.body) << request;
  }
  // An empty body is let off because an answer to HEAD announces the length of a body it does not
  // send.
  EXPECT_TRUE(r->has_line("Content-Length: " + std::to_string(r->body.size())) || r->body.empty()) << r->head;
  EXPECT_TRUE(r->has_line("Connection: close")) << r->head;
  for (const auto& line : want.lines) {
    EXPECT_TRUE(r->has_line(line)) << request << "\nmissing " << line << " in\n" << r->head;
  }
  for (const auto& line : want.absent_lines) {
    EXPECT_FALSE(r->has_line(line)) << request << "\nunwanted " << line << " in\n" << r->head;
  }
}

// Leaving out host or origin drops the whole header line, which the server may treat differently
// from a header with an empty value.
std::string ws_request(std::string_view method, std::optional<std::string> host, std::optional<std::string> origin,
                       bool with_key = true) {
  std::string r = std::string(method) + " /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  if (host) {
    r += "Host: " + *host + "\r\n";
  }
  if (origin) {
    r += "Origin: " + *origin + "\r\n";
  }
  if (with_key) {
    r += "Sec-WebSocket-Key: " + std::string(kSampleKey) + "\r\n";
  }
  return r + "\r\n";
}

TEST(ServeConnection, opens_the_socket_only_to_its_own_pages) {
  const Expected upgraded{"HTTP/1.1 101 Switching Protocols", ""};
  const Expected refused{"HTTP/1.1 403 Forbidden", "this socket belongs to the page it was served from\n"};
  struct Case {
    std::optional<std::string> host, origin;
    // Refers to one of the two locals above, so they must be declared before the table and outlive
    // it.
    const Expected& answer;
  };
  const Case cases[] = {
      {"h:8443", "https://h:8443", upgraded},
      {"h:8443", "HTTPS://H:8443", upgraded},
      {"h:8443", "http://h:8443", upgraded},
      {"h:8443", "https://h", refused},
      {"h:8443", "https://h:8443.evil", refused},
      {"h:8443", "wss://h:8443", refused},
      {"h", "https://h", upgraded},
      {"h", "null", refused},
      {"h", "NULL", refused},
      {std::nullopt, "https://h", refused},
      {std::nullopt, "null", refused},
      {std::nullopt, std::nullopt, upgraded},
      {std::nullopt, "file://", upgraded},
      {std::nullopt, "FILE://", upgraded},
      {std::nullopt, "app://harbek", upgraded},
      {std::nullopt, "App://Harbek", upgraded},
      {"h", "app://harbek.evil", refused},
  };
  for (const auto& c : cases) {
    expect_answer(ws_request("GET", c.host, c.origin), c.answer);
  }
}

TEST(ServeConnection, logs_a_refused_origin) {
  // The capture has to exist before the request is served, or the record would be missed.
  log::Capture capture;
  expect_answer(ws_request("GET", "h", "https://elsewhere"),
                {"HTTP/1.1 403 Forbidden", "this socket belongs to the page it was served from\n"});
  const auto records = capture.records();
  const auto refusal = std::find_if(records.begin(), records.end(), [](const log::Record& r) {
    return r.message == "refused a websocket from another origin";
  });
  // Fatal on purpose: the lines below dereference the iterator.
  ASSERT_NE(refusal, records.end());
  EXPECT_EQ(refusal->level, log::Level::info);
  EXPECT_EQ(refusal->field("origin"), "https://elsewhere");
  // The client's port is picked by the system, so only the address part can be compared.
  EXPECT_TRUE(refusal->field("peer").value_or("").starts_with("127.0.0.1:")) << refusal->field("peer").value_or("");
}

TEST(ServeConnection, refuses_a_broken_upgrade_with_a_text) {
  const std::string no_upgrade = "/ws expects a WebSocket upgrade\n";
  const std::string no_key = "missing Sec-WebSocket-Key\n";
  const std::string foreign = "this socket belongs to the page it was served from\n";
  struct Case {
    std::string request;
    Expected answer;
  };
  const Case cases[] = {
      {"GET /ws HTTP/1.1\r\nHost: h\r\n\r\n", {"HTTP/1.1 400 Bad Request", no_upgrade}},
      {"GET /ws HTTP/1.1\r\nUpgrade: websocket, h2c\r\n\r\n", {"HTTP/1.1 400 Bad Request", no_upgrade}},
      // A HEAD answer has no body, except for the two refusals a browser must be able to show.
      {"HEAD /ws HTTP/1.1\r\nHost: h\r\n\r\n",
       {"HTTP/1.1 400 Bad Request", "", {"Content-Length: " + std::to_string(no_upgrade.size())}}},
      {ws_request("GET", "h", std::nullopt, false), {"HTTP/1.1 400 Bad Request", no_key}},
      {ws_request("HEAD", "h", std::nullopt, false), {"HTTP/1.1 400 Bad Request", no_key}},
      {ws_request("HEAD", "h", "https://other", true), {"HTTP/1.1 403 Forbidden", foreign}},
      {"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key:\r\n\r\n", {"HTTP/1.1 101", ""}},
  };
  for (const auto& c : cases) {
    // The shortened status line is a marker, not an expected value. This case uses another key
    // than the sample, so expect_answer, which compares with the sample's accept value, cannot
    // check it.
    if (c.answer.status_line == "HTTP/1.1 101") {
      const auto e = exchange(c.request, ClientEnd::half_closes);
      EXPECT_EQ(e.answer, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + websocket_accept("") + "\r\n\r\n" + kBareClose)
          << "an empty key is answered all the same";
      continue;
    }
    expect_answer(c.request, c.answer);
  }
}

// The length is checked before the route: POST /x without a usable length gets 411, and only with
// a readable body does it get 405. The cap is inclusive, so 16384 bytes are read and 16385 are
// refused from the header alone, with no body sent. The method matches in lower case too.
TEST(ServeConnection, reads_a_post_body_only_by_its_length) {
  const std::string no_length = "a POST body needs a Content-Length header; chunked bodies are not accepted\n";
  const std::string not_allowed = "only GET, HEAD and the documented POST routes are served\n";
  struct Case {
    std::string request;
    Expected answer;
  };
  const Case cases[] = {
      {"POST /api/relay/dm HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {"HTTP/1.1 411 Length Required", no_length}},
      {"POST /api/info HTTP/1.1\r\n\r\n", {"HTTP/1.1 411 Length Required", no_length}},
      {"post /x HTTP/1.1\r\nContent-Length: nope\r\n\r\n", {"HTTP/1.1 411 Length Required", no_length}},
      {"POST /x HTTP/1.1\r\nContent-Length: 16385\r\n\r\n",
       {"HTTP/1.1 411 Length Required", "the body is 16385 bytes, more than the 16384 this route accepts\n"}},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", {"HTTP/1.1 405 Method Not Allowed", not_allowed}},
      {"POST /x HTTP/1.1\r\nContent-Length: 16384\r\n\r\n" + std::string(16384, 'b'),
       {"HTTP/1.1 405 Method Not Allowed", not_allowed}},
  };
  for (const auto& c : cases) {
    expect_answer(c.request, c.answer);
  }

  // Four of ten announced bytes arrive and then the input ends. This stands outside the table
  // because it needs a half-closing client and compares only the start of the body.
  const auto cut = exchange("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nfour", ClientEnd::half_closes);
  const auto r = split_response(cut.answer);
  ASSERT_TRUE(r) << cut.answer;
  EXPECT_EQ(r->status_line, "HTTP/1.1 411 Length Required");
  EXPECT_TRUE(r->body.starts_with("the body was shorter than the Content-Length header (")) << r->body;
}

TEST(ServeConnection, chooses_the_writer_by_path_and_origin) {
  const std::string cors = "Access-Control-Allow-Origin: *";
  const std::string desktop = "Access-Control-Allow-Origin: app://harbek";
  const std::string long_cache = "Cache-Control: public, max-age=604800";
  const std::string no_store = "Cache-Control: no-store";
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string missing = "HTTP/1.1 404 Not Found";
  struct Case {
    std::string request;
    std::string status_line;
    std::vector<std::string> lines, absent;
  };
  const Case cases[] = {
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", ok, {long_cache}, {no_store, cors}},
      {"GET /favicon.svg HTTP/1.1\r\n\r\n", ok, {long_cache}, {no_store}},
      {"GET /favicon.ICO HTTP/1.1\r\n\r\n", missing, {no_store}, {long_cache}},
      {"GET /api/info HTTP/1.1\r\nOrigin: app://harbek\r\n\r\n", ok, {desktop, "Vary: Origin", no_store}, {cors}},
      {"GET /api/info?x=1 HTTP/1.1\r\nOrigin: app://harbek\r\n\r\n", ok, {desktop, "Vary: Origin"}, {}},
      {"GET /api/info HTTP/1.1\r\nOrigin: app://Harbek\r\n\r\n", ok, {no_store}, {desktop, "Vary: Origin", cors}},
      {"GET /api/info/ HTTP/1.1\r\nOrigin: app://harbek\r\n\r\n", missing, {no_store}, {desktop}},
      {"GET /api/relay/dm HTTP/1.1\r\n\r\n", missing,
       {cors, "Access-Control-Allow-Methods: POST, OPTIONS", "Access-Control-Allow-Headers: content-type", no_store},
       {}},
      {"GET /voice/abc.mp3 HTTP/1.1\r\n\r\n", missing, {cors, no_store}, {}},
      {"GET /voice HTTP/1.1\r\n\r\n", missing, {no_store}, {cors}},
      {"GET /wss HTTP/1.1\r\n\r\n", missing, {no_store}, {cors}},
  };
  for (const auto& c : cases) {
    expect_answer(c.request, {c.status_line, std::nullopt, c.lines, c.absent});
  }
  // 6032 is the length of the icon, so replacing the icon means changing this number.
  expect_answer("HEAD /favicon.ico HTTP/1.1\r\n\r\n", {ok, "", {long_cache, "Content-Length: 6032"}});
}

TEST(ServeConnection, hands_the_media_path_to_the_proxy_which_has_no_media_server_here) {
  for (const std::string target : {"/rtc", "/rtc/", "/rtc/room?x=1"}) {
    expect_answer("GET " + target + " HTTP/1.1\r\n\r\n",
                  {"HTTP/1.1 503 Service Unavailable", "screen share is not running on this server\n"});
  }
  // The media prefix ends at a segment boundary, so /rtcx is an ordinary missing file.
  expect_answer("GET /rtcx HTTP/1.1\r\n\r\n", {"HTTP/1.1 404 Not Found", no_client_dir("/rtcx")});
}

// A connection that ends before its first byte is a success, while one that ends inside the head
// is an error; neither gets an answer. The malformed case has two spaces after GET, which leaves
// the target empty.
TEST(ServeConnection, ends_without_an_answer_when_the_head_does_not_come) {
  const auto silent = exchange("", ClientEnd::half_closes);
  EXPECT_EQ(silent.answer, "");
  EXPECT_EQ(served_text(silent), "(success)");

  const auto empty_target = exchange("GET  / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(empty_target.answer, "");
  EXPECT_EQ(served_text(empty_target), "malformed request line: \"GET  / HTTP/1.1\"");

  const auto cut = exchange("GET / HT", ClientEnd::half_closes);
  EXPECT_EQ(cut.answer, "");
  EXPECT_EQ(served_text(cut), "connection closed mid request");

  // The head is 16419 bytes long (19 before the filler) and has no blank line, so the size limit
  // alone can end it while the client waits.
  const auto oversized = exchange("GET / HTTP/1.1\r\nX: " + std::string(16400, 'a'));
  EXPECT_EQ(oversized.answer, "");
  EXPECT_EQ(served_text(oversized), "request head is larger than 16384 bytes");
}

TEST(ServeConnection, gives_up_on_a_silent_client_and_a_late_body) {
  log::Capture capture;
  // The client must keep its sending side open, or the end of input would finish the connection
  // before the 50 ms limit does.
  const auto silent = exchange("", ClientEnd::waits, 50ms);
  EXPECT_EQ(silent.answer, "");
  EXPECT_EQ(served_text(silent), "(success)");
  // Counted before the next exchange, so the number covers the silent client alone.
  EXPECT_EQ(capture.count("request head timed out"), 1u);

  const auto partial = exchange("GET / HTTP/1.1\r\nHost:", ClientEnd::waits, 50ms);
  EXPECT_EQ(partial.answer, "");
  EXPECT_EQ(served_text(partial), "(success)");

  // Here the head is complete and only the body is late, so there is a request to answer and the
  // client gets a 408 instead of a bare close.
  const auto late = exchange("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nfour", ClientEnd::waits, 50ms);
  const auto r = split_response(late.answer);
  ASSERT_TRUE(r) << late.answer;
  EXPECT_EQ(r->status_line, "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(r->body, "the body did not arrive in time\n");
}

}  // namespace
}  // namespace harbek::server::http
