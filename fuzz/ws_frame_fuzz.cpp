// Client bytes through the WebSocket frame reader, fed in pieces chosen by the input: however the bytes
// are cut, the reader must read the same messages (or refuse at the same place), and keep no more than a
// frame head, a control payload and the kept part of one message between reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/websocket_codec.h"

namespace ws = harbek::server::http::ws;

namespace {

constexpr ws::Limits kLimits{.max_message = 8192, .max_frame = 4096, .max_kept = 1000};

struct Outcome {
  std::vector<ws::Message> messages;
  bool failed = false;
};

bool same(const ws::Message& a, const ws::Message& b) {
  return a.kind == b.kind && a.payload == b.payload && a.length == b.length && a.close_code == b.close_code &&
         a.close_reason == b.close_reason;
}

Outcome read(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> cuts) {
  ws::Reader reader(kLimits);
  Outcome out;
  std::size_t at = 0;
  std::size_t cut = 0;
  while (at < bytes.size() && !out.failed) {
    std::size_t piece = bytes.size() - at;
    if (!cuts.empty()) {
      piece = std::min<std::size_t>(piece, 1 + cuts[cut++ % cuts.size()] % 97);
    }
    reader.feed(bytes.subspan(at, piece));
    at += piece;
    while (true) {
      auto next = reader.next();
      if (!next) {
        out.failed = true;
        break;
      }
      if (!*next) {
        break;
      }
      const ws::Message& m = **next;
      const bool control = m.kind == ws::Message::Kind::ping || m.kind == ws::Message::Kind::pong ||
                           m.kind == ws::Message::Kind::close;
      if (m.payload.size() > (control ? 125 : kLimits.max_kept) || m.length < m.payload.size() ||
          m.length > kLimits.max_message) {
        std::abort();
      }
      out.messages.push_back(std::move(**next));
    }
    if (!out.failed && reader.buffered() > 14 + 125 + kLimits.max_kept) {
      std::abort();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  // The first byte says how many of the following bytes choose the cuts.
  const std::size_t cut_count = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::span<const std::uint8_t> cuts(data + 1, cut_count);
  const std::span<const std::uint8_t> bytes(data + 1 + cut_count, size - 1 - cut_count);

  const Outcome whole = read(bytes, {});
  const Outcome pieces = read(bytes, cuts.empty() ? std::span<const std::uint8_t>(data, 1) : cuts);
  if (whole.failed != pieces.failed || whole.messages.size() != pieces.messages.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < whole.messages.size(); ++i) {
    if (!same(whole.messages[i], pieces.messages[i])) {
      std::abort();
    }
  }
  return 0;
}
