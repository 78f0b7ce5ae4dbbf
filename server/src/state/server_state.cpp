#include "state/server_state.h"

#include <cassert>
#include <chrono>

#include "log.h"
#include "mail/transport.h"
#include "store/roles.h"
#include "store/rows.h"

namespace harbek::server {

namespace {

constexpr std::string_view kTarget = "harbek_server::state";

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

ServerState::ServerState(Config config, ServerIdentity identity, std::optional<tls::TlsMaterial> tls,
                         std::shared_ptr<Store> store, std::vector<RoleColourRow> colours, const Clock& clock)
    : media(clock),
      config_(std::move(config)),
      tls_(std::move(tls)),
      identity_(identity),
      db_(std::move(store)),
      clock_(clock),
      shutdown_(WatchFlag::create(false)),
      role_colour_cache_(std::move(colours)),
      started_(clock.now()),
      mail_transport_(mail::unavailable_transport()) {
  roster_feed_ = make_roster_feed(*this);
  // Until a view is loaded, every permission is refused.
  MutexLock lock(permission_view_mutex_);
  permission_view_ = std::make_shared<const PermissionView>(PermissionView::failed(Error("permissions not loaded yet")));
  permission_generation_.store(permission_view_->generation(), std::memory_order_release);
}

std::pair<ServerState::Shared, WatchFlag::Watcher> ServerState::create(Config config, ServerIdentity identity,
                                                                       std::optional<tls::TlsMaterial> tls,
                                                                       std::shared_ptr<Store> store,
                                                                       const Clock& clock) {
  // A colour table that cannot be read starts empty; the server runs without colours.
  std::vector<RoleColourRow> colours = store->roles().role_colours().value_or(std::vector<RoleColourRow>{});
  auto state = std::make_shared<ServerState>(std::move(config), identity, std::move(tls), store,
                                             std::move(colours), clock);
  // Loaded here, on the caller's thread, before the store's thread takes any call.
  state->install_permissions(PermissionView::load(*store));
  auto watcher = state->shutdown_receiver();
  return {std::move(state), std::move(watcher)};
}

void ServerState::shutdown() {
  {
    MutexLock lock(livekit_stop_mutex_);
    if (livekit_stop_) {
      livekit_stop_->set(true);
    }
  }
  shutdown_->set(true);
}

void ServerState::set_livekit_stop(std::shared_ptr<WatchFlag> stop) {
  MutexLock lock(livekit_stop_mutex_);
  livekit_stop_ = std::move(stop);
}

void ServerState::set_livekit_up(bool up) {
  // The exchange decides which of two racing changes logs.
  if (livekit_ready_.exchange(up) != up) {
    log::info(kTarget, "livekit endpoint changed state", {{"up", up}});
  }
}

void ServerState::set_bound_control(const boost::asio::ip::tcp::endpoint& address) {
  MutexLock lock(bound_mutex_);
  if (!bound_addrs_) {
    bound_addrs_ = BoundAddrs{address, boost::asio::ip::udp::endpoint(address.address(), address.port())};
  } else {
    bound_addrs_->control = address;
  }
}

void ServerState::release_udp() {
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
  {
    MutexLock lock(udp_mutex_);
    socket = std::move(udp_socket_);
  }
  udp_fd_.store(-1, std::memory_order_release);
  if (socket) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
}

void ServerState::set_udp(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                          const boost::asio::ip::udp::endpoint& address) {
  {
    MutexLock lock(udp_mutex_);
    udp_fd_.store(socket && socket->is_open() ? socket->native_handle() : -1, std::memory_order_release);
    udp_socket_ = std::move(socket);
  }
  MutexLock lock(bound_mutex_);
  if (!bound_addrs_) {
    bound_addrs_ = BoundAddrs{boost::asio::ip::tcp::endpoint(address.address(), address.port()), address};
  } else {
    bound_addrs_->media = address;
  }
}

std::optional<BoundAddrs> ServerState::bound() const {
  MutexLock lock(bound_mutex_);
  return bound_addrs_;
}

std::shared_ptr<boost::asio::ip::udp::socket> ServerState::udp() const {
  MutexLock lock(udp_mutex_);
  return udp_socket_;
}

std::uint64_t ServerState::uptime_s() const { return whole_seconds_between(started_, clock_.now()); }

std::filesystem::path ServerState::config_path() const {
  return recorded_config_path().value_or("harbek.toml");
}

std::optional<std::filesystem::path> ServerState::recorded_config_path() const {
  MutexLock lock(config_file_mutex_);
  return config_file_;
}

void ServerState::set_config_path(std::filesystem::path path) {
  MutexLock lock(config_file_mutex_);
  config_file_ = std::move(path);
}

bool ServerState::admin_enabled() const {
  MutexLock lock(admin_verifier_mutex_);
  return admin_verifier_override_.has_value() || config_.admin.enabled;
}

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

std::shared_ptr<mail::Transport> ServerState::mail_transport() const {
  MutexLock lock(mail_transport_mutex_);
  return mail_transport_;
}

void ServerState::set_mail_transport(std::shared_ptr<mail::Transport> transport) {
  assert(transport);
  MutexLock lock(mail_transport_mutex_);
  mail_transport_ = std::move(transport);
}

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

std::vector<RoleColourRow> ServerState::role_colours() const {
  MutexLock lock(role_colours_mutex_);
  return role_colour_cache_;
}

http::VoiceService ServerState::voice_service() const {
  MutexLock lock(voice_service_mutex_);
  return voice_service_;
}

void ServerState::set_voice_service(http::VoiceService service) {
  MutexLock lock(voice_service_mutex_);
  voice_service_ = std::move(service);
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_unix_secs() { return now_ms() / 1000; }

}  // namespace harbek::server
