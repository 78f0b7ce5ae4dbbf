#pragma once

// What the media relay holds: who may send media and where each user receives it, behind one lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "session/clock.h"
#include "state/media_registry.h"
#include "state/roster.h"
#include "sync.h"

namespace harbek::server {

class Database;
class MediaChannels;
class Session;
class Store;

struct EpochEntry {
  std::uint16_t epoch = 0;
  MonoTime fetched_at;
};

// The registry, the roster, the relay's view of the channels and its copy of the timeouts share one lock,
// held for one short synchronous section at a time (a receive batch at most), never together with a
// session's lock, never across a wait. It may be taken under the voice join lock (state/voice.h), never
// the other way round. Handlers call the methods, which take it; the relay holds it
// through a `Locked` for a whole batch.
class MediaState {
 public:
  // `clock` and `db` outlive this.
  MediaState(const Clock& clock, Database& db);
  ~MediaState();
  MediaState(const MediaState&) = delete;
  MediaState& operator=(const MediaState&) = delete;

  // One hold of the lock, and what it guards.
  class HARBEK_SCOPED_CAPABILITY Locked {
   public:
    explicit Locked(MediaState& media) HARBEK_ACQUIRE(media.mutex_) : media_(media) { media_.mutex_.lock(); }
    ~Locked() HARBEK_RELEASE() { media_.mutex_.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // A `Locked` exists only while it holds the lock.
    MediaRegistry& registry() HARBEK_NO_THREAD_SAFETY_ANALYSIS { return media_.registry_; }
    // Who sits in which voice channel; the sessions keep it current (`Session::observe`).
    VoiceRoster& roster() HARBEK_NO_THREAD_SAFETY_ANALYSIS { return media_.roster_; }
    // The channels a datagram can name; empty before the first load.
    MediaChannels& channels() HARBEK_NO_THREAD_SAFETY_ANALYSIS { return *media_.channels_; }
    // User to the Unix ms at which the user's moderation timeout ends: the abuse limits' copy.
    std::unordered_map<std::uint32_t, std::uint64_t>& timeouts() HARBEK_NO_THREAD_SAFETY_ANALYSIS {
      return media_.timeouts_;
    }

   private:
    MediaState& media_;
  };

  // Names the lock for the order other locks declare against it.
  Mutex& lock_order() HARBEK_RETURN_CAPABILITY(mutex_) { return mutex_; }

  // ---- the session table's changes. A session is known to the roster before it may publish, and its
  // facts reach the roster through `roster_observer` until it is forgotten.
  void add_session(std::shared_ptr<Session> session);
  // Out of the roster, its token and proof gone, and the user's binding when it was the user's last session.
  void remove_session(const Session& session, std::uint64_t id, std::optional<std::uint32_t> user,
                      std::optional<Key32> token);
  std::shared_ptr<RelayFactsObserver> roster_observer() const;

  // A session's new media token; a repeated claim retires the connection's earlier token, which would
  // otherwise stay good for binding and pile up in the registry. The binding itself stays. A session
  // already out of the roster, its end having raced the claim, is not registered.
  void register_session(std::uint32_t user, std::uint64_t session, const Key32& token, std::optional<Key32> earlier);
  // False when the user has no binding. Target 0 is the whole channel.
  bool set_whisper(std::uint32_t user, std::uint16_t channel, std::uint32_t target);
  void clear_whisper(std::uint32_t user);
  // An erased user's id may be given again: see `MediaRegistry::forget_user`.
  void forget_user(std::uint32_t user);
  // Drops the addresses idle for `idle`; answers how many went.
  std::size_t expire(std::chrono::milliseconds idle);
  // The relay's copy of a moderation timeout; an end of 0 removes it. The caller orders these changes.
  void set_timeout(std::uint32_t user, std::uint64_t end_ms);

  // Reads the whole channel view again when the store's channel rows changed in a way no writer reported
  // (`channels_changed`), or always when forced: at start and on the 200 ms poll, never on a writer's way
  // to its answer. False when the store could not be read: the previous view stays.
  boost::asio::awaitable<bool> reload_channels(bool force = false);

  // For a writer that changes what the relay knows of some channels (one made or gone, a direct message's
  // members, an epoch): called on the store's thread, in the store call that committed the change and once
  // it is committed, naming every channel whose kind, epoch or members it changed, with `since` the
  // store's channel-row generation read at the start of that call. The relay then holds the change before
  // the writer answers, so the first datagram in a new channel is relayed; it reads only those channels,
  // and a whole reading, which runs on the same thread, never falls between the change and this.
  void channels_changed(Store& store, std::uint64_t since, std::span<const std::uint64_t> channels);
  void channel_changed(Store& store, std::uint64_t since, std::uint64_t channel) {
    channels_changed(store, since, std::span<const std::uint64_t>(&channel, 1));
  }

  // The channel's key epoch, capped at 65535; read from the store at most once per 2 seconds per channel,
  // so a rotation reaches the relay within that. Nothing for an unknown channel or an unreadable store.
  boost::asio::awaitable<std::optional<std::uint16_t>> channel_epoch(std::uint16_t channel);
  void forget_channel_epoch(std::uint16_t channel);

  // The media socket's descriptor, -1 without one. The relay sends on it from any thread, which the Asio
  // socket object does not allow.
  int udp_descriptor() const { return udp_fd_.load(std::memory_order_acquire); }
  void set_udp_descriptor(int fd) { udp_fd_.store(fd, std::memory_order_release); }

 private:
  friend struct MediaStateTestAccess;
  // Hands the sessions' relay facts to the roster (state/media_views.cpp).
  class RosterFeed;

  // On the store's thread.
  Result<void> read_channels(Store& store, bool force);
  std::optional<std::uint16_t> fresh_epoch(std::uint16_t channel);
  void cache_epoch(std::uint16_t channel, std::uint16_t epoch);

  const Clock& clock_;
  Database& db_;

  Mutex mutex_;
  MediaRegistry registry_ HARBEK_GUARDED_BY(mutex_);
  VoiceRoster roster_ HARBEK_GUARDED_BY(mutex_);
  // Never null; changed in place by the writers, replaced whole by a reading.
  std::unique_ptr<MediaChannels> channels_ HARBEK_GUARDED_BY(mutex_);
  std::unordered_map<std::uint32_t, std::uint64_t> timeouts_ HARBEK_GUARDED_BY(mutex_);
  static constexpr std::uint64_t kNeverRead = std::numeric_limits<std::uint64_t>::max();
  // The store's channel-row generation up to which `channels_` holds every change: set by a whole reading,
  // moved on by a writer's change that follows it with no change between. Written on the store's thread only.
  std::atomic<std::uint64_t> channels_generation_{kNeverRead};
  std::shared_ptr<RosterFeed> roster_feed_;

  // Its own lock: the epochs are read before the relay's section, on the way to it.
  Mutex epoch_cache_mutex_;
  std::unordered_map<std::uint16_t, EpochEntry> epoch_cache_ HARBEK_GUARDED_BY(epoch_cache_mutex_);

  std::atomic<int> udp_fd_{-1};
};

}  // namespace harbek::server
