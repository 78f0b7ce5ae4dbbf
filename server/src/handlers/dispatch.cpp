#include "handlers/dispatch.h"

namespace harbek::server {

// Until the frame handlers exist every admitted frame is accepted and answered with nothing.
boost::asio::awaitable<Result<void>> dispatch(ServerState&, const std::shared_ptr<Session>&, core::Frame) {
  co_return Result<void>{};
}

}  // namespace harbek::server
