#include "process/child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/spawn.h"

extern char** environ;

namespace harbek::server::process {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
constexpr auto kChildTuple = asio::as_tuple(asio::use_awaitable);

Error errno_error(std::string_view what, int number) { return Error(std::string(what) + ": " + std::strerror(number)); }

// Both ends of a pipe; each end closes with this unless it was handed on.
struct PipeFds {
  int fd[2] = {-1, -1};
  ~PipeFds() {
    for (int& f : fd) {
      if (f >= 0) {
        ::close(f);
      }
    }
  }
  int take(int end) { return std::exchange(fd[end], -1); }
};

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

// What the forked child needs, prepared before the fork: after it only async-signal-safe calls may run.
struct Launch {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // -1: standard input reads /dev/null.
  int in = -1;
  int out = -1;
  int err = -1;
  // Where the child writes its errno when it cannot exec; close-on-exec, so a successful exec closes it.
  int failed = -1;
  pid_t parent = 0;
};

// Marks every descriptor from `first` on close-on-exec.
void close_on_exec_from(int first) {
  if (::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  for (int fd = first; fd < 65536; ++fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

[[noreturn]] void exec_failed(int failed) {
  const int number = errno;
  (void)!::write(failed, &number, sizeof number);
  ::_exit(127);
}

// The forked child: a process group of its own, killed when the thread that started it ends (with the server,
// however the server ends), a clean signal state, only descriptors 0 to 2, then the program.
[[noreturn]] void become_program(const Launch& launch) {
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    exec_failed(launch.failed);
  }
  // The server went between the fork and the line above: nothing would signal this child.
  if (::getppid() != launch.parent) {
    ::_exit(127);
  }
  // Handled signals are reset by the exec; ignored and blocked ones would be inherited.
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    ::signal(s, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int in = launch.in >= 0 ? launch.in : ::open("/dev/null", O_RDONLY);
  if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(launch.out, 1) < 0 || ::dup2(launch.err, 2) < 0) {
    exec_failed(launch.failed);
  }
  // Whatever another thread opened without close-on-exec stays with the server.
  close_on_exec_from(3);
  ::execve(launch.path, launch.argv, launch.envp);
  exec_failed(launch.failed);
}

// The keeper of a child's process group: a second forked process, outside the group and the server's
// session, that reads the server's end of a pipe. A byte means the child was collected and the keeper goes;
// the end of the stream without one means the server dropped the child or died (even by SIGKILL, which no
// handler sees), and the keeper kills the whole group, the program's own children included.
// Raw system calls only: a process forked from a sanitized server must not enter the sanitizers' wrappers.
[[noreturn]] void keep_group(int guard, pid_t group) {
  ::syscall(SYS_setsid);
  if (guard != 0) {
    ::syscall(SYS_dup3, guard, 0, 0);
  }
  ::syscall(SYS_close_range, 1, ~0U, 0);
  char byte = 0;
  long n = 0;
  do {
    n = ::syscall(SYS_read, 0, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    ::syscall(SYS_kill, -group, SIGKILL);
  }
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

// `program` as execve takes it: a name without '/' looked up in PATH, as a shell would.
Result<std::string> program_path(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return program;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      return tl::unexpected(errno_error("starting " + program, ENOENT));
    }
    dirs.remove_prefix(colon + 1);
  }
}

// Reads the forked child's verdict on its exec: 0 when the program runs, else its errno.
int exec_outcome(int failed) {
  int number = 0;
  std::size_t got = 0;
  while (got < sizeof number) {
    const ssize_t n = ::read(failed, reinterpret_cast<char*>(&number) + got, sizeof number - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof number ? number : 0;
}

// Collects a process's exit on the loop once it ends, so no zombie stays behind.
void collect_later(Descriptor exit) {
  siginfo_t info{};
  const int fd = exit.native_handle();
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG) == 0 &&
      info.si_pid != 0) {
    return;
  }
  auto waiting = std::make_shared<Descriptor>(std::move(exit));
  waiting->async_wait(Descriptor::wait_read, [waiting](const boost::system::error_code&) {
    siginfo_t done{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(waiting->native_handle()), &done, WEXITED | WNOHANG);
  });
}

int open_pidfd(pid_t pid) {
  // Through the system call: glibc's header declares its wrapper without C linkage for C++.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

}  // namespace

struct Pipe::Impl {
  explicit Impl(Descriptor d) : descriptor(std::move(d)) {}
  Descriptor descriptor;
};

struct Child::Impl {
  Impl(asio::any_io_executor ex, pid_t p, int pidfd) : executor(std::move(ex)), pid(p), exit(executor, pidfd) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { release_keeper(false); }

  // Lets the group's keeper go: with `collected` it leaves the group be, else it kills it.
  void release_keeper(bool collected) {
    if (guard < 0) {
      return;
    }
    if (collected) {
      const char byte = 1;
      (void)!::write(guard, &byte, 1);
    }
    ::close(std::exchange(guard, -1));
    if (keeper) {
      collect_later(std::move(*keeper));
      keeper.reset();
    }
  }

  asio::any_io_executor executor;
  pid_t pid;
  Descriptor exit;
  bool collected = false;
  std::optional<Pipe> in;
  std::optional<Pipe> out;
  std::optional<Pipe> err;
  // The keeper's exit, and the server's end of the pipe it reads.
  std::optional<Descriptor> keeper;
  int guard = -1;
};

Pipe::Pipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipe::Pipe(Pipe&&) noexcept = default;
Pipe& Pipe::operator=(Pipe&&) noexcept = default;
Pipe::~Pipe() = default;

asio::awaitable<Result<std::size_t>> Pipe::read_some(std::span<std::uint8_t> into) {
  auto [ec, n] = co_await impl_->descriptor.async_read_some(asio::buffer(into.data(), into.size()), kChildTuple);
  if (ec == asio::error::eof) {
    co_return std::size_t{0};
  }
  if (ec) {
    co_return fail("reading from the child: " + ec.message());
  }
  co_return n;
}

asio::awaitable<Result<void>> Pipe::write(std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(impl_->descriptor, asio::buffer(bytes.data(), bytes.size()), kChildTuple);
  if (ec) {
    co_return fail("writing to the child: " + ec.message());
  }
  co_return Result<void>{};
}

void Pipe::close() {
  boost::system::error_code ignored;
  impl_->descriptor.close(ignored);
}

std::string ExitStatus::text() const {
  if (code) {
    return "exit code " + std::to_string(*code);
  }
  return "killed by signal " + std::to_string(signal.value_or(0));
}

Result<Child> Child::spawn(const asio::any_io_executor& on, const SpawnOptions& options) {
  // The handle's descriptors may outlive the caller's strand (an exit collected later).
  const asio::any_io_executor executor = unstranded(on);
  ignore_sigpipe_once();
  const std::string path = HARBEK_TRY(program_path(options.program));
  PipeFds in;
  PipeFds out;
  PipeFds err;
  PipeFds failed;
  PipeFds guard;
  if ((options.stdin_pipe && ::pipe2(in.fd, O_CLOEXEC) != 0) || ::pipe2(out.fd, O_CLOEXEC) != 0 ||
      ::pipe2(err.fd, O_CLOEXEC) != 0 || ::pipe2(failed.fd, O_CLOEXEC) != 0 || ::pipe2(guard.fd, O_CLOEXEC) != 0) {
    return tl::unexpected(errno_error("making the child's pipes", errno));
  }

  std::vector<std::string> words;
  words.reserve(options.args.size() + 1);
  words.push_back(options.program);
  words.insert(words.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  const Launch launch{path.c_str(), argv.data(), environ,      options.stdin_pipe ? in.fd[0] : -1,
                      out.fd[1],    err.fd[1],   failed.fd[1], ::getpid()};

  // fork, not posix_spawn: only a child of our own can ask to be killed when the server goes.
  const pid_t pid = ::fork();
  if (pid < 0) {
    return tl::unexpected(errno_error("starting " + options.program, errno));
  }
  if (pid == 0) {
    become_program(launch);
  }
  ::close(failed.take(1));
  if (const int number = exec_outcome(failed.fd[0]); number != 0) {
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    return tl::unexpected(errno_error("starting " + options.program, number));
  }
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    const int number = errno;
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    return tl::unexpected(errno_error("watching the child's exit", number));
  }
  auto impl = std::make_unique<Impl>(executor, pid, pidfd);

  const pid_t keeper = ::fork();
  if (keeper == 0) {
    keep_group(guard.fd[0], pid);
  }
  if (keeper > 0) {
    if (const int keeper_fd = open_pidfd(keeper); keeper_fd >= 0) {
      impl->keeper.emplace(executor, keeper_fd);
      impl->guard = guard.take(1);
    } else {
      // Without a way to collect it, the keeper is ended here and the child goes without one.
      ::kill(keeper, SIGKILL);
      int ignored = 0;
      ::waitpid(keeper, &ignored, 0);
    }
  }
  // A child without a keeper still dies with the server's thread; only its own children could stay.

  auto end = [&](PipeFds& fds, int which) {
    return Pipe(std::make_unique<Pipe::Impl>(Descriptor(executor, fds.take(which))));
  };
  if (options.stdin_pipe) {
    impl->in.emplace(end(in, 1));
  }
  impl->out.emplace(end(out, 0));
  impl->err.emplace(end(err, 0));
  return Child(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
  if (!impl_ || impl_->collected) {
    return;
  }
  ::kill(-impl_->pid, SIGKILL);
  // The keeper kills the group as well: what the child started goes with it.
  impl_->release_keeper(false);
  // The kill lands in a moment: collect the exit then, on the loop, so no zombie stays behind.
  collect_later(std::move(impl_->exit));
}

pid_t Child::pid() const { return impl_->pid; }

std::optional<Pipe> Child::take_stdin() { return std::exchange(impl_->in, std::nullopt); }
std::optional<Pipe> Child::take_stdout() { return std::exchange(impl_->out, std::nullopt); }
std::optional<Pipe> Child::take_stderr() { return std::exchange(impl_->err, std::nullopt); }

asio::awaitable<Result<ExitStatus>> Child::wait() {
  while (true) {
    if (impl_->collected) {
      co_return fail("the child's exit was already collected");
    }
    siginfo_t info{};
    const int fd = impl_->exit.native_handle();
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) {
        continue;
      }
      co_return tl::unexpected(errno_error("collecting the child's exit", errno));
    }
    if (info.si_pid != 0) {
      impl_->collected = true;
      impl_->release_keeper(true);
      co_return status_of(info);
    }
    auto [ec] = co_await impl_->exit.async_wait(Descriptor::wait_read, kChildTuple);
    if (ec) {
      co_return fail("waiting for the child's exit: " + ec.message());
    }
  }
}

bool Child::signal_group(int signal) {
  if (impl_->collected) {
    return false;
  }
  // Until it is collected the child's pid, and so its group, cannot pass to another process.
  return ::kill(-impl_->pid, signal) == 0;
}

asio::awaitable<Result<Stopped>> Child::stop(std::chrono::steady_clock::duration grace) {
  using namespace asio::experimental::awaitable_operators;
  signal_group(SIGTERM);
  asio::steady_timer timer(impl_->executor, grace);
  auto first = co_await (wait() || timer.async_wait(kChildTuple));
  if (first.index() == 0 && std::get<0>(first)) {
    co_return Stopped{*std::get<0>(first), false};
  }
  if (first.index() == 0) {
    co_return tl::unexpected(std::move(std::get<0>(first).error()));
  }
  signal_group(SIGKILL);
  auto status = co_await wait();
  HARBEK_CO_CHECK(status);
  co_return Stopped{*status, true};
}

}  // namespace harbek::server::process
