#include "people/profiles.h"

#include <utility>

#include "global.h"
#include "limits/limits.h"
#include "log.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/backups.h"
#include "store/database.h"
#include "store/profiles.h"
#include "store/users.h"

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
  if (!state.config().hub.enabled) {
    co_return std::vector<core::BadgeEntry>{};
  }
  auto read = [](Store& store) { return with_context(store.profiles().all_badges(), "listing the issued badges"); };
  auto rows = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(rows);
  co_return builtin_entries(*rows);
}

tl::expected<TokenBadges, std::string> token_badges(std::span<const std::uint8_t> token, std::uint32_t user) {
  namespace global = core::global;
  auto split = global::split(token);
  if (!split) {
    return tl::unexpected("membership token: " + split.error().name());
  }
  auto decoded = global::GlobalToken::decode(split->signed_part.subspan(global::TOKEN_PREFIX.size()));
  if (!decoded) {
    return tl::unexpected("membership token: " + decoded.error().name());
  }
  TokenBadges out;
  for (global::GlobalBadge& badge : decoded->badges) {
    out.badges.push_back(entry_for(std::move(badge.badge_id), user, badge.issued_at));
  }
  out.hidden = std::move(decoded->hidden_badges);
  return out;
}

std::unordered_set<std::uint32_t> connected_users(const ServerState& state) {
  std::unordered_set<std::uint32_t> out;
  for (const core::Member& member : state.sessions().members()) {
    out.insert(static_cast<std::uint32_t>(member.id));
  }
  return out;
}

Result<std::optional<ProfileSource>> read_profile_source(Store& store, bool hub, std::uint32_t user,
                                                         std::uint64_t now_ms) {
  auto record = HARBEK_TRY(store.users().user_by_id(user), "reading the user of a profile");
  if (!record) {
    return std::optional<ProfileSource>();
  }
  auto profile = store.profiles().profile(user);
  if (!profile) {
    return tl::unexpected(std::move(profile.error()).context("reading a profile"));
  }
  ProfileSource source{std::move(*record), std::move(*profile), {}, {}, false};
  if (hub) {
    auto badges = store.profiles().badges_for_user(user);
    if (!badges) {
      return tl::unexpected(std::move(badges.error()).context("reading the badges of a profile"));
    }
    source.badges = builtin_entries(*badges);
    if (source.profile) {
      source.hidden_badges = source.profile->hidden_badges;
    }
    source.global = true;
    return std::optional<ProfileSource>(std::move(source));
  }
  auto bound = store.backups().global_account_for(user);
  if (!bound) {
    return tl::unexpected(std::move(bound.error()).context("reading the hub binding of a profile"));
  }
  if (*bound && (*bound)->expires_at > now_ms) {
    auto from_token = token_badges((*bound)->token, user);
    if (from_token) {
      source.badges = std::move(from_token->badges);
      source.hidden_badges = std::move(from_token->hidden);
      source.global = true;
    } else {
      log::warn(kTarget, "a bound membership token could not be read; showing a guest profile",
                {{"user", user}, {"error", from_token.error()}});
    }
  }
  return std::optional<ProfileSource>(std::move(source));
}

boost::asio::awaitable<Result<std::optional<ProfileSource>>> load_profile_source(ServerState& state,
                                                                                 std::uint32_t user) {
  auto read = [hub = state.config().hub.enabled, user, now = now_ms()](Store& store) {
    return read_profile_source(store, hub, user, now);
  };
  co_return co_await state.db().run(std::move(read));
}

core::ProfileEntry profile_for_viewer(const ProfileSource& source, std::uint32_t viewer, bool connected,
                                      bool understands_looking, std::optional<std::string> playing) {
  const bool own = viewer == source.user.id;
  const ProfileRow defaults{.status_id = std::string(kOnline)};
  const ProfileRow& p = source.profile ? *source.profile : defaults;
  core::ProfileEntry entry;
  entry.id = source.user.id;
  entry.display_name = source.user.display_name;
  entry.status_id = presented_status(p.status_id, connected, own, understands_looking);
  const bool hidden = entry.status_id == kOffline || entry.status_id == kInvisible;
  entry.status_text = entry.status_id == kOffline && !own ? std::string() : p.status_text;
  entry.about = p.about;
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
  if (own) {
    entry.findable = p.findable;
  }
  return entry;
}

boost::asio::awaitable<Result<std::optional<core::ProfileEntry>>> build_profile(
    ServerState& state, std::uint32_t user, std::uint32_t viewer, const std::unordered_set<std::uint32_t>& connected,
    bool understands_looking) {
  auto source = co_await load_profile_source(state, user);
  HARBEK_CO_CHECK(source);
  if (!*source) {
    co_return std::optional<core::ProfileEntry>();
  }
  co_return profile_for_viewer(**source, viewer, connected.count(user) != 0, understands_looking,
                               state.voice().playing_of(user));
}

}  // namespace harbek::server::accounts
