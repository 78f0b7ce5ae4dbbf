#include "log.h"
#include "state/server_state.h"

namespace harbek::server {

namespace {

constexpr std::string_view kTarget = "harbek_server::media";

}  // namespace

class ServerState::RosterFeed final : public RelayFactsObserver {
 public:
  explicit RosterFeed(ServerState& state) : state_(&state) {}

  void facts_changed(const Session& session, const RelayFacts& facts, std::uint64_t version) override {
    MutexLock lock(mutex_);
    if (state_ != nullptr) {
      MutexLock media_lock(state_->media_mutex);
      state_->voice_roster.update(session, facts, version);
    }
  }

  // The state is going: a session that outlives it publishes into nothing.
  void cut() {
    MutexLock lock(mutex_);
    state_ = nullptr;
  }

 private:
  Mutex mutex_;
  ServerState* state_ HARBEK_GUARDED_BY(mutex_);
};

std::shared_ptr<ServerState::RosterFeed> ServerState::make_roster_feed(ServerState& state) {
  return std::make_shared<RosterFeed>(state);
}

std::shared_ptr<RelayFactsObserver> ServerState::roster_observer() const { return roster_feed_; }

ServerState::~ServerState() { roster_feed_->cut(); }

namespace {

struct LoadedChannels {
  std::uint64_t generation = 0;
  Result<MediaChannels> view;
};

}  // namespace

boost::asio::awaitable<bool> ServerState::reload_media_channels(bool force) {
  const std::uint64_t now_at = db_.settings().channel_rows_generation();
  if (!force && media_channels_generation_.load(std::memory_order_acquire) == now_at && media_channels_current()) {
    co_return true;
  }
  // The generation is read on the store's thread with the rows, so no change can fall between the two.
  auto load = [](Store& store) { return LoadedChannels{store.channel_rows_generation(), MediaChannels::load(store)}; };
  LoadedChannels loaded = co_await db_.run(std::move(load));
  if (!loaded.view) {
    log::warn(kTarget, "could not read the channels for the media relay", {{"error", loaded.view.error().report()}});
    co_return false;
  }
  install_media_channels(std::make_shared<const MediaChannels>(std::move(*loaded.view)), loaded.generation);
  co_return true;
}

bool ServerState::media_channels_current() {
  MutexLock lock(media_mutex);
  return media_channels_loaded_;
}

void ServerState::install_media_channels(std::shared_ptr<const MediaChannels> view, std::uint64_t generation) {
  MutexLock lock(media_mutex);
  // Two reloads may finish out of order: an older reading never replaces a newer one.
  if (media_channels_loaded_ && generation < media_channels_generation_.load(std::memory_order_acquire)) {
    return;
  }
  media_channels = std::move(view);
  media_channels_generation_.store(generation, std::memory_order_release);
  media_channels_loaded_ = true;
}

}  // namespace harbek::server
