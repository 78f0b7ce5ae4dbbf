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
#include "http/voice_service.h"
#include "media/channels.h"
#include "media/registry.h"
#include "media/roster.h"
#include "net/tls_client.h"
#include "people/mail_limiter.h"
#include "session/clock.h"
#include "session/session.h"
#include "session/token_bucket.h"
#include "state/abuse.h"
#include "state/blocking_pool.h"
#include "state/calls.h"
#include "state/channel_view.h"
#include "state/invite_verifiers.h"
#include "state/notifier.h"
#include "state/permission_view.h"
#include "state/presence.h"
#include "state/voice.h"
#include "state/watch_flag.h"
#include "store/database.h"
#include "store/rows.h"
#include "store/store.h"
#include "sync.h"

namespace harbek::server {

namespace mail {
class Transport;
}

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
class ServerState : public std::enable_shared_from_this<ServerState> {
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
  // Closes the media socket and lets go of it: it belongs to the runtime, which may end before the last
  // holder of this state does.
  void release_udp();
  std::optional<BoundAddrs> bound() const;
  std::shared_ptr<boost::asio::ip::udp::socket> udp() const;
  std::uint64_t uptime_s() const;
  // The recorded path, else the default name.
  std::filesystem::path config_path() const;
  // None until start-up records a path: a server started without a configuration file writes none back.
  std::optional<std::filesystem::path> recorded_config_path() const;
  void set_config_path(std::filesystem::path path);
  BlockingPool& blocking_pool() { return blocking_pool_; }
  InviteVerifiers& invite_verifiers() { return invite_verifiers_; }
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

  // ---- voice channels (state/voice.cpp). A channel id above 65535 matches no session: sessions hold
  // theirs in 16 bits and the comparison widens them, never narrows the id.

  // Distinct authenticated users in the channel: what a voice limit is compared with.
  std::size_t voice_count(std::uint64_t channel) const;
  // Authenticated sessions in the channel: a user on two devices counts twice.
  std::size_t voice_members(std::uint64_t channel) const;
  // Empty when the channel has none.
  std::string voice_status(std::uint64_t channel) const;
  void set_voice_status(std::uint64_t channel, std::uint32_t user, std::string text);
  void clear_voice_status(std::uint64_t channel);
  // Removes the channel's status when its setter left it or it emptied; true when one was removed.
  bool drop_voice_status_if_departed(std::uint64_t channel, std::uint32_t user);
  [[nodiscard]] VoiceSlotsLock lock_voice_slots() { return VoiceSlotsLock(voice_slots_); }
  // The `playing` of the first of the user's sessions that has one, in table order.
  std::optional<std::string> playing_of(std::uint32_t user) const;

  // ---- direct calls (state/calls.h)
  bool insert_call(const Call& call) { return calls_.insert(call); }
  std::optional<Call> accept_call(const CallId& id, std::uint64_t now_ms) { return calls_.accept(id, now_ms); }
  std::optional<Call> remove_call(const CallId& id) { return calls_.remove(id); }
  std::optional<Call> call(const CallId& id) const { return calls_.find(id); }
  std::optional<Call> call_for_user(std::uint32_t user) const { return calls_.for_user(user); }
  std::optional<Call> accepted_call_for(std::uint64_t channel, std::uint32_t user) const {
    return calls_.accepted_for(channel, user);
  }
  std::vector<Call> take_calls_for_user(std::uint32_t user) { return calls_.take_for_user(user); }
  std::vector<Call> expire_ringing_calls(std::uint64_t now_ms) { return calls_.expire_ringing(now_ms); }

  // ---- key epochs for the media relay (state/key_epochs.cpp)

  // The channel's key epoch, capped at 65535; read from the store at most once per 2 seconds per channel,
  // so a rotation reaches the relay within that. Nothing for an unknown channel or an unreadable store.
  boost::asio::awaitable<std::optional<std::uint16_t>> channel_epoch(std::uint16_t channel);
  void forget_channel_epoch(std::uint16_t channel);

  // ---- permissions and what each viewer sees (state/permissions.cpp). Masks resolve against the
  // in-memory permission view, without a store call; a view that could not be loaded refuses: masks read 0.

  std::uint64_t base_mask(std::uint32_t user) const;
  std::uint64_t member_mask(std::uint64_t channel, std::uint32_t user) const;
  // The same, or why the view could not be loaded: for checks that must tell a refusal from a failure.
  Result<std::uint64_t> checked_member_mask(std::uint64_t channel, std::uint32_t user) const;
  // True when the server-wide mask holds every wanted bit.
  bool user_may(std::uint32_t user, std::uint64_t bits) const;
  bool user_may_view(std::uint64_t channel, std::uint32_t user) const;
  // The position of the user's highest role; the largest u64 for the superadmin.
  boost::asio::awaitable<std::uint64_t> highest_position(std::uint32_t user);
  boost::asio::awaitable<Result<core::Channel>> channel_row(ChannelRecord row, ChannelViewer viewer,
                                                             std::uint64_t members,
                                                             std::unordered_set<std::uint64_t> categories);
  // The channel list as this viewer sees it, in the store's order.
  boost::asio::awaitable<Result<std::vector<core::Channel>>> channels_for(std::optional<std::uint32_t> user,
                                                                          std::uint64_t tier,
                                                                          bool understands_categories);
  boost::asio::awaitable<Result<std::vector<core::Channel>>> channels(std::uint64_t tier,
                                                                      bool understands_categories);
  // One entry per user, by user id.
  std::vector<core::Member> members() const;
  // An unreadable role list reads as empty.
  boost::asio::awaitable<std::vector<core::Role>> roles();
  // Only the memory table changes; the caller writes the store. Colour 0 clears the tier.
  void set_role_colour(std::uint64_t tier, std::uint64_t colour);
  // Reads the permission view again. Every writer of roles, held roles, tiers or overrides calls it after
  // its write, so that the next mask sees the change. False when the tables could not be read: every
  // permission is refused until a later reload succeeds.
  boost::asio::awaitable<bool> reload_permissions();
  std::shared_ptr<const PermissionView> permission_view() const;
  // Replaces the view unless a newer one is already in place.
  void install_permissions(PermissionView view);

  // ---- outgoing mail (mail/transport.h): every mail leaves through this transport, never null; a server
  // without a relay client holds one that refuses every send.
  std::shared_ptr<mail::Transport> mail_transport() const;
  void set_mail_transport(std::shared_ptr<mail::Transport> transport);

  // ---- screen shares: each voice channel's active shares in the order they were claimed, at most one per
  // user; a channel without shares has no entry. Never held across a wait or a store call.
  Mutex streams_mutex;
  std::unordered_map<std::uint64_t, std::vector<StreamInfo>> streams HARBEK_GUARDED_BY(streams_mutex);

  // ---- the media relay (media/): who may send media and where each user receives it. Held for one short
  // synchronous section at a time, never together with a session's lock, never across a wait.
  Mutex media_mutex;
  MediaRegistry media HARBEK_GUARDED_BY(media_mutex);
  // Who sits in which voice channel; the sessions keep it current (`Session::observe`).
  VoiceRoster voice_roster HARBEK_GUARDED_BY(media_mutex);
  // The channels a datagram can name, replaced whole by `reload_media_channels`.
  std::shared_ptr<const MediaChannels> media_channels HARBEK_GUARDED_BY(media_mutex);
  // The same as `timeouts`, for the relay, which holds this lock already.
  std::unordered_map<std::uint32_t, std::uint64_t> media_timeouts HARBEK_GUARDED_BY(media_mutex);
  // Reads the channel view again when the store's channel rows changed since the last read, or always
  // when forced. False when the store could not be read: the previous view stays.
  boost::asio::awaitable<bool> reload_media_channels(bool force = false);
  // The media socket's descriptor, -1 without one. The relay sends on it from any thread, which the Asio
  // socket object does not allow.
  int udp_descriptor() const { return udp_fd_.load(std::memory_order_acquire); }

  // ---- attachment blobs: their file reads and writes run here, apart from the password derivations of
  // `blocking_pool`, so a blob in transfer never waits behind one.
  BlockingPool& file_pool() { return file_pool_; }

  // Wake the relay outbox worker and the attachment fetch worker when work is queued for them.
  Notifier outbox_wake;
  Notifier fetch_wake;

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

  // ---- abuse and moderation limits (state/abuse.cpp). An address argument is the client address the rest
  // of the server uses; it is keyed in its `canonical_ip` form. None of these fails: a store that cannot
  // keep or give a cool-off leaves the one in memory.

  // True when this failure started a cool-off for the source.
  boost::asio::awaitable<bool> note_auth_failure(std::string ip);
  // Seconds the source must still wait before a password is checked; 0 when it need not.
  boost::asio::awaitable<std::uint64_t> auth_cool_off(std::string ip);
  // Each takes one token from the key's bucket; false when it is empty.
  bool admit_new_account(std::string_view ip);
  bool admit_account_lookup(std::string_view ip);
  bool admit_support(std::uint32_t user);
  // `address_key` is the hex of the address's hash, never the address. An allowed mail is recorded.
  MailDecision check_mail_limit(std::string_view address_key, std::string_view ip);
  // An end of 0 lifts the user's timeout.
  void note_timeout(std::uint32_t user, std::uint64_t end_ms);
  // The end of the user's running timeout, else 0.
  std::uint64_t timeout_until(std::uint32_t user, std::uint64_t now_ms);
  bool is_timed_out(std::uint32_t user, std::uint64_t now_ms) { return timeout_until(user, now_ms) != 0; }
  // Whole seconds, rounded up, before the user may send again in a channel with this slow-mode interval.
  std::uint64_t slowmode_wait(std::uint64_t channel, std::uint32_t user, std::uint64_t interval_s,
                              std::uint64_t now_ms);
  void note_slowmode_send(std::uint64_t channel, std::uint32_t user, std::uint64_t now_ms);

  // ---- presence on the hub (state/presence.h): the registry keeps its own lock.
  PresenceRegistry& presence() { return presence_registry_; }
  // Users whose hub profile pull is running: a further bind meanwhile fetches the same profile again,
  // so it starts none, and binds cannot pile up outgoing requests.
  Mutex hub_pulls_mutex;
  std::unordered_set<std::uint32_t> hub_pulls HARBEK_GUARDED_BY(hub_pulls_mutex);
  // What the hub's certificate must chain to for the pull: the system's roots, unless a test pins the
  // certificate of a hub of its own.
  net::Trust hub_trust() const {
    MutexLock lock(hub_trust_mutex_);
    return hub_trust_;
  }
  void set_hub_trust(net::Trust trust) {
    MutexLock lock(hub_trust_mutex_);
    hub_trust_ = std::move(trust);
  }

  Mutex failures_mutex;
  FailureTracker failures HARBEK_GUARDED_BY(failures_mutex);

  // ---- spoken-name clips (http/voice_clip.cpp): the text-to-speech service and the cache's bound.
  http::VoiceService voice_service() const;
  void set_voice_service(http::VoiceService service);
  Mutex mail_limiter_mutex;
  MailLimiter mail_limiter HARBEK_GUARDED_BY(mail_limiter_mutex);

  ServerState(Config config, ServerIdentity identity, std::optional<tls::TlsMaterial> tls, std::shared_ptr<Store> store,
              std::vector<RoleColourRow> colours, const Clock& clock);
  ~ServerState();

 private:
  // Hands the sessions' relay facts to `voice_roster` (state/sessions.cpp).
  class RosterFeed;
  static std::shared_ptr<RosterFeed> make_roster_feed(ServerState& state);
  std::shared_ptr<RelayFactsObserver> roster_observer() const;
  bool media_channels_current();
  void install_media_channels(std::shared_ptr<const MediaChannels> view, std::uint64_t generation);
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
  std::atomic<int> udp_fd_{-1};
  std::shared_ptr<RosterFeed> roster_feed_;
  // The store's channel-row generation the current `media_channels` was read at.
  std::atomic<std::uint64_t> media_channels_generation_{0};
  bool media_channels_loaded_ HARBEK_GUARDED_BY(media_mutex) = false;
  mutable Mutex bound_mutex_;
  std::optional<BoundAddrs> bound_addrs_ HARBEK_GUARDED_BY(bound_mutex_);

  const std::shared_ptr<WatchFlag> shutdown_;
  mutable Mutex config_file_mutex_;
  std::optional<std::filesystem::path> config_file_ HARBEK_GUARDED_BY(config_file_mutex_);

  mutable Mutex voice_statuses_mutex_;
  std::unordered_map<std::uint64_t, VoiceStatus> voice_statuses_ HARBEK_GUARDED_BY(voice_statuses_mutex_);
  // Serialises voice joins and moves; guards no data.
  Mutex voice_slots_;
  CallTable calls_;

  // This thread's copy of the current view: refreshed only when the generation moved, so readers on many
  // threads share no written cache line. Valid until this thread's next call.
  const PermissionView& permissions_here() const;
  mutable Mutex permission_view_mutex_;
  std::shared_ptr<const PermissionView> permission_view_ HARBEK_GUARDED_BY(permission_view_mutex_);
  std::atomic<std::uint64_t> permission_generation_{0};

  // Ascending by tier.
  mutable Mutex role_colours_mutex_;
  std::vector<RoleColourRow> role_colour_cache_ HARBEK_GUARDED_BY(role_colours_mutex_);

  mutable Mutex livekit_stop_mutex_;
  std::shared_ptr<WatchFlag> livekit_stop_ HARBEK_GUARDED_BY(livekit_stop_mutex_);
  std::atomic<bool> livekit_ready_{false};
  mutable Mutex admin_verifier_mutex_;
  std::optional<Verifier> admin_verifier_override_ HARBEK_GUARDED_BY(admin_verifier_mutex_);
  const MonoTime started_;
  // Argon2id holds 64 MiB a run: two threads bound what derivations take at once; the rest queue.
  BlockingPool blocking_pool_{2};
  InviteVerifiers invite_verifiers_{blocking_pool_};
  mutable Mutex voice_service_mutex_;
  http::VoiceService voice_service_ HARBEK_GUARDED_BY(voice_service_mutex_);

  mutable Mutex mail_transport_mutex_;
  std::shared_ptr<mail::Transport> mail_transport_ HARBEK_GUARDED_BY(mail_transport_mutex_);
  PresenceRegistry presence_registry_;
  mutable Mutex hub_trust_mutex_;
  net::Trust hub_trust_ HARBEK_GUARDED_BY(hub_trust_mutex_);

  BlockingPool file_pool_{2};
};

// The colour a member of this tier shows: the nearest set colour at or below it, down to tier 2, else
// tier 1's; none for tier 0.
std::optional<std::uint64_t> effective_role_colour(std::uint64_t tier, const std::vector<RoleColourRow>& table);

// Wall-clock Unix milliseconds; 0 when the clock reads before 1970.
std::uint64_t now_ms();
std::uint64_t now_unix_secs();

}  // namespace harbek::server
