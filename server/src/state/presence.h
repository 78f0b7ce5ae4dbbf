#pragma once

// Presence on the hub: what each audience of an account was last shown, so that PRESENCE goes out only
// when what an audience sees changes, and the departures that wait a moment before an account is shown
// offline. Accounts are keyed by their Ed25519 identity key; users without a login account have none.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "session/clock.h"
#include "session/session.h"
#include "sync.h"

namespace harbek::server {

class ServerState;

// A status and its text as one audience sees them.
struct PresenceView {
  std::string status;
  std::string text;

  bool operator==(const PresenceView&) const = default;
};

// The presence last stated for an account.
struct Announced {
  std::string status_id;
  std::string status_text;
  bool online = false;

  bool operator==(const Announced&) const = default;
};

// One announcement as each audience sees it: watchers whose client understands "looking", the other
// watchers, and the account's own sessions.
struct PresenceViews {
  PresenceView looking;
  PresenceView plain;
  PresenceView own;
};

// Which audiences are to be sent their view.
struct PresenceAudiences {
  bool looking = false;
  bool plain = false;
  bool own = false;

  bool any() const { return looking || plain || own; }
  bool operator==(const PresenceAudiences&) const = default;
};

// Every operation is one short hold of the registry's lock; nothing is sent or read from the store under
// it. It is taken before the session table and a session's own lock.
class PresenceRegistry {
 public:
  // Records the announcement and the views; answers the audiences whose view changed. A watcher view
  // never recorded counts as "offline" with no text; an own view never recorded always counts as changed.
  PresenceAudiences record(const Key32& key, Announced announced, const PresenceViews& views);
  // Forgets the account; answers the watcher audiences that last saw it other than offline, and the own
  // audience when it was shown anything.
  PresenceAudiences forget(const Key32& key);
  // The online flag last announced; for an account never announced, `unannounced()`, asked under the
  // lock so that no announcement lands between the two.
  bool online(const Key32& key, const std::function<bool()>& unannounced) const;

  // A departure falls due at `due` unless cancelled; a second one replaces the first.
  void schedule_departure(const Key32& key, MonoTime due);
  void cancel_departure(const Key32& key);
  // The accounts whose departure is due at `now` (inclusive).
  std::vector<Key32> due_departures(MonoTime now) const;

 private:
  mutable Mutex mutex_;
  std::unordered_map<Key32, Announced, Key32Hash> announced_ HARBEK_GUARDED_BY(mutex_);
  std::unordered_map<Key32, PresenceView, Key32Hash> shown_looking_ HARBEK_GUARDED_BY(mutex_);
  std::unordered_map<Key32, PresenceView, Key32Hash> shown_plain_ HARBEK_GUARDED_BY(mutex_);
  std::unordered_map<Key32, PresenceView, Key32Hash> shown_own_ HARBEK_GUARDED_BY(mutex_);
  std::unordered_map<Key32, MonoTime, Key32Hash> departures_ HARBEK_GUARDED_BY(mutex_);
};

// The operations on the server's registry. Each does nothing off the hub or for a user without a login
// account; a store failure inside ends it quietly for that account, and none reports to its caller.
namespace presence {

// How long an account whose last session ended stays shown online.
inline constexpr std::chrono::seconds kDepartureGrace{5};

// A session of the user authenticated: its chosen status is shown, online.
boost::asio::awaitable<void> account_arrived(ServerState& state, std::uint32_t user);
// The user's profile changed: its chosen status is shown, online as `is_online` says.
boost::asio::awaitable<void> status_changed(ServerState& state, std::uint32_t user);
// The login account is about to go: whoever saw it other than offline is shown "offline".
boost::asio::awaitable<void> account_removed(ServerState& state, std::uint32_t user);
// An authenticated session of the user ended: the account goes offline after the grace, unless another
// session of the user remains.
boost::asio::awaitable<void> account_departed(ServerState& state, std::uint32_t user);
// Announces the departures due now; a user who came back meanwhile is left as shown.
boost::asio::awaitable<void> sweep_departures(ServerState& state);
bool is_online(ServerState& state, std::uint32_t user, const Key32& key);

}  // namespace presence
}  // namespace harbek::server
