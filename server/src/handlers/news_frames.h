#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "error.h"
#include "frame/frames_accounts.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// NEWS_GET, in any phase: on the hub the 20 newest items, newest first, at most 20 reads in a burst and one
// a second after; elsewhere ERROR 5.
boost::asio::awaitable<Result<void>> handle_news_get(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::NewsGet& frame);

}  // namespace handlers
}  // namespace harbek::server
