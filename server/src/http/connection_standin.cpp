// A stand-in for the HTTP exchange, which is written elsewhere and replaces this file: it holds the
// connection until the peer ends it, so the accept loop links and can be run.
#include <array>

#include "http/connection.h"

namespace harbek::server::http {

boost::asio::awaitable<Result<void>> serve_connection(std::shared_ptr<ServerState>, Stream& stream, PeerAddress,
                                                      WatchFlag::Watcher) {
  std::array<std::uint8_t, 64> scratch;
  for (;;) {
    if (auto ready = co_await stream.wait_readable(); !ready) {
      co_return tl::unexpected(std::move(ready.error()));
    }
    auto read = co_await stream.read_some(scratch);
    if (!read) {
      co_return tl::unexpected(std::move(read.error()));
    }
    if (*read == 0) {
      co_await stream.shutdown();
      co_return Result<void>{};
    }
  }
}

}  // namespace harbek::server::http
