#include "http/routes.h"

namespace harbek::server::http {

boost::asio::awaitable<Answer> route(std::shared_ptr<ServerState>, const Request&, std::span<const std::uint8_t>,
                                     PeerAddress) {
  co_return Answer{"404 Not Found", std::string(kPlainText), {'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd', '\n'}};
}

}  // namespace harbek::server::http
