#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// The server side of RFC 6455 framing, without I/O: bytes in, whole messages and control frames out; and
// the heads of the frames the server writes. The session loop owns the I/O.
namespace harbek::server::http::ws {

enum class Opcode : std::uint8_t { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

struct Limits {
  std::size_t max_message = 64 * 1024 * 1024;  // a whole (possibly fragmented) message
  std::size_t max_frame = 16 * 1024 * 1024;    // one frame's payload
  // The most of one data message kept in memory; the rest is read and thrown away, and the message is
  // handed over with `length` telling its real size. Above the control plane's own limit nothing more
  // is useful, and keeping it would let a few connections hold gigabytes.
  std::size_t max_kept = 64 * 1024 * 1024;
};

struct Message {
  enum class Kind : std::uint8_t { binary, text, ping, pong, close };
  Kind kind = Kind::binary;
  // The payload, or its first `Limits::max_kept` bytes for a data message.
  std::vector<std::uint8_t> payload;
  // The whole message's length, counting what was thrown away.
  std::size_t length = 0;
  // A close frame's status code and reason, when it carried a status.
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
};

// Reads client frames: masked, control frames whole and at most 125 bytes, fragments in order.
// A protocol violation or an exceeded limit is an error, after which the reader stays failed.
class Reader {
 public:
  explicit Reader(Limits limits = {});

  // Takes in bytes from the stream; they are unmasked and kept only as far as a message needs them.
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole message or control frame when the bytes so far complete one; nothing when more bytes
  // are needed; an error when the client broke the protocol.
  Result<std::optional<Message>> next();
  // Bytes fed and not yet taken into a message: the part of a frame still arriving.
  std::size_t buffered() const;
  // `Limits::max_kept` from the next data message on; the one arriving keeps what it started with.
  void set_max_kept(std::size_t max_kept) { limits_.max_kept = max_kept; }

 private:
  // Advances over `bytes` until a message completes or the client breaks the protocol; answers how many
  // bytes it used.
  std::size_t consume(std::span<const std::uint8_t> bytes);
  // Checks the first two bytes of a head, as soon as they are in.
  void check_start();
  // Takes a whole head.
  void start_frame();
  void take_payload(std::span<const std::uint8_t> bytes);
  void finish_frame();
  void fail(std::string text);

  // The largest frame head: 2 bytes, an 8-byte length and the 4-byte mask.
  static constexpr std::size_t kMaxHead = 14;

  Limits limits_;
  std::optional<std::string> failure_;

  std::array<std::uint8_t, kMaxHead> head_{};
  std::size_t head_size_ = 0;

  // The frame whose payload is arriving.
  bool in_payload_ = false;
  Opcode frame_opcode_ = Opcode::binary;
  bool frame_fin_ = false;
  std::uint64_t frame_length_ = 0;
  std::uint64_t frame_done_ = 0;
  std::array<std::uint8_t, 4> mask_{};

  // The data message being assembled from its fragments.
  bool in_message_ = false;
  Message::Kind message_kind_ = Message::Kind::binary;
  std::vector<std::uint8_t> message_;
  std::size_t message_length_ = 0;
  std::size_t message_max_kept_ = 0;

  // A control frame's payload: whole, at most 125 bytes.
  std::vector<std::uint8_t> control_;

  // One completed message waits for `next`; what was fed after it waits, raw, in `pending_`, so a read
  // holding many small frames never turns into many messages at once.
  std::optional<Message> ready_;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_used_ = 0;
};

// The head of an unmasked server frame with FIN set, for a payload of `length` bytes: 2, 4 or 10 bytes.
struct FrameHead {
  std::array<std::uint8_t, 10> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};
FrameHead frame_head(Opcode opcode, std::size_t length);

// A close frame's payload: empty without a status, else the status big-endian and the reason cut to at
// most 123 bytes at a UTF-8 character boundary.
std::vector<std::uint8_t> close_payload(std::optional<std::uint16_t> code, std::string_view reason);

}  // namespace harbek::server::http::ws
