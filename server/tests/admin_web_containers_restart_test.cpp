// A hub run as its own process: killed while its container runs are in flight and started again on the same
// data, and the log it writes of a run that failed.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "admin_web/admin_web.h"
#include "config/config.h"
#include "net/https_client.h"
#include "loopback_support.h"
#include "program_support.h"
#include "provision_support.h"
#include "server_test_support.h"
#include "store/admin.h"
#include "store/store.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

using testing_support::FakeProvision;
using testing_support::Program;
using testing_support::TempDir;

// saved_hub stores this password in the config and the login bodies send it. Those bodies splice
// it into JSON unescaped, so it must not contain a quote or a backslash.
constexpr std::string_view kPassword = "panel password";

// Binding with sin_port left at zero makes the kernel choose a free port, and getsockname reads
// that choice back. The socket is closed before returning so that the hub process can bind the
// port itself.
std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A status of 0 means no reply arrived, so a check for 200 also catches a request that never got
// through.
struct Answer {
  unsigned status = 0;
  std::string body;
  std::string cookie;
};

// Blocks until the exchange is over. The request runs on an io_context of its own, and io.run()
// returns once the coroutine has ended, which is what lets the lambda hold references to the
// arguments and to `answer`.
Answer post(std::uint16_t port, const std::string& path, const std::string& body, const std::string& cookie = {}) {
  boost::asio::io_context io;
  Answer answer;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto client = net::HttpsClient::create({std::chrono::seconds(30), net::Trust::system_roots()});
        if (!client) {
          co_return;
        }
        net::HttpRequest request;
        request.method = "POST";
        request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/admin" + path;
        request.body = body;
        request.headers.emplace_back("Content-Type", "application/json");
        if (!cookie.empty()) {
          request.headers.emplace_back("Cookie", cookie);
        }
        auto reply = co_await client->send(std::move(request));
        if (!reply) {
          co_return;
        }
        answer.status = reply->head.status;
        answer.body.assign(reply->body.begin(), reply->body.end());
        // Keeps the name and value and drops the attributes: "a=b; Path=/" gives "a=b". Without a
        // semicolon find returns npos and the whole header is kept; without the header the cookie
        // is empty.
        const std::string set = std::string(reply->head.header("set-cookie").value_or(""));
        answer.cookie = set.substr(0, set.find(';'));
      },
      [](std::exception_ptr) {});
  io.run();
  return answer;
}

// The hub's log (its standard error) once it holds `text`, or what it holds when a minute passed first.
std::string log_once(const Program& hub, const std::filesystem::path& log, std::string_view text) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string seen = testing_support::read_whole(log);
  // The wait also ends when the hub exits or the time is up, so callers must look for `text` in
  // the result themselves.
  while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < give_up && hub.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = testing_support::read_whole(log);
  }
  return seen;
}

// One life of the hub: started, signed in, asked `path`, then killed outright.
void ask_then_kill(const TempDir& dir, std::uint16_t port, const std::string& path, const std::string& body,
                   const std::string& tag) {
  // Each life needs its own tag: the log is read from <tag>.err, and a reused file could already
  // hold the listening line of an earlier hub.
  Program hub({"--config", (dir.path() / "harbek.toml").string(), "run"}, dir.path(), tag);
  const std::string out = log_once(hub, dir.path() / (tag + ".err"), "admin panel listening");
  // A failed ASSERT returns from this helper but does not stop the test that called it.
  ASSERT_NE(out.find("admin panel listening"), std::string::npos) << out;
  const Answer login = post(port, "/login", R"({"password":")" + std::string(kPassword) + R"("})");
  ASSERT_EQ(login.status, 200u) << login.body;
  // The fake sleeps far longer than this request may take, so the 200 acknowledges that the run
  // was started and says nothing about its result.
  const Answer asked = post(port, path, body, login.cookie);
  EXPECT_EQ(asked.status, 200u) << path << ": " << asked.body;
  // The command and the child it started in its group.
  std::vector<pid_t> left;
  // Each poll refreshes `left`, so after success it holds the processes seen together with the
  // sleeping child. The list has to be taken before the kill, because orphans get a new parent and
  // could no longer be found under the hub's pid. The kernel ends comm with a newline, hence
  // "sleep\n".
  const auto sleeping = [&] {
    left = testing_support::descendants_of(hub.pid());
    return std::any_of(left.begin(), left.end(), [](pid_t pid) {
      return testing_support::read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
    });
  };
  ASSERT_TRUE(testing_support::eventually(sleeping)) << "the run's child never showed";
  // SIGKILL cannot be caught, so the hub gets no chance to settle the row; that is left to the
  // next start.
  hub.signal(SIGKILL);
  hub.wait();
  for (const pid_t pid : left) {
    // The sleeps last 120 seconds, so a process gone within one second was ended and did not
    // simply finish.
    EXPECT_TRUE(testing_support::gone_within(pid, std::chrono::seconds(1)))
        << "process " << pid << " outlived the killed hub";
  }
}

// A hub on loopback with its panel at `port`, running `command` for its containers; saved in `dir`.
Config saved_hub(const TempDir& dir, std::uint16_t port, const std::string& command) {
  Config config = Config::defaults();
  config.name = "Hub";
  config.bind = "127.0.0.1";
  config.control_port = 0;
  config.media_port = 0;
  config.voice_port = 0;
  config.data_dir = (dir.path() / "data").string();
  config.hub.enabled = true;
  config.admin_web.enabled = true;
  config.admin_web.port = port;
  config.admin_web.provision_cmd = command;
  // The password must be set before save, since the hub process learns its settings from the saved
  // file alone.
  EXPECT_TRUE(config.set_admin_password(kPassword, admin_web::argon2_verifier));
  EXPECT_TRUE(config.save(dir.path() / "harbek.toml"));
  testing_support::prepare_data_with_migrated_database(config);
  return config;
}

// Two servers are seeded, then three hubs are killed in turn during a restart, a destroy and a
// creation. The fourth hub is asked for nothing: it is there so that the creation interrupted in
// the third life also sees a next start. All four share one port, config file and database.
TEST(PanelContainersRestart, AKilledHubEndsEachInterruptedRunAtItsNextStart) {
  TempDir dir;
  FakeProvision fake;
  const std::uint16_t port = free_tcp_port();
  // Every run sleeps past the hub's life.
  const Config config = saved_hub(dir, port, fake.command("FAKE_PROVISION_SLEEP=120 FAKE_PROVISION_SLEEPING_CHILD=120"));

  std::int64_t was_public = 0;
  std::int64_t was_private = 0;
  {
    // The inner scope closes this store before the first hub process opens the same database.
    std::filesystem::create_directories(config.data_path());
    auto store = Store::open(config.database_path(), 5000);
    ASSERT_TRUE(store) << store.error().report();
    auto admin = (*store)->admin();
    was_public = admin.admin_server_pending("Pub", "pub", "join-pass", "admin-pass", true, 1).value_or(0);
    ASSERT_TRUE(admin.admin_server_started(was_public, 7, "10.0.0.7", "10.0.0.7", 8443, "fp", "sid", 2));
    ASSERT_TRUE(admin.admin_server_published(was_public, "pub." + std::string(kDefaultPublicZone), 443, 3));
    // This row skips the publish step, which is why it is expected back as "ready" while the first
    // is expected back as "public".
    was_private = admin.admin_server_pending("Priv", "priv", "join-pass", "admin-pass", false, 1).value_or(0);
    ASSERT_TRUE(admin.admin_server_started(was_private, 8, "10.0.0.8", "10.0.0.8", 8443, "fp", "sid", 2));
  }

  ask_then_kill(dir, port, "/servers/" + std::to_string(was_public) + "/restart", "", "hub1");
  ask_then_kill(dir, port, "/servers/" + std::to_string(was_private) + "/destroy", R"({"confirm":"Priv"})", "hub2");
  ask_then_kill(dir, port, "/servers/provision", R"({"name":"New","subdomain":"new","public":false})", "hub3");
  {
    Program hub({"--config", (dir.path() / "harbek.toml").string(), "run"}, dir.path(), "hub4");
    const std::string out = log_once(hub, dir.path() / "hub4.err", "admin panel listening");
    ASSERT_NE(out.find("admin panel listening"), std::string::npos) << out;
    hub.signal(SIGTERM);
    hub.wait();
  }
  fake.end_all();

  // Opened after the last hub has exited, so the rows are what the hubs left on disk.
  auto store = Store::open(config.database_path(), 5000);
  ASSERT_TRUE(store) << store.error().report();
  auto rows = (*store)->admin().admin_servers();
  ASSERT_TRUE(rows);
  // Two seeded rows and the one the third life created: the interrupted destroy must not have
  // removed its row.
  ASSERT_EQ(rows->size(), 3u);
  const std::string restarted = "the hub restarted while this run was in flight";
  const AdminServerRow& pub = (*rows)[0];
  EXPECT_EQ(pub.status, "public") << "a restart interrupted keeps the public name it left in place";
  EXPECT_TRUE(pub.is_public);
  EXPECT_EQ(pub.error, restarted);
  const AdminServerRow& priv = (*rows)[1];
  EXPECT_EQ(priv.status, "ready");
  EXPECT_FALSE(priv.is_public);
  EXPECT_EQ(priv.error, restarted);
  // No container was ever reported for the creation, so it ends as failed, whereas the two
  // existing servers return to a running state.
  const AdminServerRow& created = (*rows)[2];
  EXPECT_EQ(created.name, "New");
  EXPECT_EQ(created.status, "failed");
  EXPECT_EQ(created.error, restarted);
}

// The command's report is the command's own text: a line break in it must not start a line of the hub's log
// that looks like an event of its own, nor an escape sequence reach the terminal that shows the log.
TEST(PanelContainersRestart, AFailedRunsReportedErrorStaysOnItsOneLogLine) {
  TempDir dir;
  FakeProvision fake;
  const std::uint16_t port = free_tcp_port();
  // Shaped like a log line of its own. It is also pasted into a printf format below, so it must
  // not contain a percent sign.
  const std::string forged = "2026-01-01T00:00:00.000000Z  INFO admin panel login peer=203.0.113.9";
  // The text is unescaped in two steps. C++ turns \\n, \\033 and \\r into backslash sequences, and
  // the shell's printf turns those into a real line break, escape byte and carriage return.
  // Command substitution strips trailing newlines only, so the final \r survives.
  saved_hub(dir, port,
            fake.command("FAKE_PROVISION_REPORT=fail FAKE_PROVISION_ERROR=\"$(printf 'no room\\n" + forged +
                         "\\033[2J\\r')\""));

  Program hub({"--config", (dir.path() / "harbek.toml").string(), "run"}, dir.path(), "hub");
  const auto log = dir.path() / "hub.err";
  ASSERT_NE(log_once(hub, log, "admin panel listening").find("admin panel listening"), std::string::npos);
  const Answer login = post(port, "/login", R"({"password":")" + std::string(kPassword) + R"("})");
  ASSERT_EQ(login.status, 200u) << login.body;
  const Answer asked =
      post(port, "/servers/provision", R"({"name":"New","subdomain":"new","public":false})", login.cookie);
  EXPECT_EQ(asked.status, 200u) << asked.body;
  // Waiting for this text before SIGTERM lets the run fail and be logged while the hub is still
  // up.
  const std::string seen = log_once(hub, log, "the provisioning run stopped");
  hub.signal(SIGTERM);
  hub.wait();

  std::size_t stopped = 0;
  for (const auto& line : testing_support::lines_of(seen)) {
    EXPECT_FALSE(line.starts_with(forged)) << "a forged line: " << line;
    if (line.find("the provisioning run stopped") != std::string::npos) {
      ++stopped;
      // The control characters must appear spelled out, as a backslash with n, x1b or r, and the
      // closing quote must follow on the same line.
      EXPECT_NE(line.find("no room\\n" + forged + "\\x1b[2J\\r\""), std::string::npos) << line;
    }
  }
  EXPECT_EQ(stopped, 1u) << seen;
  // These two checks cover the whole log, not just the line of the failed run.
  EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;
  EXPECT_EQ(seen.find('\r'), std::string::npos) << seen;
}

}  // namespace
}  // namespace harbek::server
