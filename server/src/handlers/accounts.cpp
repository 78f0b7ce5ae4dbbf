/*
 * Answers the requests by which a session creates, renames, looks up, checks or deletes a login
 * name. Each handler first turns down what it can without the store, then passes lambdas to
 * `state.db()` and replies once their results are back. A refusal is sent to the client and the
 * handler still returns `ok()`; an error result is kept for failures of the store and of the steps
 * built on it. What was read before a `co_await` may be out of date after it, so the steps that
 * write or delete check the user's key again inside the store job. Lookups by name and
 * availability checks pass one shared limit first.
 */
#include "handlers/accounts.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "handlers/audit.h"
#include "handlers/checks.h"
#include "handlers/tiers.h"
#include "limits/limits.h"
#include "log.h"
#include "net/request.h"
#include "people/accounts.h"
#include "session/session.h"
#include "state/abuse.h"
#include "state/presence.h"
#include "state/server_state.h"
#include "store/accounts.h"
#include "store/database.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;
namespace role = core::limits::role;

constexpr std::string_view kTarget = "harbek_server::handlers";
constexpr auto kNoSuchAccount = static_cast<ErrorCode>(19);
constexpr auto kUsernameTaken = static_cast<ErrorCode>(20);
// This number and the next only go into the texts sent to the client. The counting is done by the
// session's bucket and by `state.abuse()`, so a change here alone changes what a refused client is
// told, not when it is refused.
constexpr int kLookupsPerMinute = 10;
constexpr int kNewAccountsPerHour = 10;

std::string peer_text_of(const Session& session) { return http::peer_text(session.peer()); }

// `why` goes to the log alone. The client gets the same text for either limit, so it cannot tell
// whether its connection or its address ran out.
void refuse_lookup(Session& session, std::string_view why) {
  log::info(kTarget, why, {{"session", session.id()}, {"peer", peer_text_of(session)}});
  session.reply_error(ErrorCode::rate_limited,
                      "account lookups are limited to " + std::to_string(kLookupsPerMinute) + " per minute");
}

// What ACCOUNT_PUT found once the account was written: the tier before and the one written with it.
struct AccountWritten {
  // Set when the user's row is missing or carries another key. Nothing was written then, and the
  // two tiers below are only their defaults.
  bool gone = false;
  // A taken name travels as a value and not as an error, so the handler can answer the client
  // instead of failing the request.
  bool taken = false;
  // When this equals `target`, no tier was written, and the handler skips settling and auditing
  // one.
  std::uint64_t tier = role::guest;
  std::uint64_t target = role::guest;
};

}  // namespace

// The connection's bucket is asked first, so a connection that has used up its own allowance does
// not reach the address's count. The other way round the token is spent: a lookup refused for its
// address has already taken one from the connection.
bool account_lookup_allowed(ServerState& state, Session& session) {
  const MonoTime now = session.clock().now();
  const bool allowed = session.with([&](SessionState& s) { return s.buckets.account_lookup_bucket.try_take(1, now); });
  if (!allowed) {
    refuse_lookup(session, "refused an account lookup: the connection is at its per minute limit");
    return false;
  }
  if (!state.abuse().admit_account_lookup(session.peer().ip)) {
    refuse_lookup(session, "refused an account lookup: this address is at its per minute limit");
    return false;
  }
  return true;
}

// Fills in only the name and the hold; the salt and the sealed identity stay at their defaults,
// since the lookup by name is what hands those out.
Result<core::AccountInfo> owner_account_info(Store& store, std::uint32_t user, std::optional<std::string> username,
                                             std::uint64_t now_ms) {
  auto hold = HARBEK_TRY(store.accounts().username_hold_for_user(user, now_ms), "reading the user's name hold");
  core::AccountInfo info;
  info.username = std::move(username);
  if (hold) {
    info.held_username = std::move(hold->username_key);
    // The times are unsigned, so a release already past must give 0 instead of wrapping to a huge
    // number. With a release at 90000 and now at 60000 the client sees 30000; with now at 95000 it
    // sees 0.
    info.hold_remaining_ms = hold->release_at > now_ms ? hold->release_at - now_ms : 0;
  }
  return info;
}

// Works in stages: checks of the frame alone, the address's limit on new accounts, a tier plan,
// then one transaction that decides and writes both account and tier. Audit, presence and the
// reply come after the transaction, so they tell of what was stored.
boost::asio::awaitable<Result<void>> handle_account_put(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::AccountPut& frame) {
  namespace account = core::limits::account;
  const auto user = session->user_id();
  if (!user) {
    co_return ok();
  }
  // Everything below uses the folded name, in the checks, the store, the audit and the reply. The
  // configured superadmin name is folded the same way before the two are compared.
  std::string name = accounts::fold_username(frame.username);
  if (!accounts::valid_username(name)) {
    session->reply_error(ErrorCode::invalid, "a username is 3 to " + std::to_string(account::max_username) +
                                                 " characters of a-z, 0-9, _ or .");
    co_return ok();
  }
  if (accounts::reserved_username(name)) {
    session->reply_error(ErrorCode::invalid, "that username is reserved on this server");
    co_return ok();
  }
  if (frame.salt.empty() || frame.salt.size() > account::max_salt) {
    session->reply_error(ErrorCode::invalid, "the salt must be 1 to " + std::to_string(account::max_salt) + " bytes");
    co_return ok();
  }
  if (frame.wrapped.empty() || frame.wrapped.size() > account::max_wrapped) {
    session->reply_error(ErrorCode::invalid,
                         "the sealed identity must be 1 to " + std::to_string(account::max_wrapped) + " bytes");
    co_return ok();
  }
  // One reading of the clock serves both the write and the hold time in the final reply.
  const std::uint64_t now = now_ms();
  const std::string superadmin_name = accounts::fold_username(state.config().roles.superadmin);
  // This early read serves the new account limit and the wording of the audit. The transaction
  // reads the account again for its own decision, because this answer may be old by then.
  auto read_before = [user = *user](Store& store) -> Result<std::optional<std::string>> {
    auto username = HARBEK_TRY(store.accounts().account_for_user(user), "reading the user's account");
    return username;
  };
  auto before = co_await state.db().run(std::move(read_before));
  HARBEK_CO_CHECK(before);
  // The limit is asked only when the user has no account yet, so a rename or a new salt does not
  // use up the address's allowance.
  if (!*before && !state.abuse().admit_new_account(session->peer().ip)) {
    log::info(kTarget, "refused a new account: the address is at its limit",
              {{"session", session->id()}, {"ip", session->peer().ip}});
    session->reply_error(ErrorCode::rate_limited, "too many new accounts from this address; the limit is " +
                                                      std::to_string(kNewAccountsPerHour) + " an hour");
    co_return ok();
  }
  // What a tier change is measured against; the tier itself is decided in the step that writes it.
  const auto judged = session->with([](SessionState& s) { return s.ed25519_key; });
  // The guest tier passed here is not what the transaction writes: it puts the tier it decides on
  // into its own copy of the plan.
  auto plan = co_await prepare_tier(state, *user, role::guest, judged);
  HARBEK_CO_CHECK(plan);
  if (!*plan) {
    // The session's user is gone, and its erasure closes the session: nothing is written under the id.
    co_return ok();
  }
  // An empty configured name matches no one; that case turns on the first owner rule in the
  // transaction instead.
  const bool named_superadmin = !superadmin_name.empty() && superadmin_name == name;
  auto write = [plan = **plan, name, salt = frame.salt, wrapped = frame.wrapped, now, named_superadmin,
                first_owner_named = superadmin_name.empty()](Store& store) -> Result<AccountWritten> {
    // The user may have been erased while the handler waited, and its id given to someone else.
    // The key tells the planned user from a newcomer with the same id.
    auto holder = HARBEK_TRY(store.users().user_by_id(plan.user), "reading the user of an account");
    if (!holder || holder->ed25519 != plan.key) {
      return AccountWritten{.gone = true};
    }
    // Must be read before `put_account`, since afterwards the user has an account and would no
    // longer look like a first owner.
    auto had = HARBEK_TRY(store.accounts().account_for_user(plan.user), "reading the user's account");
    auto put = store.accounts().put_account(plan.user, name, salt, wrapped, now);
    if (!put) {
      if (std::holds_alternative<UsernameTaken>(put.error())) {
        return AccountWritten{.taken = true};
      }
      return tl::unexpected(std::get<Error>(std::move(put.error())).context("storing an account"));
    }
    // Read in the step that writes the tier, so two first accounts at once cannot both find no superadmin.
    bool first_owner = false;
    // Applies only when no superadmin name is configured and this is the user's first account, so
    // a rename cannot promote anyone this way.
    if (first_owner_named && !had) {
      first_owner = !HARBEK_TRY(store.users().has_superadmin(), "looking for a superadmin");
    }
    // Having an account makes a member of anyone below admin. A guest comes out as member, an
    // admin keeps its tier, and the configured name gives superadmin whatever the tier was.
    AccountWritten out{.tier = holder->role, .target = role::member};
    if (first_owner || named_superadmin) {
      out.target = role::superadmin;
    } else if (holder->role >= role::admin) {
      out.target = holder->role;
    }
    if (out.target != out.tier) {
      // Captures are const in a lambda that is not `mutable`, so the decided tier is set on a
      // copy.
      TierPlan tier = plan;
      tier.tier = out.target;
      HARBEK_TRY(write_tier(store, tier, TierGuard::none));
    }
    return out;
  };
  auto written = co_await state.db().transaction(std::move(write));
  HARBEK_CO_CHECK(written);
  if (written->gone) {
    co_return ok();
  }
  if (written->taken) {
    log::info(kTarget, "refused an account: the name is taken",
              {{"session", session->id()}, {"user", *user}, {"username", name}});
    session->reply_error(kUsernameTaken, "that username is already taken on this server");
    co_return ok();
  }
  const std::uint64_t current = written->tier;
  const std::uint64_t target = written->target;
  const std::string tier_name(role::name(target));
  if (target != current) {
    auto settled = co_await settle_tier(state, std::move(**plan), streaming::end_share);
    HARBEK_CO_CHECK(settled);
    auto audited =
        co_await write_audit(state, *user, "role_set", "user " + std::to_string(*user) + " is now " + tier_name);
    HARBEK_CO_CHECK(audited);
  }
  // Writing the same name again, for instance with a new salt, is no rename. Going from "fox" to
  // "owl" is audited as "renamed username fox to owl, role member"; "fox" to "fox" as "username
  // fox, role member".
  const bool renamed = *before && **before != name;
  const std::string detail = renamed ? "renamed username " + **before + " to " + name + ", role " + tier_name
                                     : "username " + name + ", role " + tier_name;
  auto audited = co_await write_audit(state, *user, "account", detail);
  HARBEK_CO_CHECK(audited);
  log::info(kTarget, "account written",
            {{"session", session->id()}, {"user", *user}, {"username", name}, {"role", tier_name}});
  co_await presence::account_arrived(state, *user);
  // The hold is read after the write, so the reply shows it as it stands beside the new name.
  auto info_of = [user = *user, name, now](Store& store) { return owner_account_info(store, user, name, now); };
  auto info = co_await state.db().run(std::move(info_of));
  HARBEK_CO_CHECK(info);
  session->reply(*info);
  co_return ok();
}

// The two forms of the frame have different gates. Asking for one's own state needs a signed-in
// session and takes nothing from the limits; asking by name works without a user and is limited.
boost::asio::awaitable<Result<void>> handle_account_get(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::AccountGet& frame) {
  if (!frame.username) {
    // The caller's own account state, never limited.
    if (!require_auth(*session)) {
      co_return ok();
    }
    const auto user = session->user_id();
    if (!user) {
      co_return ok();
    }
    // Having no account is no error here: the reply then has no name, though it may still show a
    // hold.
    auto own = [user = *user, now = now_ms()](Store& store) -> Result<core::AccountInfo> {
      auto username = HARBEK_TRY(store.accounts().account_for_user(user), "reading the user's account");
      return owner_account_info(store, user, std::move(username), now);
    };
    auto info = co_await state.db().run(std::move(own));
    HARBEK_CO_CHECK(info);
    session->reply(*info);
    co_return ok();
  }
  if (!account_lookup_allowed(state, *session)) {
    co_return ok();
  }
  std::string name = accounts::fold_username(*frame.username);
  // The login is recorded in the same store job and only for a name that was found. If recording
  // fails the whole request fails, before the client gets the sealed identity or passes the gate.
  auto look_up = [name, now = now_ms()](Store& store) -> Result<std::optional<AccountLogin>> {
    auto login = HARBEK_TRY(store.accounts().account_by_username(name), "looking an account up");
    if (login) {
      HARBEK_TRY(store.accounts().account_login_seen(login->user_id, now), "recording an account's login");
    }
    return login;
  };
  auto login = co_await state.db().run(std::move(look_up));
  HARBEK_CO_CHECK(login);
  if (!*login) {
    log::debug(kTarget, "account lookup found no name", {{"session", session->id()}, {"peer", peer_text_of(*session)}});
    session->reply_error(kNoSuchAccount, "no account with that name on this server");
    co_return ok();
  }
  const std::uint32_t owner = (*login)->user_id;
  // A client that can open an account's sealed identity may join as a join password would let it.
  session->with([](SessionState& s) { s.joined = true; });
  core::AccountInfo info;
  info.username = name;
  info.salt = std::move((*login)->salt);
  info.wrapped = std::move((*login)->wrapped);
  session->reply(info);
  log::info(kTarget, "account lookup satisfied the join gate",
            {{"session", session->id()}, {"peer", peer_text_of(*session)}, {"user", owner}, {"username", name}});
  co_return ok();
}

// Takes from the same two limits as a lookup by name, so probing for names and fetching accounts
// share one allowance.
boost::asio::awaitable<Result<void>> handle_account_available(ServerState& state,
                                                              const std::shared_ptr<Session>& session,
                                                              const core::AccountAvailable& frame) {
  if (!account_lookup_allowed(state, *session)) {
    co_return ok();
  }
  std::string name = accounts::fold_username(frame.username);
  const auto caller = session->user_id();
  const bool reserved = accounts::reserved_username(name);
  auto read = [name, caller, reserved, now = now_ms()](Store& store) -> Result<bool> {
    auto hold = HARBEK_TRY(store.accounts().username_hold(name, now), "reading a name hold");
    // A hold blocks everyone but its own user. `caller` is empty for a session without a user, and
    // an empty optional equals no id, so such a session finds each held name unavailable.
    if (hold && hold->user_id != caller) {
      return false;
    }
    // Being the holder does not help with a reserved name, which `handle_account_put` would refuse
    // too.
    if (reserved) {
      return false;
    }
    auto taken = HARBEK_TRY(store.accounts().account_name_taken(name), "looking for a name's account");
    return !taken;
  };
  auto available = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(available);
  core::AccountAvailability answer;
  answer.username = std::move(name);
  answer.available = *available;
  session->reply(answer);
  co_return ok();
}

// Deleting when no account exists is not refused: it runs through the same steps and is audited as
// "nothing was stored".
boost::asio::awaitable<Result<void>> handle_account_delete(ServerState& state,
                                                           const std::shared_ptr<Session>& session,
                                                           const core::AccountDelete&) {
  const auto user = session->user_id();
  if (!user) {
    co_return ok();
  }
  // The name is read before the deletion because the audit and the log still need it afterwards.
  auto read = [user = *user](Store& store) {
    return with_context(store.accounts().account_for_user(user), "reading the user's account");
  };
  auto username = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(username);
  // Presence reads the account it forgets, so it is told first.
  co_await presence::account_removed(state, *user);
  // An erasure in the wait gives the id to a newcomer, whose account is not this session's to delete.
  const auto key = session->with([](const SessionState& s) { return s.ed25519_key; });
  // The check of the key and the deletion share one store job, so the id is checked in the job
  // that uses it, after the last wait.
  auto remove = [user = *user, key](Store& store) -> Result<bool> {
    if (!HARBEK_TRY(still_holds_id(store, user, key))) {
      return false;
    }
    HARBEK_TRY(store.accounts().delete_account(user), "deleting an account");
    return true;
  };
  auto removed = co_await state.db().run(std::move(remove));
  HARBEK_CO_CHECK(removed);
  if (!*removed) {
    // Its erasure closes the session.
    co_return ok();
  }
  const std::string detail = *username ? "removed the login name " + **username : std::string("nothing was stored");
  auto audited = co_await write_audit(state, *user, "account", detail);
  HARBEK_CO_CHECK(audited);
  log::info(kTarget, "account deleted, keys untouched",
            {{"session", session->id()}, {"user", *user}, {"username", username->value_or("")}});
  // No name is passed, as the account is gone, but the reply can still show a name held for the
  // user.
  auto info_of = [user = *user, now = now_ms()](Store& store) {
    return owner_account_info(store, user, std::nullopt, now);
  };
  auto info = co_await state.db().run(std::move(info_of));
  HARBEK_CO_CHECK(info);
  session->reply(*info);
  co_return ok();
}

}  // namespace harbek::server::handlers
