/*
 * Starts a real server in a throwaway directory, runs the caller's checks against it and reports
 * how many passed. run_to_completion blocks on run, which owns the directory and prints the
 * results, while run_in owns the server's lifetime inside it. The mail sink starts before the
 * server, because its address goes into the server's configuration. Errors are held back until the
 * server is shut down and the directory removed, and only then passed on.
 */
#include "cli/selftest.h"

#include <unistd.h>

#include <iostream>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "cli/setup.h"
#include "crypto.h"
#include "selftest/mail_sink.h"
#include "server/run.h"
#include "server/startup.h"

namespace harbek::server::selftest {

namespace asio = boost::asio;

namespace {

// Everything stays on loopback and under dir. Port 0 lets the system choose a free port, so runs
// side by side do not collide; the checks get the real control and media ports from server.bound.
Config test_configuration(const std::filesystem::path& dir) {
  Config config = Config::defaults();
  config.name = "Selftest";
  config.bind = "127.0.0.1";
  config.control_port = 0;
  config.media_port = 0;
  config.voice_port = 0;
  config.data_dir = dir.string();
  config.client_dir = (dir / "client").string();
  return config;
}

// Needs a sink that is already listening, since its port goes into the SMTP URL.
void point_mail_at(Config& config, const MailSink& sink) {
  config.email.enabled = true;
  config.email.mode = "recovery";
  config.email.smtp_url = "smtp://" + host_port(sink.address.address(), sink.address.port());
  config.email.from = std::string(kMailFrom);
  config.email.link_base = std::string(kLinkBase);
  config.badges.og_limit = 0;
}

// Steps 2 to 9 of a run in its directory; whatever happens once the server is up, it is shut down before this
// returns.
asio::awaitable<Result<std::vector<Check>>> run_in(const std::filesystem::path& dir, const RunOptions& options) {
  Config config = test_configuration(dir);
  HARBEK_CO_TRY(config.set_join_password(kJoinPassword, argon2_verifier));
  HARBEK_CO_TRY(config.set_admin_password(kAdminPassword, argon2_verifier));
  const auto executor = co_await asio::this_coro::executor;
  const MailSink sink = HARBEK_CO_TRY(start_mail_sink(executor));
  point_mail_at(config, sink);
  // Runs after the defaults and the mail settings, so the caller's hook can override any of them
  // before the server starts.
  if (options.configure) {
    options.configure(config);
  }

  auto started = co_await start_with_config_path(std::move(config), std::nullopt);
  HARBEK_CO_CHECK(started, "starting the server");
  RunningServer server = std::move(*started);
  const std::optional<std::string> cert_pem = server.cert_pem();
  // Starts as a failure and stays one if the server has no certificate. Keeping it in a variable,
  // without returning early, lets both cases reach the shutdown below.
  Result<std::vector<Check>> outcome = fail("the self test expects TLS to be on");
  if (cert_pem) {
    CheckInputs inputs{server.bound.control,
                       server.bound.media,
                       server.state,
                       *cert_pem,
                       server.state->identity().server_id_hex(),
                       sink.mails};
    outcome = co_await options.checks(std::move(inputs));
  }
  co_await RunningServer::shutdown(std::move(server));
  co_return outcome;
}

}  // namespace

std::string unique_dir_tag() { return core::crypto::to_hex(core::crypto::random_16()); }

// The process id and the tag together keep runs apart: process 4321 with tag `ab` gets
// `harbek-selftest-4321-ab`.
std::filesystem::path run_directory(std::string_view tag) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    base = "/tmp";
  }
  return base / ("harbek-selftest-" + std::to_string(::getpid()) + "-" + std::string(tag));
}

asio::awaitable<Result<std::size_t>> run(RunOptions options) {
  const std::filesystem::path dir = run_directory(unique_dir_tag());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    co_return fail("creating the self test's directory " + dir.string() + ": " + ec.message());
  }
  // Kept unopened until the directory is gone; returning the error here would leave the files
  // behind.
  auto checks = co_await run_in(dir, options);
  // Whatever the run left there, also after a failure: the server's identity keys among it.
  std::filesystem::remove_all(dir, ec);
  // The error code of the removal is not looked at, so leftover files do not change the outcome of
  // the checks.
  HARBEK_CO_CHECK(checks);
  std::ostream& out = options.out != nullptr ? *options.out : std::cout;
  for (const Check& check : *checks) {
    out << "  ok  " << check.name << ": " << check.detail << '\n';
  }
  out << "SELFTEST OK (" << checks->size() << " checks)\n" << std::flush;
  co_return checks->size();
}

// The count leaves the coroutine through passed, because body itself yields no value. The
// coroutine uses the lambda's captures, so body has to outlive it, and as options is moved out,
// body can run only once.
Result<std::size_t> run_to_completion(RunOptions options) {
  std::size_t passed = 0;
  auto body = [&]() -> asio::awaitable<Result<void>> {
    auto checks = co_await run(std::move(options));
    HARBEK_CO_CHECK(checks);
    passed = *checks;
    co_return Result<void>{};
  };
  // The mail sink's accept loop, and anything the server left running, end with the runtime.
  HARBEK_TRY(block_on(body, "the self test"));
  return passed;
}

}  // namespace harbek::server::selftest
