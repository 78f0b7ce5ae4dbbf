#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"

namespace harbek::server {

// The server's long-term Ed25519 key pair. The public key is the server id; the X25519 form of the same seed
// is the key channel keys are sealed to. The derived fields always come from the seed.
struct ServerIdentity {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> server_id{};
  std::array<std::uint8_t, 32> fingerprint{};
  std::array<std::uint8_t, 32> x25519_public{};

  // Loads identity.json at `path`, or creates it (mode 0600, never replacing anything already there).
  static Result<ServerIdentity> load_or_create(const std::filesystem::path& path, std::string_view name);
  // Reads an existing identity file without creating anything.
  static Result<ServerIdentity> load(const std::filesystem::path& path);
  static ServerIdentity generate();
  static ServerIdentity from_seed(const std::array<std::uint8_t, 32>& seed);

  std::string server_id_hex() const;
  std::string fingerprint_short() const;
  std::string fingerprint_full() const;

  bool operator==(const ServerIdentity&) const = default;
};

// The identity file's keys as read: strings for the hex fields and the name, an unsigned number for the time.
struct IdentityFile {
  std::string server_id_hex;
  std::string ed25519_seed_hex;
  std::string name;
  std::uint64_t created_at_ms = 0;
};

// Parses the identity file's JSON text; checks nothing beyond the keys and their types.
Result<IdentityFile> parse_identity_file(std::string_view text);

// The file's text for an identity: four keys in a fixed order, pretty-printed, no final line break.
std::string identity_file_text(const ServerIdentity& identity, std::string_view name, std::uint64_t created_at_ms);

// Decodes hex of either case; the failure texts are "Odd number of digits" and
// "Invalid character 'c' at position n".
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

}  // namespace harbek::server
