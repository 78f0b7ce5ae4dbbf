#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "config/identity.h"
#include "config/tls.h"
#include "error.h"
#include "session/clock.h"
#include "state/notifier.h"
#include "state/watch_flag.h"
#include "store/rows.h"
#include "sync.h"

namespace harbek::core {
struct Channel;
}  // namespace harbek::core

namespace harbek::server {

class AbuseLimits;
class BlockingPool;
class Database;
class InviteVerifiers;
class Listeners;
class MediaState;
class OutsideServices;
class PermissionState;
class PresenceRegistry;
class Session;
class SessionTable;
class Store;
class VoiceState;
struct ChannelRecord;
struct ChannelViewer;
struct RoleColourRow;

// Whether this server can send mail, and why not.
struct EmailAvailability {
  std::optional<std::string> refusal;
  bool enabled = false;
  bool recovery = false;
  bool usable = false;

  bool operator==(const EmailAvailability&) const = default;
};

// What `take_session` found when it took a session out of the table.
struct TakenSession {
  std::shared_ptr<Session> session;
  // A voice channel whose status went with the session: its row must be sent again.
  std::optional<std::uint64_t> voice_row_changed;
  // The user of an authenticated session that was the user's last authenticated one. Decided in the same
  // lock hold that took it out, so of two sessions of one user ending together exactly one is the last.
  std::optional<std::uint32_t> departed_user;
  // The user of an authenticated session, whether or not it was the last: presence decides that itself.
  std::optional<std::uint32_t> authenticated_user;
};

// The one in-memory state of a running server, shared by every task of the process. It holds the facets
// (the session table, the permission view, the media relay's state, the voice channels, the abuse limits,
// the outside services, the listening addresses), each with its data and locks private, and hands them
// out; what spans several facets or needs the store with them is done here. No lock is held across a
// store call or a wait.
class ServerState : public std::enable_shared_from_this<ServerState> {
 public:
  using Shared = std::shared_ptr<ServerState>;

  // Reads the role colours straight from the store: nothing else uses it yet. `clock` outlives the state.
  static std::pair<Shared, WatchFlag::Watcher> create(Config config, ServerIdentity identity,
                                                      std::optional<tls::TlsMaterial> tls, std::shared_ptr<Store> store,
                                                      const Clock& clock = steady_clock());
  ServerState(Config config, ServerIdentity identity, std::optional<tls::TlsMaterial> tls, std::shared_ptr<Store> store,
              std::vector<RoleColourRow> colours, const Clock& clock);
  ~ServerState();
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  const Config& config() const { return config_; }
  const std::optional<tls::TlsMaterial>& tls() const { return tls_; }
  const ServerIdentity& identity() const { return identity_; }
  Database& db() { return *db_; }
  const Clock& clock() const { return clock_; }

  // ---- the facets (state/sessions.h, permissions.h, media_state.h, voice.h, abuse.h, services.h,
  // listeners.h)
  SessionTable& sessions() { return *sessions_; }
  const SessionTable& sessions() const { return *sessions_; }
  PermissionState& permissions() { return *permissions_; }
  const PermissionState& permissions() const { return *permissions_; }
  MediaState& media() { return *media_; }
  VoiceState& voice() { return *voice_; }
  const VoiceState& voice() const { return *voice_; }
  AbuseLimits& abuse() { return *abuse_; }
  OutsideServices& services() { return *services_; }
  const OutsideServices& services() const { return *services_; }
  Listeners& listeners() { return *listeners_; }
  const Listeners& listeners() const { return *listeners_; }

  WatchFlag::Watcher shutdown_receiver() { return shutdown_->watch(); }
  bool shutting_down() const { return shutdown_->value(); }
  // Stops the LiveKit child first, then raises the flag every loop watches. The flag never falls again.
  void shutdown();
  std::uint64_t uptime_s() const;
  // The recorded path, else the default name.
  std::filesystem::path config_path() const;
  // None until start-up records a path: a server started without a configuration file writes none back.
  std::optional<std::filesystem::path> recorded_config_path() const;
  void set_config_path(std::filesystem::path path);
  BlockingPool& blocking_pool() { return *blocking_pool_; }
  // Attachment blobs' file reads and writes run here, apart from the password derivations of
  // `blocking_pool`, so a blob in transfer never waits behind one.
  BlockingPool& file_pool() { return *file_pool_; }
  InviteVerifiers& invite_verifiers() { return *invite_verifiers_; }
  // The hub's presence registry (state/presence.h) keeps its own lock.
  PresenceRegistry& presence() { return *presence_registry_; }
  bool admin_enabled() const;
  Result<Verifier> admin_verifier() const;
  void set_admin_verifier(const Verifier& verifier);
  EmailAvailability email_availability() const;

  // Wake the relay outbox worker and the attachment fetch worker when work is queued for them.
  Notifier outbox_wake;
  Notifier fetch_wake;

  // ---- a session's way in and out, across the facets (state/sessions.cpp)

  // Replaces an entry with the same id; the roster knows it before it may publish.
  void add_session(std::shared_ptr<Session> session);
  // Takes the session out of the table, refuses it any further frame, forgets its media and voice status.
  // What needs the store is left to `remove_session`.
  TakenSession take_session(std::uint64_t id);
  // `take_session`, then the voice channel's row again when its status went, and the presence departure
  // of an authenticated user. A session already taken out finds nothing, so each departs once. For a session
  // taken out by another's hand (a kick, a ban, an account's removal), which tells others itself.
  boost::asio::awaitable<std::shared_ptr<Session>> remove_session(std::uint64_t id);
  // The same for a session's own end, answering all that `take_session` found, and others told what the end
  // changes for them: that its user left, when it was the user's last session (USER_EVENT op 2), else where
  // the user is now seen to sit, when they saw it in the seat this session held.
  boost::asio::awaitable<TakenSession> remove_session_taken(std::uint64_t id);

  // ---- what each viewer sees of the channels and roles, read from the store once per fan-out
  // (state/sessions.cpp, state/permissions.cpp)

  // A CHAN_EVENT built for each authenticated viewer; a category row only to viewers that understand
  // categories. On a store error nothing is sent. With `deletes` (the channel's `VoiceState::deletes` as read
  // before it was judged) nothing is sent either once the channel was deleted since: the row goes out wholly
  // before the delete is told, or not at all.
  boost::asio::awaitable<Result<std::size_t>> broadcast_channel(std::uint64_t op, ChannelRecord channel,
                                                                std::uint64_t members,
                                                                std::optional<std::uint64_t> deletes = std::nullopt);
  // The channel's row again with a fresh member count; a channel that no longer exists sends nothing.
  boost::asio::awaitable<Result<void>> broadcast_voice_row(std::uint64_t channel);
  boost::asio::awaitable<std::size_t> broadcast_roles();
  boost::asio::awaitable<std::size_t> broadcast_member_roles(std::uint32_t user);
  boost::asio::awaitable<std::size_t> broadcast_channel_overrides(std::uint64_t channel);
  boost::asio::awaitable<Result<core::Channel>> channel_row(ChannelRecord row, ChannelViewer viewer,
                                                             std::uint64_t members,
                                                             std::unordered_set<std::uint64_t> categories);
  // The channel list as this viewer sees it, in the store's order.
  boost::asio::awaitable<Result<std::vector<core::Channel>>> channels_for(ChannelViewer viewer);
  boost::asio::awaitable<Result<std::vector<core::Channel>>> channels(std::uint64_t tier, bool understands_categories);

 private:
  // What `remove_session` and `remove_session_taken` both do after the take.
  boost::asio::awaitable<TakenSession> settle_taken(TakenSession taken);

  const Config config_;
  const std::optional<tls::TlsMaterial> tls_;
  const ServerIdentity identity_;
  const std::unique_ptr<Database> db_;
  const Clock& clock_;

  // Declared in the order they are built: each is handed those before it.
  const std::unique_ptr<SessionTable> sessions_;
  const std::unique_ptr<PermissionState> permissions_;
  const std::unique_ptr<MediaState> media_;
  const std::unique_ptr<VoiceState> voice_;
  const std::unique_ptr<AbuseLimits> abuse_;
  const std::unique_ptr<OutsideServices> services_;
  const std::unique_ptr<Listeners> listeners_;

  const std::shared_ptr<WatchFlag> shutdown_;
  mutable Mutex config_file_mutex_;
  std::optional<std::filesystem::path> config_file_ HARBEK_GUARDED_BY(config_file_mutex_);
  mutable Mutex admin_verifier_mutex_;
  std::optional<Verifier> admin_verifier_override_ HARBEK_GUARDED_BY(admin_verifier_mutex_);
  const MonoTime started_;
  // Argon2id holds 64 MiB a run: two threads bound what derivations take at once; the rest queue.
  const std::unique_ptr<BlockingPool> blocking_pool_;
  const std::unique_ptr<InviteVerifiers> invite_verifiers_;
  const std::unique_ptr<PresenceRegistry> presence_registry_;
  const std::unique_ptr<BlockingPool> file_pool_;
};

// Wall-clock Unix milliseconds; 0 when the clock reads before 1970.
std::uint64_t now_ms();
std::uint64_t now_unix_secs();

}  // namespace harbek::server
