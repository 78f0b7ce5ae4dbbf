#pragma once

// A member with real keys, as the handler tests build them.

#include <cstdint>

#include "crypto.h"

namespace harbek::server::testing_support {

struct Person {
  core::crypto::Seed seed{};
  std::uint32_t id = 0;

  core::crypto::PublicKey ed25519() const { return core::crypto::ed25519_public(seed); }
  core::crypto::PublicKey x25519() const { return core::crypto::ed25519_to_x25519_public(seed); }
};

}  // namespace harbek::server::testing_support
