#pragma once

// Statements that more than one method runs on the connection (or transaction) it already holds:
// no store method may call another while holding the connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "store/erasure.h"
#include "store/sqlite.h"

namespace harbek::server::store_sql {

Result<std::int64_t> user_version(sqlite::Connection& conn);
// The statements of `Store::meta_get` and `Store::meta_set`.
Result<std::optional<std::string>> meta_get(sqlite::Connection& conn, std::string_view key);
Result<void> meta_set(sqlite::Connection& conn, std::string_view key, std::string_view value);

// Removes a direct-message channel with its messages, pins, keys, members and overrides, inside the
// caller's transaction (it opens none); stops at the first failing statement. Its attachments are orphaned
// as `orphan_channel_attachments` says.
Result<void> delete_dm_rows(sqlite::Connection& conn, std::uint64_t channel_id);

// Removes every row that names the user by id (not the user's own row) and the direct messages it leaves
// without members, inside the caller's transaction. An erasure runs it, and so does a registration on an id
// no user holds: whatever was written under the free id does not pass to the newcomer. A registration passes
// `messages` false: no message is stored for a sender who no longer holds its id, and the messages' sender
// column has no index, so the sweep would read every message at each registration.
Result<ErasureCounts> delete_rows_of_user_id(sqlite::Connection& conn, std::uint32_t user_id, bool messages = true);

// A channel or a direct message that ends leaves its attachments to no one, inside the caller's
// transaction: its id is given again, and the next holder must not serve them. Each one not yet expired
// that no soundboard clip names is linked to no message (the sweeper removes it and its file on its next
// pass, and none is served meanwhile), kept under channel 0, which no channel holds, and shared with no
// peer; the fetches of blobs into it are dropped. A clip's upload is left as it is: the clip stays on the
// board and plays as before.
Result<void> orphan_channel_attachments(sqlite::Connection& conn, std::uint64_t channel_id);

// The id for a new direct-message channel, inside the caller's transaction: above every channel id present and
// every id ever given to a direct message (recorded in server_meta).
Result<std::uint64_t> claim_dm_channel_id(sqlite::Connection& conn);
// The oldest direct message with exactly these two members.
Result<std::optional<std::uint64_t>> dm_for_pair(sqlite::Connection& conn, std::uint32_t user_a, std::uint32_t user_b);

// Trims a channel to the newest `cap` messages below and at `newest_idx`, pins of removed messages first.
// Answers whether a pin went. Every way a message enters a channel (local or relayed) ends with this.
Result<bool> trim_channel(sqlite::Connection& conn, std::uint64_t channel_id, std::int64_t newest_idx,
                          std::uint64_t cap);

}  // namespace harbek::server::store_sql
