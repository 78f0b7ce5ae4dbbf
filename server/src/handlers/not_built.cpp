#include "handlers/not_built.h"

#include <cstdint>

#include "log.h"
#include "session/session.h"

namespace harbek::server::handlers {

boost::asio::awaitable<Result<void>> not_built(const std::shared_ptr<Session>& session, core::Opcode opcode) {
  log::debug("harbek_server::handlers", "no handler for this frame yet",
             {{"session", session->id()}, {"opcode", static_cast<std::uint64_t>(opcode.number())}});
  co_return Result<void>{};
}

void end_share_not_built(std::uint64_t channel, std::uint32_t user) {
  log::debug("harbek_server::handlers", "no screen share to end yet", {{"channel", channel}, {"user", user}});
}

}  // namespace harbek::server::handlers
