/*
 * Sends a session the roles, then each registered user's tier and held roles, then the overrides
 * of each channel that is not a direct message. One trip to the database reads everything into a
 * Read, and the replies are built from that copy with no further wait between them. The roles are
 * answered before the holdings are looked at, so a failed holdings read still leaves the client
 * with them. Held roles are filtered and ordered by the roles just read, so a failed role read
 * gives users with a tier and an empty list.
 */
#include "handlers/role_state.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "session/session.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::handlers {

namespace {

// What the member and override frames are built from, read in one store call so that they agree.
struct Holdings {
  std::vector<UserRecord> users;
  std::vector<MemberRoleRow> held;
  std::vector<ChannelRecord> channels;
  std::vector<ChannelOverrideRow> overrides;
};

// The four lists are moved into `out` only after the last read succeeded, so the caller gets all
// of them or the error of the first one that failed.
Result<Holdings> read_holdings(Store& store) {
  Holdings out;
  auto users = store.users().list_users();
  if (!users) {
    return tl::unexpected(std::move(users.error()).context("listing users for the role state"));
  }
  auto held = store.roles().all_member_roles();
  if (!held) {
    return tl::unexpected(std::move(held.error()).context("reading member roles for the role state"));
  }
  auto channels = store.channels().list_channels();
  if (!channels) {
    return tl::unexpected(std::move(channels.error()).context("listing channels for the role state"));
  }
  auto overrides = store.permissions().all_channel_overrides();
  if (!overrides) {
    return tl::unexpected(std::move(overrides.error()).context("reading overrides for the role state"));
  }
  out.users = std::move(*users);
  out.held = std::move(*held);
  out.channels = std::move(*channels);
  out.overrides = std::move(*overrides);
  return out;
}

struct Read {
  // Empty when the roles could not be read: the rest is still sent.
  std::vector<RoleRecord> roles;
  Result<Holdings> holdings;
};

}  // namespace

boost::asio::awaitable<Result<void>> send_role_state(ServerState& state, const std::shared_ptr<Session>& session) {
  auto read = [](Store& store) {
    return Read{store.roles().list_roles().value_or(std::vector<RoleRecord>{}), read_holdings(store)};
  };
  Read got = co_await state.db().run(std::move(read));

  core::Roles roles;
  roles.roles.reserve(got.roles.size());
  for (const RoleRecord& r : got.roles) {
    roles.roles.push_back(core::Role{r.id, r.name, r.colour, r.position, r.hoist, r.mentionable, r.perms});
  }
  session->reply(roles);
  if (!got.holdings) {
    co_return tl::unexpected(std::move(got.holdings.error()));
  }
  const Holdings& h = *got.holdings;

  // A user's role ids in the order the store gives one user's: by position, then id, existing roles only.
  // The roles as read are by position descending, then id ascending.
  std::vector<const RoleRecord*> ascending;
  ascending.reserve(got.roles.size());
  for (const RoleRecord& r : got.roles) {
    ascending.push_back(&r);
  }
  std::stable_sort(ascending.begin(), ascending.end(), [](const RoleRecord* a, const RoleRecord* b) {
    return a->position != b->position ? a->position < b->position : a->id < b->id;
  });
  // A role's place in `ascending`, by id: roles 7 and 3 at positions 1 and 2 get ranks 0 and 1. It
  // doubles as the test of whether a held role exists.
  std::unordered_map<std::uint64_t, std::size_t> rank;
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    rank.emplace(ascending[i]->id, i);
  }
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> held_by;
  for (const MemberRoleRow& row : h.held) {
    // Without this test a row naming a role that is not in the list would make `rank.at` throw in
    // the sort below.
    if (rank.count(row.role) != 0) {
      held_by[row.user].push_back(row.role);
    }
  }
  for (const UserRecord& user : h.users) {
    core::MemberRoles frame;
    frame.user = user.id;
    frame.tier = user.role;
    // A user with no entry still gets a frame, with the tier and no roles.
    if (auto found = held_by.find(user.id); found != held_by.end()) {
      frame.roles = std::move(found->second);
      std::sort(frame.roles.begin(), frame.roles.end(),
                [&](std::uint64_t a, std::uint64_t b) { return rank.at(a) < rank.at(b); });
    }
    session->reply(frame);
  }

  // Overrides come ordered by channel; each channel's run is found by binary search.
  auto by_channel = [](const ChannelOverrideRow& row, std::uint64_t channel) { return row.channel < channel; };
  for (const ChannelRecord& channel : h.channels) {
    if (channel.kind == static_cast<std::uint64_t>(ChannelKind::dm)) {
      continue;
    }
    core::ChanOverrides frame;
    frame.channel = channel.id;
    // Relies on the rows being sorted by channel. With rows for channels 2, 5, 5, 9, channel 5
    // starts at the second row and the loop takes two; channel 7 lands on the row for 9 and the
    // loop takes none.
    auto it = std::lower_bound(h.overrides.begin(), h.overrides.end(), channel.id, by_channel);
    for (; it != h.overrides.end() && it->channel == channel.id; ++it) {
      const OverrideRecord& o = it->override;
      frame.overrides.push_back(core::ChannelOverride{o.kind, o.target, o.allow, o.deny});
    }
    session->reply(frame);
  }
  co_return Result<void>{};
}

}  // namespace harbek::server::handlers
