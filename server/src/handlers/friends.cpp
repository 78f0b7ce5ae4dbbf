#include "handlers/friends.h"

#include <utility>
#include <vector>

#include "log.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/database.h"
#include "store/friends.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::handlers {

namespace {

constexpr std::string_view kTarget = "harbek_server::handlers";
constexpr std::uint64_t kPending = 1;

std::uint32_t present_id(const ServerState& state, std::optional<std::uint32_t> user) {
  return user && !state.sessions().of(*user).empty() ? *user : 0;
}

Result<std::optional<std::uint32_t>> user_holding(Store& store, const Key32& key) {
  auto row = HARBEK_TRY(store.users().user_by_ed25519(key));
  return row ? std::optional<std::uint32_t>(row->id) : std::nullopt;
}

// A queued request and the user here who sent it, if any.
struct Waiting {
  FriendDelivery delivery;
  std::optional<std::uint32_t> sender;
};

}  // namespace

boost::asio::awaitable<Result<std::uint32_t>> here_id(ServerState& state, const Key32& key) {
  auto read = [key](Store& store) { return with_context(user_holding(store, key), "looking up a friend's key"); };
  auto user = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(user);
  co_return present_id(state, *user);
}

boost::asio::awaitable<void> friend_here(ServerState& state, const Key32& key, std::uint32_t user, bool present) {
  auto read = [key](Store& store) -> Result<std::vector<std::uint32_t>> {
    auto owners = HARBEK_TRY(store.friends().friend_owners_of(key));
    std::vector<std::uint32_t> users;
    for (const Key32& owner : owners) {
      auto holder = HARBEK_TRY(user_holding(store, owner));
      if (holder) {
        users.push_back(*holder);
      }
    }
    return users;
  };
  auto users = co_await state.db().run(std::move(read));
  if (!users) {
    co_return;
  }
  const core::FriendHere frame{key, user, present};
  for (std::uint32_t friend_user : *users) {
    state.sessions().send_to_user(friend_user, frame);
  }
}

boost::asio::awaitable<Result<void>> friend_on_connect(ServerState& state, const std::shared_ptr<Session>& session) {
  if (!state.config().friends.enabled) {
    co_return Result<void>{};
  }
  struct Who {
    std::optional<std::uint32_t> user;
    std::optional<Key32> key;
    bool proven = false;
  };
  const Who who = session->with([](SessionState& s) {
    return Who{s.user_id, s.ed25519_key, s.ed25519_key && s.proven_ed25519 == s.ed25519_key};
  });
  if (!who.user || !who.key) {
    co_return Result<void>{};
  }
  const Key32 key = *who.key;
  if (!who.proven) {
    log::debug(kTarget, "friend requests wait for a proof of the key",
               {{"session", session->id()}, {"user", *who.user}});
  } else {
    auto take = [key, now = now_ms()](Store& store) -> Result<std::vector<Waiting>> {
      auto deliveries = HARBEK_TRY(store.friends().take_friend_deliveries(key, now));
      std::vector<Waiting> out;
      for (FriendDelivery& delivery : deliveries) {
        auto sender = HARBEK_TRY(user_holding(store, delivery.from_fp));
        out.push_back(Waiting{std::move(delivery), sender});
      }
      return out;
    };
    auto waiting = co_await state.db().run(std::move(take));
    HARBEK_CO_CHECK(waiting, "taking queued friend requests");
    std::vector<std::int64_t> reached;
    for (Waiting& w : *waiting) {
      core::FriendState frame;
      frame.fingerprint = w.delivery.from_fp;
      frame.state = kPending;
      frame.user_id = present_id(state, w.sender);
      frame.note = std::move(w.delivery.payload);
      frame.since = w.delivery.created_at;
      if (session->reply(frame)) {
        reached.push_back(w.delivery.id);
      }
    }
    if (!reached.empty()) {
      auto confirm = [key, reached = std::move(reached)](Store& store) {
        return store.friends().confirm_friend_deliveries(key, reached);
      };
      if (auto confirmed = co_await state.db().run(std::move(confirm)); !confirmed) {
        co_return tl::unexpected(std::move(confirmed.error()).context("confirming queued friend requests"));
      }
    }
  }
  co_await friend_here(state, key, *who.user, true);
  co_return Result<void>{};
}

}  // namespace harbek::server::handlers
