/*
 * Checks the protocol test client against scripted TLS peers: certificate pinning, the WebSocket
 * upgrade, the sorting of incoming messages, and the opening from HELLO through join and identity
 * proofs. Most tests start a FakeTlsServer with a script and run the client side through
 * with_client, which connects, runs a coroutine and returns a small struct or string for checking.
 * The canned WELCOME and AUTH_OK hold fixed values, so proofs can be recomputed and compared.
 * Anything a script records belongs to the server's thread until finish() joins it.
 */
#include "selftest/test_client.h"

#include <chrono>

#include <gtest/gtest.h>

#include "selftest_fake_peer.h"

namespace harbek::server::selftest {
namespace {

namespace asio = boost::asio;
namespace crypto = core::crypto;
using asio::ip::tcp;
using testing_support::CertificatePair;
using testing_support::FakeTlsServer;
using testing_support::PeerConnection;
using testing_support::outcome;
using testing_support::run_task;
using testing_support::server_pair;
using namespace std::chrono_literals;

// The key is the same on every connection, which is what allows the whole request to be compared
// byte for byte.
constexpr std::string_view kUpgradeRequest =
    "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Each byte field has its own fill value, so a client that mixed up two fields would fail the
// comparison. The proof tests call this again to get the same salt, nonce and server id the client
// was given.
core::Welcome canned_welcome(bool needs_join) {
  core::Welcome w;
  w.server_id.fill(0x11);
  w.sign_pub.fill(0x22);
  w.proto = 1;
  w.salt.fill(0x33);
  w.nonce.fill(0x44);
  w.needs_join = needs_join;
  w.name = "canned";
  w.motd = "hello there";
  w.voice_port = 4242;
  w.stream = core::StreamCapability{"1080p60", 2};
  return w;
}

// The user id is 64 bits wide here, so that a test can also send one beyond the 32 bits the client
// accepts.
core::AuthOk canned_auth_ok(std::uint64_t you) {
  core::AuthOk ok;
  ok.you = you;
  ok.role = 2;
  ok.session_media_token.fill(0x55);
  core::Channel lobby;
  lobby.id = 1;
  lobby.name = "lobby";
  ok.channels.push_back(lobby);
  ok.server_time = 1'700'000'000'000;
  ok.account = "someone";
  return ok;
}

// The nonce serves as a label that tells queued frames apart.
core::Frame pong(std::uint64_t nonce) { return core::Frame(core::Pong{nonce, 0}); }
core::Frame error_frame(std::uint64_t code, std::optional<std::string> detail = std::nullopt) {
  return core::Frame(core::Error{code, std::move(detail)});
}

// Connects a client to `server` (pinned to the usual pair) and runs `body` with it.
template <class T>
T with_client(const FakeTlsServer& server, std::function<asio::awaitable<T>(TestClient&)> body) {
  // T must be default constructible: if connecting fails, the failure is recorded and T{} comes
  // back, so callers choose defaults that fail their own checks. The client is a local of this
  // coroutine and is gone once `body` has ended, which is what releases a peer waiting in idle().
  auto task = [&]() -> asio::awaitable<T> {
    auto client = co_await TestClient::connect_tls(server.address(), server_pair().cert_pem, "localhost");
    EXPECT_TRUE(client) << client.error().report();
    if (!client) {
      co_return T{};
    }
    co_return co_await body(*client);
  };
  return run_task(task());
}

TEST(SelftestTestClient, trusts_nothing_but_the_pinned_certificate_and_its_name) {
  const CertificatePair other = CertificatePair::generate();
  struct Case {
    const char* what;
    const CertificatePair* served;
    std::string pinned_pem;
    std::string server_name;
    std::string outcome;
  };
  // Pinning does not switch off the name check: the right certificate under a name it lacks still
  // fails in the handshake. The address passes because the certificate names it as well. Text that
  // is no valid name is refused with an error of its own.
  const Case cases[] = {
      {"the pinned certificate", &server_pair(), server_pair().cert_pem, "localhost", "ok"},
      {"the pinned certificate by IP", &server_pair(), server_pair().cert_pem, "127.0.0.1", "ok"},
      {"another certificate", &other, server_pair().cert_pem, "localhost", "TLS handshake"},
      {"a name the certificate lacks", &server_pair(), server_pair().cert_pem, "example.com", "TLS handshake"},
      {"a name that is no name", &server_pair(), server_pair().cert_pem, "not a name!", "server name"},
  };
  for (const auto& c : cases) {
    // Runs only after a successful handshake, so the refused cases never reach the upgrade.
    FakeTlsServer server(c.served->server_config, [](PeerConnection& peer) {
      peer.accept_upgrade();
      peer.idle();
    });
    auto task = [&]() -> asio::awaitable<std::string> {
      auto client = co_await TestClient::connect_tls(server.address(), c.pinned_pem, c.server_name);
      co_return outcome(client);
    };
    EXPECT_EQ(run_task(task()), c.outcome) << c.what;
  }
}

TEST(SelftestTestClient, refuses_unreadable_pins_and_unreachable_servers) {
  tcp::endpoint closed;
  {
    // Binding to port 0 gets a free port from the system, and leaving the block closes it again.
    // The address is then real, but nobody listens there.
    asio::io_context io;
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = gone.local_endpoint();
  }
  struct Case {
    std::string pem;
    std::string outcome;
  };
  // All rows use the closed port, so the first two also show that the pin is parsed before a
  // connection is tried; otherwise they would report the connection failure of the last row. The
  // second row has proper PEM markers around an unreadable body.
  const Case cases[] = {
      {"no certificate here", "parsing the server certificate"},
      {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", "parsing the server certificate"},
      {server_pair().cert_pem, "connecting to 127.0.0.1:" + std::to_string(closed.port())},
  };
  for (const auto& c : cases) {
    auto task = [&]() -> asio::awaitable<std::string> {
      co_return outcome(co_await TestClient::connect_tls(closed, c.pem, "localhost"));
    };
    EXPECT_EQ(run_task(task()), c.outcome) << c.pem;
  }
}

// Only the beginning of the head decides: it must be HTTP/1.1 with status 101. A wrong
// Sec-WebSocket-Accept or a missing reason phrase does no harm, while HTTP/1.0 is refused.
TEST(SelftestTestClient, upgrade_accepts_any_101_head_and_refuses_the_rest) {
  const std::string filler = "X-Filler: ";
  auto head_of = [&](std::size_t total) {
    // "HTTP/1.1 101 OK\r\n" + one padded header + "\r\n\r\n" adding up to `total` bytes.
    const std::string start = "HTTP/1.1 101 OK\r\n" + filler;
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  struct Case {
    std::string answer;
    std::string outcome;
  };
  // A complete head of exactly 4096 bytes passes, while 4113 bytes without a blank line are given
  // up on. The byte 0xFF is not valid UTF-8 and shows up in the message as the replacement
  // character, EF BF BD.
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: wrong\r\n\r\n", "ok"},
      {"HTTP/1.1 101\r\n\r\n", "ok"},
      {head_of(4096), "ok"},
      {"HTTP/1.0 101 Switching Protocols\r\n\r\n", "websocket upgrade failed: HTTP/1.0 101 Switching Protocols\r\n\r\n"},
      {"HTTP/1.1 400 Bad Request\r\nX: \xff\r\n\r\n", "websocket upgrade failed: HTTP/1.1 400 Bad Request\r\nX: \xEF\xBF\xBD\r\n\r\n"},
      {"HTTP/1.1 101 OK\r\n" + std::string(4096, 'a'), "the server did not answer the upgrade in a sane amount of bytes"},
      {"HTTP/1.1 101 OK\r\n", "unexpected end of stream during the websocket upgrade"},
  };
  for (const auto& c : cases) {
    std::string request;
    FakeTlsServer server(server_pair().server_config, [&](PeerConnection& peer) {
      request = peer.read_head();
      peer.write(c.answer);
      // Ends the stream, so that the last row, whose head never finishes, is reported as an
      // unexpected end instead of leaving the client waiting.
      peer.close();
    });
    auto task = [&]() -> asio::awaitable<std::string> {
      co_return outcome(co_await TestClient::connect_tls(server.address(), server_pair().cert_pem, "localhost"));
    };
    EXPECT_EQ(run_task(task()), c.outcome) << c.answer.substr(0, 40);
    server.finish();
    EXPECT_EQ(request, kUpgradeRequest);
  }
}

// A read for the head can bring in bytes that follow it. The client must pass these on to its
// frame reader; if it dropped them, the PONG would be lost and the wait would run out.
TEST(SelftestTestClient, bytes_after_the_upgrade_head_are_the_first_frames) {
  FakeTlsServer server(server_pair().server_config, [](PeerConnection& peer) {
    peer.read_head();
    auto bytes = pong(9).encode();
    // Head and frame go out in a single write, so that they are likely to arrive together.
    peer.write("HTTP/1.1 101 OK\r\n\r\n" + PeerConnection::server_frame(0x2, *bytes));
    peer.idle();
  });
  const auto nonce = with_client<std::uint64_t>(server, [](TestClient& client) -> asio::awaitable<std::uint64_t> {
    auto frame = co_await client.wait_for(5s, [](const core::Frame& f) { return f.is<core::Pong>(); });
    // Zero stands for every kind of failure here, which is why the PONG carries 9.
    co_return frame && *frame ? (*frame)->get<core::Pong>()->nonce : 0;
  });
  EXPECT_EQ(nonce, 9u);
}

// The peer sends PONG 1, error 5, PONG 2, error 8 and PONG 3. Waiting for error 8 has to step over
// the first three without losing them, and a wait that finds nothing must not remove anything
// either.
TEST(SelftestTestClient, wait_for_takes_the_match_and_keeps_the_rest_in_order) {
  FakeTlsServer server(server_pair().server_config, [](PeerConnection& peer) {
    peer.accept_upgrade();
    peer.send(pong(1));
    peer.send(error_frame(5, "no"));
    peer.send(pong(2));
    peer.send(error_frame(8));
    peer.send(pong(3));
    peer.idle();
  });
  struct Seen {
    bool got_code_8 = false;
    // Starts as true, the failing value, so that a body that never ran cannot pass.
    bool got_code_3 = true;
    std::vector<std::string> left;
  };
  const auto seen = with_client<Seen>(server, [](TestClient& client) -> asio::awaitable<Seen> {
    Seen s;
    auto eight = co_await client.wait_for_error(5s, 8);
    s.got_code_8 = eight && *eight;
    // Nothing more comes: the limit passes without a match and takes nothing.
    auto three = co_await client.wait_for_error(50ms, 3);
    // An error counts as a failure just like a match: only a wait that ran out cleanly and came
    // back empty gives false.
    s.got_code_3 = !three || *three;
    // Error 8 is missing from the drained frames because the first wait took it; the rest come out
    // in arrival order.
    for (const auto& f : client.drain()) {
      s.left.push_back(f.debug());
    }
    co_return s;
  });
  EXPECT_TRUE(seen.got_code_8);
  EXPECT_FALSE(seen.got_code_3);
  const std::vector<std::string> expected{pong(1).debug(), error_frame(5, "no").debug(), pong(2).debug(),
                                          pong(3).debug()};
  EXPECT_EQ(seen.left, expected);
}

// Six messages are sent and six pumps read them, one each. The media envelope goes to the media
// inbox and the PONG frame to the frame queue, the empty and the text message are dropped, and the
// ping is answered. Only the last one, which cannot be decoded, is an error.
TEST(SelftestTestClient, pump_files_each_kind_of_message_where_it_belongs) {
  std::optional<PeerConnection::ClientFrame> pong_back;
  FakeTlsServer server(server_pair().server_config, [&](PeerConnection& peer) {
    peer.accept_upgrade();
    // The first byte marks a binary message as media, so it is never given to the frame decoder.
    const std::vector<std::uint8_t> media{TestClient::kMediaEnvelope, 0xAA, 0xBB};
    const std::vector<std::uint8_t> empty;
    const std::vector<std::uint8_t> text{'h', 'i'};
    const std::vector<std::uint8_t> ping_payload{1, 2, 3};
    peer.send_message(0x2, media);
    peer.send_message(0x2, empty);
    peer.send_message(0x1, text);
    peer.send_message(0x9, ping_payload);
    // Blocks until the client has answered the ping, so the remaining two messages go out only
    // after that. The client sends this answer from within pump(), without the test asking for it.
    pong_back = peer.read_client_frame();
    peer.send(pong(4));
    const std::vector<std::uint8_t> garbage{0xFF, 0x00};
    peer.send_message(0x2, garbage);
    peer.idle();
  });
  struct Seen {
    std::vector<std::string> pumps;
    std::size_t media = 0;
    std::size_t frames = 0;
  };
  const auto seen = with_client<Seen>(server, [](TestClient& client) -> asio::awaitable<Seen> {
    Seen s;
    for (int i = 0; i < 6; ++i) {
      auto open = co_await client.pump(5s);
      // Keeps three results apart: a message was handled, the connection has closed, or reading
      // failed.
      s.pumps.push_back(open ? (*open ? "open" : "closed") : open.error().message());
    }
    s.media = client.queued_media();
    s.frames = client.drain().size();
    co_return s;
  });
  // A failed connect returns an empty list, so the size must hold before the entries are indexed.
  ASSERT_EQ(seen.pumps.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(seen.pumps[i], "open") << "pump " << i;
  }
  // Only the beginning is compared, because the rest is the decoder's own wording.
  EXPECT_TRUE(seen.pumps[5].starts_with("the server sent an undecodable frame: bad_frame: ")) << seen.pumps[5];
  EXPECT_EQ(seen.media, 1u) << "the media envelope is not in the media inbox";
  EXPECT_EQ(seen.frames, 1u) << "only the PONG is a control frame";
  ASSERT_TRUE(pong_back);
  // Opcode 0xA is the WebSocket pong, which has to return the ping's payload unchanged. It is not
  // the control frame of the same name.
  EXPECT_EQ(pong_back->opcode, 0xA);
  EXPECT_EQ(pong_back->payload, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(SelftestTestClient, a_closed_connection_ends_waits_without_an_error) {
  FakeTlsServer server(server_pair().server_config, [](PeerConnection& peer) {
    peer.accept_upgrade();
    // A close frame carries its status code with the high byte first: 0x03E9 is 1001, "going
    // away".
    const std::vector<std::uint8_t> going_away{0x03, 0xE9};
    peer.send_message(0x8, going_away);
    peer.close();
  });
  const auto seen = with_client<std::string>(server, [](TestClient& client) -> asio::awaitable<std::string> {
    // The predicate accepts any frame, so an empty result can only mean that none came. The end of
    // the connection is no error, neither for this wait nor for the pump that follows on the
    // closed connection.
    auto first = co_await client.wait_for(5s, [](const core::Frame&) { return true; });
    auto second = co_await client.pump(5s);
    co_return outcome(first) + "/" + (first && !*first ? "none" : "frame") + "/" + outcome(second) + "/" +
        (second && !*second ? "closed" : "open");
  });
  EXPECT_EQ(seen, "ok/none/ok/closed");
}

TEST(SelftestTestClient, handshake_wants_welcome_first) {
  struct Case {
    std::function<void(PeerConnection&)> answer;
    std::string outcome;
  };
  // An ERROR in place of WELCOME is reported with its code and detail, any other frame is named in
  // the message, and a closed connection has a message of its own.
  const Case cases[] = {
      {[](PeerConnection& p) { p.send(core::Frame(canned_welcome(false))); }, "ok"},
      {[](PeerConnection& p) { p.send(error_frame(4, "go away")); }, "server refused HELLO: 4 \"go away\""},
      {[](PeerConnection& p) { p.send(error_frame(8)); }, "server refused HELLO: 8 (no detail)"},
      {[](PeerConnection& p) { p.send(pong(6)); }, "expected WELCOME, got " + pong(6).debug()},
      {[](PeerConnection& p) { p.close(); }, "no WELCOME from the server"},
  };
  for (const auto& c : cases) {
    std::optional<core::Frame> hello;
    FakeTlsServer server(server_pair().server_config, [&](PeerConnection& peer) {
      peer.accept_upgrade();
      // HELLO is read before the answer goes out, so it is captured even in the cases where the
      // handshake then fails.
      hello = peer.read_frame();
      c.answer(peer);
      // Keeps the connection open until the client leaves. In the case that closes it, the next
      // read fails and this returns at once.
      peer.idle();
    });
    struct Seen {
      std::string outcome;
      std::optional<Welcome> welcome;
    };
    const auto seen = with_client<Seen>(server, [](TestClient& client) -> asio::awaitable<Seen> {
      auto welcome = co_await client.handshake("tester");
      co_return Seen{outcome(welcome), client.welcome()};
    });
    EXPECT_EQ(seen.outcome, c.outcome);
    server.finish();
    ASSERT_TRUE(hello && hello->is<core::Hello>()) << "the first frame was not HELLO";
    EXPECT_EQ(*hello->get<core::Hello>(), (core::Hello{1, "tester", "testkit", false, false}));
    if (c.outcome == "ok") {
      ASSERT_TRUE(seen.welcome);
      const auto w = canned_welcome(false);
      EXPECT_EQ(seen.welcome->name, w.name);
      EXPECT_EQ(seen.welcome->stream, w.stream);
      EXPECT_EQ(seen.welcome->server_id, w.server_id);
      EXPECT_EQ(seen.welcome->sign_pub, w.sign_pub);
      EXPECT_EQ(seen.welcome->salt, w.salt);
      EXPECT_EQ(seen.welcome->nonce, w.nonce);
      EXPECT_EQ(seen.welcome->voice_port, 4242u);
      EXPECT_EQ(seen.welcome->proto, 1u);
      EXPECT_FALSE(seen.welcome->needs_join);
    } else {
      // A failed handshake must leave no WELCOME behind, because the proofs are built from it.
      EXPECT_FALSE(seen.welcome);
    }
  }
}

// Plays a server through HELLO and the frames after it: WELCOME, then an answer to IDENT_SET; every
// frame the client sent after HELLO is kept for the test.
struct OpeningServer {
  // The needs_join flag is only sent, never enforced: IDENT_SET is answered whether or not a join
  // proof came before it.
  core::Welcome welcome;
  // Called anew for each IDENT_SET, which lets a test send other frames before it returns the
  // answer.
  std::function<core::Frame()> ident_answer;
  // Filled on the server's thread, so a test reads it only after finish().
  std::vector<core::Frame> received;

  void operator()(PeerConnection& peer) {
    peer.accept_upgrade();
    if (!peer.read_frame()) {
      return;
    }
    peer.send(core::Frame(core::Welcome(welcome)));
    while (auto frame = peer.read_frame()) {
      // Looked up before the frame is moved into the list, since the moved-from frame can no
      // longer be asked for its kind.
      const bool ident = frame->is<core::IdentSet>();
      received.push_back(std::move(*frame));
      if (ident) {
        peer.send(ident_answer());
      }
    }
  }
};

// A password is used only if WELCOME asks for one: with needs_join false it is ignored, and with
// needs_join true and no password the client stops before it sends anything more.
TEST(SelftestTestClient, join_proves_the_password_only_when_asked_and_claims_its_keys) {
  struct Case {
    bool needs_join;
    std::optional<std::string> password;
    std::string outcome;
    // Two frames are the join proof and IDENT_SET, one is IDENT_SET alone, and zero means that
    // join() gave up right after WELCOME.
    std::size_t frames_after_hello;
  };
  const Case cases[] = {
      {true, "sesame", "ok", 2},
      {false, "sesame", "ok", 1},
      {false, std::nullopt, "ok", 1},
      {true, std::nullopt, "the server needs a join password", 0},
  };
  for (const auto& c : cases) {
    OpeningServer script{canned_welcome(c.needs_join), [] { return core::Frame(canned_auth_ok(7)); }, {}};
    // The script is captured by reference because std::function would otherwise hold a copy, and
    // the received frames would pile up in that copy.
    FakeTlsServer server(server_pair().server_config, [&](PeerConnection& peer) { script(peer); });
    struct Seen {
      std::string outcome;
      std::optional<AuthOk> auth;
      crypto::PublicKey ed{};
      crypto::PublicKey x{};
    };
    const auto seen = with_client<Seen>(server, [&](TestClient& client) -> asio::awaitable<Seen> {
      auto joined = co_await client.join("alice", c.password);
      co_return Seen{outcome(joined), client.auth(), client.signing_public(), client.x25519_public()};
    });
    server.finish();
    EXPECT_EQ(seen.outcome, c.outcome);
    ASSERT_EQ(script.received.size(), c.frames_after_hello) << "needs_join " << c.needs_join;
    // Nothing was received, so the lookups of the first and last frame below would be out of
    // range.
    if (c.frames_after_hello == 0) {
      continue;
    }
    const auto w = canned_welcome(c.needs_join);
    if (c.frames_after_hello == 2) {
      const auto* join = script.received[0].get<core::JoinAuth>();
      ASSERT_NE(join, nullptr) << script.received[0].debug();
      // Repeats the derivation from the password and the canned salt. The proof must then match
      // for the canned nonce, which ties it to this one WELCOME.
      const auto expected = crypto::PasswordDerivation::from_password(crypto::text_bytes("sesame"), w.salt);
      ASSERT_TRUE(expected);
      EXPECT_EQ(join->proof, expected->proof(w.nonce)) << "the join proof is not over the WELCOME nonce";
      EXPECT_FALSE(join->invite);
    }
    const auto* ident = script.received.back().get<core::IdentSet>();
    ASSERT_NE(ident, nullptr) << script.received.back().debug();
    EXPECT_EQ(ident->display_name, "alice");
    EXPECT_EQ(ident->sign_pub, seen.ed);
    EXPECT_EQ(ident->pubkey, seen.x);
    ASSERT_TRUE(ident->proof);
    // The signature covers the server id, the nonce and the X25519 key, so it must verify with
    // exactly the values that this WELCOME and this client supplied.
    EXPECT_TRUE(crypto::verify_ident_proof(seen.ed, w.server_id, w.nonce, seen.x, *ident->proof));
    ASSERT_TRUE(seen.auth);
    const auto ok = canned_auth_ok(7);
    EXPECT_EQ(seen.auth->user_id, 7u);
    EXPECT_EQ(seen.auth->role, ok.role);
    EXPECT_EQ(seen.auth->session_media_token, ok.session_media_token);
    EXPECT_EQ(seen.auth->channels, ok.channels);
    EXPECT_EQ(seen.auth->server_time, ok.server_time);
    EXPECT_EQ(seen.auth->account, ok.account);
  }
}

// The invite token takes the place of the password and is derived with the WELCOME salt as it
// stands; only the admin proof uses a salt derived from it. Frames arrive in the order JOIN_AUTH,
// IDENT_SET, ADMIN_AUTH.
TEST(SelftestTestClient, invite_and_admin_proofs_use_their_own_salts) {
  core::Bytes32 token;
  token.fill(0x5A);
  OpeningServer script{canned_welcome(true), [] { return core::Frame(canned_auth_ok(3)); }, {}};
  FakeTlsServer server(server_pair().server_config, [&](PeerConnection& peer) { script(peer); });
  const auto joined = with_client<std::string>(server, [&](TestClient& client) -> asio::awaitable<std::string> {
    auto r = co_await client.join_with_invite("bob", token);
    // The script gives no answer to ADMIN_AUTH, so "ok" here means only that the proof was sent.
    auto admin = co_await client.send_admin_proof("root pw");
    co_return outcome(r) + "/" + outcome(admin);
  });
  // Returns after the script has read everything up to the client's leaving, so the admin frame is
  // in the list by now.
  server.finish();
  EXPECT_EQ(joined, "ok/ok");
  ASSERT_EQ(script.received.size(), 3u);
  const auto w = canned_welcome(true);
  const auto* invite = script.received[0].get<core::JoinAuth>();
  ASSERT_NE(invite, nullptr) << script.received[0].debug();
  EXPECT_EQ(invite->invite, token);
  const auto by_token = crypto::PasswordDerivation::from_password(token, w.salt);
  EXPECT_EQ(invite->proof, by_token->proof(w.nonce));
  ASSERT_TRUE(script.received[1].is<core::IdentSet>());
  const auto* admin = script.received[2].get<core::AdminAuth>();
  ASSERT_NE(admin, nullptr) << script.received[2].debug();
  const auto by_admin = crypto::PasswordDerivation::from_password(crypto::text_bytes("root pw"), crypto::admin_salt(w.salt));
  EXPECT_EQ(admin->proof, by_admin->proof(w.nonce));
  EXPECT_FALSE(admin->new_verifier);
}

TEST(SelftestTestClient, identity_answers_and_their_failures) {
  struct Case {
    std::function<core::Frame()> answer;
    std::string outcome;
    bool recorded;
  };
  // The largest 32-bit value, 4294967295, is still taken. One more is refused instead of being cut
  // down to 0, and then no AUTH_OK is recorded.
  const Case cases[] = {
      {[] { return core::Frame(canned_auth_ok(4294967295u)); }, "ok", true},
      {[] { return core::Frame(canned_auth_ok(4294967296u)); }, "the server sent a user id above u32", false},
      {[] { return error_frame(4, "bad proof"); }, "IDENT_SET refused: code 4 \"bad proof\"", false},
  };
  for (const auto& c : cases) {
    OpeningServer script{canned_welcome(false), c.answer, {}};
    FakeTlsServer server(server_pair().server_config, [&](PeerConnection& peer) {
      // Unrelated frames ahead of the answer must stay queued.
      script.ident_answer = [&peer, answer = c.answer] {
        // The script sends the answer only after this function has returned it, so the PONG always
        // arrives first.
        peer.send(pong(77));
        return answer();
      };
      script(peer);
    });
    struct Seen {
      std::string outcome;
      bool recorded = false;
      std::size_t queued = 0;
    };
    const auto seen = with_client<Seen>(server, [](TestClient& client) -> asio::awaitable<Seen> {
      co_await client.handshake("carol");
      auto r = co_await client.identify("carol");
      // The drain comes after identify(), so it shows what the call left behind: one PONG in every
      // case, as the answer itself is taken out of the queue even when it is a refusal.
      co_return Seen{outcome(r), client.auth().has_value(), client.drain().size()};
    });
    EXPECT_EQ(seen.outcome, c.outcome);
    EXPECT_EQ(seen.recorded, c.recorded);
    EXPECT_EQ(seen.queued, 1u) << "the PONG ahead of the answer was lost";
  }
}

// The proofs need the salt, nonce or server id from WELCOME, so every call that makes one must
// fail before the handshake. The second half checks that an identity can be claimed for a foreign
// key, but is then still signed with the client's own seed.
TEST(SelftestTestClient, proofs_need_a_welcome_and_are_signed_with_the_own_seed) {
  FakeTlsServer server(server_pair().server_config, [](PeerConnection& peer) {
    peer.accept_upgrade();
    peer.read_frame();
    peer.send(core::Frame(canned_welcome(false)));
    peer.idle();
  });
  struct Seen {
    std::vector<std::string> before;
    bool own_key_verifies = false;
    // Starts as true so that the test fails if the frame was never built.
    bool claimed_key_verifies = true;
    bool unsigned_has_no_proof = false;
  };
  const auto seen = with_client<Seen>(server, [](TestClient& client) -> asio::awaitable<Seen> {
    Seen s;
    core::Bytes32 token{};
    s.before.push_back(outcome(co_await client.send_join_proof("x")));
    s.before.push_back(outcome(co_await client.send_admin_proof("x")));
    s.before.push_back(outcome(co_await client.send_invite_proof(token)));
    s.before.push_back(outcome(client.ident_set_frame("d", {}, {}, IdentProof::sign)));
    s.before.push_back(outcome(co_await client.claim_identity("d", {}, {}, IdentProof::sign)));
    co_await client.handshake("dave");
    // The public key of a random seed that is not kept, so the client has no means to sign for it.
    const auto other = crypto::ed25519_public(crypto::random_32());
    const auto x = client.x25519_public();
    auto frame = client.ident_set_frame("dave", other, x, IdentProof::sign);
    if (frame) {
      const auto* ident = frame->get<core::IdentSet>();
      const auto w = canned_welcome(false);
      s.own_key_verifies = crypto::verify_ident_proof(client.signing_public(), w.server_id, w.nonce, x, *ident->proof);
      // Verifying under the claimed key must fail, which makes this frame usable as a forged
      // identity claim.
      s.claimed_key_verifies = crypto::verify_ident_proof(other, w.server_id, w.nonce, x, *ident->proof);
    }
    auto bare = client.ident_set_frame("dave", other, x, IdentProof::omit);
    // With IdentProof::omit the frame is still built, only without a proof.
    s.unsigned_has_no_proof = bare && !bare->get<core::IdentSet>()->proof;
    co_return s;
  });
  EXPECT_EQ(seen.before, std::vector<std::string>(5, "handshake first"));
  EXPECT_TRUE(seen.own_key_verifies);
  EXPECT_FALSE(seen.claimed_key_verifies);
  EXPECT_TRUE(seen.unsigned_has_no_proof);
}

}  // namespace
}  // namespace harbek::server::selftest
