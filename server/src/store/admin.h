#pragma once

// The store's admin queries (defined in store/admin.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "store/family.h"
#include "store/rows.h"

namespace harbek::server {

// One managed server of the admin panel's registry.
struct AdminServerRow {
  std::int64_t id = 0;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string notes;
  std::uint64_t created_at = 0;
  std::uint64_t last_checked_at = 0;
  bool last_ok = false;
  std::string last_detail;
  std::string status;
  bool is_public = false;
  std::string subdomain;
  std::uint32_t ctid = 0;
  std::string ip;
  std::string fingerprint;
  std::string server_id;
  std::string join_password;
  std::string admin_password;
  std::string error;
  std::string log_tail;
  std::uint64_t updated_at = 0;
  bool created_by_panel = false;

  // Where a client joins the server: the published name, else the container's address, else the
  // recorded host; empty when none is known. A published name lies under `zone`.
  std::string join_url(std::string_view zone) const;

  bool operator==(const AdminServerRow&) const = default;
};

// The counters of the admin panel's overview.
enum class AdminCount : std::uint8_t {
  Users = 0,
  Accounts = 1,
  Admins = 2,
  Superadmins = 3,
  Bans = 4,
  Channels = 5,
  Messages = 6,
  Badges = 7,
};

namespace store {

// The admin panel's tables: the managed servers and their provisioning runs, the panel's sessions, and
// the user lists and counters it shows.
class Admin : Family {
 public:
  Result<std::optional<AdminServerRow>> admin_server(std::int64_t id);
  Result<std::vector<AdminServerRow>> admin_servers();
  Result<std::int64_t> admin_server_add(std::string_view name, std::string_view host, std::uint16_t port,
                                        std::string_view notes, std::uint64_t now_ms);
  // A panel-made row whose provisioning run is starting.
  Result<std::int64_t> admin_server_pending(std::string_view name, std::string_view subdomain,
                                            std::string_view join_password, std::string_view admin_password,
                                            bool is_public, std::uint64_t now_ms);
  Result<void> admin_server_started(std::int64_t id, std::uint32_t ctid, std::string_view ip, std::string_view host,
                                    std::uint16_t port, std::string_view fingerprint, std::string_view server_id,
                                    std::uint64_t now_ms);
  Result<void> admin_server_failed(std::int64_t id, std::string_view error, std::string_view log_tail,
                                   std::uint64_t now_ms);
  // Claims a "ready", "public" or "failed" row for a run; false for any other state.
  Result<bool> admin_server_busy(std::int64_t id, std::string_view status, const std::optional<std::string>& subdomain,
                                 std::uint64_t now_ms);
  Result<void> admin_server_settle(std::int64_t id, std::string_view status, std::string_view error,
                                   std::string_view log_tail, std::uint64_t now_ms);
  Result<void> admin_server_published(std::int64_t id, std::string_view host, std::uint16_t port, std::uint64_t now_ms);
  // A "failed" or "ready" row without a container goes back to provisioning: another run over a container
  // would lose track of it.
  Result<bool> admin_server_retry(std::int64_t id, std::uint64_t now_ms);
  Result<void> admin_server_log(std::int64_t id, std::string_view log_tail, std::uint64_t now_ms);
  Result<void> admin_server_record(std::int64_t id, bool ok, std::string_view detail, std::uint64_t checked_at_ms);
  Result<bool> admin_server_credentials(std::int64_t id, std::string_view join_password,
                                        std::string_view admin_password, std::uint64_t now_ms);
  Result<bool> admin_server_remove(std::int64_t id);
  // Ends every run a restart interrupted; answers the rows changed.
  Result<std::uint64_t> admin_server_recover_in_flight(std::uint64_t now_ms);
  // Sweeps expired sessions, stores this one and answers its end.
  Result<std::uint64_t> admin_session_create(const std::array<std::uint8_t, 32>& token_hash, std::string_view peer,
                                             std::uint64_t now_ms, std::uint64_t ttl_ms);
  // The session's end while it lasts; an expired session is deleted.
  Result<std::optional<std::uint64_t>> admin_session_live(const std::array<std::uint8_t, 32>& token_hash,
                                                          std::uint64_t now_ms);
  Result<bool> admin_session_end(const std::array<std::uint8_t, 32>& token_hash);
  // One page of users in id order, matching `query` (trimmed and lower-cased, then a LIKE pattern) against
  // display names and login names, and the number of all matches.
  Result<std::pair<std::vector<UserRecord>, std::uint64_t>> admin_user_page(std::string_view query,
                                                                            std::uint64_t limit,
                                                                            std::uint64_t offset);
  Result<std::map<std::uint32_t, std::string>> admin_usernames();
  Result<std::optional<std::string>> admin_username(std::uint32_t user_id);
  Result<std::uint64_t> admin_count(AdminCount counter);

 private:
  friend class harbek::server::Store;
  explicit Admin(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
