#include "process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// The file actions and attributes of one spawn, released however the spawn went.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_made = false;
  bool attr_made = false;
  ~SpawnSetup() {
    if (actions_made) {
      posix_spawn_file_actions_destroy(&actions);
    }
    if (attr_made) {
      posix_spawnattr_destroy(&attr);
    }
  }
};

Result<void> spawn_check(int rc, std::string_view what) {
  if (rc != 0) {
    return tl::unexpected(errno_error(what, rc));
  }
  return {};
}

// The child starts from a clean signal state: nothing blocked, and the signals a server commonly ignores
// or handles back to their defaults, so SIGTERM stops it and a broken pipe ends it as it expects.
Result<void> prepare_attr(SpawnSetup& setup) {
  HARBEK_TRY(spawn_check(posix_spawnattr_init(&setup.attr), "preparing the spawn"));
  setup.attr_made = true;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, s);
  }
  HARBEK_TRY(spawn_check(posix_spawnattr_setsigmask(&setup.attr, &none), "preparing the spawn"));
  HARBEK_TRY(spawn_check(posix_spawnattr_setsigdefault(&setup.attr, &defaults), "preparing the spawn"));
  HARBEK_TRY(spawn_check(posix_spawnattr_setpgroup(&setup.attr, 0), "preparing the spawn"));
  const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  HARBEK_TRY(spawn_check(posix_spawnattr_setflags(&setup.attr, flags), "preparing the spawn"));
  return {};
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

  asio::any_io_executor executor;
  pid_t pid;
  Descriptor exit;
  bool collected = false;
  std::optional<Pipe> in;
  std::optional<Pipe> out;
  std::optional<Pipe> err;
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

Result<Child> Child::spawn(const asio::any_io_executor& executor, const SpawnOptions& options) {
  ignore_sigpipe_once();
  PipeFds in;
  PipeFds out;
  PipeFds err;
  if ((options.stdin_pipe && ::pipe2(in.fd, O_CLOEXEC) != 0) || ::pipe2(out.fd, O_CLOEXEC) != 0 ||
      ::pipe2(err.fd, O_CLOEXEC) != 0) {
    return tl::unexpected(errno_error("making the child's pipes", errno));
  }
  SpawnSetup setup;
  HARBEK_TRY(spawn_check(posix_spawn_file_actions_init(&setup.actions), "preparing the spawn"));
  setup.actions_made = true;
  auto* actions = &setup.actions;
  if (options.stdin_pipe) {
    HARBEK_TRY(spawn_check(posix_spawn_file_actions_adddup2(actions, in.fd[0], 0), "preparing the spawn"));
  } else {
    HARBEK_TRY(spawn_check(posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0),
                           "preparing the spawn"));
  }
  HARBEK_TRY(spawn_check(posix_spawn_file_actions_adddup2(actions, out.fd[1], 1), "preparing the spawn"));
  HARBEK_TRY(spawn_check(posix_spawn_file_actions_adddup2(actions, err.fd[1], 2), "preparing the spawn"));
  // Whatever another thread opened without close-on-exec stays with the server.
  HARBEK_TRY(spawn_check(posix_spawn_file_actions_addclosefrom_np(actions, 3), "preparing the spawn"));
  HARBEK_TRY(prepare_attr(setup));

  std::vector<std::string> words;
  words.reserve(options.args.size() + 1);
  words.push_back(options.program);
  words.insert(words.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool search = options.program.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, options.program.c_str(), actions, &setup.attr, argv.data(), environ)
                        : ::posix_spawn(&pid, options.program.c_str(), actions, &setup.attr, argv.data(), environ);
  if (rc != 0) {
    return tl::unexpected(errno_error("starting " + options.program, rc));
  }
  // Through the system call: glibc's header declares its wrapper without C linkage for C++.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int number = errno;
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    return tl::unexpected(errno_error("watching the child's exit", number));
  }
  auto impl = std::make_unique<Impl>(executor, pid, pidfd);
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
  siginfo_t info{};
  const int fd = impl_->exit.native_handle();
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG) == 0 &&
      info.si_pid != 0) {
    return;
  }
  // The kill lands in a moment: collect the exit then, on the loop, so no zombie stays behind.
  auto exit = std::make_shared<Descriptor>(std::move(impl_->exit));
  exit->async_wait(Descriptor::wait_read, [exit](const boost::system::error_code&) {
    siginfo_t done{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(exit->native_handle()), &done, WEXITED | WNOHANG);
  });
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
