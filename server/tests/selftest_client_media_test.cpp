/*
 * Drives the self-test client's media paths against scripted peers: a TLS control server that
 * admits it, and a UDP peer on loopback that answers from a fixed list. Most UDP tests join over
 * the control connection first, because binding needs the token handed out there, then point the
 * client at the UDP peer and bind. The UDP peer's thread is joined before a test reads what it
 * recorded. Other tests send media over the WebSocket, or build encrypted frames with no
 * connection at all.
 */
#include <chrono>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "media.h"
#include "protocol_client_support.h"
#include "selftest/test_client.h"
#include "selftest_fake_peer.h"

namespace harbek::server::selftest {
namespace {

namespace asio = boost::asio;
namespace crypto = core::crypto;
namespace media = core::media;
using asio::ip::udp;
using testing_support::CertificatePair;
using testing_support::FakeTlsServer;
using testing_support::PeerConnection;
using testing_support::outcome;
using testing_support::run_task;
using testing_support::server_pair;
using namespace std::chrono_literals;

// A fixed value, so a test can work out the bind proof for itself and compare it with the one the
// client sent.
core::Bytes32 media_token() {
  core::Bytes32 t;
  t.fill(0x66);
  return t;
}

// A control server that lets one client in, then answers each media envelope with a PONG control frame
// and the envelope back with one byte added.
void authenticating_server(PeerConnection& peer) {
  // Reads and sends alternate: the welcome goes out after the client's first frame and the token
  // after its second, so a client that skips a step leaves this script waiting.
  peer.accept_upgrade();
  peer.read_frame();
  core::Welcome w;
  w.name = "media";
  peer.send(core::Frame(std::move(w)));
  peer.read_frame();
  core::AuthOk ok;
  ok.you = 12;
  ok.session_media_token = media_token();
  peer.send(core::Frame(std::move(ok)));
  while (auto message = peer.read_client_frame()) {
    // The payload may be empty, so that is checked before its first byte is looked at.
    if (!message->payload.empty() && message->payload.front() == TestClient::kMediaEnvelope) {
      std::vector<std::uint8_t> back = message->payload;
      back.push_back(0xEE);
      // Sent ahead of the media, so a client waiting for the envelope has to read past a control
      // frame to reach it.
      peer.send(core::Frame(core::Pong{1, 0}));
      // 0x2 is the WebSocket opcode for a binary message. The envelope byte is still at the front
      // of the copy.
      peer.send_message(0x2, back);
    }
  }
}

// A UDP peer on 127.0.0.1 that answers each datagram it receives with the next canned reply, and
// keeps what it received and where from.
class FakeMediaPeer {
 public:
  // Port 0 lets the system pick a free port. The socket is bound before the thread starts, so
  // address() is usable as soon as the object exists.
  explicit FakeMediaPeer(std::vector<std::vector<std::uint8_t>> replies)
      : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, replies = std::move(replies)] {
      // The number of replies is also the number of datagrams taken: with three replies the thread
      // ends after the third datagram.
      for (const auto& reply : replies) {
        std::vector<std::uint8_t> buffer(4096);
        udp::endpoint from;
        boost::system::error_code ec;
        const std::size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec) {
          return;
        }
        buffer.resize(n);
        // Written by the thread without a lock, so both lists may be read only after finish().
        // Entry i of one belongs to entry i of the other.
        received.push_back(std::move(buffer));
        senders.push_back(from);
        // An empty reply means that the datagram is recorded and left unanswered.
        if (!reply.empty()) {
          socket_.send_to(asio::buffer(reply), from, 0, ec);
        }
      }
    });
  }
  ~FakeMediaPeer() { finish(); }

  // Blocks until a datagram has come for each reply, so a test must send that many. A second call,
  // as from the destructor, does nothing.
  void finish() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  udp::endpoint address() const { return socket_.local_endpoint(); }
  // Leaves from the same socket that gave the replies, so the client sees the address it bound to.
  // Meant for use after finish(), when the thread no longer uses the socket.
  void send_to(const std::vector<std::uint8_t>& bytes, const udp::endpoint& to) { socket_.send_to(asio::buffer(bytes), to); }

  std::vector<std::vector<std::uint8_t>> received;
  std::vector<udp::endpoint> senders;

 private:
  // Declared before the socket, which needs it when built and must be destroyed first.
  asio::io_context io_;
  udp::socket socket_;
  std::thread thread_;
};

std::vector<std::uint8_t> control_datagram(media::MediaKind kind, std::vector<std::uint8_t> payload) {
  media::MediaHeader h;
  h.kind = kind;
  return h.build(payload);
}

// Joins a client against the authenticating server and runs `body` with it.
template <class T>
T with_joined_client(std::function<asio::awaitable<T>(TestClient&)> body) {
  FakeTlsServer server(server_pair().server_config, authenticating_server);
  // Kept as a named local: the coroutine reads its captures through this closure, which therefore
  // has to live until run_task returns.
  auto task = [&]() -> asio::awaitable<T> {
    auto client = co_await testing_support::connect_and_join(server.address(), server_pair().cert_pem, "mediator");
    EXPECT_TRUE(client) << client.error().report();
    if (!client) {
      // The test goes on with an empty value, so T needs a default constructor and the caller's
      // own expectations fail too.
      co_return T{};
    }
    co_return co_await body(*client);
  };
  return run_task(task());
}

TEST(SelftestClientMedia, bind_sends_the_proof_and_wants_a_pong) {
  struct Case {
    std::vector<std::uint8_t> reply;
    std::string outcome;
  };
  // The kind alone decides among whole datagrams: a pong passes with or without a payload. Three
  // bytes cannot hold a header, so that case expects the parse error instead.
  const Case cases[] = {
      {control_datagram(media::MediaKind::Pong, {}), "ok"},
      {control_datagram(media::MediaKind::Pong, {9, 9, 9}), "ok"},
      {control_datagram(media::MediaKind::Ping, {}), "expected a pong answer to the bind frame, got Ping"},
      {control_datagram(media::MediaKind::Bind, {}), "expected a pong answer to the bind frame, got Bind"},
      {{1, 2, 3}, media::MediaError::too_short(3).message()},
  };
  for (const auto& c : cases) {
    FakeMediaPeer relay({c.reply});
    struct Seen {
      std::string outcome;
      bool bound = false;
    };
    const auto seen = with_joined_client<Seen>([&](TestClient& client) -> asio::awaitable<Seen> {
      // Set before binding, since the bind datagram goes to this address.
      client.media_addr = relay.address();
      auto bound = co_await client.bind_media();
      co_return Seen{outcome(bound), client.media_bound()};
    });
    relay.finish();
    EXPECT_EQ(seen.outcome, c.outcome);
    EXPECT_EQ(seen.bound, c.outcome == "ok");
    ASSERT_EQ(relay.received.size(), 1u);
    const auto proof = crypto::media_bind_proof(media_token());
    media::MediaHeader expected;
    expected.kind = media::MediaKind::Bind;
    EXPECT_EQ(relay.received[0], expected.build(proof)) << "the bind datagram differs";
    // The literal length holds even if build() changes, which the comparison above would follow
    // without noticing.
    EXPECT_EQ(relay.received[0].size(), 60u);
    EXPECT_EQ(relay.senders[0].address().to_string(), "127.0.0.1");
  }
}

TEST(SelftestClientMedia, a_failed_bind_keeps_the_earlier_socket) {
  // One reply for each datagram in turn: the first bind succeeds, the second is refused, and the
  // hello after them gets no answer.
  FakeMediaPeer relay({control_datagram(media::MediaKind::Pong, {}), control_datagram(media::MediaKind::Ping, {}),
                       std::vector<std::uint8_t>{}});
  struct Seen {
    std::string second;
    bool still_bound = false;
    std::optional<std::vector<std::uint8_t>> heard;
  };
  const auto seen = with_joined_client<Seen>([&](TestClient& client) -> asio::awaitable<Seen> {
    Seen s;
    client.media_addr = relay.address();
    co_await client.bind_media();
    s.second = outcome(co_await client.bind_media());
    s.still_bound = client.media_bound();
    // The relay hears the next datagram from the first socket's port and sends back to it.
    const std::vector<std::uint8_t> hello{4, 5, 6};
    co_await client.send_media_udp(hello);
    relay.finish();
    // The third sender is the port the hello left from. These bytes are heard only if the client
    // still reads from that socket.
    relay.send_to({7, 8}, relay.senders[2]);
    auto heard = co_await client.recv_udp(5s);
    if (heard) {
      s.heard = *heard;
    }
    co_return s;
  });
  EXPECT_EQ(seen.second, "expected a pong answer to the bind frame, got Ping");
  EXPECT_TRUE(seen.still_bound);
  ASSERT_EQ(relay.senders.size(), 3u);
  // Equal ports show that the client went on sending from the socket of the first bind.
  EXPECT_EQ(relay.senders[2], relay.senders[0]) << "the datagram left from the failed bind's socket";
  EXPECT_EQ(relay.received[2], (std::vector<std::uint8_t>{4, 5, 6}));
  EXPECT_EQ(seen.heard, (std::vector<std::uint8_t>{7, 8}));
}

TEST(SelftestClientMedia, udp_needs_a_bind_and_a_bind_needs_auth_ok) {
  FakeTlsServer server(server_pair().server_config, [](PeerConnection& peer) {
    peer.accept_upgrade();
    peer.idle();
  });
  auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto client = co_await TestClient::connect_tls(server.address(), server_pair().cert_pem, "localhost");
    if (!client) {
      co_return std::vector<std::string>{client.error().report()};
    }
    const std::vector<std::uint8_t> bytes{1};
    std::vector<std::string> seen;
    // The client never joined, so it has no token and the bind is refused for that. The two calls
    // after it fail for want of a socket.
    seen.push_back(outcome(co_await client->bind_media()));
    seen.push_back(outcome(co_await client->send_media_udp(bytes)));
    seen.push_back(outcome(co_await client->recv_udp(10ms)));
    co_return seen;
  };
  EXPECT_EQ(run_task(task()), (std::vector<std::string>{"authenticate before binding media",
                                                        "no udp socket, call bind_media first",
                                                        "no udp socket, call bind_media first"}));
}

TEST(SelftestClientMedia, recv_udp_gives_none_when_nothing_comes) {
  FakeMediaPeer relay({control_datagram(media::MediaKind::Pong, {})});
  const auto seen = with_joined_client<std::string>([&](TestClient& client) -> asio::awaitable<std::string> {
    client.media_addr = relay.address();
    co_await client.bind_media();
    auto got = co_await client.recv_udp(20ms);
    // Silence is not an error: the result holds a value, and that value is an empty optional. A
    // failure would put its message here instead.
    co_return !got ? got.error().message() : (*got ? "a datagram" : "none");
  });
  EXPECT_EQ(seen, "none");
}

TEST(SelftestClientMedia, media_over_the_websocket_goes_in_envelopes_and_leaves_control_frames_queued) {
  struct Seen {
    std::optional<std::vector<std::uint8_t>> echoed;
    std::size_t control_frames = 0;
  };
  const auto seen = with_joined_client<Seen>([](TestClient& client) -> asio::awaitable<Seen> {
    Seen s;
    const std::vector<std::uint8_t> datagram{0x10, 0x20};
    co_await client.send_media_ws(datagram);
    // Three outcomes are possible: an error, no media, or a datagram, hence the two checks before
    // the double dereference.
    auto echoed = co_await client.next_media(5s);
    if (echoed && *echoed) {
      s.echoed = **echoed;
    }
    // The PONG read on the way stays for the control side.
    s.control_frames = client.drain().size();
    co_return s;
  });
  // The server saw the envelope byte and the datagram; what comes back has the envelope byte removed.
  EXPECT_EQ(seen.echoed, (std::vector<std::uint8_t>{0x10, 0x20, 0xEE}));
  EXPECT_EQ(seen.control_frames, 1u);
}

TEST(SelftestClientMedia, next_media_hands_out_what_is_queued_even_after_the_close) {
  FakeTlsServer server(server_pair().server_config, [](PeerConnection& peer) {
    peer.accept_upgrade();
    const std::vector<std::uint8_t> first{TestClient::kMediaEnvelope, 1};
    const std::vector<std::uint8_t> second{TestClient::kMediaEnvelope, 2};
    peer.send_message(0x2, first);
    peer.send_message(0x2, second);
    peer.close();
  });
  auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto client = co_await TestClient::connect_tls(server.address(), server_pair().cert_pem, "localhost");
    if (!client) {
      co_return std::vector<std::string>{client.error().report()};
    }
    std::vector<std::string> seen;
    // Two pumps take in the two envelopes and queue them before any is asked for.
    co_await client->pump(5s);
    co_await client->pump(5s);
    co_await client->pump(5s);  // the end of the stream
    for (int i = 0; i < 3; ++i) {
      auto got = co_await client->next_media(5s);
      // The first byte is 1 or 2 because the envelope byte is already gone. The third call finds
      // the queue empty and gives none, not an error, although the stream has ended.
      seen.push_back(!got ? got.error().message() : (*got ? std::to_string((**got)[0]) : "none"));
    }
    co_return seen;
  };
  EXPECT_EQ(run_task(task()), (std::vector<std::string>{"1", "2", "none"}));
}

TEST(SelftestClientMedia, built_frames_share_the_header_and_differ_in_the_nonce) {
  crypto::Key32 key;
  key.fill(0x21);
  const std::vector<std::uint8_t> plaintext{'v', 'o', 'i', 'c', 'e'};
  // Both calls take the same arguments, so any difference between the frames comes from the nonce.
  // Of the numbers, 3, 12, 2 and 40 are read back below as channel, sender, epoch and sequence.
  auto first = TestClient::build_media_frame(key, 1, 3, 12, 2, 40, plaintext);
  auto second = TestClient::build_media_frame(key, 1, 3, 12, 2, 40, plaintext);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second) << "two frames shared a nonce prefix";
  // The first 16 bytes hold the header fields without the nonce prefix, so they must match.
  EXPECT_TRUE(std::equal(first->begin(), first->begin() + 16, second->begin()));
  auto opened = media::open_encrypted_frame(key, *first);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->plaintext, plaintext);
  EXPECT_EQ(opened->header.kind, media::MediaKind::Voice);
  EXPECT_EQ(opened->header.channel, 3);
  EXPECT_EQ(opened->header.sender, 12u);
  EXPECT_EQ(opened->header.epoch, 2);
  EXPECT_EQ(opened->header.seq, 40u);
  // More than one UDP datagram can carry, so the builder has to refuse it.
  const std::vector<std::uint8_t> too_long(70000, 0);
  EXPECT_FALSE(TestClient::build_media_frame(key, 1, 3, 12, 2, 41, too_long));
}

}  // namespace
}  // namespace harbek::server::selftest
