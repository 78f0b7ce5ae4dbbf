#pragma once

// The row readers that the user, channel, role, permission and key-row methods share with other store files.

#include <string_view>

#include "error.h"
#include "store/channel_keys.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/sqlite.h"
#include "store/statements.h"

namespace harbek::server::people_sql {

using store_sql::first_error;
using store_sql::read_u64;

// The ten columns every users reader selects, in the order `read_user` maps them.
inline constexpr std::string_view kUserColumns =
    "id, ed25519, x25519, display_name, nickname, voice_name, voice_name_set_at, role, created_at, last_seen";

Result<UserRecord> read_user(const sqlite::Statement& row);
Result<ChannelRecord> read_channel(const sqlite::Statement& row);
Result<RoleRecord> read_role(const sqlite::Statement& row);
Result<KeyRow> read_key_row(const sqlite::Statement& row);

}  // namespace harbek::server::people_sql
