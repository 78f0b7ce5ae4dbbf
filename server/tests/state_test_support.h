#pragma once

// A real `ServerState` over a migrated store in a temporary folder, socketless sessions whose queues a
// test drains and decodes, and a monotonic clock moved by hand.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/identity.h"
#include "session/clock.h"
#include "session/session.h"
#include "state/abuse.h"
#include "state/media_state.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/database.h"
#include "store/erasure.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/users.h"
#include "store_test_support.h"
#include "sync.h"
#include "temp_dir.h"

namespace harbek::server::testing_support {

// Starts at an arbitrary point and moves only when told; safe to read from any thread.
class FakeClock final : public Clock {
 public:
  MonoTime now() const override { return MonoTime(std::chrono::nanoseconds(ns_.load())); }
  void advance(std::chrono::nanoseconds by) { ns_.fetch_add(by.count()); }

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

// Runs an awaitable to completion on a private io_context and answers its result.
template <class T>
T run_awaitable(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result.emplace(std::move(value));
  });
  io.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*result);
}

// Runs `step` until it waits on its `calls`th store call, then `rival` to its end, then the rest of `step`:
// the rival lands after the step has read the store that many times and before the step acts on what it read.
// The store's one thread is held while the step queues each call, so the step cannot go on before the rival
// has run. With `calls` 0 the rival runs first: the step then acts on what its session holds, judged before
// the rival, against a store the rival has changed.
inline Result<void> run_with_rival_after_first_store_call(ServerState& state, boost::asio::awaitable<Result<void>> step,
                                                          const std::function<void()>& rival, std::size_t calls = 1) {
  if (calls == 0) {
    rival();
    return run_awaitable(std::move(step));
  }
  // Holds the store's thread once it reaches the hold's call, until `end`.
  struct Hold {
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder;
    explicit Hold(ServerState& state) {
      holder = std::thread([this, &state] {
        run_awaitable(state.db().run([this](Store&) {
          held.set_value();
          release.get_future().wait();
          return true;
        }));
      });
    }
    // Every call queued before the hold's has been answered.
    void wait_held() { held.get_future().wait(); }
    void end() {
      release.set_value();
      holder.join();
    }
  };
  auto hold = std::make_unique<Hold>(state);
  hold->wait_held();
  boost::asio::io_context io;
  std::optional<Result<void>> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(step), [&](std::exception_ptr e, Result<void> value) {
    failure = e;
    result.emplace(std::move(value));
  });
  io.poll();
  for (std::size_t answered = 1; answered < calls; ++answered) {
    // The next hold queues behind the step's call: once held, that call is answered and the step may queue
    // its next one behind the hold.
    auto next = std::make_unique<Hold>(state);
    hold->end();
    hold = std::move(next);
    hold->wait_held();
    io.restart();
    io.poll();
  }
  hold->end();
  rival();
  io.restart();
  io.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (!result) {
    return fail("the step never finished");
  }
  return std::move(*result);
}

// What the panel's erasure of `user` does in its store step, and with a newcomer's keys a registration
// right after it in the same step: the newcomer takes the id when `user` was the last registered. The id
// the newcomer got, 0 without one.
std::uint32_t erase_user_then_register(
    ServerState& state, std::uint32_t user,
    const std::optional<std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>>>& newcomer =
        std::nullopt);

// Everything queued to a session, decoded; the close (if any) reported apart.
struct Drained {
  std::vector<core::Frame> frames;
  std::vector<std::vector<std::uint8_t>> media;
  std::optional<std::pair<std::uint16_t, std::string>> close;
};

inline Drained drain(Session& session) {
  Drained out;
  for (auto& item : session.take_outgoing()) {
    switch (item.kind) {
      case Outgoing::Kind::Frame: {
        auto frame = core::Frame::decode(*item.bytes);
        EXPECT_TRUE(frame) << "a queued frame does not decode: " << (frame ? "" : frame.error().to_string());
        if (frame) {
          out.frames.push_back(std::move(*frame));
        }
        break;
      }
      case Outgoing::Kind::Media:
        out.media.push_back(*item.bytes);
        break;
      case Outgoing::Kind::Close:
        out.close = std::make_pair(item.close_code, item.close_reason);
        break;
    }
  }
  return out;
}

// The frames of one type among those drained.
template <class T>
std::vector<T> frames_of(const Drained& drained) {
  std::vector<T> out;
  for (const auto& f : drained.frames) {
    if (const T* v = f.get<T>()) {
      out.push_back(*v);
    }
  }
  return out;
}

struct SessionSetup {
  std::optional<std::uint32_t> user;
  Phase phase = Phase::Authenticated;
  std::uint64_t role = 2;
  bool understands_categories = true;
  std::uint16_t voice_channel = 0;
  // Passed the admin password proof.
  bool admin = false;
};

// A server state over a fresh store, with a fake clock; sessions are made and registered without sockets.
class StateHarness {
 public:
  // `messages_per_channel` is the store's history cap (0: nothing is kept).
  explicit StateHarness(Config config = Config::defaults(), std::uint64_t messages_per_channel = 5000) {
    auto opened = open_fresh_store(dir_.db(), messages_per_channel);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().report());
    store_ = *opened;
    auto [state, watcher] =
        ServerState::create(std::move(config), ServerIdentity::generate(), std::nullopt, store_, clock_);
    state_ = std::move(state);
    watcher_.emplace(std::move(watcher));
  }

  ServerState& state() { return *state_; }
  const std::shared_ptr<ServerState>& shared() { return state_; }
  FakeClock& clock() { return clock_; }
  // For arranging rows before the code under test runs, and for reading them once it has ended; never
  // while a worker, a server or a task the code under test left running may still be calling the store.
  Store& store() { return *store_; }
  // Runs `body(store)` on the store's own thread, after the calls already queued there: the way into
  // the store while something else may be using it.
  template <class F>
  auto on_store_thread(F body) {
    return run_awaitable(state_->db().run(std::move(body)));
  }
  WatchFlag::Watcher& shutdown_watcher() { return *watcher_; }
  const TempDir& dir() const { return dir_; }

  // A session in the given phase, not in the table.
  std::shared_ptr<Session> make_session(const SessionSetup& setup = {}) {
    auto session = std::make_shared<Session>(state_->sessions().take_id(), PeerAddress{"127.0.0.1", 40000}, clock_);
    session->with([&](SessionState& s) {
      s.user_id = setup.user;
      s.phase = setup.phase;
      s.role = setup.role;
      s.understands_categories = setup.understands_categories;
      s.voice_channel = setup.voice_channel;
      s.admin = setup.admin;
      if (setup.user) {
        s.display_name = "user " + std::to_string(*setup.user);
      }
    });
    return session;
  }

  // A session in the table.
  std::shared_ptr<Session> connect(const SessionSetup& setup = {}) {
    auto session = make_session(setup);
    state_->add_session(session);
    return session;
  }

 private:
  TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<ServerState> state_;
  std::optional<WatchFlag::Watcher> watcher_;
};

// The ERROR frames queued to a session, as (code, text), in order; any other frame fails the test.
using SentErrors = std::vector<std::pair<std::uint64_t, std::string>>;

inline SentErrors sent_errors(Session& session) {
  SentErrors out;
  for (const auto& frame : drain(session).frames) {
    if (const auto* error = frame.get<core::Error>()) {
      out.emplace_back(error->code, error->detail.value_or(""));
    } else {
      ADD_FAILURE() << "session " << session.id() << " was sent " << frame.debug() << " where only ERROR was expected";
    }
  }
  return out;
}

// The ERROR frames among those queued to a session, as (code, text), in order; the fan-out it also heard
// is dropped.
inline SentErrors refusals_among(Session& session) {
  SentErrors out;
  for (const core::Error& e : frames_of<core::Error>(drain(session))) {
    out.emplace_back(e.code, e.detail.value_or(""));
  }
  return out;
}

// Rows arranged through the store before the code under test runs.

std::uint32_t add_user(Store& store, std::uint32_t seed);

// The first registered user is the superadmin; tests that want ordinary users register this one first.
inline std::uint32_t add_owner(StateHarness& h) { return add_user(h.store(), 9999); }

std::uint64_t add_channel(Store& store, ChannelKind kind, const std::string& name, std::uint64_t parent = 0);
std::uint64_t add_role(Store& store, const std::string& name, std::uint64_t perms);
void set_override(Store& store, std::uint64_t channel, OverrideKind kind, std::uint64_t target, std::uint64_t allow,
                  std::uint64_t deny);

// Makes every later read of the table fail, as a damaged database would.
inline void break_table(StateHarness& h, const char* table) {
  const std::string sql = std::string("PRAGMA foreign_keys = OFF; DROP TABLE ") + table;
  ASSERT_TRUE(StoreTestAccess::conn(h.store()).exec(sql)) << sql;
}

// A facet's private data held under its lock, for tests that set it up or look into it.
template <class T>
class Held {
 public:
  Held(Mutex& mutex, T& data) : lock_(mutex), data_(data) {}
  T* operator->() { return &data_; }
  T& operator*() { return data_; }

 private:
  MutexLock lock_;
  T& data_;
};

}  // namespace harbek::server::testing_support

namespace harbek::server {

// Held takes the lock before the data is touched; clang cannot see that through its constructor.
struct AbuseLimitsTestAccess {
  static testing_support::Held<FailureTracker> failures(AbuseLimits& a) HARBEK_NO_THREAD_SAFETY_ANALYSIS {
    return {a.failures_mutex_, a.failures_};
  }
  static testing_support::Held<AbuseLimits::Buckets> signup_limits(AbuseLimits& a) HARBEK_NO_THREAD_SAFETY_ANALYSIS {
    return {a.signup_limits_mutex_, a.signup_limits_};
  }
  static testing_support::Held<AbuseLimits::Buckets> lookup_limits(AbuseLimits& a) HARBEK_NO_THREAD_SAFETY_ANALYSIS {
    return {a.lookup_limits_mutex_, a.lookup_limits_};
  }
  static testing_support::Held<BoundedMap<std::uint32_t, TokenBucket>> support_limits(AbuseLimits& a)
      HARBEK_NO_THREAD_SAFETY_ANALYSIS {
    return {a.support_limits_mutex_, a.support_limits_};
  }
  static testing_support::Held<BoundedMap<std::uint32_t, std::uint64_t>> timeouts(AbuseLimits& a)
      HARBEK_NO_THREAD_SAFETY_ANALYSIS {
    return {a.timeouts_mutex_, a.timeouts_};
  }
  static std::size_t slowmode_marks(AbuseLimits& a) {
    MutexLock lock(a.slowmode_mutex_);
    return a.slowmode_sends_.size();
  }
};

struct MediaStateTestAccess {
  static testing_support::Held<std::unordered_map<std::uint16_t, EpochEntry>> epoch_cache(MediaState& m)
      HARBEK_NO_THREAD_SAFETY_ANALYSIS {
    return {m.epoch_cache_mutex_, m.epoch_cache_};
  }
};

}  // namespace harbek::server
