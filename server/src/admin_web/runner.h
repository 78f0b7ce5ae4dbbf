#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

// Runs the operator's provisioning command once: the request on its standard input, both outputs kept
// with a bounded memory, and every way a run can end turned into a finished run or one sentence.
namespace harbek::server::admin_web {

inline constexpr std::size_t kOutputTail = 32768;
inline constexpr std::size_t kDrainChunk = 65536;

// A run that reached the command's exit.
struct Ran {
  // The last bytes of standard output, unchanged.
  std::string stdout_tail;
  // The standard-error tail, or the standard-output tail when standard error holds only white space.
  std::string log;
  // A command ended by a signal reads 128 plus the signal, as a shell shows it.
  std::int32_t code = 0;
  bool success = false;
};

// A run that was never started or did not reach a normal exit.
struct RunFailure {
  std::string message;
  std::string log;
};

using RunOutcome = tl::expected<Ran, RunFailure>;

class CommandRunner {
 public:
  static constexpr std::chrono::milliseconds kLimit{900'000};
  // How long the outputs may stay open once the command exited: a process it left behind may hold them.
  static constexpr std::chrono::milliseconds kGrace{5'000};

  CommandRunner() = default;
  CommandRunner(std::chrono::milliseconds limit, std::chrono::milliseconds grace) : limit_(limit), grace_(grace) {}

  // `command` is already trimmed; it reaches `sh -c` as one argument.
  boost::asio::awaitable<RunOutcome> run_stdout(std::string command, std::string request) const;

  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_ = kLimit;
  std::chrono::milliseconds grace_ = kGrace;
};

// The last at most `max` bytes of `bytes` as text, invalid UTF-8 shown as U+FFFD, from a character's start.
std::string tail_of(std::string_view bytes, std::size_t max);
// Appends `chunk` to a tail that holds at least the last `kOutputTail` bytes and at most twice that: it is
// trimmed once per bound's worth of small chunks, not on every chunk.
void gather_tail(std::string& tail, std::string_view chunk);
// The last `kOutputTail` bytes of a gathered tail.
std::string_view kept_tail(std::string_view tail);
// Appends `chunk` and keeps the last `kOutputTail` bytes.
void keep_tail(std::string& tail, std::string_view chunk);

// Why a run whose exit was not a success failed: a creation's own report, else its exit code.
std::string failure_sentence(const Ran& ran);
// The same for a restart or destroy of container `ctid`.
std::string failure_sentence(const Ran& ran, std::uint32_t ctid);

}  // namespace harbek::server::admin_web
