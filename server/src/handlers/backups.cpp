/*
 * Stores, returns and deletes a member's encrypted blob through database jobs keyed by the
 * session's own user id, so no request can name another member's backup. A put or a delete writes
 * its audit row in the same job as the change, while a get leaves no row. A session without a user
 * gets no answer, and a store failure goes up to the caller as the error Result.
 */
#include "handlers/backups.h"

#include <string>
#include <utility>

#include "log.h"
#include "session/session.h"
#include "state/server_state.h"
#include "store/backups.h"
#include "store/database.h"
#include "store/moderation.h"
#include "store/store.h"

namespace harbek::server::handlers {

namespace {

constexpr std::string_view kTarget = "harbek_server::handlers";

}  // namespace

boost::asio::awaitable<Result<void>> handle_ident_backup_put(ServerState& state,
                                                             const std::shared_ptr<Session>& session,
                                                             core::IdentBackupPut frame) {
  auto& blob = frame.blob;
  const auto user = session->user_id();
  if (!user) {
    co_return Result<void>{};
  }
  if (blob.empty()) {
    session->reply_error(core::ErrorCode::invalid, "the identity backup blob is empty");
    co_return Result<void>{};
  }
  // A blob of exactly 65536 bytes is taken; 65537 is refused.
  if (blob.size() > kMaxIdentityBackup) {
    session->reply_error(core::ErrorCode::invalid, "the identity backup is " + std::to_string(blob.size()) +
                                                       " bytes; the documented limit is " +
                                                       std::to_string(kMaxIdentityBackup));
    co_return Result<void>{};
  }
  // Read before the blob is moved into the job, because the log line after it still needs the
  // size.
  const std::size_t bytes = blob.size();
  // The frame came by value, so the blob moves into the job without a copy. The audit row records
  // its size and none of its content, and is skipped when the put fails.
  auto put = [user = *user, blob = std::move(blob), now = now_ms()](Store& store) -> Result<void> {
    HARBEK_TRY(store.backups().put_identity_backup(user, blob, now), "storing an identity backup");
    return with_context(store.moderation().audit(user, "ident_backup_put",
                                                 std::to_string(blob.size()) + " bytes, encrypted by the client", now),
                        "recording an identity backup");
  };
  if (auto stored = co_await state.db().run(std::move(put)); !stored) {
    co_return stored;
  }
  log::debug(kTarget, "stored an opaque identity backup",
             {{"session", session->id()}, {"user", *user}, {"bytes", bytes}});
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> handle_ident_backup_get(ServerState& state,
                                                             const std::shared_ptr<Session>& session,
                                                             const core::IdentBackupGet&) {
  const auto user = session->user_id();
  if (!user) {
    co_return Result<void>{};
  }
  auto read = [user = *user](Store& store) {
    return with_context(store.backups().identity_backup(user), "reading an identity backup");
  };
  auto row = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(row);
  core::IdentBackup answer;
  // With no row the blob stays unset, so a member who never stored a backup gets the same answer
  // as one who deleted it.
  if (*row) {
    answer.blob = std::move((*row)->blob);
  }
  session->reply(answer);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> handle_ident_backup_delete(ServerState& state,
                                                                const std::shared_ptr<Session>& session,
                                                                const core::IdentBackupDelete&) {
  const auto user = session->user_id();
  if (!user) {
    co_return Result<void>{};
  }
  // Yields whether a backup was there. Deleting nothing is a success too and is audited like a
  // removal, with a detail that tells the two apart.
  auto remove = [user = *user, now = now_ms()](Store& store) -> Result<bool> {
    auto removed = store.backups().delete_identity_backup(user);
    if (!removed) {
      return tl::unexpected(std::move(removed.error()).context("deleting an identity backup"));
    }
    const std::string detail =
        *removed ? "removed; recovery can no longer restore history" : "nothing was stored";
    HARBEK_TRY(store.moderation().audit(user, "ident_backup_delete", detail, now),
               "recording an identity backup removal");
    return *removed;
  };
  auto removed = co_await state.db().run(std::move(remove));
  HARBEK_CO_CHECK(removed);
  log::info(kTarget, "identity backup deleted", {{"session", session->id()}, {"user", *user}, {"removed", *removed}});
  // Sent only once the job has succeeded, so a client that sees this answer knows no backup was
  // left when the job ran.
  session->reply(core::IdentBackup{});
  co_return Result<void>{};
}

}  // namespace harbek::server::handlers
