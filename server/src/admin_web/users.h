#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/routes.h"
#include "error.h"
#include "store/erasure.h"
#include "store/rows.h"

namespace harbek::server {
class ServerState;
}

namespace harbek::server::http {
struct Request;
}

// The panel's user administration: the listing and one user's detail, edits, creation and deletion,
// bans, kicks and badges, and the recovery mail an administrator sends for a user.
namespace harbek::server::admin_web {

inline constexpr std::uint64_t kUsersPerPage = 50;
inline constexpr std::uint64_t kUsersPerPageMost = 200;
inline constexpr std::size_t kNameChars = 48;
inline constexpr std::size_t kReasonChars = 280;
inline constexpr std::uint64_t kBanHoursMost = 87'600;
inline constexpr std::size_t kBadgeChars = 32;
inline constexpr std::size_t kPasswordChars = 8;
inline constexpr std::size_t kPasswordBytesMost = 512;

// The page size a `limit` query value asks for: 50 unless it is a number, then between 1 and 200.
std::uint64_t page_limit(std::optional<std::string_view> value);
// The rows an `offset` query value skips: 0 unless it is a number.
std::uint64_t page_offset(std::optional<std::string_view> value);

// A fresh identity the panel makes for a user: the signing seed and the key-agreement secret, drawn
// apart, with their public keys.
struct MintedIdentity {
  std::array<std::uint8_t, 32> ed25519_seed{};
  std::array<std::uint8_t, 32> ed25519_pub{};
  std::array<std::uint8_t, 32> x25519_secret{};
  std::array<std::uint8_t, 32> x25519_pub{};
};
MintedIdentity mint_identity();

// The identity as an account stores it: the Argon2id salt, and the nonce followed by the sealed
// identity document.
struct SealedIdentity {
  std::array<std::uint8_t, 16> salt{};
  std::vector<std::uint8_t> wrapped;
};
inline constexpr std::string_view kAccountSealLabel = "harbek-account-v1";
// The compact JSON document the account seals, keys in byte order.
std::string identity_document(const MintedIdentity& identity, std::uint64_t created_at_ms);
// Slow and memory-hard: run it on the blocking pool.
Result<SealedIdentity> seal_identity(std::string_view password, const MintedIdentity& identity,
                                     std::uint64_t created_at_ms);

// The page of users the request's `q`, `limit` and `offset` ask for, read in one store trip.
boost::asio::awaitable<Result<nlohmann::json>> list_users(AdminWeb& web, const http::Request& request);
// Everything the panel shows of one user; none for no such user.
boost::asio::awaitable<Result<std::optional<nlohmann::json>>> user_detail(AdminWeb& web, std::uint32_t user);

// Ends the user's screen shares in every voice channel its sessions are in; `holder` as read before a wait,
// so a newcomer's sessions on the freed id are not its.
void end_shares(AdminWeb& web, const UserRecord& holder);

// What memory keeps under an erased user's id, forgotten in the store step that erased it: its limits and
// timeout, its media registrations, and a delete counted for each direct message the erasure took along.
void forget_erased(ServerState& state, std::uint32_t user, const ErasureCounts& counts);

// The points of a user's erasure a test may hold it at: its sessions closed, then its rows deleted (before
// it answers). Null in the server.
enum class ErasureStep : std::uint8_t { sessions_closed, rows_deleted };
using ErasureGap = boost::asio::awaitable<void> (*)(std::uint32_t user, ErasureStep step);
void set_erasure_gap(ErasureGap hook);

// The routes' handlers.
boost::asio::awaitable<Response> list_users_route(const Call& call);
boost::asio::awaitable<Response> user_detail_route(const Call& call);
boost::asio::awaitable<Response> patch_user(const Call& call);
boost::asio::awaitable<Response> create_user(const Call& call);
boost::asio::awaitable<Response> delete_user(const Call& call);
boost::asio::awaitable<Response> ban(const Call& call);
boost::asio::awaitable<Response> unban(const Call& call);
boost::asio::awaitable<Response> kick(const Call& call);
boost::asio::awaitable<Response> list_bans_route(const Call& call);
boost::asio::awaitable<Response> issue_badge(const Call& call);
boost::asio::awaitable<Response> revoke_badge(const Call& call);
boost::asio::awaitable<Response> recovery_email(const Call& call);

}  // namespace harbek::server::admin_web
