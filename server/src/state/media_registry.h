#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "media.h"
#include "session/clock.h"
#include "session/session.h"
#include "session/token_bucket.h"
#include "session/udp_address.h"

namespace harbek::server {

struct MediaBucketSettings {
  double packet_rate = 1000;
  double packet_burst = 1000;
  // Bytes per second and bytes.
  double byte_rate = 256000;
  double byte_burst = 256000;
};

// Where a whispering user's voice goes: one user (0 for the whole channel) in one channel.
struct Whisper {
  std::uint32_t target = 0;
  std::uint16_t channel = 0;

  bool operator==(const Whisper&) const = default;
};

// An address one session bound itself.
struct SessionAddress {
  std::uint64_t session = 0;
  UdpAddress addr;
};

// One user's media state, shared by all of the user's sessions, held by one of them and kept while any is
// registered.
struct MediaBinding {
  MediaBinding(std::uint32_t user, std::uint64_t session, const MediaBucketSettings& settings, MonoTime now);

  std::uint32_t user;
  std::uint64_t session;
  // The user's address: the latest of `bound`, none without one.
  std::optional<UdpAddress> addr;
  // When `addr` was last heard from over UDP (its bind, an admitted datagram) or became the user's address.
  MonoTime last_seen;
  TokenBucket packets;
  TokenBucket bytes;
  core::media::ReplayTracker replay;
  // The highest key epoch this user has sent on each channel.
  std::unordered_map<std::uint16_t, std::uint16_t> epochs;
  std::uint16_t last_channel = 0;
  std::optional<Whisper> whisper;
  std::uint64_t dropped = 0;
  std::uint64_t replayed = 0;
  // The address each registered session of the user bound itself and still holds, the latest bind last. An
  // address is its session's: it goes when the session ends, or when it idles out as the user's address.
  // Last, away from what every datagram reads: only a bind, an end and the expiry touch it.
  std::vector<SessionAddress> bound;
};

// One destination of a relayed frame; one without an address is served over the WebSocket.
struct RelayTarget {
  std::optional<UdpAddress> addr;
  std::uint32_t user = 0;

  bool operator==(const RelayTarget&) const = default;
};

// The relay's memory of who may send media and where each user receives it. It does no I/O and takes no
// lock: it lives in `MediaState`, and every caller holds its lock for one short synchronous section.
class MediaRegistry {
 public:
  // An address neither refreshed by a bind nor by an admitted datagram for this long is dropped.
  static constexpr std::chrono::seconds kIdle{30};
  // Channels whose epochs one binding remembers: a client naming ever new channels cannot grow it further.
  static constexpr std::size_t kEpochChannelsMax = 1024;

  explicit MediaRegistry(const Clock& clock) : MediaRegistry(clock, MediaBucketSettings{}) {}
  MediaRegistry(const Clock& clock, const MediaBucketSettings& settings) : clock_(clock), settings_(settings) {}

  // An authenticated session's token and its bind proof name the user; the user's binding (made when it
  // has none) is now held by this session, keeping its address, limits, replay window and whisper.
  void register_session(std::uint32_t user, std::uint64_t session, const Key32& token);
  // The token and its proof go. With `user`, the session ended too: the binding goes with the user's last
  // registered session; while another is registered it stays, held by the latest of them when this one
  // held it, since that one may sit in voice on it. The address this session bound goes along: when it was
  // the user's, the user's address is again the latest another registered session bound, or none.
  void forget_session(std::uint64_t session, std::optional<std::uint32_t> user, std::optional<Key32> token);
  // None unless exactly 32 bytes that a live session's proof matches.
  std::optional<std::uint32_t> user_for_proof(std::span<const std::uint8_t> proof) const;
  bool token_is_live(const Key32& token) const;

  // The session's own address and the user's move to `from`; limits, replay window, epochs and whisper stay.
  void bind_udp(std::uint32_t user, std::uint64_t session, const UdpAddress& from);
  // A bind datagram: the session whose proof it carries binds `from`. Answers that session's user, none for
  // a proof no live session holds (as `user_for_proof`).
  std::optional<std::uint32_t> bind_by_proof(std::span<const std::uint8_t> proof, const UdpAddress& from);
  // A datagram from an unbound user or another address is refused without counting; one over either limit
  // counts in `dropped` (a packet token taken before the byte limit refused stays spent). An admitted one
  // keeps the address alive.
  bool admit_udp(std::uint32_t user, const UdpAddress& source, std::size_t length);
  // The same for a datagram that came over the user's WebSocket: no address to compare, and nothing said
  // of the address's life, which only what arrives from it proves.
  bool admit_control(std::uint32_t user, std::size_t length);
  // False for a sequence number the window has seen or left behind; such a refusal counts in `replayed`.
  bool admit_sequence(std::uint32_t user, std::uint16_t channel, const core::media::NoncePrefix& nonce_prefix,
                      std::uint32_t seq);
  // The user's latest frame was on `channel`; its epoch there never falls.
  void note_progress(std::uint32_t user, std::uint16_t channel, std::uint16_t epoch);
  std::uint16_t known_epoch(std::uint32_t user, std::uint16_t channel, std::uint16_t fallback) const;

  // The receivers of a frame: every member (ascending, no repeats) other than the sender that has a binding
  // and has itself reached the frame's epoch on the channel (one that never sent there counts as holding
  // `floor`); ascending by user. Only members are candidates: a user whose sessions all left the channel
  // hears nothing of it, whatever it sent there last.
  std::vector<RelayTarget> targets(std::uint32_t sender, std::uint16_t channel, std::uint16_t epoch,
                                   std::uint16_t floor, std::span<const std::uint32_t> members) const;
  // The same into `out` (appended); with `only`, just that member when it qualifies.
  void targets_into(std::uint32_t sender, std::uint16_t channel, std::uint16_t epoch, std::uint16_t floor,
                    std::span<const std::uint32_t> members, std::optional<std::uint32_t> only,
                    std::vector<RelayTarget>& out) const;

  // False when the user has no binding. Target 0 is the whole channel.
  bool set_whisper(std::uint32_t user, std::uint16_t channel, std::uint32_t target);
  void clear_whisper(std::uint32_t user);
  std::optional<Whisper> whisper_target(std::uint32_t user) const;
  // The channel is gone, and its id may be given to another: every whisper aimed into it ends, whoever set it
  // and wherever that user sits, and no user keeps the epoch it reached there. Replay windows stay: each
  // stream names a random nonce prefix, so no window of the old channel matches a stream in the new one.
  void forget_channel(std::uint16_t channel);
  // The user is erased, and its id may be given to a newcomer: every whisper aimed at it ends. Its own binding
  // went with its last session.
  void forget_user(std::uint32_t user);

  // Drops every address idle for `idle` or longer, as its session's own too; the user's address is then the
  // latest another registered session bound, its life counted from now. The bindings stay. Answers how many
  // went.
  std::size_t expire(std::chrono::milliseconds idle = kIdle);

  std::optional<UdpAddress> addr_of(std::uint32_t user) const;
  std::uint64_t dropped(std::uint32_t user) const;
  std::uint64_t replayed(std::uint32_t user) const;
  const MediaBinding* binding(std::uint32_t user) const;
  std::size_t binding_count() const { return bindings_.size(); }

 private:
  struct ProofHolder {
    std::uint32_t user = 0;
    std::uint64_t session = 0;
  };

  MediaBinding& binding_for(std::uint32_t user, std::uint64_t session);
  MediaBinding* find(std::uint32_t user);
  const ProofHolder* holder_of(std::span<const std::uint8_t> proof) const;
  bool take_tokens(MediaBinding& binding, std::size_t length, MonoTime now);
  // The user's latest address went: the one bound before it, if any, is the user's from `now`.
  static void fall_back(MediaBinding& binding, MonoTime now);

  const Clock& clock_;
  MediaBucketSettings settings_;
  std::unordered_map<std::uint32_t, MediaBinding> bindings_;
  std::unordered_map<Key32, std::uint32_t, Key32Hash> by_token_;
  std::unordered_map<Key32, ProofHolder, Key32Hash> by_proof_;
  // Each user's registered sessions, the latest registration last; no entry for a user with none.
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> sessions_;
};

}  // namespace harbek::server
