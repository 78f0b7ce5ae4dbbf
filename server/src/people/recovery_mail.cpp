/*
 * Composes the account recovery mail and carries out one recovery request, from a fresh token to
 * the sent message. The request first needs a link base from the configuration, then does its
 * store work in one closure that checks the holder, retires earlier links, stores the new token's
 * hash and looks for an identity backup. That last answer picks the paragraph the mail carries.
 * The token itself leaves only inside the link, and mailing comes last, so a link is stored before
 * anyone can open it.
 */
#include "people/recovery_mail.h"

#include <limits>
#include <optional>

#include "crypto.h"
#include "mail/transport.h"
#include "people/accounts.h"
#include "state/server_state.h"
#include "store/backups.h"
#include "store/database.h"
#include "store/email.h"
#include "store/rows.h"
#include "store/users.h"

namespace harbek::server::accounts {
namespace {

constexpr std::string_view kWithBackup =
    "This account has an identity backup stored on this server, so after you recover you can decrypt it with your "
    "passphrase and read your history again.";
constexpr std::string_view kWithoutBackup =
    "This account has no identity backup stored on this server, so recovery restores who you are, not what you "
    "said: your message history will stay unreadable.";

// What the store part of a recovery gives: whether the account has a backup, or why it stopped.
using Prepared = tl::expected<bool, std::string>;

}  // namespace

// Worded by `PermissionRefusal`, so an id that is no longer held reads like any other unknown
// user.
std::string no_holder_text(std::uint32_t user) {
  return PermissionRefusal{PermissionRefusal::Kind::NoSuchUser, user}.text();
}

// Builds text only and sends nothing. Lines end in CRLF, as mail expects, and the link stands in a
// paragraph of its own.
std::pair<std::string, std::string> recovery_mail(std::string_view server_name, std::string_view link,
                                                  bool has_backup) {
  std::string body = "Someone asked to recover an account on the Harbek server \"" + std::string(server_name) +
                     "\" that has this address linked to it.\r\n\r\n";
  body += "Open this link to set a new device key for that account:\r\n\r\n";
  body += std::string(link) + "\r\n\r\n";
  body += std::string(has_backup ? kWithBackup : kWithoutBackup) + "\r\n\r\n";
  body +=
      "The link works once and expires. If you did not ask for this, ignore this message: nothing changes until "
      "someone opens the link.\r\n";
  return {"Recover your account on " + std::string(server_name), std::move(body)};
}

boost::asio::awaitable<tl::expected<void, std::string>> send_recovery(ServerState& state, std::string address,
                                                                      std::uint64_t now_ms, UserRecord holder) {
  // Checked before the store is touched: without a base the earlier links stay as they were.
  const auto base = link_base(state.config().email);
  if (!base) {
    co_return tl::unexpected(std::string("this server has no [email] link_base, so no recovery link can be built"));
  }
  const Token token = core::crypto::random_32();
  // The store is given this hash, never the token.
  const auto hash = core::crypto::sha256({token});
  const std::uint64_t expires = token_expiry(now_ms, state.config().email.recovery_ttl_s);
  const std::uint32_t user = holder.id;
  auto prepare = [holder, user, hash, expires, now_ms](Store& store) -> Prepared {
    // A link stored after an erasure would open the account of whoever takes the id next.
    auto holds = store.users().still_holds_id(holder);
    if (!holds) {
      return tl::unexpected("could not read the account: " + holds.error().message());
    }
    if (!*holds) {
      return tl::unexpected(no_holder_text(user));
    }
    // Only the newest link works.
    if (auto retired = store.email().invalidate_email_tokens(user, "recovery", now_ms); !retired) {
      return tl::unexpected("could not clear the earlier recovery links: " + retired.error().message());
    }
    // Must follow the retiring above, which goes by user and kind and would take this new token
    // with it.
    if (auto stored = store.email().create_email_token(hash, user, "recovery", expires, now_ms); !stored) {
      return tl::unexpected("could not store the recovery link: " + stored.error().message());
    }
    // A failed lookup does not stop the recovery: it yields false, and the mail carries the
    // no-backup paragraph.
    auto backup = store.backups().identity_backup(user);
    return backup && backup->has_value();
  };
  const Prepared prepared = co_await state.db().run(std::move(prepare));
  // Tests for an error, not for the bool inside: an account without a backup holds false and still
  // passes.
  if (!prepared) {
    co_return tl::unexpected(prepared.error());
  }
  const std::string link = *base + "/recover?token=" + base64_url(token);
  auto [subject, body] = recovery_mail(state.config().name, link, *prepared);
  // Named first: g++ 12 destroys a temporary built inside a co_await expression twice.
  mail::Mail message{std::move(address), std::move(subject), std::move(body)};
  auto sent = co_await mail::send_mail(state, std::move(message));
  // A failed send undoes nothing in the store: the earlier links stay retired and the new hash
  // stays stored.
  if (!sent) {
    co_return tl::unexpected("the mail could not be sent: " + sent.error().error.message());
  }
  co_return tl::expected<void, std::string>{};
}

}  // namespace harbek::server::accounts
