/*
 * Reads, shapes and checks member profiles. Reading gathers the user, the profile row and the
 * badges into a ProfileSource that does not depend on who is looking; profile_for_viewer then
 * turns it into what one viewer may see. Badges come from the store on a hub and from the member's
 * bound membership token elsewhere. Changes go through validate_profile, whose result
 * merged_profile lays over the stored row. Who is connected and what they play is worked out from
 * the live sessions on request and not cached here.
 */
#include "people/profiles.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "config/config.h"
#include "config/text.h"
#include "global.h"
#include "limits/limits.h"
#include "log.h"
#include "people/accounts.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/backups.h"
#include "store/database.h"
#include "store/profiles.h"
#include "store/users.h"
#include "utf8.h"

namespace harbek::server::accounts {

namespace {

constexpr std::string_view kTarget = "harbek_server::accounts";
constexpr std::string_view kOffline = "offline";
constexpr std::string_view kInvisible = "invisible";
constexpr std::string_view kOnline = "online";

struct BadgeText {
  std::string_view id;
  std::string_view label;
  std::string_view description;
};

// The "og" text names the first hundred whatever the configured limit is: clients show it as it stands.
constexpr BadgeText kBadgeTexts[] = {
    {core::limits::badge_id::og, "OG", "One of the first accounts (max 100)"},
    {core::limits::badge_id::staff, "Staff", "Harbek staff"},
    {core::limits::badge_id::email_verified, "Email verified",
     "the address linked to this account on this server was verified"},
};

// An id missing from the table keeps the fallback label and description, so a badge this build
// does not know can still be shown. The loop compares entry.id because id has been moved from by
// then.
core::BadgeEntry entry_for(std::string id, std::uint64_t user, std::uint64_t issued_at) {
  core::BadgeEntry entry{std::move(id), "Unknown badge", "issued by this server", user, issued_at};
  for (const BadgeText& text : kBadgeTexts) {
    if (entry.id == text.id) {
      entry.label = text.label;
      entry.description = text.description;
    }
  }
  return entry;
}

// The badges of a hub's own store: built-in ones only, in the store's order.
std::vector<core::BadgeEntry> builtin_entries(const std::vector<BadgeRow>& rows) {
  // Rows with other ids are dropped without an error. token_badges does not filter this way and
  // keeps unknown ids with the fallback text.
  std::vector<core::BadgeEntry> out;
  for (const BadgeRow& row : rows) {
    if (core::limits::badge_id::is_builtin(row.badge_id)) {
      out.push_back(badge_entry(row));
    }
  }
  return out;
}

}  // namespace

core::BadgeEntry badge_entry(const BadgeRow& row) { return entry_for(row.badge_id, row.user_id, row.issued_at); }

boost::asio::awaitable<Result<std::vector<core::BadgeEntry>>> badge_list(ServerState& state) {
  // Away from the hub the answer is an empty list, without a read of the store.
  if (!state.config().hub.enabled) {
    co_return std::vector<core::BadgeEntry>{};
  }
  auto read = [](Store& store) { return with_context(store.profiles().all_badges(), "listing the issued badges"); };
  auto rows = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(rows);
  // Filtering before the limit keeps dropped rows from taking up places in the answer.
  std::vector<core::BadgeEntry> entries = builtin_entries(*rows);
  if (entries.size() > core::limits::listing::max_badges) {
    // One answer carries the newest, listed in the store's order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const core::BadgeEntry& a, const core::BadgeEntry& b) { return a.issued_at > b.issued_at; });
    // With a limit of two and badges issued at 10, 20 and 30, the one from 10 is cut. Among equal
    // times the stable sort keeps the store's order, so the same badges are cut on each call over
    // the same rows.
    entries.resize(core::limits::listing::max_badges);
    std::sort(entries.begin(), entries.end(), [](const core::BadgeEntry& a, const core::BadgeEntry& b) {
      return std::tie(a.user_id, a.issued_at, a.id) < std::tie(b.user_id, b.issued_at, b.id);
    });
  }
  co_return entries;
}

tl::expected<TokenBadges, std::string> token_badges(std::span<const std::uint8_t> token, std::uint32_t user) {
  namespace global = core::global;
  // Errors are returned as text and not logged here; fill_profile_badges logs them and carries on.
  auto split = global::split(token);
  if (!split) {
    return tl::unexpected("membership token: " + split.error().name());
  }
  // The signed part still begins with the token prefix, which is not part of the encoded data.
  auto decoded = global::GlobalToken::decode(split->signed_part.subspan(global::TOKEN_PREFIX.size()));
  if (!decoded) {
    return tl::unexpected("membership token: " + decoded.error().name());
  }
  TokenBadges out;
  for (global::GlobalBadge& badge : decoded->badges) {
    // The entries carry the local user id passed in, not an id taken from the token.
    out.badges.push_back(entry_for(std::move(badge.badge_id), user, badge.issued_at));
  }
  out.hidden = std::move(decoded->hidden_badges);
  return out;
}

// Walks the sessions on each call. A caller that also needs what members play should call
// live_facts once and use both parts.
std::unordered_set<std::uint32_t> connected_users(const ServerState& state) { return live_facts(state).connected; }

std::optional<std::string> LiveFacts::playing_of(std::uint32_t user) const {
  auto found = playing.find(user);
  return found == playing.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// A member with several sessions appears once in connected.
LiveFacts live_facts(const ServerState& state) {
  LiveFacts out;
  const auto sessions = state.sessions().list();
  for (const auto& session : *sessions) {
    session->with([&](const SessionState& s) {
      // Sessions without a user yet add nothing.
      if (!s.user_id) {
        return;
      }
      // A session counts once it can stand for its member: a user and both keys.
      if (s.x25519_key && s.ed25519_key) {
        out.connected.insert(*s.user_id);
      }
      // Does not depend on the keys, so a user can be in playing without being in connected.
      // emplace keeps an existing entry, so with two playing sessions the first in the list wins.
      if (s.playing) {
        out.playing.emplace(*s.user_id, *s.playing);
      }
    });
  }
  return out;
}

namespace {

// The badges a profile shows: on the hub the built-in ones of `hub_badges`, elsewhere those of a live
// bound token, if one can be read.
Result<void> fill_profile_badges(Store& store, bool hub, ProfileSource& source, const std::vector<BadgeRow>& hub_badges,
                         std::uint64_t now_ms) {
  // The row's hidden badges can be copied only if there is a row, but the badges and the global
  // mark are set either way. source.profile must therefore be filled before this call.
  if (hub) {
    source.badges = builtin_entries(hub_badges);
    if (source.profile) {
      source.hidden_badges = source.profile->hidden_badges;
    }
    source.global = true;
    return {};
  }
  const std::uint32_t user = source.user.id;
  auto bound = HARBEK_TRY(store.backups().global_account_for(user), "reading the hub binding of a profile");
  // A token expiring exactly now is already expired: with expires_at 1000 and now_ms 1000 the
  // source stays untouched, which means no badges and global false.
  if (!bound || bound->expires_at <= now_ms) {
    return {};
  }
  auto from_token = token_badges(bound->token, user);
  if (!from_token) {
    // An unreadable token is logged and counts as success, so one bad binding cannot make a
    // profile, or a whole batch of them, fail to load. Store errors do fail the read.
    log::warn(kTarget, "a bound membership token could not be read; showing a guest profile",
              {{"user", user}, {"error", from_token.error()}});
    return {};
  }
  source.badges = std::move(from_token->badges);
  source.hidden_badges = std::move(from_token->hidden);
  source.global = true;
  return {};
}

}  // namespace

// Tells two outcomes apart: an error when the store fails, and an empty optional when there is no
// such user.
Result<std::optional<ProfileSource>> read_profile_source(Store& store, bool hub, std::uint32_t user,
                                                         std::uint64_t now_ms) {
  auto record = HARBEK_TRY(store.users().user_by_id(user), "reading the user of a profile");
  if (!record) {
    return std::optional<ProfileSource>();
  }
  // A user without a profile row is normal; profile_for_viewer fills in the defaults.
  auto profile = HARBEK_TRY(store.profiles().profile(user), "reading a profile");
  ProfileSource source{std::move(*record), std::move(profile), {}, {}, false};
  std::vector<BadgeRow> badges;
  if (hub) {
    badges = HARBEK_TRY(store.profiles().badges_for_user(user), "reading the badges of a profile");
  }
  HARBEK_TRY(fill_profile_badges(store, hub, source, badges, now_ms));
  return std::optional<ProfileSource>(std::move(source));
}

// The batch form of read_profile_source. The result follows the order of users, leaves out unknown
// ids and lists a repeated id once: for 7, 3, 7, 9 with no user 9 it holds 7 and 3. Off the hub,
// the binding is still read from the store separately for each user found.
Result<std::vector<ProfileSource>> read_profile_sources(Store& store, bool hub, std::span<const std::uint32_t> users,
                                                        std::uint64_t now_ms) {
  auto rows = HARBEK_TRY(store.profiles().profile_rows(users, hub), "reading the rows of profiles");
  std::unordered_map<std::uint32_t, ProfileSource> found;
  for (UserRecord& user : rows.users) {
    // Copied first, because the user is moved into the source in the same call that needs the id
    // as its key.
    const std::uint32_t id = user.id;
    found.emplace(id, ProfileSource{std::move(user), std::nullopt, {}, {}, false});
  }
  for (ProfileRow& profile : rows.profiles) {
    // A profile row whose user was not returned is skipped.
    if (auto it = found.find(profile.user_id); it != found.end()) {
      it->second.profile = std::move(profile);
    }
  }
  std::unordered_map<std::uint32_t, std::vector<BadgeRow>> badges;
  for (BadgeRow& badge : rows.badges) {
    badges[badge.user_id].push_back(std::move(badge));
  }
  std::vector<ProfileSource> out;
  out.reserve(found.size());
  for (const std::uint32_t id : users) {
    auto it = found.find(id);
    if (it == found.end()) {
      continue;
    }
    // For a user without badges the lookup creates an empty list, which is what is needed here.
    HARBEK_TRY(fill_profile_badges(store, hub, it->second, badges[id], now_ms));
    out.push_back(std::move(it->second));
    // The source has just been moved out, so the entry must go; otherwise a repeated id would add
    // an emptied profile.
    found.erase(it);
  }
  return out;
}

boost::asio::awaitable<Result<std::optional<ProfileSource>>> load_profile_source(ServerState& state,
                                                                                 std::uint32_t user) {
  // The hub setting and the time are captured by value up front, so the read works on the store
  // and these copies without touching the server state.
  auto read = [hub = state.config().hub.enabled, user, now = now_ms()](Store& store) {
    return read_profile_source(store, hub, user, now);
  };
  co_return co_await state.db().run(std::move(read));
}

// Reads no store or live state: the caller passes in whether the member is connected and what they
// play.
core::ProfileEntry profile_for_viewer(const ProfileSource& source, std::uint32_t viewer, bool connected,
                                      bool understands_looking, std::optional<std::string> playing) {
  const bool own = viewer == source.user.id;
  const ProfileRow defaults{.status_id = std::string(kOnline)};
  // The reference may point at defaults, so that row is a named local that lives to the end of the
  // function.
  const ProfileRow& p = source.profile ? *source.profile : defaults;
  core::ProfileEntry entry;
  entry.id = source.user.id;
  entry.display_name = source.user.display_name;
  entry.status_id = presented_status(p.status_id, connected, own, understands_looking);
  // Tests the status as presented to this viewer, not the stored one: a member can be shown as
  // offline while the row says something else.
  const bool hidden = entry.status_id == kOffline || entry.status_id == kInvisible;
  // Others get no status text from a member who looks offline, since it could give away more than
  // the status does. The member still sees their own.
  entry.status_text = entry.status_id == kOffline && !own ? std::string() : p.status_text;
  entry.about = p.about;
  // Applies to the member's own view too: with a presented status of invisible they keep their
  // status text but see no playing entry.
  if (!hidden) {
    entry.playing = std::move(playing);
  }
  entry.avatar_id = p.avatar_id;
  entry.badges = source.badges;
  entry.hidden_badges = source.hidden_badges;
  entry.banner_colour = p.banner_colour;
  entry.accent_colour = p.accent_colour;
  entry.global = source.global;
  entry.member_since = source.user.created_at;
  // Another viewer gets the entry's default here, so the setting is not passed on to them.
  if (own) {
    entry.findable = p.findable;
  }
  return entry;
}

// connected is a reference used after the store read has suspended this coroutine, so the caller
// must keep the set alive until the result arrives.
boost::asio::awaitable<Result<std::optional<core::ProfileEntry>>> build_profile(
    ServerState& state, std::uint32_t user, std::uint32_t viewer, const std::unordered_set<std::uint32_t>& connected,
    bool understands_looking) {
  auto source = co_await load_profile_source(state, user);
  HARBEK_CO_CHECK(source);
  if (!*source) {
    co_return std::optional<core::ProfileEntry>();
  }
  // What the member plays is asked for after the read, so it is current at that point, while
  // connected is as old as the caller's set.
  co_return profile_for_viewer(**source, viewer, connected.count(user) != 0, understands_looking,
                               state.voice().playing_of(user));
}

namespace {

constexpr std::size_t kMaxDisplayNameCharacters = 32;
constexpr std::size_t kMaxDisplayNameBytes = 48;
constexpr std::size_t kMaxStatusTextCharacters = 64;
constexpr std::size_t kMaxAboutCharacters = 280;
constexpr std::size_t kMaxHiddenBadges = 32;

std::string trimmed(std::string_view text) { return std::string(core::limits::trim_unicode_whitespace(text)); }

// Trimmed; empty clears, anything else must be "#" and six lower-case hex digits.
tl::expected<std::optional<std::string>, std::string> checked_colour(const std::optional<std::string>& sent,
                                                                     std::string_view field) {
  // Three outcomes must stay distinct: no value means the field was not sent and stays as it is,
  // an empty string clears the colour, and anything else is the new colour.
  if (!sent) {
    return std::optional<std::string>();
  }
  std::string colour = trimmed(*sent);
  if (!colour.empty() && !core::limits::valid_flair_colour(colour)) {
    return tl::unexpected(std::string(field) + ": must be a lower case #rrggbb colour, or empty to clear it");
  }
  return std::optional<std::string>(std::move(colour));
}

}  // namespace

// A field that was sent replaces the stored one even when empty, which is how a text or colour is
// cleared; one not sent keeps its value. A member without a row starts as online. The display
// name, avatar and findable setting of the update are not applied here.
ProfileRow merged_profile(std::optional<ProfileRow> stored, const ProfileUpdate& update) {
  ProfileRow merged = stored ? std::move(*stored) : ProfileRow{.status_id = "online"};
  auto take = [](std::string& into, const std::optional<std::string>& value) {
    if (value) {
      into = *value;
    }
  };
  take(merged.status_id, update.status_id);
  take(merged.status_text, update.status_text);
  take(merged.about, update.about);
  take(merged.banner_colour, update.banner_colour);
  take(merged.accent_colour, update.accent_colour);
  if (update.hidden_badges) {
    merged.hidden_badges = *update.hidden_badges;
  }
  return merged;
}

// Stops at the first bad field and returns its text, so a caller never gets a partly checked
// update. Fields that were not sent stay unset in the result.
tl::expected<ProfileUpdate, std::string> validate_profile(const ProfileFields& fields) {
  using core::utf8::count_code_points;
  ProfileUpdate out;
  if (fields.display_name) {
    std::string name = trimmed(*fields.display_name);
    if (name.empty()) {
      return tl::unexpected(std::string("display name must not be empty"));
    }
    if (count_code_points(name) > kMaxDisplayNameCharacters) {
      return tl::unexpected("display name must be at most " + std::to_string(kMaxDisplayNameCharacters) +
                            " characters");
    }
    // Both limits are needed: 17 characters of three bytes each pass the limit of 32 characters
    // but take 51 bytes, over the 48 allowed.
    if (name.size() > kMaxDisplayNameBytes) {
      return tl::unexpected("display name must be at most " + std::to_string(kMaxDisplayNameBytes) + " bytes");
    }
    out.display_name = std::move(name);
  }
  if (fields.status_id) {
    // The id is tested as sent, without the trimming that names and colours get.
    if (!core::limits::status_id::is_valid(*fields.status_id)) {
      return tl::unexpected(std::string("status_id must be one of online, idle, dnd, looking, invisible, offline"));
    }
    out.status_id = *fields.status_id;
  }
  if (fields.status_text) {
    // Collapsed before counting, so the limit applies to the text that is kept and not to what was
    // typed.
    std::string text = collapse_plain_text(*fields.status_text);
    if (count_code_points(text) > kMaxStatusTextCharacters) {
      return tl::unexpected("status_text must be at most " + std::to_string(kMaxStatusTextCharacters) + " characters");
    }
    out.status_text = std::move(text);
  }
  if (fields.about) {
    std::string text = collapse_plain_text(*fields.about);
    const std::size_t characters = count_code_points(text);
    if (characters > kMaxAboutCharacters) {
      return tl::unexpected("about must be at most " + std::to_string(kMaxAboutCharacters) + " characters; " +
                            std::to_string(characters) + " would have to be cut, and it is refused rather than truncated");
    }
    out.about = std::move(text);
  }
  if (fields.avatar_id) {
    std::string id = trimmed(*fields.avatar_id);
    if (id.size() > core::limits::avatar::max_id) {
      return tl::unexpected(std::string("avatar_id must be at most 64 bytes"));
    }
    // An empty id after trimming asks for the avatar to be removed. When the field was not sent,
    // avatar keeps its default value.
    out.avatar = id.empty() ? ProfileUpdate::Avatar::clear : ProfileUpdate::Avatar::set;
    out.avatar_id = std::move(id);
  }
  if (fields.hidden_badges) {
    // Counts the ids as sent, before repeats are dropped: 33 copies of "og" are refused, while two
    // copies are kept as one.
    if (fields.hidden_badges->size() > kMaxHiddenBadges) {
      return tl::unexpected(std::string("at most 32 hidden badges are accepted"));
    }
    std::vector<std::string> kept;
    for (const std::string& id : *fields.hidden_badges) {
      if (!core::limits::badge_id::is_builtin(id)) {
        return tl::unexpected("unknown badge id " + quote_text(id) + ": this server issues email_verified, og, staff");
      }
      if (std::find(kept.begin(), kept.end(), id) == kept.end()) {
        kept.push_back(id);
      }
    }
    // An empty list is still set, so merged_profile replaces the stored list with it and no badge
    // stays hidden.
    out.hidden_badges = std::move(kept);
  }
  auto banner = checked_colour(fields.banner_colour, "banner_colour");
  if (!banner) {
    return tl::unexpected(std::move(banner.error()));
  }
  out.banner_colour = std::move(*banner);
  auto accent = checked_colour(fields.accent_colour, "accent_colour");
  if (!accent) {
    return tl::unexpected(std::move(accent.error()));
  }
  out.accent_colour = std::move(*accent);
  // Passed through as sent; there is nothing to check.
  out.findable = fields.findable;
  return out;
}

}  // namespace harbek::server::accounts
