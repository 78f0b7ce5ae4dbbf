/*
 * Runs one shell command from start to exit and reduces its output to bounded tails. run_stdout
 * puts the whole run on a strand of its own; there two drain coroutines collect the outputs while
 * the main one writes the request and waits for the exit. They meet in Outputs, whose counter and
 * timer tell the main coroutine when both streams have ended. The failure_sentence functions later
 * turn an unsuccessful run into text, from the report on its standard output if that names a
 * failure.
 */
#include "admin_web/runner.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "admin_web/provision.h"
#include "admin_web/response.h"
#include "config/text.h"
#include "net/deadline.h"
#include "process/child.h"
#include "runtime/spawn.h"
#include "utf8.h"

namespace harbek::server::admin_web {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMinutesText = "the provision command did not finish within ";

// What both drains of one run share with it. Every coroutine of a run is on one strand, so nothing here
// needs a lock.
struct Outputs {
  // The timer starts with no real expiry; drains_ended sets the deadline before it waits.
  explicit Outputs(const Strand& strand) : wake(strand, Clock::time_point::max()) {}

  std::string out;
  std::string err;
  std::optional<process::Pipe> out_pipe;
  std::optional<process::Pipe> err_pipe;
  int drains_running = 0;
  asio::steady_timer wake;
};

// `pipe` and `tail` are references into the Outputs of the run, which start_drain keeps alive
// until this coroutine has ended.
asio::awaitable<void> drain_into(process::Pipe& pipe, std::string& tail) {
  std::array<std::uint8_t, kDrainChunk> chunk{};
  for (;;) {
    auto n = co_await pipe.read_some(chunk);
    // A read error ends this stream's collection, not the run.
    if (!n || *n == 0) {
      co_return;
    }
    gather_tail(tail, std::string_view(reinterpret_cast<const char*>(chunk.data()), *n));
  }
}

void start_drain(const Strand& strand, const std::shared_ptr<Outputs>& outputs, process::Pipe& pipe,
                 std::string& tail) {
  // Counted before the coroutine is spawned, so drains_ended cannot see zero while a drain has yet
  // to begin.
  ++outputs->drains_running;
  // The completion handler owns a share of `outputs`, which keeps the pipe and the tail valid for
  // the drain. It runs on an exception too, so a drain that throws still counts as ended, and the
  // last one to end wakes the waiter.
  asio::co_spawn(strand, drain_into(pipe, tail), asio::bind_executor(strand, [outputs](std::exception_ptr) {
                   if (--outputs->drains_running == 0) {
                     outputs->wake.cancel();
                   }
                 }));
}

// Waits for both drains until `deadline`; true when they ended.
asio::awaitable<bool> drains_ended(Outputs& outputs, Clock::time_point deadline) {
  // Being woken proves nothing by itself, so the count and the clock are read again each time
  // round. No wake-up is lost between the test and the wait, because the drains' handler needs the
  // same strand.
  while (outputs.drains_running > 0 && Clock::now() < deadline) {
    outputs.wake.expires_at(deadline);
    // as_tuple hands the cancellation back as a value; without it the normal wake-up by cancel()
    // would throw.
    co_await outputs.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return outputs.drains_running == 0;
}

// Ends both drains at once: closing a read end cancels the read it has pending.
asio::awaitable<void> end_drains(Outputs& outputs) {
  for (auto* pipe : {&outputs.out_pipe, &outputs.err_pipe}) {
    if (*pipe) {
      (*pipe)->close();
    }
  }
  // Waits without a deadline, so that neither tail changes any more once this returns.
  co_await drains_ended(outputs, Clock::time_point::max());
}

std::int32_t code_of(const process::ExitStatus& status) {
  if (status.code) {
    return *status.code;
  }
  // SIGKILL, signal 9, reads as 137; a status with neither a code nor a signal reads as 128.
  return 128 + status.signal.value_or(0);
}

std::string minutes_text(std::chrono::milliseconds limit) {
  // Rounded down to whole minutes: the default 900000 ms reads 15, and 90000 ms would read 1.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
  return std::string(kMinutesText) + std::to_string(minutes) + " minutes";
}

// The texts are taken by value because the coroutine starts only once it is spawned and must own
// what it uses until then and after.
asio::awaitable<RunOutcome> run_on_strand(Strand strand, std::string command, std::string request,
                                          std::chrono::milliseconds limit, std::chrono::milliseconds grace) {
  process::SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", std::move(command)};
  options.stdin_pipe = true;
  auto spawned = process::Child::spawn(strand, options);
  if (!spawned) {
    co_return tl::unexpected(RunFailure{"the provision command could not be started: " + error_text(spawned.error()), ""});
  }
  process::Child child = std::move(*spawned);

  auto outputs = std::make_shared<Outputs>(strand);
  outputs->out_pipe = child.take_stdout();
  outputs->err_pipe = child.take_stderr();
  // The drains start before the request is written. A command that prints a lot before it reads
  // would otherwise fill its output pipe and block, while this side blocks on writing its input.
  if (outputs->out_pipe) {
    start_drain(strand, outputs, *outputs->out_pipe, outputs->out);
  }
  if (outputs->err_pipe) {
    start_drain(strand, outputs, *outputs->err_pipe, outputs->err);
  }

  // Empty until the exit has been waited for; then it holds the status, or the error of a wait
  // that failed.
  std::optional<Result<process::ExitStatus>> exited;
  if (auto input = child.take_stdin()) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.data());
    auto written = co_await input->write(std::span<const std::uint8_t>(bytes, request.size()));
    if (!written) {
      // A command that never reads its input may be gone before the request is written: a run like any
      // other. One that still runs closed its input, and goes with `child`, killed with its group.
      auto gone = co_await net::within(grace, child.wait());
      // The outer test is for a command still running after the grace, the inner one for a wait
      // that failed.
      if (!gone || !*gone) {
        co_await end_drains(*outputs);
        co_return tl::unexpected(
            RunFailure{"the provision command closed its input: " + error_text(written.error()), ""});
      }
      exited = std::move(*gone);
    } else {
      // Gives the command its end of input, so one that reads until then can go on.
      input->close();
    }
  }

  if (!exited) {
    auto waited = co_await net::within(limit, child.wait());
    if (!waited) {
      (void)child.signal_group(SIGKILL);
      // The killed command is still waited for, so that it leaves no zombie; how it ended no
      // longer matters.
      auto reaped = co_await child.wait();
      (void)reaped;
      std::string log = tail_of(kept_tail(outputs->err), kOutputTail);
      co_await end_drains(*outputs);
      co_return tl::unexpected(RunFailure{minutes_text(limit), std::move(log)});
    }
    exited = std::move(*waited);
  }
  if (!*exited) {
    std::string log = core::utf8::lossy(kept_tail(outputs->err));
    co_await end_drains(*outputs);
    co_return tl::unexpected(
        RunFailure{"the provision command could not be waited for: " + error_text(exited->error()), std::move(log)});
  }

  // A process the command left behind may hold its outputs for good: it gets the grace, then is let be.
  if (!co_await drains_ended(*outputs, Clock::now() + grace)) {
    co_await end_drains(*outputs);
  }
  // While draining, a tail may grow to twice the bound; an empty chunk trims it to the last
  // kOutputTail bytes.
  keep_tail(outputs->out, {});
  keep_tail(outputs->err, {});
  Ran ran;
  ran.stdout_tail = outputs->out;
  ran.log = tail_of(outputs->err, kOutputTail);
  if (config_text::blank(ran.log)) {
    ran.log = tail_of(outputs->out, kOutputTail);
  }
  ran.code = code_of(**exited);
  // `code` is empty after a signal, and an empty optional never equals 0, so a killed command is
  // no success.
  ran.success = (**exited).code == 0;
  co_return ran;
}

}  // namespace

void gather_tail(std::string& tail, std::string_view chunk) {
  if (chunk.size() >= kOutputTail) {
    tail.assign(chunk.substr(chunk.size() - kOutputTail));
    return;
  }
  if (tail.size() + chunk.size() > 2 * kOutputTail) {
    // Leaves just enough old bytes for the sum to be kOutputTail. With 60000 held and 10000
    // arriving, 37232 are erased, 22768 stay and the tail ends at 32768. The difference cannot go
    // below zero, as the test above implies a tail longer than what is kept.
    tail.erase(0, tail.size() - (kOutputTail - chunk.size()));
  }
  tail.append(chunk);
}

std::string_view kept_tail(std::string_view tail) {
  // A tail shorter than the bound comes back whole. The view points into the caller's bytes.
  return tail.substr(tail.size() - std::min(tail.size(), kOutputTail));
}

void keep_tail(std::string& tail, std::string_view chunk) {
  gather_tail(tail, chunk);
  tail.erase(0, tail.size() - kept_tail(tail).size());
}

asio::awaitable<RunOutcome> CommandRunner::run_stdout(std::string command, std::string request) const {
  // One strand for the run, its drains and its pipes: a read end is closed where its read is pending.
  const Strand strand = own_strand(co_await asio::this_coro::executor);
  // Only creates the coroutine; its body first runs when co_spawn starts it on the strand.
  auto run = run_on_strand(strand, std::move(command), std::move(request), limit_, grace_);
  co_return co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

std::string tail_of(std::string_view bytes, std::size_t max) {
  std::string text = core::utf8::lossy(bytes);
  // Measured after the conversion, which can lengthen the text: one invalid byte becomes the three
  // bytes of U+FFFD.
  if (text.size() <= max) {
    return text;
  }
  std::size_t start = text.size() - max;
  // Bytes of the form 10xxxxxx continue a character, so the cut moves forward past them and the
  // result never exceeds `max`. For "aé", three bytes, a `max` of 2 gives "é" and a `max` of 1
  // gives an empty text.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
    ++start;
  }
  return text.substr(start);
}

std::string failure_sentence(const Ran& ran) {
  if (auto report = parse_report(ran.stdout_tail)) {
    // A report that reads as a finished creation gives no reason for the failure, so the exit code
    // below is named instead.
    if (auto refused = read_built(*report); !refused) {
      return std::move(refused.error());
    }
  }
  return "the provision command exited " + std::to_string(ran.code);
}

std::string failure_sentence(const Ran& ran, std::uint32_t ctid) {
  if (auto report = parse_report(ran.stdout_tail)) {
    // Here a value is the failure itself, the reverse of read_built; none falls through to the
    // exit code.
    if (auto failure = read_done(*report, ctid)) {
      return std::move(*failure);
    }
  }
  return "the provision command exited " + std::to_string(ran.code);
}

}  // namespace harbek::server::admin_web
