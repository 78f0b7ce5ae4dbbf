/*
 * Starts a shell that closes its standard input, writes to it, and checks that the server gets an
 * error value instead of being ended by SIGPIPE.
 */
#include "process/child.h"

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "state_test_support.h"

namespace harbek::server::process {
namespace {

// Whether the write failed; a command that closed its input is given more than a pipe holds.
boost::asio::awaitable<bool> write_into_closed_input() {
  SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", "exec 0<&-; sleep 5"};
  options.stdin_pipe = true;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto child = Child::spawn(executor, options);
  EXPECT_TRUE(child) << (child ? "" : child.error().report());
  if (!child) {
    // False also fails the caller's expectation, so a failed start cannot pass as a failed write.
    co_return false;
  }
  auto input = child->take_stdin();
  EXPECT_TRUE(input.has_value());
  // 1,048,576 bytes cannot all sit in the pipe's buffer, even if writing begins before the shell
  // has closed its end.
  const std::vector<std::uint8_t> request(std::size_t{1} << 20, 'r');
  auto written = co_await input->write(request);
  co_return !written;
}

TEST(ProcessChildPipe, AWriteIntoAClosedInputIsAnErrorAndTheServerLivesOn) {
  EXPECT_TRUE(testing_support::run_awaitable(write_into_closed_input())) << "a write into a closed input succeeded";
  struct sigaction current = {};
  ::sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN) << "a closed pipe would end the server";
}

}  // namespace
}  // namespace harbek::server::process
