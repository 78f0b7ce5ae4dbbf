#include "log.h"
#include "state/media_channels.h"
#include "state/media_state.h"
#include "store/database.h"

namespace harbek::server {

namespace {

constexpr std::string_view kTarget = "harbek_server::media";

}  // namespace

class MediaState::RosterFeed final : public RelayFactsObserver {
 public:
  explicit RosterFeed(MediaState& media) : media_(&media) {}

  void facts_changed(const Session& session, const RelayFacts& facts, std::uint64_t version) override {
    MutexLock lock(mutex_);
    if (media_ != nullptr) {
      Locked locked(*media_);
      locked.roster().update(session, facts, version);
    }
  }

  // The state is going: a session that outlives it publishes into nothing.
  void cut() {
    MutexLock lock(mutex_);
    media_ = nullptr;
  }

 private:
  Mutex mutex_ HARBEK_ACQUIRED_BEFORE(media_->lock_order());
  MediaState* media_ HARBEK_GUARDED_BY(mutex_);
};

MediaState::MediaState(const Clock& clock, Database& db)
    : clock_(clock), db_(db), registry_(clock), roster_feed_(std::make_shared<RosterFeed>(*this)) {}

MediaState::~MediaState() { roster_feed_->cut(); }

std::shared_ptr<RelayFactsObserver> MediaState::roster_observer() const { return roster_feed_; }

void MediaState::add_session(std::shared_ptr<Session> session) {
  Locked locked(*this);
  locked.roster().add(std::move(session));
}

void MediaState::remove_session(const Session& session, std::uint64_t id, std::optional<std::uint32_t> user,
                                std::optional<Key32> token) {
  Locked locked(*this);
  locked.roster().remove(session);
  locked.registry().forget_session(id, user, token);
}

void MediaState::register_session(std::uint32_t user, std::uint64_t session, const Key32& token,
                                  std::optional<Key32> earlier) {
  Locked locked(*this);
  if (earlier) {
    locked.registry().forget_session(session, std::nullopt, earlier);
  }
  locked.registry().register_session(user, session, token);
}

bool MediaState::set_whisper(std::uint32_t user, std::uint16_t channel, std::uint32_t target) {
  Locked locked(*this);
  return locked.registry().set_whisper(user, channel, target);
}

void MediaState::clear_whisper(std::uint32_t user) {
  Locked locked(*this);
  locked.registry().clear_whisper(user);
}

std::size_t MediaState::expire() {
  Locked locked(*this);
  return locked.registry().expire();
}

void MediaState::set_timeout(std::uint32_t user, std::uint64_t end_ms) {
  Locked locked(*this);
  if (end_ms == 0) {
    locked.timeouts().erase(user);
  } else {
    locked.timeouts()[user] = end_ms;
  }
}

namespace {

struct LoadedChannels {
  std::uint64_t generation = 0;
  Result<MediaChannels> view;
};

}  // namespace

boost::asio::awaitable<bool> MediaState::reload_channels(bool force) {
  const std::uint64_t now_at = db_.settings().channel_rows_generation();
  if (!force && channels_generation_.load(std::memory_order_acquire) == now_at && channels_current()) {
    co_return true;
  }
  // The generation is read on the store's thread with the rows, so no change can fall between the two.
  auto load = [](Store& store) { return LoadedChannels{store.channel_rows_generation(), MediaChannels::load(store)}; };
  LoadedChannels loaded = co_await db_.run(std::move(load));
  if (!loaded.view) {
    log::warn(kTarget, "could not read the channels for the media relay", {{"error", loaded.view.error().report()}});
    co_return false;
  }
  install_channels(std::make_shared<const MediaChannels>(std::move(*loaded.view)), loaded.generation);
  co_return true;
}

bool MediaState::channels_current() {
  MutexLock lock(mutex_);
  return channels_loaded_;
}

void MediaState::install_channels(std::shared_ptr<const MediaChannels> view, std::uint64_t generation) {
  MutexLock lock(mutex_);
  // Two reloads may finish out of order: an older reading never replaces a newer one.
  if (channels_loaded_ && generation < channels_generation_.load(std::memory_order_acquire)) {
    return;
  }
  channels_ = std::move(view);
  channels_generation_.store(generation, std::memory_order_release);
  channels_loaded_ = true;
}

}  // namespace harbek::server
