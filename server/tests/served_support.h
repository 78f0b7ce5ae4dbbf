#pragma once

// One `serve` on a thread of its own, the way the command line runs a server, with what a test needs
// while it runs.

#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "server/run.h"

namespace harbek::server::testing_support {

struct Served {
  std::ostringstream out;
  std::promise<RunningServer> started;
  std::thread thread;
  std::optional<Result<void>> result;

  void begin(Config config, std::optional<winservice::StopReceiver> stop, std::function<void()> on_started = {}) {
    thread = std::thread([this, config = std::move(config), stop = std::move(stop), on_started]() mutable {
      RunOutput output{out, [this, on_started](const RunningServer& server) {
                         started.set_value(RunningServer{server.tasks, server.bound, server.state, server.panel});
                         if (on_started) {
                           on_started();
                         }
                       }};
      result = serve(std::move(config), "harbek.toml", std::move(stop), std::move(output),
                     ServerTasks::of_this_build(), 3);
    });
  }
  Result<void> end() {
    thread.join();
    return std::move(*result);
  }
};

}  // namespace harbek::server::testing_support
