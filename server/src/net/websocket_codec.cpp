/*
 * Turns a client's byte stream into WebSocket messages and builds the heads and close payloads of
 * outgoing frames. Reader takes bytes in pieces of any size through feed; consume moves them
 * through a head stage and a payload stage, and finish_frame puts a completed message in ready_.
 * Parsing stops there until next hands that message out, and bytes that arrive meanwhile wait in
 * pending_. Callers should therefore call next until it answers an empty optional or an error. A
 * protocol error is final for the Reader.
 */
#include "net/websocket_codec.h"

#include <algorithm>

#include "utf8.h"

namespace harbek::server::http::ws {

namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReserved = 0x70;
// The same bit as kFin, but in the head's second byte, where the other seven bits hold the length.
constexpr std::uint8_t kMasked = 0x80;
constexpr std::size_t kMaxControl = 125;
constexpr std::size_t kMaxCloseReason = kMaxControl - 2;

bool is_known(std::uint8_t opcode) {
  switch (static_cast<Opcode>(opcode)) {
    case Opcode::continuation:
    case Opcode::text:
    case Opcode::binary:
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
      return true;
  }
  return false;
}

bool is_control(Opcode opcode) { return (static_cast<std::uint8_t>(opcode) & 0x8) != 0; }

// The length field's size past the first two bytes.
std::size_t extended_length_size(std::uint8_t length7) {
  if (length7 == 126) {
    return 2;
  }
  return length7 == 127 ? 8 : 0;
}

// The codes a peer may put in a close frame; 1004-1006 and 1015 are reserved for local use, the rest
// below 3000 unassigned.
bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Reader::Reader(Limits limits) : limits_(limits) {}

// Frees the buffers at once instead of only clearing them. failure_ is not reset afterwards, so
// feed ignores later input and next repeats the same error.
void Reader::fail(std::string text) {
  failure_ = std::move(text);
  std::vector<std::uint8_t>().swap(pending_);
  pending_used_ = 0;
  std::vector<std::uint8_t>().swap(message_);
}

void Reader::feed(std::span<const std::uint8_t> bytes) {
  if (failure_ || bytes.empty()) {
    return;
  }
  // Bytes already waiting must be parsed first, so new ones queue behind them. Otherwise the input
  // is parsed where it lies, and only what follows a finished message is copied.
  if (ready_ || pending_used_ < pending_.size()) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return;
  }
  const std::size_t used = consume(bytes);
  if (used < bytes.size() && !failure_) {
    pending_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
    pending_used_ = 0;
  }
}

Result<std::optional<Message>> Reader::next() {
  if (!ready_ && !failure_ && pending_used_ < pending_.size()) {
    pending_used_ += consume(std::span<const std::uint8_t>(pending_).subspan(pending_used_));
    if (pending_used_ == pending_.size()) {
      // Released, not kept: an idle connection holds no buffer.
      std::vector<std::uint8_t>().swap(pending_);
      pending_used_ = 0;
    }
  }
  if (ready_) {
    std::optional<Message> out = std::move(ready_);
    // A moved-from optional still counts as set, so without this reset consume would never run
    // again.
    ready_.reset();
    return out;
  }
  if (failure_) {
    return tl::unexpected(Error(*failure_));
  }
  return std::optional<Message>{};
}

std::size_t Reader::buffered() const {
  return head_size_ + (pending_.size() - pending_used_) + control_.size() + message_.size();
}

// Answers how many bytes it took, which is fewer than given once a message is ready or the stream
// has failed. When next calls it, `bytes` lies inside pending_, which fail frees, so nothing may
// read `bytes` after a failure.
std::size_t Reader::consume(std::span<const std::uint8_t> bytes) {
  std::size_t used = 0;
  while (used < bytes.size() && !failure_ && !ready_) {
    const auto rest = bytes.subspan(used);
    if (!in_payload_) {
      // The head is gathered in two steps, as its full size is known only from the second byte. A
      // length field of 126 first needs 2 bytes, then 2 + 2 + 4 = 8.
      std::size_t need = 2;
      if (head_size_ >= 2) {
        need = 2 + extended_length_size(head_[1] & 0x7F) + mask_.size();
      }
      const std::size_t take = std::min(need - head_size_, rest.size());
      std::copy_n(rest.begin(), take, head_.begin() + static_cast<std::ptrdiff_t>(head_size_));
      head_size_ += take;
      used += take;
      // A need of 2 marks the first step, so check_start runs once per frame and refuses a bad one
      // before its length or payload is awaited.
      if (head_size_ == 2 && need == 2) {
        check_start();
      } else if (head_size_ == need) {
        start_frame();
      }
      continue;
    }
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(frame_length_ - frame_done_, rest.size()));
    take_payload(rest.first(take));
    used += take;
    if (frame_done_ == frame_length_) {
      finish_frame();
    }
  }
  return used;
}

void Reader::check_start() {
  const std::uint8_t first = head_[0];
  const std::uint8_t second = head_[1];
  if ((first & kReserved) != 0) {
    return fail("a frame with reserved bits set");
  }
  const std::uint8_t opcode = first & 0x0F;
  if (!is_known(opcode)) {
    return fail("a frame with unknown opcode " + std::to_string(opcode));
  }
  if ((second & kMasked) == 0) {
    return fail("an unmasked client frame");
  }
  // A control frame between two fragments overwrites these fields, which is why the message's own
  // kind and progress live in message_kind_ and in_message_.
  frame_opcode_ = static_cast<Opcode>(opcode);
  frame_fin_ = (first & kFin) != 0;
  if (is_control(frame_opcode_)) {
    if (!frame_fin_) {
      return fail("a fragmented control frame");
    }
    if ((second & 0x7F) > kMaxControl) {
      return fail("a control frame over 125 bytes");
    }
  } else if (frame_opcode_ == Opcode::continuation) {
    if (!in_message_) {
      return fail("a continuation frame outside a message");
    }
  } else if (in_message_) {
    return fail("a new message before the last one ended");
  }
}

void Reader::start_frame() {
  const std::size_t extended = extended_length_size(head_[1] & 0x7F);
  std::uint64_t length = head_[1] & 0x7F;
  if (extended != 0) {
    length = 0;
    for (std::size_t i = 0; i < extended; ++i) {
      // Network byte order: the bytes 0x01 0x2C give 300.
      length = (length << 8) | head_[2 + i];
    }
    // RFC 6455 asks for the shortest length form.
    if ((extended == 2 && length < 126) || (extended == 8 && length <= 0xFFFF)) {
      return fail("a frame length not in its shortest form");
    }
  }
  std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(2 + extended), mask_.size(), mask_.begin());
  head_size_ = 0;
  if (length > limits_.max_frame) {
    return fail("a frame over the size limit");
  }
  if (!is_control(frame_opcode_)) {
    if (frame_opcode_ != Opcode::continuation) {
      in_message_ = true;
      message_kind_ = frame_opcode_ == Opcode::text ? Message::Kind::text : Message::Kind::binary;
      message_length_ = 0;
      message_max_kept_ = limits_.max_kept;
    }
    // Subtracting on this side avoids overflow with a huge length, and cannot wrap because earlier
    // frames passed the same test. With a limit of 100 and 60 bytes received, a frame of 41 is
    // refused.
    if (length > limits_.max_message - message_length_) {
      return fail("a message over the size limit");
    }
  }
  frame_length_ = length;
  frame_done_ = 0;
  in_payload_ = true;
  // consume ends when its input does, so an empty frame left to it would not finish until another
  // byte came.
  if (length == 0) {
    finish_frame();
  }
}

void Reader::take_payload(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t>& into = is_control(frame_opcode_) ? control_ : message_;
  std::size_t keep = bytes.size();
  if (!is_control(frame_opcode_)) {
    // Bytes past the cap are counted but not stored, so a message's length can exceed its
    // payload's size. With a cap of 10 and 8 held, 5 more bytes store 2 and count 5.
    keep = std::min(keep, message_max_kept_ - std::min(message_max_kept_, message_.size()));
    message_length_ += bytes.size();
    // Grown as a vector grows, but never past what may be kept: a message cut at the cap holds no slack.
    if (message_.size() + keep > message_.capacity()) {
      message_.reserve(std::min(message_max_kept_, std::max(message_.size() + keep, 2 * message_.size())));
    }
  }
  const std::size_t start = into.size();
  into.insert(into.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
  for (std::size_t i = 0; i < keep; ++i) {
    // The mask runs on from the position in the frame, not in this piece: after 5 bytes, the next
    // one uses mask_[1]. frame_done_ must therefore advance only after this loop.
    into[start + i] ^= mask_[(frame_done_ + i) & 3];
  }
  frame_done_ += bytes.size();
}

// Control frames become messages at once and leave message_ alone, so a ping may arrive between
// fragments. A data frame without the final bit returns early, and consume carries on with the
// next frame.
void Reader::finish_frame() {
  in_payload_ = false;
  Message out;
  switch (frame_opcode_) {
    case Opcode::ping:
    case Opcode::pong:
    case Opcode::close:
      out.kind = frame_opcode_ == Opcode::ping   ? Message::Kind::ping
                 : frame_opcode_ == Opcode::pong ? Message::Kind::pong
                                                 : Message::Kind::close;
      out.length = control_.size();
      out.payload = std::move(control_);
      control_.clear();
      // A close frame may be empty, but any payload must begin with a two-byte status: 0x03 0xE8
      // is 1000.
      if (out.kind == Message::Kind::close && !out.payload.empty()) {
        if (out.payload.size() == 1) {
          return fail("a close frame with a one-byte payload");
        }
        const auto code = static_cast<std::uint16_t>((out.payload[0] << 8) | out.payload[1]);
        if (!valid_close_code(code)) {
          return fail("a close frame with invalid status " + std::to_string(code));
        }
        const auto reason = as_text(std::span<const std::uint8_t>(out.payload).subspan(2));
        if (!core::utf8::valid(reason)) {
          return fail("a close reason that is not utf-8");
        }
        out.close_code = code;
        out.close_reason = std::string(reason);
      }
      break;
    case Opcode::continuation:
    case Opcode::text:
    case Opcode::binary:
      if (!frame_fin_) {
        return;
      }
      out.kind = message_kind_;
      out.length = message_length_;
      out.payload = std::move(message_);
      message_.clear();
      in_message_ = false;
      message_length_ = 0;
      // A text message is not checked for UTF-8: the server takes its bytes as a binary message's, and a
      // control frame in a text message is never valid UTF-8.
      break;
  }
  ready_ = std::move(out);
}

// Heads are for whole, unmasked messages: the final bit is set and no mask follows. The shortest
// length form is chosen, so 125 takes 2 bytes, while 300 takes 4, with 126, 0x01 and 0x2C after
// the first.
FrameHead frame_head(Opcode opcode, std::size_t length) {
  FrameHead head;
  head.bytes[0] = static_cast<std::uint8_t>(kFin | static_cast<std::uint8_t>(opcode));
  if (length < 126) {
    head.bytes[1] = static_cast<std::uint8_t>(length);
    head.size = 2;
  } else if (length <= 0xFFFF) {
    head.bytes[1] = 126;
    head.bytes[2] = static_cast<std::uint8_t>(length >> 8);
    head.bytes[3] = static_cast<std::uint8_t>(length);
    head.size = 4;
  } else {
    head.bytes[1] = 127;
    const auto wide = static_cast<std::uint64_t>(length);
    for (std::size_t i = 0; i < 8; ++i) {
      head.bytes[2 + i] = static_cast<std::uint8_t>(wide >> (8 * (7 - i)));
    }
    head.size = 10;
  }
  return head;
}

// Without a code the reason is dropped too, since a close payload cannot carry a reason alone.
std::vector<std::uint8_t> close_payload(std::optional<std::uint16_t> code, std::string_view reason) {
  std::vector<std::uint8_t> out;
  if (!code) {
    return out;
  }
  // At most 123 bytes of reason fit beside the status. If a three-byte character starts at offset
  // 122 of a longer reason, the cut moves from 123 back to 122 and leaves it out whole.
  std::size_t cut = std::min(reason.size(), kMaxCloseReason);
  // Back off to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && cut < reason.size() && (static_cast<std::uint8_t>(reason[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  out.reserve(2 + cut);
  out.push_back(static_cast<std::uint8_t>(*code >> 8));
  out.push_back(static_cast<std::uint8_t>(*code));
  out.insert(out.end(), reason.begin(), reason.begin() + static_cast<std::ptrdiff_t>(cut));
  return out;
}

}  // namespace harbek::server::http::ws
