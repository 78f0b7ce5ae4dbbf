#include <limits>
#include <utility>
#include <vector>

#include "log.h"
#include "state/media_channels.h"
#include "state/media_state.h"
#include "store/database.h"
#include "store/store.h"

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
    : clock_(clock),
      db_(db),
      registry_(clock),
      channels_(std::make_unique<MediaChannels>()),
      roster_feed_(std::make_shared<RosterFeed>(*this)) {}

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
  // Its end has forgotten it already: registered now, it would keep the user's binding for good.
  if (!locked.roster().holds(session)) {
    return;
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

void MediaState::forget_user(std::uint32_t user) {
  Locked locked(*this);
  locked.registry().forget_user(user);
}

std::size_t MediaState::expire(std::chrono::milliseconds idle) {
  Locked locked(*this);
  return locked.registry().expire(idle);
}

void MediaState::set_timeout(std::uint32_t user, std::uint64_t end_ms) {
  Locked locked(*this);
  if (end_ms == 0) {
    locked.timeouts().erase(user);
  } else {
    locked.timeouts()[user] = end_ms;
  }
}

boost::asio::awaitable<bool> MediaState::reload_channels(bool force) {
  if (!force && channels_generation_.load(std::memory_order_acquire) == db_.settings().channel_rows_generation()) {
    co_return true;
  }
  auto reading = [this, force](Store& store) { return read_channels(store, force); };
  auto done = co_await db_.run(std::move(reading));
  if (!done) {
    log::warn(kTarget, "could not read the channels for the media relay", {{"error", done.error().report()}});
    co_return false;
  }
  co_return true;
}

Result<void> MediaState::read_channels(Store& store, bool force) {
  // Checked again here: a writer's change reported since the check above leaves nothing to read.
  const std::uint64_t at = store.channel_rows_generation();
  if (!force && channels_generation_.load(std::memory_order_acquire) == at) {
    return {};
  }
  auto view = std::make_unique<MediaChannels>(HARBEK_TRY(MediaChannels::load(store)));
  {
    MutexLock lock(mutex_);
    // A channel gone without a writer's word still takes along what the relay kept under its id.
    for (const std::uint16_t gone : channels_->missing_from(*view)) {
      registry_.forget_channel(gone);
    }
    channels_.swap(view);
  }
  channels_generation_.store(at, std::memory_order_release);
  // The old view is freed here, outside the lock.
  return {};
}

void MediaState::channels_changed(Store& store, std::uint64_t since, std::span<const std::uint64_t> channels) {
  std::vector<std::pair<std::uint16_t, std::optional<MediaChannel>>> fresh;
  bool complete = true;
  for (const std::uint64_t channel : channels) {
    if (channel == 0 || channel > std::numeric_limits<std::uint16_t>::max()) {
      continue;
    }
    const auto id = static_cast<std::uint16_t>(channel);
    // Even when the channel cannot be read: a cached epoch from before the change must not outlive it.
    forget_channel_epoch(id);
    auto facts = MediaChannels::read(store, id);
    if (!facts) {
      // The poll reads the whole view again, since the generation stays behind.
      log::warn(kTarget, "could not read a changed channel for the media relay",
                {{"channel", channel}, {"error", facts.error().report()}});
      complete = false;
      continue;
    }
    fresh.emplace_back(id, std::move(*facts));
  }
  {
    MutexLock lock(mutex_);
    for (auto& [id, facts] : fresh) {
      // Gone, its id free for the next channel: nothing kept under it passes to that one.
      if (!facts) {
        registry_.forget_channel(id);
      }
      channels_->set(id, std::move(facts));
    }
  }
  // Nothing changed between the view's last reading and this writer's change: it holds every change again.
  if (complete && channels_generation_.load(std::memory_order_acquire) == since) {
    channels_generation_.store(store.channel_rows_generation(), std::memory_order_release);
  }
}

}  // namespace harbek::server
