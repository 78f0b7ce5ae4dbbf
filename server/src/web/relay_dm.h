#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/response.h"

namespace harbek::server {
class ServerState;
}

// POST /api/relay/dm: a direct message relayed by the sender's server. The request carries no server
// authentication; what is trusted is the sender's signature over the message, a thread id that must be
// the fixed function of the two keys, and the recipient's route grant naming the sender. Every answer
// tells the sending server what to do: a 400 drops the copy for good, any other refusal is retried.
namespace harbek::server::http {

// An envelope that passed every check that needs no store.
struct RelayEnvelope {
  std::array<std::uint8_t, 32> thread{};
  std::array<std::uint8_t, 32> from{};
  std::array<std::uint8_t, 32> to{};
  std::array<std::uint8_t, 16> msg_id{};
  std::array<std::uint8_t, 64> sig{};
  std::vector<std::uint8_t> ct;
  std::uint64_t sent_at = 0;
  std::uint64_t kind = 1;
  std::optional<std::array<std::uint8_t, 16>> reply_to;
  std::string from_server;
  std::vector<std::array<std::uint8_t, 16>> attach_ids;
  // How the sender reaches this server, normalised; none when absent or unusable.
  std::optional<std::string> to_server;
};

// 400 with the refusal text: the sender drops its copy.
Answer relay_bad(std::string_view text);
// 200 refusals: the sender keeps its copy and tries again later.
Answer relay_refused();
Answer relay_failed();
Answer relay_accepted();
// 429: the route grant's rate is spent; the sender keeps its copy and tries again later.
Answer relay_too_many();

// The envelope's fields and the checks that need no store (thread, ciphertext length, signature), in their
// order: the envelope, or the answer of the first that fails.
std::variant<RelayEnvelope, Answer> read_relay_envelope(std::span<const std::uint8_t> body);

// The whole endpoint: the checks, the grant and the recipient, the store, the frames to the recipient's
// sessions and the fetches of the attachments this server lacks.
boost::asio::awaitable<Answer> dm_relay(std::shared_ptr<ServerState> state, std::span<const std::uint8_t> body);
boost::asio::awaitable<Answer> dm_relay(std::shared_ptr<ServerState> state, std::span<const std::uint8_t> body,
                                        std::uint64_t now_ms);

}  // namespace harbek::server::http
