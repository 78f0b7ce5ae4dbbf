/*
 * Copies roles, users, held roles and channel overrides out of the store in a single transaction
 * and turns them into an in-memory snapshot that answers mask questions by itself. `load` works
 * out each user's standing once and sorts each channel's overrides, so a later member question
 * costs two hash lookups and a binary search before the rules in `permission_rules` are applied.
 * Two snapshots can be compared with `changes_since` to learn whose masks may have moved. A failed
 * read still yields a snapshot, which carries the error and grants nothing.
 */
#include "state/permission_view.h"
#include "state/permissions.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/users.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <tuple>

namespace harbek::server {

namespace {

// Shared by the whole process and drawn from by each view constructed here, failed ones included.
// `fetch_add` returns the old value, so the first view gets 1, not 0. Relaxed order is enough for
// unique, rising numbers; it does not publish the view itself.
std::atomic<std::uint64_t> last_generation{0};

constexpr auto kMemberOverride = static_cast<std::uint64_t>(OverrideKind::member);

struct Tables {
  std::vector<RoleRecord> roles;
  std::vector<UserRecord> users;
  std::vector<MemberRoleRow> member_roles;
  std::vector<ChannelOverrideRow> overrides;
};

Result<Tables> read_tables(Store& store) {
  Tables t;
  auto roles = store.roles().list_roles();
  if (!roles) {
    return tl::unexpected(std::move(roles.error()));
  }
  t.roles = std::move(*roles);
  auto users = store.users().list_users();
  if (!users) {
    return tl::unexpected(std::move(users.error()));
  }
  t.users = std::move(*users);
  auto held = HARBEK_TRY(store.roles().all_member_roles());
  t.member_roles = std::move(held);
  auto overrides = store.permissions().all_channel_overrides();
  if (!overrides) {
    return tl::unexpected(std::move(overrides.error()));
  }
  t.overrides = std::move(*overrides);
  return t;
}

}  // namespace

PermissionView::PermissionView() : generation_(last_generation.fetch_add(1, std::memory_order_relaxed) + 1) {}

// A failed view draws a generation of its own, so it also counts as newer than a good view made
// before it.
PermissionView PermissionView::failed(Error error) {
  PermissionView view;
  view.failure_ = std::move(error);
  return view;
}

PermissionView PermissionView::load(Store& store) {
  auto tables = store.transaction([](Store& s) { return read_tables(s); });
  if (!tables) {
    return failed(std::move(tables.error()).context("loading the permission view"));
  }
  PermissionView view;
  std::uint64_t everyone = 0;
  std::unordered_map<std::uint64_t, std::uint64_t> perms_by_role;
  for (const RoleRecord& r : tables->roles) {
    perms_by_role.emplace(r.id, r.perms);
    if (r.id == kEveryoneRoleId) {
      everyone = r.perms & Permission::ALL;
    }
  }
  // As the store's join does, a held role without a `roles` row is ignored.
  std::unordered_map<std::uint32_t, std::vector<permission_rules::HeldRole>> held;
  for (const MemberRoleRow& m : tables->member_roles) {
    if (auto role = perms_by_role.find(m.role); role != perms_by_role.end()) {
      held[m.user].push_back({m.role, role->second});
    }
  }
  view.stranger_.base = permission_rules::base_mask(std::nullopt, everyone, {});
  for (const UserRecord& u : tables->users) {
    Standing& s = view.users_[u.id];
    // Taking the entry out of `held` leaves only the users without a row there, for the loop that
    // follows. The roles move into `s.held` first because the mask below is worked out from them.
    if (auto found = held.find(u.id); found != held.end()) {
      s.held = std::move(found->second);
      held.erase(found);
    }
    s.base = permission_rules::base_mask(u.role, everyone, s.held);
  }
  // Role rows of users that do not exist still pick up role overrides.
  for (auto& [user, roles] : held) {
    // Braced initialisers run left to right, so the mask is worked out before `roles` is moved
    // away.
    view.users_[user] = Standing{permission_rules::base_mask(std::nullopt, everyone, roles), std::move(roles)};
  }
  for (const ChannelOverrideRow& o : tables->overrides) {
    view.overrides_[o.channel].list.push_back(o.override);
  }
  // With two role overrides followed by three member overrides, `members_from` is 2 and
  // `members_to` is 5; without member overrides the two are equal. Both searches need the sort by
  // kind, and `member_mask` needs the targets ascending within it.
  for (auto& [channel, entry] : view.overrides_) {
    std::vector<OverrideRecord>& list = entry.list;
    std::sort(list.begin(), list.end(), [](const OverrideRecord& a, const OverrideRecord& b) {
      return std::tie(a.kind, a.target) < std::tie(b.kind, b.target);
    });
    auto kind_before = [](const OverrideRecord& o, std::uint64_t kind) { return o.kind < kind; };
    entry.members_from = static_cast<std::size_t>(
        std::lower_bound(list.begin(), list.end(), kMemberOverride, kind_before) - list.begin());
    entry.members_to = static_cast<std::size_t>(
        std::lower_bound(list.begin(), list.end(), kMemberOverride + 1, kind_before) - list.begin());
  }
  return view;
}

const PermissionView::Standing& PermissionView::standing(std::uint32_t user) const {
  auto found = users_.find(user);
  return found == users_.end() ? stranger_ : found->second;
}

const PermissionView::ChannelOverrides& PermissionView::channel_overrides(std::uint64_t channel) const {
  static const ChannelOverrides none;
  auto found = overrides_.find(channel);
  return found == overrides_.end() ? none : found->second;
}

PermissionView::Changes PermissionView::changes_since(const PermissionView& earlier) const {
  Changes out;
  // The stranger's standing holds the everyone mask, which is also an input to each user's base,
  // so a change there may move them all. Past this check both views have an equal stranger, which
  // the second loop below relies on.
  if (failure_ || earlier.failure_ || !(stranger_ == earlier.stranger_)) {
    out.everything = true;
    return out;
  }
  // A user in one view alone stands as a stranger in the other.
  for (const auto& [user, standing] : users_) {
    if (!(standing == earlier.standing(user))) {
      out.users.insert(user);
    }
  }
  for (const auto& [user, standing] : earlier.users_) {
    if (!users_.contains(user) && !(standing == stranger_)) {
      out.users.insert(user);
    }
  }
  auto compare = [&out](std::uint64_t channel, const std::vector<OverrideRecord>& now,
                        const std::vector<OverrideRecord>& before) {
    if (now == before) {
      return;
    }
    // Comparing all four fields makes a changed override show up in both versions: if member 7's
    // `allow` goes from 1 to 3, `moved` holds the old and the new record, and 7 is listed twice.
    // Lists that differ only in order leave `moved` empty.
    auto key = [](const OverrideRecord& o) { return std::tie(o.kind, o.target, o.allow, o.deny); };
    auto by_key = [&key](const OverrideRecord& a, const OverrideRecord& b) { return key(a) < key(b); };
    std::vector<OverrideRecord> a = now;
    std::vector<OverrideRecord> b = before;
    std::sort(a.begin(), a.end(), by_key);
    std::sort(b.begin(), b.end(), by_key);
    std::vector<OverrideRecord> moved;
    std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(moved), by_key);
    std::vector<std::uint32_t> members;
    for (const OverrideRecord& o : moved) {
      const bool of_a_member = o.kind == static_cast<std::uint64_t>(OverrideKind::member);
      if (!of_a_member) {
        // A role's override can touch many users of the channel, so the whole channel is reported
        // and the members gathered so far are dropped.
        out.channels.insert(channel);
        return;
      }
      // A target wider than a user id names nobody.
      if (o.target <= std::numeric_limits<std::uint32_t>::max()) {
        members.push_back(static_cast<std::uint32_t>(o.target));
      }
    }
    if (!members.empty()) {
      out.members_in.emplace(channel, std::move(members));
    }
  };
  for (const auto& [channel, entry] : overrides_) {
    compare(channel, entry.list, earlier.overrides(channel));
  }
  for (const auto& [channel, entry] : earlier.overrides_) {
    if (!overrides_.contains(channel)) {
      compare(channel, overrides(channel), entry.list);
    }
  }
  return out;
}

BaseMask PermissionView::base_mask(std::uint32_t user) const {
  if (failure_) {
    return BaseMask{};
  }
  return standing(user).base;
}

std::uint64_t PermissionView::member_mask(std::uint64_t channel, std::uint32_t user) const {
  if (failure_) {
    return 0;
  }
  const Standing& s = standing(user);
  // Asked for every session of a fan-out: the member's own override is found by halving, not by a walk of
  // every member's.
  const ChannelOverrides& o = channel_overrides(channel);
  const OverrideRecord* first = o.list.data();
  const OverrideRecord* from = first + o.members_from;
  const OverrideRecord* to = first + o.members_to;
  const OverrideRecord* own = nullptr;
  // Over member targets 3, 7 and 9, the search for user 7 stops on its record; for user 8 it stops
  // on 9, which the target check turns into no own override. The id is widened rather than the
  // target narrowed, so a target beyond 32 bits matches nobody.
  if (from != to) {
    const OverrideRecord* at = std::lower_bound(
        from, to, std::uint64_t{user}, [](const OverrideRecord& r, std::uint64_t target) { return r.target < target; });
    own = at != to && at->target == user ? at : nullptr;
  }
  return permission_rules::member_mask(s.base, s.held, std::span<const OverrideRecord>(first, from), own);
}

std::uint64_t PermissionView::tier_mask(std::uint64_t channel, std::uint64_t tier) const {
  if (failure_) {
    return 0;
  }
  return permission_rules::tier_mask(tier, overrides(channel));
}

}  // namespace harbek::server
