/*
 * Gives the test client its two ways of carrying media: datagrams on a UDP socket of its own, and
 * the same datagrams wrapped in binary WebSocket messages. bind_media needs a finished
 * authentication, since its proof comes from the session's media token, and the socket it stores
 * is the one send_media_udp and recv_udp work on. The WebSocket side needs no bind and reads from
 * an inbox that pump_until fills. A read that reaches its limit is an empty optional and not an
 * error, so callers can tell silence from failure.
 */
#include <array>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "media.h"
#include "selftest/deadline.h"
#include "selftest/test_client.h"

namespace harbek::server::selftest {
namespace {

namespace asio = boost::asio;
namespace media = core::media;
using asio::ip::udp;
// Socket errors come back as a value beside the result instead of being thrown, so each one can be
// turned into a Result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto kBindWait = std::chrono::seconds(3);
constexpr std::size_t kBindAnswerBuffer = 2048;
// A 28-byte header and 2048 bytes of payload.
constexpr std::size_t kReceiveBuffer = 2076;

Error io_error(const boost::system::error_code& ec) { return Error(ec.message()); }

std::string_view kind_name(media::MediaKind kind) {
  switch (kind) {
    case media::MediaKind::Voice:
      return "Voice";
    case media::MediaKind::Video:
      return "Video";
    case media::MediaKind::Ping:
      return "Ping";
    case media::MediaKind::Pong:
      return "Pong";
    case media::MediaKind::Bind:
      return "Bind";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // point at a kind added later.
  return "unknown";
}

// One datagram into `buffer` within `limit`: its length, none at the limit.
asio::awaitable<Result<std::optional<std::size_t>>> receive_within(udp::socket& socket, std::span<std::uint8_t> buffer,
                                                                   Duration limit) {
  // Captures by reference are sound because read_within resumes only after both the read and the
  // timer have finished, so nothing still writes into the buffer once this function returns.
  auto receive = [&]() -> asio::awaitable<Result<std::size_t>> {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from, kTuple);
    if (ec) {
      co_return tl::unexpected(io_error(ec));
    }
    co_return n;
  };
  auto got = co_await read_within(limit, receive());
  // The outer optional is empty at the limit; the Result inside it holds a socket error or the
  // length.
  if (!got) {
    co_return std::nullopt;
  }
  if (!*got) {
    co_return tl::unexpected(std::move(got->error()));
  }
  co_return std::optional<std::size_t>(**got);
}

}  // namespace

asio::awaitable<Result<void>> TestClient::bind_media() {
  if (!auth_) {
    co_return fail("authenticate before binding media");
  }
  const core::Bytes32 token = auth_->session_media_token;
  // Bound first and kept only once the relay answered, so a failed bind leaves an earlier socket in use.
  auto socket = std::make_unique<udp::socket>(stream_->executor());
  boost::system::error_code ec;
  socket->open(udp::v4(), ec);
  if (!ec) {
    // Port 0 lets the system pick a free port, so several clients can be bound at the same time.
    socket->bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  }
  if (ec) {
    co_return tl::unexpected(io_error(ec).context("binding a udp socket"));
  }
  media::MediaHeader header;
  header.kind = media::MediaKind::Bind;
  // The bind frame's payload is a proof computed from the token; the token itself is not put in
  // the datagram.
  const auto proof = core::crypto::media_bind_proof(token);
  const auto datagram = header.build(proof);
  if (auto [sent_ec, n] = co_await socket->async_send_to(asio::buffer(datagram), media_addr, kTuple); sent_ec) {
    co_return tl::unexpected(io_error(sent_ec).context("sending the bind frame"));
  }
  std::array<std::uint8_t, kBindAnswerBuffer> buffer{};
  auto got = co_await receive_within(*socket, buffer, kBindWait);
  HARBEK_CO_CHECK(got, "receiving the bind answer");
  // Here silence is a failure, unlike in recv_udp: without the Pong the client cannot know that
  // the relay took the bind.
  if (!*got) {
    co_return fail("no answer to the bind frame");
  }
  // Only the bytes received are parsed, because the rest of the buffer is zero filling.
  auto parsed = media::MediaHeader::parse(std::span<const std::uint8_t>(buffer.data(), **got));
  if (!parsed) {
    co_return fail(parsed.error().message());
  }
  if (parsed->header.kind != media::MediaKind::Pong) {
    co_return fail("expected a pong answer to the bind frame, got " + std::string(kind_name(parsed->header.kind)));
  }
  // Replacing the pointer destroys the earlier socket, which closes it; datagrams still queued
  // there are gone.
  udp_ = std::move(socket);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TestClient::send_media_udp(std::span<const std::uint8_t> datagram) {
  if (!udp_) {
    co_return fail("no udp socket, call bind_media first");
  }
  auto [ec, n] = co_await udp_->async_send_to(asio::buffer(datagram.data(), datagram.size()), media_addr, kTuple);
  if (ec) {
    co_return tl::unexpected(io_error(ec));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<Bytes>>> TestClient::recv_udp(Duration limit) {
  if (!udp_) {
    co_return fail("no udp socket, call bind_media first");
  }
  Bytes buffer(kReceiveBuffer, 0);
  auto got = co_await receive_within(*udp_, buffer, limit);
  HARBEK_CO_CHECK(got);
  if (!*got) {
    co_return std::nullopt;
  }
  // Cut to the datagram's length, so the filling is not taken for data. An empty datagram gives
  // empty Bytes, which differs from none.
  buffer.resize(**got);
  co_return std::optional<Bytes>(std::move(buffer));
}

asio::awaitable<Result<void>> TestClient::send_media_ws(std::span<const std::uint8_t> datagram) {
  Bytes envelope;
  envelope.reserve(datagram.size() + 1);
  // The tag byte goes first and the datagram follows unchanged: 40 bytes of media make a message
  // of 41.
  envelope.push_back(kMediaEnvelope);
  envelope.insert(envelope.end(), datagram.begin(), datagram.end());
  co_return with_context(co_await send_message(ws::Opcode::binary, envelope), "sending a media envelope");
}

asio::awaitable<Result<std::optional<Bytes>>> TestClient::next_media(Duration limit) {
  // Control frames read meanwhile stay in the inbox.
  auto ready = co_await pump_until(limit, [this] { return !media_inbox_.empty(); });
  HARBEK_CO_CHECK(ready);
  if (!*ready) {
    co_return std::nullopt;
  }
  Bytes oldest = std::move(media_inbox_.front());
  media_inbox_.pop_front();
  co_return std::optional<Bytes>(std::move(oldest));
}

Result<Bytes> TestClient::build_media_frame(const core::crypto::Key32& key, std::uint8_t kind, std::uint16_t channel,
                                            std::uint32_t sender, std::uint16_t epoch, std::uint32_t seq,
                                            std::span<const std::uint8_t> plaintext) {
  // The kind is a plain number, so a check can build a frame of a kind the enum does not name. The
  // nonce prefix is drawn anew on each call, so repeating a key and seq does not repeat the
  // prefix.
  auto frame = media::build_encrypted_frame(key, static_cast<media::MediaKind>(kind), channel, sender, epoch, seq,
                                            core::crypto::random_nonce_prefix(), plaintext);
  if (!frame) {
    return fail(frame.error().message());
  }
  return std::move(frame->datagram);
}

}  // namespace harbek::server::selftest
