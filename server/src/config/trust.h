#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace harbek::server::net {

// Which server certificates an outgoing connection accepts.
struct Trust {
  enum class Kind : std::uint8_t { system_roots, any_certificate, pinned };
  Kind kind = Kind::system_roots;
  // For `pinned`: the PEM certificates that are the only trust anchors.
  std::string pinned_pem;

  static Trust system_roots() { return {}; }
  // Between peer servers the requests themselves carry Ed25519 signatures; the certificate proves nothing.
  static Trust any_certificate() { return {Kind::any_certificate, {}}; }
  static Trust pinned(std::string cert_pem) { return {Kind::pinned, std::move(cert_pem)}; }
};

}  // namespace harbek::server::net
