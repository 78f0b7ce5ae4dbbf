/*
 * Logs the session and the opcode number at debug level and returns success without waiting on
 * anything; the session gets no reply.
 */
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

}  // namespace harbek::server::handlers
