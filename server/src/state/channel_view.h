#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "frame/records.h"
#include "state/permission_view.h"
#include "state/sessions.h"
#include "store/rows.h"
#include "store/store.h"

namespace harbek::server {

// What every viewer's row of a stored channel shares, read once per broadcast; runs on the store's thread.
Result<core::Channel> shared_channel_row(Store& store, const ChannelRecord& row, std::uint64_t members,
                                         const std::string& status);

// One viewer's row: the shared row with that viewer's permissions, from the permission view, and for a
// client without category support no category parent.
core::Channel channel_row(core::Channel shared, const ChannelViewer& viewer,
                          const std::unordered_set<std::uint64_t>& categories, const PermissionView& permissions);

// The ids of the category rows among `rows`.
std::unordered_set<std::uint64_t> category_set(const std::vector<ChannelRecord>& rows);

}  // namespace harbek::server
