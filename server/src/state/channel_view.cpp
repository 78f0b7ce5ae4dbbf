/*
 * Builds channel rows in two stages. The first reads the store for what is the same for everybody;
 * the second, with no store access, takes its own copy for one viewer and settles the parent and
 * the permission mask. The category ids it tests parents against come from one pass over the
 * stored rows.
 */
#include "state/channel_view.h"
#include "store/channel_keys.h"
#include "store/rows.h"

namespace harbek::server {

Result<core::Channel> shared_channel_row(Store& store, const ChannelRecord& row, std::uint64_t members,
                                         const std::string& status) {
  core::Channel out;
  out.id = row.id;
  out.kind = row.kind;
  out.name = row.name;
  out.parent = row.parent;
  out.position = row.position;
  out.epoch = row.epoch;
  // The one step here that can fail: its error is passed on and no partial row gets out.
  auto has_key = store.channel_keys().channel_has_key(row.id);
  if (!has_key) {
    return tl::unexpected(std::move(has_key.error()));
  }
  out.has_key = *has_key;
  out.members = members;
  out.limit = row.voice_limit;
  out.status = status;
  out.slowmode = row.slowmode_s;
  return out;
}

core::Channel channel_row(core::Channel shared, const ChannelViewer& viewer,
                          const std::unordered_set<std::uint64_t>& categories, const PermissionView& permissions) {
  // Clients without categories see what sits under one at top level.
  if (!viewer.understands_categories && categories.contains(shared.parent)) {
    // Only the parent changes; the position stays the one it had inside the category.
    shared.parent = 0;
  }
  shared.perms = viewer.user ? permissions.member_mask(shared.id, *viewer.user)
                             : permissions.tier_mask(shared.id, viewer.tier);
  return shared;
}

std::unordered_set<std::uint64_t> category_set(const std::vector<ChannelRecord>& rows) {
  std::unordered_set<std::uint64_t> out;
  for (const auto& row : rows) {
    if (row.kind == static_cast<std::uint64_t>(ChannelKind::category)) {
      out.insert(row.id);
    }
  }
  return out;
}

}  // namespace harbek::server
