#pragma once

// fake-provision as a panel's provisioning command, and the processes its runs leave behind.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace harbek::server::testing_support {

inline std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pid a command wrote into `path`; 0 when there is none.
inline pid_t read_pid(const std::filesystem::path& path) {
  try {
    return static_cast<pid_t>(std::stol(read_whole(path)));
  } catch (...) {
    return 0;
  }
}

// Ended: no such process, or a zombie that nobody reaped yet.
inline bool process_gone(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) {
    return true;
  }
  const std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Polls until the process ended, for at most `guard` (a hang guard, not a measure).
inline bool gone_within(pid_t pid, std::chrono::steady_clock::duration guard) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  while (!process_gone(pid) && std::chrono::steady_clock::now() < give_up) {
    ::waitpid(pid, nullptr, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return process_gone(pid);
}

inline void end_pid(pid_t pid) {
  if (pid > 0 && !process_gone(pid)) {
    ::kill(pid, SIGKILL);
    gone_within(pid, std::chrono::seconds(10));
  }
}

// A state directory of fake-provision whose processes all end with it.
class FakeProvision {
 public:
  FakeProvision() = default;
  FakeProvision(const FakeProvision&) = delete;
  FakeProvision& operator=(const FakeProvision&) = delete;
  ~FakeProvision() { end_all(); }

  // The command line, with `variables` ("NAME=value ...") written before the program as a shell reads them.
  std::string command(const std::string& variables = "") const {
    return variables + (variables.empty() ? "" : " ") + "'" + std::string(HARBEK_FAKE_PROVISION_EXE) + "' '" +
           state().string() + "'";
  }

  std::filesystem::path state() const { return dir_.path() / "state"; }
  std::filesystem::path container(std::uint32_t ctid) const { return state() / ("ct" + std::to_string(ctid)); }
  // The pid of the server running in container `ctid`.
  pid_t server_pid(std::uint32_t ctid) const { return read_pid(container(ctid) / "pid"); }

  // Ends every process a run started.
  void end_all() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(state() / "pids", ignored)) {
      end_pid(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
  }

 private:
  TempDir dir_;
};

}  // namespace harbek::server::testing_support
