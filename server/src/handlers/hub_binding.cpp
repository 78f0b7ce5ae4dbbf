/*
 * Ties a local user to an account on a hub. The hub reads a user's names, keys and badges from its
 * store and signs them into a token; a server that trusts the hub verifies the token, matches it
 * to the session's user and records the binding. A recorded binding is broadcast with the profile
 * and may start one detached profile pull. Begin and end calls on the services mark that pull by
 * user id and have to stay paired.
 */
#include "handlers/hub_binding.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "crypto.h"
#include "global.h"
#include "handlers/profile_sync.h"
#include "handlers/profiles.h"
#include "limits/limits.h"
#include "log.h"
#include "net/https_client.h"
#include "runtime/spawn.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/services.h"
#include "store/accounts.h"
#include "store/backups.h"
#include "store/database.h"
#include "store/moderation.h"
#include "store/profiles.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::handlers {

namespace {

namespace crypto = core::crypto;
namespace global = core::global;
using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";

// The session's user and whether it proved the key it claimed.
struct Holder {
  std::optional<std::uint32_t> user;
  bool proven = false;
};

Holder holder_of(Session& session) {
  return session.with([](SessionState& s) {
    // The first test keeps a session that claimed no key from counting as proven when both fields
    // are empty.
    return Holder{s.user_id, s.ed25519_key && s.proven_ed25519 == s.ed25519_key};
  });
}

// What a token is minted from.
struct Minting {
  UserRecord user;
  std::string username;
  std::vector<BadgeRow> badges;
  std::vector<std::string> hidden_badges;
};

// None with the reason to refuse when the user has no login name, or nothing to say when the user is gone.
struct MintRead {
  std::optional<Minting> minting;
  bool no_username = false;
};

// The login name is read first, since a user without one gets no token whatever else is stored. A
// missing user row gives an empty MintRead with no_username false, which the caller tells apart.
Result<MintRead> read_minting(Store& store, std::uint32_t user) {
  auto username = HARBEK_TRY(store.accounts().account_for_user(user));
  if (!username) {
    return MintRead{std::nullopt, true};
  }
  auto row = HARBEK_TRY(store.users().user_by_id(user));
  if (!row) {
    return MintRead{};
  }
  auto profile = HARBEK_TRY(store.profiles().profile(user));
  auto badges = HARBEK_TRY(store.profiles().badges_for_user(user));
  Minting minting{std::move(*row), std::move(*username), std::move(badges), {}};
  // A user may have no profile row; the hidden list then stays empty and the token is still
  // minted.
  if (profile) {
    minting.hidden_badges = std::move(profile->hidden_badges);
  }
  return MintRead{std::move(minting), false};
}

// The profile is a few short texts; anything much larger is not one.
constexpr std::uint64_t kHubProfileBodyLimit = 64 * 1024;

}  // namespace

// Mints from what the store holds; the frame itself is not read. A session without a user, or
// whose user row is gone, gets no reply, while the other refusals are answered.
boost::asio::awaitable<Result<void>> handle_global_token_get(ServerState& state,
                                                             const std::shared_ptr<Session>& session,
                                                             const core::GlobalTokenGet&) {
  if (!state.config().hub.enabled) {
    session->reply_error(ErrorCode::forbidden, "only the hub can mint a membership token");
    co_return Result<void>{};
  }
  const Holder holder = holder_of(*session);
  if (!holder.user) {
    co_return Result<void>{};
  }
  if (!holder.proven) {
    session->reply_error(ErrorCode::auth_failed,
                         "prove this identity key in IDENT_SET before asking for a membership token");
    co_return Result<void>{};
  }
  auto read = [user = *holder.user](Store& store) {
    return with_context(read_minting(store, user), "reading what a membership token carries");
  };
  auto got = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(got);
  if (got->no_username) {
    session->reply_error(ErrorCode::forbidden, "this user has no username on the hub");
    co_return Result<void>{};
  }
  if (!got->minting) {
    co_return Result<void>{};
  }
  Minting& m = *got->minting;
  const std::uint64_t now = now_ms();
  global::GlobalToken token;
  token.user_id = m.user.id;
  token.username = std::move(m.username);
  token.display_name = m.user.display_name;
  token.ed25519 = m.user.ed25519;
  token.x25519 = m.user.x25519;
  token.issued_at = now;
  // 604800000 ms is 7 days of 86400000 ms. A token issued at 1000 expires at 604801000.
  token.expires_at = now + kHubTokenLifetimeMs;
  // The binding server checks this id against the one in its trust settings, so both must use the
  // hex form of the fingerprint.
  token.hub_id = crypto::to_hex(state.identity().fingerprint);
  for (BadgeRow& badge : m.badges) {
    // Badges outside the built-in set are left out. Hidden ones are still included, and the hidden
    // list travels with them.
    if (core::limits::badge_id::is_builtin(badge.badge_id)) {
      token.badges.push_back(global::GlobalBadge{std::move(badge.badge_id), badge.issued_at});
    }
  }
  token.hidden_badges = std::move(m.hidden_badges);
  // The token must be complete here: a field changed later would not be covered by the signature.
  auto signed_token = token.sign(state.identity().seed);
  if (!signed_token) {
    log::error(kTarget, "could not sign a membership token",
               {{"user", *holder.user}, {"error", signed_token.error().name()}});
    session->reply_error(ErrorCode::invalid, "could not mint a membership token");
    co_return Result<void>{};
  }
  log::debug(kTarget, "minted a membership token", {{"user", *holder.user}, {"expires_at", token.expires_at}});
  session->reply(core::GlobalToken{std::move(*signed_token), token.expires_at});
  co_return Result<void>{};
}

// A server without a trusted hub, the hub itself and a session without a user return silently; a
// failed proof or token check is answered. The frame is taken by value so that its token can be
// moved into the store job.
boost::asio::awaitable<Result<void>> handle_global_bind(ServerState& state, const std::shared_ptr<Session>& session,
                                                        core::GlobalBind frame) {
  auto& token = frame.token;
  const auto trust = state.config().global.trust();
  if (!trust || state.config().hub.enabled) {
    co_return Result<void>{};
  }
  const Holder holder = holder_of(*session);
  if (!holder.user) {
    co_return Result<void>{};
  }
  auto read = [user = *holder.user](Store& store) {
    return with_context(store.users().user_by_id(user), "reading the user of a hub binding");
  };
  auto row = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(row);
  if (!*row) {
    co_return Result<void>{};
  }
  const UserRecord user = std::move(**row);
  if (!holder.proven) {
    session->reply_error(ErrorCode::auth_failed, "prove this identity key in IDENT_SET before binding a hub membership");
    co_return Result<void>{};
  }
  // One time serves the verification, the binding and the audit entry.
  const std::uint64_t now = now_ms();
  auto verified = global::GlobalToken::verify(token, now, trust->hub_pub, trust->hub_id);
  if (!verified) {
    log::warn(kTarget, "refused a membership token", {{"user", user.id}, {"error", verified.error().name()}});
    session->reply_error(ErrorCode::auth_failed, "the hub membership token was refused");
    co_return Result<void>{};
  }
  // A good signature shows that the hub issued the token, not who sent it. The key comparison ties
  // it to this user, so another member's valid token is refused.
  if (verified->ed25519 != user.ed25519) {
    log::warn(kTarget, "refused a membership token for another key", {{"user", user.id}});
    session->reply_error(ErrorCode::auth_failed, "this membership token belongs to another account");
    co_return Result<void>{};
  }

  // False when the user was erased meanwhile: its erasure closes the session, and a binding written now
  // would pass to whoever takes the id.
  auto bind = [judged = user, account = verified->user_id, hub = verified->hub_id, token = std::move(token),
               expires = verified->expires_at, now](Store& store) -> Result<bool> {
    // Compares the whole record read earlier, because the id alone could by now belong to someone
    // else.
    if (!HARBEK_TRY(store.users().still_holds_id(judged), "reading the user of a hub binding")) {
      return false;
    }
    // Inside the job `user` is the numeric id and hides the outer record of that name.
    const std::uint32_t user = judged.id;
    HARBEK_TRY(store.backups().bind_global_account(user, account, hub, token, expires, now), "recording a hub binding");
    const std::string detail = "account " + std::to_string(account) + " on hub " + hub.substr(0, 8);
    HARBEK_TRY(store.moderation().audit(user, "global_bound", detail, now), "recording a hub binding");
    return true;
  };
  auto bound = co_await state.db().run(std::move(bind));
  HARBEK_CO_CHECK(bound);
  if (!*bound) {
    co_return Result<void>{};
  }
  log::info(kTarget, "bound a hub membership", {{"user", user.id}, {"account", verified->user_id}});
  // Goes out before the pull, so the badges do not wait on a request that may take up to 4
  // seconds.
  if (auto shown = co_await broadcast_profile(state, user.id); !shown) {
    co_return shown;
  }

  // On false the binding stands and no pull is started. After true, pull_hub_profile must run,
  // since it makes the matching end_hub_pull call.
  if (!state.services().begin_hub_pull(user.id)) {
    co_return Result<void>{};
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // The detached coroutine can outlive this handler, so it gets a shared pointer to the state and
  // its own copies of the id and key.
  spawn_on_strand(executor, pull_hub_profile(state.shared_from_this(), user.id, user.ed25519), boost::asio::detached);
  co_return Result<void>{};
}

// The caller must already have got true from begin_hub_pull for `user`. Until `apply` is reached
// nothing local has changed, so an earlier failure leaves the profile as it was.
boost::asio::awaitable<void> pull_hub_profile(std::shared_ptr<ServerState> state, std::uint32_t user, Key32 key) {
  // Ends the pull on each way out, early returns and exceptions included. The reference stays good
  // because the `state` parameter is destroyed after the locals.
  struct Release {
    ServerState& state;
    std::uint32_t user;
    ~Release() { state.services().end_hub_pull(user); }
  } release{*state, user};

  const auto base = state->config().global.base_url();
  if (!base) {
    co_return;
  }
  const auto client =
      net::HttpsClient::create(net::ClientOptions{std::chrono::duration_cast<std::chrono::milliseconds>(kHubPullLimit),
                                                  state->services().hub_trust(), kHubProfileBodyLimit});
  if (!client) {
    log::debug(kTarget, "no client for the hub profile pull", {{"error", client.error().message()}});
    co_return;
  }
  net::HttpRequest request;
  request.url = *base + "/api/profile/" + crypto::to_hex(key);
  auto answer = co_await client->send(std::move(request));
  if (!answer) {
    log::debug(kTarget, "the hub did not answer a profile pull", {{"user", user}, {"error", answer.error().message()}});
    co_return;
  }
  const unsigned status = answer->head.status;
  // A redirect such as 302 that reaches this point ends the pull too.
  if (status < 200 || status > 299) {
    log::debug(kTarget, "the hub refused a profile pull", {{"user", user}, {"status", status}});
    co_return;
  }
  // A view into `answer`, which therefore has to outlive the parse.
  const std::string_view body(reinterpret_cast<const char*>(answer->body.data()), answer->body.size());
  auto profile = profile_sync::read_hub_profile(body);
  if (!profile) {
    log::debug(kTarget, "the hub profile pull was not JSON", {{"user", user}, {"error", profile.error()}});
    co_return;
  }
  // Readable JSON without a usable profile is no failure, so nothing is logged or changed.
  if (!*profile) {
    co_return;
  }
  auto applied = co_await profile_sync::apply(*state, user, key, std::move((*profile)->display_name),
                                              std::move((*profile)->voice));
  if (!applied) {
    log::warn(kTarget, "the hub profile could not be stored", {{"user", user}, {"error", applied.error().message()}});
  }
}

}  // namespace harbek::server::handlers
