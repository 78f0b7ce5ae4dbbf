/*
 * Cuts free text to the length a detail may have and appends single audit rows through a database
 * job, stamped with the time the job runs rather than the time the handler asked.
 */
#include "handlers/audit.h"

#include <utility>

#include "limits/limits.h"
#include "state/server_state.h"
#include "store/database.h"
#include "store/moderation.h"
#include "store/store.h"
#include "utf8.h"

namespace harbek::server::handlers {

std::string fit_detail(std::string_view text) {
  return std::string(core::utf8::prefix_within(text, core::limits::max_detail));
}

boost::asio::awaitable<Result<void>> write_audit(ServerState& state, std::uint32_t actor, std::string action,
                                                 std::string detail) {
  // The job owns its strings, so nothing in it refers back to the caller while the coroutine
  // waits.
  auto write = [actor, action = std::move(action), detail = fit_detail(detail)](Store& store) {
    return store.moderation().audit(actor, action, detail, now_ms());
  };
  co_return co_await state.db().run(std::move(write));
}

}  // namespace harbek::server::handlers
