/*
 * Runs a server-side TLS stream on an I/O thread against a client driven from the test's own
 * thread, over a real loopback socket. Each test builds a Pair, which completes the handshake, and
 * then acts on one side while checking the other. Where both sides must act at once, the server's
 * operation is spawned with a future and the client does its part before the future is collected.
 * Operations whose ending is itself in question are raced against a timer, so a hang shows up as a
 * failed expectation.
 */
#include "net/tls_stream.h"

#include <array>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "loopback_support.h"

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing_support::Client;
using testing_support::Ending;
using testing_support::IoThread;

// `op`'s result, or none when `limit` passed first (and `op` was cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The race cancels the loser but still waits for it to finish, so `op` has to honour
  // cancellation or the limit has no effect. When the timer wins, whatever `op` returns after
  // being cancelled is dropped.
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) {
    co_return std::move(std::get<0>(outcome));
  }
  co_return std::nullopt;
}

// The void form of `within`: with no result to hand back, which side of the race won is the whole
// answer.
asio::awaitable<bool> finishes_within(asio::awaitable<void> op, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 0;
}

// Long enough that only a hang reaches it.
constexpr auto kHangGuard = 20s;

// A server stream and its client after a finished handshake.
struct Pair {
  explicit Pair(std::chrono::milliseconds close_limit = kTlsCloseLimit) {
    // Port 0 lets the kernel pick a free port. The client can connect before accept() is called
    // because the listening socket queues the connection, so one thread can do both.
    tcp::acceptor acceptor(io.io(), {asio::ip::address_v4::loopback(), 0});
    client.emplace(acceptor.local_endpoint());
    tcp::socket socket = acceptor.accept();
    // The server half runs on the I/O thread while handshake() occupies this one. Each half needs
    // the other's messages, so collecting the future before the client has done its part would
    // block.
    auto accepted = asio::co_spawn(
        io.io(), tls_accept(std::move(socket), testing_support::test_tls_config(), close_limit), asio::use_future);
    handshaken = client->handshake();
    auto stream = accepted.get();
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed accept leaves
    // `server` null and each test checks it before use.
    EXPECT_TRUE(stream) << stream.error().message();
    if (stream) {
      server = std::move(*stream);
    }
  }

  std::string read(std::size_t max) {
    std::vector<std::uint8_t> into(max);
    auto n = io.run(server->read_some(into));
    EXPECT_TRUE(n) << n.error().message();
    return n ? std::string(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(*n)) : std::string();
  }

  // Declared first so that it is destroyed last, after the stream whose socket was made on its
  // context.
  IoThread io;
  std::optional<Client> client;
  std::unique_ptr<Stream> server;
  bool handshaken = false;
};

// The span borrows the string's bytes, so the string must outlive it; that is why payloads below
// are named variables.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(TlsStream, CarriesBytesBothWaysAndJoinsSmallPartsIntoFewRecords) {
  Pair pair;
  ASSERT_TRUE(pair.handshaken);
  ASSERT_TRUE(pair.server);
  pair.client->send("hello");
  EXPECT_EQ(pair.read(64), "hello");

  // The first answer also carries the session tickets past the client, so the counts below see only data.
  const std::string ok = "ok";
  const std::array first{bytes_of(ok)};
  ASSERT_TRUE(pair.io.run(pair.server->write(first)));
  EXPECT_EQ(pair.client->receive(2), "ok");

  // Static because the callback is a plain C function pointer: its lambda cannot capture, but it
  // can reach a static.
  static int records = 0;
  SSL_set_msg_callback(pair.client->ssl(), [](int write_p, int, int content_type, const void* buf, std::size_t len,
                                               SSL*, void*) {
    // Counts record headers the client receives. Under TLS 1.3 the outer type of every encrypted
    // record is application data, so session tickets would be counted too if they had not been
    // read already.
    if (write_p == 0 && content_type == SSL3_RT_HEADER && len > 0 &&
        static_cast<const std::uint8_t*>(buf)[0] == SSL3_RT_APPLICATION_DATA) {
      ++records;
    }
  });

  struct Case {
    const char* name;
    std::vector<std::size_t> part_sizes;
    int records;
  };
  // A record holds at most 16384 bytes of plaintext. The head and payload make 40010 bytes, which
  // fit in 3 records only if the head shares one with the payload. Two parts of 20000 take 2
  // records each, 4 in all, where joining them would take 3.
  const Case cases[] = {
      {"one small part", {5}, 1},
      {"many small parts", std::vector<std::size_t>(64, 100), 1},
      {"a frame head and a large payload", {10, 40000}, 3},
      {"small parts past one record", std::vector<std::size_t>(300, 100), 2},
      {"two large parts", {20000, 20000}, 4},
  };
  for (const auto& c : cases) {
    std::vector<std::string> parts;
    std::string expected;
    for (std::size_t i = 0; i < c.part_sizes.size(); ++i) {
      parts.emplace_back(c.part_sizes[i], static_cast<char>('a' + i % 26));
      expected += parts.back();
    }
    // Built once `parts` is complete: growing that vector moves its strings, and a short string
    // keeps its bytes inside the object, so earlier spans would dangle.
    std::vector<std::span<const std::uint8_t>> spans;
    for (const auto& p : parts) {
      spans.push_back(bytes_of(p));
    }
    records = 0;
    auto written = pair.io.run(pair.server->write(spans));
    ASSERT_TRUE(written) << c.name << ": " << written.error().message();
    EXPECT_EQ(pair.client->receive(expected.size()), expected) << c.name;
    EXPECT_EQ(records, c.records) << c.name << ": records on the wire";
  }
}

TEST(TlsStream, AWriteBeyondTheSocketBuffersWaitsForTheReaderAndOneToAResetPeerFails) {
  Pair pair;
  ASSERT_TRUE(pair.server);
  // Many times what the socket buffers hold, in parts of every shape, so sends stop halfway and resume.
  std::vector<std::string> parts;
  std::string expected;
  // Each round of three parts adds 7 + 70000 + 16384 = 86391 bytes, so the loop passes 24 MiB with
  // its 875th part.
  for (std::size_t i = 0; expected.size() < (24u << 20); ++i) {
    parts.emplace_back(i % 3 == 0 ? 7 : (i % 3 == 1 ? 70000 : 16384), static_cast<char>('a' + i % 26));
    expected += parts.back();
  }
  std::vector<std::span<const std::uint8_t>> spans;
  for (const auto& p : parts) {
    spans.push_back(bytes_of(p));
  }
  // Spawned without waiting, since the write can finish only while this thread is reading.
  auto written = asio::co_spawn(pair.io.io(), pair.server->write(spans), asio::use_future);
  const std::string received = pair.client->receive(expected.size());
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the bytes arrived changed or out of order";
  const auto outcome = written.get();
  EXPECT_TRUE(outcome) << outcome.error().message();

  pair.client->reset();
  const std::string more(4 << 20, 'x');
  const std::array again{bytes_of(more)};
  // Two layers of result: the outer one is empty if the write hung, the inner one is the write's
  // own success or error.
  auto refused = pair.io.run(within(pair.server->write(again), kHangGuard));
  ASSERT_TRUE(refused) << "a write to a reset peer never ended";
  EXPECT_FALSE(*refused) << "a write to a reset peer was reported sent";
}

TEST(TlsStream, WaitReadableAnswersAtOnceWhenDecryptedBytesAreHeld) {
  Pair pair;
  ASSERT_TRUE(pair.server);
  pair.client->send(std::string(100, 'x'));
  EXPECT_EQ(pair.read(10), std::string(10, 'x'));
  // The other 90 bytes sit decrypted inside OpenSSL; the socket itself has nothing more to read.
  auto ready = pair.io.run(within(pair.server->wait_readable(), kHangGuard));
  ASSERT_TRUE(ready) << "wait_readable waited on the socket while 90 decrypted bytes were held";
  EXPECT_TRUE(*ready);
  EXPECT_EQ(pair.read(200), std::string(90, 'x'));
}

TEST(TlsStream, WaitsAndReadsGiveWayToCancellation) {
  Pair pair;
  ASSERT_TRUE(pair.server);
  // Here running out of time is the expected outcome, so the limit is short instead of the hang
  // guard.
  auto waited = pair.io.run(within(pair.server->wait_readable(), 50ms));
  EXPECT_FALSE(waited) << "wait_readable finished with nothing to read";
  std::array<std::uint8_t, 16> into{};
  auto read = pair.io.run(within(pair.server->read_some(into), 50ms));
  EXPECT_FALSE(read) << "read_some finished with nothing to read";
  // Neither left the stream unusable.
  pair.client->send("late");
  EXPECT_EQ(pair.read(16), "late");

  // A peer that reads nothing fills the socket; the write then waits, and gives way too.
  const std::string large(64 << 20, 'w');
  const std::array parts{bytes_of(large)};
  auto written = pair.io.run(within(pair.server->write(parts), 200ms));
  EXPECT_FALSE(written) << "64 MiB went out to a peer that read none of it";
}

TEST(TlsStream, APeerThatGoesAwayEndsTheStreamWithOrWithoutCloseNotify) {
  struct Case {
    const char* name;
    std::function<void(Client&)> leave;
  };
  const Case cases[] = {
      {"close notify, then close", [](Client& c) {
         c.send_close_notify();
         c.close();
       }},
      {"close without close notify", [](Client& c) { c.close(); }},
      {"reset", [](Client& c) { c.reset(); }},
  };
  for (const auto& c : cases) {
    Pair pair;
    ASSERT_TRUE(pair.server) << c.name;
    c.leave(*pair.client);
    std::array<std::uint8_t, 16> into{};
    // All three departures must look alike to the reader: a successful read of 0 bytes, not an
    // error, even after a reset.
    auto read = pair.io.run(within(pair.server->read_some(into), kHangGuard));
    ASSERT_TRUE(read) << c.name << ": the read never ended";
    ASSERT_TRUE(*read) << c.name << ": " << read->error().message();
    EXPECT_EQ(**read, 0u) << c.name;
    EXPECT_TRUE(pair.io.run(finishes_within(pair.server->shutdown(), kHangGuard))) << c.name;
  }
}

TEST(TlsStream, ShutdownSendsCloseNotifyAndWaitsForTheAnswerOnlySoLong) {
  {
    // A peer that never answers is waited for only up to the limit.
    Pair pair(100ms);
    ASSERT_TRUE(pair.server);
    EXPECT_TRUE(pair.io.run(finishes_within(pair.server->shutdown(), kHangGuard)))
        << "shutdown waited past its limit for a silent peer";
    // The client reads only now, after shutdown has returned, so the close notify must already
    // have been sent.
    EXPECT_EQ(pair.client->drain(), Ending::close_notify);
  }
  {
    // A peer that answers ends the wait, however long the limit.
    Pair pair(1h);
    ASSERT_TRUE(pair.server);
    auto closing = asio::co_spawn(pair.io.io(), finishes_within(pair.server->shutdown(), kHangGuard), asio::use_future);
    EXPECT_EQ(pair.client->drain(), Ending::close_notify);
    pair.client->send_close_notify();
    EXPECT_TRUE(closing.get()) << "shutdown did not notice the peer's close notify";
  }
}

}  // namespace
}  // namespace harbek::server::http
