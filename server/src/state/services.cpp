#include "state/services.h"

#include <cassert>
#include <string_view>
#include <utility>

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

http::VoiceService OutsideServices::voice_service() const { return voice_service_.get(); }

void OutsideServices::set_voice_service(http::VoiceService service) { voice_service_.set(std::move(service)); }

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
