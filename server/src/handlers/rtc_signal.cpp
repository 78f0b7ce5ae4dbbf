#include "handlers/rtc_signal.h"

#include <limits>
#include <optional>

#include "handlers/checks.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/database.h"
#include "store/users.h"

namespace harbek::server::handlers {

boost::asio::awaitable<Result<void>> handle_rtc(ServerState& state, const std::shared_ptr<Session>& session,
                                                core::RtcSignal frame) {
  auto& to = frame.to;
  auto& kind = frame.kind;
  auto& payload = frame.payload;
  Session& caller = *session;
  const std::optional<std::uint32_t> from = caller.user_id();
  if (!from) {
    co_return Result<void>{};
  }
  // An id wider than 32 bits names nobody.
  if (to > std::numeric_limits<std::uint32_t>::max()) {
    not_found(caller, "user", to);
    co_return Result<void>{};
  }
  const auto target = static_cast<std::uint32_t>(to);
  auto read_user = [target](Store& store) { return store.users().user_by_id(target); };
  auto found = co_await state.db().run(std::move(read_user));
  HARBEK_CO_CHECK(found);
  if (!*found) {
    not_found(caller, "user", to);
    co_return Result<void>{};
  }
  if (state.sessions().send_to_user(target, core::RtcSignalOut{*from, kind, std::move(payload)}) == 0) {
    not_found(caller, "connected user", to);
  }
  co_return Result<void>{};
}

}  // namespace harbek::server::handlers
