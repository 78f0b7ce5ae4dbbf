// Stands in for the accept loop until it lands: holds the listener open, so connections queue in its
// backlog, and closes it once the shutdown flag is raised.
#include "http/listener.h"

#include "state/wakeup.h"

namespace harbek::server::http {

boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<ServerState> state,
                                         tls::ServerConfig tls, WatchFlag::Watcher shutdown, std::size_t limit) {
  (void)state;
  (void)tls;
  (void)limit;
  co_await wait_until_raised(shutdown);
  boost::system::error_code ignored;
  listener.close(ignored);
}

}  // namespace harbek::server::http
