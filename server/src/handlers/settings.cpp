/*
 * Serves the server-wide settings and the audit log to clients. Reading and writing meet in
 * `settings_state`, which joins the store's values with the configured STUN and TURN data and
 * builds the answer to both SETTINGS_GET and SETTINGS_SET. A write passes the tier check, changes
 * the store in one database trip, is audited from the list of changes that trip returns, and is
 * then answered. The audit list is read in a trip of its own, after a permission check.
 */
#include "handlers/settings.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "handlers/audit.h"
#include "handlers/checks.h"
#include "handlers/roles.h"
#include "limits/limits.h"
#include "log.h"
#include "net/upgrade.h"
#include "session/session.h"
#include "state/server_state.h"
#include "store/database.h"
#include "store/moderation.h"
#include "store/statements.h"
#include "store/store.h"

namespace harbek::server::handlers {

namespace {

namespace role = core::limits::role;
using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";

// A longer retention is stored as ten years.
constexpr std::uint64_t kRetentionMaxDays = 3650;
constexpr std::uint64_t kAuditListed = 200;

std::string hmac_sha1_base64(std::string_view key, std::string_view message) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  const unsigned char* made =
      HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), digest.data(), &length);
  // HMAC over memory with a built-in digest has no way to fail short of running out of memory.
  if (made == nullptr) {
    return {};
  }
  // SHA-1 fills 20 bytes of the larger buffer. Only those are encoded, since the trailing zeros
  // would make a password the TURN server cannot match.
  return http::base64_encode(std::span<const std::uint8_t>(digest.data(), length));
}

}  // namespace

TurnCredentials turn_credentials(const RtcSection& rtc, std::uint64_t now_unix_s, std::uint32_t user) {
  if (rtc.turn.empty()) {
    return {};
  }
  if (rtc.turn_secret.empty()) {
    return {rtc.turn_username, rtc.turn_password};
  }
  // A configured lifetime of 0 counts as one second, so the expiry still lies after now.
  const std::uint64_t lifetime_s = rtc.turn_ttl_s == 0 ? 1 : rtc.turn_ttl_s;
  // At 1000 with a lifetime of 600, user 7 gets "1600:7".
  std::string username = std::to_string(store_sql::saturating_add(now_unix_s, lifetime_s)) + ":" + std::to_string(user);
  // The user name is the signed message, so altering its expiry or user invalidates the password.
  // This has to run before the name is moved into the result.
  std::string credential = hmac_sha1_base64(rtc.turn_secret, username);
  return {std::move(username), std::move(credential)};
}

core::SettingsState settings_state(ServerState& state, std::uint32_t user) {
  const Store& store = state.db().settings();
  const RtcSection& rtc = state.config().rtc;
  // A local copy, so its strings can be moved into the answer without emptying what the store
  // holds.
  GifSettings gif = store.gif_settings();
  // Derived anew on each call, so time-limited credentials count from this answer and not from
  // login.
  TurnCredentials turn = turn_credentials(rtc, now_unix_secs(), user);
  core::SettingsState out;
  out.retention_days = store.retention_days();
  out.messages_per_channel = store.messages_per_channel();
  out.gif_provider = std::move(gif.provider);
  out.gif_key = std::move(gif.key);
  out.dm_ttl_s = store.dm_ttl_s();
  out.stun_url = rtc.stun.empty() ? std::string() : rtc.stun.front();
  out.turn_url = rtc.turn;
  out.turn_username = std::move(turn.username);
  out.turn_credential = std::move(turn.credential);
  // Zero without a TURN server, even when a lifetime is configured.
  out.turn_ttl_s = rtc.turn.empty() ? 0 : rtc.turn_ttl_s;
  return out;
}

boost::asio::awaitable<Result<void>> handle_settings_get(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::SettingsGet&) {
  session->reply(core::Frame(settings_state(state, actor_of(*session))));
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_settings_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::SettingsSet& frame) {
  // User and tier are read in one hold, so they belong to the same moment. A session without a
  // user counts as 0.
  const auto [user, tier] =
      session->with([](const SessionState& s) { return std::make_pair(s.user_id.value_or(0), s.role); });
  const bool names_gif = frame.gif_provider || frame.gif_key;
  // Only the tier counts: a session that passed the admin password is not the owner.
  if (names_gif && tier < role::superadmin) {
    log::info(kTarget, "refused a GIF setting from a session that is not the superadmin",
              {{"session", session->id()}, {"user", user}});
    session->reply_error(ErrorCode::forbidden, "only the superadmin may change the GIF provider or its key");
    co_return ok();
  }
  // One trip: the GIF pair is read and written together, so a concurrent change of the other half is
  // not overwritten with an older value.
  auto apply = [frame](Store& store) -> Result<std::vector<std::string>> {
    std::vector<std::string> changes;
    if (frame.retention_days) {
      // The clamped value is what is both stored and audited: 5000 becomes 3650 in each.
      const std::uint64_t days = std::min(*frame.retention_days, kRetentionMaxDays);
      HARBEK_TRY(store.set_retention_days(days), "storing the retention");
      changes.push_back("retention_days=" + std::to_string(days));
    }
    if (frame.gif_provider || frame.gif_key) {
      const GifSettings current = store.gif_settings();
      // A half the frame leaves out keeps its current value. Building a std::string copies the
      // trimmed text while the temporary from `value_or` is still alive.
      const std::string provider(core::limits::trim_unicode_whitespace(frame.gif_provider.value_or(current.provider)));
      const std::string key(core::limits::trim_unicode_whitespace(frame.gif_key.value_or(current.key)));
      HARBEK_TRY(store.set_gif_settings(provider, key), "storing the GIF settings");
      // The key itself never reaches the audit log.
      changes.push_back("gif_provider=" + provider);
      // A key that is blank after trimming is stored empty and audited as off.
      changes.push_back(std::string("gif_key=") + (key.empty() ? "off" : "set"));
    }
    return changes;
  };
  auto changes = co_await state.db().run(std::move(apply));
  HARBEK_CO_CHECK(changes);
  // A frame that names no setting leaves no audit row, yet is still answered with the state.
  if (!changes->empty()) {
    std::string change;
    for (const std::string& part : *changes) {
      // Joined by single spaces, as in "retention_days=30 gif_provider=x gif_key=set".
      change += (change.empty() ? "" : " ") + part;
    }
    // Written only once the store has accepted the change, so a failed change leaves no row
    // claiming it.
    auto audited = co_await write_audit(state, user, "settings", change);
    HARBEK_CO_CHECK(audited);
    log::info(kTarget, "settings changed", {{"session", session->id()}, {"user", user}, {"change", change}});
  }
  // Read back from the store instead of echoed from the frame, so the client sees the clamped and
  // trimmed values.
  session->reply(core::Frame(settings_state(state, user)));
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_audit_list(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::AuditList&) {
  // Checked before the trip, so a caller without the permission costs no database read.
  if (!require_perm(state, *session, Permission::VIEW_AUDIT_LOG)) {
    co_return ok();
  }
  auto read = [](Store& store) { return store.moderation().audit_tail(kAuditListed); };
  auto rows = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(rows, "reading the audit log");
  core::Audit answer;
  answer.entries.reserve(rows->size());
  for (AuditLogRow& row : *rows) {
    answer.entries.push_back(core::AuditRow{row.at, row.actor, std::move(row.action), std::move(row.detail)});
  }
  session->reply(core::Frame(std::move(answer)));
  co_return ok();
}

}  // namespace harbek::server::handlers
