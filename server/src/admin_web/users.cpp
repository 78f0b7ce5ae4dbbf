/*
 * Serves the panel's pages and actions on users: list, detail, edit, create, delete, ban, kick,
 * badges and recovery mail. An action usually reads the user, checks the body, writes through
 * `state.db()`, then closes sessions or tells clients, and ends with an audit entry and a log
 * line. An erasure can free an id for a newcomer while a coroutine waits, so several actions keep
 * the UserRecord they judged and compare identities before they write or close anything. Slow key
 * derivation runs on the blocking pool, behind a gate.
 */
#include "admin_web/users.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "admin_web/readers.h"
#include "crypto.h"
#include "handlers/channel_keys.h"
#include "handlers/moderation.h"
#include "handlers/profiles.h"
#include "handlers/roles.h"
#include "handlers/tiers.h"
#include "limits/limits.h"
#include "log.h"
#include "media/streaming.h"
#include "net/request.h"
#include "net/upgrade.h"
#include "people/accounts.h"
#include "people/profiles.h"
#include "people/recovery_mail.h"
#include "session/session.h"
#include "state/abuse.h"
#include "state/permissions.h"
#include "state/media_state.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/accounts.h"
#include "store/admin.h"
#include "store/database.h"
#include "store/dm.h"
#include "store/email.h"
#include "store/erasure.h"
#include "store/moderation.h"
#include "store/profiles.h"
#include "store/roles.h"
#include "store/store.h"
#include "store/users.h"
#include "utf8.h"
#include "voice_name/voice_name.h"

namespace harbek::server::admin_web {
namespace {

namespace asio = boost::asio;
namespace crypto = core::crypto;
namespace role = core::limits::role;
using json = nlohmann::json;

constexpr std::string_view kTarget = "harbek_server::admin_web::users";
constexpr std::string_view kNoSuchUser = "no such user";
constexpr std::string_view kLastSuperadmin = "this is the last superadmin";
constexpr std::string_view kUnknownRole = "unknown role";
constexpr std::string_view kDisplayNameRule = "a display name is 1 to 48 characters";
constexpr std::string_view kUsernameRule =
    "a username is 3 to 32 characters: lower-case letters, digits, dots and underscores";
constexpr std::string_view kNoAvatar = "no avatar with that id is stored for this user";
constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::uint16_t kCloseNormal = 1000;
// Listed in a user's detail whether held or not, in this order, ahead of the other badges the user
// holds.
constexpr std::array<std::string_view, 3> kBuiltinBadges = {core::limits::badge_id::email_verified,
                                                            core::limits::badge_id::og, core::limits::badge_id::staff};

std::string trimmed(std::string_view text) { return std::string(core::limits::trim_unicode_whitespace(text)); }
// Expects a name that is already trimmed, so one made of blanks arrives empty and is refused.
bool valid_display_name(std::string_view name) {
  return !name.empty() && core::utf8::count_code_points(name) <= kNameChars;
}

// Clamps instead of wrapping. The test subtracts from the maximum because `a + b` itself could
// wrap and look small: with b = 10 and a five below the maximum, a is greater than the maximum
// less 10, so the maximum is returned.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The audit row of a change already made, on its own store trip; a failure is ignored.
asio::awaitable<void> audit_after(AdminWeb& web, std::string_view action, std::string detail, std::uint64_t at_ms) {
  // `action` stays a view, so callers have to pass text that outlives the store trip; those here
  // pass literals. The detail is moved in and owned by the closure.
  auto write = [action, detail = std::move(detail), at_ms](Store& store) {
    audit_quietly(store, action, detail, at_ms);
    return true;
  };
  co_await web.state().db().run(std::move(write));
}

// An error is a failed read; an empty optional is an id that nobody holds.
asio::awaitable<Result<std::optional<UserRecord>>> read_user(AdminWeb& web, std::uint32_t user) {
  auto read = [user](Store& store) { return store.users().user_by_id(user); };
  co_return co_await web.state().db().run(std::move(read));
}

// ---- listing and detail

struct BadgeText {
  // Views of string literals, so the pair can be copied and returned without owning anything.
  std::string_view label;
  std::string_view description;
};

BadgeText badge_text(std::string_view id) {
  if (id == core::limits::badge_id::email_verified) {
    return {"Email verified", "the address linked to this account on this server was verified"};
  }
  if (id == core::limits::badge_id::og) {
    return {"OG", "One of the first accounts (max 100)"};
  }
  if (id == core::limits::badge_id::staff) {
    return {"Staff", "Harbek staff"};
  }
  return {"Unknown badge", "issued by this server"};
}

// One line of the list as the store knows it. Whether the user is online is added later, from the
// session table.
struct PageRow {
  UserRecord user;
  std::optional<std::string> username;
  bool banned = false;
};

struct UserPage {
  std::vector<PageRow> rows;
  std::uint64_t total = 0;
};

// The page, its login names and its bans; a ban that cannot be read shows as none.
Result<UserPage> read_page(Store& store, std::string_view query, std::uint64_t limit, std::uint64_t offset,
                           std::uint64_t now) {
  // `first` holds the rows of this page and `second` the total that goes out beside them.
  auto page = HARBEK_TRY(store.admin().admin_user_page(query, limit, offset));
  UserPage out;
  out.total = page.second;
  out.rows.reserve(page.first.size());
  for (UserRecord& user : page.first) {
    // Two more store calls for each row, so a page of 50 users makes 100 of them. A failed name
    // lookup ends the whole page, unlike a failed ban lookup.
    auto username = HARBEK_TRY(store.admin().admin_username(user.id));
    const auto ban = store.moderation().active_ban(user.id, now);
    const bool banned = ban && ban->has_value();
    // The record is moved last, after its id has served both lookups.
    out.rows.push_back(PageRow{std::move(user), std::move(username), banned});
  }
  return out;
}

// The users with any session, whatever its phase, from one snapshot of the table.
std::unordered_set<std::uint32_t> users_online(const ServerState& state) {
  // A set, so a user with several sessions counts once and looking up each listed row stays cheap.
  // Sessions without a user id are passed over.
  std::unordered_set<std::uint32_t> online;
  const auto sessions = state.sessions().list();
  for (const auto& session : *sessions) {
    if (const auto user = session->user_id()) {
      online.insert(*user);
    }
  }
  return online;
}

json listed_user(const PageRow& row, bool online) {
  const UserRecord& u = row.user;
  return json{{"banned", row.banned},
              {"created_at", u.created_at},
              {"display_name", u.display_name},
              {"id", u.id},
              {"last_seen", u.last_seen},
              {"nickname", text_or_null(u.nickname)},
              {"online", online},
              {"role", u.role},
              {"role_name", role::name(u.role)},
              {"username", text_or_null(row.username)}};
}

// Everything the detail takes from the store, gathered in one trip so that its parts are read
// together.
struct DetailRows {
  UserRecord user;
  std::optional<ProfileRow> profile;
  std::vector<BadgeRow> badges;
  std::optional<BanRow> ban;
  std::optional<std::string> username;
  // A failed read counts as no row.
  std::optional<EmailRow> email;
};

Result<std::optional<DetailRows>> read_detail(Store& store, std::uint32_t user, std::uint64_t now, bool with_email) {
  auto found = HARBEK_TRY(store.users().user_by_id(user));
  if (!found) {
    return std::nullopt;
  }
  DetailRows rows;
  rows.user = std::move(*found);
  rows.profile = HARBEK_TRY(store.profiles().profile(user));
  rows.badges = HARBEK_TRY(store.profiles().badges_for_user(user));
  rows.ban = HARBEK_TRY(store.moderation().active_ban(user, now));
  rows.username = HARBEK_TRY(store.admin().admin_username(user));
  // The address is fetched only when recovery mail is possible on this server; otherwise
  // detail_recovery answers before it looks at the row.
  if (with_email) {
    auto email = store.email().user_email(user);
    if (email) {
      rows.email = std::move(*email);
    }
  }
  return rows;
}

// Both keys are the public halves, written as hex.
json detail_user(const DetailRows& rows) {
  const UserRecord& u = rows.user;
  return json{{"created_at", u.created_at},
              {"display_name", u.display_name},
              {"ed25519", hex(u.ed25519)},
              {"id", u.id},
              {"last_seen", u.last_seen},
              {"nickname", text_or_null(u.nickname)},
              {"role", u.role},
              {"role_name", role::name(u.role)},
              {"username", text_or_null(rows.username)},
              {"voice_name", text_or_null(u.voice_name)},
              {"x25519", hex(u.x25519)}};
}

// Answers null for a user without a stored profile, so the browser can tell that from a profile
// whose fields are empty.
json detail_profile(const std::optional<ProfileRow>& profile) {
  if (!profile) {
    return nullptr;
  }
  return json{{"about", profile->about},
              {"accent_colour", profile->accent_colour},
              {"avatar_id", text_or_null(profile->avatar_id)},
              {"banner_colour", profile->banner_colour},
              {"findable", profile->findable},
              {"hidden_badges", profile->hidden_badges},
              {"status_id", profile->status_id},
              {"status_text", profile->status_text}};
}

// Built-in badges come first, then each held badge that is not among them, once. Someone who holds
// staff and one custom badge gets four entries, two of them marked held.
json detail_badges(const std::vector<BadgeRow>& held) {
  // The ids are views into constants and into `held`, so they last only as long as the caller's
  // vector.
  std::vector<std::string_view> ids(kBuiltinBadges.begin(), kBuiltinBadges.end());
  for (const BadgeRow& row : held) {
    if (std::find(ids.begin(), ids.end(), row.badge_id) == ids.end()) {
      ids.push_back(row.badge_id);
    }
  }
  json out = json::array();
  for (const std::string_view id : ids) {
    const bool holds =
        std::any_of(held.begin(), held.end(), [id](const BadgeRow& row) { return row.badge_id == id; });
    const BadgeText words = badge_text(id);
    out.push_back(json{{"description", words.description}, {"held", holds}, {"id", id}, {"label", words.label}});
  }
  return out;
}

json detail_ban(const std::optional<BanRow>& ban) {
  if (!ban) {
    return nullptr;
  }
  return json{{"by", ban->banned_by}, {"created_at", ban->created_at}, {"reason", text_or_null(ban->reason)},
              {"until", ban->until}};
}

// Comes from the live session table, not from the store, so it can be newer than the rest of the
// detail.
json detail_sessions(const ServerState& state, std::uint32_t user) {
  json out = json::array();
  for (const auto& session : state.sessions().of(user)) {
    out.push_back(json{{"address", session->peer().ip},
                       {"id", session->id()},
                       {"online_seconds", session->connected_seconds()}});
  }
  return out;
}

json recovery_rule(bool available, std::string_view hint, std::string_view reason) {
  return json{{"available", available}, {"hint", hint}, {"reason", reason}};
}

// Whether the panel could send the user a recovery mail, and why not.
json detail_recovery(const EmailAvailability& mail, const std::optional<EmailRow>& email) {
  constexpr std::string_view kNoAddress = "this account has no recovery address";
  // Reasons that hold for the whole server come before those of the account. A row without an
  // address still passes its hint on; with no row there is none to pass.
  if (!mail.usable) {
    return recovery_rule(false, "", "this server cannot send mail");
  }
  if (!mail.recovery) {
    return recovery_rule(false, "", "recovery mode is off on this server");
  }
  if (!email) {
    return recovery_rule(false, "", kNoAddress);
  }
  if (!email->address) {
    return recovery_rule(false, email->hint, kNoAddress);
  }
  return recovery_rule(true, email->hint, "");
}

// ---- edits

// One key's reading, or the answer that refuses it.
template <class T>
using Checked = tl::expected<T, Response>;

// Puts a reader's message into a 400, so the readers themselves need to know nothing of responses.
template <class T>
Checked<T> or_refusal(Read<T> read) {
  if (!read) {
    return tl::unexpected(text(400, read.error()));
  }
  return std::move(*read);
}

// Declares two variables in the caller's scope, `name_read` and `name`, and returns from the
// enclosing function when the reading is refused. It expands to several statements, so it cannot
// be the lone body of an `if`, and it leaves the last semicolon for the caller to write.
#define HARBEK_PANEL_READ(name, expr)            \
  auto name##_read = or_refusal(expr);           \
  if (!name##_read) {                            \
    return tl::unexpected(std::move(name##_read.error())); \
  }                                              \
  auto name = std::move(*name##_read)

// What the edit's checks read from the store, in one trip before anything is checked.
struct EditSight {
  // Also the identity that the write is checked against later.
  UserRecord user;
  // Only when the edit takes a superadmin below the tier; a failed count refuses.
  std::optional<Result<std::uint64_t>> superadmins;
  // Only when the edit names an avatar; a failed read refuses like a missing avatar.
  std::optional<AvatarRow> avatar;
};

// Every change of an edit, checked and ready to write.
struct EditPlan {
  // Set only when it differs from the stored tier; `display_name` follows the same rule. The other
  // fields are planned whenever they are sent and pass their checks.
  std::optional<std::uint64_t> tier;
  std::optional<std::string> display_name;
  // Given: empty clears.
  std::optional<std::string> nickname;
  std::optional<std::string> voice_name;
  std::optional<accounts::ProfileUpdate> profile;
  // (avatar id, media type) when the edit sets the avatar.
  std::optional<std::pair<std::string, std::string>> avatar;
  // Words for the audit text. When none has been added by the end of the checks, the edit is
  // refused as having nothing to change.
  std::vector<std::string> changes;

  // False for an edit of the profile or avatar alone, for which patch_user then makes no
  // announcement.
  bool names_changed() const { return tier || display_name || nickname || voice_name; }
};

// Reads and checks the body's keys in their order against what the store holds; writes nothing.
Checked<EditPlan> plan_edit(Body body, const EditSight& sight) {
  const UserRecord& user = sight.user;
  EditPlan plan;
  HARBEK_PANEL_READ(tier, json_u64(body, "role"));
  if (tier) {
    if (!role::is_known(*tier)) {
      return tl::unexpected(text(400, kUnknownRole));
    }
    // Only a step down from superadmin is counted. With two superadmins one may go; with one the
    // answer is 409, and a count that was not taken or that failed refuses as well. This is an
    // early answer: write_edit has the guard applied again inside the transaction, where the
    // number may have changed.
    if (user.role >= role::superadmin && *tier < role::superadmin) {
      const auto& count = sight.superadmins;
      if (!count || !*count || **count < 2) {
        return tl::unexpected(text(409, kLastSuperadmin));
      }
    }
    // Sending the tier the user already has is accepted but plans nothing, so a form that sends
    // all its fields back does not set off a tier change.
    if (*tier != user.role) {
      plan.tier = *tier;
      plan.changes.emplace_back("role");
    }
  }
  HARBEK_PANEL_READ(display_name, json_str(body, "display_name"));
  if (display_name) {
    // Trimmed before it is measured and compared, so added blanks alone are not a change.
    std::string name = trimmed(*display_name);
    if (!valid_display_name(name)) {
      return tl::unexpected(text(400, kDisplayNameRule));
    }
    if (name != user.display_name) {
      plan.display_name = std::move(name);
      plan.changes.emplace_back("display_name");
    }
  }
  HARBEK_PANEL_READ(nickname, json_str(body, "nickname"));
  if (nickname) {
    std::string name = trimmed(*nickname);
    if (core::utf8::count_code_points(name) > kNameChars) {
      return tl::unexpected(text(400, "a nickname is at most 48 characters"));
    }
    // Not compared with the stored nickname, so sending the same one again counts as a change. An
    // empty one passes the length test, and write_edit turns it into none.
    plan.nickname = std::move(name);
    plan.changes.emplace_back("nickname");
  }
  HARBEK_PANEL_READ(voice, json_str(body, "voice_name"));
  if (voice) {
    std::string name = trimmed(*voice);
    // An empty voice name skips the check; any other is replaced by the form that
    // `voice_name::check` returns.
    if (!name.empty()) {
      auto checked = voice_name::check(name);
      if (!checked) {
        return tl::unexpected(text(400, checked.error().message()));
      }
      name = std::move(*checked);
    }
    plan.voice_name = std::move(name);
    plan.changes.emplace_back("voice_name");
  }
  // All eight keys are read before validate_profile sees any of them, so a key that cannot be read
  // is refused before another key's value is judged.
  accounts::ProfileFields fields;
  HARBEK_PANEL_READ(status_id, json_str(body, "status_id"));
  HARBEK_PANEL_READ(status_text, json_str(body, "status_text"));
  HARBEK_PANEL_READ(about, json_str(body, "about"));
  HARBEK_PANEL_READ(banner_colour, json_str(body, "banner_colour"));
  HARBEK_PANEL_READ(accent_colour, json_str(body, "accent_colour"));
  HARBEK_PANEL_READ(hidden_badges, json_list(body, "hidden_badges"));
  HARBEK_PANEL_READ(findable, json_bool(body, "findable"));
  HARBEK_PANEL_READ(avatar_id, json_str(body, "avatar_id"));
  fields.status_id = std::move(status_id);
  fields.status_text = std::move(status_text);
  fields.about = std::move(about);
  fields.banner_colour = std::move(banner_colour);
  fields.accent_colour = std::move(accent_colour);
  fields.hidden_badges = std::move(hidden_badges);
  fields.findable = findable;
  fields.avatar_id = std::move(avatar_id);
  // Tests whether the keys were sent, not what they hold, so `findable` sent as false or an empty
  // `about` counts as an edit.
  const bool any_profile = fields.status_id || fields.status_text || fields.about || fields.banner_colour ||
                           fields.accent_colour || fields.hidden_badges || fields.findable || fields.avatar_id;
  if (any_profile) {
    auto update = accounts::validate_profile(fields);
    if (!update) {
      return tl::unexpected(text(400, update.error()));
    }
    // An edit can only point at the avatar already stored for the user. The media type is taken
    // from that stored row; the body has no say in it.
    if (update->avatar == accounts::ProfileUpdate::Avatar::set) {
      if (!sight.avatar || sight.avatar->avatar_id != update->avatar_id) {
        return tl::unexpected(text(400, kNoAvatar));
      }
      plan.avatar = std::make_pair(sight.avatar->avatar_id, sight.avatar->mime);
    }
    // Moved only now, because the avatar test above still reads it.
    plan.profile = std::move(*update);
    plan.changes.emplace_back("profile");
  }
  if (plan.changes.empty()) {
    return tl::unexpected(text(400, "nothing to change"));
  }
  return plan;
}

#undef HARBEK_PANEL_READ

// The stored profile with the edit's fields over it, written as one row, then the avatar it names.
Result<void> write_edited_profile(Store& store, std::uint32_t user, const accounts::ProfileUpdate& update,
                           const std::optional<std::pair<std::string, std::string>>& avatar, std::uint64_t now) {
  // The upsert is given all the profile columns, so the stored row is read and merged first;
  // without that, an edit of `about` alone would lose the status and the colours. `findable` is
  // handed over from the edit itself, where it may be absent.
  auto stored = HARBEK_TRY(store.profiles().profile(user));
  const ProfileRow row = accounts::merged_profile(std::move(stored), update);
  HARBEK_TRY(store.profiles().upsert_profile(user, row.status_id, row.status_text, row.about, row.hidden_badges,
                                             row.banner_colour, row.accent_colour, update.findable, now));
  // `keep` leaves the stored choice as it is. In the other cases the pair is passed on, and it is
  // empty unless plan_edit found the avatar to set.
  if (update.avatar != accounts::ProfileUpdate::Avatar::keep) {
    HARBEK_TRY(store.profiles().set_profile_avatar(user, avatar, now));
  }
  return {};
}

// The two refusals are ordinary values, not errors, so patch_user can answer them with 404 and 409
// and keep 500 for a store that failed.
enum class EditWrite : std::uint8_t { written, gone, last_superadmin };

// Every write of the edit, inside one transaction: the tier behind its guard first. `judged` is the user the
// edit was planned for; a newcomer on its freed id is `gone`.
Result<EditWrite> write_edit(Store& store, const UserRecord& judged, const EditPlan& plan,
                             const std::optional<handlers::TierPlan>& tier, std::uint64_t now) {
  const std::uint32_t user = judged.id;
  // Both branches settle whether the judged user is still there before any name or profile is
  // written. With a tier, write_tier reports it as part of its own write; without one,
  // still_holds_id is asked.
  if (tier) {
    const auto outcome =
        HARBEK_TRY(handlers::write_tier(store, *tier, handlers::TierGuard::last_superadmin));
    if (outcome == handlers::TierOutcome::no_user) {
      return EditWrite::gone;
    }
    if (outcome == handlers::TierOutcome::last_superadmin) {
      return EditWrite::last_superadmin;
    }
  } else if (!HARBEK_TRY(store.users().still_holds_id(judged))) {
    return EditWrite::gone;
  }
  if (plan.display_name) {
    HARBEK_TRY(store.users().set_display_name(user, *plan.display_name));
  }
  if (plan.nickname) {
    // An empty nickname in the plan means clear, which the store call takes as none.
    const std::optional<std::string_view> nickname =
        plan.nickname->empty() ? std::nullopt : std::optional<std::string_view>(*plan.nickname);
    HARBEK_TRY(store.users().set_nickname(user, nickname));
  }
  if (plan.voice_name) {
    HARBEK_TRY(store.users().set_voice_name(user, *plan.voice_name, now));
  }
  if (plan.profile) {
    HARBEK_TRY(write_edited_profile(store, user, *plan.profile, plan.avatar, now));
  }
  return EditWrite::written;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    // The separator goes in front of each part but the first: `role` and `profile` give `role,
    // profile`.
    out += out.empty() ? part : ", " + part;
  }
  return out;
}

// ---- creation and deletion

// The sessions of the user judged (`holder`, read before a wait): those of the id that carry another key
// are a newcomer's on the freed id.
std::vector<std::shared_ptr<Session>> sessions_of(ServerState& state, const UserRecord& holder) {
  std::vector<std::shared_ptr<Session>> out;
  for (std::shared_ptr<Session>& session : state.sessions().of(holder.id)) {
    // A session with no key recorded does not count as a newcomer's, so it is returned, and
    // closed, along with the holder's.
    const bool newcomer =
        session->with([&](const SessionState& s) { return s.ed25519_key && *s.ed25519_key != holder.ed25519; });
    if (!newcomer) {
      out.push_back(std::move(session));
    }
  }
  return out;
}

// The holder's sessions, each closed with `reason` after an ERROR 5 carrying `told` when there is one, and
// taken out of the table at once. The close is never dropped for a full queue, so a client that stopped
// reading still ends; out of the table it is served nothing more meanwhile.
asio::awaitable<void> tear_down(ServerState& state, UserRecord holder, std::optional<std::string_view> told,
                                std::string_view reason) {
  // The list owns its sessions, so taking them out of the table inside the loop neither disturbs
  // the iteration nor frees the session in hand.
  for (const std::shared_ptr<Session>& session : sessions_of(state, holder)) {
    // The error is sent before the close so that the client can still receive it. `told` and
    // `reason` are views held across a wait; the callers pass literals.
    if (told) {
      session->send_error(core::ErrorCode::forbidden, std::string(*told));
    }
    session->close(kCloseNormal, reason);
    co_await state.remove_session(session->id());
  }
}

// The login name of a created user: the one sent, else the display name folded; none when that is no
// valid name.
std::optional<std::string> login_name(const std::string& username, const std::string& display_name) {
  // Taken as it is, since create_user has already trimmed and checked it. Only the folded display
  // name still needs the check.
  if (!username.empty()) {
    return username;
  }
  std::string folded = accounts::fold_username(display_name);
  if (!accounts::valid_username(folded)) {
    return std::nullopt;
  }
  return folded;
}

// The user's row after a guard against taking the last superadmin away, then its erasure, in one
// transaction.
struct Erased {
  // When this or `last_superadmin` is set nothing was deleted, and `counts` and `dms` keep their
  // defaults.
  bool gone = false;
  bool last_superadmin = false;
  ErasureCounts counts;
  // The direct messages the user was in: each lost a member, or went with its last one.
  std::vector<std::uint64_t> dms;
};

Result<Erased> erase_guarded(Store& store, const UserRecord& judged) {
  Erased out;
  const std::uint32_t user = judged.id;
  const auto found = HARBEK_TRY(store.users().user_by_id(user));
  // A second erasure of the same user finds a newcomer on the id: not the one it judged.
  if (!found || found->ed25519 != judged.ed25519) {
    out.gone = true;
    return out;
  }
  // Uses the role just read, not the one judged, since the tier may have changed during the waits
  // before this transaction.
  if (handlers::leaves_no_superadmin(store, found->role, 0)) {
    out.last_superadmin = true;
    return out;
  }
  // Listed before the deletion, while the store can still tell which channels the user was in.
  const auto dms = HARBEK_TRY(store.dm().list_dms_for_user(user));
  for (const DmRow& dm : dms) {
    out.dms.push_back(dm.channel_id);
  }
  out.counts = HARBEK_TRY(store.erasure().delete_user_data(user));
  return out;
}

// Null unless set_erasure_gap has stored a hook, and with null erasure_gap does nothing. Being
// atomic, it can be set from another thread than the one that runs a deletion.
std::atomic<ErasureGap> erasure_gap_hook{nullptr};

asio::awaitable<void> erasure_gap(std::uint32_t user, ErasureStep step) {
  // Loaded once, so the pointer tested is the pointer called even if the hook is replaced in
  // between.
  if (const ErasureGap gap = erasure_gap_hook.load()) {
    co_await gap(user, step);
  }
}

// ---- moderation

bool valid_badge(std::string_view badge) {
  // The length is in bytes, which equals characters here because only ASCII passes.
  return badge.size() <= kBadgeChars && std::all_of(badge.begin(), badge.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

json ban_entry(const BanRow& row) {
  return json{{"by", row.banned_by}, {"created_at", row.created_at}, {"reason", text_or_null(row.reason)},
              {"until", row.until}, {"user_id", row.user_id}};
}

std::uint32_t user_of(const Call& call) { return static_cast<std::uint32_t>(call.id); }

}  // namespace

void set_erasure_gap(ErasureGap hook) { erasure_gap_hook.store(hook); }

// Clears what memory keeps under the id, straight after the rows are gone. Called for an erasure
// that did not happen, it would wipe the state of someone who still holds the id, so delete_user
// tests the outcome first.
void forget_erased(ServerState& state, std::uint32_t user, const ErasureCounts& counts) {
  state.abuse().forget_user(user);
  state.media().forget_user(user);
  // Counted in the step that deletes them, as every delete is.
  for (const std::uint64_t dm : counts.dm_channels) {
    state.voice().count_delete(dm);
  }
}

std::uint64_t page_limit(std::optional<std::string_view> value) {
  return query_count(value, kUsersPerPage, kUsersPerPageMost);
}

std::uint64_t page_offset(std::optional<std::string_view> value) {
  // An absent offset and an unreadable one both mean the start of the list.
  const auto asked = value ? parse_decimal(*value) : std::nullopt;
  return asked.value_or(0);
}

// ---- identities

MintedIdentity mint_identity() {
  // Makes two independent key pairs, each public half computed from its random secret. create_user
  // seals the secrets when a password was given and otherwise lets them go; the user row gets the
  // public halves only.
  MintedIdentity out;
  out.ed25519_seed = crypto::random_32();
  out.ed25519_pub = crypto::ed25519_public(out.ed25519_seed);
  out.x25519_secret = crypto::random_32();
  out.x25519_pub = crypto::x25519_public(out.x25519_secret);
  return out;
}

std::string identity_document(const MintedIdentity& identity, std::uint64_t created_at_ms) {
  // The 64-byte private form: bytes 0 to 31 are the seed and bytes 32 to 63 the public key.
  std::array<std::uint8_t, 64> ed25519_priv{};
  std::copy(identity.ed25519_seed.begin(), identity.ed25519_seed.end(), ed25519_priv.begin());
  std::copy(identity.ed25519_pub.begin(), identity.ed25519_pub.end(), ed25519_priv.begin() + 32);
  // The secrets in this text are only base64, which anyone can read back, so it is meant to go
  // straight into the encryption of seal_identity.
  const json document{{"created_at", created_at_ms},
                      {"ed25519_priv", http::base64_encode(ed25519_priv)},
                      {"ed25519_pub", http::base64_encode(identity.ed25519_pub)},
                      {"v", 1},
                      {"x25519_priv", http::base64_encode(identity.x25519_secret)},
                      {"x25519_pub", http::base64_encode(identity.x25519_pub)}};
  return document.dump();
}

Result<SealedIdentity> seal_identity(std::string_view password, const MintedIdentity& identity,
                                     std::uint64_t created_at_ms) {
  SealedIdentity out;
  // A fresh salt for each sealing. It is returned with the ciphertext because the password alone
  // cannot give the same key again.
  out.salt = crypto::random_16();
  auto derived = crypto::PasswordDerivation::from_password(crypto::text_bytes(password), out.salt);
  if (!derived) {
    return fail("deriving the password key: " + derived.error().message());
  }
  // The derived key does not encrypt anything itself: it is hashed after a fixed label, which ties
  // the result to this one use. Opening the seal takes the same label, the same order and the same
  // 32-byte length, which is also what fits `key` below.
  auto digest = crypto::blake2b({crypto::text_bytes(kAccountSealLabel), derived->key}, 32);
  if (!digest) {
    return fail("hashing the seal key: " + digest.error().message());
  }
  crypto::Key32 key{};
  std::copy(digest->begin(), digest->end(), key.begin());
  const crypto::Nonce24 nonce = crypto::random_24();
  const std::string document = identity_document(identity, created_at_ms);
  auto sealed = crypto::xchacha_encrypt(key, nonce, crypto::text_bytes(document), {});
  if (!sealed) {
    return fail("sealing the identity: " + sealed.error().message());
  }
  // `wrapped` is the 24-byte nonce followed by the ciphertext, so decryption starts at offset 24.
  // The nonce is no secret, but the seal cannot be opened without it.
  out.wrapped.reserve(nonce.size() + sealed->size());
  out.wrapped.insert(out.wrapped.end(), nonce.begin(), nonce.end());
  out.wrapped.insert(out.wrapped.end(), sealed->begin(), sealed->end());
  return out;
}

// ---- listing and detail

asio::awaitable<Result<json>> list_users(AdminWeb& web, const http::Request& request) {
  // Copied out of the request, so the closure has text of its own while the store runs it.
  const std::string query(request.query_param("q").value_or(""));
  const std::uint64_t limit = page_limit(request.query_param("limit"));
  const std::uint64_t offset = page_offset(request.query_param("offset"));
  auto read = [query, limit, offset, now = now_ms()](Store& store) {
    return read_page(store, query, limit, offset, now);
  };
  auto page = co_await web.state().db().run(std::move(read));
  HARBEK_CO_CHECK(page);
  // Taken after the wait, so the online marks are as fresh as the answer and can be newer than the
  // rows.
  const auto online = users_online(web.state());
  json users = json::array();
  for (const PageRow& row : page->rows) {
    users.push_back(listed_user(row, online.count(row.user.id) != 0));
  }
  // `limit` and `offset` go back as applied, which can differ from what the query asked for.
  co_return json{{"limit", limit}, {"offset", offset}, {"ok", true}, {"total", page->total}, {"users", std::move(users)}};
}

asio::awaitable<Result<std::optional<json>>> user_detail(AdminWeb& web, std::uint32_t user) {
  // Asked once and used twice: it decides whether the address is read, and later which reason is
  // given. Two separate readings could disagree and blame the account for a setting of the server.
  const EmailAvailability mail = web.state().email_availability();
  const bool with_email = mail.usable && mail.recovery;
  auto read = [user, with_email, now = now_ms()](Store& store) { return read_detail(store, user, now, with_email); };
  auto rows = co_await web.state().db().run(std::move(read));
  HARBEK_CO_CHECK(rows);
  if (!*rows) {
    co_return std::nullopt;
  }
  const DetailRows& r = **rows;
  co_return json{{"badges", detail_badges(r.badges)},
                 {"ban", detail_ban(r.ban)},
                 {"ok", true},
                 {"profile", detail_profile(r.profile)},
                 {"recovery", detail_recovery(mail, r.email)},
                 {"sessions", detail_sessions(web.state(), user)},
                 {"user", detail_user(r)}};
}

// Finds the shares through the holder's sessions, so it has to run before tear_down takes those
// out of the table.
void end_shares(AdminWeb& web, const UserRecord& holder) {
  ServerState& state = web.state();
  for (const auto& session : sessions_of(state, holder)) {
    // Only the channel number is copied out inside `with`; the share is ended after that call has
    // returned. 0 stands for no voice channel.
    const std::uint16_t channel = session->with([](const SessionState& s) { return s.voice_channel; });
    if (channel != 0) {
      streaming::end_share(state, channel, holder.id);
    }
  }
}

asio::awaitable<Response> list_users_route(const Call& call) {
  const auto listed = co_await list_users(call.web, call.request);
  co_return answer_value(listed);
}

namespace {

// Shared with patch_user, which answers an edit with the user's detail as it then stands.
asio::awaitable<Response> detail_answer(AdminWeb& web, std::uint32_t user) {
  const auto detail = co_await user_detail(web, user);
  if (!detail) {
    co_return internal(detail.error());
  }
  if (!*detail) {
    co_return text(404, kNoSuchUser);
  }
  co_return json_ok(**detail);
}

}  // namespace

asio::awaitable<Response> user_detail_route(const Call& call) { co_return co_await detail_answer(call.web, user_of(call)); }

// ---- edits

asio::awaitable<Response> patch_user(const Call& call) {
  AdminWeb& web = call.web;
  ServerState& state = web.state();
  const std::uint32_t user = user_of(call);
  const std::uint64_t now = now_ms();
  // What the checks need, read before any is made: the count only for a demotion, the avatar only when
  // one is named.
  const auto asked_tier = json_u64(call.body, "role");
  // A key that cannot be read counts as not sent here; plan_edit reads it again and gives the
  // refusal. This looks at the new tier alone, and the closure adds whether the user is a
  // superadmin at present.
  const bool may_demote = asked_tier && *asked_tier && **asked_tier < role::superadmin;
  const auto asked_avatar = json_str(call.body, "avatar_id");
  const bool names_avatar = asked_avatar && *asked_avatar;
  auto look = [user, may_demote, names_avatar](Store& store) -> Result<std::optional<EditSight>> {
    auto found = HARBEK_TRY(store.users().user_by_id(user));
    if (!found) {
      return std::nullopt;
    }
    EditSight sight{std::move(*found), std::nullopt, std::nullopt};
    if (may_demote && sight.user.role >= role::superadmin) {
      sight.superadmins = store.admin().admin_count(AdminCount::Superadmins);
    }
    if (names_avatar) {
      if (auto avatar = store.profiles().avatar(user); avatar && *avatar) {
        sight.avatar = std::move(**avatar);
      }
    }
    return sight;
  };
  auto sight = co_await state.db().run(std::move(look));
  if (!sight) {
    co_return internal(sight.error());
  }
  if (!*sight) {
    co_return text(404, kNoSuchUser);
  }
  // Nothing has been written up to here, so a refusal leaves nothing to undo.
  auto plan = plan_edit(call.body, **sight);
  if (!plan) {
    co_return std::move(plan.error());
  }
  std::optional<handlers::TierPlan> tier;
  if (plan->tier) {
    // The judged user's key goes along with the id, so the tier is prepared for that person and
    // not for a newcomer. An empty result means that the user has gone.
    auto prepared = co_await handlers::prepare_tier(state, user, *plan->tier, (*sight)->user.ed25519);
    if (!prepared) {
      co_return internal(prepared.error());
    }
    if (!*prepared) {
      co_return text(404, kNoSuchUser);
    }
    tier = std::move(**prepared);
  }
  // The plan and the tier are copied, not moved, because the announcement and the audit text below
  // still need them.
  auto write = [judged = (*sight)->user, plan = *plan, tier, now](Store& store) {
    return write_edit(store, judged, plan, tier, now);
  };
  // One transaction for all parts of the edit: if the profile fails to write after the names were
  // set, the names are rolled back with it.
  auto written = co_await state.db().transaction(std::move(write));
  if (!written) {
    co_return internal(written.error());
  }
  if (*written == EditWrite::gone) {
    co_return text(404, kNoSuchUser);
  }
  if (*written == EditWrite::last_superadmin) {
    co_return text(409, kLastSuperadmin);
  }
  // Erased after the write and its id taken: the edit went with the erasure, and the newcomer hears nothing
  // of it. A tier and names changed together are told from one step, so an erasure cannot land between them.
  if (tier) {
    if (plan->names_changed()) {
      tier->news = handlers::RoleNews::roles_and_names;
    }
    auto settled = co_await handlers::settle_tier(state, std::move(*tier), streaming::end_share);
    if (!settled) {
      co_return internal(settled.error());
    }
    if (!*settled) {
      co_return text(404, kNoSuchUser);
    }
  } else if (plan->names_changed() &&
             !co_await handlers::announce_user_change(state, user, (*sight)->user.ed25519)) {
    co_return text(404, kNoSuchUser);
  }
  // The time is the one taken when the request began, the same that the edit's rows were given.
  co_await audit_after(web, "admin_user_edit",
                       "edited user " + std::to_string(user) + ": " + joined(plan->changes) + ", from the panel", now);
  log::info(kTarget, "admin panel edited a user", {{"admin_session", call.session.expires_at}, {"user", user}});
  // Read again, not built from the plan, so the answer shows what the store holds now.
  co_return co_await detail_answer(web, user);
}

// ---- creation and deletion

asio::awaitable<Response> create_user(const Call& call) {
  AdminWeb& web = call.web;
  ServerState& state = web.state();
  const Body body = call.body;
  // Every check of the body comes before the first write.
  const auto display_read = json_str(body, "display_name");
  if (!display_read) {
    co_return text(400, display_read.error());
  }
  if (!*display_read) {
    co_return text(400, "a display name is required");
  }
  const std::string display_name = trimmed(**display_read);
  if (!valid_display_name(display_name)) {
    co_return text(400, kDisplayNameRule);
  }
  const auto password_read = json_str(body, "password");
  if (!password_read) {
    co_return text(400, password_read.error());
  }
  // An empty password and an absent one mean the same: the user is made without a login.
  const std::string password = password_read->value_or("");
  const auto tier_read = json_u64(body, "role");
  if (!tier_read) {
    co_return text(400, tier_read.error());
  }
  const std::uint64_t tier = tier_read->value_or(role::member);
  if (!role::is_known(tier)) {
    co_return text(400, kUnknownRole);
  }
  // The lower bound counts characters and the upper one bytes, so a password of multi-byte letters
  // reaches the upper bound with fewer characters.
  if (!password.empty() &&
      (core::utf8::count_code_points(password) < kPasswordChars || password.size() > kPasswordBytesMost)) {
    co_return text(400, "a password is 8 characters or more");
  }
  const auto username_read = json_str(body, "username");
  if (!username_read) {
    co_return text(400, username_read.error());
  }
  // Blanks alone count as not sent; login_name then tries the display name.
  const std::string username = trimmed(username_read->value_or(""));
  if (!username.empty() && !accounts::valid_username(username)) {
    co_return text(400, kUsernameRule);
  }

  const MintedIdentity identity = mint_identity();
  const std::uint64_t now = now_ms();
  // The user and its tier go in together: no user is left with the tier registration gave it.
  auto enrol = [identity_pub = identity.ed25519_pub, x25519_pub = identity.x25519_pub, display_name, tier,
                limit = state.config().max_users, now](Store& store) -> tl::expected<UserRecord, RegisterError> {
    auto registered = store.users().register_user(identity_pub, x25519_pub, display_name, limit, now);
    if (!registered) {
      return registered;
    }
    auto assigned = handlers::checked_write(store.roles().assign_tier(registered->id, tier), "giving the new user its tier");
    if (!assigned) {
      // Handing back an error makes the transaction fail, which takes the registration back as
      // well. The error keeps its own alternative in the variant, so the route below does not
      // mistake it for a full server.
      return tl::unexpected(RegisterError(std::move(assigned.error())));
    }
    return registered;
  };
  auto enrolled = co_await state.db().transaction(std::move(enrol));
  if (!enrolled) {
    if (std::holds_alternative<ServerFull>(enrolled.error())) {
      co_return text(409, "this server is full");
    }
    co_return internal(std::get<Error>(enrolled.error()));
  }
  const std::uint32_t user = enrolled->id;
  // Placed after the commit, so that the reload finds the new user's tier.
  co_await handlers::reload_permissions(state);

  std::optional<std::string> login;
  if (!password.empty()) {
    login = login_name(username, display_name);
    if (!login) {
      co_return text(400, "the display name does not make a usable username; send one");
    }
    // A Result has to hold something before the block fills it; this error is overwritten below.
    // The inner block gives the gate pass back as soon as the derivation is done, so the store
    // write does not hold up the next one.
    Result<SealedIdentity> sealed = fail("not sealed");
    {
      // One derivation at a time for the whole panel, off the connection's thread.
      auto pass = co_await web.derivation_gate().enter();
      auto seal = [password, identity, now] { return seal_identity(password, identity, now); };
      sealed = co_await state.blocking_pool().run(std::move(seal));
    }
    if (!sealed) {
      co_return internal(sealed.error());
    }
    // The store gets the salt and the sealed bytes; the password itself is not handed over.
    auto put = [user, name = *login, sealed = std::move(*sealed), now](Store& store) {
      return store.accounts().put_account(user, name, sealed.salt, sealed.wrapped, now);
    };
    auto stored = co_await state.db().run(std::move(put));
    // A refusal, as opposed to a failure, leaves the user in place without a login. The answer
    // carries `ok` false together with the id, so the panel knows which user now exists.
    if (const auto taken = refusal_of(stored)) {
      const std::string detail = "the user was created without a login: " + std::string(taken->text());
      log::warn(kTarget, "admin panel could not create the login", {{"error", taken->text()}, {"user", user}});
      co_return json_ok(json{{"detail", detail}, {"ok", false}, {"user_id", user}});
    }
    if (!stored) {
      co_return internal(std::get<Error>(stored.error()));
    }
  }
  co_await audit_after(web, "admin_user_create",
                       "created user " + std::to_string(user) + " (" + display_name + "), role " +
                           std::string(role::name(tier)) + ", from " + call.peer.ip,
                       now);
  log::info(kTarget, "admin panel created a user", {{"admin_session", call.session.expires_at}, {"user", user}});
  // The password and the login name go back only when a login was made; otherwise both are null.
  co_return json_ok(json{{"ok", true},
                         {"password", login ? json(password) : json(nullptr)},
                         {"user_id", user},
                         {"username", text_or_null(login)}});
}

asio::awaitable<Response> delete_user(const Call& call) {
  AdminWeb& web = call.web;
  ServerState& state = web.state();
  const std::uint32_t user = user_of(call);
  auto look = [user](Store& store) -> Result<std::optional<std::pair<UserRecord, bool>>> {
    auto found = HARBEK_TRY(store.users().user_by_id(user));
    if (!found) {
      return std::nullopt;
    }
    // Asked before any session is closed, so that a refusal here leaves the user undisturbed.
    // erase_guarded asks again in its transaction, because the number of superadmins can fall in
    // between.
    const bool last = handlers::leaves_no_superadmin(store, found->role, 0);
    return std::make_pair(std::move(*found), last);
  };
  auto found = co_await state.db().run(std::move(look));
  if (!found) {
    co_return internal(found.error());
  }
  if (!*found) {
    co_return text(404, kNoSuchUser);
  }
  if ((*found)->second) {
    co_return text(409, kLastSuperadmin);
  }
  // A copy kept for the whole deletion. The later steps compare its key, so that they pass over a
  // newcomer on the same id.
  const UserRecord judged = (*found)->first;
  const std::string display_name = judged.display_name;
  // From here to the answer the user's key signs in nowhere; a session that took the id before is among
  // those closed next.
  const SessionTable::Erasure erasing(state.sessions(), (*found)->first.ed25519);
  end_shares(web, judged);
  co_await tear_down(state, judged, std::nullopt, "account removed");
  co_await erasure_gap(user, ErasureStep::sessions_closed);
  // Rotated while the user still stands in the store: the erasure then takes the epochs denied to it
  // along, so an id given again later is not refused the keys of today.
  auto rotated = co_await handlers::rotate_channels_after_user_removal(state, user, judged.ed25519);
  // Not fatal: the failure is logged and the erasure goes on.
  if (!rotated) {
    log::warn(kTarget, "admin panel could not rotate after a removal",
              {{"error", error_text(rotated.error())}, {"user", user}});
  }
  // What memory keeps under the id goes in the erasure's own step: a newcomer registered next, on the
  // store's thread too, takes the id only after it, and starts as one that never had it.
  auto erase = [&state, user, judged](Store& store) {
    // Read before the transaction, so it marks the state of the channel rows from which this
    // change starts.
    const std::uint64_t since = store.channel_rows_generation();
    // The transaction is opened inside a plain store trip instead of through `db().transaction`,
    // so the clearing of memory comes after the commit and still belongs to the same trip.
    auto erased = store.transaction([&judged](Store& s) { return erase_guarded(s, judged); });
    if (erased) {
      state.media().channels_changed(store, since, erased->dms);
    }
    if (erased && !erased->gone && !erased->last_superadmin) {
      forget_erased(state, user, erased->counts);
    }
    return erased;
  };
  auto erased = co_await state.db().run(std::move(erase));
  if (!erased) {
    co_return internal(erased.error());
  }
  if (erased->gone) {
    co_return text(404, kNoSuchUser);
  }
  if (erased->last_superadmin) {
    co_return text(409, kLastSuperadmin);
  }
  co_await erasure_gap(user, ErasureStep::rows_deleted);
  co_await handlers::reload_permissions(state);
  const ErasureCounts counts = erased->counts;
  co_await audit_after(web, "admin_user_delete",
                       "deleted user " + std::to_string(user) + " (" + display_name + ") and " +
                           std::to_string(counts.rows) + " rows from " + call.peer.ip,
                       now_ms());
  log::info(kTarget, "admin panel deleted a user",
            {{"admin_session", call.session.expires_at}, {"user", user}, {"rows", counts.rows}});
  co_return json_ok(
      json{{"ok", true}, {"removed_dm_channels", counts.dm_channels.size()}, {"removed_rows", counts.rows}});
}

// ---- moderation

asio::awaitable<Response> ban(const Call& call) {
  AdminWeb& web = call.web;
  const std::uint32_t user = user_of(call);
  auto found = co_await read_user(web, user);
  if (!found) {
    co_return internal(found.error());
  }
  if (!*found) {
    co_return text(404, kNoSuchUser);
  }
  // Tested before the body is read, so a superadmin is refused whatever the body holds.
  if ((*found)->role >= role::superadmin) {
    co_return text(403, "a superadmin cannot be banned");
  }
  const auto reason_read = json_str(call.body, "reason");
  if (!reason_read) {
    co_return text(400, reason_read.error());
  }
  // A reason made of blanks becomes none, and the length is measured only when something is left.
  std::optional<std::string> reason = trimmed(reason_read->value_or(""));
  if (reason->empty()) {
    reason.reset();
  } else if (core::utf8::count_code_points(*reason) > kReasonChars) {
    co_return text(400, "a reason is at most 280 characters");
  }
  const auto hours_read = json_u64(call.body, "hours");
  if (!hours_read) {
    co_return text(400, hours_read.error());
  }
  // 0 or an absent value means a permanent ban, kept as an `until` of 0. Values above the maximum
  // are cut down to it without an error.
  const std::uint64_t hours = std::min(hours_read->value_or(0), kBanHoursMost);
  const std::uint64_t now = now_ms();
  // The hours were capped before this multiplication. A ban of 24 hours adds 24 * 3,600,000 =
  // 86,400,000 ms to `now`.
  const std::uint64_t until = hours == 0 ? 0 : saturating_sum(now, hours * kHourMs);
  // Stored before the sessions are closed; the other way round, a client could reconnect before
  // the ban exists.
  auto banned = co_await handlers::ban_member(web.state(), **found, reason, until, 0, now);
  if (!banned) {
    co_return internal(banned.error());
  }
  if (*banned == handlers::BanOutcome::user_gone) {
    co_return text(404, kNoSuchUser);
  }
  end_shares(web, **found);
  co_await tear_down(web.state(), **found, "banned", "banned");
  const std::string length = hours == 0 ? " permanently" : " for " + std::to_string(hours) + "h";
  co_await audit_after(web, "admin_user_ban",
                       "banned user " + std::to_string(user) + length + " from " + call.peer.ip, now);
  log::info(kTarget, "admin panel banned a user", {{"admin_session", call.session.expires_at}, {"user", user}});
  co_return json_ok(json{{"ok", true}, {"until", until}});
}

// Writes nothing to the store but the audit entry, so nothing here keeps the user from signing in
// again. The key comparison in sessions_of keeps a newcomer on the id from being closed instead.
asio::awaitable<Response> kick(const Call& call) {
  AdminWeb& web = call.web;
  const std::uint32_t user = user_of(call);
  auto found = co_await read_user(web, user);
  if (!found || !*found) {
    co_return text(404, kNoSuchUser);
  }
  if (sessions_of(web.state(), **found).empty()) {
    // An erasure in the wait above closed them: the person is gone, not away.
    auto look = [judged = **found](Store& store) { return store.users().still_holds_id(judged); };
    auto holds = co_await web.state().db().run(std::move(look));
    if (!holds) {
      co_return internal(holds.error());
    }
    co_return *holds ? text(409, "that person is not connected") : text(404, kNoSuchUser);
  }
  end_shares(web, **found);
  co_await tear_down(web.state(), **found, "kicked", "kicked");
  co_await audit_after(web, "admin_user_kick", "kicked user " + std::to_string(user) + " from " + call.peer.ip,
                       now_ms());
  log::info(kTarget, "admin panel kicked a user", {{"admin_session", call.session.expires_at}, {"user", user}});
  co_return json_ok(json{{"ok", true}});
}

asio::awaitable<Response> unban(const Call& call) {
  AdminWeb& web = call.web;
  const std::uint32_t user = user_of(call);
  auto lift = [user, now = now_ms()](Store& store) -> Result<bool> {
    // A ban that has run out counts as none, so trying to lift it gives the 404. The look and the
    // removal share one store trip, and the audit follows only when something was lifted.
    const auto ban = HARBEK_TRY(store.moderation().active_ban(user, now));
    if (!ban) {
      return false;
    }
    HARBEK_TRY(store.moderation().unban_user(user));
    return true;
  };
  auto lifted = co_await web.state().db().run(std::move(lift));
  if (!lifted) {
    co_return internal(lifted.error());
  }
  if (!*lifted) {
    co_return text(404, "that person is not banned");
  }
  co_await audit_after(web, "admin_user_unban", "unbanned user " + std::to_string(user) + " from " + call.peer.ip,
                       now_ms());
  log::info(kTarget, "admin panel unbanned a user", {{"admin_session", call.session.expires_at}, {"user", user}});
  co_return json_ok(json{{"ok", true}});
}

asio::awaitable<Response> list_bans_route(const Call& call) {
  auto read = [](Store& store) { return store.moderation().list_bans(); };
  auto rows = co_await call.web.state().db().run(std::move(read));
  if (!rows) {
    co_return internal(rows.error());
  }
  const std::uint64_t now = now_ms();
  json bans = json::array();
  for (const BanRow& row : *rows) {
    // Leaves out bans that have run out. 0 has no end; with `now` at 1000, an `until` of 1001 is
    // listed and one of 1000 is not.
    if (row.until == 0 || row.until > now) {
      bans.push_back(ban_entry(row));
    }
  }
  co_return json_ok(json{{"bans", std::move(bans)}, {"ok", true}});
}

asio::awaitable<Response> issue_badge(const Call& call) {
  AdminWeb& web = call.web;
  const std::uint32_t user = user_of(call);
  const auto badge_read = json_str(call.body, "badge");
  if (!badge_read) {
    co_return text(400, badge_read.error());
  }
  if (!*badge_read) {
    co_return text(400, "a badge is required");
  }
  const std::string badge = **badge_read;
  if (!valid_badge(badge)) {
    co_return text(400, "a badge id is letters, digits, dash or underscore");
  }
  auto found = co_await read_user(web, user);
  if (!found || !*found) {
    co_return text(404, kNoSuchUser);
  }
  const std::uint64_t now = now_ms();
  auto issue = [judged = **found, badge, now](Store& store) -> Result<bool> {
    // The user was read in an earlier trip, so the identity is checked again in the trip that
    // writes; otherwise the badge could land on a newcomer to the id.
    if (!HARBEK_TRY(store.users().still_holds_id(judged))) {
      return false;
    }
    HARBEK_TRY(store.profiles().issue_badge(judged.id, badge, now));
    return true;
  };
  auto issued = co_await web.state().db().run(std::move(issue));
  if (!issued) {
    co_return internal(issued.error());
  }
  if (!*issued) {
    co_return text(404, kNoSuchUser);
  }
  co_await audit_after(web, "admin_badge_issue",
                       "gave " + badge + " to user " + std::to_string(user) + " from " + call.peer.ip, now);
  log::info(kTarget, "admin panel issued a badge", {{"admin_session", call.session.expires_at}, {"user", user}});
  co_return json_ok(json{{"ok", true}});
}

asio::awaitable<Response> revoke_badge(const Call& call) {
  AdminWeb& web = call.web;
  const std::uint32_t user = user_of(call);
  const std::string badge(call.badge);
  // No user is looked up first: an unknown user holds no badge and gets the same 404 as one
  // without this badge.
  auto revoke = [user, badge](Store& store) { return store.profiles().revoke_badge(user, badge); };
  auto revoked = co_await web.state().db().run(std::move(revoke));
  if (!revoked) {
    co_return internal(revoked.error());
  }
  if (!*revoked) {
    co_return text(404, "that person does not hold that badge");
  }
  co_await audit_after(web, "admin_badge_revoke",
                       "took " + badge + " from user " + std::to_string(user) + " from " + call.peer.ip, now_ms());
  log::info(kTarget, "admin panel revoked a badge", {{"admin_session", call.session.expires_at}, {"user", user}});
  co_return json_ok(json{{"ok", true}});
}

// ---- recovery mail

asio::awaitable<Response> recovery_email(const Call& call) {
  AdminWeb& web = call.web;
  ServerState& state = web.state();
  const std::uint32_t user = user_of(call);
  const std::uint64_t now = now_ms();
  // Both results are kept with their errors, so a user who is not there is reported before a
  // problem with the address.
  struct Sight {
    Result<std::optional<UserRecord>> user;
    Result<std::optional<EmailRow>> email;
  };
  auto look = [user](Store& store) { return Sight{store.users().user_by_id(user), store.email().user_email(user)}; };
  const Sight sight = co_await state.db().run(std::move(look));
  if (!sight.user || !*sight.user) {
    co_return text(404, kNoSuchUser);
  }
  const EmailAvailability mail = state.email_availability();
  if (!mail.usable) {
    co_return text(409, "this server cannot send mail, so recovery is not available");
  }
  if (!mail.recovery) {
    co_return text(409, "recovery mode is off on this server, so recovery is not available");
  }
  if (!sight.email) {
    co_return internal(sight.email.error());
  }
  if (!*sight.email || !(*sight.email)->address) {
    co_return text(409, "this account has no recovery address, so recovery is not available");
  }
  const std::string address = *(*sight.email)->address;
  const std::string hint = (*sight.email)->hint;
  // The last check before sending, so requests refused above use up no allowance. The key is the
  // token hash of the panel session, so the limit counts per session and not per user written to.
  if (!web.recovery_limit().try_take(call.session.token_hash, state.clock().now())) {
    co_return text(429, "wait a minute before sending another recovery email");
  }
  const auto sent = co_await accounts::send_recovery(state, address, now, **sight.user);
  // The error is plain text, so the case of a user who has gone is recognised by comparing it with
  // the function that words it. This has to come before the general failure, which would audit it
  // and answer 409.
  if (!sent && sent.error() == accounts::no_holder_text(user)) {
    co_return text(404, kNoSuchUser);
  }
  if (!sent) {
    // A failed attempt is audited too, under an action name of its own.
    co_await audit_after(web, "admin_recovery_email_failed", "user " + std::to_string(user) + ": " + sent.error(),
                         now);
    log::warn(kTarget, "the recovery mail could not be sent", {{"user", user}, {"error", sent.error()}});
    co_return text(409, sent.error());
  }
  co_await audit_after(web, "admin_recovery_email",
                       "sent a recovery mail to user " + std::to_string(user) + " from " + call.peer.ip, now);
  log::info(kTarget, "admin panel asked for a recovery mail",
            {{"admin_session", call.session.expires_at}, {"user", user}});
  // `address` carries the stored hint; the full address is left out of the answer.
  co_return json_ok(json{{"address", hint}, {"ok", true}, {"sent", true}});
}

}  // namespace harbek::server::admin_web
