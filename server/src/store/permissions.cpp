/*
 * Resolves permission masks from a user's tier, held roles and a channel's overrides, and writes
 * overrides and tiers back. The helpers at the top read rows, the `permission_rules` functions
 * work on rows without touching the database, and the store methods join the two. A mask is built
 * in layers: a base from @everyone and the held roles, then the channel's overrides for @everyone,
 * for the held roles and for the member. The helpers take no `Call` of their own, so a method
 * makes one before using them.
 */
#include <algorithm>
#include <array>
#include <string>

#include "limits/limits.h"
#include "store/channels.h"
#include "store/people_sql.h"
#include "store/permission_rules.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"

namespace harbek::server {

namespace {

namespace role = core::limits::role;

// Every bit a moderator must hold to be kept at tier 3 without ADMINISTRATOR.
constexpr std::uint64_t kModeratorBits = Permission::MANAGE_SERVER | Permission::MANAGE_ROLES |
                                         Permission::BAN_MEMBERS | Permission::KICK_MEMBERS |
                                         Permission::MANAGE_CHANNELS;
constexpr std::uint64_t kDefaultTierBase = 31;
constexpr std::uint64_t kAdminTierBase = 0x1ffff;
constexpr auto kRoleKind = static_cast<std::uint64_t>(OverrideKind::role);
// Also the highest kind `set_channel_override` lets through, so a new kind with a higher value
// needs that check changed too.
constexpr auto kMemberKind = static_cast<std::uint64_t>(OverrideKind::member);

using permission_rules::HeldRole;

// What the resolution reads of a user besides the channel.
struct Standing {
  // For a superadmin `held` stays empty even if role rows exist, so look at `base.superadmin`
  // before drawing anything from the roles.
  BaseMask base;
  std::vector<HeldRole> held;
};

// A missing @everyone row counts as no permissions. Stored bits outside `Permission::ALL` are
// dropped here, as `permission_rules::base_mask` expects of its caller.
Result<std::uint64_t> everyone_perms(sqlite::Connection& conn) {
  auto perms = HARBEK_TRY(store_sql::query_one(
      conn, "SELECT perms FROM roles WHERE id = ?1",
      [](const sqlite::Statement& row) { return store_sql::read_u64(row, 0); }, kEveryoneRoleId));
  return perms.value_or(0) & Permission::ALL;
}

Result<std::optional<std::uint64_t>> tier_of(sqlite::Connection& conn, std::uint32_t user) {
  return store_sql::query_one(
      conn, "SELECT role FROM users WHERE id = ?1",
      [](const sqlite::Statement& row) { return store_sql::read_u64(row, 0); }, user);
}

// Roles without a `roles` row do not count.
Result<std::vector<HeldRole>> held_roles(sqlite::Connection& conn, std::uint32_t user) {
  // The users table is not consulted, so role rows left for an unknown user come back as well;
  // `base_mask` ignores their permissions.
  return store_sql::query_all(
      conn, "SELECT r.id, r.perms FROM member_roles m JOIN roles r ON r.id = m.role WHERE m.user = ?1",
      [](const sqlite::Statement& row) -> Result<HeldRole> {
        auto id = store_sql::read_u64(row, 0);
        auto perms = store_sql::read_u64(row, 1);
        if (auto e = store_sql::first_error(id, perms)) {
          return tl::unexpected(*e);
        }
        return HeldRole{*id, *perms};
      },
      user);
}

// The base mask, and the held roles when the resolution goes on to read overrides.
Result<Standing> standing_of(sqlite::Connection& conn, std::uint32_t user) {
  auto everyone = HARBEK_TRY(everyone_perms(conn));
  auto tier = HARBEK_TRY(tier_of(conn, user));
  if (tier && *tier == role::superadmin) {
    return Standing{BaseMask{Permission::ALL, true}, {}};
  }
  auto held = HARBEK_TRY(held_roles(conn, user));
  const BaseMask base = permission_rules::base_mask(tier, everyone, held);
  return Standing{base, std::move(held)};
}

// Reads kind, target, allow and deny from the columns starting at `first`.
Result<OverrideRecord> read_override(const sqlite::Statement& row, int first) {
  // The offset lets two queries share this reader: `overrides_of` selects kind first and passes 0,
  // while `all_channel_overrides` has the channel in front and passes 1.
  auto kind = store_sql::read_u64(row, first);
  auto target = store_sql::read_u64(row, first + 1);
  auto allow = store_sql::read_u64(row, first + 2);
  auto deny = store_sql::read_u64(row, first + 3);
  if (auto e = store_sql::first_error(kind, target, allow, deny)) {
    return tl::unexpected(*e);
  }
  return OverrideRecord{*kind, *target, *allow, *deny};
}

Result<std::vector<OverrideRecord>> overrides_of(sqlite::Connection& conn, std::uint64_t channel) {
  // The upsert in `write_override` needs (channel, kind, target) to be unique, so a channel has at
  // most one override for a given role or member.
  return store_sql::query_all(
      conn,
      "SELECT kind, target, allow, deny FROM channel_overrides WHERE channel = ?1 "
      "ORDER BY kind, target",
      [](const sqlite::Statement& row) { return read_override(row, 0); }, channel);
}

tl::expected<void, PermissionError> write_override(sqlite::Connection& conn, std::uint64_t channel,
                                                   std::uint64_t kind, std::uint64_t target, std::uint64_t allow,
                                                   std::uint64_t deny) {
  // The checks come before the delete as well: clearing an override of a role or user that is gone
  // is refused, not passed over. When channel and target are both unknown, the refusal names the
  // channel.
  auto channel_rows = HARBEK_TRY(store_sql::integer(conn, "SELECT COUNT(*) FROM channels WHERE id = ?1", channel));
  if (channel_rows == 0) {
    return refuse(PermissionRefusal{PermissionRefusal::Kind::NoSuchChannel, channel});
  }
  if (kind == kRoleKind) {
    auto role_rows = HARBEK_TRY(store_sql::integer(conn, "SELECT COUNT(*) FROM roles WHERE id = ?1", target));
    if (role_rows == 0) {
      return refuse(PermissionRefusal{PermissionRefusal::Kind::NoSuchRole, target});
    }
  }
  // Ids are given again: an override on an id no one holds would pass to whoever registers on it next.
  if (kind == kMemberKind) {
    auto user_rows = HARBEK_TRY(store_sql::integer(conn, "SELECT COUNT(*) FROM users WHERE id = ?1", target));
    if (user_rows == 0) {
      return refuse(PermissionRefusal{PermissionRefusal::Kind::NoSuchUser, target});
    }
  }
  // An override with no bit in either mask would leave a permission mask as it was, so its row is
  // removed instead of stored.
  if (allow == 0 && deny == 0) {
    return refusable<PermissionError>(store_sql::run(
        conn, "DELETE FROM channel_overrides WHERE channel = ?1 AND kind = ?2 AND target = ?3", channel, kind, target));
  }
  return refusable<PermissionError>(store_sql::run(
      conn,
      "INSERT INTO channel_overrides (channel, kind, target, allow, deny) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT (channel, kind, target) DO UPDATE SET allow = excluded.allow, deny = excluded.deny",
      channel, kind, target, allow, deny));
}

}  // namespace

namespace permission_rules {

namespace {

// Deny clears first and allow sets after, so a bit in both ends up set. For mask 0b0110, allow
// 0b0001 and deny 0b0010, clearing gives 0b0100 and the result is 0b0101.
std::uint64_t apply(std::uint64_t mask, std::uint64_t allow, std::uint64_t deny) { return (mask & ~deny) | allow; }

}  // namespace

BaseMask base_mask(std::optional<std::uint64_t> tier, std::uint64_t everyone, std::span<const HeldRole> held) {
  if (tier && *tier == role::superadmin) {
    return BaseMask{Permission::ALL, true};
  }
  if (!tier) {
    // An unknown user has @everyone alone, though stray role rows still pick up role overrides.
    return BaseMask{everyone, false};
  }
  // Roles only add: @everyone 0b001 with roles 0b010 and 0b100 gives 0b111. Taking a bit away is
  // left to overrides.
  std::uint64_t mask = everyone;
  for (const HeldRole& r : held) {
    mask |= r.perms;
  }
  // ADMINISTRATOR widens to every bit, but the flag stays false so that a superadmin can still be
  // told apart.
  if ((mask & Permission::ADMINISTRATOR) != 0) {
    return BaseMask{Permission::ALL, false};
  }
  return BaseMask{mask & Permission::ALL, false};
}

std::uint64_t member_mask(const BaseMask& base, std::span<const HeldRole> held, std::uint32_t user,
                          std::span<const OverrideRecord> overrides) {
  const OverrideRecord* member = nullptr;
  // Role ids and user ids share the target field, so the kind must match too: an override of role
  // 5 is not one of user 5.
  for (const OverrideRecord& o : overrides) {
    if (o.kind == kMemberKind && o.target == user) {
      member = &o;
    }
  }
  return member_mask(base, held, overrides, member);
}

// Base, then @everyone, then the held roles together (an allow beats a deny), then the member.
std::uint64_t member_mask(const BaseMask& base, std::span<const HeldRole> held,
                          std::span<const OverrideRecord> role_overrides, const OverrideRecord* member) {
  // Only the base is tested for ADMINISTRATOR. A deny in a channel therefore cannot reach such a
  // user, and an override that allows the bit adds that bit alone.
  if (base.superadmin || (base.mask & Permission::ADMINISTRATOR) != 0) {
    return Permission::ALL;
  }
  std::uint64_t mask = base.mask;
  const OverrideRecord* everyone = nullptr;
  bool any_role = false;
  std::uint64_t role_allow = 0;
  std::uint64_t role_deny = 0;
  for (const OverrideRecord& o : role_overrides) {
    if (o.kind != kRoleKind) {
      continue;
    }
    // @everyone is a layer of its own below the other roles, so it is kept out of their sums.
    if (o.target == kEveryoneRoleId) {
      everyone = &o;
    } else if (std::any_of(held.begin(), held.end(), [&](const HeldRole& r) { return r.id == o.target; })) {
      any_role = true;
      role_allow |= o.allow;
      role_deny |= o.deny;
    }
  }
  if (everyone != nullptr) {
    mask = apply(mask, everyone->allow, everyone->deny);
  }
  // With one held role denying 0b01 and another allowing it, both sums are 0b01 and `apply` leaves
  // the bit set. Applying role by role would let the last one win.
  if (any_role) {
    mask = apply(mask, role_allow, role_deny);
  }
  // Coming last, the member's own override can take back what a role allowed or give what a role
  // denied.
  if (member != nullptr) {
    mask = apply(mask, member->allow, member->deny);
  }
  return mask & Permission::ALL;
}

std::uint64_t tier_mask(std::uint64_t tier, std::span<const OverrideRecord> overrides) {
  if (tier == role::superadmin) {
    return Permission::ALL;
  }
  std::uint64_t mask = kDefaultTierBase;
  // Zero stands for no role of its own: guest, and a tier not listed here, see the @everyone
  // override alone.
  std::uint64_t tier_role = 0;
  if (tier == role::member) {
    tier_role = kMemberRoleId;
  } else if (tier == role::admin) {
    mask = kAdminTierBase;
    tier_role = kAdminRoleId;
  }
  const OverrideRecord* everyone = nullptr;
  const OverrideRecord* own = nullptr;
  for (const OverrideRecord& o : overrides) {
    if (o.kind != kRoleKind) {
      continue;
    }
    if (o.target == kEveryoneRoleId) {
      everyone = &o;
    } else if (tier_role != 0 && o.target == tier_role) {
      own = &o;
    }
  }
  if (everyone != nullptr) {
    mask = apply(mask, everyone->allow, everyone->deny);
  }
  // The tier's role goes after @everyone and wins over it: if @everyone denies a bit and the
  // member role allows it, members have it and guests do not.
  if (own != nullptr) {
    mask = apply(mask, own->allow, own->deny);
  }
  return mask & Permission::ALL;
}

}  // namespace permission_rules

std::string PermissionRefusal::text() const {
  const std::string n = std::to_string(subject);
  // There is no default case, so a compiler can warn when a new kind has no text; the return after
  // the switch serves a value outside the enum.
  switch (kind) {
    case Kind::BuiltInRole:
      return "role " + n + " is built in and cannot be deleted";
    case Kind::NoSuchRole:
      return "role " + n + " does not exist";
    case Kind::NoSuchChannel:
      return "channel " + n + " does not exist";
    case Kind::NoSuchUser:
      return "no user with id " + n;
    case Kind::UnknownMaskBits:
      return "permission mask " + n + " carries a bit this build does not know";
    case Kind::UnknownOverrideBits:
      return "an override carries a bit this build does not know";
    case Kind::AllowAndDeny:
      return "an override cannot allow and deny the same bit";
    case Kind::UnknownOverrideKind:
      return "override kind " + n + " is not one this build knows";
    case Kind::NotATier:
      return "tier " + n + " is not a role";
    case Kind::OwnerTier:
      return "the owner tier is not editable";
  }
  return "a permission refusal this build does not know";
}

// The resolution reads several tables; doing it under one hold of the lock means a concurrent change is
// seen whole or not at all.
Result<BaseMask> store::Permissions::base_mask(std::uint32_t user) {
  const Call call(*this, "reading base mask");
  return standing_of(*conn_, user).map([](const Standing& s) { return s.base; });
}

// With no override rows for the id, existing channel or not, the answer is the user's base mask.
// Use `channel_for_user` to tell an unknown channel apart.
Result<std::uint64_t> store::Permissions::member_mask(std::uint64_t channel, std::uint32_t user) {
  const Call call(*this, "reading member mask");
  auto standing = HARBEK_TRY(standing_of(*conn_, user));
  if (standing.base.superadmin || (standing.base.mask & Permission::ADMINISTRATOR) != 0) {
    // The overrides cannot change the answer: spare the read.
    return Permission::ALL;
  }
  auto overrides = HARBEK_TRY(overrides_of(*conn_, channel));
  return permission_rules::member_mask(standing.base, standing.held, user, overrides);
}

Result<std::optional<ChannelWithMask>> store::Permissions::channel_for_user(std::uint64_t channel, std::uint32_t user) {
  // Looked up before the mask, so an unknown channel gives none, while a known one where the user
  // has no permissions gives a mask of 0.
  auto found = HARBEK_TRY(store_.channels().channel_by_id(channel));
  if (!found) {
    return std::optional<ChannelWithMask>();
  }
  auto mask = HARBEK_TRY(member_mask(channel, user));
  return std::optional<ChannelWithMask>(ChannelWithMask{std::move(*found), mask});
}

Result<std::vector<OverrideRecord>> store::Permissions::channel_overrides(std::uint64_t channel) {
  const Call call(*this, "reading channel overrides");
  return overrides_of(*conn_, channel);
}

Result<std::vector<ChannelOverrideRow>> store::Permissions::all_channel_overrides() {
  const Call call(*this, "reading all channel overrides");
  return store_sql::query_all(
      *conn_, "SELECT channel, kind, target, allow, deny FROM channel_overrides ORDER BY channel, kind, target",
      [](const sqlite::Statement& row) -> Result<ChannelOverrideRow> {
        auto channel = HARBEK_TRY(store_sql::read_u64(row, 0));
        return read_override(row, 1).map([&](OverrideRecord o) { return ChannelOverrideRow{channel, o}; });
      });
}

tl::expected<void, PermissionError> store::Permissions::set_channel_override(std::uint64_t channel, std::uint64_t kind,
                                                                             std::uint64_t target, std::uint64_t allow,
                                                                             std::uint64_t deny) {
  if (((allow | deny) & ~Permission::ALL) != 0) {
    return refuse(PermissionRefusal{PermissionRefusal::Kind::UnknownOverrideBits});
  }
  // Resolution lets allow win, so a bit in both masks would silently lose its deny.
  if ((allow & deny) != 0) {
    return refuse(PermissionRefusal{PermissionRefusal::Kind::AllowAndDeny});
  }
  if (kind > kMemberKind) {
    return refuse(PermissionRefusal{PermissionRefusal::Kind::UnknownOverrideKind, kind});
  }
  const Call call(*this, "setting channel override");
  return write_override(*conn_, channel, kind, target, allow, deny);
}

Result<std::uint64_t> store::Permissions::tier_mask(std::uint64_t channel, std::uint64_t tier) {
  if (tier == role::superadmin) {
    return Permission::ALL;
  }
  const Call call(*this, "reading tier mask");
  return overrides_of(*conn_, channel).map([tier](const std::vector<OverrideRecord>& overrides) {
    return permission_rules::tier_mask(tier, overrides);
  });
}

Result<std::uint64_t> store::Permissions::effective_perms(std::uint64_t channel, std::uint64_t tier) {
  return tier_mask(channel, tier);
}

tl::expected<void, PermissionError> store::Permissions::set_channel_perm(std::uint64_t channel, std::uint64_t tier,
                                                                         std::uint64_t mask) {
  if ((mask & ~Permission::ALL) != 0) {
    return refuse(PermissionRefusal{PermissionRefusal::Kind::UnknownMaskBits, mask});
  }
  if (!role::is_known(tier)) {
    return refuse(PermissionRefusal{PermissionRefusal::Kind::NotATier, tier});
  }
  if (tier == role::superadmin) {
    return refuse(PermissionRefusal{PermissionRefusal::Kind::OwnerTier});
  }
  const Call call(*this, "setting channel perm");
  // The overrides are read once, before the first write. Writing the guest tier changes @everyone,
  // on which the member and admin masks rest, so working those out later would shift tiers that
  // are meant to stay as they are.
  auto overrides = HARBEK_TRY(overrides_of(*conn_, channel));
  std::array<std::uint64_t, 3> masks{};
  // The tier less one indexes a three-place array, so guest to admin must stay within 1 to 3.
  for (std::uint64_t t = role::guest; t <= role::admin; ++t) {
    masks[t - 1] = t == tier ? mask : permission_rules::tier_mask(t, overrides);
  }
  // Allow and deny together cover every bit, so each override fixes its step's outcome whole.
  for (std::uint64_t t = role::guest; t <= role::admin; ++t) {
    // The tier number is used as the role id. A mask of 0b101 becomes allow 0b101 with the other
    // known bits denied. A mask of 0 becomes a deny of everything, which is not the empty pair
    // that `write_override` deletes.
    const std::uint64_t allow = masks[t - 1];
    if (auto r = write_override(*conn_, channel, kRoleKind, t, allow, Permission::ALL & ~allow); !r) {
      return r;
    }
  }
  return {};
}

Result<std::uint64_t> store::Permissions::refresh_tier(std::uint32_t user) {
  const Call call(*this, "refreshing tier");
  auto tier = HARBEK_TRY(tier_of(*conn_, user));
  if (!tier) {
    return std::uint64_t{0};
  }
  // The top tier does not follow from roles, so it is neither recomputed nor lowered.
  if (*tier == role::superadmin) {
    return role::superadmin;
  }
  auto standing = HARBEK_TRY(standing_of(*conn_, user));
  const std::uint64_t mask = standing.base.mask;
  // Short of ADMINISTRATOR, all five moderator bits are needed: holding four of them gives the
  // member tier.
  std::uint64_t next =
      (mask & Permission::ADMINISTRATOR) != 0 || (mask & kModeratorBits) == kModeratorBits ? role::admin : role::member;
  // A guest stays a guest whatever roles it holds; leaving that tier is not decided here.
  if (*tier == role::guest) {
    next = role::guest;
  }
  if (next != *tier) {
    HARBEK_TRY(store_sql::run(*conn_, "UPDATE users SET role = ?1 WHERE id = ?2", next, user));
  }
  return next;
}

store::Permissions Store::permissions() { return store::Permissions(*this); }

}  // namespace harbek::server
