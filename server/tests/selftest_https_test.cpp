/*
 * Checks the self-test's HTTPS requests against scripted TLS servers on loopback: the exact bytes
 * sent, the split of an answer into status and body, and the failures reported. The client runs as
 * a coroutine under run_task while the script records the request on the server's own thread. What
 * a script recorded is therefore read only after that thread was joined, by finish() or by the
 * server's destructor. The last test hands text straight to parse_answer and needs no connection.
 */
#include "selftest/https.h"

#include <gtest/gtest.h>

#include "selftest_fake_peer.h"

namespace harbek::server::selftest {
namespace {

namespace asio = boost::asio;
using testing_support::CertificatePair;
using testing_support::FakeTlsServer;
using testing_support::PeerConnection;
using testing_support::run_task;
using testing_support::server_pair;

// Folds success and failure into one string, so a single comparison covers both. The brackets make
// an empty body visible, as in "404 []".
std::string answer_text(const Result<HttpsAnswer>& r) {
  return r ? std::to_string(r->status) + " [" + r->body + "]" : r.error().message();
}

TEST(SelftestHttps, writes_the_request_by_hand_and_reads_to_the_close) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string request;
    std::string answer;
    std::string outcome;
  };
  // Content-Length counts bytes: the POST body has nine characters, but its accented letter takes
  // two bytes, which gives 10. The 204 row has no blank line and still parses, and the chunked row
  // shows that the body is returned raw, chunk sizes included.
  const Case cases[] = {
      {"GET", std::nullopt, "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"ok\"}", "200 [{\"status\":\"ok\"}]"},
      {"POST", "{\"a\":\"\xc3\xa9\"}",
       "POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 10\r\n"
       "Connection: close\r\n\r\n{\"a\":\"\xc3\xa9\"}",
       "HTTP/1.1 404 Not Found\r\n\r\n", "404 []"},
      {"GET", std::nullopt, "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content", "204 []"},
      {"GET", std::nullopt, "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", "200 [2\r\nhi\r\n0\r\n\r\n]"},
  };
  for (const auto& c : cases) {
    std::string request;
    FakeTlsServer server(server_pair().server_config, [&](PeerConnection& peer) {
      request = peer.read_head();
      // read_head stops at the blank line, so a body must be read separately, by its known size.
      if (c.body) {
        request += peer.read_bytes(c.body->size());
      }
      peer.write(c.answer);
      // No answer in the table carries a length, so the close is what tells the client that the
      // answer is complete.
      peer.close();
    });
    auto task = [&]() -> asio::awaitable<std::string> {
      co_return answer_text(co_await https_request(server.address(), server_pair().cert_pem, c.method, "/health", c.body));
    };
    EXPECT_EQ(run_task(task()), c.outcome);
    // Joins the server's thread, which writes `request`, before the comparison reads it.
    server.finish();
    EXPECT_EQ(request, c.request);
  }
}

TEST(SelftestHttps, get_and_post_are_requests_without_and_with_a_body) {
  std::vector<std::string> heads;
  for (int i = 0; i < 2; ++i) {
    // Each round destroys its server and so joins its thread. The two push_back calls cannot
    // overlap, and `heads` is complete after the loop.
    FakeTlsServer server(server_pair().server_config, [&](PeerConnection& peer) {
      heads.push_back(peer.read_head());
      peer.write("HTTP/1.1 200 OK\r\n\r\n");
      peer.close();
    });
    auto task = [&]() -> asio::awaitable<std::string> {
      if (i == 0) {
        co_return answer_text(co_await https_get(server.address(), server_pair().cert_pem, "/join"));
      }
      co_return answer_text(co_await https_post(server.address(), server_pair().cert_pem, "/api/x", "{}"));
    };
    EXPECT_EQ(run_task(task()), "200 []");
  }
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("GET /join HTTP/1.1\r\n")) << heads[0];
  EXPECT_TRUE(heads[1].starts_with("POST /api/x HTTP/1.1\r\n")) << heads[1];
  EXPECT_NE(heads[1].find("Content-Length: 2\r\n"), std::string::npos) << heads[1];
}

// The server presents one certificate while the client pins another. The client must give up in
// the handshake, so the script with its valid answer never runs.
TEST(SelftestHttps, refuses_a_server_with_another_certificate) {
  const CertificatePair other = CertificatePair::generate();
  FakeTlsServer server(other.server_config, [](PeerConnection& peer) { peer.write("HTTP/1.1 200 OK\r\n\r\n"); });
  auto task = [&]() -> asio::awaitable<std::string> {
    co_return answer_text(co_await https_get(server.address(), server_pair().cert_pem, "/health"));
  };
  EXPECT_EQ(run_task(task()), "TLS handshake");
  // handshake_ok() reads a plain bool set by the server's thread, so the join comes first.
  server.finish();
  EXPECT_FALSE(server.handshake_ok());
}

TEST(SelftestHttps, an_answer_without_a_readable_status_fails) {
  const std::string long_answer = "HTTP/1.1 OK " + std::string(100, 'x');
  struct Case {
    std::string answer;
    std::string outcome;
  };
  // The status is the second word, and any run of spaces or tabs separates words, so the last row
  // yields 302. A missing word, a word that is no number and 70000 all fail. The message quotes at
  // most 60 characters of the answer: the long one has 112 and is cut.
  const Case cases[] = {
      {"", "no status line in the response: "},
      {"HTTP/1.1", "no status line in the response: HTTP/1.1"},
      {"HTTP/1.1 abc\r\n\r\n", "no status line in the response: HTTP/1.1 abc\r\n\r\n"},
      {"HTTP/1.1 70000 Big\r\n\r\n", "no status line in the response: HTTP/1.1 70000 Big\r\n\r\n"},
      {long_answer, "no status line in the response: " + long_answer.substr(0, 60)},
      // Sixty characters, not sixty bytes.
      {"\xc3\xa9 " + std::string(70, 'y'), "no status line in the response: \xc3\xa9 " + std::string(58, 'y')},
      {"  HTTP/1.1   302\tFound\r\nLocation: x\r\n\r\nmoved", "302 [moved]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_text(parse_answer(c.answer)), c.outcome) << c.answer;
  }
}

}  // namespace
}  // namespace harbek::server::selftest
