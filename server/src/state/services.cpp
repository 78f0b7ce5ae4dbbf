#include "state/services.h"

#include <cassert>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "log.h"
#include "state/watch_flag.h"

namespace harbek::server {

namespace {

constexpr std::string_view kTarget = "harbek_server::state";

}  // namespace

OutsideServices::OutsideServices() = default;

OutsideServices::~OutsideServices() = default;

std::shared_ptr<mail::Transport> OutsideServices::mail_transport() const { return mail_transport_.get(); }

void OutsideServices::set_mail_transport(std::shared_ptr<mail::Transport> transport) {
  assert(transport);
  mail_transport_.set(std::move(transport));
}

// A connection to the service's address lands on the listener: the same port, and the listener's own
// address or every address (which takes the loopback ones too).
bool OutsideServices::reaches(const http::VoiceService& service, const Listener& listener) {
  if (service.port != listener.port) {
    return false;
  }
  boost::system::error_code ec;
  const auto bound = boost::asio::ip::make_address(listener.address, ec);
  if (ec) {
    return false;
  }
  if (bound.is_unspecified()) {
    return true;
  }
  const auto asked = boost::asio::ip::make_address(service.host, ec);
  return !ec && asked == bound;
}

http::VoiceService OutsideServices::voice_service() const {
  MutexLock lock(voice_mutex_);
  http::VoiceService out = voice_service_;
  out.absent = out.absent || (panel_ && reaches(out, *panel_));
  return out;
}

void OutsideServices::set_voice_service(http::VoiceService service) {
  {
    MutexLock lock(voice_mutex_);
    voice_service_ = std::move(service);
  }
  tell_if_voice_is_panel();
}

void OutsideServices::set_panel_listener(std::string address, std::uint16_t port) {
  {
    MutexLock lock(voice_mutex_);
    panel_ = Listener{std::move(address), port};
  }
  tell_if_voice_is_panel();
}

// The panel answers the service's posts with its own refusals: every clip miss would put a name into the
// panel's requests and a warning into the log.
void OutsideServices::tell_if_voice_is_panel() {
  std::optional<Listener> panel;
  {
    MutexLock lock(voice_mutex_);
    if (panel_ && reaches(voice_service_, *panel_)) {
      panel = panel_;
    }
  }
  if (panel && !voice_panel_told_.exchange(true)) {
    log::warn(kTarget, "the voice service is the admin panel's own listener; spoken-name clips are not asked for",
              {{"address", panel->address}, {"port", panel->port}});
  }
}

net::Trust OutsideServices::hub_trust() const { return hub_trust_.get(); }

void OutsideServices::set_hub_trust(net::Trust trust) { hub_trust_.set(std::move(trust)); }

bool OutsideServices::begin_hub_pull(std::uint32_t user) {
  MutexLock lock(hub_pulls_mutex_);
  return hub_pulls_.insert(user).second;
}

void OutsideServices::end_hub_pull(std::uint32_t user) {
  MutexLock lock(hub_pulls_mutex_);
  hub_pulls_.erase(user);
}

void OutsideServices::set_detach(Detach detach) { detach_.set(std::move(detach)); }

bool OutsideServices::detach(boost::asio::awaitable<void> task) const {
  const Detach run = detach_.get();
  if (!run) {
    return false;
  }
  run(std::move(task));
  return true;
}

void OutsideServices::set_livekit_stop(std::shared_ptr<WatchFlag> stop) {
  MutexLock lock(livekit_stop_mutex_);
  livekit_stop_ = std::move(stop);
}

void OutsideServices::stop_livekit() {
  MutexLock lock(livekit_stop_mutex_);
  if (livekit_stop_) {
    livekit_stop_->set(true);
  }
}

void OutsideServices::set_livekit_up(bool up) {
  // The exchange decides which of two racing changes logs.
  if (livekit_ready_.exchange(up) != up) {
    log::info(kTarget, "livekit endpoint changed state", {{"up", up}});
  }
}

}  // namespace harbek::server
