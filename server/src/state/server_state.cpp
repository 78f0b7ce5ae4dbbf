/*
 * Assembles the state that the whole server shares and answers small questions about its
 * configuration, mail and uptime. `create` fills the permission view and the blocks before it
 * hands the state out, so no caller sees it half loaded. The configuration itself is const; the
 * two values that can change at run time, the recorded path and the admin verifier, sit beside it,
 * each under its own mutex. Uptime comes from the injected clock, while the free functions at the
 * end read the system's wall clock.
 */
#include "state/server_state.h"

#include <chrono>

#include "log.h"
#include "runtime/blocking_pool.h"
#include "state/abuse.h"
#include "state/invite_verifiers.h"
#include "state/listeners.h"
#include "state/media_state.h"
#include "state/permission_view.h"
#include "state/permissions.h"
#include "state/presence.h"
#include "state/services.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/database.h"
#include "store/friends.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"

namespace harbek::server {

namespace {

// Also true for empty text, where the search finds nothing either.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

// Members are built in the order the header declares them, whatever this list says, and several
// take references to earlier ones, such as `*db_`, `*media_` and `*blocking_pool_`. Moving a
// declaration can therefore hand out a reference through a pointer not yet set. Destruction runs
// in reverse, so each user goes before what it refers to.
ServerState::ServerState(Config config, ServerIdentity identity, std::optional<tls::TlsMaterial> tls,
                         std::shared_ptr<Store> store, std::vector<RoleColourRow> colours, const Clock& clock)
    : config_(std::move(config)),
      tls_(std::move(tls)),
      identity_(identity),
      db_(std::make_unique<Database>(std::move(store))),
      clock_(clock),
      sessions_(std::make_unique<SessionTable>()),
      permissions_(std::make_unique<PermissionState>(*db_, std::move(colours))),
      media_(std::make_unique<MediaState>(clock, *db_)),
      voice_(std::make_unique<VoiceState>(*sessions_)),
      abuse_(std::make_unique<AbuseLimits>(clock, *db_, *media_)),
      services_(std::make_unique<OutsideServices>()),
      listeners_(std::make_unique<Listeners>(*media_)),
      shutdown_(WatchFlag::create(false)),
      started_(clock.now()),
      blocking_pool_(std::make_unique<BlockingPool>(2)),
      invite_verifiers_(std::make_unique<InviteVerifiers>(*blocking_pool_)),
      presence_registry_(std::make_unique<PresenceRegistry>()),
      file_pool_(std::make_unique<BlockingPool>(2)) {}

// Defined here because the header only forward-declares the facets, and `unique_ptr` needs their
// complete types to delete them.
ServerState::~ServerState() = default;

std::pair<ServerState::Shared, WatchFlag::Watcher> ServerState::create(Config config, ServerIdentity identity,
                                                                       std::optional<tls::TlsMaterial> tls,
                                                                       std::shared_ptr<Store> store,
                                                                       const Clock& clock) {
  // A colour table that cannot be read starts empty; the server runs without colours.
  std::vector<RoleColourRow> colours = store->roles().role_colours().value_or(std::vector<RoleColourRow>{});
  // `store` is copied rather than moved, as the loads below still read through it.
  auto state = std::make_shared<ServerState>(std::move(config), identity, std::move(tls), store,
                                             std::move(colours), clock);
  // Loaded here, on the caller's thread, before the store's thread takes any call.
  state->permissions().install(PermissionView::load(*store));
  if (auto blocks = store->friends().blocked_pairs()) {
    state->voice().blocks().replace(*blocks);
  } else {
    // DM_OPEN and CALL_INVITE still read blocks from the store; only relayed signals miss them.
    log::warn("harbek_server::state", "could not read the blocks between people",
              {{"error", blocks.error().message()}});
  }
  // Taken before the return, which moves `state` away and leaves it null.
  auto watcher = state->shutdown_receiver();
  return {std::move(state), std::move(watcher)};
}

// Stopping LiveKit only raises the child's own stop flag, if one was registered; it does not wait
// for the child to exit.
void ServerState::shutdown() {
  services_->stop_livekit();
  shutdown_->set(true);
}

std::uint64_t ServerState::uptime_s() const { return whole_seconds_between(started_, clock_.now()); }

std::filesystem::path ServerState::config_path() const {
  return recorded_config_path().value_or("harbek.toml");
}

// Returns a copy made under the lock, so a later `set_config_path` cannot change it in the
// caller's hands.
std::optional<std::filesystem::path> ServerState::recorded_config_path() const {
  MutexLock lock(config_file_mutex_);
  return config_file_;
}

void ServerState::set_config_path(std::filesystem::path path) {
  MutexLock lock(config_file_mutex_);
  config_file_ = std::move(path);
}

// A verifier set at run time turns the admin side on even where the configuration leaves it off.
bool ServerState::admin_enabled() const {
  MutexLock lock(admin_verifier_mutex_);
  return admin_verifier_override_.has_value() || config_.admin.enabled;
}

// The override wins over the configured verifier. The lock covers only the copy of it; `config_`
// never changes, so the fallback runs without the lock, and its failure is passed to the caller.
Result<Verifier> ServerState::admin_verifier() const {
  {
    MutexLock lock(admin_verifier_mutex_);
    if (admin_verifier_override_) {
      return *admin_verifier_override_;
    }
  }
  return config_.admin.verifier();
}

void ServerState::set_admin_verifier(const Verifier& verifier) {
  MutexLock lock(admin_verifier_mutex_);
  admin_verifier_override_ = verifier;
}

// The first failing check gives the refusal: with mail enabled, a blank `smtp_url` and no sender
// address, only the `smtp_url` is reported. `refusal` is empty exactly when `usable` is true,
// while `recovery` is filled in even when mail is off.
EmailAvailability ServerState::email_availability() const {
  const EmailSection& email = config_.email;
  EmailAvailability out;
  out.enabled = email.enabled;
  out.recovery = email.mode_is_recovery();
  if (!email.enabled) {
    out.refusal = "this server does not send email: the host has not enabled it";
  } else if (blank(email.smtp_url)) {
    out.refusal = "this server has email enabled but no smtp_url, so it cannot send mail";
  } else if (email.from.find('@') == std::string::npos) {
    out.refusal = "this server has email enabled but no usable [email] from address";
  } else {
    out.usable = true;
  }
  return out;
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would become a huge time far in the future.
  if (since.count() < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Whole seconds, rounded down: 1999 ms gives 1.
std::uint64_t now_unix_secs() { return now_ms() / 1000; }

}  // namespace harbek::server
