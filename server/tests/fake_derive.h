#pragma once

#include <string_view>

#include "config/config.h"

namespace harbek::server::testing_support {

// Cheap and deterministic in place of Argon2id.
inline Result<Verifier> fake_derive(std::string_view password, const Salt& salt) {
  Verifier v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<std::uint8_t>(salt[i % salt.size()] ^ (password.empty() ? 0 : password[i % password.size()]));
  }
  return v;
}

}  // namespace harbek::server::testing_support
