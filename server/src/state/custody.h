#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"

namespace harbek::server {

class Store;
struct ServerIdentity;

// Keeps each channel key sealed to the server's own X25519 key in the store, and hands keys out to members
// sealed to theirs. Cheap to build, so it is built from the identity wherever it is needed and never kept.
//
// The server's handlers keep sealing off the store's thread: they read in one store call, seal with
// `mint`, `seal_to` and `reseal_to` outside it, and write in one transaction. The members that take a
// `Store` seal as they go, for callers that own the store outright (start-up, tests).
class Custodian {
 public:
  using Key = std::array<std::uint8_t, 32>;
  using Bytes = std::vector<std::uint8_t>;

  // A fresh key and its copy sealed to the custodian.
  struct Minted {
    Key key{};
    Bytes sealed;
  };

  static Custodian from_identity(const ServerIdentity& identity);
  // The X25519 pair of an Ed25519 seed: what the identity gives.
  static Custodian from_seed(const std::array<std::uint8_t, 32>& ed25519_seed);

  const std::array<std::uint8_t, 32>& x25519_public() const { return x25519_public_; }

  Result<Bytes> seal(const Key& key) const;
  Result<Key> unseal(std::span<const std::uint8_t> sealed) const;
  Result<Minted> mint() const;
  // `key` sealed to a member's X25519 key.
  static Result<Bytes> seal_to(const Key& key, const Key& member_x25519);
  // A custodian copy opened and sealed to a member's X25519 key.
  Result<Bytes> reseal_to(std::span<const std::uint8_t> sealed, const Key& member_x25519) const;

  // A fresh key for an epoch that has none; nothing when a copy exists, also when a concurrent call stored
  // its own first.
  Result<std::optional<Key>> mint_if_absent(Store& store, std::uint64_t channel, std::uint64_t epoch) const;
  Result<void> store_key(Store& store, std::uint64_t channel, std::uint64_t epoch, const Key& key) const;
  Result<std::optional<Key>> load_key(Store& store, std::uint64_t channel, std::uint64_t epoch) const;
  // Seals the epoch's key to the member and caches that copy; nothing when the epoch has no custodian copy.
  Result<std::optional<Bytes>> hand_out(Store& store, std::uint64_t channel, std::uint64_t epoch, std::uint32_t user,
                                        std::uint64_t now) const;

 private:
  Custodian(const std::array<std::uint8_t, 32>& secret, const std::array<std::uint8_t, 32>& pub)
      : x25519_secret_(secret), x25519_public_(pub) {}

  std::array<std::uint8_t, 32> x25519_secret_;
  std::array<std::uint8_t, 32> x25519_public_;
};

}  // namespace harbek::server
