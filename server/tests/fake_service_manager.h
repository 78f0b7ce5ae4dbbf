#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "winservice/manager.h"

namespace harbek::server::testing_support {

// Stands in for the Windows service control manager: runs the service main on a thread of its own, records
// every status report, delivers control codes, and fails whichever call a test asks it to.
class FakeServiceManager final : public winservice::ServiceManager {
 public:
  bool fail_dispatch = false;
  bool fail_register = false;
  // Reports of this state fail (after being recorded).
  std::optional<std::uint32_t> fail_status_state;

  Result<void> dispatch(std::string_view service_name, std::function<void()> service_main) override {
    {
      std::lock_guard guard(lock_);
      dispatched_name_ = std::string(service_name);
      ++dispatches_;
    }
    if (fail_dispatch) {
      return fail("The service process could not connect to the service controller");
    }
    std::thread service(std::move(service_main));
    service.join();
    return {};
  }

  Result<void> register_handler(std::string_view service_name, winservice::ControlHandler handler) override {
    std::lock_guard guard(lock_);
    registered_name_ = std::string(service_name);
    if (fail_register) {
      return fail("The specified service does not exist as an installed service");
    }
    handler_ = std::move(handler);
    changed_.notify_all();
    return {};
  }

  Result<void> set_status(const winservice::ServiceStatus& status) override {
    std::lock_guard guard(lock_);
    statuses_.push_back(status);
    changed_.notify_all();
    if (fail_status_state == status.current_state) {
      return fail("The handle is invalid");
    }
    return {};
  }

  // Delivers a control code as the dispatcher would, once a handler is registered.
  std::optional<std::uint32_t> control(std::uint32_t code) {
    winservice::ControlHandler handler;
    {
      std::unique_lock guard(lock_);
      if (!changed_.wait_for(guard, std::chrono::seconds(10), [&] { return static_cast<bool>(handler_); })) {
        return std::nullopt;
      }
      handler = handler_;
    }
    return handler(code);
  }

  bool wait_for_state(std::uint32_t state) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] {
      for (const auto& s : statuses_) {
        if (s.current_state == state) {
          return true;
        }
      }
      return false;
    });
  }

  std::vector<winservice::ServiceStatus> statuses() const {
    std::lock_guard guard(lock_);
    return statuses_;
  }
  std::size_t dispatches() const {
    std::lock_guard guard(lock_);
    return dispatches_;
  }
  std::string dispatched_name() const {
    std::lock_guard guard(lock_);
    return dispatched_name_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<winservice::ServiceStatus> statuses_;
  winservice::ControlHandler handler_;
  std::string dispatched_name_;
  std::string registered_name_;
  std::size_t dispatches_ = 0;
};

}  // namespace harbek::server::testing_support
