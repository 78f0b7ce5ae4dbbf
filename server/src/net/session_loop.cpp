#include "net/session_loop.h"

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.h"
#include "net/connection_handlers.h"
#include "net/connection.h"
#include "net/request.h"
#include "net/websocket_codec.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"

namespace harbek::server::http {

namespace {

namespace asio = boost::asio;
using Bytes = std::span<const std::uint8_t>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "harbek_server::http";

// What wakes the session's coroutine, from any thread: its queue, the screen-share queue and the shutdown
// flag ring it; the stream's readiness and the keep-alive tick ring it after leaving a mark. The loop's
// only suspension is `wait`, so an idle session holds just three pending waits: the bell, the socket and
// the tick.
class Signals {
 public:
  Signals(const asio::any_io_executor& executor, Stream& stream, std::chrono::nanoseconds tick)
      : bell_(executor, asio::steady_timer::time_point::max()), stream_(stream), tick_(executor), interval_(tick) {}

  void ring() {
    if (!pending_.exchange(true, std::memory_order_acq_rel)) {
      std::lock_guard lock(mutex_);
      bell_.cancel();
    }
  }
  // Called before the loop looks at its sources: a ring after this one is heard.
  void clear() { pending_.store(false, std::memory_order_release); }

  // Until the next ring, or at once when one came since `clear`. The bell is a timer that never expires
  // and that a ring cancels: it costs no coroutine frame of its own, and the runtime owns the wait.
  auto wait() {
    // A tuple, not an exception, for the cancellation that is the ring.
    return asio::async_initiate<decltype(kTuple), void(boost::system::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(mutex_);
          if (pending_.load(std::memory_order_acquire)) {
            asio::post(bell_.get_executor(), asio::append(std::move(handler), boost::system::error_code{}));
            return;
          }
          bell_.async_wait(std::move(handler));
        },
        kTuple);
  }

  // The stream turned readable (or failed) since the loop last asked.
  std::optional<bool> take_readable() {
    if (!readable_.exchange(false, std::memory_order_acq_rel)) {
      return std::nullopt;
    }
    return readable_ok_.load(std::memory_order_acquire);
  }
  bool take_tick() { return tick_due_.exchange(false, std::memory_order_acq_rel); }

  static void watch_stream(const std::shared_ptr<Signals>& self) {
    self->stream_.when_readable([self](bool ok) {
      self->readable_ok_.store(ok, std::memory_order_release);
      self->readable_.store(true, std::memory_order_release);
      self->ring();
    });
  }

  static void start_ticking(const std::shared_ptr<Signals>& self) {
    std::lock_guard lock(self->mutex_);
    arm(self);
  }

  // A read or write in flight past `limit` is cut off at the next tick: a client that stalls a TLS record
  // or stops reading must not hold its task.
  void begin_io(std::chrono::nanoseconds limit) {
    io_deadline_.store((std::chrono::steady_clock::now() + limit).time_since_epoch().count(),
                       std::memory_order_release);
  }
  void end_io() { io_deadline_.store(0, std::memory_order_release); }

  // After this no callback touches the stream, which may then go.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    tick_.cancel();
  }

 private:
  static void arm(const std::shared_ptr<Signals>& self) {
    self->tick_.expires_after(self->interval_);
    self->tick_.async_wait([self](const boost::system::error_code& ec) {
      {
        std::lock_guard lock(self->mutex_);
        if (ec || self->stopped_) {
          return;
        }
        const auto deadline = self->io_deadline_.load(std::memory_order_acquire);
        if (deadline != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= deadline) {
          self->stream_.interrupt();
        }
        // A late tick is delayed, not made up.
        arm(self);
      }
      self->tick_due_.store(true, std::memory_order_release);
      self->ring();
    });
  }

  std::atomic<bool> pending_{false};
  std::atomic<bool> readable_{false};
  std::atomic<bool> readable_ok_{true};
  std::atomic<bool> tick_due_{false};
  std::atomic<std::chrono::steady_clock::rep> io_deadline_{0};
  // Guards the two timers, which a ring or a tick touches from other threads.
  std::mutex mutex_;
  asio::steady_timer bell_;
  Stream& stream_;
  asio::steady_timer tick_;
  const std::chrono::nanoseconds interval_;
  bool stopped_ = false;
};

// Read buffers are lent only while a read is in flight, so an idle connection holds none. Each thread
// keeps a few for reuse; a coroutine may give one back on another thread than it took it on, which is
// fine since a lent buffer belongs to its borrower alone.
constexpr std::size_t kReadChunk = 64 * 1024;
using ReadChunk = std::array<std::uint8_t, kReadChunk>;

struct ReadChunkCache {
  std::vector<std::unique_ptr<ReadChunk>> spare;
};
thread_local ReadChunkCache read_chunk_cache;

std::unique_ptr<ReadChunk> lend_read_chunk() {
  auto& spare = read_chunk_cache.spare;
  if (spare.empty()) {
    return std::unique_ptr<ReadChunk>(new ReadChunk);
  }
  auto chunk = std::move(spare.back());
  spare.pop_back();
  return chunk;
}

void return_read_chunk(std::unique_ptr<ReadChunk> chunk) {
  constexpr std::size_t kKept = 4;
  if (read_chunk_cache.spare.size() < kKept) {
    read_chunk_cache.spare.push_back(std::move(chunk));
  }
}

// What the loop writes to the client, each write bounded by the silence limit of the session's phase: a
// client that stops reading is dropped instead of holding its task.
class Writer {
 public:
  Writer(Stream& stream, Signals& signals) : stream_(stream), signals_(signals) {}

  void set_limit(std::chrono::nanoseconds limit) { limit_ = limit; }

  asio::awaitable<bool> message(ws::Opcode opcode, Bytes payload) {
    const ws::FrameHead head = ws::frame_head(opcode, payload.size());
    const std::array<Bytes, 2> parts{head.view(), payload};
    co_return co_await write(parts);
  }

  struct Drained {
    bool written = false;
    // The close item that ended the batch, when there was one.
    std::optional<std::string> close_reason;
  };

  // Writes every item in one gathered write: each frame's head, then the shared bytes themselves.
  asio::awaitable<Drained> items(std::vector<Outgoing>& items) {
    heads_.clear();
    parts_.clear();
    // Reserved up front: the parts point into `heads_`.
    heads_.reserve(items.size());
    parts_.reserve(items.size() * 3);
    Drained out;
    std::vector<std::uint8_t> close_bytes;
    for (const Outgoing& item : items) {
      if (item.kind == Outgoing::Kind::Close) {
        close_bytes = ws::close_payload(item.close_code, item.close_reason);
        parts_.push_back(heads_.emplace_back(ws::frame_head(ws::Opcode::close, close_bytes.size())).view());
        parts_.push_back(close_bytes);
        out.close_reason = item.close_reason;
        break;
      }
      if (!item.bytes) {
        continue;
      }
      if (item.kind == Outgoing::Kind::Media) {
        parts_.push_back(heads_.emplace_back(ws::frame_head(ws::Opcode::binary, 1 + item.bytes->size())).view());
        parts_.push_back(Bytes(&kMediaMarker, 1));
      } else {
        parts_.push_back(heads_.emplace_back(ws::frame_head(ws::Opcode::binary, item.bytes->size())).view());
      }
      parts_.push_back(*item.bytes);
    }
    out.written = co_await write(parts_);
    items.clear();
    // A burst's buffers are not worth keeping for an idle connection, of which a server holds hundreds; a
    // few items' worth serves a chat's steady trickle without an allocation per delivery.
    constexpr std::size_t kKept = 4;
    if (items.capacity() > kKept) {
      std::vector<Outgoing>().swap(items);
    }
    if (heads_.capacity() > kKept) {
      std::vector<ws::FrameHead>().swap(heads_);
    }
    if (parts_.capacity() > 3 * kKept) {
      std::vector<Bytes>().swap(parts_);
    }
    co_return out;
  }

 private:
  asio::awaitable<bool> write(std::span<const Bytes> parts) {
    signals_.begin_io(limit_);
    auto written = co_await stream_.write(parts);
    signals_.end_io();
    co_return written.has_value();
  }

  Stream& stream_;
  Signals& signals_;
  std::chrono::nanoseconds limit_{std::chrono::seconds(120)};
  std::vector<ws::FrameHead> heads_;
  std::vector<Bytes> parts_;
};

// How the loop ended, for the ending steps.
struct Ending {
  std::optional<std::string> reason;
  // A close frame already went out (a close item or the silence close).
  bool close_sent = false;
  // The client's own close frame, to be echoed.
  bool client_closed = false;
  std::optional<std::uint16_t> client_code;
};

class SessionLoop {
 public:
  SessionLoop(std::shared_ptr<ServerState> state, std::shared_ptr<const ConnectionHandlers> handlers, Stream& stream,
              PeerAddress client, WatchFlag::Watcher shutdown, SessionTimings timings)
      : state_(std::move(state)),
        handlers_(std::move(handlers)),
        stream_(stream),
        client_(std::move(client)),
        shutdown_(std::move(shutdown)),
        signals_(std::make_shared<Signals>(stream.executor(), stream, timings.tick)),
        writer_(stream, *signals_),
        idle_(state_->clock(), timings.idle) {}
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;
  // The stream goes with the loop: no tick may reach it after.
  ~SessionLoop() { signals_->stop(); }

  // The whole session; the loop lives in this coroutine's own frame, one frame fewer per connection.
  static asio::awaitable<void> serve(std::shared_ptr<ServerState> state,
                                     std::shared_ptr<const ConnectionHandlers> handlers, Stream& stream,
                                     PeerAddress client, std::string host, WatchFlag::Watcher shutdown,
                                     SessionTimings timings) {
    SessionLoop self(std::move(state), std::move(handlers), stream, std::move(client), std::move(shutdown), timings);
    std::weak_ptr<Signals> weak = self.signals_;
    auto ring = [weak] {
      if (auto signals = weak.lock()) {
        signals->ring();
      }
    };
    const std::uint64_t id = self.state_->sessions().take_id();
    self.session_ = std::make_shared<Session>(id, self.client_, self.state_->clock(), ring);
    auto [stream_queue, chunks] = StreamQueue::with_limit(StreamQueue::kDefaultLimit, ring);
    self.session_->set_stream_queue(stream_queue);
    stream_queue.reset();
    if (!host.empty()) {
      self.session_->with([&](SessionState& s) { s.host = std::move(host); });
    }
    self.state_->add_session(self.session_);
    log::debug(kTarget, "client connected", {{"session", id}, {"peer", peer_text(self.client_)}});
    WatchFlag::Subscription on_shutdown = self.shutdown_.subscribe(ring);

    Ending ending;
    try {
      ending = co_await self.loop(chunks);
    } catch (const std::exception& e) {
      // A bug of ours, not the client's: the ending steps must still run.
      log::error(kTarget, "session loop failed", {{"session", id}, {"error", e.what()}});
    }
    co_await self.finish(ending);
    log::debug(
        kTarget, "client disconnected",
        {{"session", id}, {"peer", peer_text(self.client_)}, {"reason", ending.reason.value_or("client closed")}});
  }

 private:
  bool authenticated() const { return session_->phase() == Phase::Authenticated; }

  void update_write_limit() { writer_.set_limit(idle_.limit(authenticated())); }

  asio::awaitable<Ending> loop(StreamQueue::Receiver& chunks) {
    ws::Reader reader(ws::Limits{.max_kept = kMaxUnauthenticatedMessage + 1});
    std::vector<Outgoing> items;
    Ending ending;
    Signals::watch_stream(signals_);
    Signals::start_ticking(signals_);
    // Sources in priority order; each pass takes the first that is ready, then looks again from the top.
    while (true) {
      signals_->clear();
      // Beyond its phase's limit a message is refused anyway: keeping more would only let connections
      // that never authenticated hold memory.
      reader.set_max_kept(intake_limit(authenticated()) + 1);
      if (shutdown_.value()) {
        ending.reason = "server shutting down";
        co_return ending;
      }

      session_->take_outgoing(items);
      if (!items.empty()) {
        update_write_limit();
        auto drained = co_await writer_.items(items);
        if (drained.close_reason) {
          ending.reason = std::move(drained.close_reason);
          ending.close_sent = true;
          co_return ending;
        }
        if (!drained.written) {
          co_return ending;
        }
        continue;
      }

      auto message = reader.next();
      if (!message) {
        log::debug(kTarget, "websocket error", {{"session", session_->id()}, {"error", message.error().message()}});
        co_return ending;
      }
      if (*message) {
        if (!co_await take_message(**message, ending)) {
          co_return ending;
        }
        continue;
      }

      if (auto chunk = chunks.pop()) {
        update_write_limit();
        if (!co_await writer_.message(ws::Opcode::binary, **chunk)) {
          co_return ending;
        }
        continue;
      }

      if (signals_->take_tick()) {
        if (!co_await keep_alive(ending)) {
          co_return ending;
        }
        continue;
      }

      if (auto readable = signals_->take_readable()) {
        if (!*readable) {
          log::debug(kTarget, "websocket error", {{"session", session_->id()}, {"error", "the wait for data failed"}});
          co_return ending;
        }
        if (!co_await read_into(reader)) {
          co_return ending;
        }
        Signals::watch_stream(signals_);
        continue;
      }

      (void)co_await signals_->wait();
    }
  }

  // False when the stream ended or failed.
  asio::awaitable<bool> read_into(ws::Reader& reader) {
    auto chunk = lend_read_chunk();
    // Readable says bytes are there, but a TLS record may still be arriving: the read gets the silence
    // limit as its deadline.
    signals_->begin_io(idle_.limit(authenticated()));
    auto read = co_await stream_.read_some(*chunk);
    signals_->end_io();
    bool more = false;
    if (!read) {
      log::debug(kTarget, "websocket error", {{"session", session_->id()}, {"error", read.error().message()}});
    } else if (*read > 0) {
      reader.feed(Bytes(chunk->data(), *read));
      more = true;
    }
    return_read_chunk(std::move(chunk));
    co_return more;
  }

  // False when the session ends.
  asio::awaitable<bool> take_message(const ws::Message& message, Ending& ending) {
    idle_.saw_traffic();
    switch (message.kind) {
      case ws::Message::Kind::text:
        log::trace(kTarget, "text frame where binary was expected", {{"session", session_->id()}});
        [[fallthrough]];
      case ws::Message::Kind::binary:
        co_await handlers_->message(*state_, session_, message.payload, message.length);
        co_return true;
      case ws::Message::Kind::ping:
        update_write_limit();
        co_return co_await writer_.message(ws::Opcode::pong, message.payload);
      case ws::Message::Kind::pong:
        co_return true;
      case ws::Message::Kind::close:
        ending.client_closed = true;
        ending.client_code = message.close_code;
        co_return false;
    }
    co_return true;
  }

  // Writes a normal close; the session ends.
  asio::awaitable<void> close_normally(std::string_view why, std::string reason, Ending& ending) {
    log::debug(kTarget, why, {{"session", session_->id()}, {"reason", reason}});
    update_write_limit();
    (void)co_await writer_.message(ws::Opcode::close, ws::close_payload(1000, reason));
    ending.reason = std::move(reason);
    ending.close_sent = true;
  }

  // False when the session ends.
  asio::awaitable<bool> keep_alive(Ending& ending) {
    const bool is_authenticated = authenticated();
    switch (idle_.check(state_->clock().now(), is_authenticated)) {
      case IdleAction::Close:
        co_await close_normally("closing a silent connection", idle_.close_reason(is_authenticated), ending);
        co_return false;
      case IdleAction::Unauthenticated:
        co_await close_normally("closing a connection that did not authenticate", idle_.unauthenticated_reason(),
                                ending);
        co_return false;
      case IdleAction::Ping:
        update_write_limit();
        co_return co_await writer_.message(ws::Opcode::ping, {});
      case IdleAction::Nothing:
        break;
    }
    co_return true;
  }

  asio::awaitable<void> finish(const Ending& ending) {
    // Whether this was the user's last session is decided as the session leaves the table, so two of its
    // sessions ending at once cannot both think the other remains; others are told there.
    (void)co_await state_->remove_session_taken(session_->id());
    // Run for a session a kick already took out of the table too: its user may have left with it.
    if (const auto user = session_->user_id(); user && handlers_->departed) {
      co_await handlers_->departed(*state_, *user);
    }
    session_->end();
    if (!ending.close_sent) {
      // The client's close is echoed with its status; every other ending closes without one.
      const auto payload = ws::close_payload(ending.client_closed ? ending.client_code : std::nullopt, {});
      update_write_limit();
      (void)co_await writer_.message(ws::Opcode::close, payload);
    }
    co_await stream_.shutdown();
    signals_->stop();
  }

  std::shared_ptr<ServerState> state_;
  std::shared_ptr<const ConnectionHandlers> handlers_;
  Stream& stream_;
  PeerAddress client_;
  WatchFlag::Watcher shutdown_;
  std::shared_ptr<Signals> signals_;
  Writer writer_;
  IdleWatch idle_;
  std::shared_ptr<Session> session_;
};

}  // namespace

IdleWatch::IdleWatch(const Clock& clock, IdleDurations durations)
    : clock_(clock),
      durations_(durations),
      started_(clock.now()),
      last_traffic_(started_),
      last_ping_(started_) {}

void IdleWatch::saw_traffic() { last_traffic_ = clock_.now(); }

std::chrono::nanoseconds IdleWatch::limit(bool authenticated) const {
  return authenticated ? durations_.limit_authenticated : durations_.limit_unauthenticated;
}

IdleAction IdleWatch::check(MonoTime now, bool authenticated) {
  // Silence first: a client that never spoke is closed for that, as it always was.
  if (now - last_traffic_ >= limit(authenticated)) {
    return IdleAction::Close;
  }
  if (!authenticated && now - started_ >= durations_.authenticate_within) {
    return IdleAction::Unauthenticated;
  }
  if (now - last_ping_ >= durations_.ping_interval) {
    last_ping_ = now;
    return IdleAction::Ping;
  }
  return IdleAction::Nothing;
}

namespace {

std::string whole_seconds(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::string IdleWatch::close_reason(bool authenticated) const {
  return "no traffic for " + whole_seconds(limit(authenticated)) + " seconds";
}

std::string IdleWatch::unauthenticated_reason() const {
  return "not authenticated within " + whole_seconds(durations_.authenticate_within) + " seconds";
}

asio::awaitable<void> run_session(std::shared_ptr<ServerState> state,
                                  std::shared_ptr<const ConnectionHandlers> handlers, Stream& stream,
                                  PeerAddress client, std::string host, WatchFlag::Watcher shutdown,
                                  SessionTimings timings) {
  // One coroutine does all the session's I/O, so it needs no strand: other threads only leave marks and
  // ring its signals.
  return SessionLoop::serve(std::move(state), std::move(handlers), stream, std::move(client), std::move(host),
                            std::move(shutdown), timings);
}

}  // namespace harbek::server::http
