#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "error.h"

// What the service logic needs of the Windows service control manager, so it runs against a fake in tests and
// refuses plainly where there is no such manager.
namespace harbek::server::winservice {

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;

inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;

inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;

// The fields of one status report, as SERVICE_STATUS carries them.
struct ServiceStatus {
  std::uint32_t current_state = 0;
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = kNoError;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint_ms = 0;

  bool operator==(const ServiceStatus&) const = default;
};

// Answers one control code; called on the dispatcher's thread, so it must not block.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Connects the process to the manager and runs `service_main` on a thread of the manager's; returns once
  // the service has stopped. Fails at once when the manager did not start this process.
  virtual Result<void> dispatch(std::string_view service_name, std::function<void()> service_main) = 0;
  // Registers the control handler of the running service; its status reports go through the same registration.
  virtual Result<void> register_handler(std::string_view service_name, ControlHandler handler) = 0;
  virtual Result<void> set_status(const ServiceStatus& status) = 0;
};

// The process's manager: the Windows one under Windows, elsewhere one that refuses every call.
ServiceManager& platform_manager();

}  // namespace harbek::server::winservice
