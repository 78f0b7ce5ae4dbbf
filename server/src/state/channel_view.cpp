#include "state/channel_view.h"

namespace harbek::server {

Result<core::Channel> channel_row(Store& store, const ChannelRecord& row, const ChannelViewer& viewer,
                                  std::uint64_t members, const std::unordered_set<std::uint64_t>& categories,
                                  const std::string& status) {
  core::Channel out;
  out.id = row.id;
  out.kind = row.kind;
  out.name = row.name;
  // Clients without categories see what sits under one at top level.
  out.parent = (!viewer.understands_categories && categories.contains(row.parent)) ? 0 : row.parent;
  out.position = row.position;
  out.epoch = row.epoch;
  auto has_key = store.channel_has_key(row.id);
  if (!has_key) {
    return tl::unexpected(std::move(has_key.error()));
  }
  out.has_key = *has_key;
  out.members = members;
  out.limit = row.voice_limit;
  auto perms = viewer.user ? store.member_mask(row.id, *viewer.user) : store.tier_mask(row.id, viewer.tier);
  if (!perms) {
    return tl::unexpected(std::move(perms.error()));
  }
  out.perms = *perms;
  out.status = status;
  out.slowmode = row.slowmode_s;
  return out;
}

}  // namespace harbek::server
