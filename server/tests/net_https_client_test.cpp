/*
 * Checks the address and URL parsers with tables of texts, and HttpsClient against a scripted TLS
 * server on the local machine. A typical test gives FakeTlsServer a script that reads the request
 * and writes a canned answer, sends a request through run_task, and calls finish() before it looks
 * at what the script recorded. Replies and failures are mostly flattened to one string by outcome,
 * so a table can hold either. The later tests cover the deadline, streaming, requests that must
 * not be written, and the rule on which addresses may be reached.
 */
#include "net/https_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "selftest_fake_peer.h"

namespace harbek::server::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using asio::ip::tcp;
using testing_support::CertificatePair;
using testing_support::FakeTlsServer;
using testing_support::PeerConnection;
using testing_support::run_task;
using testing_support::server_pair;

// Tests build their URLs and expected messages from the running server's own port instead of a
// fixed number.
std::string port_of(const FakeTlsServer& server) { return std::to_string(server.address().port()); }

// The test server's certificate does not pass the system authorities, as the trust test below
// shows, so tests about anything else use a client that accepts any certificate.
HttpsClient any_certificate_client(std::chrono::milliseconds deadline = 5000ms,
                                   std::uint64_t body_limit = kDefaultBodyLimit) {
  // The fourth setting, the destination rule, is left at its default, which has to permit loopback
  // because the test servers are reached there.
  auto client = HttpsClient::create({deadline, Trust::any_certificate(), body_limit});
  EXPECT_TRUE(client) << client.error().report();
  return std::move(*client);
}

// "status [body]" or the failure's text.
std::string outcome(const Result<HttpReply>& r) {
  if (!r) {
    return r.error().message();
  }
  return std::to_string(r->head.status) + " [" + std::string(r->body.begin(), r->body.end()) + "]";
}

std::string send_get(const HttpsClient& client, const std::string& url) {
  HttpRequest get{"GET", url, {}, {}};
  // The closure is kept in a named variable because the coroutine reaches its captures through it.
  // Calling a temporary lambda would leave the coroutine with dangling references once it first
  // suspended.
  auto task = [&]() -> asio::awaitable<std::string> { co_return outcome(co_await client.send(get)); };
  return run_task(task());
}

// Walks the limits of the host and port grammar. The port must be plain digits from 1 to 65535, so
// 0, 65536, "+80" and "-1" all fail. An unbracketed "::1:8443" is refused because it could also be
// read as an address that ends in 8443.
TEST(NetHttpsClient, reads_host_and_port_with_ipv6_in_brackets) {
  struct Case {
    std::string_view text;
    std::string outcome;  // "host|port" or the failure
  };
  // Rows with an embedded NUL need the sv suffix, since a string_view made from a plain literal
  // stops at the first NUL. Without it, "example.org:443\0" would shrink to the valid
  // "example.org:443" and the row would test nothing.
  const Case cases[] = {
      {"127.0.0.1:8443", "127.0.0.1|8443"},
      {"[::1]:8443", "::1|8443"},
      {"[2001:db8::7]:1", "2001:db8::7|1"},
      {"chat.example.org:65535", "chat.example.org|65535"},
      {"::1:8443", "an IPv6 address must be written in brackets"},
      {"[::1]", "the address has no port"},
      {"[::1:8443", "an IPv6 address needs its closing bracket"},
      {"[not-v6]:1", "the brackets hold no IPv6 address"},
      {"example.org", "the address has no port"},
      {":8443", "the address has no host"},
      {"example.org:0", "the port must be a number from 1 to 65535"},
      {"example.org:65536", "the port must be a number from 1 to 65535"},
      {"example.org:+80", "the port must be a number from 1 to 65535"},
      {"example.org:", "the port must be a number from 1 to 65535"},
      {"exa mple.org:1", "the host holds a character a host name cannot"},
      {"user@example.org:1", "the host holds a character a host name cannot"},
      {"example.org/x:1", "the host holds a character a host name cannot"},
      {"example.org:-1", "the port must be a number from 1 to 65535"},
      {"[fe80::1%lo]:443", "an IPv6 address may not name a zone"},
      {"[fe80::1%25lo]:443", "an IPv6 address may not name a zone"},
      {"[fe80::1%eth0]:443", "an IPv6 address may not name a zone"},
      {"[fe80::1%1]:443", "an IPv6 address may not name a zone"},
      {"[::1\0.example]:443"sv, "the brackets hold no IPv6 address"},
      {"[2001:db8::7\0]:443"sv, "the brackets hold no IPv6 address"},
      {"[::1\n]:443", "the brackets hold no IPv6 address"},
      {"[ ::1]:443", "the brackets hold no IPv6 address"},
      {"example\0.org:443"sv, "the host holds a character a host name cannot"},
      {"exa\x01mple.org:443", "the host holds a character a host name cannot"},
      {"example.org\x7f:443", "the host holds a character a host name cannot"},
      {"example.org:443\0"sv, "the port must be a number from 1 to 65535"},
      {"example.org:4\t43", "the port must be a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_host_port(c.text);
    const std::string got = parsed ? parsed->host + "|" + std::to_string(parsed->port) : parsed.error().message();
    EXPECT_EQ(got, c.outcome) << c.text;
    if (parsed) {
      // The host is stored without brackets, so text() has to put them back: "::1" and 8443 must
      // become "[::1]:8443" again.
      EXPECT_EQ(parsed->text(), c.text) << "the text form does not read back";
    }
  }
}

// A missing port becomes 443 for https and 80 for http, and a missing path becomes "/", also in
// front of a bare query: "?x=1" gives "/?x=1". The scheme is read without regard to case.
TEST(NetHttpsClient, reads_urls_with_default_ports_and_paths) {
  struct Case {
    std::string_view text;
    std::string outcome;  // "scheme host port target" or the failure
  };
  const Case cases[] = {
      {"https://peer.example:8443/api/attach/fetch", "https peer.example 8443 /api/attach/fetch"},
      {"https://peer.example", "https peer.example 443 /"},
      {"HTTP://[::1]/say", "http ::1 80 /say"},
      {"http://127.0.0.1:8899?x=1", "http 127.0.0.1 8899 /?x=1"},
      {"ftp://peer.example/", "the address must start with https:// or http://"},
      {"https://peer.example/a b", "the path holds white space or a control character"},
      {"https://::1/", "an IPv6 address must be written in brackets"},
      {"https:///x", "the address has no host"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.text);
    const std::string got = url ? std::string(url->scheme == Scheme::https ? "https " : "http ") + url->authority.host +
                                      " " + std::to_string(url->authority.port) + " " + url->target
                                : url.error().message();
    EXPECT_EQ(got, c.outcome) << c.text;
  }
}

// Covers the three ways an answer body can end: by length, by chunks (2 bytes "hi" and 4 bytes "
// you" give "hi you") and by the close of the connection. A 500 or a 302 is a reply like any
// other; only a broken or incomplete answer is a failure, and its text says whether the head or
// the body was being read.
TEST(NetHttpsClient, writes_one_request_and_reads_every_framing_of_the_answer) {
  struct Case {
    std::string name;
    std::string answer;
    std::string outcome;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "200 [hello]"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n4\r\n you\r\n0\r\n\r\n", "200 [hi you]"},
      {"to the close", "HTTP/1.1 500 Internal Server Error\r\n\r\nbroken", "500 [broken]"},
      // A redirect is handed back, never followed.
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: https://elsewhere.example/\r\nContent-Length: 0\r\n\r\n", "302 []"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf",
       "reading the answer body: the connection closed before the answer was complete"},
      {"no status", "hello there\r\n\r\n", "reading the answer head: bad version"},
      {"closed at once", "", "reading the answer head: the connection closed before the answer was complete"},
  };
  for (const auto& c : cases) {
    std::string request;
    // The script stores the request through a reference, so the variable is declared before the
    // server and read only after finish().
    FakeTlsServer server(server_pair().server_config, [&](PeerConnection& peer) {
      request = peer.read_head();
      // Two bytes are the whole body "{}", matching the Content-Length that the client is expected
      // to send.
      request += peer.read_bytes(2);
      peer.write(c.answer);
      peer.close();
    });
    const auto client = any_certificate_client();
    HttpRequest post{"POST",
                     "https://localhost:" + port_of(server) + "/api/relay/dm",
                     {{"content-type", "application/json"}, {"x-harbek-server", "a:1:b"}},
                     "{}"};
    auto task = [&]() -> asio::awaitable<std::string> { co_return outcome(co_await client.send(post)); };
    EXPECT_EQ(run_task(task()), c.outcome) << c.name;
    server.finish();
    // Pins the exact bytes: Host comes first, then the caller's headers in their order and
    // spelling, then the Content-Length and Connection lines that the client adds itself.
    EXPECT_EQ(request, "POST /api/relay/dm HTTP/1.1\r\nHost: localhost:" + port_of(server) +
                           "\r\ncontent-type: application/json\r\nx-harbek-server: a:1:b\r\nContent-Length: 2\r\n"
                           "Connection: close\r\n\r\n{}")
        << c.name;
  }
}

TEST(NetHttpsClient, sends_the_server_name_only_for_host_names) {
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    // Starts with a text that matches neither expectation, so a script that never ran cannot pass
    // for a client that sent no name.
    std::string seen = "not connected";
    FakeTlsServer server(server_pair().server_config, [&](PeerConnection& peer) {
      seen = peer.server_name();
      peer.read_head();
      // A 204 has no body by definition, so the client must finish at the end of the head even
      // though no length is given.
      peer.write("HTTP/1.1 204 No Content\r\n\r\n");
      peer.close();
    });
    EXPECT_EQ(send_get(any_certificate_client(), "https://" + host + ":" + port_of(server) + "/"), "204 []");
    server.finish();
    EXPECT_EQ(seen, host == "localhost" ? "localhost" : "") << host;
  }
}

TEST(NetHttpsClient, checks_the_certificate_as_its_trust_says) {
  // A freshly generated pair, so pinning to it must fail against the server's own certificate.
  const CertificatePair other = CertificatePair::generate();
  struct Case {
    std::string name;
    Trust trust;
    bool accepted;
  };
  const Case cases[] = {
      {"any certificate", Trust::any_certificate(), true},
      {"pinned to it", Trust::pinned(server_pair().cert_pem), true},
      {"pinned to another", Trust::pinned(other.cert_pem), false},
      {"system authorities", Trust::system_roots(), false},
  };
  for (const auto& c : cases) {
    FakeTlsServer server(server_pair().server_config, [](PeerConnection& peer) {
      peer.read_head();
      peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      peer.close();
    });
    // Built directly because the trust setting is what varies here.
    auto client = HttpsClient::create({5000ms, c.trust, kDefaultBodyLimit});
    ASSERT_TRUE(client) << client.error().report();
    const std::string got = send_get(*client, "https://localhost:" + port_of(server) + "/");
    server.finish();
    if (c.accepted) {
      EXPECT_EQ(got, "200 [ok]") << c.name;
    } else {
      // Only the start is compared, since the rest is the reason the handshake gave, and that
      // depends on the case.
      EXPECT_TRUE(got.starts_with("TLS handshake with localhost:" + port_of(server) + ": ")) << c.name << ": " << got;
    }
  }
}

// The cap is inclusive: with a limit of 8, eight bytes pass and nine fail. The nine are sent with
// a length, as a chunk and up to the close, and each must fail with the same message, so the limit
// holds even when no size is announced up front.
TEST(NetHttpsClient, caps_the_answer_body) {
  struct Case {
    std::string name;
    std::string answer;
    bool accepted;
  };
  const std::string eight(8, 'x');
  const Case cases[] = {
      {"at the cap", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n" + eight, true},
      {"announced over it", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n" + eight + "x", false},
      {"chunked over it", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n" + eight + "x\r\n0\r\n\r\n", false},
      {"to the close over it", "HTTP/1.1 200 OK\r\n\r\n" + eight + "x", false},
  };
  for (const auto& c : cases) {
    FakeTlsServer server(server_pair().server_config, [&](PeerConnection& peer) {
      peer.read_head();
      peer.write(c.answer);
      peer.close();
    });
    // The second argument is the body limit of 8 bytes that the expected message below quotes.
    const std::string got = send_get(any_certificate_client(5000ms, 8), "https://localhost:" + port_of(server) + "/");
    server.finish();
    EXPECT_EQ(got, c.accepted ? "200 [" + eight + "]" : "reading the answer body: it is over the 8-byte limit")
        << c.name;
  }
}

TEST(NetHttpsClient, one_deadline_bounds_the_whole_exchange) {
  struct Case {
    std::string name;
    std::function<void(PeerConnection&)> script;
    std::string failure;
  };
  const Case cases[] = {
      {"no head",
       [](PeerConnection& peer) {
         peer.read_head();
         // The client sends nothing after its head, so waiting for one more byte keeps the
         // connection open without an answer, and the client's own deadline has to end it.
         peer.read_bytes(1);
       },
       "reading the answer head: timed out after 2000 ms"},
      // Each piece comes well within the limit; the body as a whole does not.
      {"a body that trickles",
       [](PeerConnection& peer) {
         peer.read_head();
         peer.write("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n");
         // 200 pieces with 20 ms between them take at least 4000 ms, twice the deadline, while a
         // timer restarted at each piece would never run out.
         for (int i = 0; i < 200; ++i) {
           peer.write("x");
           std::this_thread::sleep_for(20ms);
         }
       },
       "reading the answer body: timed out after 2000 ms"},
  };
  // Long enough that a loaded machine finishes the TLS handshake within it.
  for (const auto& c : cases) {
    FakeTlsServer server(server_pair().server_config, c.script);
    const std::string got = send_get(any_certificate_client(2000ms), "https://localhost:" + port_of(server) + "/");
    server.finish();
    EXPECT_EQ(got, c.failure) << c.name;
  }
}

TEST(NetHttpsClient, streams_a_large_body_in_bounded_pieces) {
  // 3 MiB is 48 blocks of 64 KiB; the 17 bytes more leave a short remainder at the end. The same
  // number is the client's body limit below, so the body sits exactly at the cap.
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;
  std::string body(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) {
    // The pattern repeats every 251 bytes, which does not divide 64 KiB: 65536 leaves a remainder
    // of 25. A lost, repeated or swapped block therefore shifts the pattern and shows up in the
    // comparison.
    body[i] = static_cast<char>(i * 7 % 251);
  }
  FakeTlsServer server(server_pair().server_config, [&](PeerConnection& peer) {
    peer.read_head();
    peer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\nX-Harbek-Size: 3\r\n\r\n");
    peer.write(body);
    peer.close();
  });
  // The whole-answer cap does not hold back a streamed body below it.
  const auto client = any_certificate_client(5000ms, kSize);
  auto task = [&]() -> asio::awaitable<std::string> {
    HttpRequest get{"GET", "https://127.0.0.1:" + port_of(server) + "/blob", {}, {}};
    auto reply = co_await client.open(get);
    if (!reply) {
      co_return reply.error().message();
    }
    // Sent as X-Harbek-Size and asked for in capitals, so the lookup must ignore case. The checks
    // inside this coroutine are EXPECT, because ASSERT would use a plain return.
    EXPECT_EQ(reply->head().header("X-HARBEK-SIZE").value_or("none"), "3");
    std::string received;
    std::size_t largest = 0;
    while (true) {
      auto piece = co_await reply->next_piece();
      if (!piece) {
        co_return piece.error().message();
      }
      // An empty piece marks the end of the body; a failure comes as an error instead, so the two
      // cannot be confused.
      if (piece->empty()) {
        break;
      }
      largest = std::max(largest, piece->size());
      received.append(piece->begin(), piece->end());
    }
    EXPECT_LE(largest, std::size_t{64 * 1024}) << "a piece larger than one read";
    // Reading past the end must give the empty piece again, not an error and not a wait.
    auto after = co_await reply->next_piece();
    EXPECT_TRUE(after && after->empty()) << "the end of the body is not repeated as an end";
    co_return received == body ? "whole" : "differs after " + std::to_string(received.size()) + " bytes";
  };
  EXPECT_EQ(run_task(task()), "whole");
}

// Each bad request must fail before anything is sent: a line break in a header value, a Host that
// would compete with the client's own, a space in a header name or in the method, and an address
// without a scheme.
TEST(NetHttpsClient, refuses_to_write_a_request_it_cannot_frame) {
  struct Case {
    HttpRequest request;
    std::string failure;
  };
  // The failures name the writing step or the address, not a connection to port 1, which shows
  // that the check comes before the connect.
  const Case cases[] = {
      {{"GET", "https://127.0.0.1:1/", {{"x-a", "1\r\nInjected: yes"}}, {}}, "writing the request"},
      {{"GET", "https://127.0.0.1:1/", {{"Host", "other"}}, {}}, "writing the request"},
      {{"GET", "https://127.0.0.1:1/", {{"bad name", "1"}}, {}}, "writing the request"},
      {{"GET /x", "https://127.0.0.1:1/", {}, {}}, "writing the request"},
      {{"GET", "peer.example:1", {}, {}}, "reading the address peer.example:1"},
  };
  const auto client = any_certificate_client();
  for (const auto& c : cases) {
    auto task = [&]() -> asio::awaitable<std::string> { co_return outcome(co_await client.send(c.request)); };
    EXPECT_EQ(run_task(task()), c.failure) << c.request.method;
  }
}

TEST(NetHttpsClient, names_the_address_it_could_not_reach) {
  asio::io_context io;
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = std::to_string(closed.local_endpoint().port());
  // Binding to port 0 and closing again gives a port number on which nothing listens. The number
  // has to be read first, as a closed acceptor has no endpoint.
  closed.close();
  EXPECT_EQ(send_get(any_certificate_client(), "https://127.0.0.1:" + port + "/"),
            "connecting to 127.0.0.1:" + port + ": Connection refused");
}

TEST(NetHttpsClient, connects_only_where_its_destination_rule_allows_and_says_so_by_type) {
  // The script increments this while the test's own thread runs the client, hence the atomic.
  std::atomic<int> served{0};
  FakeTlsServer server(server_pair().server_config, [&](PeerConnection& peer) {
    ++served;
    peer.read_head();
    peer.write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string port = port_of(server);
  // Returns the typed result instead of text, because the tests below ask the error whether an
  // address was refused by the rule.
  const auto send_with = [](DestinationRule rule, const std::string& url) {
    auto client = HttpsClient::create({5000ms, Trust::any_certificate(), kDefaultBodyLimit, std::move(rule)});
    EXPECT_TRUE(client);
    const HttpRequest get{"GET", url, {}, {}};
    auto task = [&]() -> asio::awaitable<RequestResult<HttpReply>> { co_return co_await client->send(get); };
    return run_task(task());
  };
  for (const std::string host : {"127.0.0.1", "localhost", "127.1", "2130706433", "[::ffff:127.0.0.1]"}) {
    const auto refused = send_with(DestinationRule::public_only({}), "https://" + host + ":" + port + "/");
    ASSERT_FALSE(refused) << host << " was reached";
    ASSERT_TRUE(refused.error().refused_address()) << host << ": " << refused.error().message();
    EXPECT_EQ(refused.error().message(), "connecting to " + host + ":" + port + ": " +
                                             *refused.error().refused_address() + " is not a public address");
  }

  asio::io_context io;
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto closed_port = std::to_string(closed.local_endpoint().port());
  closed.close();
  const auto unreachable = send_with(DestinationRule::anywhere(), "https://127.0.0.1:" + closed_port + "/");
  ASSERT_FALSE(unreachable);
  // The system refusing a connection is not the rule refusing an address; only the rule may set
  // refused_address().
  EXPECT_FALSE(unreachable.error().refused_address()) << "a closed port was taken for a refused address";

  // Opening the loopback range lets the same server be reached, which shows that the refusals
  // above came from the rule and not from the server.
  auto loopback = DestinationRule::for_peers({"127.0.0.0/8"});
  ASSERT_TRUE(loopback);
  EXPECT_EQ(outcome(send_with(*loopback, "https://127.0.0.1:" + port + "/")), "204 []");
  server.finish();
  // Read after finish(). The five refused requests must not have reached the script, so the count
  // is exactly one.
  EXPECT_EQ(served, 1) << "only the request to the opened range may arrive";
}

}  // namespace
}  // namespace harbek::server::net
