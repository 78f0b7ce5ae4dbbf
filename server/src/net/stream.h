#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.h"

namespace harbek::server::http {

// One accepted control connection's bytes, over TLS or plain TCP. The head reader, the response writers
// and the WebSocket session all speak to this, so each is written once for both transports.
//
// Every operation honours the awaiting coroutine's cancellation, so a caller bounds any of them in time by
// racing it against a timer.
class Stream {
 public:
  virtual ~Stream() = default;

  virtual boost::asio::any_io_executor executor() = 0;

  // Reads at least one byte into `into`; 0 means the peer ended the stream. A TLS peer that closes
  // without its close notification reads as an end of stream too.
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;

  // Waits until a read would find bytes (or the end of the stream) without holding a buffer meanwhile:
  // an idle connection then costs no read buffer.
  virtual boost::asio::awaitable<Result<void>> wait_readable() = 0;

  // Calls `ready` once, on any thread, when a read would find bytes or the end of the stream (true) or
  // the wait failed (false). Unlike `wait_readable` it holds no coroutine while it waits.
  virtual void when_readable(std::function<void(bool)> ready) = 0;

  // Makes the operation in flight, and every later one, fail soon. Safe from any thread while the stream
  // lives: it bounds a read or a write that a client stalls.
  virtual void interrupt() = 0;

  // Writes every byte of every part, in order, as one gathered write where the transport allows.
  virtual boost::asio::awaitable<Result<void>> write(std::span<const std::span<const std::uint8_t>> parts) = 0;

  // Ends the connection in order: TLS sends its close notification first. Bounded in time; a failure is
  // ignored since the connection is over either way.
  virtual boost::asio::awaitable<void> shutdown() = 0;

  // Closes at once; pending operations end with an error.
  virtual void close() = 0;
};

}  // namespace harbek::server::http
