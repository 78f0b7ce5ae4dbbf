#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "admin_web/response.h"
#include "admin_web/servers.h"
#include "config/config.h"
#include "crypto.h"
#include "frame/frame.h"
#include "net/stream.h"
#include "net/ws_client.h"

namespace harbek::server {
struct AdminServerRow;
}

// The panel as a client of a managed server's own control plane: one link per management request, opened
// with the panel's identity and the passwords the registry keeps, used for one read or one change, and
// dropped.
namespace harbek::server::admin_web {
struct PanelIdentity;
}

namespace harbek::server::admin_web::manage {

// How long a whole read or change may take, opening included.
inline constexpr std::chrono::milliseconds kManageLimit{12000};
inline constexpr std::uint64_t kPanelProto = 1;

// Why a read or a change did not happen.
struct Refusal {
  enum class Kind : std::uint8_t {
    // The row cannot be managed as it stands.
    conflict,
    // Network, protocol, derivation or time limit.
    unreachable,
    // The managed server answered ERROR.
    refused,
  };
  Kind kind = Kind::unreachable;
  std::string text;
  std::uint64_t code = 0;

  static Refusal conflict(std::string text) { return {Kind::conflict, std::move(text), 0}; }
  static Refusal unreachable(std::string text) { return {Kind::unreachable, std::move(text), 0}; }
  static Refusal refused(std::uint64_t code, std::string text) { return {Kind::refused, std::move(text), code}; }
  bool operator==(const Refusal&) const = default;
};

template <class T>
using Outcome = tl::expected<T, Refusal>;

// The verifier a link's proof is made with.
using Derivation = Outcome<Verifier>;
// The verifier of `password` for `salt`, or the refusal naming the `what` password ("join" or "admin").
Derivation derivation(const DeriveVerifier& derive, std::string_view what, std::string_view password,
                      const core::crypto::Salt& salt);
// Runs one password derivation; the panel runs its own (Argon2id in production) on the blocking pool behind
// its derivation gate.
using RunDerivation = std::function<boost::asio::awaitable<Derivation>(std::string what, std::string password,
                                                                       core::crypto::Salt salt)>;
// Runs Argon2id where the caller is: for tests and tools.
boost::asio::awaitable<Derivation> derive_here(std::string what, std::string password, core::crypto::Salt salt);

// The name the panel goes by on the servers it manages: "admin." and the hub's public zone.
std::string panel_display_name(std::string_view zone);
// "host:port", or "[host]:port" for a host holding ':' that is not already in brackets.
std::string address_text(std::string_view host, std::uint16_t port);
// The refusal an ERROR frame carries.
Refusal refusal_of(const core::Error& error);
// The protocol number of a WELCOME that is not this panel's, which the codec will not decode; none for
// anything else.
std::optional<std::uint64_t> foreign_protocol(std::span<const std::uint8_t> message);
// The waiting rule for one frame while `awaited` is awaited: none drops it, a value takes it, an ERROR
// ends the wait.
std::optional<Outcome<void>> waiting_verdict(const core::Frame& frame, core::Opcode awaited);

// One authenticated control-plane session with a managed server. A default link has no connection: its
// fields can be filled and read without one.
class Link {
 public:
  Link() = default;
  Link(Link&&) noexcept = default;
  Link& operator=(Link&&) noexcept = default;

  // The panel goes by "admin." and `zone` there.
  static boost::asio::awaitable<Outcome<Link>> open(const AdminServerRow& row, const PanelIdentity& identity,
                                                    std::string zone, RunDerivation derive = derive_here);

  boost::asio::awaitable<Outcome<core::Frame>> next();
  boost::asio::awaitable<Outcome<void>> send(const core::Frame& frame);
  // The first frame of `awaited`, by the waiting rule.
  boost::asio::awaitable<Outcome<core::Frame>> await_frame(core::Opcode awaited);
  // The user id and channel list of the next AUTH_OK.
  boost::asio::awaitable<Outcome<std::pair<std::uint64_t, std::vector<core::Channel>>>> await_auth_ok();
  boost::asio::awaitable<Outcome<std::vector<core::InviteEntry>>> invites();

  void apply_channel_event(const core::Frame& frame);
  nlohmann::json snapshot(const AdminServerRow& row, const std::vector<core::InviteEntry>& invites,
                          const RegistryView& view) const;

  std::string server_name;
  std::vector<core::Channel> channels;
  std::vector<core::Role> roles;
  std::uint64_t proto = 0;
  core::Bytes32 server_id{};
  core::Bytes32 server_key{};
  std::uint64_t voice_port = 0;
  std::uint64_t user = 0;
  bool needs_join = false;

 private:
  // The address text failures name.
  std::string address_;
  std::unique_ptr<http::Stream> ws_;
  net::ws::ServerFrameReader reader_;
};

// The builders of the snapshot.
std::string_view kind_name(std::uint64_t kind);
std::string_view perm_name(std::uint64_t bit);
std::vector<std::string_view> perm_names(std::uint64_t mask);
nlohmann::json channel_json(const core::Channel& channel);
nlohmann::json role_json(const core::Role& role);
nlohmann::json invite_json(const core::InviteEntry& invite);
nlohmann::json perm_groups_json();
nlohmann::json channel_kinds_json();

// Opens a link, reads the invite list and gives the snapshot.
boost::asio::awaitable<Outcome<nlohmann::json>> read(const AdminServerRow& row, const PanelIdentity& identity,
                                                     RegistryView view, RunDerivation derive = derive_here);
Response read_response(const Outcome<nlohmann::json>& outcome);

// One change to a managed server.
struct ChannelCreate {
  std::uint64_t kind = 0;
  std::string name;
  std::uint64_t parent = 0;
  std::optional<std::uint64_t> position;
  std::optional<std::uint64_t> limit;
};
struct ChannelUpdate {
  std::uint64_t channel = 0;
  std::optional<std::string> name;
  std::optional<std::uint64_t> parent;
  std::optional<std::uint64_t> position;
  std::optional<std::uint64_t> limit;
};
struct ChannelDelete {
  std::uint64_t channel = 0;
};
struct RoleCreate {
  std::string name;
  std::uint64_t colour = 0;
  std::uint64_t perms = 31;
  bool hoist = false;
  bool mentionable = false;
};
struct RoleUpdate {
  std::uint64_t role = 0;
  std::optional<std::string> name;
  std::optional<std::uint64_t> colour;
  std::optional<std::uint64_t> perms;
  std::optional<bool> hoist;
  std::optional<bool> mentionable;
};
struct RoleDelete {
  std::uint64_t role = 0;
};
struct RoleReorder {
  std::vector<std::uint64_t> roles;
};
struct InviteCreate {
  std::string label;
  std::optional<std::uint64_t> max_uses;
  std::optional<std::uint64_t> expires_in_s;
};
struct InviteRevoke {
  std::uint64_t invite = 0;
};

struct Act {
  std::variant<ChannelCreate, ChannelUpdate, ChannelDelete, RoleCreate, RoleUpdate, RoleDelete, RoleReorder,
               InviteCreate, InviteRevoke>
      change;

  core::Frame frame() const;
  // The opcode of the managed server's answer: CHAN_EVENT, ROLES or INVITE.
  core::Opcode answer() const;
};

using ActRead = tl::expected<Act, std::string>;
tl::expected<std::string, std::string> typed_name(std::span<const std::uint8_t> body, std::string_view kind);
ActRead channel_create_body(std::span<const std::uint8_t> body);
ActRead channel_update_body(std::span<const std::uint8_t> body, std::uint64_t channel);
ActRead role_create_body(std::span<const std::uint8_t> body);
ActRead role_update_body(std::span<const std::uint8_t> body, std::uint64_t role);
ActRead role_order_body(std::span<const std::uint8_t> body);
ActRead invite_create_body(std::span<const std::uint8_t> body);

// Opens a link, sends the change, takes the answer, reads the invites again and gives the snapshot
// (with `token` for a created invite).
boost::asio::awaitable<Outcome<nlohmann::json>> write(const PanelIdentity& identity, const AdminServerRow& row,
                                                      const Act& act, RegistryView view,
                                                      RunDerivation derive = derive_here);
Response write_response(const Outcome<nlohmann::json>& outcome);

}  // namespace harbek::server::admin_web::manage
