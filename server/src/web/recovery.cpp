/*
 * Answers the requests behind the mailed links: proving an address, asking for a recovery mail,
 * moving an account onto new keys and reading its stored identity backup. Handlers check the body
 * first, then pass a lambda to state.db().run, await its result and turn it into a JSON answer.
 * Tokens reach the store only as SHA-256 hashes. Verifying and redeeming claim the token, while
 * reading the backup leaves it usable, so a client that wants the backup must fetch it before it
 * redeems. recovery_request gives one answer on every path and leaves what happened to the audit
 * and the log.
 */
#include "web/recovery.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/text.h"
#include "crypto.h"
#include "limits/limits.h"
#include "log.h"
#include "people/accounts.h"
#include "people/recovery_mail.h"
#include "session/session.h"
#include "state/abuse.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/backups.h"
#include "store/database.h"
#include "store/email.h"
#include "store/moderation.h"
#include "store/profiles.h"
#include "store/rows.h"
#include "store/users.h"
#include "web/routes.h"

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "harbek_server::http";
// Also the answer recovery_request gives when it did nothing, so it does not prove that a mail
// went out.
constexpr std::string_view kOk = "{\"ok\":true}";
constexpr std::string_view kNotRecoveryToken = "that is not a recovery token this server issued";
constexpr std::string_view kIncomplete = "the server could not complete that";
// Tells a client author the exact bytes to sign, so it has to change together with the proof and
// challenge functions.
constexpr std::string_view kProofText =
    "the proof did not verify: it must be an Ed25519 signature by ed25519_pub over \"harbek-ident-v1\" || server_id "
    "|| challenge || x25519_pub || ed25519_pub, where the challenge is BLAKE2b-256(\"harbek-recovery-challenge-v1\" "
    "|| server_id || sha256(token))";
// Fails the build when an edit changes the length of the joined text, such as a space lost where
// two literals meet. After a deliberate rewording the number must be updated too.
static_assert(kProofText.size() == 248);

// Every answer of these endpoints is "200 OK" but for a body that is not JSON.
Answer ok_answer(std::string body) { return json_answer("200 OK", std::move(body)); }
using Code = core::ErrorCode;

// The outcome is in the body, not the status, so callers have to read the JSON to notice a
// refusal.
Answer refused(Code code, std::string_view detail) {
  return ok_answer(json_error_body(static_cast<std::uint64_t>(code), detail));
}
Answer unreadable(const std::string& why) {
  return json_answer("400 Bad Request", json_error_body(static_cast<std::uint64_t>(Code::invalid), why));
}

// A missing field and a text that does not decode both give nullopt, so callers have a single
// refusal for the two.
std::optional<accounts::Token> token_of(const nlohmann::json& body) {
  const auto text = text_field(body, "token");
  return text ? accounts::token_from_link_part(*text) : std::nullopt;
}

// The separator goes in only once something has been written: "a" and "b" with ", " give "a, b",
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) {
      out += separator;
    }
    out += item;
  }
  return out;
}

// `bytes_field` gave exactly 32 bytes.
Key32 key_of(const std::vector<std::uint8_t>& bytes) {
  // The copy takes its length from the source, so a longer vector would write past the array; the
  // length must be checked before the call.
  Key32 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// `claim` holds an error when the store failed and otherwise says what became of the token.
// `issued` is filled only for a claimed one.
struct Verified {
  Result<ClaimOutcome> claim;
  std::vector<std::string> issued;
};

// What the redeem's store work found once the token was spent.
struct Rebound {
  // `failed` is the starting value, so each early return after the claim reports a failure without
  // setting anything. `user` and `badges` mean something only for `rebound`.
  enum class Outcome : std::uint8_t { rebound, key_taken, failed };

  Outcome outcome = Outcome::failed;
  UserRecord user;
  std::vector<std::string> badges;
};

// Look at `claim` first: `rebound` also reads `failed` when no token was claimed and no key work
// was tried.
struct Redeemed {
  Result<ClaimOutcome> claim;
  Rebound rebound;
};

// Starts as `unknown_token`, which an early return keeps. `blob` goes with `present` and `error`
// with `failed`.
struct BackupRead {
  enum class Outcome : std::uint8_t { unknown_token, none, failed, present };

  Outcome outcome = Outcome::unknown_token;
  std::vector<std::uint8_t> blob;
  std::string error;
};

}  // namespace

// The token is spent only after the body, the token's form and the email setting have passed, so a
// refusal for one of those leaves the link usable.
asio::awaitable<Answer> email_verify(ServerState& state, std::span<const std::uint8_t> body) {
  auto json = parse_json_body(body);
  if (!json) {
    co_return unreadable(json.error());
  }
  const auto token = token_of(*json);
  if (!token) {
    co_return refused(Code::email_token, "that link does not carry a token this server issued");
  }
  if (!state.config().email.enabled) {
    co_return refused(Code::email_disabled, "email features are turned off on this server");
  }
  const std::uint64_t now = now_ms();
  const auto hash = core::crypto::sha256({*token});
  // The hash and the time are copied into the lambda, but the configuration is held by reference,
  // so `state` must outlive the awaited run.
  auto verify = [hash, now, &config = state.config()](Store& store) {
    Verified out{store.email().claim_email_token(hash, "verify", now), {}};
    // The error test comes first because the kind can be read only when the claim holds a value.
    if (!out.claim || out.claim->kind != ClaimOutcome::Kind::Claimed) {
      return out;
    }
    const std::uint32_t user = out.claim->user_id;
    (void)store.email().set_email_verified(user, now);
    out.issued = accounts::issue_email_verified(store, config, user, now).value_or(std::vector<std::string>{});
    const std::string detail = out.issued.empty() ? "address verified; both badges were already held"
                                                  : "address verified; badges issued: " + joined(out.issued, ", ");
    (void)store.moderation().audit(user, "email_verified", detail, now);
    return out;
  };
  const Verified verified = co_await state.db().run(std::move(verify));
  if (!verified.claim) {
    co_return refused(Code::invalid, "the server could not complete that: " + verified.claim.error().message());
  }
  // No default branch, so a compiler that warns about unhandled enum values will point here when a
  // kind is added. Only `Claimed` goes on to the success answer.
  switch (verified.claim->kind) {
    case ClaimOutcome::Kind::Used:
      co_return refused(Code::email_token, "this link has already been used; ask for a new one");
    case ClaimOutcome::Kind::Expired:
      co_return refused(Code::email_token, "this link has expired; ask for a new one");
    case ClaimOutcome::Kind::Unknown:
      co_return refused(Code::email_token,
                        "this link is not one this server issued, or it has been retired by a newer one");
    case ClaimOutcome::Kind::Claimed:
      break;
  }
  log::info(kTarget, "an address was verified",
            {{"user", verified.claim->user_id}, {"issued", joined(verified.issued, ", ")}});
  co_return ok_answer(std::string(kOk));
}

// Whoever asks gets the same body whether the address is unknown, the limit is reached, the mail
// failed or it was sent, so the answer does not reveal who has an account here. Even a body that
// is not JSON gets it, unlike in the other handlers.
asio::awaitable<Answer> recovery_request(ServerState& state, std::span<const std::uint8_t> body,
                                         const PeerAddress& peer) {
  const EmailAvailability email = state.email_availability();
  if (!email.usable || !email.recovery) {
    co_return ok_answer(std::string(kOk));
  }
  auto json = parse_json_body(body);
  if (!json) {
    co_return ok_answer(std::string(kOk));
  }
  const auto text = text_field(*json, "address");
  const auto address = text ? accounts::normalize_address(*text) : std::nullopt;
  if (!address) {
    co_return ok_answer(std::string(kOk));
  }
  const std::uint64_t now = now_ms();
  // The hash is taken from the normalised address together with this server's id. It serves both
  // as the limit's key and as the look-up key below.
  const auto hash = accounts::address_hash(*address, state.identity().server_id);
  // Asked before the account look-up, so known and unknown addresses are put to the limit alike,
  // by address hash and by the peer's IP.
  const MailDecision decision = state.abuse().check_mail_limit(core::crypto::to_hex(hash), peer.ip);
  if (!decision.allowed()) {
    // Recorded under user 0, since no account has been looked up yet.
    auto audit = [detail = decision.detail(), now](Store& store) {
      return store.moderation().audit(0, "recovery_rate_limited", detail, now);
    };
    (void)co_await state.db().run(std::move(audit));
    co_return ok_answer(std::string(kOk));
  }
  // Returns the account only if the address has a row, that row keeps a readable address and its
  // user still exists. The store's results nest: the outer test is for a failed read, the inner
  // one for a missing row.
  auto find = [hash, now](Store& store) -> std::optional<UserRecord> {
    auto row = store.email().user_email_by_hash(hash);
    // A verify-only row keeps no address to send to.
    if (row && *row && (*row)->address) {
      auto holder = store.users().user_by_id((*row)->user_id);
      if (holder && *holder) {
        return std::move(**holder);
      }
    }
    (void)store.moderation().audit(0, "recovery_request", std::string("no recoverable account for that address"), now);
    return std::nullopt;
  };
  const auto holder = co_await state.db().run(std::move(find));
  if (!holder) {
    co_return ok_answer(std::string(kOk));
  }
  const std::uint32_t user = holder->id;
  // The mail is sent between two store runs, not inside one, so no store lambda waits for the mail
  // server.
  auto sent = co_await accounts::send_recovery(state, *address, now, *holder);
  if (sent) {
    auto audit = [user, now](Store& store) {
      // Read only for the audit line, which then shows whether the account had a backup when the
      // link went out.
      auto backup = store.backups().identity_backup(user);
      const std::string detail =
          std::string("link sent, identity backup ") + (backup && *backup ? "present" : "absent");
      return store.moderation().audit(user, "recovery_request", detail, now);
    };
    (void)co_await state.db().run(std::move(audit));
    log::info(kTarget, "sent a recovery mail", {{"user", user}});
  } else {
    log::warn(kTarget, "the recovery mail could not be sent: " + sent.error(), {{"user", user}});
    // The failure is kept for the operator here and in the log; the requester still gets the usual
    // answer.
    auto audit = [user, detail = sent.error(), now](Store& store) {
      return store.moderation().audit(user, "recovery_send_failed", detail, now);
    };
    (void)co_await state.db().run(std::move(audit));
  }
  co_return ok_answer(std::string(kOk));
}

// Everything that can be checked without the store comes before the claim: the JSON, availability,
// token form, key lengths and proof. A refusal there leaves the token unspent, so the client can
// correct its request and use the same link again.
asio::awaitable<Answer> recovery_redeem(ServerState& state, std::span<const std::uint8_t> body) {
  auto json = parse_json_body(body);
  if (!json) {
    co_return unreadable(json.error());
  }
  const EmailAvailability email = state.email_availability();
  // A specific reason, when there is one, takes precedence over the general text below.
  if (email.refusal) {
    co_return refused(Code::recovery_disabled, *email.refusal);
  }
  if (!email.recovery) {
    co_return refused(Code::recovery_disabled,
                      "recovery is not available on this server: email is off, or this server is in verify-only "
                      "mode, which keeps no address to send to");
  }
  const auto token = token_of(*json);
  if (!token) {
    co_return refused(Code::email_token, kNotRecoveryToken);
  }
  // Exact lengths matter beyond this check, because key_of copies whatever length it is given into
  // a 32-byte array.
  const auto ed25519 = bytes_field(*json, "ed25519_pub", 32);
  const auto x25519 = bytes_field(*json, "x25519_pub", 32);
  const auto proof = bytes_field(*json, "proof", 64);
  if (!ed25519 || !x25519 || !proof) {
    co_return refused(Code::invalid, "ed25519_pub, x25519_pub and proof must be hex or base64 of 32, 32 and 64 bytes");
  }
  const std::uint64_t now = now_ms();
  const auto hash = core::crypto::sha256({*token});
  const auto& server_id = state.identity().server_id;
  // The challenge follows from the server id and the token's hash, so the client can compute it
  // alone and nothing has to be stored between two requests. A proof made for another token or
  // another server does not match it.
  const auto challenge = core::crypto::recovery_challenge(server_id, hash);
  // The signature shows that the caller holds the private half of the new Ed25519 key. It covers
  // the X25519 key as well, so exchanging that key for another breaks the proof.
  if (!core::crypto::verify_ident_proof(*ed25519, server_id, challenge, *x25519, *proof)) {
    // User 0 again: the token has not been looked up, so the account it belongs to is not known
    // here.
    auto audit = [now](Store& store) {
      return store.moderation().audit(
          0, "recovery_proof_rejected",
          std::string("the proof did not verify over this token's challenge and these keys"), now);
    };
    (void)co_await state.db().run(std::move(audit));
    co_return refused(Code::auth_failed, kProofText);
  }

  const Key32 new_ed25519 = key_of(*ed25519);
  const Key32 new_x25519 = key_of(*x25519);
  // The token is spent and the keys are moved in one step: a live token names the user it was minted for
  // (an erasure deletes it with the user, a registration on the freed id deletes what is left), so nobody
  // who takes the id after the claim can be the one rebound.
  auto redeem = [hash, now, new_ed25519, new_x25519](Store& store) -> Redeemed {
    Redeemed out{store.email().claim_email_token(hash, "recovery", now), {}};
    if (!out.claim || out.claim->kind != ClaimOutcome::Kind::Claimed) {
      return out;
    }
    // From here on the token is spent, whatever follows.
    const std::uint32_t user = out.claim->user_id;
    Rebound& rebound = out.rebound;
    // A key may belong to one account only. With a token for user 7, a key already held by user 9
    // ends in `key_taken`, while one that user 7 already holds is accepted.
    auto holder = store.users().user_by_ed25519(new_ed25519);
    if (holder && *holder && (*holder)->id != user) {
      rebound.outcome = Rebound::Outcome::key_taken;
      return out;
    }
    // Keys are moved only onto an account row that could be read: the client is told the recovery failed,
    // so the account must still answer to its old keys.
    auto row = store.users().user_by_id(user);
    if (!row || !*row) {
      return out;
    }
    if (auto moved = store.users().rebind_user_keys(user, new_ed25519, new_x25519); !moved) {
      return out;
    }
    rebound.outcome = Rebound::Outcome::rebound;
    // This record was read before the keys moved; only its name and role are used from here on.
    rebound.user = std::move(**row);
    // The badges serve only the audit line, so a failed read leaves the list empty and the
    // recovery still counts.
    if (auto badges = store.profiles().badges_for_user(user)) {
      for (auto& badge : *badges) {
        rebound.badges.push_back(std::move(badge.badge_id));
      }
    }
    return out;
  };
  const Redeemed redeemed = co_await state.db().run(std::move(redeem));
  const auto& claimed = redeemed.claim;
  if (!claimed) {
    co_return refused(Code::invalid, "the server could not complete that: " + claimed.error().message());
  }
  switch (claimed->kind) {
    case ClaimOutcome::Kind::Used:
      co_return refused(Code::email_token, "this recovery link has already been used");
    case ClaimOutcome::Kind::Expired:
      co_return refused(Code::email_token, "this recovery link has expired; ask for a new one");
    case ClaimOutcome::Kind::Unknown:
      co_return refused(Code::email_token,
                        "this recovery link is not one this server issued, or a newer one replaced it");
    case ClaimOutcome::Kind::Claimed:
      break;
  }
  const std::uint32_t user = claimed->user_id;
  const Rebound& rebound = redeemed.rebound;
  // The token is spent by now, so after either of these refusals the user needs a new link.
  if (rebound.outcome == Rebound::Outcome::failed) {
    co_return refused(Code::invalid, kIncomplete);
  }
  if (rebound.outcome == Rebound::Outcome::key_taken) {
    co_return refused(Code::invalid, "that Ed25519 key already belongs to another account on this server");
  }

  // Sessions opened with the old keys would otherwise stay signed in to the recovered account. One
  // already on the new key is kept, and one with no key recorded is closed like an old one.
  for (const auto& session : state.sessions().of(user)) {
    const bool stale =
        session->with([&](const SessionState& s) { return !s.ed25519_key || *s.ed25519_key != new_ed25519; });
    if (stale) {
      // The error goes out before the close, so that the client can still receive the reason.
      session->send_error(core::ErrorCode::auth_failed,
                          "this account was recovered onto new keys; reconnect with the new identity");
      session->close(1000, "account recovered onto new keys");
    }
  }

  const UserRecord& row = rebound.user;
  const std::string_view role = core::limits::role::name(row.role);
  const std::string detail = "keys rebound, kept name " + quote_text(row.display_name) + ", role " + std::string(role) +
                             " and badges [" + joined(rebound.badges, ",") + "]";
  // Written after the keys have moved and with its result dropped, so a failed audit does not turn
  // a finished recovery into a refusal.
  auto audit = [user, detail, now](Store& store) {
    return store.moderation().audit(user, "recovery_redeem", detail, now);
  };
  (void)co_await state.db().run(std::move(audit));
  log::info(kTarget, "an account was recovered onto new keys",
            {{"user", user}, {"name", row.display_name}, {"role", role}});
  co_return ok_answer("{\"ok\":true,\"user_id\":" + std::to_string(user) + "}");
}

// Looks up the token's holder without claiming it, so the page can ask whether a backup exists and
// the app can fetch it later with the same link.
asio::awaitable<Answer> recovery_backup(ServerState& state, std::span<const std::uint8_t> body) {
  auto json = parse_json_body(body);
  if (!json) {
    co_return unreadable(json.error());
  }
  const auto token = token_of(*json);
  if (!token) {
    co_return refused(Code::email_token, kNotRecoveryToken);
  }
  const std::uint64_t now = now_ms();
  const auto hash = core::crypto::sha256({*token});
  auto read = [hash, now](Store& store) {
    BackupRead out;
    auto holder = store.email().email_token_holder(hash, "recovery", now);
    if (!holder || !*holder) {
      return out;
    }
    // Three results are kept apart here: the read failed, the account has no backup, or there is
    // one to return.
    auto backup = store.backups().identity_backup(**holder);
    if (!backup) {
      out.outcome = BackupRead::Outcome::failed;
      out.error = backup.error().message();
    } else if (!*backup) {
      out.outcome = BackupRead::Outcome::none;
    } else {
      out.outcome = BackupRead::Outcome::present;
      out.blob = std::move((*backup)->blob);
    }
    return out;
  };
  const BackupRead found = co_await state.db().run(std::move(read));
  switch (found.outcome) {
    case BackupRead::Outcome::unknown_token:
      co_return refused(Code::email_token, "this recovery link is unknown, already used or expired");
    case BackupRead::Outcome::none:
      // Has its own code because the recovery page tells this case from the other refusals and
      // words it differently.
      co_return refused(Code::no_identity_backup,
                        "no identity backup is stored for that account, so recovery restores who you are and not "
                        "what you said: message history stays unreadable");
    case BackupRead::Outcome::failed:
      co_return refused(Code::invalid, "the server could not complete that: " + found.error);
    case BackupRead::Outcome::present:
      break;
  }
  // URL-safe Base64 has no characters that JSON must escape, so the text can go straight between
  // the quotes.
  co_return ok_answer("{\"ok\":true,\"blob\":\"" + accounts::base64_url(found.blob) + "\"}");
}

}  // namespace harbek::server::http
