#pragma once

// Opens a sealed account with libsodium alone, as a client on another device would: none of the server's
// own sealing code takes part.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace harbek::server::testing_support {

// The identity document inside `wrapped` (nonce, then ciphertext and tag), or none when it does not open.
inline std::optional<nlohmann::json> open_sealed_account(std::string_view password, std::span<const std::uint8_t> salt,
                                                         std::span<const std::uint8_t> wrapped) {
  if (sodium_init() < 0 || salt.size() != crypto_pwhash_SALTBYTES || wrapped.size() < 24 + 16) {
    return std::nullopt;
  }
  std::array<unsigned char, 32> derived{};
  if (crypto_pwhash(derived.data(), derived.size(), password.data(), password.size(), salt.data(), 3,
                    std::size_t{64} << 20, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  const std::string label = "harbek-account-v1";
  std::vector<unsigned char> input(label.begin(), label.end());
  input.insert(input.end(), derived.begin(), derived.end());
  std::array<unsigned char, 32> key{};
  crypto_generichash(key.data(), key.size(), input.data(), input.size(), nullptr, 0);
  std::vector<unsigned char> plain(wrapped.size() - 24 - 16);
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, wrapped.data() + 24,
                                                 wrapped.size() - 24, nullptr, 0, wrapped.data(), key.data()) != 0) {
    return std::nullopt;
  }
  auto document = nlohmann::json::parse(
      std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(plain_len)), nullptr, false);
  if (document.is_discarded()) {
    return std::nullopt;
  }
  return document;
}

}  // namespace harbek::server::testing_support
