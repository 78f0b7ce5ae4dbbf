#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"

// The client side of RFC 6455 framing, without I/O: masked frames out, the server's unmasked frames in.
// The self-test's client and the panel's management link each upgrade by hand and frame with this.
namespace harbek::server::net::ws {

enum class Opcode : std::uint8_t { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

// The largest whole message accepted from the server.
inline constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

struct Message {
  Opcode opcode = Opcode::binary;  // never `continuation`: fragments come back joined
  std::vector<std::uint8_t> payload;
};

// One whole client frame (FIN set), its payload masked with `mask`.
std::vector<std::uint8_t> client_frame(Opcode opcode, std::span<const std::uint8_t> payload,
                                       std::array<std::uint8_t, 4> mask);
// The same with a fresh random mask, as every client frame must have.
std::vector<std::uint8_t> client_frame(Opcode opcode, std::span<const std::uint8_t> payload);

// Reads server frames: unmasked, control frames whole and at most 125 bytes, fragments joined in order.
// After a protocol error the reader stays failed.
class ServerFrameReader {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next message or control frame when the bytes so far complete one, nothing when more are needed.
  Result<std::optional<Message>> next();

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t consumed_ = 0;
  std::optional<Opcode> fragmented_;
  std::vector<std::uint8_t> fragments_;
  std::optional<Error> failed_;
};

}  // namespace harbek::server::net::ws
