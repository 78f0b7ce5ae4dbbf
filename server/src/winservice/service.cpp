/*
 * Runs the server as a Windows service. `run_service` stores the configuration in a start-up slot
 * and gives the manager a callback, because the service main takes no configuration from the
 * manager; that callback copies it out, registers the control handler, starts the server on its
 * own thread and reports each state. The service main then waits on a channel for a stop request
 * or the server's end, signals the stop, joins the thread and reports the final state. A separate
 * stop signal, shared by one sender and its receivers, carries the order to the server.
 */
#include "winservice/service.h"

#ifndef _WIN32
#include <pthread.h>
#endif

#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>

#include "log.h"

namespace harbek::server::winservice {

namespace fs = std::filesystem;

namespace detail {

// Shared by both ends of a stop signal; `lock` guards all the other fields. `stopped` goes from
// false to true and is not reset.
struct StopState {
  std::mutex lock;
  std::condition_variable changed;
  bool stopped = false;
  // Callbacks a `send` is still running: what they wake must outlive them.
  int running = 0;
  std::vector<std::function<void()>> callbacks;
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "harbek_server::winservice";

// The unbounded channel from the control handler to the service main. Closed when its sender is gone; a wake
// makes a waiting receiver look at the server thread early.
struct ChannelState {
  std::mutex lock;
  std::condition_variable changed;
  std::size_t messages = 0;
  bool closed = false;
  bool woken = false;
};

class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  // Runs when the last copy of the control handler is gone, as the copies share one sender. The
  // waiting receiver then learns that no request can come any more.
  ~ChannelSender() {
    std::lock_guard guard(state_->lock);
    state_->closed = true;
    state_->changed.notify_all();
  }
  void send() {
    std::lock_guard guard(state_->lock);
    ++state_->messages;
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<ChannelState> state_;
};

enum class Received { message, closed, timeout };

// Pending messages come before `closed`, so a stop sent just before the sender went away is still
// delivered. A wake is reported as `timeout`, and one that arrives before the wait is kept in
// `woken`, so it is not lost.
Received receive_for(ChannelState& state, std::chrono::milliseconds timeout) {
  std::unique_lock guard(state.lock);
  state.changed.wait_for(guard, timeout, [&] { return state.messages > 0 || state.closed || state.woken; });
  state.woken = false;
  if (state.messages > 0) {
    --state.messages;
    return Received::message;
  }
  return state.closed ? Received::closed : Received::timeout;
}

void wake(ChannelState& state) {
  std::lock_guard guard(state.lock);
  state.woken = true;
  state.changed.notify_all();
}

// What the server thread ended with.
struct Outcome {
  std::mutex lock;
  bool done = false;
  Result<void> result;

  void finish(Result<void> r) {
    std::lock_guard guard(lock);
    result = std::move(r);
    done = true;
  }
  bool finished() {
    std::lock_guard guard(lock);
    return done;
  }
};

// The pending states accept no controls and carry a check point and a wait hint in milliseconds:
// 20 seconds to start, 10 to stop.
ServiceStatus starting() { return {kStateStartPending, kServiceWin32OwnProcess, 0, kNoError, 0, 1, 20000}; }
ServiceStatus running() {
  return {kStateRunning, kServiceWin32OwnProcess, kAcceptStop | kAcceptShutdown, kNoError, 0, 0, 0};
}
ServiceStatus stopping() { return {kStateStopPending, kServiceWin32OwnProcess, 0, kNoError, 0, 2, 10000}; }
// A failure is reported as 1066, which tells the manager to read the service's own exit code, here
// 1.
ServiceStatus stopped(bool failed) {
  return {kStateStopped, kServiceWin32OwnProcess, 0, failed ? kErrorServiceSpecificError : kNoError,
          failed ? 1u : 0u, 0, 0};
}

void name_this_thread() {
#ifndef _WIN32
  // Linux allows 15 characters in a thread name; this one has 13.
  pthread_setname_np(pthread_self(), "harbek-server");
#endif
}

}  // namespace

// Dropping a sender counts as a stop, so receivers are not left waiting for one. A sender without
// state, as after a move, signals nothing.
StopSender::~StopSender() {
  if (state_) {
    send();
  }
}

void StopSender::send() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard guard(state_->lock);
    state_->stopped = true;
    state_->changed.notify_all();
    // Taken out under the lock and run after it is released, so a callback may use the receiver's
    // methods that take the same lock. A second `send` finds the list empty and runs none of them
    // again.
    callbacks.swap(state_->callbacks);
    ++state_->running;
  }
  for (auto& callback : callbacks) {
    callback();
  }
  std::lock_guard guard(state_->lock);
  --state_->running;
  state_->changed.notify_all();
}

bool StopReceiver::stopped() const {
  std::lock_guard guard(state_->lock);
  return state_->stopped;
}

void StopReceiver::wait() const {
  std::unique_lock guard(state_->lock);
  state_->changed.wait(guard, [&] { return state_->stopped; });
}

bool StopReceiver::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, timeout, [&] { return state_->stopped; });
}

// Waits for the callbacks of a `send` in progress, not for the stop itself; with none running it
// returns at once. Calling it from such a callback would wait forever, as `running` cannot reach 0
// before that callback returns.
void StopReceiver::settle() const {
  std::unique_lock guard(state_->lock);
  state_->changed.wait(guard, [&] { return state_->running == 0; });
}

void StopReceiver::on_stop(std::function<void()> callback) const {
  {
    std::lock_guard guard(state_->lock);
    // Checked and stored under one lock, so a concurrent `send` either takes the callback or has
    // already set `stopped`. In the second case the callback runs here, on the caller's thread.
    if (!state_->stopped) {
      state_->callbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

std::pair<StopSender, StopReceiver> stop_signal() {
  auto state = std::make_shared<detail::StopState>();
  return {StopSender(state), StopReceiver(state)};
}

// The first configuration stays: a later call changes nothing and returns false. `copy` does not
// empty the slot, so it remains filled for good.
bool StartUp::fill(Config config, fs::path config_path) {
  std::lock_guard guard(lock_);
  if (value_) {
    return false;
  }
  value_.emplace(std::move(config), std::move(config_path));
  return true;
}

std::optional<std::pair<Config, fs::path>> StartUp::copy() const {
  std::lock_guard guard(lock_);
  return value_;
}

StartUp& process_start_up() {
  static StartUp slot;
  return slot;
}

// An interrogation is only acknowledged; codes the service does not handle get the "not
// implemented" error.
std::uint32_t answer_control(std::uint32_t control, const std::function<void()>& stop) {
  switch (control) {
    case kControlStop:
    case kControlShutdown:
      stop();
      return kNoError;
    case kControlInterrogate:
      return kNoError;
    default:
      return kErrorCallNotImplemented;
  }
}

Result<void> service_main_inner(ServiceManager& manager, const StartUp& start_up, const ServeWithStop& serve) {
  auto start = start_up.copy();
  if (!start) {
    return fail("the service entry point was reached without any configuration");
  }
  auto channel = std::make_shared<ChannelState>();
  auto sender = std::make_shared<ChannelSender>(channel);
  ControlHandler handler = [sender](std::uint32_t control) {
    return answer_control(control, [&] { sender->send(); });
  };
  // Leaves the handler as the sole owner of the sender. A reference kept here would hold the
  // channel open after the manager had dropped the handler.
  sender.reset();
  HARBEK_TRY(manager.register_handler(kServiceName, std::move(handler)), "registering the service control handler");
  HARBEK_TRY(manager.set_status(starting()), "reporting SERVICE_START_PENDING");
  auto [stop, stop_receiver] = stop_signal();
  auto outcome = std::make_shared<Outcome>();
  std::thread server;
  try {
    server = std::thread([serve, config = std::move(start->first), path = std::move(start->second),
                          receiver = std::move(stop_receiver), outcome, channel]() mutable {
      name_this_thread();
      Result<void> result;
      // An exception leaving a thread's function would end the process, so it becomes an error
      // result instead.
      try {
        result = serve(std::move(config), std::move(path), std::move(receiver));
      } catch (...) {
        result = fail("the server thread panicked");
      }
      // The result is stored before the wake, so the woken loop finds `finished()` true and need
      // not wait another round.
      outcome->finish(std::move(result));
      wake(*channel);
    });
  } catch (const std::system_error& e) {
    return tl::unexpected(Error(e.what()).context("spawning the server thread"));
  }
  if (auto reported = manager.set_status(running()); !reported) {
    // Destroying a joinable thread would terminate the process. The detached thread shares
    // ownership of `outcome` and `channel`, so both outlive this return.
    server.detach();
    {
      // Dropping the sender orders the server to stop.
      [[maybe_unused]] StopSender gone = std::move(stop);
    }
    return tl::unexpected(std::move(reported.error()).context("reporting SERVICE_RUNNING"));
  }
  while (true) {
    // A wake ends the wait early when the server finishes by itself; the one-second limit makes
    // the loop check `finished()` regularly in any case.
    const Received got = receive_for(*channel, std::chrono::seconds(1));
    if (got == Received::message) {
      log::info(kTarget, "the service controller asked the server to stop");
      break;
    }
    if (got == Received::closed || outcome->finished()) {
      break;
    }
  }
  stop.send();
  (void)manager.set_status(stopping());
  // Once joined, the thread can no longer write the result, which is why it is read below without
  // the lock.
  server.join();
  Result<void> result = std::move(outcome->result);
  if (!result) {
    log::error(kTarget, "the server stopped with an error", {{"error", result.error().message()}});
  }
  (void)manager.set_status(stopped(!result));
  return result;
}

// The manager's callback returns nothing, so an error ends here in the log.
void service_main(ServiceManager& manager, const StartUp& start_up, const ServeWithStop& serve) {
  if (auto done = service_main_inner(manager, start_up, serve); !done) {
    log::error(kTarget, "the service stopped with an error", {{"error", done.error().message()}});
  }
}

Result<void> run_service(Config config, fs::path config_path, ServiceManager& manager, ServeWithStop serve,
                         StartUp& start_up) {
  // The slot is filled before the dispatch, since the service main reads it from another thread.
  // It stays filled when the dispatch fails, so a further call with the same slot is refused.
  if (!start_up.fill(std::move(config), std::move(config_path))) {
    return fail("the service entry point was called twice");
  }
  // `manager` and `start_up` are captured by reference and must live until the service main has
  // returned.
  auto dispatched = manager.dispatch(kServiceName, [&manager, &start_up, serve = std::move(serve)] {
    service_main(manager, start_up, serve);
  });
  if (!dispatched) {
    return fail("StartServiceCtrlDispatcherW refused this process (" + dispatched.error().message() +
                "); run --service only when the Service Control Manager started it");
  }
  return {};
}

Result<void> run_service(Config config, fs::path config_path, ServeWithStop serve) {
  return run_service(std::move(config), std::move(config_path), platform_manager(), std::move(serve),
                     process_start_up());
}

}  // namespace harbek::server::winservice
