/*
 * Tells watchers, friends and the account's own sessions when an account's presence changes, and
 * remembers what each audience was last shown so that an unchanged view is not sent again. An
 * event reads the owner's chosen status from the store, turns it into three views (two for others,
 * by whether their client understands looking, and one for the owner), records them in the
 * registry and delivers frames to the audiences whose view changed. A departure is only noted with
 * a due time; `sweep_departures` announces it later if no session has come back. With the hub
 * disabled nothing is announced.
 */
#include "state/presence.h"

#include <optional>
#include <unordered_set>
#include <utility>

#include "limits/limits.h"
#include "log.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/accounts.h"
#include "store/database.h"
#include "store/friends.h"
#include "store/profiles.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server {

// Compares and stores under one lock, so that each of two simultaneous announcements is measured
// against the one recorded before it. An account not yet shown to others reads as offline, so a
// first announcement that is offline tells them nothing. The owner's view has no such default, and
// its first one counts as a change.
PresenceAudiences PresenceRegistry::record(const Key32& key, Announced announced, const PresenceViews& views) {
  static const PresenceView kOfflineView{"offline", ""};
  auto shown = [&](const std::unordered_map<Key32, PresenceView, Key32Hash>& map) -> const PresenceView& {
    auto found = map.find(key);
    return found == map.end() ? kOfflineView : found->second;
  };
  MutexLock lock(mutex_);
  PresenceAudiences changed;
  changed.looking = shown(shown_looking_) != views.looking;
  changed.plain = shown(shown_plain_) != views.plain;
  auto own = shown_own_.find(key);
  changed.own = own == shown_own_.end() || own->second != views.own;
  // Stored even when no audience sees a change, because `online` answers from it.
  announced_[key] = std::move(announced);
  if (changed.looking) {
    shown_looking_[key] = views.looking;
  }
  if (changed.plain) {
    shown_plain_[key] = views.plain;
  }
  if (changed.own) {
    shown_own_[key] = views.own;
  }
  return changed;
}

namespace {

// Takes the account's view out; answers whether it showed the account as anything but offline.
bool take_seen(std::unordered_map<Key32, PresenceView, Key32Hash>& shown, const Key32& key) {
  auto found = shown.find(key);
  if (found == shown.end()) {
    return false;
  }
  const bool seen = found->second.status != "offline";
  shown.erase(found);
  return seen;
}

}  // namespace

// The pending departure goes too, or a later sweep would still take the account up. The answer
// names the audiences that must now be told: others only if they were shown something other than
// offline, the owner if a view was recorded.
PresenceAudiences PresenceRegistry::forget(const Key32& key) {
  MutexLock lock(mutex_);
  departures_.erase(key);
  announced_.erase(key);
  PresenceAudiences out;
  out.looking = take_seen(shown_looking_, key);
  out.plain = take_seen(shown_plain_, key);
  out.own = shown_own_.erase(key) != 0;
  return out;
}

bool PresenceRegistry::online(const Key32& key, const std::function<bool()>& unannounced) const {
  MutexLock lock(mutex_);
  auto found = announced_.find(key);
  // Once announced, the recorded flag outranks the session table, so an account announced as
  // online keeps counting as online during its departure grace. `unannounced` runs with the lock
  // held and so must not call the registry.
  return found != announced_.end() ? found->second.online : unannounced();
}

void PresenceRegistry::schedule_departure(const Key32& key, MonoTime due) {
  MutexLock lock(mutex_);
  // Scheduling again replaces the due time, so the grace restarts with each departure.
  departures_[key] = due;
}

void PresenceRegistry::cancel_departure(const Key32& key) {
  MutexLock lock(mutex_);
  departures_.erase(key);
}

// The entries stay in the map; the sweep cancels each one as it takes it up. A due time equal to
// `now` counts as due.
std::vector<Key32> PresenceRegistry::due_departures(MonoTime now) const {
  MutexLock lock(mutex_);
  std::vector<Key32> out;
  for (const auto& [key, due] : departures_) {
    if (due <= now) {
      out.push_back(key);
    }
  }
  return out;
}

namespace presence {

namespace {

constexpr std::string_view kTarget = "harbek_server::presence";
constexpr std::string_view kOffline = "offline";
constexpr std::string_view kInvisible = "invisible";

// An account's key and the status its owner chose.
struct Chosen {
  Key32 key{};
  std::uint32_t user = 0;
  std::string status_id;
  std::string status_text;
};

// The profile's status, or "online" with no text for a user who never set one.
Result<void> read_choice(Store& store, Chosen& into) {
  auto profile = HARBEK_TRY(store.profiles().profile(into.user));
  into.status_id = profile ? profile->status_id : "online";
  into.status_text = profile ? profile->status_text : "";
  return {};
}

// The user's account key and choice; none without a login account, off the hub or on a store failure.
boost::asio::awaitable<std::optional<Chosen>> account_of(ServerState& state, std::uint32_t user) {
  if (!state.config().hub.enabled) {
    co_return std::nullopt;
  }
  auto read = [user](Store& store) -> Result<std::optional<Chosen>> {
    auto account = HARBEK_TRY(store.accounts().account_for_user(user));
    if (!account) {
      return std::optional<Chosen>();
    }
    auto row = HARBEK_TRY(store.users().user_by_id(user));
    if (!row) {
      return std::optional<Chosen>();
    }
    Chosen chosen{row->ed25519, user, {}, {}};
    HARBEK_TRY(read_choice(store, chosen));
    return std::optional<Chosen>(std::move(chosen));
  };
  auto found = co_await state.db().run(std::move(read));
  // A store error ends up the same as having no account, and the callers then do nothing.
  co_return found.value_or(std::nullopt);
}

// Any session of the user, in any phase.
bool has_session(const ServerState& state, std::uint32_t user) { return !state.sessions().of(user).empty(); }

PresenceView public_view(const Announced& announced, bool understands_looking) {
  PresenceView view;
  view.status = core::limits::status_id::presented_status(announced.status_id, announced.online, false, understands_looking);
  // Without text, an offline view equals the default that `record` assumes, so editing the text
  // while shown as offline sends others nothing.
  if (view.status != kOffline) {
    view.text = announced.status_text;
  }
  return view;
}

SharedBytes presence_bytes(const Key32& key, const PresenceView& view) {
  core::Presence frame;
  frame.entries.push_back(core::PresenceEntry{key, view.status, view.text});
  return encode_shared(frame, std::nullopt);
}

// Each audience's frame is encoded once. A watcher is a session that watches the key, or whose user
// holds an accepted friend row about it (read once, and only when a session needs it).
boost::asio::awaitable<void> deliver(ServerState& state, const Key32& key, const PresenceViews& views,
                                     PresenceAudiences to) {
  // A null frame marks an audience that is not told.
  const SharedBytes looking = to.looking ? presence_bytes(key, views.looking) : nullptr;
  const SharedBytes plain = to.plain ? presence_bytes(key, views.plain) : nullptr;
  const SharedBytes own = to.own ? presence_bytes(key, views.own) : nullptr;
  std::optional<std::unordered_set<Key32, Key32Hash>> friends;
  for (const auto& session : state.sessions().all()) {
    const SessionSnapshot s = session->snapshot();
    if (s.phase != Phase::Authenticated || !s.ed25519_key) {
      continue;
    }
    // The account's own sessions get only the owner's view, and are passed over here even when
    // that view has not changed.
    if (*s.ed25519_key == key) {
      if (own) {
        session->send_encoded(own);
      }
      continue;
    }
    const SharedBytes& bytes = s.understands_looking ? looking : plain;
    if (!bytes) {
      continue;
    }
    bool watching = session->with([&](SessionState& st) { return st.presence_watch.count(key) != 0; });
    if (!watching) {
      // Unset means not read yet; empty means read with nobody found. It is set before the owners
      // are added, so a failed read is not repeated for each session.
      if (!friends) {
        auto read = [key](Store& store) { return store.friends().friend_owners_of(key); };
        auto owners = co_await state.db().run(std::move(read));
        // A failed read shows the change to no friend.
        friends.emplace();
        for (const Key32& owner : owners.value_or(std::vector<Key32>{})) {
          friends->insert(owner);
        }
      }
      watching = friends->count(*s.ed25519_key) != 0;
    }
    if (watching) {
      session->send_encoded(bytes);
    }
  }
}

boost::asio::awaitable<bool> announce(ServerState& state, const Key32& key, Announced announced) {
  // Built before `announced` is moved from. The owner's view holds the chosen status whether or
  // not the account is online, so a departure alone does not change it.
  const PresenceViews views{public_view(announced, true), public_view(announced, false),
                            PresenceView{announced.status_id, announced.status_text}};
  const PresenceAudiences changed = state.presence().record(key, std::move(announced), views);
  if (!changed.any()) {
    co_return false;
  }
  co_await deliver(state, key, views, changed);
  co_return true;
}

// `yes` is for an arrival: after a swept departure the registry still holds offline, and asking it
// would announce the account as offline again. `as_registered` lets a status change keep whatever
// the account counts as.
enum class Online : std::uint8_t { yes, as_registered };

// The user's chosen status, announced online or as the registry counts the account.
boost::asio::awaitable<void> announce_choice(ServerState& state, std::uint32_t user, Online online) {
  auto chosen = co_await account_of(state, user);
  if (!chosen) {
    co_return;
  }
  Announced announced{chosen->status_id, chosen->status_text,
                      online == Online::yes || is_online(state, user, chosen->key)};
  co_await announce(state, chosen->key, std::move(announced));
}

}  // namespace

boost::asio::awaitable<void> account_arrived(ServerState& state, std::uint32_t user) {
  co_await announce_choice(state, user, Online::yes);
}

boost::asio::awaitable<void> status_changed(ServerState& state, std::uint32_t user) {
  co_await announce_choice(state, user, Online::as_registered);
}

boost::asio::awaitable<void> account_removed(ServerState& state, std::uint32_t user) {
  // Needs the user and account rows, so this has to run before they are deleted; without them
  // there is no key to forget.
  auto chosen = co_await account_of(state, user);
  if (!chosen) {
    co_return;
  }
  const PresenceAudiences seen = state.presence().forget(chosen->key);
  if (!seen.any()) {
    co_return;
  }
  const PresenceView offline{std::string(kOffline), ""};
  const PresenceViews views{offline, offline, offline};
  co_await deliver(state, chosen->key, views, seen);
}

boost::asio::awaitable<void> account_departed(ServerState& state, std::uint32_t user) {
  auto chosen = co_await account_of(state, user);
  if (!chosen) {
    co_return;
  }
  // Expects the closing session to be out of the session table already, otherwise it would count
  // as another one still open.
  if (has_session(state, user)) {
    state.presence().cancel_departure(chosen->key);
  } else {
    // Nothing is sent yet. If the user comes back within the grace with the same status, `record`
    // finds no change and others see no flicker.
    state.presence().schedule_departure(chosen->key, state.clock().now() + kDepartureGrace);
  }
}

boost::asio::awaitable<void> sweep_departures(ServerState& state) {
  if (!state.config().hub.enabled) {
    co_return;
  }
  std::uint64_t changed = 0;
  for (const Key32& key : state.presence().due_departures(state.clock().now())) {
    // Removed before the first await for this key, so that a departure scheduled while the store
    // is read stays for a later sweep.
    state.presence().cancel_departure(key);
    auto read = [key](Store& store) -> Result<std::optional<Chosen>> {
      auto row = HARBEK_TRY(store.users().user_by_ed25519(key));
      if (!row) {
        return std::optional<Chosen>();
      }
      Chosen chosen{key, row->id, {}, {}};
      HARBEK_TRY(read_choice(store, chosen));
      return std::optional<Chosen>(std::move(chosen));
    };
    auto found = co_await state.db().run(std::move(read));
    if (!found || !*found) {
      continue;
    }
    const Chosen chosen = std::move(**found);
    // Asked after the store read, because the user may have returned during the grace or during
    // the read itself; nothing is announced then.
    if (has_session(state, chosen.user)) {
      continue;
    }
    // An invisible member's last seen time would tell that it was there.
    if (chosen.status_id != kInvisible) {
      auto touch = [user = chosen.user, now = now_ms()](Store& store) { return store.users().touch_user(user, now); };
      // A failed write is only logged, and the departure is still announced.
      if (auto touched = co_await state.db().run(std::move(touch)); !touched) {
        log::warn(kTarget, "could not record a last seen",
                  {{"user", chosen.user}, {"error", touched.error().message()}});
      }
    }
    Announced away{chosen.status_id, chosen.status_text, false};
    const bool announced = co_await announce(state, key, std::move(away));
    if (announced) {
      ++changed;
    }
  }
  if (changed > 0) {
    log::debug(kTarget, "watched accounts changed while away", {{"accounts", changed}});
  }
}

bool is_online(ServerState& state, std::uint32_t user, const Key32& key) {
  if (!state.config().hub.enabled) {
    return false;
  }
  return state.presence().online(key, [&] { return has_session(state, user); });
}

}  // namespace presence
}  // namespace harbek::server
