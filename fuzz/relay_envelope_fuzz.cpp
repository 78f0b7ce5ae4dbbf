#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto.h"
#include "store/relay.h"
#include "web/relay_dm.h"

using namespace harbek::server;

// Untrusted relay envelopes through every check that needs no store. Whatever passes must satisfy what the
// store and the frames rely on; whatever fails must be one of the endpoint's answers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = http::read_relay_envelope(std::span(data, size));
  if (const auto* envelope = std::get_if<http::RelayEnvelope>(&read)) {
    if (envelope->ct.size() < kMinRelayedCiphertext || envelope->ct.size() > kMaxRelayedCiphertext ||
        envelope->attach_ids.size() > kMaxRelayedAttachments ||
        envelope->thread != dm_thread(envelope->from, envelope->to) ||
        !harbek::core::crypto::verify_message(envelope->from, envelope->msg_id,
                                              std::span(envelope->ct).subspan(24), envelope->sig)) {
      std::abort();
    }
    if (envelope->to_server && http::host_port(*envelope->to_server) != envelope->to_server) {
      std::abort();
    }
    return 0;
  }
  const auto& answer = std::get<http::Answer>(read);
  if ((answer.status != "400 Bad Request" && answer.status != "200 OK") || answer.content_type != "application/json" ||
      !nlohmann::json::accept(answer.body.begin(), answer.body.end())) {
    std::abort();
  }
  return 0;
}
