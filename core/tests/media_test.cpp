/*
 * Pins down the media datagram format, the encrypted frames built on it and the replay filter for
 * their sequence numbers. Header tests start from one sample header and compare exact bytes and
 * error texts, so a change in layout or in the order of checks shows as a mismatch.
 * Encrypted-frame tests share a fixture with a fixed key, nonce prefix and plaintext, and open a
 * built frame either whole or altered. Replay tests walk hand-made sequences, then give the same
 * random traffic to the tracker and to a simple model and require equal answers.
 */
#include "media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "hex_util.h"

namespace harbek::core::media {
namespace {

using test::filled;

// The bytes within each multi-byte number differ, so a wrong byte order shows in the hex. The
// payload length stays 0 to tell the stored field from the length that build() writes.
MediaHeader sample_header() {
  return MediaHeader{1, MediaKind::Voice, 0x0102, 0x03040506, 0x0708, 0x090A0B0C, 0, filled<12>(0xEE)};
}

Bytes datagram_of(std::size_t payload, std::uint8_t fill = 0) {
  return sample_header().build(Bytes(payload, fill));
}

TEST(MediaHeader, LaysOutFieldsLittleEndian) {
  const Bytes d = sample_header().build(Bytes{0xAA, 0xBB});
  ASSERT_EQ(d.size(), 30u);
  // Offsets: version 0, kind 1, channel 2, sender 4, epoch 8, seq 10, payload length 14. The nonce
  // prefix fills 16 to 27 and the payload starts at 28.
  EXPECT_EQ(crypto::to_hex(ByteView(d).first(16)), "0101" "0201" "06050403" "0807" "0c0b0a09" "0200");
  EXPECT_EQ(crypto::to_hex(ByteView(d).subspan(16)), "eeeeeeeeeeeeeeeeeeeeeeee" "aabb");
  auto parsed = MediaHeader::parse(d);
  ASSERT_TRUE(parsed) << parsed.error().message();
  MediaHeader expected = sample_header();
  expected.payload_len = 2;
  EXPECT_EQ(parsed->header, expected);
  EXPECT_EQ(parsed->payload.data(), d.data() + 28) << "payload is a view, not a copy";
  EXPECT_EQ(parsed->payload.size(), 2u);
  // The associated data stops before the nonce prefix. The prefix opens the 24-byte nonce instead,
  // followed by sender, seq and four zero bytes.
  EXPECT_EQ(crypto::to_hex(expected.aad()), crypto::to_hex(ByteView(d).first(16)));
  EXPECT_EQ(crypto::to_hex(expected.nonce()), "eeeeeeeeeeeeeeeeeeeeeeee" "06050403" "0c0b0a09" "00000000");
  EXPECT_EQ(expected.nonce(), media_nonce(expected.nonce_prefix, expected.sender, expected.seq));
  // to_bytes keeps the header's own length field.
  EXPECT_EQ(sample_header().to_bytes()[14], 0);
}

TEST(MediaHeader, RefusesMalformedDatagramsInOrder) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::string text;
  };
  auto with = [](Bytes d, std::size_t at, std::uint8_t value) {
    d[at] = value;
    return d;
  };
  // Twelve payload bytes follow the header, but the low byte of the length field now says 10.
  Bytes bad_len = datagram_of(12);
  bad_len[14] = 10;
  // 4069 payload bytes plus the 28-byte header make 4097. Version and kind are broken as well, so
  // the expected text appears only if the size is checked first.
  Bytes oversize_and_broken = datagram_of(4097 - 28);
  oversize_and_broken[0] = 9;
  oversize_and_broken[1] = 0;
  const Case cases[] = {
      {"4097 bytes, other faults too", oversize_and_broken, "media datagram is 4097 bytes, max 4096"},
      {"27 bytes", Bytes(27, 1), "media frame is 27 bytes, need 28"},
      {"empty", Bytes{}, "media frame is 0 bytes, need 28"},
      {"version 2", with(datagram_of(0), 0, 2), "media version 2 is not 1"},
      {"kind 0", with(datagram_of(0), 1, 0), "unknown media kind 0"},
      {"kind 6", with(datagram_of(0), 1, 6), "unknown media kind 6"},
      {"payload_len 10 of 12", bad_len, "payload length 10 does not match 12 bytes after the header"},
  };
  for (const auto& c : cases) {
    auto r = MediaHeader::parse(c.datagram);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  EXPECT_EQ(MediaHeader::parse(oversize_and_broken).error(), MediaError::too_large(4097, 4096));
}

TEST(MediaHeader, AcceptsTheSmallestAndLargestDatagrams) {
  auto empty = MediaHeader::parse(datagram_of(0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
  // 4068 payload bytes fill the datagram to exactly 4096, the last size that parse accepts.
  const Bytes biggest = datagram_of(4096 - 28);
  auto largest = MediaHeader::parse(biggest);
  ASSERT_TRUE(largest) << largest.error().message();
  EXPECT_EQ(largest->header.payload_len, 4068);
  for (std::uint8_t kind = 1; kind <= 5; ++kind) {
    Bytes d = datagram_of(0);
    d[1] = kind;
    EXPECT_TRUE(MediaHeader::parse(d)) << "kind " << int(kind);
  }
}

TEST(ControlPayload, RoundTripsAndRefusesOtherLengths) {
  const auto p = control_payload(0x0102030405060708ull, 42);
  EXPECT_EQ(crypto::to_hex(p), "0807060504030201" "2a00000000000000");
  EXPECT_EQ(*parse_control_payload(p), std::make_pair(std::uint64_t{0x0102030405060708ull}, std::uint64_t{42}));
  // One byte under and one over the two 8-byte numbers, and nothing at all. The parser is given no
  // kind, so its error reports kind 0.
  for (std::size_t n : {0u, 15u, 17u}) {
    auto r = parse_control_payload(Bytes(n, 0));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), MediaError::bad_control_payload(0, 16, n));
  }
  EXPECT_EQ(parse_control_payload(Bytes(15, 0)).error().message(), "control kind 0 payload is 15 bytes, expected 16");
}

class EncryptedFrameTest : public ::testing::Test {
 protected:
  const crypto::Key32 key_ = filled<32>(0x42);
  const NoncePrefix prefix_ = filled<12>(0x13);
  // 17 bytes, so with the 16-byte tag the payload length is 33 and the whole datagram 61 bytes.
  const Bytes plain_ = test::bytes_of("twenty ms of opus");

  EncryptedFrame build(MediaKind kind = MediaKind::Voice) const {
    auto f = build_encrypted_frame(key_, kind, 7, 1001, 3, 55, prefix_, plain_);
    EXPECT_TRUE(f);
    return *f;
  }
};

TEST_F(EncryptedFrameTest, RoundTripsVoiceAndVideo) {
  for (MediaKind kind : {MediaKind::Voice, MediaKind::Video}) {
    const EncryptedFrame f = build(kind);
    EXPECT_EQ(f.header.payload_len, plain_.size() + 16);
    EXPECT_EQ(f.datagram.size(), 28 + plain_.size() + 16);
    auto opened = open_encrypted_frame(key_, f.datagram);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->plaintext, plain_);
    EXPECT_EQ(opened->header, f.header);
  }
}

TEST_F(EncryptedFrameTest, RefusesAlteredHeadersWrongKeysAndControlKinds) {
  const EncryptedFrame f = build();
  // channel, epoch, seq and the nonce prefix.
  for (std::size_t at : {2u, 8u, 10u, 16u, 27u, 28u}) {
    Bytes d = f.datagram;
    // One flipped bit must be enough. Bytes 2, 8 and 10 belong to the associated data, 16 and 27
    // are the ends of the nonce prefix, and 28 is the first encrypted byte.
    d[at] ^= 0x01;
    auto r = open_encrypted_frame(key_, d);
    ASSERT_FALSE(r) << "byte " << at;
    EXPECT_EQ(r.error().message(), "aead authentication failed") << "byte " << at;
  }
  EXPECT_FALSE(open_encrypted_frame(filled<32>(0x43), f.datagram));

  // The changed kind would also break authentication, so this message shows that the kind is
  // refused before decryption is tried.
  Bytes ping = f.datagram;
  ping[1] = static_cast<std::uint8_t>(MediaKind::Ping);
  EXPECT_EQ(open_encrypted_frame(key_, ping).error().message(), "kind 3 is not a media frame");
  EXPECT_EQ(open_encrypted_frame(key_, Bytes(27, 1)).error(), MediaOpenError{MediaError::too_short(27)});
  // Shorter than the tag: the decryption fails, nothing reads past the payload.
  EXPECT_EQ(open_encrypted_frame(key_, datagram_of(5)).error(), MediaOpenError{crypto::CryptoError::aead()});
}

TEST_F(EncryptedFrameTest, BuilderRefusesPayloadsTheLengthFieldCannotHold) {
  // 65519 bytes plus the 16-byte tag give 65535, the most a 16-bit length can hold; one byte more
  // gives 65536 and is refused.
  auto largest = build_encrypted_frame(key_, MediaKind::Voice, 1, 2, 3, 4, prefix_, Bytes(65519, 0));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->header.payload_len, 65535);
  // The builder does not apply the 4096-byte datagram limit, so a frame it builds can still be
  // refused by parse.
  EXPECT_EQ(MediaHeader::parse(largest->datagram).error().kind, MediaError::Kind::TooLarge);
  auto over = build_encrypted_frame(key_, MediaKind::Voice, 1, 2, 3, 4, prefix_, Bytes(65520, 0));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), crypto::CryptoError::output_length(65536));
}

TEST(ReplayTracker, FollowsTheWindowSequence) {
  ReplayTracker t;
  // The window reaches 63 numbers behind the latest. With 1000 as latest, 937 is still taken and
  // 936 is too old; once 1064 arrives, 1001 is the oldest number that can pass.
  const std::pair<std::uint32_t, bool> steps[] = {
      {1000, true}, {1000, false}, {999, true},  {999, false}, {937, true},
      {936, false}, {1064, true},  {1001, true}, {1000, false},
  };
  for (const auto& [seq, expected] : steps) {
    EXPECT_EQ(t.accept(1, 2, seq), expected) << "seq " << seq;
  }
}

TEST(ReplayTracker, WrapsAtTwoToTheThirtyTwo) {
  ReplayTracker t;
  // Order is judged by the difference modulo 2^32: 0 is one ahead of 4294967295, and 4294967294 is
  // then two behind, inside the window.
  EXPECT_TRUE(t.accept(1, 1, 4294967295u));
  EXPECT_TRUE(t.accept(1, 1, 0)) << "0 follows 2^32-1";
  EXPECT_FALSE(t.accept(1, 1, 4294967295u)) << "replay across the wrap";
  EXPECT_TRUE(t.accept(1, 1, 4294967294u));

  ReplayTracker half;
  EXPECT_TRUE(half.accept(1, 1, 0));
  EXPECT_FALSE(half.accept(1, 1, 2147483648u)) << "2^31 away counts as too old";
  EXPECT_TRUE(half.accept(1, 1, 2147483647u));
  EXPECT_FALSE(half.accept(1, 1, 2147483647u));
}

// Held keys in arrival order: A B, then B C, then C A, then A B. Eviction by last use would drop B
// when C arrives, and the second 10 from A would be refused as a replay.
TEST(ReplayTracker, EvictsByFirstArrivalNotByLastUse) {
  ReplayTracker t(2);
  EXPECT_TRUE(t.accept(1, 0, 10));   // A
  EXPECT_TRUE(t.accept(2, 0, 10));   // B
  EXPECT_TRUE(t.accept(1, 0, 11));   // A is busy, but stays the oldest
  EXPECT_TRUE(t.accept(3, 0, 10));   // C evicts A
  EXPECT_TRUE(t.accept(1, 0, 10));   // A starts over and evicts B
  EXPECT_TRUE(t.accept(2, 0, 10));   // B starts over and evicts C
  EXPECT_FALSE(t.accept(1, 0, 10));  // A is still held
  EXPECT_EQ(t.size(), 2u);

  ReplayTracker one(0);
  EXPECT_EQ(one.capacity(), 1u);
  EXPECT_TRUE(one.accept(1, 0, 5));
  EXPECT_TRUE(one.accept(2, 0, 5));
  EXPECT_TRUE(one.accept(1, 0, 5)) << "capacity 0 holds one key";
}

TEST(ReplayTracker, KeepsStreamsApartAndForgetsEveryPrefix) {
  ReplayTracker t;
  const NoncePrefix p1 = filled<12>(1);
  const NoncePrefix p2 = filled<12>(2);
  EXPECT_TRUE(t.accept(1, 1, 5));
  EXPECT_TRUE(t.accept_stream(1, 1, p1, 5));
  EXPECT_TRUE(t.accept_stream(1, 1, p2, 5));
  EXPECT_TRUE(t.accept_stream(1, 2, p1, 5));
  EXPECT_FALSE(t.accept_stream(1, 1, p1, 5));
  EXPECT_EQ(t.size(), 4u);

  // Sender 1 on channel 1 has three entries, the plain key and one for each prefix. All three go,
  // and only channel 2 remains.
  t.forget(1, 1);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_TRUE(t.accept(1, 1, 5));
  EXPECT_TRUE(t.accept_stream(1, 1, p1, 5));
  EXPECT_TRUE(t.accept_stream(1, 1, p2, 5));
  EXPECT_FALSE(t.accept_stream(1, 2, p1, 5)) << "another channel is untouched";

  // The forgotten keys left the arrival order too: with capacity 2 the survivor is evicted next.
  ReplayTracker small(2);
  EXPECT_TRUE(small.accept(1, 1, 5));
  EXPECT_TRUE(small.accept(2, 2, 5));
  small.forget(1, 1);
  EXPECT_TRUE(small.accept(3, 3, 5));
  EXPECT_FALSE(small.accept(2, 2, 5)) << "two keys fit after the forget";
  EXPECT_TRUE(small.accept(4, 4, 5));
  EXPECT_TRUE(small.accept(2, 2, 5)) << "the oldest key was evicted";
}

// A plain model: every accepted number per key, keys kept in arrival order.
class ReplayModel {
 public:
  explicit ReplayModel(std::size_t capacity) : capacity_(capacity) {}

  // Returns whether seq is new for this key. An unknown key is always accepted, after the oldest
  // one is dropped if the model is full, so an evicted key starts again with no memory of its
  // numbers.
  bool accept(const std::tuple<std::uint32_t, std::uint16_t, int>& key, std::uint32_t seq) {
    auto it = windows_.find(key);
    if (it == windows_.end()) {
      if (order_.size() >= capacity_) {
        windows_.erase(order_.front());
        order_.erase(order_.begin());
      }
      order_.push_back(key);
      windows_[key] = {seq, {seq}};
      return true;
    }
    auto& [latest, seen] = it->second;
    // The signed difference keeps the order across the wrap: from latest 4294967295 to seq 3 it is
    // 4, which counts as ahead. For older numbers the unsigned latest - seq gives the distance
    // back, and more than 63 is refused even if never seen.
    const auto d = static_cast<std::int32_t>(seq - latest);
    if (d > 0) {
      latest = seq;
    } else if (d == 0 || latest - seq > 63 || seen.count(seq)) {
      return false;
    }
    seen.insert(seq);
    return true;
  }

  // The third part of the key is ignored, so the plain key and both prefix streams go together.
  // Both containers must lose them, or order_ would count dead keys and evict live ones too early.
  void forget(std::uint32_t sender, std::uint16_t channel) {
    auto gone = [&](const auto& k) { return std::get<0>(k) == sender && std::get<1>(k) == channel; };
    order_.erase(std::remove_if(order_.begin(), order_.end(), gone), order_.end());
    std::erase_if(windows_, [&](const auto& kv) { return gone(kv.first); });
  }

 private:
  std::size_t capacity_;
  // Holds the same keys as windows_, oldest arrival first. Later traffic on a key does not move
  // it.
  std::vector<std::tuple<std::uint32_t, std::uint16_t, int>> order_;
  // For each key, the latest number and the set of accepted ones.
  std::map<std::tuple<std::uint32_t, std::uint16_t, int>, std::pair<std::uint32_t, std::set<std::uint32_t>>> windows_;
};

TEST(ReplayTracker, AgreesWithASimpleModelOverRandomTraffic) {
  std::mt19937 rng(20240611);
  ReplayTracker tracker;
  // Must match the tracker's default capacity, otherwise the two would evict at different steps
  // and disagree.
  ReplayModel model(REPLAY_KEYS_DEFAULT);
  // Sequence numbers cluster near the wrap so both sides of 2^32 are exercised.
  const std::uint32_t base = 4294967295u - 120;
  std::uniform_int_distribution<std::uint32_t> sender_of(0, 2400);
  std::uniform_int_distribution<int> stream_of(0, 2);  // 0: plain key, 1 and 2: two nonce prefixes
  std::uniform_int_distribution<std::uint32_t> offset_of(0, 300);
  std::uniform_int_distribution<int> forget_of(0, 999);
  for (int i = 0; i < 60000; ++i) {
    const std::uint32_t sender = sender_of(rng);
    // Deriving the channel from the sender means that a forget names the same pair that this
    // sender's traffic uses. It also bounds the keys to 2401 senders times 3 streams.
    const auto channel = static_cast<std::uint16_t>(sender % 3);
    if (forget_of(rng) == 0) {
      tracker.forget(sender, channel);
      model.forget(sender, channel);
      continue;
    }
    const int stream = stream_of(rng);
    // The sum wraps on purpose: offset 120 gives 4294967295, 121 gives 0 and 300 gives 179.
    const std::uint32_t seq = base + offset_of(rng);
    const bool got = stream == 0 ? tracker.accept(sender, channel, seq)
                                 : tracker.accept_stream(sender, channel, filled<12>(std::uint8_t(stream)), seq);
    // Stops at the first difference, since the two states have parted there and later mismatches
    // would say little.
    ASSERT_EQ(got, model.accept({sender, channel, stream}, seq))
        << "step " << i << " sender " << sender << " stream " << stream << " seq " << seq;
    ASSERT_LE(tracker.size(), REPLAY_KEYS_DEFAULT);
  }
}

}  // namespace
}  // namespace harbek::core::media
