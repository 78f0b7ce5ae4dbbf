/*
 * Lets managers create, list and revoke invites. Each handler packs its store work into a closure,
 * awaits it on the database and checks the result before dereferencing it, then answers on the
 * calling session. Creating and revoking also write an audit row between the store change and the
 * reply, so a client is told of a change only once it has been recorded. A session without a user
 * id gets no answer from those two, since the audit row needs a user to name.
 */
#include "handlers/invite_frames.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto.h"
#include "handlers/audit.h"
#include "handlers/checks.h"
#include "limits/limits.h"
#include "log.h"
#include "people/accounts.h"
#include "people/invites.h"
#include "session/session.h"
#include "state/server_state.h"
#include "store/database.h"
#include "store/invites.h"
#include "store/store.h"

namespace harbek::server::handlers {

namespace {

constexpr std::string_view kTarget = "harbek_server::handlers";

// Invite ids are never negative: the store numbers them from 1. A wider frame id names none.
std::optional<std::int64_t> stored_invite_id(std::uint64_t id) {
  // Compared while still unsigned: 9223372036854775808 is one past the largest signed value and
  // gives none, where a bare cast would turn it negative.
  if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(id);
}

}  // namespace

boost::asio::awaitable<Result<void>> handle_invite_create(ServerState& state, const std::shared_ptr<Session>& session,
                                                          const core::InviteCreate& frame) {
  const std::optional<std::uint32_t> user = session->user_id();
  if (!user) {
    co_return ok();
  }
  auto terms = invites::validate_create(frame.label, frame.max_uses, frame.expires_in_s);
  if (!terms) {
    session->reply_error(core::ErrorCode::invalid, std::move(terms.error()));
    co_return ok();
  }
  // One clock reading gives both the creation time and the expiry, so the lifetime counts from the
  // moment that is stored.
  const std::uint64_t now = now_ms();
  const std::uint64_t expires_at = accounts::token_expiry(now, terms->lifetime_s);
  const invites::Token token = core::crypto::random_32();
  // The label is copied, not moved, because the audit row below still reads it from the terms.
  // Only the token's hash goes into the closure.
  auto create = [user = *user, label = terms->label, hash = invites::token_hash(token), now, expires_at,
                 uses = terms->uses](Store& store) {
    return store.invites().create_invite(user, label, hash, now, expires_at, uses);
  };
  auto id = co_await state.db().run(std::move(create));
  HARBEK_CO_CHECK(id, "storing an invite");
  auto audited = co_await write_audit(state, *user, "invite_create",
                                      invites::create_detail(*id, terms->label, terms->uses, expires_at));
  HARBEK_CO_CHECK(audited);
  auto read = [id = *id](Store& store) { return store.invites().invite_by_id(id); };
  auto row = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(row, "reading an invite back");
  // Two layers: the check above covers a failed read, this one a read that worked but found no
  // row.
  if (!*row) {
    session->reply_error(core::ErrorCode::invalid, "the invite could not be read back after it was stored");
    co_return ok();
  }
  // The only frame that ever carries the token: the server keeps its hash alone.
  session->reply(core::Frame(core::Invite{invites::entry(**row), token}));
  log::info(kTarget, "invite created",
            {{"session", session->id()},
             {"user", *user},
             {"invite", *id},
             {"uses", terms->uses},
             {"expires_at", expires_at}});
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_invite_list(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::InviteList&) {
  auto read = [now = now_ms()](Store& store) {
    return store.invites().newest_invites(now, core::limits::listing::max_invites);
  };
  auto rows = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(rows, "listing invites");
  // With no rows the frame still goes out, holding an empty list.
  core::Invites answer;
  answer.invites.reserve(rows->size());
  for (const InviteRow& row : *rows) {
    answer.invites.push_back(invites::entry(row));
  }
  session->reply(core::Frame(std::move(answer)));
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_invite_revoke(ServerState& state, const std::shared_ptr<Session>& session,
                                                          const core::InviteRevoke& frame) {
  const std::optional<std::uint32_t> user = session->user_id();
  if (!user) {
    co_return ok();
  }
  // An id too wide for the store is carried on as empty, so it ends in the same "not found" answer
  // as an unused one, which quotes the id from the frame.
  const std::optional<std::int64_t> id = stored_invite_id(frame.id);
  struct Revoked {
    bool found = false;
    bool changed = false;
    std::optional<InviteRow> after;
  };
  // The store's guarded update decides whether this revocation changed the row: of two at once, one
  // does, and only that one is recorded.
  auto revoke = [id](Store& store) -> Result<Revoked> {
    if (!id) {
      return Revoked{};
    }
    auto before = HARBEK_TRY(store.invites().invite_by_id(*id));
    if (!before) {
      return Revoked{};
    }
    const bool changed = HARBEK_TRY(store.invites().revoke_invite(*id, now_ms()));
    // Read again after the update, so the reply shows the row as it now stands, also when this
    // call changed nothing.
    auto after = HARBEK_TRY(store.invites().invite_by_id(*id));
    return Revoked{true, changed, std::move(after)};
  };
  auto revoked = co_await state.db().run(std::move(revoke));
  HARBEK_CO_CHECK(revoked, "revoking an invite");
  if (!revoked->found) {
    not_found(*session, "invite", frame.id);
    co_return ok();
  }
  // Found is true only if the id held a value, so it may be dereferenced from here on. For an
  // invite revoked earlier, found is true and changed is false: no audit row, but the client still
  // gets the invite.
  if (revoked->changed) {
    auto audited = co_await write_audit(state, *user, "invite_revoke", invites::revoke_detail(*id));
    HARBEK_CO_CHECK(audited);
  }
  if (revoked->after) {
    session->reply(core::Frame(core::Invite{invites::entry(*revoked->after), std::nullopt}));
  }
  log::info(kTarget, "invite revoked",
            {{"session", session->id()}, {"user", *user}, {"invite", *id}, {"changed", revoked->changed}});
  co_return ok();
}

}  // namespace harbek::server::handlers
