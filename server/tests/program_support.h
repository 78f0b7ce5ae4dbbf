#pragma once

// The built executable run as a child process, the way an operator runs it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log.h"

namespace harbek::server::testing_support {

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

// The text's lines, without their line breaks.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The processes under `root` that have not ended, children before their own children.
inline std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size() || stat[close + 2] == 'Z') {
      continue;
    }
    parents.emplace_back(static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(std::atol(stat.c_str() + close + 4)));
  }
  std::vector<pid_t> found{root};
  for (std::size_t at = 0; at < found.size(); ++at) {
    for (const auto& [pid, parent] : parents) {
      if (parent == found[at]) {
        found.push_back(pid);
      }
    }
  }
  found.erase(found.begin());
  return found;
}

// The built executable, started in `dir` without the log filter variable, its output captured in two files
// named after `tag` there.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::filesystem::path& dir, const std::string& tag)
      : out_path_(dir / (tag + ".out")), err_path_(dir / (tag + ".err")) {
    std::vector<std::string> argv_text{HARBEK_SERVER_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // posix_spawn, not fork: copying the page tables of a sanitized test process is slow.
    std::vector<char*> envp;
    const std::string filter_prefix = std::string(log::kFilterVariable) + "=";
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind(filter_prefix, 0) != 0) {
        envp.push_back(*e);
      }
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  Program(Program&& other) noexcept
      : out_path_(std::move(other.out_path_)),
        err_path_(std::move(other.err_path_)),
        pid_(std::exchange(other.pid_, -1)) {}
  Program& operator=(Program&&) = delete;
  // A test that gave up on its process leaves none behind.
  ~Program() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Standard output once it holds `text`; what it holds when the process ended or a minute passed first.
  std::string output_once(std::string_view text) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::string out = read_file(out_path_);
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < give_up && running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      out = read_file(out_path_);
    }
    return out;
  }

  // Not yet exited; the exit is left for `wait` to collect.
  bool running() const {
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  pid_t pid() const { return pid_; }

  void signal(int number) const {
    if (pid_ > 0) {
      ::kill(pid_, number);
    }
  }

  // Waits for the exit; a process still running after two minutes is killed (a hang guard, not a measure).
  ProcessResult wait() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (running() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (running()) {
      signal(SIGKILL);
    }
    ProcessResult r;
    int wstatus = 0;
    if (pid_ > 0 && ::waitpid(pid_, &wstatus, 0) == pid_ && WIFEXITED(wstatus)) {
      r.status = WEXITSTATUS(wstatus);
    }
    pid_ = -1;
    r.out = read_file(out_path_);
    r.err = read_file(err_path_);
    std::filesystem::remove(out_path_);
    std::filesystem::remove(err_path_);
    return r;
  }

 private:
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
};

}  // namespace harbek::server::testing_support
