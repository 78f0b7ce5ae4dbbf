#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config/config.h"
#include "config/identity.h"
#include "config/tls.h"
#include "error.h"
#include "frame/frame.h"
#include "session/clock.h"
#include "session/session.h"
#include "session/token_bucket.h"
#include "state/notifier.h"
#include "state/watch_flag.h"
#include "store/database.h"
#include "store/store.h"
#include "sync.h"

namespace harbek::server {

// The addresses the server listens on.
struct BoundAddrs {
  boost::asio::ip::tcp::endpoint control;
  boost::asio::ip::udp::endpoint media;

  bool operator==(const BoundAddrs&) const = default;
};

// Whether this server can send mail, and why not.
struct EmailAvailability {
  std::optional<std::string> refusal;
  bool enabled = false;
  bool recovery = false;
  bool usable = false;

  bool operator==(const EmailAvailability&) const = default;
};

// A voice channel's status text and who set it.
struct VoiceStatus {
  std::string text;
  std::uint32_t set_by = 0;
};

// What `take_session` found when it took a session out of the table.
struct TakenSession {
  std::shared_ptr<Session> session;
  // A voice channel whose status went with the session: its row must be sent again.
  std::optional<std::uint64_t> voice_row_changed;
  // The user of an authenticated session that was the user's last authenticated one. Decided in the same
  // lock hold that took it out, so of two sessions of one user ending together exactly one is the last.
  std::optional<std::uint32_t> departed_user;
};

struct EpochEntry {
  std::uint16_t epoch = 0;
  MonoTime fetched_at;
};

// The one in-memory state of a running server, shared by every task of the process. Each mutable field
// sits behind a lock of its own, held only to copy in or out or for one map update, never across a store
// call or a wait. Where two are held at once: `voice_slots`, then `session_map`, then a session's own
// lock, which is always the innermost.
class ServerState {
 public:
  using Shared = std::shared_ptr<ServerState>;

  // Reads the role colours straight from the store: nothing else uses it yet. `clock` outlives the state.
  static std::pair<Shared, WatchFlag::Watcher> create(Config config, ServerIdentity identity,
                                                      std::optional<tls::TlsMaterial> tls, std::shared_ptr<Store> store,
                                                      const Clock& clock = steady_clock());
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  const Config& config() const { return config_; }
  const std::optional<tls::TlsMaterial>& tls() const { return tls_; }
  const ServerIdentity& identity() const { return identity_; }
  Database& db() { return db_; }
  const Clock& clock() const { return clock_; }
  // The connection host numbers its sessions 1, 2, 3, ...
  std::uint64_t take_session_id() { return next_session_id_.fetch_add(1, std::memory_order_relaxed); }

  WatchFlag::Watcher shutdown_receiver() { return shutdown_->watch(); }
  bool shutting_down() const { return shutdown_->value(); }
  // Stops the LiveKit child first, then raises the flag every loop watches. The flag never falls again.
  void shutdown();
  void set_livekit_stop(std::shared_ptr<WatchFlag> stop);
  void set_livekit_up(bool up);
  bool livekit_up() const { return livekit_ready_.load(); }
  void set_bound_control(const boost::asio::ip::tcp::endpoint& address);
  void set_udp(std::shared_ptr<boost::asio::ip::udp::socket> socket, const boost::asio::ip::udp::endpoint& address);
  std::optional<BoundAddrs> bound() const;
  std::shared_ptr<boost::asio::ip::udp::socket> udp() const;
  std::uint64_t uptime_s() const;
  std::filesystem::path config_path() const;
  void set_config_path(std::filesystem::path path);
  bool admin_enabled() const;
  Result<Verifier> admin_verifier() const;
  void set_admin_verifier(const Verifier& verifier);
  EmailAvailability email_availability() const;
  std::vector<RoleColourRow> role_colours() const;

  // ---- the session table and fan-out (state/sessions.cpp). Fan-out works on a copy of the table with
  // no lock of this record held; a session removed meanwhile refuses what it is offered.

  // Replaces an entry with the same id.
  void add_session(std::shared_ptr<Session> session);
  // Takes the session out of the table, refuses it any further frame, forgets its media and voice status.
  // What needs the store is left to `remove_session`.
  TakenSession take_session(std::uint64_t id);
  // `take_session`, then the voice channel's row again when its status went.
  boost::asio::awaitable<std::shared_ptr<Session>> remove_session(std::uint64_t id);
  // The same, answering all that `take_session` found.
  boost::asio::awaitable<TakenSession> remove_session_taken(std::uint64_t id);
  std::vector<std::shared_ptr<Session>> sessions() const;
  std::vector<std::shared_ptr<Session>> sessions_of(std::uint32_t user) const;
  std::size_t send_to_user(std::uint32_t user, const core::Frame& frame);
  // Every authenticated session but the excluded user's.
  std::size_t broadcast(const core::Frame& frame, std::optional<std::uint32_t> excluded);
  std::size_t broadcast_encoded(const SharedBytes& bytes, std::optional<std::uint32_t> excluded);
  // A CHAN_EVENT built for each authenticated viewer; a category row only to viewers that understand
  // categories. On a store error nothing is sent.
  boost::asio::awaitable<Result<std::size_t>> broadcast_channel(std::uint64_t op, ChannelRecord channel,
                                                                std::uint64_t members);
  // The channel's row again with a fresh member count; a channel that no longer exists sends nothing.
  boost::asio::awaitable<Result<void>> broadcast_voice_row(std::uint64_t channel);
  boost::asio::awaitable<std::size_t> broadcast_roles();
  boost::asio::awaitable<std::size_t> broadcast_member_roles(std::uint32_t user);
  boost::asio::awaitable<std::size_t> broadcast_channel_overrides(std::uint64_t channel);
  bool has_other_session(std::uint32_t user, std::uint64_t id) const;
  std::size_t client_count() const;
  std::size_t authenticated_count() const;
  std::shared_ptr<Session> session_by_media_token(const Key32& token) const;
  // The table as it stands, shared: the list never changes once handed out.
  std::shared_ptr<const std::vector<std::shared_ptr<Session>>> session_list() const;

  // ---- voice-channel status
  std::size_t voice_members(std::uint64_t channel) const;
  std::string voice_status(std::uint64_t channel) const;
  void set_voice_status(std::uint64_t channel, std::uint32_t user, std::string text);
  void clear_voice_status(std::uint64_t channel);
  // Removes the channel's status when its setter left it or it emptied; true when one was removed.
  bool drop_voice_status_if_departed(std::uint64_t channel, std::uint32_t user);

  // Wake the relay outbox worker and the attachment fetch worker when work is queued for them.
  Notifier outbox_wake;
  Notifier fetch_wake;

  // Serialises voice joins and moves; guards no data.
  Mutex& voice_slots() { return voice_slots_; }

  // Per-source and per-user limits (kept here; their rules live with the abuse limits).
  Mutex lookup_limits_mutex;
  std::unordered_map<std::string, TokenBucket> lookup_limits HARBEK_GUARDED_BY(lookup_limits_mutex);
  Mutex signup_limits_mutex;
  std::unordered_map<std::string, TokenBucket> signup_limits HARBEK_GUARDED_BY(signup_limits_mutex);
  Mutex support_limits_mutex;
  std::unordered_map<std::uint32_t, TokenBucket> support_limits HARBEK_GUARDED_BY(support_limits_mutex);
  Mutex epoch_cache_mutex;
  std::unordered_map<std::uint16_t, EpochEntry> epoch_cache HARBEK_GUARDED_BY(epoch_cache_mutex);
  // (channel, user) to the Unix ms of the user's last message there.
  Mutex slowmode_mutex;
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint64_t> slowmode_sends HARBEK_GUARDED_BY(slowmode_mutex);
  // User to the Unix ms at which the user's timeout ends.
  Mutex timeouts_mutex;
  std::unordered_map<std::uint32_t, std::uint64_t> timeouts HARBEK_GUARDED_BY(timeouts_mutex);

  ServerState(Config config, ServerIdentity identity, std::optional<tls::TlsMaterial> tls, std::shared_ptr<Store> store,
              std::vector<RoleColourRow> colours, const Clock& clock);

 private:
  void rebuild_session_list() HARBEK_REQUIRES(session_map_mutex_);

  const Config config_;
  const std::optional<tls::TlsMaterial> tls_;
  const ServerIdentity identity_;
  Database db_;
  const Clock& clock_;

  mutable Mutex session_map_mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Session>> session_map_ HARBEK_GUARDED_BY(session_map_mutex_);
  // The table's sessions as one shared list, rebuilt by add and remove, so a fan-out holds the table lock
  // only to copy one pointer however many sessions there are.
  std::shared_ptr<const std::vector<std::shared_ptr<Session>>> session_list_ HARBEK_GUARDED_BY(session_map_mutex_);
  std::atomic<std::uint64_t> next_session_id_{1};

  mutable Mutex udp_mutex_;
  std::shared_ptr<boost::asio::ip::udp::socket> udp_socket_ HARBEK_GUARDED_BY(udp_mutex_);
  mutable Mutex bound_mutex_;
  std::optional<BoundAddrs> bound_addrs_ HARBEK_GUARDED_BY(bound_mutex_);

  const std::shared_ptr<WatchFlag> shutdown_;
  mutable Mutex config_file_mutex_;
  std::filesystem::path config_file_ HARBEK_GUARDED_BY(config_file_mutex_) = "harbek.toml";

  mutable Mutex voice_statuses_mutex_;
  std::unordered_map<std::uint64_t, VoiceStatus> voice_statuses_ HARBEK_GUARDED_BY(voice_statuses_mutex_);
  Mutex voice_slots_;

  // Ascending by tier.
  mutable Mutex role_colours_mutex_;
  std::vector<RoleColourRow> role_colour_cache_ HARBEK_GUARDED_BY(role_colours_mutex_);

  mutable Mutex livekit_stop_mutex_;
  std::shared_ptr<WatchFlag> livekit_stop_ HARBEK_GUARDED_BY(livekit_stop_mutex_);
  std::atomic<bool> livekit_ready_{false};
  mutable Mutex admin_verifier_mutex_;
  std::optional<Verifier> admin_verifier_override_ HARBEK_GUARDED_BY(admin_verifier_mutex_);
  const MonoTime started_;
};

// Wall-clock Unix milliseconds; 0 when the clock reads before 1970.
std::uint64_t now_ms();
std::uint64_t now_unix_secs();

}  // namespace harbek::server
