/*
 * Holds one client's connection state, its outgoing queue and its rate limits, and merges several
 * sessions of one member into a single record. Senders encode a frame and pass it to enqueue,
 * which wakes the writer; the writer drains everything with take_outgoing, and a pending close
 * comes out last and ends the session. Session state, the outgoing queue and the viewer queue
 * pointer each have their own mutex, and no method here holds two at once. Callbacks run after the
 * lock is released, so they may call back into the session.
 */
#include "session/session.h"

#include <algorithm>
#include <cstring>

#include "crypto.h"
#include "log.h"

namespace harbek::server {

namespace {

constexpr std::string_view kTarget = "harbek_server::session";

// Absent and all-whitespace text both give nullopt, so callers need only one fallback.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text->find_first_not_of(kSpace);
  if (first == std::string::npos) {
    return std::nullopt;
  }
  const auto last = text->find_last_not_of(kSpace);
  return text->substr(first, last - first + 1);
}

// Folds high bits into low ones, so that inputs differing only at the top still land in different
// hash buckets. The multiplication wraps, as unsigned arithmetic may.
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

// Rates per second and bursts of the per-session limits.
SessionBuckets::SessionBuckets(MonoTime now)
    : frame_bucket(30, 60, now),
      frame_byte_bucket(262144, 262144, now),
      stream_chunk_bucket(400, 400, now),
      stream_byte_bucket(3145728, 2097152, now),
      attach_chunk_bucket(96, 128, now),
      attach_byte_bucket(4194304, 8388608, now),
      account_lookup_bucket(1.0 / 6.0, 10, now),
      dm_open_bucket(2, 5, now),
      friend_request_bucket(1, 4, now),
      call_invite_bucket(0.1, 3, now),
      call_signal_bucket(50, 100, now),
      account_key_bucket(10, 200, now),
      friend_lookup_bucket(1.0 / 6.0, 10, now),
      news_bucket(1, 20, now),
      sync_write_bucket(0.5, 10, now) {}

// Hashes only the first eight bytes of the key. Keys sharing them collide, which costs time but
// not correctness, since the container still compares whole keys.
std::size_t Key32Hash::operator()(const Key32& k) const noexcept {
  std::uint64_t h = 0;
  std::memcpy(&h, k.data(), sizeof h);
  return static_cast<std::size_t>(mix(h));
}

// Multiplying the first half before the XOR makes order count: (1, 2) and (2, 1) hash differently,
// where a plain XOR would give both the same value.
std::size_t StreamPairHash::operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const noexcept {
  return static_cast<std::size_t>(mix(p.first * 0x9e3779b97f4a7c15ULL ^ p.second));
}

// Nonce and salt are drawn afresh for each session, and the buckets start on the same instant as
// the connection time.
SessionState::SessionState(MonoTime now)
    : nonce(core::crypto::random_32()), salt(core::crypto::random_16()), connected_at(now), buckets(now) {}

// Until the client subscribes explicitly it counts as watching every stream; after that only
// listed (channel, user) pairs match.
bool SessionState::watches_stream(std::uint64_t channel, std::uint64_t user) const {
  return !explicit_subscriptions || stream_subscriptions.contains({channel, user});
}

// The clock is kept by reference and must outlive the session. An empty `wake` is allowed; the
// queue then fills without notifying anyone.
Session::Session(std::uint64_t id, PeerAddress peer, const Clock& clock, std::function<void()> wake)
    : id_(id), peer_(std::move(peer)), clock_(clock), wake_(std::move(wake)), state_(clock.now()) {}

// Call with state_mutex_ held, after changing state. It only records the change and returns it,
// empty when there is no observer or the facts are as last published; the caller delivers it once
// the lock is released.
Session::FactsChange Session::note_facts() {
  if (!observer_) {
    return {};
  }
  const RelayFacts now = RelayFacts::of(state_);
  if (now == published_) {
    return {};
  }
  published_ = now;
  return FactsChange{observer_, now, ++facts_version_};
}

// A new observer gets the current facts at once, even if they equal those last published. Passing
// null detaches the old one and notifies nobody.
void Session::observe(std::shared_ptr<RelayFactsObserver> observer) {
  FactsChange change;
  {
    MutexLock lock(state_mutex_);
    observer_ = std::move(observer);
    published_ = RelayFacts::of(state_);
    change = FactsChange{observer_, published_, ++facts_version_};
  }
  // Deliveries happen outside the lock and may overtake each other; the rising version lets the
  // observer tell which facts are newer.
  if (change.observer) {
    change.observer->facts_changed(*this, change.facts, change.version);
  }
}

// False means the item was not queued: the session is ended, retired or closing, or a counted item
// found the queue full.
bool Session::enqueue(Outgoing item, Bound bound) {
  bool was_empty = false;
  {
    MutexLock lock(queue_mutex_);
    if (ended_ || retired_ || closed_) {
      return false;
    }
    // Only counted items use up capacity. With kQueueCapacity of them waiting, another counted
    // frame is refused while an exempt one still goes in, so the queue can grow longer than
    // kQueueCapacity.
    if (bound == Bound::counted) {
      if (counted_ >= kQueueCapacity) {
        return false;
      }
      ++counted_;
    }
    was_empty = items_.empty();
    items_.push_back(std::move(item));
  }
  // Only the push that fills an empty queue wakes the writer. Later items need no wake because one
  // take_outgoing call removes them all.
  if (was_empty && wake_) {
    wake_();
  }
  return true;
}

bool Session::send_encoded(SharedBytes bytes) {
  return enqueue(Outgoing{Outgoing::Kind::Frame, std::move(bytes), 0, {}}, Bound::counted);
}

bool Session::send_owed(SharedBytes bytes) {
  return enqueue(Outgoing{Outgoing::Kind::Frame, std::move(bytes), 0, {}}, Bound::exempt);
}

namespace {

// The frame's bytes, or the encoder's refusal after an error log.
tl::expected<SharedBytes, std::string> encoded_or_logged(const core::Frame& frame,
                                                         std::optional<std::uint64_t> session) {
  auto encoded = frame.encode();
  if (!encoded) {
    std::string error = encoded.error().to_string();
    if (session) {
      log::error(kTarget, "refusing to send an invalid frame", {{"session", *session}, {"error", error}});
    } else {
      log::error(kTarget, "refusing to send an invalid frame", {{"error", error}});
    }
    return tl::unexpected(std::move(error));
  }
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded));
}

}  // namespace

// Returns null when encoding fails. Encoding once and passing the shared bytes to many sessions
// spares a copy for each.
SharedBytes encode_shared(const core::Frame& frame, std::optional<std::uint64_t> session) {
  return encoded_or_logged(frame, session).value_or(nullptr);
}

bool Session::send(const core::Frame& frame) {
  auto bytes = encode_shared(frame, id_);
  return bytes && send_encoded(std::move(bytes));
}

bool Session::send_error(core::ErrorCode code, std::optional<std::string> detail) {
  return send(core::Error{static_cast<std::uint64_t>(code), std::move(detail)});
}

// Replies are exempt from the queue bound, so a backlog of broadcasts cannot cost a client the
// answer to its own request. False here can also mean that an error was queued in place of the
// answer.
bool Session::reply(const core::Frame& frame) {
  auto bytes = encoded_or_logged(frame, id_);
  if (!bytes) {
    // The requester hears why rather than waiting for an answer that never comes. An ERROR always encodes.
    reply_error(core::ErrorCode::invalid, "the server could not send its answer to that request: " + bytes.error());
    return false;
  }
  return enqueue(Outgoing{Outgoing::Kind::Frame, std::move(*bytes), 0, {}}, Bound::exempt);
}

bool Session::reply_error(core::ErrorCode code, std::optional<std::string> detail) {
  return reply(core::Error{static_cast<std::uint64_t>(code), std::move(detail)});
}

// The span does not own its bytes, which must last until the writer sends them, so they are
// copied; the overload below shares them instead.
bool Session::send_media(std::span<const std::uint8_t> datagram) {
  return enqueue(Outgoing{Outgoing::Kind::Media,
                          std::make_shared<const std::vector<std::uint8_t>>(datagram.begin(), datagram.end()), 0, {}},
                 Bound::counted);
}

bool Session::send_media(SharedBytes datagram) {
  return enqueue(Outgoing{Outgoing::Kind::Media, std::move(datagram), 0, {}}, Bound::counted);
}

// Stream data goes to the viewer queue once one is set, which keeps it from using up the control
// queue's capacity.
bool Session::send_stream_bytes(SharedBytes bytes) {
  if (auto queue = stream_queue()) {
    return queue->push(std::move(bytes));
  }
  return send_encoded(std::move(bytes));
}

// The first close wins; later codes and reasons are dropped. It is stored apart from the items, so
// a full queue cannot block it and frames already queued still go out before it. It wakes the
// writer even when items are waiting.
void Session::close(std::uint16_t code, std::string_view reason) {
  {
    MutexLock lock(queue_mutex_);
    if (ended_ || closed_) {
      return;
    }
    closed_ = true;
    close_ = Outgoing{Outgoing::Kind::Close, nullptr, code, std::string(reason)};
  }
  if (wake_) {
    wake_();
  }
}

std::vector<Outgoing> Session::take_outgoing() {
  std::vector<Outgoing> out;
  take_outgoing(out);
  return out;
}

// The swap leaves the caller's emptied vector as the new queue, so a writer that passes the same
// vector each time reuses its memory. Taking the close marks the session ended, after which
// enqueue refuses everything.
void Session::take_outgoing(std::vector<Outgoing>& out) {
  out.clear();
  MutexLock lock(queue_mutex_);
  out.swap(items_);
  counted_ = 0;
  if (close_) {
    out.push_back(std::move(*close_));
    close_.reset();
    ended_ = true;
  }
}

void Session::end() {
  MutexLock lock(queue_mutex_);
  ended_ = true;
  items_.clear();
  counted_ = 0;
}

// Stops new items only: those already queued can still be taken, and close still works.
void Session::retire() {
  MutexLock lock(queue_mutex_);
  retired_ = true;
}

bool Session::retired() const {
  MutexLock lock(queue_mutex_);
  return retired_;
}

bool Session::closing() const {
  MutexLock lock(queue_mutex_);
  return closed_;
}

bool Session::ended() const {
  MutexLock lock(queue_mutex_);
  return ended_;
}

std::size_t Session::queued() const {
  MutexLock lock(queue_mutex_);
  return items_.size();
}

// A nickname of "  " falls back to the display name, and " Ann " shows as "Ann".
std::string effective_name(const std::string& display_name, const std::optional<std::string>& nickname) {
  return trimmed(nickname).value_or(display_name);
}

std::optional<core::Member> Session::member() const {
  auto seated = seated_member();
  if (!seated) {
    return std::nullopt;
  }
  return std::move(seated->record);
}

// Gives nothing until the user id and both public keys are known. The record and its seat order
// are read under one lock, so they belong to the same moment.
std::optional<Session::SeatedMember> Session::seated_member() const {
  MutexLock lock(state_mutex_);
  const SessionState& s = state_;
  if (!s.user_id || !s.x25519_key || !s.ed25519_key) {
    return std::nullopt;
  }
  core::Member m;
  m.id = *s.user_id;
  m.display_name = s.display_name;
  m.role = s.role;
  m.channel = s.voice_channel;
  // A member shows as muted for any of three reasons; server_mute is also sent separately below,
  // so a moderator's mute can be told from the member's own.
  m.mute = s.self_mute || s.server_mute || s.speak_denied;
  m.deaf = s.self_deaf || s.server_deaf;
  m.speaking = s.speaking && !s.speak_denied;
  m.x25519 = *s.x25519_key;
  m.ed25519 = *s.ed25519_key;
  // Reported only when it says something the display name does not.
  std::string shown = effective_name(s.display_name, s.nickname);
  if (shown != s.display_name) {
    m.nickname = std::move(shown);
  }
  m.server_mute = s.server_mute;
  m.server_deaf = s.server_deaf;
  m.timeout_until = s.timeout_until;
  m.voice_name = s.voice_name;
  return SeatedMember{std::move(m), s.seat_order};
}

// Copies just the fields that depend on where the member sits in voice. Passing a default Member
// resets them.
void take_voice_facet(core::Member& record, const core::Member& from) {
  record.channel = from.channel;
  record.mute = from.mute;
  record.deaf = from.deaf;
  record.speaking = from.speaking;
  record.server_mute = from.server_mute;
  record.server_deaf = from.server_deaf;
}

// Identity comes from the session with the lowest id, voice from the seat last in order. If
// session 4 has seat order 2 and session 9 has order 5, the record is session 4's with session 9's
// channel and mute state. Sessions may be added in any order.
void SeenSeat::add(const Session& session) {
  auto seated = session.seated_member();
  if (!seated) {
    return;
  }
  const std::uint64_t id = session.id();
  // A moderator's mute or deafen of any session holds for the member wherever it sits, as the relay keeps it.
  // Gathered on the earliest record, whose own voice facet is never shown: `placed_at` gives it the seat's.
  const bool server_mute = seated->record.server_mute || (earliest_ && earliest_->server_mute);
  const bool server_deaf = seated->record.server_deaf || (earliest_ && earliest_->server_deaf);
  if (seated->record.channel != 0) {
    Seat seat{{}, seated->seat_order, id};
    take_voice_facet(seat.facet, seated->record);
    // Inserting before the first greater (order, id) pair keeps the seats sorted, so the back is
    // the latest seat; the id settles equal orders.
    const auto later = std::find_if(seats_.begin(), seats_.end(), [&](const Seat& s) {
      return std::make_pair(s.order, s.id) > std::make_pair(seat.order, seat.id);
    });
    seats_.insert(later, std::move(seat));
  }
  if (!earliest_ || id < earliest_id_) {
    earliest_ = std::move(seated->record);
    earliest_id_ = id;
  }
  // Written after the possible replacement above, since a new earliest record would otherwise lose
  // a mute gathered from sessions added before it.
  earliest_->server_mute = server_mute;
  earliest_->server_deaf = server_deaf;
}

// No seat, or an index past the end, gives a record with its voice fields reset. Otherwise a
// server mute on one session also sets `mute` here, even if the chosen seat is unmuted.
core::Member SeenSeat::placed_at(core::Member record, std::optional<std::size_t> seat) const {
  if (!seat || *seat >= seats_.size()) {
    take_voice_facet(record, core::Member{});
    return record;
  }
  take_voice_facet(record, seats_[*seat].facet);
  if (earliest_ && earliest_->server_mute) {
    record.server_mute = true;
    record.mute = true;
  }
  if (earliest_ && earliest_->server_deaf) {
    record.server_deaf = true;
    record.deaf = true;
  }
  return record;
}

core::Member SeenSeat::placed(core::Member record) const {
  return placed_at(std::move(record),
                   seats_.empty() ? std::nullopt : std::optional<std::size_t>(seats_.size() - 1));
}

std::optional<core::Member> SeenSeat::record() const {
  if (!earliest_) {
    return std::nullopt;
  }
  return placed(*earliest_);
}

std::optional<std::uint64_t> SeenSeat::seat_session() const {
  return seats_.empty() ? std::nullopt : std::optional<std::uint64_t>(seats_.back().id);
}

// In seat order, oldest first; two sessions in one channel list it twice.
std::vector<std::uint64_t> SeenSeat::channels() const {
  std::vector<std::uint64_t> out;
  out.reserve(seats_.size());
  for (const Seat& seat : seats_) {
    out.push_back(seat.facet.channel);
  }
  return out;
}

std::optional<std::uint32_t> Session::user_id() const {
  MutexLock lock(state_mutex_);
  return state_.user_id;
}

Phase Session::phase() const {
  MutexLock lock(state_mutex_);
  return state_.phase;
}

// A role set before authentication completes grants nothing, because the phase is checked too.
bool Session::has_role(std::uint64_t minimum_tier) const {
  MutexLock lock(state_mutex_);
  return state_.phase == Phase::Authenticated && state_.role >= minimum_tier;
}

bool Session::is_admin() const {
  MutexLock lock(state_mutex_);
  return state_.phase == Phase::Authenticated && state_.admin;
}

// Copies all fields under one lock so they agree with each other. The initialiser is positional
// and must follow the order in which SessionSnapshot declares its members.
SessionSnapshot Session::snapshot() const {
  MutexLock lock(state_mutex_);
  const SessionState& s = state_;
  return SessionSnapshot{s.display_name, s.user_id,      s.role,      s.voice_channel, s.joined,
                         s.ed25519_key,  s.understands_looking, s.media_token, s.admin, s.self_mute,
                         s.self_deaf,    s.speaking,     s.phase};
}

void Session::set_nickname(std::optional<std::string> nickname) {
  MutexLock lock(state_mutex_);
  state_.nickname = std::move(nickname);
}

void Session::set_voice_name(std::optional<std::string> voice_name) {
  MutexLock lock(state_mutex_);
  state_.voice_name = std::move(voice_name);
}

std::uint64_t Session::connected_seconds() const {
  const MonoTime now = clock_.now();
  MutexLock lock(state_mutex_);
  return whole_seconds_between(state_.connected_at, now);
}

// The first queue stays for the life of the session; later calls are ignored, so stream bytes
// never split between two queues.
void Session::set_stream_queue(std::shared_ptr<StreamQueue> queue) {
  MutexLock lock(viewer_mutex_);
  if (!viewer_queue_) {
    viewer_queue_ = std::move(queue);
  }
}

std::shared_ptr<StreamQueue> Session::stream_queue() const {
  MutexLock lock(viewer_mutex_);
  return viewer_queue_;
}

// Takes one token for the item, then `length` tokens for its bytes. If the byte bucket refuses,
// the item's token stays spent, so oversized attempts still count against the item rate.
bool Session::admit(TokenBucket SessionBuckets::*count, TokenBucket SessionBuckets::*bytes, std::size_t length) {
  const MonoTime now = clock_.now();
  MutexLock lock(state_mutex_);
  if (!(state_.buckets.*count).try_take(1, now)) {
    return false;
  }
  return (state_.buckets.*bytes).try_take(static_cast<double>(length), now);
}

bool Session::admit_frame(std::size_t bytes) {
  return admit(&SessionBuckets::frame_bucket, &SessionBuckets::frame_byte_bucket, bytes);
}

bool Session::admit_stream_chunk(std::size_t bytes) {
  return admit(&SessionBuckets::stream_chunk_bucket, &SessionBuckets::stream_byte_bucket, bytes);
}

bool Session::admit_attach_chunk(std::size_t bytes) {
  return admit(&SessionBuckets::attach_chunk_bucket, &SessionBuckets::attach_byte_bucket, bytes);
}

// Warns again only once at least five whole seconds have passed since the last warning. The time
// is noted before sending, so a warning the full queue refuses also starts the wait; false covers
// both that and a warning held back.
bool Session::warn_stream_budget() {
  const MonoTime now = clock_.now();
  bool warn = false;
  {
    MutexLock lock(state_mutex_);
    if (!state_.budget_warned_at || whole_seconds_between(*state_.budget_warned_at, now) > 4) {
      state_.budget_warned_at = now;
      warn = true;
    }
  }
  if (!warn) {
    return false;
  }
  return send_error(core::ErrorCode::rate_limited, "screen share is over this server's stream budget");
}

}  // namespace harbek::server
