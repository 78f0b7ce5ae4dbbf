#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "state/sessions.h"
#include "sync.h"

namespace harbek::server {

using CallId = std::array<std::uint8_t, 16>;

// The first two numbers of CALL_STATE; declined, ended, busy and unavailable are only ever sent.
enum class CallStage : std::uint64_t { ringing = 1, accepted = 2 };

// How long a call may ring unanswered.
inline constexpr std::uint64_t kCallRingMs = 45000;

// One direct call between two users of this server. A plain value: the table holds the only stored copy.
struct Call {
  CallId id{};
  std::uint32_t from = 0;
  // The caller's identity key as its session presented it.
  std::array<std::uint8_t, 32> from_fp{};
  std::uint32_t to = 0;
  // The callee's identity key as the invite named it.
  std::array<std::uint8_t, 32> to_fp{};
  // The direct-message channel of the two users.
  std::uint64_t channel = 0;
  CallStage state = CallStage::ringing;
  // Unix ms of the invite while ringing, of the answer once accepted.
  std::uint64_t since = 0;
  // Chosen by the caller, copied into every call-state frame.
  std::uint64_t mode = 2;
  // The callee was on "dnd" when invited.
  bool silent = false;

  bool involves(std::uint32_t user) const { return from == user || to == user; }
  bool operator==(const Call&) const = default;
};

// What a decline found of the call.
enum class DeclineOutcome : std::uint8_t { declined, already_accepted, gone };

struct Decline {
  DeclineOutcome outcome = DeclineOutcome::gone;
  // The call removed (declined) or left standing (already accepted).
  Call call;
};

// The calls ringing or in progress, behind one lock held for each whole operation. A user is a party to
// at most one stored call; `insert` keeps that.
//
// A change and the frames that tell the parties of it are one step (`settle`): queued in the same hold,
// they reach each session in the order the table made the changes, and the last a session hears of a call
// is what the table holds. So this lock is taken before the session table's, which is taken before a
// session's own.
class CallTable {
 public:
  using Calls = std::map<CallId, Call>;

  // The table as one step sees it, inside the hold: the operations below, without the lock.
  class Held {
   public:
    bool insert(const Call& call);
    std::optional<Call> accept(const CallId& id, std::uint64_t now_ms);
    std::optional<Call> remove(const CallId& id);
    Decline decline(const CallId& id);
    std::optional<Call> find(const CallId& id) const;
    std::optional<Call> for_user(std::uint32_t user) const;
    std::vector<Call> take_for_user(std::uint32_t user);
    // Removes and answers every call `ends` picks.
    std::vector<Call> take_if(const std::function<bool(const Call&)>& ends);
    std::vector<Call> expire_ringing(std::uint64_t now_ms);

   private:
    friend class CallTable;
    explicit Held(Calls& calls) : calls_(calls) {}
    Calls& calls_;
  };

  // `sessions` outlives this; only the lock order names it.
  explicit CallTable(const SessionTable& sessions);

  // Runs `step(held)` under the lock and answers what it answers. The step may queue frames to sessions
  // (taking the session table's lock and a session's own), never waits, and calls nothing else of this
  // table.
  template <class Step>
  decltype(auto) settle(Step&& step) HARBEK_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    Held held(calls_);
    return std::forward<Step>(step)(held);
  }

  // False, storing nothing, when either party already has a call, ringing or accepted.
  bool insert(const Call& call);
  // The updated call when it was ringing; nothing, changing nothing, when absent or already accepted.
  std::optional<Call> accept(const CallId& id, std::uint64_t now_ms);
  std::optional<Call> remove(const CallId& id);
  // Removes the call only while it still rings, in the same hold that looks: a decline racing another
  // device's accept never takes away a call that was just accepted.
  Decline decline(const CallId& id);
  std::optional<Call> find(const CallId& id) const;
  std::optional<Call> for_user(std::uint32_t user) const;
  // The accepted call of `user` on that direct-message channel.
  std::optional<Call> accepted_for(std::uint64_t channel, std::uint32_t user) const;
  std::vector<Call> take_for_user(std::uint32_t user);
  // Ringing calls at least `kCallRingMs` old; a `since` ahead of `now_ms` (the clock stepped back) is age 0.
  std::vector<Call> expire_ringing(std::uint64_t now_ms);

 private:
  const SessionTable& sessions_;
  mutable Mutex mutex_ HARBEK_ACQUIRED_BEFORE(sessions_.lock_order());
  Calls calls_ HARBEK_GUARDED_BY(mutex_);
};

}  // namespace harbek::server
