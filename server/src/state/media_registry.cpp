/*
 * Tracks which sessions may bind media, the one UDP address each user's media goes to, and what
 * the user may send. Registering a session indexes its token and the proof derived from it; a bind
 * that presents the proof makes its source the user's address, and admission then compares
 * datagrams with that address and spends from the user's buckets. All sessions of a user share one
 * binding, and the session bound last supplies the address. No method takes a lock, so callers
 * must keep calls from overlapping.
 */
#include "state/media_registry.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "crypto.h"

namespace harbek::server {

MediaBinding::MediaBinding(std::uint32_t user_id, std::uint64_t session_id, const MediaBucketSettings& settings,
                           MonoTime now)
    : user(user_id),
      session(session_id),
      last_seen(now),
      packets(settings.packet_rate, settings.packet_burst, now),
      bytes(settings.byte_rate, settings.byte_burst, now) {}

// `session` counts only when the binding is new; an existing one keeps its own, which is why
// callers assign it afterwards.
MediaBinding& MediaRegistry::binding_for(std::uint32_t user, std::uint64_t session) {
  auto found = bindings_.find(user);
  if (found == bindings_.end()) {
    found = bindings_.try_emplace(user, user, session, settings_, clock_.now()).first;
  }
  return found->second;
}

MediaBinding* MediaRegistry::find(std::uint32_t user) {
  auto found = bindings_.find(user);
  return found == bindings_.end() ? nullptr : &found->second;
}

const MediaBinding* MediaRegistry::binding(std::uint32_t user) const {
  auto found = bindings_.find(user);
  return found == bindings_.end() ? nullptr : &found->second;
}

void MediaRegistry::register_session(std::uint32_t user, std::uint64_t session, const Key32& token) {
  by_token_[token] = user;
  by_proof_[core::crypto::media_bind_proof(token)] = ProofHolder{user, session};
  // A claim again on the same connection moves the session to the end, counted once.
  std::vector<std::uint64_t>& registered = sessions_[user];
  std::erase(registered, session);
  registered.push_back(session);
  // The address is not touched: it stays with an earlier session until this one binds.
  binding_for(user, session).session = session;
}

void MediaRegistry::forget_session(std::uint64_t session, std::optional<std::uint32_t> user,
                                   std::optional<Key32> token) {
  if (token) {
    by_token_.erase(*token);
    by_proof_.erase(core::crypto::media_bind_proof(*token));
  }
  if (!user) {
    return;
  }
  auto registered = sessions_.find(*user);
  if (registered != sessions_.end()) {
    std::erase(registered->second, session);
    if (registered->second.empty()) {
      sessions_.erase(registered);
      // The erase invalidated the iterator; the end marks below that the user has no session left.
      registered = sessions_.end();
    }
  }
  auto found = bindings_.find(*user);
  if (found == bindings_.end()) {
    return;
  }
  // The last session takes the whole binding with it, including buckets, replay state, epochs and
  // counters.
  if (registered == sessions_.end()) {
    bindings_.erase(found);
    return;
  }
  MediaBinding& binding = found->second;
  if (binding.session == session) {
    // The most recently registered of the rest: of sessions 4, 7 and 9, when 9 leaves, 7 takes
    // over.
    binding.session = registered->second.back();
  }
  // Left to the other sessions, this one's socket, which nobody reads any more, would get all their media.
  const bool held_the_address = !binding.bound.empty() && binding.bound.back().session == session;
  std::erase_if(binding.bound, [session](const SessionAddress& a) { return a.session == session; });
  if (held_the_address) {
    fall_back(binding, clock_.now());
  }
}

const MediaRegistry::ProofHolder* MediaRegistry::holder_of(std::span<const std::uint8_t> proof) const {
  Key32 key{};
  // Only the exact length goes on to the copy, which would otherwise read past a short proof or
  // cut a long one.
  if (proof.size() != key.size()) {
    return nullptr;
  }
  std::memcpy(key.data(), proof.data(), key.size());
  auto found = by_proof_.find(key);
  return found == by_proof_.end() ? nullptr : &found->second;
}

std::optional<std::uint32_t> MediaRegistry::user_for_proof(std::span<const std::uint8_t> proof) const {
  const ProofHolder* holder = holder_of(proof);
  return holder == nullptr ? std::nullopt : std::optional(holder->user);
}

bool MediaRegistry::token_is_live(const Key32& token) const { return by_token_.count(token) != 0; }

// Checks no proof itself; `bind_by_proof` does that first. The session moves to the end of
// `bound`, once, so the back entry is always the address in use. With session 1 at x and 2 at y, a
// bind of 1 from z leaves 2 at y, 1 at z, and z in use.
void MediaRegistry::bind_udp(std::uint32_t user, std::uint64_t session, const UdpAddress& from) {
  MediaBinding& binding = binding_for(user, session);
  std::erase_if(binding.bound, [session](const SessionAddress& a) { return a.session == session; });
  binding.bound.push_back(SessionAddress{session, from});
  binding.addr = from;
  binding.session = session;
  binding.last_seen = clock_.now();
}

std::optional<std::uint32_t> MediaRegistry::bind_by_proof(std::span<const std::uint8_t> proof,
                                                          const UdpAddress& from) {
  const ProofHolder* holder = holder_of(proof);
  if (holder == nullptr) {
    return std::nullopt;
  }
  bind_udp(holder->user, holder->session, from);
  return holder->user;
}

// Expects the lost session's entry to be gone from `bound` already. With none left the address is
// cleared, but the binding itself stays.
void MediaRegistry::fall_back(MediaBinding& binding, MonoTime now) {
  if (binding.bound.empty()) {
    binding.addr.reset();
    return;
  }
  binding.addr = binding.bound.back().addr;
  // Nothing from it could be admitted while another address was the user's: its silence then proves nothing.
  binding.last_seen = now;
}

bool MediaRegistry::take_tokens(MediaBinding& binding, std::size_t length, MonoTime now) {
  // The packet token is spent even when the byte limit then refuses: a flood of large datagrams pays twice.
  if (!binding.packets.try_take(1, now) || !binding.bytes.try_take(static_cast<double>(length), now)) {
    ++binding.dropped;
    return false;
  }
  return true;
}

bool MediaRegistry::admit_udp(std::uint32_t user, const UdpAddress& source, std::size_t length) {
  MediaBinding* binding = find(user);
  // Refused before any token is spent, so datagrams from other addresses neither use up the user's
  // allowance nor count as dropped.
  if (binding == nullptr || !binding->addr || !(*binding->addr == source)) {
    return false;
  }
  const MonoTime now = clock_.now();
  if (!take_tokens(*binding, length, now)) {
    return false;
  }
  binding->last_seen = now;
  return true;
}

// Leaves `last_seen` alone: control traffic does not keep a silent UDP address from expiring.
bool MediaRegistry::admit_control(std::uint32_t user, std::size_t length) {
  MediaBinding* binding = find(user);
  return binding != nullptr && take_tokens(*binding, length, clock_.now());
}

bool MediaRegistry::admit_sequence(std::uint32_t user, std::uint16_t channel,
                                   const core::media::NoncePrefix& nonce_prefix, std::uint32_t seq) {
  MediaBinding* binding = find(user);
  if (binding == nullptr) {
    return false;
  }
  if (!binding->replay.accept_stream(user, channel, nonce_prefix, seq)) {
    ++binding->replayed;
    return false;
  }
  return true;
}

void MediaRegistry::note_progress(std::uint32_t user, std::uint16_t channel, std::uint16_t epoch) {
  MediaBinding* binding = find(user);
  if (binding == nullptr) {
    return;
  }
  binding->last_channel = channel;
  auto found = binding->epochs.find(channel);
  if (found == binding->epochs.end()) {
    // When the table is full a new channel is not noted and readers use their fallback, while
    // channels already in it still advance.
    if (binding->epochs.size() < kEpochChannelsMax) {
      binding->epochs.emplace(channel, epoch);
    }
  } else if (found->second < epoch) {
    found->second = epoch;
  }
}

std::uint16_t MediaRegistry::known_epoch(std::uint32_t user, std::uint16_t channel, std::uint16_t fallback) const {
  const MediaBinding* b = binding(user);
  if (b == nullptr) {
    return fallback;
  }
  auto found = b->epochs.find(channel);
  return found == b->epochs.end() ? fallback : found->second;
}

// Appends to `out` without clearing it, so a caller that reuses the vector empties it first.
void MediaRegistry::targets_into(std::uint32_t sender, std::uint16_t channel, std::uint16_t epoch, std::uint16_t floor,
                                 std::span<const std::uint32_t> members, std::optional<std::uint32_t> only,
                                 std::vector<RelayTarget>& out) const {
  auto consider = [&](std::uint32_t user) {
    const MediaBinding* b = user == sender ? nullptr : binding(user);
    if (b == nullptr) {
      return;
    }
    auto known = b->epochs.find(channel);
    // A receiver gets only what it can decrypt: frames of an epoch it has itself reached.
    if ((known == b->epochs.end() ? floor : known->second) >= epoch) {
      // The address may be empty: a user with a binding but no UDP address is still a target.
      out.push_back(RelayTarget{b->addr, user});
    }
  };
  if (only) {
    // Needs `members` in ascending order; the loop over all members does not.
    if (std::binary_search(members.begin(), members.end(), *only)) {
      consider(*only);
    }
    return;
  }
  for (const std::uint32_t user : members) {
    consider(user);
  }
}

std::vector<RelayTarget> MediaRegistry::targets(std::uint32_t sender, std::uint16_t channel, std::uint16_t epoch,
                                                std::uint16_t floor, std::span<const std::uint32_t> members) const {
  std::vector<RelayTarget> out;
  targets_into(sender, channel, epoch, floor, members, std::nullopt, out);
  std::stable_sort(out.begin(), out.end(), [](const RelayTarget& a, const RelayTarget& b) { return a.user < b.user; });
  return out;
}

// Replaces an earlier whisper, and does not check that the target has a binding.
bool MediaRegistry::set_whisper(std::uint32_t user, std::uint16_t channel, std::uint32_t target) {
  MediaBinding* b = find(user);
  if (b == nullptr) {
    return false;
  }
  b->whisper = Whisper{target, channel};
  return true;
}

void MediaRegistry::clear_whisper(std::uint32_t user) {
  if (MediaBinding* b = find(user)) {
    b->whisper.reset();
  }
}

std::optional<Whisper> MediaRegistry::whisper_target(std::uint32_t user) const {
  const MediaBinding* b = binding(user);
  return b == nullptr ? std::nullopt : b->whisper;
}

void MediaRegistry::forget_channel(std::uint16_t channel) {
  for (auto& [user, b] : bindings_) {
    // A later channel under the same id must start clean: since epochs only rise, an old 9 would
    // hide a new 1.
    b.epochs.erase(channel);
    if (b.whisper && b.whisper->channel == channel) {
      b.whisper.reset();
    }
  }
}

// Ends whispers aimed at the user; the user's own binding is left for `forget_session`.
void MediaRegistry::forget_user(std::uint32_t user) {
  for (auto& [whisperer, b] : bindings_) {
    if (b.whisper && b.whisper->target == user) {
      b.whisper.reset();
    }
  }
}

std::size_t MediaRegistry::expire(std::chrono::milliseconds idle) {
  const MonoTime now = clock_.now();
  std::size_t dropped = 0;
  for (auto& [user, b] : bindings_) {
    // At most one address per user goes in each call, because falling back restarts the idle time.
    // With 30 seconds allowed, an address last heard at 100 goes at 130 and the one before it has
    // until 160.
    if (b.addr && now - b.last_seen >= idle) {
      assert(!b.bound.empty() && b.bound.back().addr == *b.addr && "the user's address is its latest session's");
      b.bound.pop_back();
      fall_back(b, now);
      ++dropped;
    }
  }
  return dropped;
}

std::optional<UdpAddress> MediaRegistry::addr_of(std::uint32_t user) const {
  const MediaBinding* b = binding(user);
  return b == nullptr ? std::nullopt : b->addr;
}

// Zero without a binding, so the count is gone once the last session is.
std::uint64_t MediaRegistry::dropped(std::uint32_t user) const {
  const MediaBinding* b = binding(user);
  return b == nullptr ? 0 : b->dropped;
}

std::uint64_t MediaRegistry::replayed(std::uint32_t user) const {
  const MediaBinding* b = binding(user);
  return b == nullptr ? 0 : b->replayed;
}

}  // namespace harbek::server
