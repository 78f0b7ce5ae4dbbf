#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "config/config.h"
#include "error.h"
#include "winservice/manager.h"

// Running the server under the Windows service control manager.
namespace harbek::server::winservice {

inline constexpr std::string_view kServiceName = "Harbek";

namespace detail {
struct StopState;
}

// The receiving end of the one-shot order to stop: it completes on the order or when the sender is gone.
class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  bool stopped() const;
  void wait() const;
  // True when the order came (or the sender went) within the time.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // `callback` runs once, on the thread that stops the receiver, or at once when it is stopped already.
  void on_stop(std::function<void()> callback) const;
  // Returns once no callback is running on the stopping thread. A callback wakes a runtime: the runtime
  // may finish and be freed while the callback is still inside it, so its owner settles before freeing it.
  void settle() const;

 private:
  std::shared_ptr<detail::StopState> state_;
};

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  StopSender(StopSender&&) = default;
  StopSender& operator=(StopSender&&) = delete;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  // Dropping the sender stops the receiver as well.
  ~StopSender();
  void send();

 private:
  std::shared_ptr<detail::StopState> state_;
};

std::pair<StopSender, StopReceiver> stop_signal();

// Builds the server's runtime and runs it until it stops on its own or `stop` completes.
using ServeWithStop = std::function<Result<void>(Config config, std::filesystem::path config_path, StopReceiver stop)>;

// Filled once with what the service main needs; never emptied.
class StartUp {
 public:
  // False when already filled; the first pair stays.
  bool fill(Config config, std::filesystem::path config_path);
  std::optional<std::pair<Config, std::filesystem::path>> copy() const;

 private:
  mutable std::mutex lock_;
  std::optional<std::pair<Config, std::filesystem::path>> value_;
};

// The process's slot.
StartUp& process_start_up();

// Blocks until the service has stopped; refused when the manager did not start this process.
Result<void> run_service(Config config, std::filesystem::path config_path, ServiceManager& manager,
                         ServeWithStop serve, StartUp& start_up);

// The process's manager and slot, serving with `serve`.
Result<void> run_service(Config config, std::filesystem::path config_path, ServeWithStop serve);

// The body the dispatcher runs: reports the service's life and stops the server when asked; logs a failure.
void service_main(ServiceManager& manager, const StartUp& start_up, const ServeWithStop& serve);
Result<void> service_main_inner(ServiceManager& manager, const StartUp& start_up, const ServeWithStop& serve);

// The answer to one control code; stop and shutdown go to `stop`.
std::uint32_t answer_control(std::uint32_t control, const std::function<void()>& stop);

}  // namespace harbek::server::winservice
