/*
 * Runs the accept loop on a real loopback port and connects clients to it, to check how connection
 * permits are taken and given back, how TLS handshakes end and how shutdown works. Running holds
 * the loop; an admitted connection goes to greet_then_hold, which counts its start and end in a
 * shared Served. The tests watch from another thread through the greeting, those counters and the
 * captured log, so they wait for a server-side step before relying on it.
 */
#include "net/listener.h"

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "loopback_support.h"
#include "log.h"

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing_support::Client;
using testing_support::IoThread;
using testing_support::logged;

// Written on the server's thread and read by the test, hence atomic. A connection counts as
// started once it reaches the handler, so one that is refused or fails its handshake leaves both
// at 0.
struct Served {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

// Greets with "hi", so a client can tell an admitted connection from a refused one, then holds the
// connection until the client ends it.
asio::awaitable<Result<void>> greet_then_hold(Stream& stream, std::shared_ptr<Served> served) {
  ++served->started;
  static constexpr std::array<std::uint8_t, 2> kHi{'h', 'i'};
  const std::array<std::span<const std::uint8_t>, 1> parts{std::span<const std::uint8_t>(kHi)};
  auto greeted = co_await stream.write(parts);
  std::array<std::uint8_t, 64> scratch{};
  while (greeted) {
    auto read = co_await stream.read_some(scratch);
    // An error or a zero-byte read ends the hold. Bytes that do arrive are discarded, so a client
    // can send without ending its connection.
    if (!read || *read == 0) {
      break;
    }
  }
  ++served->ended;
  co_return Result<void>{};
}

// An accept loop on a loopback port, on a thread of its own.
struct Running {
  Running(tls::ServerConfig tls, ListenerSettings settings) {
    // Port 0 lets the system pick a free port, so the real endpoint is read back before the
    // acceptor is moved into the loop. The acceptor already listens here, so a client may connect
    // before the loop first runs.
    tcp::acceptor acceptor(io.io(), {asio::ip::address_v4::loopback(), 0});
    endpoint = acceptor.local_endpoint();
    // The lambda is not itself a coroutine: it passes served by value into one, whose frame then
    // owns a share for as long as the connection lasts, whatever happens to the lambda.
    ConnectionService serve = [served = served](Stream& stream, PeerAddress, WatchFlag::Watcher) {
      return greet_then_hold(stream, served);
    };
    done = asio::co_spawn(io.io(),
                          accept_connections(std::move(acceptor), std::move(tls), flag->watch(), settings, serve),
                          asio::use_future);
  }
  // Runs before the members are destroyed, so the loop is asked to stop while io still exists. The
  // wait is bounded: a loop that hangs delays the teardown by 20 seconds instead of blocking it
  // for good.
  ~Running() {
    flag->set(true);
    done.wait_for(20s);
  }

  IoThread io;
  std::shared_ptr<WatchFlag> flag = WatchFlag::create(false);
  std::shared_ptr<Served> served = std::make_shared<Served>();
  tcp::endpoint endpoint;
  std::future<void> done;
};

// With a limit of 1 this succeeds only if the previous connection's permit is free again, which is
// how the TLS tests detect a lost permit.
bool admitted_over_tls(const tcp::endpoint& endpoint) {
  Client client(endpoint);
  return client.handshake() && client.receive(2) == "hi";
}

TEST(Listener, CutsASilentTlsClientAtTheHandshakeLimitAndFreesItsPermit) {
  log::Capture capture;
  // Long enough that the second client's own handshake is not cut on a loaded machine.
  Running running(testing_support::test_tls_config(), {.limit = 1, .handshake_limit = 2s});
  Client silent(running.endpoint);
  ASSERT_TRUE(silent.connected());
  silent.drain();
  auto cut = logged(capture, "TLS handshake timed out");
  ASSERT_TRUE(cut) << "no time-out was logged";
  EXPECT_EQ(cut->level, log::Level::debug);
  EXPECT_EQ(cut->field("peer"), silent.local_text());
  EXPECT_TRUE(admitted_over_tls(running.endpoint)) << "the silent client's permit was not given back";
  EXPECT_EQ(capture.count("refusing a connection: the limit is reached"), 0u);
}

TEST(Listener, PlainHttpToATlsListenerFailsTheHandshakeAndFreesItsPermit) {
  log::Capture capture;
  Running running(testing_support::test_tls_config(), {.limit = 1});
  Client plain(running.endpoint);
  plain.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  plain.drain();
  auto failed = logged(capture, "TLS handshake failed");
  ASSERT_TRUE(failed) << "no failed handshake was logged";
  EXPECT_EQ(failed->level, log::Level::debug);
  EXPECT_EQ(failed->field("peer"), plain.local_text());
  EXPECT_NE(failed->field("error").value_or(""), "");
  EXPECT_TRUE(admitted_over_tls(running.endpoint)) << "the failed handshake kept its permit";
  // The TLS client is the one start; the plain client never got as far as the handler.
  EXPECT_EQ(running.served->started, 1);
}

TEST(Listener, RefusesAConnectionOverTheLimitWithAWarningUntilAPermitIsFree) {
  // Declared before Running so that it catches the "control listener up" line checked at the end,
  // and outlives the loop.
  log::Capture capture;
  Running running(nullptr, {.limit = 2});
  Client first(running.endpoint);
  Client second(running.endpoint);
  // Both greetings must be in before the third client connects, so that both permits are known to
  // be taken.
  ASSERT_EQ(first.receive(2), "hi");
  ASSERT_EQ(second.receive(2), "hi");

  Client third(running.endpoint);
  EXPECT_EQ(third.receive(2), "") << "a third connection was served with a limit of 2";
  auto refused = logged(capture, "refusing a connection: the limit is reached");
  ASSERT_TRUE(refused) << "no refusal was logged";
  EXPECT_EQ(refused->level, log::Level::warn);
  EXPECT_EQ(refused->field("peer"), third.local_text());
  EXPECT_EQ(refused->field("limit"), "2");

  first.close();
  // The server notices the close on its own thread, some time later. A fourth client connecting at
  // once could still find the limit reached.
  ASSERT_TRUE(testing_support::eventually([&] { return running.served->ended == 1; }));
  Client fourth(running.endpoint);
  EXPECT_EQ(fourth.receive(2), "hi") << "a closed connection's permit was not given back";
  // First, second and fourth make 3; the third was refused before the handler.
  EXPECT_EQ(running.served->started, 3);

  auto up = logged(capture, "control listener up");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->field("limit"), "2");
}

TEST(Listener, RaisingTheShutdownFlagStopsTheLoopAndClosesTheListener) {
  log::Capture capture;
  Running running(nullptr, {.limit = 4});
  // The flag is already false, so this checks that setting it without raising it does not end the
  // loop.
  running.flag->set(false);
  Client open(running.endpoint);
  ASSERT_EQ(open.receive(2), "hi") << "lowering the flag stopped the loop";

  running.flag->set(true);
  ASSERT_EQ(running.done.wait_for(20s), std::future_status::ready) << "the loop did not stop";
  EXPECT_EQ(capture.count("control listener stopping"), 1u);
  EXPECT_FALSE(Client(running.endpoint).connected()) << "the listener still accepts";

  // The connection already open is its own task's to end.
  EXPECT_EQ(running.served->ended, 0);
  // The handler swallows these bytes and keeps reading; it is the close that takes ended from 0 to
  // 1, with the accept loop already gone.
  open.send("still here");
  open.close();
  EXPECT_TRUE(testing_support::eventually([&] { return running.served->ended == 1; }));
}

}  // namespace
}  // namespace harbek::server::http
