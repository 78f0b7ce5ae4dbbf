#pragma once

// The session table and the fan-out over it.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sync.h"

namespace harbek::core {
class Frame;
struct Member;
}  // namespace harbek::core

namespace harbek::server {

class SeenSeat;
class Session;
struct SessionState;

// Who looks at what a fan-out sends: the user, whose permissions a channel row carries, and the role tier
// and category support a row is drawn for; and whether the session holds the admin pass, which sees the
// voice of every channel.
struct ChannelViewer {
  std::optional<std::uint32_t> user;
  std::uint64_t tier = 0;
  bool understands_categories = false;
  bool admin = false;
};

// The session as a fan-out sees it.
ChannelViewer viewer_of(const SessionState& s);

// Every session the connection host runs, by id. Fan-out works on a shared copy of the list with no lock
// of the table held; a session removed meanwhile refuses what it is offered. The table's lock is taken
// before a session's own.
// Whether the session shows `key`: any does when none is given, and one that showed no key is known by its
// user id alone.
bool shows_key(Session& session, const std::optional<std::array<std::uint8_t, 32>>& key);

class SessionTable {
 public:
  using List = std::shared_ptr<const std::vector<std::shared_ptr<Session>>>;
  // Encoded frame bytes, shared by every session they go to.
  using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

  SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // The connection host numbers its sessions 1, 2, 3, ...
  std::uint64_t take_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Replaces an entry with the same id.
  void add(std::shared_ptr<Session> session);
  struct Taken {
    std::shared_ptr<Session> session;
    // The user of an authenticated session that was the user's last authenticated one. Decided in the same
    // lock hold that took it out, so of two sessions of one user ending together exactly one is the last.
    std::optional<std::uint32_t> departed_user;
  };
  // Nothing when the id is not in the table.
  Taken take(std::uint64_t id);

  // The table as it stands, shared: the list never changes once handed out.
  List list() const;
  std::vector<std::shared_ptr<Session>> all() const;
  std::vector<std::shared_ptr<Session>> of(std::uint32_t user) const;
  // The user's sessions that show `key` (or no key at all), or all of them without one: a holder judged
  // before a wait is acted on only where it still signs, never on a newcomer that took the id meanwhile.
  std::vector<std::shared_ptr<Session>> of(std::uint32_t user,
                                           const std::optional<std::array<std::uint8_t, 32>>& key) const;
  // To the user's sessions, or with a key to those of them that show it.
  std::size_t send_to_user(std::uint32_t user, const core::Frame& frame,
                           const std::optional<std::array<std::uint8_t, 32>>& key = std::nullopt);
  // Every authenticated session but the excluded user's.
  std::size_t broadcast(const core::Frame& frame, std::optional<std::uint32_t> excluded);
  std::size_t broadcast_encoded(const Bytes& bytes, std::optional<std::uint32_t> excluded);
  // Every authenticated session but the excluded user's gets the view `view_of` numbers for it, or nothing
  // when it gives none. View i is encoded by `encode(i)` when the first session needs it, and its bytes
  // are shared by every session that gets it.
  std::size_t fan_out(std::optional<std::uint32_t> excluded,
                      const std::function<std::optional<std::size_t>(const ChannelViewer&)>& view_of,
                      const std::function<Bytes(std::size_t)>& encode);
  bool has_other_session(std::uint32_t user, std::uint64_t id) const;
  std::size_t client_count() const;
  std::size_t authenticated_count() const;
  std::shared_ptr<Session> by_media_token(const std::array<std::uint8_t, 32>& token) const;
  // One entry per user with a session that gives a record, by user id: the record others are told of it
  // (`SeenSeat`).
  std::vector<core::Member> members() const;
  // The same for `users` alone.
  std::vector<core::Member> members_among(std::vector<std::uint32_t> users) const;
  // Where each such user sits, by user id, for records placed by who looks; and for `users` alone.
  std::map<std::uint32_t, SeenSeat> seen_seats() const;
  std::map<std::uint32_t, SeenSeat> seen_seats_among(std::vector<std::uint32_t> users) const;

  // Names the lock for the order other locks declare against it.
  Mutex& lock_order() const HARBEK_RETURN_CAPABILITY(mutex_) { return mutex_; }

  // The user's erasures, by the Ed25519 key of the user they erase: from their first step to their answer
  // the key signs in nowhere, and a session that took the user's id before the first step is found by `of`.
  using Key = std::array<std::uint8_t, 32>;
  // One erasure of the user holding `key`, running while this lives.
  class Erasure {
   public:
    Erasure(SessionTable& table, const Key& key);
    Erasure(const Erasure&) = delete;
    Erasure& operator=(const Erasure&) = delete;
    ~Erasure();

   private:
    SessionTable& table_;
    Key key_;
  };
  bool erasing(const Key& key) const;
  // Moves when an erasure starts; a claim that read the store before it moved reads it again.
  std::uint64_t erasure_mark() const;
  enum class Admission : std::uint8_t { entered, erasing, mark_moved };
  // Runs `enter` (what gives the session its user id) unless an erasure of `key` runs or one started since
  // `mark`, under the lock every erasure's start takes: a claim entered first is among the sessions the
  // erasure then closes, one after it is turned away.
  Admission admit(const Key& key, std::uint64_t mark, const std::function<void()>& enter);

 private:
  void rebuild_list() HARBEK_REQUIRES(mutex_);
  std::vector<core::Member> members_where(const std::function<bool(std::uint32_t)>& wanted) const;
  std::map<std::uint32_t, SeenSeat> seen_where(const std::function<bool(std::uint32_t)>& wanted) const;

  mutable Mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Session>> map_ HARBEK_GUARDED_BY(mutex_);
  // The table's sessions as one shared list, rebuilt by add and take, so a fan-out holds the table lock
  // only to copy one pointer however many sessions there are.
  List list_ HARBEK_GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> next_id_{1};

  // Taken before a session's own lock and the media state's.
  mutable Mutex erasures_mutex_;
  std::vector<Key> erasing_ HARBEK_GUARDED_BY(erasures_mutex_);
  std::uint64_t erasure_mark_ HARBEK_GUARDED_BY(erasures_mutex_) = 0;
};

}  // namespace harbek::server
