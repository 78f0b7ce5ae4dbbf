#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// OpenSSL's certificate store, as <openssl/types.h> names it.
struct x509_store_st;

namespace harbek::server::net {

// Which server certificates an outgoing connection accepts.
struct Trust {
  enum class Kind : std::uint8_t { system_roots, any_certificate, pinned, authorities };
  Kind kind = Kind::system_roots;
  // For `pinned`: the PEM certificates that are the only trust anchors.
  std::string pinned_pem;
  // For `authorities`: the only trust anchors, each chain checked whole up to one of them.
  std::shared_ptr<x509_store_st> authorities;

  static Trust system_roots() { return {}; }
  // Between peer servers the requests themselves carry Ed25519 signatures; the certificate proves nothing.
  static Trust any_certificate() { return {Kind::any_certificate, {}, {}}; }
  static Trust pinned(std::string cert_pem) { return {Kind::pinned, std::move(cert_pem), {}}; }
  static Trust of_authorities(std::shared_ptr<x509_store_st> store) {
    return {Kind::authorities, {}, std::move(store)};
  }
};

}  // namespace harbek::server::net
