#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "error.h"
#include "selftest/checks.h"

// The self-test: a whole server started in this process on ephemeral loopback ports with a throw-away
// configuration, the checks run against it, then the server shut down, its directory removed and the report
// printed.
namespace harbek::server::selftest {

using RunChecks = std::function<boost::asio::awaitable<Result<std::vector<Check>>>(CheckInputs inputs)>;

struct RunOptions {
  RunChecks checks = run_checks;
  // Changes the test configuration just before the server starts from it.
  std::function<void(Config& config)> configure;
  // Where the report goes; standard output when null.
  std::ostream* out = nullptr;
};

// 16 fresh random bytes as 32 lower-case hex digits.
std::string unique_dir_tag();
// "harbek-selftest-{pid}-{tag}" under the system's temporary directory.
std::filesystem::path run_directory(std::string_view tag);

// The number of checks that passed, after the report was printed; a failure prints nothing.
boost::asio::awaitable<Result<std::size_t>> run(RunOptions options = {});
// `run` on a fresh multi-threaded runtime of its own, until it ends.
Result<std::size_t> run_to_completion(RunOptions options = {});

}  // namespace harbek::server::selftest
