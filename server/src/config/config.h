#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "config/files.h"

// The server's configuration, kept in one TOML file (default name harbek.toml).
namespace harbek::server {

using Salt = std::array<std::uint8_t, 16>;
using Verifier = std::array<std::uint8_t, 32>;

// Derives the 32-byte verifier of a password under a 16-byte salt (Argon2id in production); injected so the
// configuration does not depend on the crypto module.
using DeriveVerifier = std::function<Result<Verifier>(std::string_view password, const Salt& salt)>;

struct PasswordSection {
  bool enabled = false;
  std::string salt_hex;
  std::string verifier_hex;

  static Result<PasswordSection> from_password(std::string_view password, const Salt& salt,
                                               const DeriveVerifier& derive);
  Result<Salt> salt() const;
  Result<Verifier> verifier() const;

  bool operator==(const PasswordSection&) const = default;
};

struct EmailSection {
  bool enabled = false;
  std::string mode = "recovery";
  std::string smtp_url;
  std::string from;
  std::uint64_t verify_ttl_s = 86400;
  std::uint64_t recovery_ttl_s = 900;
  std::string link_base;

  bool mode_is_recovery() const;
  std::string_view mode_name() const;
  bool usable() const;

  bool operator==(const EmailSection&) const = default;
};

struct BadgesSection {
  std::uint64_t og_limit = 100;
  bool operator==(const BadgesSection&) const = default;
};

std::string_view default_gif_provider();

struct GifsSection {
  std::string provider = std::string(default_gif_provider());
  std::string api_key;
  bool operator==(const GifsSection&) const = default;
};

struct RolesSection {
  std::string superadmin;
  bool operator==(const RolesSection&) const = default;
};

struct FriendsSection {
  bool enabled = true;
  std::uint64_t dm_ttl_s = 2592000;
  std::uint64_t note_max_bytes = 512;
  std::uint64_t request_ttl_days = 30;
  std::uint64_t max_per_user = 200;
  // CIDR ranges the server may connect to when a route, a grant or another server names a place there;
  // every other address that is not public stays closed to such places.
  std::vector<std::string> private_peers;
  bool operator==(const FriendsSection&) const = default;
};

struct RtcSection {
  std::vector<std::string> stun;
  std::string turn;
  std::string turn_secret;
  std::string turn_username;
  std::string turn_password;
  std::uint64_t turn_ttl_s = 0;
  bool operator==(const RtcSection&) const = default;
};

struct AttachmentsSection {
  std::uint64_t max_bytes = 26214400;
  std::uint64_t max_per_message = 4;
  std::uint64_t max_total_bytes = 1073741824;
  std::uint64_t orphan_ttl_s = 3600;
  std::uint64_t ttl_s = 86400;
  bool operator==(const AttachmentsSection&) const = default;
};

struct LiveKitSection {
  std::string url;
  std::string api_key;
  std::string api_secret;
  std::uint64_t token_ttl_s = 3600;
  bool managed = false;
  std::string binary;
  std::uint16_t http_port = 7880;
  std::uint16_t udp_port = 7882;
  std::uint16_t tcp_port = 7881;
  std::string node_ip;
  std::string public_url;
  bool screen_share = true;
  std::uint32_t max_shares_per_channel = 4;
  std::string max_quality = "1440p60";

  // For logs: every key, with the API secret redacted.
  std::string debug_text() const;
  bool operator==(const LiveKitSection&) const = default;
};

struct HubSection {
  bool enabled = false;
  bool open_signup = false;
  bool dm_requires_verified_email = false;
  bool operator==(const HubSection&) const = default;
};

struct HubTrust {
  std::array<std::uint8_t, 32> hub_pub;
  std::string hub_id;
};

struct GlobalSection {
  std::string hub_pub;
  std::string hub_id;
  std::string hub_url;

  bool is_configured() const;
  bool is_empty() const;
  std::optional<HubTrust> trust() const;
  std::optional<std::string> base_url() const;
  bool operator==(const GlobalSection&) const = default;
};

struct AdminWebSection {
  bool enabled = false;
  std::string bind = "127.0.0.1";
  std::uint16_t port = 8899;
  std::string tls_cert;
  std::string tls_key;
  std::string client_dir = "admin";
  std::uint64_t session_hours = 12;
  std::string provision_cmd;

  std::uint64_t session_ms() const;
  std::optional<std::pair<std::string, std::string>> tls_paths() const;
  bool operator==(const AdminWebSection&) const = default;
};

inline constexpr std::string_view kCloudflareApiRoot = "https://api.cloudflare.com/client/v4";
inline constexpr std::string_view kDefaultPublicZone = "harbek.example";
inline constexpr std::string_view kDefaultTunnelDomain = "tunnel.harbek.example";

struct CloudflareSection {
  std::string token_file;
  std::string account_id;
  std::string zone_id;
  std::string tunnel_id;
  std::string api_base;
  // The domain under which the hub publishes the servers it manages.
  std::string public_zone = std::string(kDefaultPublicZone);
  // Where the tunnel is reached: every public name is a CNAME to the tunnel id, a dot and this.
  std::string tunnel_domain = std::string(kDefaultTunnelDomain);

  std::vector<std::string_view> missing() const;
  bool is_configured() const;
  bool is_empty() const;
  std::string api_root() const;
  // The public name of a managed server: its subdomain, a dot and the zone.
  std::string public_name(std::string_view subdomain) const;
  // Read afresh from token_file on every call; never kept in the record.
  Result<std::string> token() const;
  std::string debug_text() const;
  bool operator==(const CloudflareSection&) const = default;
};

struct Config {
  std::string name = "Harbek";
  std::string bind = "0.0.0.0";
  std::uint16_t control_port = 8443;
  std::uint16_t media_port = 8444;
  std::uint16_t voice_port = 8444;
  std::string client_dir = "client/dist";
  std::string data_dir = "data";
  std::optional<std::string> motd;
  std::uint64_t retention = 5000;
  std::uint64_t retention_days = 30;
  std::uint64_t max_users = 500;
  std::uint64_t max_channels = 200;
  bool auto_share_keys = true;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  bool insecure = false;
  std::string server_salt_hex;
  PasswordSection join;
  PasswordSection admin;
  EmailSection email;
  BadgesSection badges;
  GifsSection gifs;
  RolesSection roles;
  FriendsSection friends;
  RtcSection rtc;
  AttachmentsSection attachments;
  LiveKitSection livekit;
  HubSection hub;
  GlobalSection global;
  AdminWebSection admin_web;
  CloudflareSection cloudflare;

  // The built-in configuration, with a fresh random server salt.
  static Config defaults();

  // Reads, parses, settles the salt in memory and validates; never writes the file.
  static Result<Config> load(const std::filesystem::path& path);
  // Whether `load` would accept this configuration once saved at `path`, with its refusal if not; writes nothing.
  Result<void> check_loads(const std::filesystem::path& path) const;
  Result<void> save(const std::filesystem::path& path) const;
  // Saves only where no file is yet, also when one appears while saving (`Placed::target_exists`).
  Result<files::Placed> save_new(const std::filesystem::path& path) const;
  Result<void> validate() const;

  // The file's TOML text, keys in declaration order.
  std::string to_toml() const;

  Result<Salt> server_salt() const;
  Salt welcome_salt() const;
  void ensure_server_salt();
  Result<void> set_join_password(std::string_view password, const DeriveVerifier& derive);
  Result<void> set_admin_password(std::string_view password, const DeriveVerifier& derive);
  static Salt admin_salt_for(const Salt& server_salt);

  std::filesystem::path data_path() const;
  std::filesystem::path database_path() const;
  std::filesystem::path identity_path() const;
  std::filesystem::path generated_cert_path() const;
  std::filesystem::path generated_key_path() const;
  std::filesystem::path admin_client_dir() const;
  std::uint32_t max_shares_per_channel() const;

  bool operator==(const Config&) const = default;
};

// Parses configuration text (already known to be UTF-8 or not) into a Config; the failure's message is the full
// report with line, column and marker.
Result<Config> parse_config(std::string_view text);

// The run-time admin password change: re-reads the file so one-run options and the operator's later edits are
// kept, changes only [admin] (and a missing salt), then saves. `running` is the configuration the server runs
// with; its salt is the one clients were sent.
Result<void> save_admin_password(const std::filesystem::path& path, const Config& running, std::string_view password,
                                 const DeriveVerifier& derive);

// The same for a verifier the client derived: [admin] takes it and is enabled; its salt stays.
Result<void> save_admin_verifier(const std::filesystem::path& path, const Config& running, const Verifier& verifier);

// Replaces a file atomically: temporary file, fsync, rename. New files are private to the owner; an existing file
// keeps only its owner's bits.
Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);

}  // namespace harbek::server
