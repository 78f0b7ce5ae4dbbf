#include "state/media_channels.h"
#include "store/channels.h"
#include "store/dm.h"
#include "store/rows.h"

#include <algorithm>
#include <limits>

namespace harbek::server {

namespace {

constexpr std::uint64_t kAddressable = std::numeric_limits<std::uint16_t>::max();

}  // namespace

Result<MediaChannels> MediaChannels::load(Store& store) {
  auto rows = HARBEK_TRY(store.channels().list_channels());
  MediaChannels out;
  for (const ChannelRecord& row : rows) {
    if (row.id == 0 || row.id > kAddressable) {
      continue;
    }
    MediaChannel facts{row.kind, static_cast<std::uint16_t>(std::min(row.epoch, kAddressable)), {}};
    if (row.kind == static_cast<std::uint64_t>(ChannelKind::dm)) {
      auto members = HARBEK_TRY(store.dm().dm_members(row.id));
      if (members) {
        facts.dm_members = std::move(*members);
        std::sort(facts.dm_members.begin(), facts.dm_members.end());
      }
    }
    out.channels_.emplace(static_cast<std::uint16_t>(row.id), std::move(facts));
  }
  return out;
}

const MediaChannel* MediaChannels::find(std::uint16_t channel) const {
  auto found = channels_.find(channel);
  return found == channels_.end() ? nullptr : &found->second;
}

}  // namespace harbek::server
