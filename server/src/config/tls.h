#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace boost::asio::ssl {
class context;
}

namespace harbek::server {

struct Config;
struct ServerIdentity;

namespace tls {

using Der = std::vector<std::uint8_t>;
using ServerConfig = std::shared_ptr<boost::asio::ssl::context>;

// The three PEM forms of an unencrypted private key.
enum class KeyKind : std::uint8_t { pkcs8, pkcs1, sec1 };

struct PrivateKey {
  Der der;
  KeyKind kind = KeyKind::pkcs8;
};

// The control port's certificate chain and key, with the shared server configuration built from them.
struct TlsMaterial {
  std::string cert_fingerprint;
  std::string cert_fingerprint_full;
  std::string cert_sha256_hex;
  std::string cert_pem;
  ServerConfig server_config;
  bool generated = false;
  bool from_files = false;
};

struct LoadedPair {
  std::vector<Der> certs;  // the leaf first, then the chain, in file order
  std::string cert_pem;
  ServerConfig server_config;
};

// The operator's pair, else the stored pair in the data directory, else a new self-signed pair (stored).
Result<TlsMaterial> load_or_generate(const Config& config, const ServerIdentity& identity);
Result<TlsMaterial> from_pem_files(const std::filesystem::path& cert, const std::filesystem::path& key);
Result<LoadedPair> load_pair(const std::filesystem::path& cert, const std::filesystem::path& key);
// TLS 1.3 and 1.2, no client certificates, no ALPN.
Result<ServerConfig> server_config(const std::vector<Der>& certs, const PrivateKey& key);

std::string fingerprint_short(std::span<const std::uint8_t> cert_der);
std::string fingerprint_full(std::span<const std::uint8_t> cert_der);
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

// The certificate blocks of a PEM text, in order; blocks of other kinds are skipped.
Result<std::vector<Der>> read_certificates(std::string_view pem);
// The first private key block of a PEM text, or none.
Result<std::optional<PrivateKey>> read_private_key(std::string_view pem);

}  // namespace tls
}  // namespace harbek::server
