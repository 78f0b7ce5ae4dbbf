/*
 * Encodes, parses, seals and opens binary media datagrams, and filters repeated sequence numbers.
 * A datagram is a 28-byte little-endian header followed by its payload. Sealing derives the nonce
 * from header fields and authenticates the first 16 header bytes; opening parses the header,
 * rebuilds the same nonce and decrypts against the bytes received. The replay tracker stands
 * apart: opening a frame does not consult it, so the receiver has to ask it separately.
 */
#include "media.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

namespace harbek::core::media {
namespace {

// The 16-bit length field counts ciphertext and tag together, so the tag's size comes off the
// largest plaintext.
constexpr std::size_t kMaxPlaintext = std::numeric_limits<std::uint16_t>::max() - crypto::kAeadTagLen;

// Assembling byte by byte works at any alignment and on any host byte order: bytes 34 12 (hex)
// give 0x1234. The caller guarantees sizeof(T) readable bytes.
template <class T>
T get_le(const std::uint8_t* p) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>(value | static_cast<T>(static_cast<T>(p[i]) << (8 * i)));
  }
  return value;
}

template <class T>
void put_le(std::uint8_t* p, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    p[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Ping, Pong and Bind parse as valid datagrams but are not opened as encrypted frames.
bool is_media_kind(std::uint8_t kind) {
  return kind == static_cast<std::uint8_t>(MediaKind::Voice) || kind == static_cast<std::uint8_t>(MediaKind::Video);
}

}  // namespace

std::string MediaError::message() const {
  switch (kind) {
    case Kind::TooShort:
      return "media frame is " + std::to_string(got) + " bytes, need " + std::to_string(MEDIA_HEADER_LEN);
    case Kind::BadVersion:
      return "media version " + std::to_string(got) + " is not " + std::to_string(MEDIA_VERSION);
    case Kind::UnknownKind:
      return "unknown media kind " + std::to_string(got);
    case Kind::LengthMismatch:
      return "payload length " + std::to_string(declared) + " does not match " + std::to_string(actual) +
             " bytes after the header";
    case Kind::BadControlPayload:
      return "control kind " + std::to_string(control_kind) + " payload is " + std::to_string(got) +
             " bytes, expected " + std::to_string(expected);
    case Kind::TooLarge:
      return "media datagram is " + std::to_string(got) + " bytes, max " + std::to_string(max);
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return {};
}

// The size checks come first, since the fixed offsets below need all 28 header bytes to be
// present. The first failing check decides the error.
tl::expected<ParsedDatagram, MediaError> MediaHeader::parse(ByteView datagram) {
  const std::size_t n = datagram.size();
  if (n > MEDIA_DATAGRAM_MAX) {
    return tl::unexpected(MediaError::too_large(n, MEDIA_DATAGRAM_MAX));
  }
  if (n < MEDIA_HEADER_LEN) {
    return tl::unexpected(MediaError::too_short(n));
  }
  const std::uint8_t* p = datagram.data();
  if (p[0] != MEDIA_VERSION) {
    return tl::unexpected(MediaError::bad_version(p[0]));
  }
  // Bind is the highest kind, so this range check makes the later cast yield a named enumerator. A
  // kind added after Bind has to move this bound.
  if (p[1] == 0 || p[1] > static_cast<std::uint8_t>(MediaKind::Bind)) {
    return tl::unexpected(MediaError::unknown_kind(p[1]));
  }
  const auto payload_len = get_le<std::uint16_t>(p + 14);
  // Equality refuses both truncated and trailing bytes: a 40-byte datagram must declare exactly
  // 12. `n` is at least 28 here, so the subtraction cannot wrap.
  if (payload_len != n - MEDIA_HEADER_LEN) {
    return tl::unexpected(MediaError::length_mismatch(payload_len, n - MEDIA_HEADER_LEN));
  }
  ParsedDatagram out;
  out.header.version = p[0];
  out.header.kind = static_cast<MediaKind>(p[1]);
  out.header.channel = get_le<std::uint16_t>(p + 2);
  out.header.sender = get_le<std::uint32_t>(p + 4);
  out.header.epoch = get_le<std::uint16_t>(p + 8);
  out.header.seq = get_le<std::uint32_t>(p + 10);
  out.header.payload_len = payload_len;
  std::memcpy(out.header.nonce_prefix.data(), p + 16, out.header.nonce_prefix.size());
  out.payload = datagram.subspan(MEDIA_HEADER_LEN);
  return out;
}

// The offsets mirror those in parse, and the two must change together. payload_len is written as
// it stands, so it has to be set beforehand.
std::array<std::uint8_t, MEDIA_HEADER_LEN> MediaHeader::to_bytes() const {
  std::array<std::uint8_t, MEDIA_HEADER_LEN> b{};
  b[0] = version;
  b[1] = static_cast<std::uint8_t>(kind);
  put_le(b.data() + 2, channel);
  put_le(b.data() + 4, sender);
  put_le(b.data() + 8, epoch);
  put_le(b.data() + 10, seq);
  put_le(b.data() + 14, payload_len);
  std::memcpy(b.data() + 16, nonce_prefix.data(), nonce_prefix.size());
  return b;
}

Bytes MediaHeader::build(ByteView payload) const {
  assert(payload.size() <= std::numeric_limits<std::uint16_t>::max());
  // Working on a copy leaves this header unchanged and ignores whatever payload_len it held.
  MediaHeader h = *this;
  h.payload_len = static_cast<std::uint16_t>(payload.size());
  const auto head = h.to_bytes();
  Bytes out(head.size() + payload.size());
  std::memcpy(out.data(), head.data(), head.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) {
    std::memcpy(out.data() + head.size(), payload.data(), payload.size());
  }
  return out;
}

// Covers the fields before the nonce prefix, payload_len among them, so that length must be final
// before sealing or the receiver's tag check fails. The prefix is bound through the nonce instead.
std::array<std::uint8_t, MEDIA_AAD_LEN> MediaHeader::aad() const {
  const auto b = to_bytes();
  std::array<std::uint8_t, MEDIA_AAD_LEN> out{};
  std::memcpy(out.data(), b.data(), out.size());
  return out;
}

crypto::Nonce24 MediaHeader::nonce() const { return media_nonce(nonce_prefix, sender, seq); }

// Bytes 0 to 11 hold the prefix, 12 to 15 the sender, 16 to 19 the sequence number, and the last
// four stay zero. Under one key, a combination of these three must not repeat, because XChaCha20
// needs a fresh nonce per message. Channel, epoch and kind do not enter, so changing only those
// gives the same nonce.
crypto::Nonce24 media_nonce(const NoncePrefix& prefix, std::uint32_t sender, std::uint32_t seq) {
  crypto::Nonce24 n{};
  std::memcpy(n.data(), prefix.data(), prefix.size());
  put_le(n.data() + 12, sender);
  put_le(n.data() + 16, seq);
  return n;
}

std::array<std::uint8_t, CONTROL_PAYLOAD_LEN> control_payload(std::uint64_t first, std::uint64_t second) {
  std::array<std::uint8_t, CONTROL_PAYLOAD_LEN> out{};
  put_le(out.data(), first);
  put_le(out.data() + 8, second);
  return out;
}

tl::expected<std::pair<std::uint64_t, std::uint64_t>, MediaError> parse_control_payload(ByteView payload) {
  if (payload.size() != CONTROL_PAYLOAD_LEN) {
    // Only the payload is known here, so the kind is reported as 0.
    return tl::unexpected(MediaError::bad_control_payload(0, CONTROL_PAYLOAD_LEN, payload.size()));
  }
  return std::make_pair(get_le<std::uint64_t>(payload.data()), get_le<std::uint64_t>(payload.data() + 8));
}

std::string MediaOpenError::message() const {
  struct Visitor {
    std::string operator()(const crypto::CryptoError& e) const { return e.message(); }
    std::string operator()(const MediaError& e) const { return e.message(); }
    std::string operator()(const NotMediaKind& e) const {
      return "kind " + std::to_string(e.kind) + " is not a media frame";
    }
  };
  // A new alternative in `cause` without a matching overload in Visitor fails to compile.
  return std::visit(Visitor{}, cause);
}

// The caller picks Voice or Video, the only kinds open_encrypted_frame takes. A plaintext that
// would overflow the length field is refused before any encryption, with the sealed size in the
// error.
crypto::CryptoResult<EncryptedFrame> build_encrypted_frame(const crypto::Key32& key, MediaKind kind,
                                                           std::uint16_t channel, std::uint32_t sender,
                                                           std::uint16_t epoch, std::uint32_t seq,
                                                           const NoncePrefix& nonce_prefix, ByteView plaintext) {
  if (plaintext.size() > kMaxPlaintext) {
    return tl::unexpected(crypto::CryptoError::output_length(plaintext.size() + crypto::kAeadTagLen));
  }
  EncryptedFrame frame;
  // The header must be complete before sealing, since both nonce and associated data are computed
  // from it. payload_len includes the tag: 100 plaintext bytes with a 16-byte tag give 116.
  frame.header = MediaHeader{MEDIA_VERSION,
                             kind,
                             channel,
                             sender,
                             epoch,
                             seq,
                             static_cast<std::uint16_t>(plaintext.size() + crypto::kAeadTagLen),
                             nonce_prefix};
  auto sealed = crypto::xchacha_encrypt(key, frame.header.nonce(), plaintext, frame.header.aad());
  if (!sealed) {
    return tl::unexpected(sealed.error());
  }
  const auto head = frame.header.to_bytes();
  frame.datagram.reserve(head.size() + sealed->size());
  frame.datagram.insert(frame.datagram.end(), head.begin(), head.end());
  frame.datagram.insert(frame.datagram.end(), sealed->begin(), sealed->end());
  return frame;
}

tl::expected<OpenedFrame, MediaOpenError> open_encrypted_frame(const crypto::Key32& key, ByteView datagram) {
  auto parsed = MediaHeader::parse(datagram);
  if (!parsed) {
    return tl::unexpected(MediaOpenError{parsed.error()});
  }
  const auto kind = static_cast<std::uint8_t>(parsed->header.kind);
  // Control datagrams are turned away before any decryption is tried.
  if (!is_media_kind(kind)) {
    return tl::unexpected(MediaOpenError{NotMediaKind{kind}});
  }
  // The associated data is the 16 header bytes exactly as received.
  auto plain = crypto::xchacha_decrypt(key, parsed->header.nonce(), parsed->payload,
                                       datagram.first(MEDIA_AAD_LEN));
  if (!plain) {
    return tl::unexpected(MediaOpenError{plain.error()});
  }
  // Header and plaintext are handed out only once decryption has succeeded.
  return OpenedFrame{parsed->header, std::move(*plain)};
}

// Sender and channel fill 48 separate bits, so distinct pairs enter the mix as distinct numbers.
// The final shift folds high bits into the low ones. Collisions cost only time, because the map
// still compares whole keys.
std::size_t ReplayTracker::KeyHash::operator()(const Key& k) const {
  std::uint64_t h = (std::uint64_t{k.sender} << 16 | k.channel) * 0x9E3779B97F4A7C15ull;
  if (k.has_prefix) {
    std::uint64_t a = 0;
    std::uint32_t b = 0;
    std::memcpy(&a, k.prefix.data(), 8);
    std::memcpy(&b, k.prefix.data() + 8, 4);
    h ^= (a + 0x632BE59BD9B4E019ull) * 0xBF58476D1CE4E5B9ull;
    h ^= (std::uint64_t{b} + 1) * 0x94D049BB133111EBull;
  }
  return static_cast<std::size_t>(h ^ (h >> 31));
}

// A key without a prefix has its own window, apart from those of accept_stream for the same sender
// and channel.
bool ReplayTracker::accept(std::uint32_t sender, std::uint16_t channel, std::uint32_t seq) {
  return accept_key(Key{sender, channel, false, {}}, seq);
}

// Each prefix has its own window, so a sender that takes a new prefix may start counting again
// from 0.
bool ReplayTracker::accept_stream(std::uint32_t sender, std::uint16_t channel, const NoncePrefix& nonce_prefix,
                                  std::uint32_t seq) {
  return accept_key(Key{sender, channel, true, nonce_prefix}, seq);
}

// Returns true at most once per number while its window lives, and records the number in the same
// call. Call it only for a frame that should count: an accepted number is used up and may move the
// window forward.
bool ReplayTracker::accept_key(const Key& key, std::uint32_t seq) {
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    // Evicting before inserting keeps the size within capacity. The evicted stream loses its
    // history, so its next number is accepted as a first one.
    if (!order_.empty() && order_.size() >= capacity_) {
      windows_.erase(order_.front());
      order_.pop_front();
    }
    it = windows_.emplace(key, Window{}).first;
    order_.push_back(key);
  }
  Window& w = it->second;
  if (!w.started) {
    w.started = true;
    w.latest = seq;
    w.bitmap = 1;
    return true;
  }
  // The signed difference follows wrap-around: with latest 0xFFFFFFFF and seq 1, d is 2, so seq
  // counts as newer.
  const auto d = static_cast<std::int32_t>(seq - w.latest);
  if (d == 0) {
    return false;
  }
  if (d > 0) {
    // With latest 10 and only bit 0 set, seq 13 shifts by 3 and gives binary 1001: bit 0 for 13,
    // bit 3 for 10. A jump of 64 or more leaves no old number in the window, and shifting by that
    // much would be undefined.
    w.bitmap = d < 64 ? (w.bitmap << d) | 1 : 1;
    w.latest = seq;
    return true;
  }
  // Distance back, 1 to 2^31, computed unsigned so that 2^31 does not overflow.
  const std::uint32_t m = w.latest - seq;
  // With latest 100, number 37 is 63 back and still checked; 36 is refused as too old even if it
  // never arrived.
  if (m > 63) {
    return false;
  }
  const std::uint64_t bit = std::uint64_t{1} << m;
  if (w.bitmap & bit) {
    return false;
  }
  w.bitmap |= bit;
  return true;
}

// Drops the window without a prefix and those under every prefix, walking all tracked keys. Both
// containers must lose the same keys, or a leftover in `order_` would skew later evictions. The
// next number from this sender and channel is then accepted as a first one.
void ReplayTracker::forget(std::uint32_t sender, std::uint16_t channel) {
  const auto matches = [&](const Key& k) { return k.sender == sender && k.channel == channel; };
  for (auto it = windows_.begin(); it != windows_.end();) {
    it = matches(it->first) ? windows_.erase(it) : std::next(it);
  }
  order_.erase(std::remove_if(order_.begin(), order_.end(), matches), order_.end());
}

}  // namespace harbek::core::media
