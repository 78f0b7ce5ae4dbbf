/*
 * Drives run_service and service_main_inner against a FakeServiceManager, which stands in for the
 * service dispatcher, and checks the sequence of statuses reported, the log records and the
 * returned result. Each run gets its own StartUp slot, because a slot takes one configuration and
 * refuses a second. The server is either a WaitingServer, which returns only once a stop control
 * reaches its StopReceiver, or a function that fails at once. The stop signal itself is tested
 * first, on its own, with real threads.
 */
#include "winservice/service.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "fake_service_manager.h"
#include "log.h"

namespace harbek::server::winservice {
namespace {

using testing_support::FakeServiceManager;

// The expected statuses in the order a run reports them. The pending ones carry a checkpoint and a
// wait hint, 1 with 20000 ms and 2 with 10000 ms; the others leave both at 0.
const ServiceStatus kStarting{kStateStartPending, 0x10, 0, 0, 0, 1, 20000};
const ServiceStatus kRunning{kStateRunning, 0x10, 0x5, 0, 0, 0, 0};
const ServiceStatus kStopping{kStateStopPending, 0x10, 0, 0, 0, 2, 10000};
const ServiceStatus kStoppedClean{kStateStopped, 0x10, 0, 0, 0, 0, 0};
// On Windows exit code 1066 says that the real error is in the service-specific code, which is 1
// here.
const ServiceStatus kStoppedFailed{kStateStopped, 0x10, 0, 1066, 1, 0, 0};

// Spells the statuses out for failure messages, so a mismatch shows which status differs and in
// what.
std::string describe(const std::vector<ServiceStatus>& statuses) {
  std::string out;
  for (const auto& s : statuses) {
    out += "{state " + std::to_string(s.current_state) + ", accepts " + std::to_string(s.controls_accepted) +
           ", exit " + std::to_string(s.win32_exit_code) + "/" + std::to_string(s.service_specific_exit_code) +
           ", checkpoint " + std::to_string(s.check_point) + ", hint " + std::to_string(s.wait_hint_ms) + "} ";
  }
  return out;
}

// A server that runs until it is told to stop, and says whether it was.
struct WaitingServer {
  // Shared, because serve() hands a copy of the pointer to a function that may outlive the call
  // and run on another thread, while the test keeps reading the same flag.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  ServeWithStop serve() const {
    return [stopped = stopped](Config, std::filesystem::path, StopReceiver stop) -> Result<void> {
      // Blocks until the stop is sent, so the flag can become true only after a stop.
      stop.wait();
      *stopped = true;
      return {};
    };
  }
};

// The server frees its runtime once the stop's wake-up has let it finish, which can be before the stopping
// thread has left the wake-up: the server settles first.
TEST(StopSignal, SettleWaitsForTheStopCallbacksStillRunning) {
  auto [sender, receiver] = stop_signal();
  // The flags are atomic because three threads meet here: the callback runs on the stopping
  // thread, settle on the settling one, and the test reads both.
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  receiver.on_stop([&] {
    inside = true;
    while (!release) {
      std::this_thread::yield();
    }
    returned = true;
  });
  std::thread stopping([&sender = sender] { sender.send(); });
  // Waits for the callback to be running before settle is called; otherwise settle could find
  // nothing to wait for and return early for a good reason.
  while (!inside) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(receiver.stopped()) << "the order is visible while its callbacks run";
  std::atomic<bool> settled{false};
  std::thread settling([&receiver = receiver, &settled] {
    receiver.settle();
    settled = true;
  });
  // Not a measure: long enough that a settle that did not wait would have returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // An EXPECT and not an ASSERT: an early return would destroy threads that can still be joined,
  // which ends the process.
  EXPECT_FALSE(settled) << "settled while a callback was still running";
  // Must come before the joins, since both threads wait, directly or through settle, for the
  // callback to leave its loop.
  release = true;
  settling.join();
  stopping.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(settled);
  receiver.settle();  // nothing running: returns at once
}

TEST(WindowsService, StopAndShutdownControlsStopTheServerCleanly) {
  for (const std::uint32_t control : {kControlStop, kControlShutdown}) {
    log::Capture capture;
    FakeServiceManager manager;
    StartUp slot;
    WaitingServer server;
    Result<void> result;
    // run_service returns only when the service has ended, so it needs its own thread while the
    // test plays the service manager.
    std::thread entry([&] { result = run_service(Config::defaults(), "harbek.toml", manager, server.serve(), slot); });
    // Controls are sent only after the running report, so they meet a service that is up and the
    // status list has settled at two entries.
    ASSERT_TRUE(manager.wait_for_state(kStateRunning));
    EXPECT_EQ(manager.control(kControlInterrogate), kNoError);
    EXPECT_EQ(manager.control(2), kErrorCallNotImplemented) << "pause";
    EXPECT_EQ(manager.control(3), kErrorCallNotImplemented) << "continue";
    EXPECT_EQ(manager.control(0x40), kErrorCallNotImplemented) << "preshutdown";
    // Neither the interrogation nor the three refused controls may add a status or stop the
    // server.
    EXPECT_EQ(manager.statuses(), (std::vector<ServiceStatus>{kStarting, kRunning})) << describe(manager.statuses());
    EXPECT_FALSE(*server.stopped);
    EXPECT_EQ(manager.control(control), kNoError);
    // The entry thread writes result without a lock, so it may be read only after this join.
    entry.join();
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_TRUE(*server.stopped);
    EXPECT_EQ(manager.dispatched_name(), "Harbek");
    EXPECT_EQ(manager.statuses(), (std::vector<ServiceStatus>{kStarting, kRunning, kStopping, kStoppedClean}))
        << "control " << control << ": " << describe(manager.statuses());
    EXPECT_EQ(capture.count("the service controller asked the server to stop"), 1u);
    EXPECT_EQ(capture.count("the service stopped with an error"), 0u);
  }
}

// Uses servers that end by themselves, one by returning an error and one by throwing. Both must
// lead through the stopping status to a failed stop, though no control was sent.
TEST(WindowsService, AServerFailureOrPanicStopsTheServiceWithExitCodeOne) {
  struct Case {
    const char* what;
    ServeWithStop serve;
    std::string error;
  };
  const Case cases[] = {
      {"failure",
       [](Config, std::filesystem::path, StopReceiver) -> Result<void> {
         return tl::unexpected(Error("Address already in use").context("binding the control port"));
       },
       "binding the control port"},
      {"panic", [](Config, std::filesystem::path, StopReceiver) -> Result<void> { throw std::runtime_error("boom"); },
       "the server thread panicked"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    FakeServiceManager manager;
    StartUp slot;
    // Called on the test's own thread: these servers return at once, so nothing has to send a
    // stop.
    auto result = run_service(Config::defaults(), "harbek.toml", manager, c.serve, slot);
    // The server's failure does not show in the result; it is carried by the stopped status and by
    // the log.
    ASSERT_TRUE(result) << "the dispatcher returned normally";
    EXPECT_EQ(manager.statuses(), (std::vector<ServiceStatus>{kStarting, kRunning, kStopping, kStoppedFailed}))
        << c.what << ": " << describe(manager.statuses());
    const auto records = capture.records();
    // Keeps only error records, each flattened to "message: error field", so that one comparison
    // checks count, order and text.
    std::vector<std::string> errors;
    for (const auto& r : records) {
      if (r.level == log::Level::error) {
        EXPECT_EQ(r.target, "harbek_server::winservice");
        errors.push_back(r.message + ": " + r.field("error").value_or("(none)"));
      }
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"the server stopped with an error: " + c.error,
                                                "the service stopped with an error: " + c.error}))
        << c.what;
  }
}

// Breaks the start at three points: registering the handler, reporting the running state and
// reading the configuration.
TEST(WindowsService, FailuresBeforeTheServerRunsEndWithoutAStoppedReport) {
  {
    FakeServiceManager manager;
    manager.fail_register = true;
    StartUp slot;
    WaitingServer server;
    log::Capture capture;
    // A WaitingServer returns only on a stop and none is sent, so a run that left it serving would
    // hang here instead of returning.
    ASSERT_TRUE(run_service(Config::defaults(), "harbek.toml", manager, server.serve(), slot));
    EXPECT_TRUE(manager.statuses().empty());
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "the service stopped with an error");
    EXPECT_EQ(records[0].field("error"), "registering the service control handler");
  }
  {
    FakeServiceManager manager;
    manager.fail_status_state = kStateRunning;
    StartUp slot;
    WaitingServer server;
    log::Capture capture;
    ASSERT_TRUE(run_service(Config::defaults(), "harbek.toml", manager, server.serve(), slot));
    // The running status is in the list although its report failed: the fake notes the attempt
    // too.
    EXPECT_EQ(manager.statuses(), (std::vector<ServiceStatus>{kStarting, kRunning}));
    EXPECT_EQ(capture.records().at(0).field("error"), "reporting SERVICE_RUNNING");
  }
  {
    FakeServiceManager manager;
    StartUp empty;
    WaitingServer server;
    // Goes past run_service, which would have filled the slot, to reach the entry point with an
    // empty one.
    auto inner = service_main_inner(manager, empty, server.serve());
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().message(), "the service entry point was reached without any configuration");
  }
}

TEST(WindowsService, TheEntryPointRunsOnceAndNeedsTheManager) {
  FakeServiceManager manager;
  manager.fail_dispatch = true;
  StartUp slot;
  WaitingServer server;
  auto refused = run_service(Config::defaults(), "first.toml", manager, server.serve(), slot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "StartServiceCtrlDispatcherW refused this process (The service process could not connect to the service "
            "controller); run --service only when the Service Control Manager started it");
  // The slot was filled by the first call and stays filled though the dispatcher refused it, so
  // this call fails before it reaches the dispatcher; the dispatch count stays 1.
  auto twice = run_service(Config::defaults(), "second.toml", manager, server.serve(), slot);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "the service entry point was called twice");
  EXPECT_EQ(manager.dispatches(), 1u);
  EXPECT_EQ(slot.copy()->second, "first.toml") << "the first configuration stays";

  // This platform has no service manager: the process's entry refuses at once.
  auto here = run_service(Config::defaults(), "harbek.toml", server.serve());
  ASSERT_FALSE(here);
  // rfind with position 0 tests for a prefix; the reason inside the parentheses is left open.
  EXPECT_EQ(here.error().message().rfind("StartServiceCtrlDispatcherW refused this process (", 0), 0u)
      << here.error().message();
  EXPECT_EQ(run_service(Config::defaults(), "harbek.toml", server.serve()).error().message(),
            "the service entry point was called twice");
}

}  // namespace
}  // namespace harbek::server::winservice
