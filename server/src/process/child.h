#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.h"

// Child processes the server runs itself, awaited on the event loop: no SIGCHLD handler, no thread that
// blocks in wait. A child runs in a process group of its own, with only descriptors 0 to 2, and is killed
// with that group when its handle goes while it still runs, and when the server ends, however it ends (the
// child itself by the kernel as the thread that started it goes, its group by a small keeper process that
// sees the server's end of a pipe close).
namespace harbek::server::process {

struct SpawnOptions {
  // Run as it is named: a path with a '/' is taken as it is, without one it is looked up in PATH.
  std::string program;
  // argv[1] onward; argv[0] is `program`.
  std::vector<std::string> args;
  // A pipe to the child's standard input; without it the child reads /dev/null.
  bool stdin_pipe = false;
};

// One end of a pipe to the child, read or written on the event loop. Its owner may outlive the child.
class Pipe {
 public:
  struct Impl;
  explicit Pipe(std::unique_ptr<Impl> impl);
  Pipe(Pipe&&) noexcept;
  Pipe& operator=(Pipe&&) noexcept;
  ~Pipe();

  // At least one byte; 0 once the other end is closed.
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into);
  // Every byte.
  boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes);
  // The other end sees the end of its stream.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

struct ExitStatus {
  // One of the two: the code of a normal exit, or the signal that ended the child.
  std::optional<int> code;
  std::optional<int> signal;

  // "exit code 3" or "killed by signal 9".
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

struct Stopped {
  ExitStatus status;
  // It outlasted its grace and was killed.
  bool killed = false;
};

class Child {
 public:
  struct Impl;
  // Starts the program; its pipes and exit are served on `executor`. Also sets SIGPIPE to ignored for the
  // whole server (once), so a write to a child that went fails instead of ending the server.
  static Result<Child> spawn(const boost::asio::any_io_executor& executor, const SpawnOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // A child still running is killed with its process group.
  ~Child();

  pid_t pid() const;
  // Each once; none after that, or for standard input without `stdin_pipe`.
  std::optional<Pipe> take_stdin();
  std::optional<Pipe> take_stdout();
  std::optional<Pipe> take_stderr();

  // Waits for the exit and collects its status. Cancellable; once it succeeded the child is gone, and the
  // next call fails.
  boost::asio::awaitable<Result<ExitStatus>> wait();
  // Sends `signal` to the child's process group while the child is not collected; false otherwise.
  bool signal_group(int signal);
  // SIGTERM to the group, up to `grace` for the exit, then SIGKILL and the exit.
  boost::asio::awaitable<Result<Stopped>> stop(std::chrono::steady_clock::duration grace);

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace harbek::server::process
