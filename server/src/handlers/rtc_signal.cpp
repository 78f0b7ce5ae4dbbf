#include "handlers/rtc_signal.h"

#include <limits>
#include <optional>
#include <utility>

#include "handlers/checks.h"
#include "session/session.h"
#include "state/blocks.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/database.h"
#include "store/rows.h"
#include "store/users.h"

namespace harbek::server::handlers {

boost::asio::awaitable<Result<void>> handle_rtc(ServerState& state, const std::shared_ptr<Session>& session,
                                                core::RtcSignal frame) {
  auto& to = frame.to;
  auto& kind = frame.kind;
  auto& payload = frame.payload;
  Session& caller = *session;
  const auto [from, from_key] = caller.with([](const SessionState& s) { return std::pair(s.user_id, s.ed25519_key); });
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
  // Between two people one of whom blocked the other nothing is relayed, and the sender hears what it
  // would of someone not connected. Only the sessions of the holder read go: a newcomer that took the id
  // in the wait was judged by nobody.
  const Key32& holder = (*found)->ed25519;
  const bool blocked = from_key && state.voice().blocks().between(*from_key, holder);
  if (blocked ||
      state.sessions().send_to_user(target, core::RtcSignalOut{*from, kind, std::move(payload)}, holder) == 0) {
    not_found(caller, "connected user", to);
  }
  co_return Result<void>{};
}

}  // namespace harbek::server::handlers
