#pragma once

// The relay envelope a sending server posts to /api/relay/dm, for tests and benchmarks.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto.h"
#include "net/upgrade.h"
#include "store/relay.h"

namespace harbek::server::testing_support {

// Every key the sender writes; signed by `sender` over the message id and the ciphertext after its first 24
// bytes.
inline nlohmann::json relay_envelope(const core::crypto::Seed& sender, const std::array<std::uint8_t, 32>& recipient,
                                     const std::array<std::uint8_t, 16>& msg_id, const std::vector<std::uint8_t>& ct,
                                     const std::vector<std::string>& attach_ids, const std::string& to_server,
                                     std::uint64_t sent_at) {
  using core::crypto::to_hex;
  const auto from = core::crypto::ed25519_public(sender);
  const std::span<const std::uint8_t> signed_part = std::span(ct).subspan(std::min<std::size_t>(24, ct.size()));
  return nlohmann::json{{"attach_ids", attach_ids},
                        {"ct", http::base64_encode(ct)},
                        {"from", to_hex(from)},
                        {"from_server", ""},
                        {"kind", 1},
                        {"msg_id", to_hex(msg_id)},
                        {"reply_to", nullptr},
                        {"sent_at", sent_at},
                        {"sig", to_hex(core::crypto::sign_message(sender, msg_id, signed_part))},
                        {"thread", to_hex(dm_thread(from, recipient))},
                        {"to", to_hex(recipient)},
                        {"to_server", to_server}};
}

}  // namespace harbek::server::testing_support
