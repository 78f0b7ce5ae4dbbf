/*
 * Moves bytes over one connection, through the TLS stream when there is one and through the plain
 * socket otherwise, and builds line reading on top. `read_line` drains the `LineBuffer` before it
 * touches the connection, so the same buffer must be passed for every line. Once `take_socket` has
 * run, the object can no longer read or write.
 */
#include "mail/smtp_stream.h"

#include <array>
#include <cassert>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace harbek::server::mail {

namespace {

namespace asio = boost::asio;
// Completions arrive as a tuple holding the error code, so a failed read or write becomes a
// `Result` instead of an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error io_error(const boost::system::error_code& ec) { return Error(ec.message()); }

}  // namespace

asio::awaitable<Result<std::size_t>> SmtpStream::read_some(std::span<std::uint8_t> into) {
  if (tls_) {
    co_return co_await tls_->read_some(into);
  }
  assert(plain_ && "read after the socket was taken");
  auto [ec, n] = co_await plain_->async_read_some(asio::buffer(into.data(), into.size()), kTuple);
  // A reset counts as an end of stream too, so what was already buffered can still be handed out
  // as a last line.
  if (ec == asio::error::eof || ec == asio::error::connection_reset) {
    co_return std::size_t{0};
  }
  if (ec) {
    co_return tl::unexpected(io_error(ec));
  }
  co_return n;
}

asio::awaitable<Result<void>> SmtpStream::write(std::string_view bytes) {
  const std::span<const std::uint8_t> whole(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (tls_) {
    co_return co_await tls_->write(std::span(&whole, 1));
  }
  assert(plain_ && "write after the socket was taken");
  auto [ec, n] = co_await asio::async_write(*plain_, asio::buffer(whole.data(), whole.size()), kTuple);
  if (ec) {
    co_return tl::unexpected(io_error(ec));
  }
  co_return Result<void>{};
}

asio::ip::tcp::socket SmtpStream::take_socket() {
  assert(plain_ && "only a plain connection hands over its socket");
  asio::ip::tcp::socket socket = std::move(*plain_);
  // Moving from the socket leaves the optional engaged; the reset is what lets the asserts and
  // `close` see that it is gone.
  plain_.reset();
  return socket;
}

void SmtpStream::close() {
  if (tls_) {
    tls_->close();
  } else if (plain_) {
    boost::system::error_code ignored;
    plain_->close(ignored);
  }
}

asio::awaitable<Result<std::optional<std::string>>> read_line(SmtpStream& stream, LineBuffer& lines) {
  std::array<std::uint8_t, kReadChunk> chunk;
  while (true) {
    auto line = lines.next_line();
    // Leaves on an error or a finished line; only a success without a line goes on to read.
    if (!line || *line) {
      co_return line;
    }
    if (lines.ended()) {
      co_return std::optional<std::string>();
    }
    auto n = co_await stream.read_some(chunk);
    HARBEK_CO_CHECK(n);
    if (*n == 0) {
      co_return lines.rest();
    }
    lines.append(std::string_view(reinterpret_cast<const char*>(chunk.data()), *n));
  }
}

}  // namespace harbek::server::mail
