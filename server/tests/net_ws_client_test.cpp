/*
 * Checks the client side of the WebSocket codec: frames built for sending must be masked, and
 * frames arriving from a server must be unmasked. Incoming bytes are put together by hand with
 * server_frame() and join(), then fed to a ServerFrameReader, which is asked for messages until it
 * has none or refuses. Expected bytes and error texts are compared exactly, so a change of wording
 * in the reader fails here too.
 */
#include "net/ws_client.h"

#include <gtest/gtest.h>

namespace harbek::server::net::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

// `first` is the whole first byte, flags and opcode together. A `length_width` of 0 picks one
// length byte or two extra ones, enough for payloads up to 65535; a larger payload must ask for 8.
Bytes server_frame(std::uint8_t first, const Bytes& payload, int length_width = 0) {
  Bytes out{first};
  if (length_width == 0 && payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    const int width = length_width == 0 ? 2 : length_width;
    out.push_back(width == 2 ? 126 : 127);
    // Writes the length highest byte first. 70000 in 8 bytes ends in 0x01 0x11 0x70; the 64-bit
    // cast keeps the first shift, by 56, defined whatever the size of size_t.
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(payload.size()) >> shift));
    }
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(SelftestWsClient, client_frames_are_masked_with_the_shortest_length) {
  const std::array<std::uint8_t, 4> mask{0x01, 0x02, 0x03, 0x04};
  // The mask repeats every 4 bytes, so the fifth byte uses the first mask byte again: 0x50 ^ 0x01
  // is 0x51. The second byte is the mask bit 0x80 plus the length 5.
  EXPECT_EQ(client_frame(Opcode::binary, Bytes{0x10, 0x20, 0x30, 0x40, 0x50}, mask),
            (Bytes{0x82, 0x85, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x51}));
  struct Case {
    std::size_t length;
    Bytes head;  // the two first bytes and the extended length
  };
  const Case cases[] = {
      {0, {0x82, 0x80}},
      {125, {0x82, 0x80 | 125}},
      {126, {0x82, 0x80 | 126, 0x00, 126}},
      {65535, {0x82, 0x80 | 126, 0xFF, 0xFF}},
      {65536, {0x82, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto frame = client_frame(Opcode::binary, Bytes(c.length, 0), mask);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head) << c.length;
    EXPECT_EQ(frame.size(), c.head.size() + 4 + c.length) << c.length;
  }
  // Without a mask argument client_frame supplies its own. Opcode and payload are equal, so only
  // different masks can make the two frames differ.
  EXPECT_NE(client_frame(Opcode::pong, Bytes(8, 0)), client_frame(Opcode::pong, Bytes(8, 0)))
      << "two frames shared a mask";
}

TEST(SelftestWsClient, reads_whole_messages_from_any_split_of_the_bytes) {
  const Bytes big(70000, 0x7A);
  const Bytes stream = join({
      server_frame(0x82, {1, 2, 3}),
      server_frame(0x02, {4}),     // a binary message in two fragments
      server_frame(0x89, {9}),     // with a ping between them
      server_frame(0x80, {5, 6}),  // the last fragment
      server_frame(0x82, big, 8),
      server_frame(0x81, {'t'}, 2),
      server_frame(0x88, {0x03, 0xE8}),
  });
  // The seven frames make six messages, since two are fragments of one. The one-byte text arrives
  // with a two-byte length and is still accepted: this reader does not insist on the shortest
  // form.
  const std::vector<std::pair<Opcode, Bytes>> expected{
      {Opcode::binary, {1, 2, 3}}, {Opcode::ping, {9}},       {Opcode::binary, {4, 5, 6}},
      {Opcode::binary, big},       {Opcode::text, {'t'}},     {Opcode::close, {0x03, 0xE8}},
  };
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    ServerFrameReader reader;
    std::vector<std::pair<Opcode, Bytes>> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      const auto end = std::min(stream.size(), at + step);
      reader.feed(std::span<const std::uint8_t>(stream.data() + at, end - at));
      while (true) {
        auto next = reader.next();
        ASSERT_TRUE(next) << next.error().message();
        if (!*next) {
          break;
        }
        got.emplace_back((*next)->opcode, std::move((*next)->payload));
      }
    }
    EXPECT_EQ(got, expected) << "fed " << step << " bytes at a time";
  }
}

TEST(SelftestWsClient, refuses_frames_a_server_must_not_send) {
  struct Case {
    Bytes bytes;
    std::string error;
  };
  // The last case claims 0x01000001 = 16777217 bytes, one over the limit, and supplies none of
  // them, so the refusal must come from the head alone.
  const Case cases[] = {
      {{0x82, 0x81, 1, 2, 3, 4, 0}, "the server sent a masked websocket frame"},
      {{0xC2, 0x00}, "the server set reserved websocket bits"},
      {{0x83, 0x00}, "the server sent an unknown websocket opcode 3"},
      {{0x8B, 0x00}, "the server sent an unknown websocket opcode 11"},
      {{0x09, 0x00}, "the server sent a fragmented or oversized control frame"},
      {join({{0x89, 126, 0, 126}, Bytes(126, 0)}), "the server sent a fragmented or oversized control frame"},
      {{0x80, 0x00}, "the server sent a continuation frame outside a message"},
      {{0x02, 0x00, 0x82, 0x00}, "the server began a message inside another one"},
      {{0x82, 127, 0, 0, 0, 0, 1, 0, 0, 1}, "the server sent a websocket message over 16777216 bytes"},
  };
  for (const auto& c : cases) {
    ServerFrameReader reader;
    reader.feed(c.bytes);
    auto first = reader.next();
    // A refusal may follow an accepted fragment.
    if (first && !*first) {
      first = reader.next();
    }
    ASSERT_FALSE(first) << c.error;
    EXPECT_EQ(first.error().message(), c.error);
    // A well-formed frame after the refusal must not bring the reader back.
    reader.feed(server_frame(0x82, {1}));
    EXPECT_FALSE(reader.next()) << "the reader recovered after: " << c.error;
  }
}

}  // namespace
}  // namespace harbek::server::net::ws
