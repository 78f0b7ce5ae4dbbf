#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "frame/frame.h"
#include "session/clock.h"
#include "session/stream_queue.h"
#include "session/token_bucket.h"
#include "sync.h"

namespace harbek::server {

using Key32 = std::array<std::uint8_t, 32>;

// The frame's bytes, shareable; null (after an error log naming the session, when there is one) when the
// encoder refuses the frame.
SharedBytes encode_shared(const core::Frame& frame, std::optional<std::uint64_t> session);

// The client's address as the connection host attributed it.
struct PeerAddress {
  std::string ip;
  std::uint16_t port = 0;

  bool operator==(const PeerAddress&) const = default;
};

// Handshake phase; moves only forward.
enum class Phase : std::uint8_t { New = 0, Greeted = 1, Authenticated = 2 };

// One item for the connection's writer.
struct Outgoing {
  enum class Kind : std::uint8_t { Frame, Media, Close };

  Kind kind = Kind::Frame;
  // Frame: the encoded control frame. Media: the datagram, written after a 0x01 byte.
  SharedBytes bytes;
  // Close: the WebSocket close status and reason.
  std::uint16_t close_code = 0;
  std::string close_reason;
};

// The per-session rate limits, each created full. Handlers take from their own bucket with a cost of 1.
struct SessionBuckets {
  explicit SessionBuckets(MonoTime now);

  TokenBucket frame_bucket;
  TokenBucket frame_byte_bucket;
  TokenBucket stream_chunk_bucket;
  TokenBucket stream_byte_bucket;
  TokenBucket attach_chunk_bucket;
  TokenBucket attach_byte_bucket;
  TokenBucket account_lookup_bucket;
  TokenBucket dm_open_bucket;
  TokenBucket friend_request_bucket;
  TokenBucket call_invite_bucket;
  TokenBucket call_signal_bucket;
  TokenBucket account_key_bucket;
  TokenBucket friend_lookup_bucket;
  TokenBucket news_bucket;
  TokenBucket sync_write_bucket;
};

struct Key32Hash {
  std::size_t operator()(const Key32& k) const noexcept;
};
struct StreamPairHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const noexcept;
};

// What a session's own lock guards.
struct SessionState {
  SessionState(MonoTime now);

  std::string display_name;
  std::optional<std::string> nickname;
  std::optional<std::string> voice_name;
  std::optional<std::string> playing;
  std::string host;
  std::optional<std::uint32_t> user_id;
  std::uint64_t role = 1;
  Phase phase = Phase::New;
  bool joined = false;
  bool admin = false;
  bool admin_invite_pending = false;
  std::uint32_t join_failures = 0;
  std::uint32_t admin_failures = 0;
  Key32 nonce{};
  std::array<std::uint8_t, 16> salt{};
  bool understands_looking = false;
  bool understands_categories = false;
  std::optional<Key32> x25519_key;
  std::optional<Key32> ed25519_key;
  // The Ed25519 key this session proved it holds by signing its own nonce. A new key registers without a
  // proof, so what belongs to a key's real holder (its friend deliveries, hub tokens and bindings) also
  // asks that this equals `ed25519_key`.
  std::optional<Key32> proven_ed25519;
  std::optional<Key32> media_token;
  // Unix ms; 0 for none.
  std::uint64_t timeout_until = 0;
  // 0 for none.
  std::uint16_t voice_channel = 0;
  // Where the seat it holds stands in the order seats were taken (0: none taken since it last sat nowhere):
  // of a member's sessions sitting in voice, others see the one seated last (`SeenSeat`).
  std::uint64_t seat_order = 0;
  bool self_mute = false;
  bool self_deaf = false;
  bool server_mute = false;
  bool server_deaf = false;
  bool speaking = false;
  // Its user may not speak in the voice channel it sits in (a change of permissions took speak away there,
  // or a moderator moved it where it has none): its voice there reaches nobody and its record reads muted
  // and not speaking, until speak comes back or it sits elsewhere. Its own mute is kept beneath.
  bool speak_denied = false;
  MonoTime connected_at;
  SessionBuckets buckets;
  std::optional<MonoTime> budget_warned_at;
  std::unordered_map<Key32, TokenBucket, Key32Hash> friend_request_targets;
  std::unordered_set<Key32, Key32Hash> presence_watch;
  std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, StreamPairHash> stream_subscriptions;
  bool explicit_subscriptions = false;

  bool watches_stream(std::uint64_t channel, std::uint64_t user) const;
  // An authenticated admin session with a real user id: it passes every permission check without a mask
  // read, and sees the voice of every channel.
  bool holds_admin_pass() const { return phase == Phase::Authenticated && admin && user_id.value_or(0) != 0; }
};

struct SessionSnapshot {
  std::string display_name;
  std::optional<std::uint32_t> user_id;
  std::uint64_t role = 1;
  std::uint16_t voice_channel = 0;
  bool joined = false;
  std::optional<Key32> ed25519_key;
  bool understands_looking = false;
  std::optional<Key32> media_token;
  bool admin = false;
  bool self_mute = false;
  bool self_deaf = false;
  bool speaking = false;
  Phase phase = Phase::New;
};

// What the media relay reads of a session: whether it is an authenticated user's, in which voice channel,
// a moderator's mute and deafen, and whether its user may speak where it sits.
struct RelayFacts {
  bool authenticated = false;
  std::optional<std::uint32_t> user;
  std::uint16_t voice_channel = 0;
  bool server_mute = false;
  bool server_deaf = false;
  bool speak_denied = false;

  static RelayFacts of(const SessionState& s) {
    return {s.phase == Phase::Authenticated, s.user_id, s.voice_channel, s.server_mute, s.server_deaf,
            s.speak_denied};
  }
  bool operator==(const RelayFacts&) const = default;
};

class Session;

// Told of every change of a session's `RelayFacts`, whoever made it, so the relay keeps a view of who sits
// where without visiting the sessions for each datagram.
class RelayFactsObserver {
 public:
  virtual ~RelayFactsObserver() = default;
  // Called with no lock of the session held. `version` rises with each change of this session, so a call
  // that arrives late can be told from a newer one.
  virtual void facts_changed(const Session& session, const RelayFacts& facts, std::uint64_t version) = 0;
};

// One connected control client. Shared by its connection, the handlers, the fan-out and the workers;
// every other task talks to the client through the outgoing queue without waiting.
//
// The queue holds two kinds of items in one order: what other tasks send (`send`, `send_media`, at most
// 256 waiting, beyond which they are dropped so a slow client loses frames instead of holding memory) and
// the replies to the session's own request (`reply`, never dropped: the request's handler runs to
// completion before the next request is read, so one request bounds them). A close bypasses the bound.
class Session {
 public:
  static constexpr std::size_t kQueueCapacity = 256;

  // `wake` is called, without any lock held, when the queue goes from empty to holding something or a
  // close is asked for; the connection's writer then drains it.
  Session(std::uint64_t id, PeerAddress peer, const Clock& clock = steady_clock(), std::function<void()> wake = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::uint64_t id() const { return id_; }
  const PeerAddress& peer() const { return peer_; }

  // Runs `body(state)` under the state lock. The lock is the innermost: `body` takes no other lock and
  // calls nothing else of this session. A body that may change the state has its relay facts compared
  // afterwards, and a change goes to the observer once the lock is released.
  template <class F>
  auto with(F&& body) -> decltype(body(std::declval<SessionState&>())) {
    if constexpr (std::is_invocable_v<F&, const SessionState&>) {
      MutexLock lock(state_mutex_);
      return body(std::as_const(state_));
    } else {
      FactsPublisher publisher(*this);
      MutexLock lock(state_mutex_);
      FactsCheck check{*this, publisher};
      return body(state_);
    }
  }

  // From now on every change of this session's relay facts goes to `observer` (none: to nobody); the facts
  // as they stand go to it at once.
  void observe(std::shared_ptr<RelayFactsObserver> observer);

  // Encodes and queues, subject to the bound; false when the frame cannot be encoded or was dropped.
  bool send(const core::Frame& frame);
  // Queues bytes already encoded (a fan-out's shared copy), subject to the bound.
  bool send_encoded(SharedBytes bytes);
  bool send_error(core::ErrorCode code, std::optional<std::string> detail);
  bool send_media(std::span<const std::uint8_t> datagram);
  // A datagram relayed to many sessions, copied once.
  bool send_media(SharedBytes datagram);
  // To the attached stream queue when there is one, else to the outgoing queue.
  bool send_stream_bytes(SharedBytes bytes);
  // What a change of what this session may see owes it of voice: never dropped for the bound,
  // like a reply, since a frame of it lost would leave the session's picture wrong for as long as it is
  // connected. One change sends a few frames for each member sitting in the channels it is about.
  bool send_owed(SharedBytes bytes);
  // An answer to this session's own request: never dropped for the bound. One the encoder refuses is
  // replaced by an ERROR that says so, and false is returned.
  bool reply(const core::Frame& frame);
  bool reply_error(core::ErrorCode code, std::optional<std::string> detail);
  // Asks the writer to close the connection after what is already queued; later sends are refused. Never
  // dropped because the queue is full; a second close keeps the first.
  void close(std::uint16_t code, std::string_view reason);

  // The connection's side. `take_outgoing` hands over everything queued, in order, with the close last.
  std::vector<Outgoing> take_outgoing();
  // The same into the writer's buffer, which is cleared first and handed back to the queue, so a
  // long-lived connection stops allocating once its buffers have grown.
  void take_outgoing(std::vector<Outgoing>& into);
  // The connection ended: from now on every send is refused and close does nothing.
  void end();
  // Sends are refused from now on (the session left the table); a close already asked for stays.
  void retire();
  bool closing() const;
  // Out of the server's table (`retire` was called).
  bool retired() const;
  bool ended() const;
  // Items waiting in the queue, the close not counted.
  std::size_t queued() const;

  std::optional<core::Member> member() const;
  // `member` and the order of the seat the session holds (`SessionState::seat_order`), read in one hold.
  struct SeatedMember {
    core::Member record;
    std::uint64_t seat_order = 0;
  };
  std::optional<SeatedMember> seated_member() const;
  std::optional<std::uint32_t> user_id() const;
  Phase phase() const;
  bool has_role(std::uint64_t minimum_tier) const;
  bool is_admin() const;
  SessionSnapshot snapshot() const;
  void set_nickname(std::optional<std::string> nickname);
  void set_voice_name(std::optional<std::string> voice_name);
  std::uint64_t connected_seconds() const;

  // Set once by the connection host; a second call leaves the first queue attached.
  void set_stream_queue(std::shared_ptr<StreamQueue> queue);
  std::shared_ptr<StreamQueue> stream_queue() const;

  // Admission of one whole message of `bytes`: the count bucket first, then, only when it gave its token,
  // the byte bucket.
  bool admit_frame(std::size_t bytes);
  bool admit_stream_chunk(std::size_t bytes);
  bool admit_attach_chunk(std::size_t bytes);
  // Sends the stream budget warning at most once every 5 seconds; true when one was queued.
  bool warn_stream_budget();

  const Clock& clock() const { return clock_; }

 private:
  struct FactsChange {
    std::shared_ptr<RelayFactsObserver> observer;
    RelayFacts facts;
    std::uint64_t version = 0;
  };
  // Destroyed after the state lock is released: hands a change to the observer.
  class FactsPublisher {
   public:
    explicit FactsPublisher(Session& session) : session_(session) {}
    FactsPublisher(const FactsPublisher&) = delete;
    FactsPublisher& operator=(const FactsPublisher&) = delete;
    ~FactsPublisher() {
      if (change.observer) {
        change.observer->facts_changed(session_, change.facts, change.version);
      }
    }
    FactsChange change;

   private:
    Session& session_;
  };
  // Destroyed while the state lock is still held: notes whether the body changed the facts.
  struct FactsCheck {
    Session& session;
    FactsPublisher& publisher;
    ~FactsCheck() HARBEK_NO_THREAD_SAFETY_ANALYSIS { publisher.change = session.note_facts(); }
  };
  // An observer to tell, when the facts moved since they were last handed out.
  FactsChange note_facts() HARBEK_REQUIRES(state_mutex_);

  enum class Bound : std::uint8_t { counted, exempt };
  bool enqueue(Outgoing item, Bound bound);
  bool admit(TokenBucket SessionBuckets::*count, TokenBucket SessionBuckets::*bytes, std::size_t length);

  const std::uint64_t id_;
  const PeerAddress peer_;
  const Clock& clock_;
  const std::function<void()> wake_;

  mutable Mutex queue_mutex_;
  std::vector<Outgoing> items_ HARBEK_GUARDED_BY(queue_mutex_);
  // Items of `items_` that count against the bound.
  std::size_t counted_ HARBEK_GUARDED_BY(queue_mutex_) = 0;
  // The close waiting for the writer; `closed_` stays once one was asked for.
  std::optional<Outgoing> close_ HARBEK_GUARDED_BY(queue_mutex_);
  bool closed_ HARBEK_GUARDED_BY(queue_mutex_) = false;
  bool retired_ HARBEK_GUARDED_BY(queue_mutex_) = false;
  bool ended_ HARBEK_GUARDED_BY(queue_mutex_) = false;

  mutable Mutex viewer_mutex_;
  std::shared_ptr<StreamQueue> viewer_queue_ HARBEK_GUARDED_BY(viewer_mutex_);

  mutable Mutex state_mutex_;
  SessionState state_ HARBEK_GUARDED_BY(state_mutex_);
  std::shared_ptr<RelayFactsObserver> observer_ HARBEK_GUARDED_BY(state_mutex_);
  RelayFacts published_ HARBEK_GUARDED_BY(state_mutex_);
  std::uint64_t facts_version_ HARBEK_GUARDED_BY(state_mutex_) = 0;
};

// Where others see a member sit, whichever of its sessions opens or closes: of its sessions sitting in voice,
// the one that took its seat last (by `SessionState::seat_order`; of two seats of one order, the later
// session's). A member none of whose sessions sits anywhere reads as one in no voice. Every member record
// others are told (the roster, AUTH_OK's members, every USER_EVENT) is placed by it, the member's own
// sessions' included; one who may not view that channel is given the latest of the member's seats it may view
// (`placed_where`), as the member is heard and counted in each. Fed the member's sessions in any order.
class SeenSeat {
 public:
  // One that gives no record counts for nothing.
  void add(const Session& session);
  // `record`, the member's or one of its sessions' own, with the voice facet of the seat others see.
  core::Member placed(core::Member record) const;
  // The record of the member's earliest session, placed; none when no session gave one.
  std::optional<core::Member> record() const;
  // Where others see the member sit, 0 for nowhere, and which session sits there.
  std::uint64_t channel() const { return seats_.empty() ? 0 : seats_.back().facet.channel; }
  std::optional<std::uint64_t> seat_session() const;

  // The channel of each seat, the latest last.
  std::vector<std::uint64_t> channels() const;
  // The latest seat in a channel `sees` lets through, by its place in `channels()`.
  template <class Sees>
  std::optional<std::size_t> latest_where(Sees&& sees) const {
    for (std::size_t i = seats_.size(); i-- > 0;) {
      if (sees(seats_[i].facet.channel)) {
        return i;
      }
    }
    return std::nullopt;
  }
  // `record` with the voice facet of seat `seat`, or of a member in no voice without one.
  core::Member placed_at(core::Member record, std::optional<std::size_t> seat) const;
  // The record of the member's earliest session, placed at the latest seat `sees` lets through.
  template <class Sees>
  std::optional<core::Member> record_where(Sees&& sees) const {
    if (!earliest_) {
      return std::nullopt;
    }
    return placed_at(*earliest_, latest_where(sees));
  }

 private:
  struct Seat {
    // Only the voice facet: no name or key is copied for it.
    core::Member facet;
    std::uint64_t order = 0;
    std::uint64_t id = 0;
  };
  std::optional<core::Member> earliest_;
  std::uint64_t earliest_id_ = 0;
  // By (order, session), the latest last.
  std::vector<Seat> seats_;
};

// Gives `record` the voice facet of `from`: its channel, mute, deafen and speaking, the server's mute and deafen.
void take_voice_facet(core::Member& record, const core::Member& from);

// The name shown for a member: the nickname without surrounding white space, unless that leaves nothing.
std::string effective_name(const std::string& display_name, const std::optional<std::string>& nickname);

}  // namespace harbek::server
