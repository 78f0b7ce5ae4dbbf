/*
 * Carries a connection over plain TCP by putting an asio socket behind the `Stream` interface,
 * with I/O errors returned as `Result` values. Reads, writes and coroutine waits use the socket
 * directly, while closing, interrupting and callback waits go through a guard whose mutex keeps
 * them apart across threads. `make_tcp_stream` takes over the socket and hands out the finished
 * stream.
 */
#include "net/tcp_stream.h"

#include "net/socket_guard.h"

#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error io_error(const boost::system::error_code& ec) { return Error(ec.message()); }

class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)), guard_(socket_) {}

  asio::any_io_executor executor() override { return socket_.get_executor(); }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), kTuple);
    // A reset counts as the end of the stream, so callers handle an abrupt disconnect like an
    // orderly one. `into` must not be empty: a read into no space also completes with 0 and would
    // pass for the end.
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      co_return std::size_t{0};
    }
    if (ec) {
      co_return tl::unexpected(io_error(ec));
    }
    co_return n;
  }

  asio::awaitable<Result<void>> wait_readable() override {
    auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
    if (ec) {
      co_return tl::unexpected(io_error(ec));
    }
    co_return Result<void>{};
  }

  void when_readable(std::function<void(bool)> ready) override { guard_.when_readable(std::move(ready)); }

  void interrupt() override { guard_.interrupt(); }

  asio::awaitable<Result<void>> write(std::span<const std::span<const std::uint8_t>> parts) override {
    // Few parts are the rule (a frame head and its payload). A fan-out burst brings hundreds of small
    // ones: copied together they leave in one send, where the kernel would take them a few dozen at a time.
    constexpr std::size_t kInline = 16;
    // Past this size nothing is copied: 17 parts of 100 bytes are joined into one buffer of 1,700,
    // while 17 parts of 100,000 bytes exceed 1,048,576 in total and are sent from where they lie.
    constexpr std::size_t kJoinedLimit = 1024 * 1024;
    std::array<asio::const_buffer, kInline> inline_buffers;
    std::vector<std::uint8_t> joined;
    std::vector<asio::const_buffer> many;
    std::span<const asio::const_buffer> buffers;
    std::size_t total = 0;
    for (const auto& part : parts) {
      total += part.size();
    }
    if (parts.size() <= kInline) {
      for (std::size_t i = 0; i < parts.size(); ++i) {
        inline_buffers[i] = asio::buffer(parts[i].data(), parts[i].size());
      }
      buffers = {inline_buffers.data(), parts.size()};
    } else if (total <= kJoinedLimit) {
      joined.reserve(total);
      for (const auto& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
      }
      inline_buffers[0] = asio::buffer(joined);
      buffers = {inline_buffers.data(), 1};
    } else {
      many.reserve(parts.size());
      for (const auto& part : parts) {
        many.emplace_back(part.data(), part.size());
      }
      buffers = many;
    }
    // The buffers only point at memory. The locals above live in this coroutine's frame until the
    // write ends, but the caller has to keep the parts alive that long.
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
    if (ec) {
      co_return tl::unexpected(io_error(ec));
    }
    co_return Result<void>{};
  }

  asio::awaitable<void> shutdown() override {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    guard_.close();
    co_return;
  }

  void close() override { guard_.close(); }

 private:
  asio::ip::tcp::socket socket_;
  // Declared after the socket it refers to, so it is destroyed first and detaches while the socket
  // still exists.
  SocketGuard guard_;
};

}  // namespace

std::unique_ptr<Stream> make_tcp_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace harbek::server::http
