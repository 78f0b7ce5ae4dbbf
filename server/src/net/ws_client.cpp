/*
 * Turns payloads into masked client frames and cuts the server's byte stream back into messages.
 * Bytes may be fed in pieces of any size; after each feed the caller asks for messages until none
 * comes back, since one piece may hold several. A frame still arriving leaves no trace but its
 * bytes in the buffer, so its head is parsed again on the next call. Only the fragments of an
 * unfinished message and a lasting failure are remembered beside the buffer.
 */
#include "net/ws_client.h"

#include <algorithm>
#include <string>

#include "crypto.h"

namespace harbek::server::net::ws {

std::vector<std::uint8_t> client_frame(Opcode opcode, std::span<const std::uint8_t> payload,
                                       std::array<std::uint8_t, 4> mask) {
  std::vector<std::uint8_t> out;
  // 14 is the largest head: 2 bytes, an 8-byte length and the 4-byte mask.
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode)));
  const std::size_t n = payload.size();
  // The shortest length form that fits is used, with the mask bit set in the same byte. A payload
  // of 300 (0x012C) gives 0xFE, 0x01, 0x2C.
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> shift));
    }
  }
  out.insert(out.end(), mask.begin(), mask.end());
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<std::uint8_t>(payload[i] ^ mask[i % 4]));
  }
  return out;
}

std::vector<std::uint8_t> client_frame(Opcode opcode, std::span<const std::uint8_t> payload) {
  const auto random = core::crypto::random_16();
  return client_frame(opcode, payload, {random[0], random[1], random[2], random[3]});
}

void ServerFrameReader::feed(std::span<const std::uint8_t> bytes) {
  // Taken bytes are dropped only once they are the larger part, so a burst of small frames is not
  // paid for with a copy each.
  if (consumed_ > 0 && consumed_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<Message>> ServerFrameReader::next() {
  // The first failure is repeated for good: after a bad head the next frame boundary can't be
  // known.
  if (failed_) {
    return tl::unexpected(*failed_);
  }
  auto refuse = [this](std::string why) -> Result<std::optional<Message>> {
    failed_ = Error(std::move(why));
    return tl::unexpected(*failed_);
  };
  // Goes round again only after a fragment that doesn't end its message.
  while (true) {
    const std::span<const std::uint8_t> in(buffer_.data() + consumed_, buffer_.size() - consumed_);
    if (in.size() < 2) {
      return std::nullopt;
    }
    const bool fin = (in[0] & 0x80) != 0;
    const auto opcode = static_cast<std::uint8_t>(in[0] & 0x0F);
    if ((in[0] & 0x70) != 0) {
      return refuse("the server set reserved websocket bits");
    }
    if ((in[1] & 0x80) != 0) {
      return refuse("the server sent a masked websocket frame");
    }
    std::size_t head = 2;
    std::uint64_t length = in[1] & 0x7F;
    if (length == 126 || length == 127) {
      const std::size_t width = length == 126 ? 2 : 8;
      if (in.size() < head + width) {
        return std::nullopt;
      }
      length = 0;
      for (std::size_t i = 0; i < width; ++i) {
        length = (length << 8) | in[head + i];
      }
      head += width;
    }
    const bool control = (opcode & 0x08) != 0;
    if (control) {
      if (opcode != 0x8 && opcode != 0x9 && opcode != 0xA) {
        return refuse("the server sent an unknown websocket opcode " + std::to_string(opcode));
      }
      if (!fin || length > 125) {
        return refuse("the server sent a fragmented or oversized control frame");
      }
    } else if (opcode != 0x0 && opcode != 0x1 && opcode != 0x2) {
      return refuse("the server sent an unknown websocket opcode " + std::to_string(opcode));
    } else if (opcode == 0x0 && !fragmented_) {
      return refuse("the server sent a continuation frame outside a message");
    } else if (opcode != 0x0 && fragmented_) {
      return refuse("the server began a message inside another one");
    }
    const std::size_t kept = control ? 0 : fragments_.size();
    // The length is tested alone first: it may be near the 64-bit maximum, and adding `kept` would
    // wrap to a small number. The head alone is enough to refuse, before the payload is buffered.
    if (length > kMaxMessage || kept + length > kMaxMessage) {
      return refuse("the server sent a websocket message over " + std::to_string(kMaxMessage) + " bytes");
    }
    // `in` holds at least `head` bytes here, so the subtraction can't wrap.
    if (in.size() - head < length) {
      return std::nullopt;
    }
    const auto payload = in.subspan(head, static_cast<std::size_t>(length));
    consumed_ += head + static_cast<std::size_t>(length);
    // A control frame may arrive between fragments. Text "Hel", a ping, then a final "lo" yield
    // the ping first and "Hello" afterwards, so the fragments stay untouched here.
    if (control) {
      return Message{static_cast<Opcode>(opcode), {payload.begin(), payload.end()}};
    }
    // Continuations carry no kind of their own; the first frame's opcode is kept for the joined
    // message.
    if (opcode != 0x0) {
      fragmented_ = static_cast<Opcode>(opcode);
    }
    fragments_.insert(fragments_.end(), payload.begin(), payload.end());
    if (fin) {
      Message whole{*fragmented_, std::move(fragments_)};
      // A moved-from vector has no promised content, and the next message must start empty.
      fragments_.clear();
      fragmented_.reset();
      return whole;
    }
  }
}

}  // namespace harbek::server::net::ws
