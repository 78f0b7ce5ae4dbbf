/*
 * Supplies the service manager for builds outside Windows: each operation fails with the same
 * message, and the service main and control handler handed to it are dropped without being called.
 */
#ifndef _WIN32

#include "winservice/manager.h"

namespace harbek::server::winservice {

namespace {

constexpr std::string_view kNoManager = "there is no Windows Service Control Manager on this system";

class AbsentManager final : public ServiceManager {
 public:
  Result<void> dispatch(std::string_view, std::function<void()>) override { return fail(std::string(kNoManager)); }
  Result<void> register_handler(std::string_view, ControlHandler) override { return fail(std::string(kNoManager)); }
  Result<void> set_status(const ServiceStatus&) override { return fail(std::string(kNoManager)); }
};

}  // namespace

// One instance for the process, built on the first call.
ServiceManager& platform_manager() {
  static AbsentManager manager;
  return manager;
}

}  // namespace harbek::server::winservice

#endif
