#pragma once

// What the server reaches outside itself: mail, the text-to-speech service, the hub, the media server.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "config/trust.h"
#include "state/voice_service.h"
#include "sync.h"

namespace harbek::server {

namespace mail {
class Transport;
}
class WatchFlag;

class OutsideServices {
 public:
  OutsideServices();
  ~OutsideServices();
  OutsideServices(const OutsideServices&) = delete;
  OutsideServices& operator=(const OutsideServices&) = delete;

  // Every mail leaves through this transport: start-up installs the relay client. Null before that, and a
  // mail then fails.
  std::shared_ptr<mail::Transport> mail_transport() const;
  void set_mail_transport(std::shared_ptr<mail::Transport> transport);

  // Spoken-name clips (http/voice_clip.cpp): the text-to-speech service and the cache's bound. A service
  // whose address reaches the admin panel's listener is read as absent, and the log says so once.
  http::VoiceService voice_service() const;
  void set_voice_service(http::VoiceService service);
  // Where start-up bound the admin panel (an address as text and a port).
  void set_panel_listener(std::string address, std::uint16_t port);

  // What the hub's certificate must chain to for the profile pull: the system's roots, unless a test pins
  // the certificate of a hub of its own.
  net::Trust hub_trust() const;
  void set_hub_trust(net::Trust trust);
  // A bind starts a user's hub profile pull only when none runs: a further bind meanwhile fetches the same
  // profile again, so outgoing requests cannot pile up. False when one is running.
  bool begin_hub_pull(std::uint32_t user);
  void end_hub_pull(std::uint32_t user);

  // Requests to outside services that no client waits for (a media-server room change) run detached on
  // the server's runtime, which start-up names here. Before that, `detach` drops the task and says false.
  using Detach = std::function<void(boost::asio::awaitable<void>)>;
  void set_detach(Detach detach);
  bool detach(boost::asio::awaitable<void> task) const;

  // True the first time only: a missing [email] link_base is told once, not at every mail refused for it.
  bool first_missing_link_base() { return !link_base_told_.exchange(true); }

  // The LiveKit child: the flag that stops it, and whether its endpoint answers.
  void set_livekit_stop(std::shared_ptr<WatchFlag> stop);
  void stop_livekit();
  void set_livekit_up(bool up);
  bool livekit_up() const { return livekit_ready_.load(); }

 private:
  struct Listener {
    std::string address;
    std::uint16_t port = 0;
  };
  static bool reaches(const http::VoiceService& service, const Listener& listener);
  void tell_if_voice_is_panel();

  // One value read and replaced whole under its own lock.
  template <class T>
  class Shared {
   public:
    explicit Shared(T value = T{}) : value_(std::move(value)) {}
    T get() const {
      MutexLock lock(mutex_);
      return value_;
    }
    void set(T value) {
      MutexLock lock(mutex_);
      value_ = std::move(value);
    }

   private:
    mutable Mutex mutex_;
    T value_ HARBEK_GUARDED_BY(mutex_);
  };

  Shared<std::shared_ptr<mail::Transport>> mail_transport_;
  mutable Mutex voice_mutex_;
  http::VoiceService voice_service_ HARBEK_GUARDED_BY(voice_mutex_);
  std::optional<Listener> panel_ HARBEK_GUARDED_BY(voice_mutex_);
  std::atomic<bool> voice_panel_told_{false};
  Shared<net::Trust> hub_trust_;
  Shared<Detach> detach_;
  Mutex hub_pulls_mutex_;
  std::unordered_set<std::uint32_t> hub_pulls_ HARBEK_GUARDED_BY(hub_pulls_mutex_);
  mutable Mutex livekit_stop_mutex_;
  std::shared_ptr<WatchFlag> livekit_stop_ HARBEK_GUARDED_BY(livekit_stop_mutex_);
  std::atomic<bool> livekit_ready_{false};
  std::atomic<bool> link_base_told_{false};
};

}  // namespace harbek::server
