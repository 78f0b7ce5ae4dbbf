#include "http/connection.h"

namespace harbek::server::http {

// Stands in for the control session loop until it joins this tree; the connection ends at once.
boost::asio::awaitable<void> run_session(std::shared_ptr<ServerState>, Stream&, PeerAddress, std::string,
                                         WatchFlag::Watcher) {
  co_return;
}

}  // namespace harbek::server::http
