#pragma once

// A small blocking WebSocket client for tests: it writes frames as a browser would (masked) or, when a
// test asks, as no client should; and it reads the server's frames one at a time. The connection is
// already "upgraded": it speaks frames from the first byte, as the session loop expects.

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "frame/frame.h"

namespace harbek::server::testing_support {

inline constexpr std::uint8_t kWsFin = 0x80;
inline constexpr std::uint8_t kWsContinuation = 0x0;
inline constexpr std::uint8_t kWsText = 0x1;
inline constexpr std::uint8_t kWsBinary = 0x2;
inline constexpr std::uint8_t kWsClose = 0x8;
inline constexpr std::uint8_t kWsPing = 0x9;
inline constexpr std::uint8_t kWsPong = 0xA;

// One frame as a client writes it.
struct ClientFrame {
  // FIN, RSV and opcode bits, as they go on the wire.
  std::uint8_t first = kWsFin | kWsBinary;
  std::vector<std::uint8_t> payload;
  bool masked = true;
  std::array<std::uint8_t, 4> mask{0x37, 0xfa, 0x21, 0x3d};
  // 0: the shortest length form; 2 or 8: that extended form whatever the length.
  int length_bytes = 0;
  // When set, the length written in the head instead of the payload's (the payload still follows).
  std::optional<std::uint64_t> claimed_length;
};

inline std::vector<std::uint8_t> encode_client_frame(const ClientFrame& f) {
  std::vector<std::uint8_t> out;
  const std::uint64_t length = f.claimed_length.value_or(f.payload.size());
  out.push_back(f.first);
  const std::uint8_t mask_bit = f.masked ? 0x80 : 0x00;
  int form = f.length_bytes;
  if (form == 0) {
    form = length < 126 ? 0 : (length <= 0xFFFF ? 2 : 8);
  }
  if (form == 0) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | length));
  } else {
    out.push_back(static_cast<std::uint8_t>(mask_bit | (form == 2 ? 126 : 127)));
    for (int i = form - 1; i >= 0; --i) {
      out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    }
  }
  if (f.masked) {
    out.insert(out.end(), f.mask.begin(), f.mask.end());
  }
  for (std::size_t i = 0; i < f.payload.size(); ++i) {
    out.push_back(f.masked ? static_cast<std::uint8_t>(f.payload[i] ^ f.mask[i % 4]) : f.payload[i]);
  }
  return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline std::vector<std::uint8_t> encoded(const core::Frame& frame) {
  auto bytes = frame.encode();
  EXPECT_TRUE(bytes) << "a test frame does not encode";
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// A frame the server wrote: unmasked and never fragmented.
struct ServerFrame {
  std::uint8_t opcode = 0;
  bool fin = false;
  std::vector<std::uint8_t> payload;

  std::optional<std::uint16_t> close_code() const {
    if (payload.size() < 2) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  }
  std::string close_reason() const {
    return payload.size() < 2 ? std::string() : std::string(payload.begin() + 2, payload.end());
  }
};

class WsTestClient {
 public:
  explicit WsTestClient(std::uint16_t port) : socket_(io_) {
    namespace ip = boost::asio::ip;
    socket_.open(ip::tcp::v4());
    // A server that never answers fails the test instead of hanging it.
    timeval timeout{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Small, so a client that stops reading backs the server up soon; set before connecting, so the
    // window it advertises is small too.
    int small = 64 * 1024;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    socket_.connect(ip::tcp::endpoint(ip::address_v4::loopback(), port));
  }

  void send_raw(std::span<const std::uint8_t> bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
  }
  void send(const ClientFrame& frame) { send_raw(encode_client_frame(frame)); }
  void send_binary(std::vector<std::uint8_t> payload) { send({kWsFin | kWsBinary, std::move(payload)}); }
  void send_frame(const core::Frame& frame) { send_binary(encoded(frame)); }
  void send_ping(std::string_view payload) { send({kWsFin | kWsPing, bytes_of(payload)}); }
  void send_close(std::optional<std::uint16_t> code, std::string_view reason = {}) {
    std::vector<std::uint8_t> payload;
    if (code) {
      payload = {static_cast<std::uint8_t>(*code >> 8), static_cast<std::uint8_t>(*code)};
      payload.insert(payload.end(), reason.begin(), reason.end());
    }
    send({kWsFin | kWsClose, std::move(payload)});
  }

  // The next frame, or nothing once the connection ended (or nothing came for 10 seconds).
  std::optional<ServerFrame> read_frame() {
    std::array<std::uint8_t, 2> head{};
    if (!read_exactly(head)) {
      return std::nullopt;
    }
    ServerFrame out;
    out.fin = (head[0] & 0x80) != 0;
    out.opcode = head[0] & 0x0F;
    std::uint64_t length = head[1] & 0x7F;
    EXPECT_EQ(head[1] & 0x80, 0) << "the server masked a frame";
    if (length >= 126) {
      std::array<std::uint8_t, 8> extended{};
      const std::size_t n = length == 126 ? 2 : 8;
      if (!read_exactly(std::span(extended).first(n))) {
        return std::nullopt;
      }
      length = 0;
      for (std::size_t i = 0; i < n; ++i) {
        length = (length << 8) | extended[i];
      }
    }
    out.payload.resize(length);
    if (!read_exactly(out.payload)) {
      return std::nullopt;
    }
    return out;
  }

  // The next frame that is not a keep-alive ping.
  std::optional<ServerFrame> read_skipping_pings() {
    while (true) {
      auto frame = read_frame();
      if (!frame || frame->opcode != kWsPing) {
        return frame;
      }
    }
  }

  // Sends a ping and collects every control frame the server sends before its pong: what the server had
  // queued for this client up to now, since queued output goes out before the next message is read.
  std::vector<core::Frame> frames_before_pong(std::string_view marker = "sync") {
    send_ping(marker);
    std::vector<core::Frame> out;
    while (true) {
      auto frame = read_frame();
      if (!frame) {
        ADD_FAILURE() << "the connection ended before the pong";
        return out;
      }
      if (frame->opcode == kWsPong && frame->payload == bytes_of(marker)) {
        return out;
      }
      if (frame->opcode == kWsBinary) {
        auto decoded = core::Frame::decode(frame->payload);
        EXPECT_TRUE(decoded) << "the server sent a frame that does not decode";
        if (decoded) {
          out.push_back(std::move(*decoded));
        }
      }
    }
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  bool read_exactly(std::span<std::uint8_t> into) {
    boost::system::error_code ec;
    boost::asio::read(socket_, boost::asio::buffer(into.data(), into.size()), ec);
    return !ec;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace harbek::server::testing_support
