/*
 * Keeps the live sessions by id, sends frames to them, and carries sessions into and out of the
 * server's state. Senders walk an immutable list that each add or take replaces, so they hold no
 * table lock while encoding or sending. Channel rows take two steps: the stored part is read on
 * the store's thread, then `fan_out_row` shapes it per viewer from the current permissions and
 * voice sight. A leaving session is first taken out in one synchronous step that records what
 * changed, and the waiting steps then tell the others. Sign-ins are checked against running
 * erasures through a mark the caller reads before its store lookup and hands to `admit`.
 */
#include "state/sessions.h"

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "session/session.h"
#include "state/channel_view.h"
#include "state/media_state.h"
#include "state/permission_view.h"
#include "state/permissions.h"
#include "state/presence.h"
#include "state/server_state.h"
#include "state/voice.h"
#include "state/voice_row.h"
#include "state/voice_sight.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "store/users.h"

namespace harbek::server {

namespace {

// Phase and user are copied in a single `with` call, so the pair describes one moment of the
// session and not two.
struct Audience {
  Phase phase = Phase::New;
  std::optional<std::uint32_t> user;
};

Audience audience_of(Session& session) {
  return session.with([](const SessionState& s) { return Audience{s.phase, s.user_id}; });
}

// Who is sent a channel's row: everyone, or, when only its voice changed (its headcount or its status),
// those who may see who sits there; to the rest the row reads as before.
enum class RowAudience : std::uint8_t { everyone, viewers };

// A CHAN_EVENT with each viewer's own row of `channel`.
// What every viewer's row of a channel shares, read in one trip to the store's thread.
struct SharedRow {
  core::Channel row;
  // The ids of all category channels, which `channel_row` needs for each viewer's version of the
  // row.
  std::unordered_set<std::uint64_t> categories;
  bool is_category = false;
};

boost::asio::awaitable<Result<SharedRow>> read_shared_row(ServerState& state, ChannelRecord channel,
                                                          std::uint64_t members, std::string status) {
  // Worked out before `channel` is moved into the lambda, after which its fields can no longer be
  // relied on.
  const bool is_category = channel.kind == static_cast<std::uint64_t>(ChannelKind::category);
  // The body is a named local: g++ 12 mishandles a lambda with init-captures built inside a co_await expression.
  auto read_shared = [channel = std::move(channel), members, status = std::move(status),
                      is_category](Store& store) -> Result<SharedRow> {
    auto categories = HARBEK_TRY(store.channels().category_ids());
    auto row = HARBEK_TRY(shared_channel_row(store, channel, members, status));
    return SharedRow{std::move(row), {categories.begin(), categories.end()}, is_category};
  };
  co_return co_await state.db().run(std::move(read_shared));
}

// The permissions come from the view.
std::size_t fan_out_row(ServerState& state, std::uint64_t op, const SharedRow& shared, RowAudience audience,
                        std::optional<std::uint64_t> deletes = std::nullopt) {
  const std::uint64_t id = shared.row.id;
  // Lives until the function returns, so the delete check below and the whole fan-out fall within
  // one hold.
  const VoiceSight sight = VoiceSight::read(state, std::span<const std::uint64_t>(&id, 1));
  // The sight's hold orders this against a delete, which tells its sessions only after it could take it.
  if (deletes && state.voice().deletes(id) != *deletes) {
    // The delete count is no longer the one the caller noted, so the row is out of date and nobody
    // gets it: a caller that passed 3 when the voice state now says 4 sends to 0 sessions. Without
    // a `deletes` argument this check is skipped.
    return 0;
  }
  const auto permissions = state.permissions().view();
  // Viewers with the same permissions get the same row: each distinct row is encoded once and its bytes shared.
  std::vector<core::Channel> rows;
  // Gives a viewer the index of its row in `rows`, or nothing when it is to be sent none. If three
  // viewers in turn get rows A, B and A, the answers are 0, 1 and 0, and `rows` ends with two
  // entries. The search is linear, so its cost grows with the number of distinct rows, not just
  // with the number of viewers.
  auto view_of = [&](const ChannelViewer& viewer) -> std::optional<std::size_t> {
    // Clients without category support never receive category rows.
    if (shared.is_category && !viewer.understands_categories) {
      return std::nullopt;
    }
    const bool sees = sight.sees(viewer, id);
    if (!sees && audience == RowAudience::viewers) {
      return std::nullopt;
    }
    core::Channel row = channel_row(shared.row, viewer, shared.categories, *permissions);
    // Has to come before the search, so that rows are compared in the form they are sent.
    // Otherwise a viewer who may not see the voice could be given the index of a row that still
    // shows it.
    if (!sees) {
      hide_voice_of(row);
    }
    const auto same = std::find(rows.begin(), rows.end(), row);
    if (same != rows.end()) {
      return static_cast<std::size_t>(same - rows.begin());
    }
    rows.push_back(std::move(row));
    return rows.size() - 1;
  };
  // `fan_out` asks for a view only after `view_of` has returned its number, so `rows[view]` exists
  // by then. Rows are named by index because a later `push_back` may move them in memory.
  auto encode = [&](std::size_t view) {
    return encode_shared(core::ChanEvent{op, rows[view], std::nullopt}, std::nullopt);
  };
  return state.sessions().fan_out(std::nullopt, view_of, encode);
}

boost::asio::awaitable<Result<std::size_t>> send_channel_row(ServerState& state, std::uint64_t op,
                                                             ChannelRecord channel, std::uint64_t members,
                                                             RowAudience audience,
                                                             std::optional<std::uint64_t> deletes = std::nullopt) {
  // Read while `channel` still has its id, as the next line moves the record away. This also means
  // the status is the one from before the store read, unlike in `send_voice_row`, which reads it
  // afterwards.
  std::string status = state.voice().status(channel.id);
  auto shared = co_await read_shared_row(state, std::move(channel), members, std::move(status));
  HARBEK_CO_CHECK(shared);
  co_return fan_out_row(state, op, *shared, audience, deletes);
}

}  // namespace

bool shows_key(Session& session, const std::optional<std::array<std::uint8_t, 32>>& key) {
  if (!key) {
    return true;
  }
  const auto own = session.with([](const SessionState& s) { return s.ed25519_key; });
  return !own || *own == *key;
}

// Takes the state and not the session, so that it can run inside a `with` callback and all four
// fields come from the same moment.
ChannelViewer viewer_of(const SessionState& s) {
  return ChannelViewer{s.user_id, s.role, s.understands_categories, s.holds_admin_pass()};
}

SessionTable::SessionTable() = default;

// Builds a new vector instead of changing the old one, because fan-outs may still be walking that
// one; they keep it alive through their own pointer. Each call copies every session pointer, so
// adding and taking cost time in proportion to the table's size. The order follows the hash map
// and means nothing.
void SessionTable::rebuild_list() {
  auto list = std::make_shared<std::vector<std::shared_ptr<Session>>>();
  list->reserve(map_.size());
  for (const auto& [id, session] : map_) {
    list->push_back(session);
  }
  list_ = std::move(list);
}

void SessionTable::add(std::shared_ptr<Session> session) {
  MutexLock lock(mutex_);
  // `std::move` here is only a cast: the pointer is emptied inside the assignment itself, after
  // `session->id()` has been read for the key.
  map_[session->id()] = std::move(session);
  rebuild_list();
}

// Removes the session, republishes the list and decides whether its user has left, all in one hold
// of the table lock. A session's own lock is taken inside that hold, so code running under a
// session's lock must not call into the table.
SessionTable::Taken SessionTable::take(std::uint64_t id) {
  MutexLock lock(mutex_);
  auto found = map_.find(id);
  if (found == map_.end()) {
    return {};
  }
  Taken out{std::move(found->second), std::nullopt};
  map_.erase(found);
  rebuild_list();
  // The entry is already erased here, so the loop below meets only the other sessions. If user 7
  // has sessions 3 and 5, taking 3 finds 5 and clears `departed_user`; taking 5 afterwards finds
  // none and leaves it at 7.
  const Audience leaving = audience_of(*out.session);
  if (leaving.phase == Phase::Authenticated && leaving.user) {
    out.departed_user = leaving.user;
    for (const auto& [other_id, other] : map_) {
      const Audience a = audience_of(*other);
      if (a.phase == Phase::Authenticated && a.user == leaving.user) {
        out.departed_user.reset();
        break;
      }
    }
  }
  return out;
}

SessionTable::List SessionTable::list() const {
  MutexLock lock(mutex_);
  // `list_` is null until the first add. Callers dereference the result unchecked, so an empty
  // list stands in for it.
  if (!list_) {
    return std::make_shared<const std::vector<std::shared_ptr<Session>>>();
  }
  return list_;
}

std::vector<std::shared_ptr<Session>> SessionTable::all() const {
  const auto sessions = list();
  return *sessions;
}

std::vector<std::shared_ptr<Session>> SessionTable::of(std::uint32_t user) const {
  std::vector<std::shared_ptr<Session>> out;
  const auto sessions = list();
  for (const auto& session : *sessions) {
    // The phase is not looked at, so a session counts as soon as it has a user id, unlike in
    // `broadcast`. A session without a user id matches no user.
    if (session->user_id() == user) {
      out.push_back(session);
    }
  }
  return out;
}

std::vector<std::shared_ptr<Session>> SessionTable::of(std::uint32_t user,
                                                      const std::optional<std::array<std::uint8_t, 32>>& key) const {
  std::vector<std::shared_ptr<Session>> out = of(user);
  std::erase_if(out, [&](const std::shared_ptr<Session>& session) { return !shows_key(*session, key); });
  return out;
}

std::size_t SessionTable::send_to_user(std::uint32_t user, const core::Frame& frame,
                                       const std::optional<std::array<std::uint8_t, 32>>& key) {
  // Encoded once for all receivers; a frame that cannot be encoded is sent to nobody and counts as
  // 0.
  auto bytes = encode_shared(frame, std::nullopt);
  if (!bytes) {
    return 0;
  }
  std::size_t sent = 0;
  const auto sessions = list();
  for (const auto& session : *sessions) {
    // The send comes last in the condition, so it is tried only for sessions that match, and only
    // those that accept the bytes are counted.
    if (session->user_id() == user && shows_key(*session, key) && session->send_encoded(bytes)) {
      ++sent;
    }
  }
  return sent;
}

std::size_t SessionTable::broadcast(const core::Frame& frame, std::optional<std::uint32_t> excluded) {
  auto bytes = encode_shared(frame, std::nullopt);
  return bytes ? broadcast_encoded(bytes, excluded) : 0;
}

// Expects bytes that are present; `broadcast` deals with a failed encoding before calling this.
std::size_t SessionTable::broadcast_encoded(const Bytes& bytes, std::optional<std::uint32_t> excluded) {
  std::size_t sent = 0;
  const auto sessions = list();
  for (const auto& session : *sessions) {
    const Audience a = audience_of(*session);
    // The test of `excluded` itself is needed because two empty optionals compare equal: without
    // it, a call that excludes nobody would skip an authenticated session that has no user.
    if (a.phase != Phase::Authenticated || (excluded && a.user == excluded)) {
      continue;
    }
    if (session->send_encoded(bytes)) {
      ++sent;
    }
  }
  return sent;
}

std::size_t SessionTable::fan_out(std::optional<std::uint32_t> excluded,
                                  const std::function<std::optional<std::size_t>(const ChannelViewer&)>& view_of,
                                  const std::function<Bytes(std::size_t)>& encode) {
  // The outer optional tells whether a view has been encoded yet, and the pointer inside whether
  // that worked. A failed encoding is therefore kept as a null pointer and not tried again for the
  // next session with the same view.
  std::vector<std::optional<Bytes>> encoded;
  std::size_t sent = 0;
  const auto sessions = list();
  for (const auto& session : *sessions) {
    // The viewer is copied out, so `view_of` and `encode` run outside the session's `with` call.
    const auto viewer = session->with([](const SessionState& s) -> std::optional<ChannelViewer> {
      if (s.phase != Phase::Authenticated) {
        return std::nullopt;
      }
      return viewer_of(s);
    });
    if (!viewer || (excluded && viewer->user == excluded)) {
      continue;
    }
    const std::optional<std::size_t> view = view_of(*viewer);
    if (!view) {
      continue;
    }
    // View numbers may arrive in any order: if the first is 2, the vector grows to 3 and slots 0
    // and 1 stay unencoded. Its size follows the highest number, so `view_of` should number its
    // views densely from 0.
    if (*view >= encoded.size()) {
      encoded.resize(*view + 1);
    }
    std::optional<Bytes>& bytes = encoded[*view];
    if (!bytes) {
      bytes = encode(*view);
    }
    if (*bytes && session->send_encoded(*bytes)) {
      ++sent;
    }
  }
  return sent;
}

// Answers from the list as it stood at the call, so a session may come or go before the caller
// acts on it. Where exactly one of several ending sessions must count as the last, `take` decides
// that under the lock.
bool SessionTable::has_other_session(std::uint32_t user, std::uint64_t id) const {
  const auto sessions = list();
  for (const auto& session : *sessions) {
    if (session->id() == id) {
      continue;
    }
    const Audience a = audience_of(*session);
    if (a.phase == Phase::Authenticated && a.user == user) {
      return true;
    }
  }
  return false;
}

// Counts sessions in every phase, including those not signed in yet, whereas `authenticated_count`
// leaves them out.
std::size_t SessionTable::client_count() const {
  MutexLock lock(mutex_);
  return map_.size();
}

std::size_t SessionTable::authenticated_count() const {
  const auto sessions = list();
  return static_cast<std::size_t>(std::count_if(sessions->begin(), sessions->end(), [](const auto& session) {
    return session->phase() == Phase::Authenticated;
  }));
}

// The token is compared inside `with`, together with the phase, so a token held by a session that
// is not authenticated finds nothing. Null when no session matches.
std::shared_ptr<Session> SessionTable::by_media_token(const Key32& token) const {
  const auto sessions = list();
  for (const auto& session : *sessions) {
    const bool match = session->with([&](const SessionState& s) {
      return s.phase == Phase::Authenticated && s.media_token && *s.media_token == token;
    });
    if (match) {
      return session;
    }
  }
  return nullptr;
}

std::vector<core::Member> SessionTable::members() const { return members_where([](std::uint32_t) { return true; }); }

// Sorts its own copy of `users` because the binary search needs order; duplicates do no harm. For
// {9, 2, 2} the result has at most one entry for 2 and then one for 9, whatever order was asked
// for, and users without a record are missing from it.
std::vector<core::Member> SessionTable::members_among(std::vector<std::uint32_t> users) const {
  std::sort(users.begin(), users.end());
  return members_where([&](std::uint32_t user) { return std::binary_search(users.begin(), users.end(), user); });
}

std::map<std::uint32_t, SeenSeat> SessionTable::seen_seats() const {
  return seen_where([](std::uint32_t) { return true; });
}

std::map<std::uint32_t, SeenSeat> SessionTable::seen_seats_among(std::vector<std::uint32_t> users) const {
  std::sort(users.begin(), users.end());
  return seen_where([&](std::uint32_t user) { return std::binary_search(users.begin(), users.end(), user); });
}

// Folds all sessions of a user into one `SeenSeat`, created when the first of them is met.
// `wanted` is asked once per session with a user id, not once per user.
std::map<std::uint32_t, SeenSeat> SessionTable::seen_where(const std::function<bool(std::uint32_t)>& wanted) const {
  std::map<std::uint32_t, SeenSeat> seen;
  const auto sessions = list();
  for (const auto& session : *sessions) {
    // Any phase, as a record is given only once the user and its keys are known.
    const auto user = session->user_id();
    if (user && wanted(*user)) {
      seen[*user].add(*session);
    }
  }
  // Drops users whose sessions together give no record. `members_where` relies on this when it
  // dereferences `record()` without a check.
  std::erase_if(seen, [](const auto& entry) { return !entry.second.record(); });
  return seen;
}

std::vector<core::Member> SessionTable::members_where(const std::function<bool(std::uint32_t)>& wanted) const {
  const std::map<std::uint32_t, SeenSeat> seen = seen_where(wanted);
  std::vector<core::Member> out;
  out.reserve(seen.size());
  for (const auto& [user, seat] : seen) {
    out.push_back(*seat.record());
  }
  return out;
}

// The key is listed and the mark moved in the same hold, so `admit` sees either both or neither.
// The object keeps a reference to the table, which must outlive it.
SessionTable::Erasure::Erasure(SessionTable& table, const Key& key) : table_(table), key_(key) {
  MutexLock lock(table_.erasures_mutex_);
  table_.erasing_.push_back(key_);
  ++table_.erasure_mark_;
}

SessionTable::Erasure::~Erasure() {
  MutexLock lock(table_.erasures_mutex_);
  // One entry, as two erasures of one user may run at once.
  auto& erasing = table_.erasing_;
  // The search always finds an entry, since each constructor added one and each destructor removes
  // one. The mark stays as it is: it counts starts, so a claim can still tell that an erasure both
  // began and ended since it looked.
  erasing.erase(std::find(erasing.begin(), erasing.end(), key_));
}

bool SessionTable::erasing(const Key& key) const {
  MutexLock lock(erasures_mutex_);
  return std::find(erasing_.begin(), erasing_.end(), key) != erasing_.end();
}

std::uint64_t SessionTable::erasure_mark() const {
  MutexLock lock(erasures_mutex_);
  return erasure_mark_;
}

// The caller reads `erasure_mark` first, then the store, then calls this with that mark. If it
// read 4 and an erasure of any user has started since, the mark is 5 and the answer is
// `mark_moved`, even when that erasure is already over; the caller then has to read the mark and
// the store again.
SessionTable::Admission SessionTable::admit(const Key& key, std::uint64_t mark, const std::function<void()>& enter) {
  MutexLock lock(erasures_mutex_);
  // Tested before the mark, so a claim on a key being erased is told `erasing` and not merely to
  // read again.
  if (std::find(erasing_.begin(), erasing_.end(), key) != erasing_.end()) {
    return Admission::erasing;
  }
  if (erasure_mark_ != mark) {
    return Admission::mark_moved;
  }
  // Runs with `erasures_mutex_` held, so `enter` must not call anything here that takes that lock,
  // such as `erasing` or `erasure_mark`. It may take a session's lock, which comes later in the
  // order.
  enter();
  return Admission::entered;
}

// ---- the session's way in and out, across the facets

void ServerState::add_session(std::shared_ptr<Session> session) {
  // Known to the roster before it may publish, so no change of its facts goes unseen.
  media_->add_session(session);
  sessions_->add(session);
  session->observe(media_->roster_observer());
}

// Does everything that needs no waiting and notes in the result what the others must be told,
// which `settle_taken` then acts on. A second call for the same id gets an empty result, so a
// session is dismantled only once.
TakenSession ServerState::take_session(std::uint64_t id) {
  SessionTable::Taken taken = sessions_->take(id);
  if (!taken.session) {
    return {};
  }
  const std::shared_ptr<Session>& session = taken.session;
  // Gone from the table, it is served nothing more; a close already asked for still reaches the writer.
  // Retired under the join lock: a claim resting on its seat (handlers/seated_claims.h) came before, and the
  // status it set is dropped below, or it finds the session retired.
  {
    const VoiceSlotsLock slots = voice_->lock_slots();
    session->retire();
  }
  const SessionSnapshot snap = session->snapshot();
  // The media state is the first to learn of a session and the last to let go of it, so the
  // observer is unset before the session is removed there.
  session->observe(nullptr);
  media_->remove_session(*session, id, snap.user_id, snap.media_token);
  TakenSession out{session, std::nullopt, taken.departed_user, std::nullopt};
  // Set for every authenticated session that ends, while `departed_user` is set only for the
  // user's last one. When user 7 closes one of two sessions, this is 7 and `departed_user` is
  // empty.
  if (snap.phase == Phase::Authenticated) {
    out.authenticated_user = snap.user_id;
  }
  // Channel 0 means the session sat in none. The call that drops the status changes state, so it
  // stands last and runs only once the other conditions hold.
  if (snap.voice_channel != 0 && snap.phase == Phase::Authenticated && snap.user_id &&
      voice_->drop_status_if_departed(snap.voice_channel, *snap.user_id)) {
    out.voice_row_changed = snap.voice_channel;
  }
  return out;
}

// Takes the record by value and hands it back, so it lives in the coroutine's own frame across the
// waits and the caller can go on using it.
boost::asio::awaitable<TakenSession> ServerState::settle_taken(TakenSession taken) {
  if (taken.voice_row_changed) {
    // The departure goes on whether or not the row could be read.
    (void)co_await broadcast_voice_row(*taken.voice_row_changed);
  }
  if (taken.authenticated_user) {
    co_await presence::account_departed(*this, *taken.authenticated_user);
  }
  co_return taken;
}

boost::asio::awaitable<TakenSession> ServerState::remove_session_taken(std::uint64_t id) {
  TakenSession taken = take_session(id);
  // Reached when the user still has another authenticated session, or when this one was not
  // authenticated itself. A user who has left altogether is announced by the departure event below
  // instead.
  if (taken.session && !taken.departed_user) {
    tell_seat_of_ended_session(*this, *taken.session);
  }
  taken = co_await settle_taken(std::move(taken));
  if (taken.departed_user) {
    core::UserEvent departure;
    departure.op = 2;
    departure.user_id = *taken.departed_user;
    // Sent only after the settling is done. The user's own sessions are left out, which matters if
    // one signed in during the waits above.
    sessions_->broadcast(departure, *taken.departed_user);
  }
  co_return taken;
}

// Settles the removal like `remove_session_taken`, but sends neither the ended session's seat nor
// the departure event.
boost::asio::awaitable<std::shared_ptr<Session>> ServerState::remove_session(std::uint64_t id) {
  TakenSession taken = co_await settle_taken(take_session(id));
  co_return taken.session;
}

// Goes to viewers who may not see the channel's voice as well; their copy has the voice hidden. A
// failed store read returns the error and nothing is sent.
boost::asio::awaitable<Result<std::size_t>> ServerState::broadcast_channel(std::uint64_t op, ChannelRecord channel,
                                                                           std::uint64_t members,
                                                                           std::optional<std::uint64_t> deletes) {
  co_return co_await send_channel_row(*this, op, std::move(channel), members, RowAudience::everyone, deletes);
}

// The stored half of a channel's row. Reading is kept apart from sending so that the headcount and
// status can be filled in at the moment of the send, after the wait for the store.
struct VoiceRow {
  SharedRow shared;
};

boost::asio::awaitable<Result<std::shared_ptr<const VoiceRow>>> read_voice_row(ServerState& state,
                                                                                std::uint64_t channel) {
  auto read_row = [channel](Store& store) { return store.channels().channel_by_id(channel); };
  auto row = co_await state.db().run(std::move(read_row));
  HARBEK_CO_CHECK(row);
  if (!*row) {
    // A channel that no longer exists is a success with a null pointer, which `send_voice_row`
    // accepts and ignores; only a failed read is an error.
    co_return std::shared_ptr<const VoiceRow>();
  }
  ChannelRecord record = std::move(**row);
  // The 0 and the empty status only fill the places that `send_voice_row` overwrites.
  auto shared = co_await read_shared_row(state, std::move(record), 0, std::string());
  HARBEK_CO_CHECK(shared);
  co_return std::make_shared<const VoiceRow>(VoiceRow{std::move(*shared)});
}

void send_voice_row(ServerState& state, const std::shared_ptr<const VoiceRow>& row) {
  if (!row) {
    return;
  }
  // Works on a copy, as the row passed in is const and may be shared by other holders.
  SharedRow now = row->shared;
  const std::uint64_t channel = now.row.id;
  // A voice channel counts the sessions sitting in it, any other kind every authenticated session.
  // With 20 signed in and 3 of them seated, a voice channel's row says 3 and a text channel's says
  // 20.
  now.row.members = now.row.kind == static_cast<std::uint64_t>(ChannelKind::voice)
                        ? state.voice().session_count(channel)
                        : state.sessions().authenticated_count();
  now.row.status = state.voice().status(channel);
  (void)fan_out_row(state, 2, now, RowAudience::viewers);
}

boost::asio::awaitable<Result<void>> ServerState::broadcast_voice_row(std::uint64_t channel) {
  auto row = co_await read_voice_row(*this, channel);
  HARBEK_CO_CHECK(row);
  send_voice_row(*this, *row);
  co_return Result<void>{};
}

boost::asio::awaitable<std::size_t> ServerState::broadcast_roles() {
  core::Roles frame;
  frame.roles = co_await permissions_->roles();
  co_return sessions_->broadcast(frame, std::nullopt);
}

boost::asio::awaitable<std::size_t> ServerState::broadcast_member_roles(std::uint32_t user) {
  auto read_roles = [user](Store& store) {
    core::MemberRoles out;
    out.user = user;
    // A failed read becomes an empty list, so the frame is still sent and looks the same as one
    // for a user without roles.
    out.roles = store.roles().member_roles(user).value_or(std::vector<std::uint64_t>{});
    // An unknown user, or one that cannot be read, has tier 0.
    auto record = store.users().user_by_id(user);
    out.tier = (record && *record) ? (*record)->role : 0;
    return out;
  };
  auto frame = co_await db_->run(std::move(read_roles));
  co_return sessions_->broadcast(frame, std::nullopt);
}

boost::asio::awaitable<std::size_t> ServerState::broadcast_channel_overrides(std::uint64_t channel) {
  auto read_overrides = [channel](Store& store) {
    core::ChanOverrides out;
    out.channel = channel;
    // Here too a failed read is sent as an empty list, which receivers cannot tell from a channel
    // without overrides.
    for (const auto& o : store.permissions().channel_overrides(channel).value_or(std::vector<OverrideRecord>{})) {
      out.overrides.push_back(core::ChannelOverride{o.kind, o.target, o.allow, o.deny});
    }
    return out;
  };
  auto frame = co_await db_->run(std::move(read_overrides));
  co_return sessions_->broadcast(frame, std::nullopt);
}

}  // namespace harbek::server
