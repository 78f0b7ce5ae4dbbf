/*
 * Serves reads and writes of one account's sync blob on a hub, guarded by a version number. Both
 * handlers first pass sync_admitted, which yields the user id or answers the client itself, and
 * then do their storage work in jobs given to the database. A write names the version it was based
 * on: if it is stored, the writer gets the new version and the user's other sessions get the new
 * blob; if it is stale, the writer gets the stored copy back, marked as a conflict.
 */
#include "handlers/account_sync.h"

#include <string>
#include <utility>

#include "handlers/checks.h"
#include "log.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/accounts.h"
#include "store/backups.h"
#include "store/database.h"
#include "store/store.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::account_sync";
constexpr auto kNoHubAccount = static_cast<ErrorCode>(19);
constexpr int kSyncWritesPerMinute = 30;

}  // namespace

// Has three outcomes: an error when the database read fails, an empty optional when the client has
// already been sent a refusal, and the user id when the request may go on. Callers must test for
// the empty case and end without a second reply.
boost::asio::awaitable<Result<std::optional<std::uint32_t>>> sync_admitted(ServerState& state, Session& session,
                                                                           std::string_view verb) {
  using Admitted = std::optional<std::uint32_t>;
  if (!state.config().hub.enabled) {
    session.reply_error(ErrorCode::forbidden, "only the hub can " + std::string(verb) + " an account sync");
    co_return Admitted();
  }
  const auto user = session.user_id();
  if (!user) {
    session.reply_error(ErrorCode::auth_required, "an account sync needs a signed in session");
    co_return Admitted();
  }
  // The job captures its own copy of the id, so it does not depend on the session's state while it
  // runs.
  auto read = [user = *user](Store& store) {
    return with_context(store.accounts().account_for_user(user), "reading the account of a sync");
  };
  auto account = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(account);
  if (!*account) {
    session.reply_error(kNoHubAccount, "this identity has no account on this hub");
    co_return Admitted();
  }
  co_return Admitted(*user);
}

boost::asio::awaitable<Result<void>> handle_sync_get(ServerState& state, const std::shared_ptr<Session>& session,
                                                     const core::SyncGet&) {
  auto user = co_await sync_admitted(state, *session, "read");
  HARBEK_CO_CHECK(user);
  if (!*user) {
    co_return ok();
  }
  auto read = [user = **user](Store& store) {
    return with_context(store.backups().account_sync(user), "reading an account sync");
  };
  auto row = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(row);
  // With no stored row the answer keeps its default fields and is still sent, so a first-time
  // reader gets a reply rather than an error.
  core::SyncState answer;
  if (*row) {
    answer.version = (*row)->version;
    answer.blob = std::move((*row)->blob);
  }
  session->reply(answer);
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_sync_put(ServerState& state, const std::shared_ptr<Session>& session,
                                                     core::SyncPut frame) {
  auto user = co_await sync_admitted(state, *session, "write");
  HARBEK_CO_CHECK(user);
  if (!*user) {
    co_return ok();
  }
  const MonoTime now_mono = session->clock().now();
  // The token is taken before the blob is looked at, so an empty write counts against the limit
  // too. The bucket belongs to the session, so each connection has its own allowance.
  if (!session->with([&](SessionState& s) { return s.buckets.sync_write_bucket.try_take(1, now_mono); })) {
    log::info(kTarget, "refused an account sync write: the connection is at its per minute limit",
              {{"session", session->id()}});
    session->reply_error(ErrorCode::rate_limited, "account sync writes are limited to " +
                                                      std::to_string(kSyncWritesPerMinute) + " per minute");
    co_return ok();
  }
  if (frame.blob.empty()) {
    session->reply_error(ErrorCode::invalid, "the sync blob is empty");
    co_return ok();
  }
  struct Outcome {
    // The user judged by the session no longer holds the id: nothing was written.
    bool gone = false;
    SyncWrite write;
    // The stored copy, when the write was stale.
    std::optional<AccountSyncRow> stored;
  };
  // Read before the wait for the database, so the job can compare the identity that sent the frame
  // with the one holding the id when the job runs.
  const auto key = session->with([](const SessionState& s) { return s.ed25519_key; });
  // The blob is copied into the job, not moved, because frame.blob is needed again for the push to
  // the other sessions.
  auto put = [user = **user, key, base = frame.base_version, blob = frame.blob,
              now = now_ms()](Store& store) -> Result<Outcome> {
    // An erasure in the wait gives the id to a newcomer, who is not to get the old holder's blob.
    if (!HARBEK_TRY(still_holds_id(store, user, key))) {
      return Outcome{.gone = true};
    }
    auto write = HARBEK_TRY(store.backups().put_account_sync(user, base, blob, now), "writing an account sync");
    if (write.stored) {
      return Outcome{.write = write};
    }
    auto row = HARBEK_TRY(store.backups().account_sync(user), "reading an account sync after a conflict");
    // The fallback to an empty row means stored is set whenever the write was refused, which the
    // conflict reply relies on when it dereferences it.
    return Outcome{.write = write, .stored = row.value_or(AccountSyncRow{})};
  };
  auto outcome = co_await state.db().run(std::move(put));
  HARBEK_CO_CHECK(outcome);
  if (outcome->gone) {
    // Its erasure closes the session.
    co_return ok();
  }
  // A conflict is a normal reply, not an error: it carries the stored version and blob, so the
  // client can merge and write again from that version. Nothing is pushed to other sessions.
  if (!outcome->write.stored) {
    core::SyncState conflict;
    conflict.version = outcome->stored->version;
    conflict.blob = std::move(outcome->stored->blob);
    conflict.conflict = true;
    session->reply(conflict);
    co_return ok();
  }
  // The writer already has the blob, so its reply carries the new version alone.
  core::SyncState written;
  written.version = outcome->write.version;
  session->reply(written);
  core::SyncState pushed;
  pushed.version = outcome->write.version;
  pushed.blob = std::move(frame.blob);
  const core::Frame push(std::move(pushed));
  // One frame is built and sent to each of the user's other sessions; the writer is skipped
  // because it was answered above.
  for (const auto& other : state.sessions().of(**user)) {
    if (other != session) {
      other->send(push);
    }
  }
  co_return ok();
}

}  // namespace harbek::server::handlers
