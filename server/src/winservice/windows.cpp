/*
 * Connects the server to the Windows service control manager through the Win32 API. The dispatcher
 * calls plain functions, so the service body, control handler and status handle live in one
 * process-wide slot guarded by a mutex. dispatch() stores the body and blocks in the dispatcher,
 * which starts ffi_service_main on another thread; that runs the stored body. The body must
 * register its handler before it sets a status, because registering yields the handle that
 * set_status() uses.
 */
#ifdef _WIN32

#include <windows.h>

#include <mutex>
#include <string>

#include "winservice/manager.h"

namespace harbek::server::winservice {

// The service main in the form the dispatcher starts it; the start arguments are not used.
void WINAPI ffi_service_main(DWORD argc, LPWSTR* argv);

namespace {

std::wstring widen(std::string_view text) {
  // MultiByteToWideChar treats a zero length as an error, so empty text is answered before the
  // call.
  if (text.empty()) {
    return {};
  }
  // The first call only measures. With an explicit byte count no terminator is written, so
  // `length` is exactly the size of the string.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

std::string system_message(DWORD code) {
  char* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, hence
  // the cast; LocalFree must release it.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
  std::string text = length > 0 && buffer != nullptr ? std::string(buffer, length) : std::string();
  if (buffer != nullptr) {
    LocalFree(buffer);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) {
    text = "system error";
  }
  return text + " (os error " + std::to_string(code) + ")";
}

// Call this straight after the failed API call, since another call may overwrite the thread's
// error code.
tl::unexpected<Error> last_error() { return fail(system_message(GetLastError())); }

// The dispatcher calls plain functions without a context, so the one service of this process is kept here.
struct ServiceSlot {
  std::mutex lock;
  std::function<void()> service_main;
  ControlHandler handler;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
};

ServiceSlot& slot() {
  static ServiceSlot s;
  return s;
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  const auto* handler = static_cast<const ControlHandler*>(context);
  return handler != nullptr && *handler ? (*handler)(control) : kErrorCallNotImplemented;
}

class WindowsManager final : public ServiceManager {
 public:
  Result<void> dispatch(std::string_view service_name, std::function<void()> service_main) override {
    {
      // The lock is released before the dispatcher blocks; held any longer, it would leave
      // ffi_service_main waiting for it forever.
      std::lock_guard guard(slot().lock);
      slot().service_main = std::move(service_main);
    }
    std::wstring name = widen(service_name);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ffi_service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
      return last_error();
    }
    return {};
  }

  Result<void> register_handler(std::string_view service_name, ControlHandler handler) override {
    std::lock_guard guard(slot().lock);
    // Kept for the life of the process: the dispatcher may call the handler until the process ends.
    slot().handler = std::move(handler);
    const std::wstring name = widen(service_name);
    // The slot is static, so the handler's address passed as context stays valid for later control
    // calls.
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(name.c_str(), &control_handler, &slot().handler);
    if (handle == nullptr) {
      return last_error();
    }
    slot().status_handle = handle;
    return {};
  }

  Result<void> set_status(const ServiceStatus& status) override {
    SERVICE_STATUS record{};
    record.dwServiceType = status.service_type;
    record.dwCurrentState = status.current_state;
    record.dwControlsAccepted = status.controls_accepted;
    record.dwWin32ExitCode = status.win32_exit_code;
    record.dwServiceSpecificExitCode = status.service_specific_exit_code;
    record.dwCheckPoint = status.check_point;
    record.dwWaitHint = status.wait_hint_ms;
    SERVICE_STATUS_HANDLE handle = nullptr;
    {
      std::lock_guard guard(slot().lock);
      handle = slot().status_handle;
    }
    if (!SetServiceStatus(handle, &record)) {
      return last_error();
    }
    return {};
  }
};

}  // namespace

void WINAPI ffi_service_main(DWORD, LPWSTR*) {
  std::function<void()> service_main;
  {
    // The body is copied and run outside the lock, because registering a handler or setting a
    // status from it takes the same non-recursive mutex.
    std::lock_guard guard(slot().lock);
    service_main = slot().service_main;
  }
  if (service_main) {
    service_main();
  }
}

ServiceManager& platform_manager() {
  static WindowsManager manager;
  return manager;
}

}  // namespace harbek::server::winservice

#endif
