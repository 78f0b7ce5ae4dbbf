/*
 * Declares the datagram layout, the sealing and opening of media frames, and the replay filter. A
 * sender fills in the header fields through build_encrypted_frame and transmits the resulting
 * datagram; a receiver passes the bytes to open_encrypted_frame and the sender, channel and
 * sequence number to a ReplayTracker. Ping, Pong and Bind share the header but go through build
 * and parse without encryption here. Failures come back as values that say which check refused the
 * input.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "crypto.h"

namespace harbek::core::media {

using crypto::ByteView;
using crypto::Bytes;
using crypto::NoncePrefix;

// The fixed fields take 1+1+2+4+2+4+2 = 16 bytes, and the nonce prefix adds 12.
inline constexpr std::size_t MEDIA_HEADER_LEN = 28;
inline constexpr std::size_t MEDIA_DATAGRAM_MAX = 4096;
// The header up to, but not including, the nonce prefix.
inline constexpr std::size_t MEDIA_AAD_LEN = 16;
inline constexpr std::size_t CONTROL_PAYLOAD_LEN = 16;
inline constexpr std::size_t REPLAY_KEYS_DEFAULT = 4096;
inline constexpr std::uint8_t MEDIA_VERSION = 1;

// The values are the wire bytes, and parse accepts the unbroken range from 1 to Bind.
enum class MediaKind : std::uint8_t { Voice = 1, Video = 2, Ping = 3, Pong = 4, Bind = 5 };

// `kind` decides which of the other fields mean anything. The factories leave the rest at zero, so
// the defaulted comparison works on errors of the same kind.
struct MediaError {
  enum class Kind : std::uint8_t { TooShort, BadVersion, UnknownKind, LengthMismatch, BadControlPayload, TooLarge };

  Kind kind = Kind::TooShort;
  std::size_t got = 0;       // TooShort, BadVersion, UnknownKind, BadControlPayload, TooLarge
  std::size_t declared = 0;  // LengthMismatch
  std::size_t actual = 0;    // LengthMismatch
  std::uint8_t control_kind = 0;  // BadControlPayload
  std::size_t expected = 0;  // BadControlPayload
  std::size_t max = 0;       // TooLarge

  // The factories fill the fields by position, so reordering the members would silently put
  // numbers in the wrong place.
  static MediaError too_short(std::size_t got) { return {Kind::TooShort, got}; }
  static MediaError bad_version(std::uint8_t got) { return {Kind::BadVersion, got}; }
  static MediaError unknown_kind(std::uint8_t got) { return {Kind::UnknownKind, got}; }
  static MediaError length_mismatch(std::size_t declared, std::size_t actual) {
    return {Kind::LengthMismatch, 0, declared, actual};
  }
  static MediaError bad_control_payload(std::uint8_t kind, std::size_t expected, std::size_t got) {
    return {Kind::BadControlPayload, got, 0, 0, kind, expected};
  }
  static MediaError too_large(std::size_t got, std::size_t max) { return {Kind::TooLarge, got, 0, 0, 0, 0, max}; }

  std::string message() const;
  bool operator==(const MediaError&) const = default;
};

// Declared ahead because parse returns it, while its own definition needs the complete
// MediaHeader.
struct ParsedDatagram;

// The members stand in wire order, and build_encrypted_frame initialises them by position.
struct MediaHeader {
  std::uint8_t version = MEDIA_VERSION;
  MediaKind kind = MediaKind::Voice;
  std::uint16_t channel = 0;
  std::uint32_t sender = 0;
  std::uint16_t epoch = 0;
  // Part of the nonce as well as the replay check, so a sender must not reuse a number under the
  // same key and prefix.
  std::uint32_t seq = 0;
  // Bytes after the header, including the tag in a sealed frame. build replaces this value, while
  // to_bytes and aad use it as stored.
  std::uint16_t payload_len = 0;
  NoncePrefix nonce_prefix{};

  // The payload of the result is a view of `datagram`; nothing is copied or allocated.
  static tl::expected<ParsedDatagram, MediaError> parse(ByteView datagram);
  // The payload must fit the 16-bit length field.
  Bytes build(ByteView payload) const;
  std::array<std::uint8_t, MEDIA_HEADER_LEN> to_bytes() const;
  std::array<std::uint8_t, MEDIA_AAD_LEN> aad() const;
  crypto::Nonce24 nonce() const;

  bool operator==(const MediaHeader&) const = default;
};

// `payload` borrows from the parsed buffer, which has to stay alive and unchanged while it is
// used.
struct ParsedDatagram {
  MediaHeader header;
  ByteView payload;
};

crypto::Nonce24 media_nonce(const NoncePrefix& prefix, std::uint32_t sender, std::uint32_t seq);

std::array<std::uint8_t, CONTROL_PAYLOAD_LEN> control_payload(std::uint64_t first, std::uint64_t second);
tl::expected<std::pair<std::uint64_t, std::uint64_t>, MediaError> parse_control_payload(ByteView payload);

// `datagram` is complete and ready to send, header bytes included; `header` repeats them in
// decoded form.
struct EncryptedFrame {
  MediaHeader header;
  Bytes datagram;
};

struct OpenedFrame {
  MediaHeader header;
  Bytes plaintext;
};

struct NotMediaKind {
  std::uint8_t kind = 0;
  bool operator==(const NotMediaKind&) const = default;
};

// Keeps the failing stage apart: a malformed datagram, a well-formed one of a control kind, or a
// failed decryption.
struct MediaOpenError {
  std::variant<crypto::CryptoError, MediaError, NotMediaKind> cause;

  std::string message() const;
  bool operator==(const MediaOpenError&) const = default;
};

crypto::CryptoResult<EncryptedFrame> build_encrypted_frame(const crypto::Key32& key, MediaKind kind,
                                                           std::uint16_t channel, std::uint32_t sender,
                                                           std::uint16_t epoch, std::uint32_t seq,
                                                           const NoncePrefix& nonce_prefix, ByteView plaintext);
tl::expected<OpenedFrame, MediaOpenError> open_encrypted_frame(const crypto::Key32& key, ByteView datagram);

// Sliding 64-number window per stream that refuses replayed and stale sequence numbers. Keys are
// evicted in the order they first arrived, so a busy stream can be evicted too. Not thread-safe:
// the owner serialises calls.
class ReplayTracker {
 public:
  ReplayTracker() : ReplayTracker(REPLAY_KEYS_DEFAULT) {}
  // A capacity of 0 becomes 1, so the stream being checked always has room for its window.
  explicit ReplayTracker(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // True means the number is new and now recorded; false means it was seen before or lies more
  // than 63 behind the latest.
  bool accept(std::uint32_t sender, std::uint16_t channel, std::uint32_t seq);
  bool accept_stream(std::uint32_t sender, std::uint16_t channel, const NoncePrefix& nonce_prefix,
                     std::uint32_t seq);
  void forget(std::uint32_t sender, std::uint16_t channel);

  std::size_t size() const { return windows_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  // `has_prefix` keeps a key from accept distinct from one of accept_stream, whatever the prefix
  // bytes are.
  struct Key {
    std::uint32_t sender = 0;
    std::uint16_t channel = 0;
    bool has_prefix = false;
    NoncePrefix prefix{};
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  // Bit i of `bitmap` says that number `latest - i` was accepted. `started` is needed because 0 is
  // a valid sequence number and cannot mark an unused window.
  struct Window {
    std::uint64_t bitmap = 0;
    std::uint32_t latest = 0;
    bool started = false;
  };

  bool accept_key(const Key& key, std::uint32_t seq);

  // Holds the same keys as `windows_`, oldest first; whatever adds to or removes from one must do
  // so in the other.
  std::deque<Key> order_;
  std::unordered_map<Key, Window, KeyHash> windows_;
  std::size_t capacity_;
};

}  // namespace harbek::core::media
