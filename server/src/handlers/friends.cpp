/*
 * Keeps friendships between identity keys: it writes requests, answers, removals and blocks to the
 * store and tells the connected people concerned. A handler copies the caller's user id and key
 * from the session, does its reading or writing as one job on the store, and only after that job
 * turns the outcome into frames, refusals and log lines. The write functions send nothing
 * themselves; they return what they decided, and those that can change a block refresh the
 * in-memory block list as their last step. A request goes live to sessions that proved the
 * target's key or else into a queue, which friend_on_connect empties when such a session arrives.
 * Presence follows the session table: friend_on_connect and friend_departed both end in
 * friend_here.
 */
#include "handlers/friends.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crypto.h"
#include "handlers/calls.h"
#include "handlers/checks.h"
#include "handlers/identity.h"
#include "handlers/voice_frames.h"
#include "log.h"
#include "session/session.h"
#include "state/blocks.h"
#include "state/media_state.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/database.h"
#include "store/friends.h"
#include "store/relay.h"
#include "store/statements.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";
// The state for a frame built without a row at hand; friend_state_frame casts the row's own state
// instead.
constexpr std::uint64_t kPending = 1;
// What the configuration may lower but never raise.
constexpr std::uint64_t kNoteCeilingBytes = 512;
// Taken as a minimum with the configured number: 500 configured gives a limit of 200, 50 gives 50.
constexpr std::uint64_t kFriendCeiling = 200;
// Turns the request lifetime from days into the milliseconds of now_ms: 7 days are 604,800,000.
constexpr std::uint64_t kDayMs = 86'400'000;
// The connection's request bucket refills at this many a second; the refusal names it.
constexpr std::uint64_t kRequestsPerSecond = 1;

// 0 stands both for a key without a user and for a user with no session, so callers can pass a
// view's peer_user on unchecked.
std::uint32_t present_id(const ServerState& state, std::optional<std::uint32_t> user) {
  return user && !state.sessions().of(*user).empty() ? *user : 0;
}

// A key nobody holds is an empty value and not an error, so callers can tell it from a store
// failure.
Result<std::optional<std::uint32_t>> user_holding(Store& store, const Key32& key) {
  auto row = HARBEK_TRY(store.users().user_by_ed25519(key));
  return row ? std::optional<std::uint32_t>(row->id) : std::nullopt;
}

// Sets the in-memory block list to what the store now holds of the pair. The last step of a writer's
// transaction: it runs on the store's one thread, so the list takes the writes in the store's order.
Result<void> mirror_block(Store& store, BlockList& blocks, const Key32& a, const Key32& b) {
  // Read back, not derived from the write just made, because either side can hold a block: lifting
  // one's own says nothing about the other's.
  blocks.set(a, b, HARBEK_TRY(store.friends().blocked_between(a, b)));
  return {};
}

// Who sent a friend frame. A session without a user or an identity key is answered nothing.
struct FriendCaller {
  std::uint32_t user = 0;
  Key32 key{};
};

// Both values are copied in one visit to the session state, so they belong together. The handlers
// keep using this copy after waiting on the store, when the session or the user may have changed.
std::optional<FriendCaller> friend_caller(Session& session) {
  return session.with([](const SessionState& s) -> std::optional<FriendCaller> {
    if (!s.user_id || !s.ed25519_key) {
      return std::nullopt;
    }
    return FriendCaller{*s.user_id, *s.ed25519_key};
  });
}

// The users with a session here, from one snapshot of the table, so a listing decides each row's presence
// without going through the table again.
std::unordered_set<std::uint32_t> users_here(const ServerState& state) {
  // A set, so a user with several sessions counts once; sessions that have no user yet are passed
  // over.
  std::unordered_set<std::uint32_t> here;
  for (const auto& session : *state.sessions().list()) {
    if (const auto user = session->user_id()) {
      here.insert(*user);
    }
  }
  return here;
}

// Presence is looked up here, after the store job, and not when the row was read. Without a view
// nothing is sent.
void reply_view(const ServerState& state, Session& session, const std::optional<FriendView>& view) {
  if (view) {
    session.reply(friend_state_frame(*view, present_id(state, view->peer_user)));
  }
}

// The incoming request to each session of `user` that proved it holds `key`: what is meant for a key's
// holder goes only where the holder showed the key, as the queue at authentication does. The number
// reached.
std::size_t deliver_request(ServerState& state, std::uint32_t user, const Key32& key, const core::FriendState& frame) {
  // Encoded once and shared by all the target's sessions. A frame that fails to encode counts as
  // reaching nobody, so the handler queues the request.
  const SharedBytes bytes = encode_shared(core::Frame(frame), std::nullopt);
  if (!bytes) {
    return 0;
  }
  std::size_t reached = 0;
  for (const auto& target : state.sessions().of(user)) {
    // Belonging to the user is not enough. If no session has proved the key, the count stays 0 and
    // the request waits in the queue.
    const bool proven = target->with([&key](const SessionState& s) { return s.proven_ed25519 == key; });
    if (proven && target->send_encoded(bytes)) {
      ++reached;
    }
  }
  return reached;
}

// What the store made of a request, decided in one transaction.
struct RequestWritten {
  // The first kind covers three cases that the caller must not be able to tell apart: nobody holds
  // the target key, the caller no longer holds its own id, or the caller has blocked the target.
  enum class Kind : std::uint8_t { unknown, already_friends, written };
  Kind kind = Kind::unknown;
  std::optional<FriendView> mine;
  std::uint32_t target_user = 0;
  // Only looked up on the way to a written request; in the other kinds it stays false, which does
  // not mean that there is no block.
  bool blocked_by_target = false;
};

// Must run inside a transaction, so that the rows it judges by are still the same when it writes.
// The caller's own row is looked at first, since an accepted or blocked one ends the matter
// without a write.
Result<RequestWritten> write_request(Store& store, const FriendCaller& caller, const Key32& target,
                                     const core::Bytes& note, std::uint64_t now) {
  using Kind = RequestWritten::Kind;
  const Key32& me = caller.key;
  auto target_user = HARBEK_TRY(store.users().user_by_ed25519(target));
  if (!target_user) {
    return RequestWritten{};
  }
  // The caller was judged by its session before the wait: erased since, its key is a stranger's, and a
  // row from it would outlive the erasure that cleared its others.
  if (!HARBEK_TRY(still_holds_id(store, caller.user, me))) {
    return RequestWritten{};
  }
  auto mine = HARBEK_TRY(store.friends().friend_view(me, target));
  // Stops before the write, so a repeated request cannot turn an accepted friendship back into a
  // pending one.
  if (mine && mine->row.state == FriendRow::kAccepted) {
    return RequestWritten{Kind::already_friends, std::move(mine), target_user->id, false};
  }
  if (mine && mine->row.state == FriendRow::kBlocked) {
    // Answered as a key nobody holds: a blocked person is not to be found.
    return RequestWritten{};
  }
  // The target's block does not stop the write. It is only reported, so that the caller gets the
  // usual pending row while the handler holds back the delivery.
  auto theirs = HARBEK_TRY(store.friends().friend_row(target, me));
  const bool blocked = theirs && theirs->state == FriendRow::kBlocked;
  HARBEK_TRY(store.friends().put_friend_request(me, target, note, now));
  // Read again after the write, so the reply shows the row as stored, including its note.
  auto written = HARBEK_TRY(store.friends().friend_view(me, target));
  return RequestWritten{Kind::written, std::move(written), target_user->id, blocked};
}

struct AnswerWritten {
  // Both full kinds leave the request pending, so it can be accepted later once there is room.
  enum class Kind : std::uint8_t { no_request, answerer_full, requester_full, accepted, declined };
  Kind kind = Kind::no_request;
  // The answerer's row about the requester and the requester's about the answerer, once accepted.
  std::optional<FriendView> mine;
  std::optional<FriendView> theirs;
};

// Must run inside a transaction: the counts and the acceptance have to see the same rows, or two
// answers could both take the last place.
Result<AnswerWritten> write_answer(Store& store, BlockList& blocks, const Key32& me, const Key32& requester,
                                   bool accept, std::uint64_t limit, std::uint64_t now) {
  using Kind = AnswerWritten::Kind;
  // The request is the requester's row about the answerer, hence this order of keys. The
  // answerer's own row plays no part in whether one is waiting.
  auto asked = HARBEK_TRY(store.friends().friend_row(requester, me));
  if (!asked || asked->state != FriendRow::kPending) {
    return AnswerWritten{};
  }
  // Handled before the limits, so somebody whose list is full can still decline.
  if (!accept) {
    HARBEK_TRY(store.friends().delete_friend_row(requester, me));
    return AnswerWritten{Kind::declined};
  }
  // Counts friends before this one is added: with a limit of 200, a count of 199 passes and
  // becomes 200, while 200 is refused. The answerer is checked first, so when both are full the
  // answer names the answerer.
  if (HARBEK_TRY(store.friends().count_accepted_friends(me)) >= limit) {
    return AnswerWritten{Kind::answerer_full};
  }
  if (HARBEK_TRY(store.friends().count_accepted_friends(requester)) >= limit) {
    return AnswerWritten{Kind::requester_full};
  }
  // Accepting replaces a block the answerer held on the requester.
  HARBEK_TRY(store.friends().accept_friend(requester, me, now));
  auto mine = HARBEK_TRY(store.friends().friend_view(me, requester));
  auto theirs = HARBEK_TRY(store.friends().friend_view(requester, me));
  // Needed because the acceptance may have lifted a block; without it the in-memory list would go
  // on treating the pair as blocked.
  HARBEK_TRY(mirror_block(store, blocks, me, requester));
  return AnswerWritten{Kind::accepted, std::move(mine), std::move(theirs)};
}

struct BlockWritten {
  // False when no user holds the peer's key. Nothing was changed then, whether the frame asked to
  // block or to unblock.
  bool known = false;
  std::uint32_t peer_user = 0;
  // Blocking: the caller's row as it now stands. Unblocking: none.
  std::optional<FriendView> mine;
  // Blocking: the pair's direct message, which went with the block.
  std::optional<std::uint64_t> dm_removed;
};

// Runs inside the caller's transaction, so the block, the removed direct message and the dropped
// route grant take effect together or not at all.
Result<BlockWritten> write_block(Store& store, BlockList& blocks, const FriendCaller& caller, const Key32& peer,
                                 bool block, std::uint64_t now) {
  auto peer_user = HARBEK_TRY(store.users().user_by_ed25519(peer));
  if (!peer_user) {
    return BlockWritten{};
  }
  BlockWritten out{true, peer_user->id, std::nullopt};
  if (!block) {
    // Logged alike whether or not a row went. A block the peer holds stays.
    HARBEK_TRY(store.friends().unblock_friend(caller.key, peer));
    HARBEK_TRY(mirror_block(store, blocks, caller.key, peer));
    return out;
  }
  out.dm_removed =
      HARBEK_TRY(store.friends().block_friend(caller.key, peer, std::make_pair(caller.user, peer_user->id), now));
  HARBEK_TRY(store.relay().remove_route_grant(caller.key, peer));
  // Read after the block was written, so the view carries the blocked state that the handler
  // replies with.
  out.mine = HARBEK_TRY(store.friends().friend_view(caller.key, peer));
  HARBEK_TRY(mirror_block(store, blocks, caller.key, peer));
  return out;
}

// A block ends any call between the two, and takes both out of voice in the direct message it removed and
// where the call was.
void end_pair_call(ServerState& state, std::uint32_t me, std::uint32_t peer, std::optional<std::uint64_t> dm_removed) {
  // The calls are ended first, because the channels they ran in are known only from the list this
  // returns.
  const std::vector<Call> ended = end_calls_where(
      state, [me, peer](const Call& call) { return call.involves(me) && call.involves(peer); },
      "direct call ended by a block");
  std::vector<std::uint64_t> rooms;
  if (dm_removed) {
    rooms.push_back(*dm_removed);
  }
  for (const Call& call : ended) {
    rooms.push_back(call.channel);
  }
  // The call often ran in the very direct message that was removed. Sorting brings equal ids
  // together, as unique drops only neighbours: 7 from the message and 7 from the call become a
  // single 7, and the room is handled once.
  std::sort(rooms.begin(), rooms.end());
  rooms.erase(std::unique(rooms.begin(), rooms.end()), rooms.end());
  const std::uint32_t pair[] = {me, peer};
  for (const std::uint64_t room : rooms) {
    take_out_of_voice(state, room, pair);
  }
}

// A queued request and the user here who sent it, if any.
struct Waiting {
  FriendDelivery delivery;
  std::optional<std::uint32_t> sender;
};

}  // namespace

boost::asio::awaitable<Result<std::uint32_t>> here_id(ServerState& state, const Key32& key) {
  // The key is captured by value because the job runs on the store's thread, apart from this
  // coroutine.
  auto read = [key](Store& store) { return with_context(user_holding(store, key), "looking up a friend's key"); };
  auto user = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(user);
  co_return present_id(state, *user);
}

boost::asio::awaitable<void> friend_here(ServerState& state, const Key32& key, std::uint32_t user, bool present) {
  // Finding the owners and turning each into a user takes one store trip. An owner whose key no
  // user holds any more is left out.
  auto read = [key](Store& store) -> Result<std::vector<std::uint32_t>> {
    auto owners = HARBEK_TRY(store.friends().friend_owners_of(key));
    std::vector<std::uint32_t> users;
    for (const Key32& owner : owners) {
      auto holder = HARBEK_TRY(user_holding(store, owner));
      if (holder) {
        users.push_back(*holder);
      }
    }
    return users;
  };
  auto users = co_await state.db().run(std::move(read));
  if (!users) {
    co_return;
  }
  // `key` is a reference read again after the wait, so the caller has to keep it alive until this
  // coroutine ends; the callers here hold it in their own frames.
  const core::FriendHere frame{key, user, present};
  for (std::uint32_t friend_user : *users) {
    state.sessions().send_to_user(friend_user, frame);
  }
}

boost::asio::awaitable<Result<void>> friend_on_connect(ServerState& state, const std::shared_ptr<Session>& session) {
  if (!state.config().friends.enabled) {
    co_return Result<void>{};
  }
  struct Who {
    std::optional<std::uint32_t> user;
    std::optional<Key32> key;
    bool proven = false;
  };
  const Who who = session->with([](SessionState& s) {
    // The first test matters: without a key, two empty values would compare equal and pass as a
    // proof.
    return Who{s.user_id, s.ed25519_key, s.ed25519_key && s.proven_ed25519 == s.ed25519_key};
  });
  if (!who.user || !who.key) {
    co_return Result<void>{};
  }
  const Key32 key = *who.key;
  // A session without the proof only misses the queue; its friends are still told below that it is
  // here.
  if (!who.proven) {
    log::debug(kTarget, "friend requests wait for a proof of the key",
               {{"session", session->id()}, {"user", *who.user}});
  } else {
    // Handing over takes three steps: read the queue, reply with each request, then confirm those
    // the session took. Confirming comes last so that a failure in between repeats a request
    // instead of losing it.
    auto take = [key, now = now_ms()](Store& store) -> Result<std::vector<Waiting>> {
      auto deliveries = HARBEK_TRY(store.friends().take_friend_deliveries(key, now));
      std::vector<Waiting> out;
      for (FriendDelivery& delivery : deliveries) {
        // Looked up before the next line moves the delivery away.
        auto sender = HARBEK_TRY(user_holding(store, delivery.from_fp));
        out.push_back(Waiting{std::move(delivery), sender});
      }
      return out;
    };
    auto waiting = co_await state.db().run(std::move(take));
    HARBEK_CO_CHECK(waiting, "taking queued friend requests");
    std::vector<std::int64_t> reached;
    for (Waiting& w : *waiting) {
      const core::FriendState frame = incoming_request_frame(w.delivery.from_fp, std::move(w.delivery.payload),
                                                             w.delivery.created_at, present_id(state, w.sender));
      // A request the session did not take keeps its id out of the list, stays queued and is
      // offered to the next session that proves the key.
      if (session->reply(frame)) {
        reached.push_back(w.delivery.id);
      }
    }
    if (!reached.empty()) {
      auto confirm = [key, reached = std::move(reached)](Store& store) {
        return store.friends().confirm_friend_deliveries(key, reached);
      };
      // A failure here returns before the presence notice. The requests were already sent, so they
      // can show up a second time at the next connection.
      if (auto confirmed = co_await state.db().run(std::move(confirm)); !confirmed) {
        co_return tl::unexpected(std::move(confirmed.error()).context("confirming queued friend requests"));
      }
    }
  }
  co_await friend_here(state, key, *who.user, true);
  co_return Result<void>{};
}

// A new target may be asked twice at once; a third request has to wait about 15 seconds for the
// next token.
bool admit_request_target(RequestTargets& targets, const Key32& target, MonoTime now) {
  auto found = targets.find(target);
  if (found == targets.end()) {
    // This size starts the pruning and is not a cap: when no bucket can be dropped, the new target
    // is still added.
    if (targets.size() >= kRequestTargetsPruneAt) {
      std::erase_if(targets, [now](const auto& entry) {
        const TokenBucket& bucket = entry.second;
        // The stored token count dates from the bucket's last use, so the refill since then is
        // added by hand. With 1 token left and 15 idle seconds, 1 + 15/15 reaches the burst of 2
        // and the bucket goes; after 14 seconds it stays.
        const double idle_s = std::chrono::duration<double>(now - bucket.last()).count();
        return bucket.tokens() + std::max(0.0, idle_s) / kRequestTargetRefillS >= kRequestTargetBurst;
      });
    }
    // The bucket takes a rate per second, hence the inverse: one token in 15 seconds. It starts
    // with the full burst.
    found = targets.emplace(target, TokenBucket(1.0 / kRequestTargetRefillS, kRequestTargetBurst, now)).first;
  }
  return found->second.try_take(1, now);
}

core::FriendState friend_state_frame(const FriendView& view, std::uint32_t here) {
  const FriendRow& row = view.row;
  core::FriendState frame;
  frame.fingerprint = row.peer_fp;
  frame.state = static_cast<std::uint64_t>(row.state);
  frame.user_id = here;
  frame.note = row.note.value_or(core::Bytes{});
  // A row not yet answered has 0 here and shows when it was created; an answered one shows the
  // time of the answer.
  frame.since = row.answered_at != 0 ? row.answered_at : row.created_at;
  // The view is always the recipient's own row, so a pending one means that the recipient asked.
  // Requests from others go through incoming_request_frame.
  frame.requested_by_me = row.state == FriendRow::kPending;
  frame.peer_box = row.peer_box;
  frame.home = row.home;
  // Left unset for a peer that was never seen, so that 0 is not taken for a time.
  if (view.peer_user && view.peer_last_seen != 0) {
    frame.last_seen = view.peer_last_seen;
  }
  return frame;
}

// Built from loose values because the target may have no row of its own about the sender.
// `from_user` is 0 when the sender is not connected.
core::FriendState incoming_request_frame(const Key32& from, std::vector<std::uint8_t> note, std::uint64_t since,
                                         std::uint32_t from_user) {
  core::FriendState frame;
  frame.fingerprint = from;
  frame.state = kPending;
  frame.user_id = from_user;
  frame.note = std::move(note);
  frame.since = since;
  return frame;
}

boost::asio::awaitable<void> friend_departed(ServerState& state, std::uint32_t user) {
  // Works only after the ended session has left the table; one still listed would make the user
  // look present and end this early.
  if (!state.config().friends.enabled || !state.sessions().of(user).empty()) {
    co_return;
  }
  auto read = [user](Store& store) { return store.users().user_by_id(user); };
  auto found = co_await state.db().run(std::move(read));
  // A store failure and an erased user end alike: without the user's key there is no way to find
  // the friends.
  if (!found || !*found) {
    co_return;
  }
  co_await friend_here(state, (*found)->ed25519, user, false);
}

// The frame is taken by value so that its note can be moved into the store job.
boost::asio::awaitable<Result<void>> handle_friend_request(ServerState& state, const std::shared_ptr<Session>& session,
                                                           core::FriendRequest frame) {
  const auto caller = friend_caller(*session);
  if (!caller) {
    co_return ok();
  }
  const FriendsSection& config = state.config().friends;
  // A configured 1000 bytes gives 512, a configured 100 stays 100.
  const std::uint64_t note_limit = std::min(config.note_max_bytes, kNoteCeilingBytes);
  if (frame.note.size() > note_limit) {
    session->reply_error(ErrorCode::invalid, "a request note must be at most " + std::to_string(note_limit) + " bytes");
    co_return ok();
  }
  const Key32 target = frame.fingerprint;
  enum class Admission : std::uint8_t { admitted, connection_spent, target_spent };
  // The buckets run on the session's monotonic clock, which changes of the wall clock do not
  // touch; the times stored in rows come from now_ms.
  const MonoTime now_mono = session->clock().now();
  // Both buckets give their token before anything else is judged, whatever follows.
  const Admission admission = session->with([&](SessionState& s) {
    // An empty connection bucket leaves the target's bucket untouched, whereas a refusal by the
    // target's bucket has already cost the connection a token.
    if (!s.buckets.friend_request_bucket.try_take(1, now_mono)) {
      return Admission::connection_spent;
    }
    return admit_request_target(s.friend_request_targets, target, now_mono) ? Admission::admitted
                                                                             : Admission::target_spent;
  });
  if (admission == Admission::connection_spent) {
    session->reply_error(ErrorCode::rate_limited, "at most " + std::to_string(kRequestsPerSecond) +
                                                      " friend requests a second on one connection");
    co_return ok();
  }
  if (admission == Admission::target_spent) {
    // With a burst of 2 and a refill of 15 seconds the message reads 2 requests every 30 seconds.
    session->reply_error(ErrorCode::rate_limited,
                         "at most " + std::to_string(static_cast<std::uint64_t>(kRequestTargetBurst)) +
                             " friend requests to one person every " +
                             std::to_string(static_cast<std::uint64_t>(kRequestTargetBurst * kRequestTargetRefillS)) +
                             " seconds");
    co_return ok();
  }
  if (target == caller->key) {
    session->reply_error(ErrorCode::invalid, "you cannot add yourself as a friend");
    co_return ok();
  }
  // One reading serves the row, the live frame and the queue entry, so the request carries the
  // same time whichever way it arrives.
  const std::uint64_t now = now_ms();
  auto write = [me = *caller, target, note = std::move(frame.note), now](Store& store) {
    return write_request(store, me, target, note, now);
  };
  auto written = co_await state.db().transaction(std::move(write));
  HARBEK_CO_CHECK(written, "writing a friend request");
  if (written->kind == RequestWritten::Kind::unknown) {
    unknown_fingerprint(*session);
    co_return ok();
  }
  reply_view(state, *session, written->mine);
  if (written->kind == RequestWritten::Kind::already_friends) {
    co_return ok();
  }
  if (written->blocked_by_target) {
    // The caller is answered as usual and learns nothing of the block.
    log::debug(kTarget, "a friend request was not delivered: the target has blocked the caller",
               {{"user", caller->user}});
    co_return ok();
  }
  const std::uint32_t target_user = written->target_user;
  if (target_user == caller->user) {
    co_return ok();
  }
  // The frame's note was moved into the store job, so the text is taken from the row that was
  // written.
  const core::Bytes note = written->mine ? written->mine->row.note.value_or(core::Bytes{}) : core::Bytes{};
  // Queued when no session of the target's took it, so a request is never lost for a full queue either.
  if (deliver_request(state, target_user, target, incoming_request_frame(caller->key, note, now, caller->user)) == 0) {
    // Saturating arithmetic keeps a huge configured lifetime at the largest value instead of
    // wrapping round to a time already past. 30 days add 2,592,000,000 ms.
    const std::uint64_t expires =
        store_sql::saturating_add(now, store_sql::saturating_mul(config.request_ttl_days, kDayMs));
    // Queued only while the request stands: an erasure of either side since it was written took the
    // request and the queue with it, and a delivery written after would wait for the erased key's next
    // holder, a stranger.
    auto queue = [target, me = caller->key, note, now, expires](Store& store) -> Result<void> {
      const auto request = HARBEK_TRY(store.friends().friend_row(me, target));
      if (!request || request->state != FriendRow::kPending) {
        return {};
      }
      return store.friends().queue_friend_delivery(target, me, note, now, expires);
    };
    auto queued = co_await state.db().run(std::move(queue));
    // The request row was committed in an earlier transaction, so it stays even when queuing
    // fails.
    HARBEK_CO_CHECK(queued, "queuing a friend request");
  }
  log::info(kTarget, "friend request written",
            {{"user", caller->user}, {"peer", target_user}, {"host", frame.host.value_or("")}});
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_friend_answer(ServerState& state, const std::shared_ptr<Session>& session,
                                                          const core::FriendAnswer& frame) {
  const auto caller = friend_caller(*session);
  if (!caller) {
    co_return ok();
  }
  const Key32 requester = frame.fingerprint;
  if (requester == caller->key) {
    session->reply_error(ErrorCode::invalid, "you cannot answer your own request");
    co_return ok();
  }
  const std::uint64_t limit = std::min(state.config().friends.max_per_user, kFriendCeiling);
  // Only the block list is captured by reference; the keys and the time are copies, since the job
  // runs on the store's thread.
  auto answer = [&blocks = state.voice().blocks(), me = caller->key, requester, accept = frame.accept, limit,
                 now = now_ms()](Store& store) {
    return write_answer(store, blocks, me, requester, accept, limit, now);
  };
  auto written = co_await state.db().transaction(std::move(answer));
  HARBEK_CO_CHECK(written, "answering a friend request");
  using Kind = AnswerWritten::Kind;
  switch (written->kind) {
    case Kind::no_request:
      session->reply_error(ErrorCode::not_found, "no request from that fingerprint is waiting");
      break;
    case Kind::answerer_full:
      session->reply_error(ErrorCode::server_full,
                           "you already hold " + std::to_string(limit) + " friends, which is the limit");
      break;
    case Kind::requester_full:
      session->reply_error(ErrorCode::server_full,
                           "that person already holds " + std::to_string(limit) + " friends, which is the limit");
      break;
    // The requester is sent nothing about the refusal.
    case Kind::declined:
      log::info(kTarget, "friend request declined", {{"user", caller->user}});
      break;
    case Kind::accepted: {
      reply_view(state, *session, written->mine);
      const std::optional<std::uint32_t> requester_user = written->mine ? written->mine->peer_user : std::nullopt;
      if (requester_user && written->theirs) {
        // The answerer is plainly connected, as the answer came over its session, so its id is
        // passed without a look at the table.
        state.sessions().send_to_user(*requester_user, friend_state_frame(*written->theirs, caller->user));
      }
      log::info(kTarget, "friend request accepted", {{"user", caller->user}});
      break;
    }
  }
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_friend_remove(ServerState& state, const std::shared_ptr<Session>& session,
                                                          const core::FriendRemove& frame) {
  const auto caller = friend_caller(*session);
  if (!caller) {
    co_return ok();
  }
  auto remove = [&blocks = state.voice().blocks(), me = caller->key, peer = frame.fingerprint](Store& store) -> Result<bool> {
    // Only the caller's own row counts. A request that the peer sent and the caller never answered
    // is no row of the caller's, and is refused as unknown.
    auto row = HARBEK_TRY(store.friends().friend_row(me, peer));
    if (!row) {
      return false;
    }
    HARBEK_TRY(store.friends().delete_friend_both(me, peer));
    HARBEK_TRY(store.relay().remove_route_grant(me, peer));
    // Deleting rows can change whether the pair is blocked, so the in-memory list is set again
    // from what is left.
    HARBEK_TRY(mirror_block(store, blocks, me, peer));
    return true;
  };
  auto removed = co_await state.db().transaction(std::move(remove));
  HARBEK_CO_CHECK(removed, "removing a friend");
  if (!*removed) {
    unknown_fingerprint(*session);
    co_return ok();
  }
  // Neither side is sent a frame on success.
  log::info(kTarget, "friend removed", {{"user", caller->user}});
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_friend_list(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::FriendList&) {
  const auto caller = friend_caller(*session);
  if (!caller) {
    co_return ok();
  }
  auto list = [me = caller->key](Store& store) { return store.friends().list_friend_views(me); };
  auto views = co_await state.db().run(std::move(list));
  HARBEK_CO_CHECK(views, "listing friends");
  if (views->empty()) {
    co_return ok();
  }
  const auto here = users_here(state);
  for (const FriendView& view : *views) {
    // Presence comes from the snapshot above, so the whole listing shows one moment.
    const bool present = view.peer_user && here.contains(*view.peer_user);
    session->reply(friend_state_frame(view, present ? *view.peer_user : 0));
  }
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_friend_block(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::FriendBlock& frame) {
  const auto caller = friend_caller(*session);
  if (!caller) {
    co_return ok();
  }
  const Key32 peer = frame.fingerprint;
  if (peer == caller->key) {
    session->reply_error(ErrorCode::invalid, "you cannot block yourself");
    co_return ok();
  }
  // A block takes the pair's direct message with it, and the relay drops its media from then on.
  auto block = [&voice = state.voice(), &media = state.media(), who = *caller, peer, block = frame.block,
                now = now_ms()](Store& store) {
    // Read before the write, so that channel_changed is given the generation from before the
    // direct message was removed.
    const std::uint64_t since = store.channel_rows_generation();
    auto written = store.transaction([&](Store& s) { return write_block(s, voice.blocks(), who, peer, block, now); });
    // A failed transaction, an unblock or a pair without a direct message leaves the voice and
    // media state alone.
    if (written && written->dm_removed) {
      voice.count_delete(*written->dm_removed);
      media.channel_changed(store, since, *written->dm_removed);
    }
    return written;
  };
  auto written = co_await state.db().run(std::move(block));
  HARBEK_CO_CHECK(written, frame.block ? "blocking a friend" : "unblocking a friend");
  if (!written->known) {
    unknown_fingerprint(*session);
    co_return ok();
  }
  // The call is ended only once the block is stored. Unblocking sends the caller no frame and
  // brings no removed direct message back.
  if (frame.block) {
    reply_view(state, *session, written->mine);
    end_pair_call(state, caller->user, written->peer_user, written->dm_removed);
    log::info(kTarget, "friend blocked", {{"user", caller->user}, {"peer", written->peer_user}});
  } else {
    log::info(kTarget, "friend unblocked", {{"user", caller->user}, {"peer", written->peer_user}});
  }
  co_return ok();
}

}  // namespace harbek::server::handlers
