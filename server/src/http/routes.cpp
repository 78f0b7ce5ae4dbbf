/*
 * Hands a POST for the one path served here to `dm_relay`; all else gets a plain-text 404.
 */
#include "http/routes.h"

#include "http/relay_dm.h"

namespace harbek::server::http {

boost::asio::awaitable<Answer> route(std::shared_ptr<ServerState> state, const Request& request,
                                     std::span<const std::uint8_t> body, PeerAddress) {
  if (request.path() == "/api/relay/dm" && equals_ignoring_ascii_case(request.method, "POST")) {
    co_return co_await dm_relay(std::move(state), body);
  }
  // A GET on the relay path ends here too: 404, not 405.
  co_return Answer{"404 Not Found", std::string(kPlainText), {'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd', '\n'}};
}

}  // namespace harbek::server::http
