/*
 * Runs a server from start to stop and checks what it prints, logs and leaves on disk, and also
 * how many I/O threads it picks and where block_on places tasks. The run tests that reach a
 * started server inside this process share one path: a config on a temporary directory and a stop
 * receiver go to Served::begin, the started future yields the running server, a stop is given, and
 * Served::end returns the result. The output is read after that end. The last test starts the real
 * program as child processes, because it needs one that can be killed.
 */
#include "server/run.h"

#include <pthread.h>
#include <sched.h>

#include <csignal>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "log.h"
#include "program_support.h"
#include "runtime/spawn.h"
#include "state/custody.h"
#include "store/channels.h"
#include "store/store.h"
#include "served_support.h"
#include "server_test_support.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using testing_support::FirstDatabase;
using testing_support::loopback_config;
using testing_support::Program;
using testing_support::Served;
using testing_support::TempDir;
using testing_support::Transport;

// The fixed first line of the invite block. The link below it changes from run to run, so tests
// that ask just whether an invite was printed search for this line.
constexpr std::string_view kInviteIntro =
    "This server has no owner yet. The first person to open this link becomes the owner:";

// A run builds its database from nothing, as a new operator's first run does.
Config local_config(const TempDir& dir, Transport transport) {
  Config c = loopback_config(dir, transport, FirstDatabase::from_nothing);
  // The inner quotes show that the banner puts the name between quotes without escaping it: the
  // first line reads Harbek "Test "quoted" server" is listening.
  c.name = "Test \"quoted\" server";
  return c;
}

// The same seed gives the same identity at each call. The expected banners take their id and
// fingerprint from this object too, so the value of the seed does not matter to them.
ServerIdentity fixed_identity() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(9);
  return ServerIdentity::from_seed(seed);
}

// Builds a ServerState by hand for each case and passes the endpoints in, so no port has to be
// open. The whole text is compared, so a changed space or a changed order of lines fails.
TEST(Banner, LinesForEachKindOfServer) {
  const ServerIdentity identity = fixed_identity();
  const std::string id = identity.server_id_hex();
  const std::string fp = identity.fingerprint_short();
  struct Case {
    bool tls;
    bool admin;
    std::string control;
    std::string expected;
  };
  // With TLS the links are https and a certificate line closes the banner; without it they are
  // http and that line is absent. The third case adds the admin line and an IPv6 control address,
  // which needs brackets, while the media address stays IPv4: each endpoint is written on its own
  // terms.
  const std::vector<Case> cases = {
      {true, false, "127.0.0.1",
       "Harbek \"Banner\" is listening\n"
       "  control  https://127.0.0.1:8443/ws\n"
       "  media    udp://127.0.0.1:8444\n"
       "  info     https://127.0.0.1:8443/api/info\n"
       "  server id   " + id + "\n"
       "  fingerprint " + fp + "\n"
       "  certificate ab12 cd34\n"},
      {false, false, "127.0.0.1",
       "Harbek \"Banner\" is listening\n"
       "  control  http://127.0.0.1:8443/ws\n"
       "  media    udp://127.0.0.1:8444\n"
       "  info     http://127.0.0.1:8443/api/info\n"
       "  server id   " + id + "\n"
       "  fingerprint " + fp + "\n"},
      {true, true, "::1",
       "Harbek \"Banner\" is listening\n"
       "  control  https://[::1]:8443/ws\n"
       "  media    udp://127.0.0.1:8444\n"
       "  info     https://[::1]:8443/api/info\n"
       "  admin    https:// 127.0.0.1 / on its own listener, private by design\n"
       "  server id   " + id + "\n"
       "  fingerprint " + fp + "\n"
       "  certificate ab12 cd34\n"},
  };
  for (const auto& c : cases) {
    Config config = Config::defaults();
    config.name = "Banner";
    // Shown as configured, though the panel itself is skipped on a server that is not a hub.
    config.admin_web.enabled = c.admin;
    config.admin_web.bind = " 127.0.0.1 ";
    std::optional<tls::TlsMaterial> tls;
    if (c.tls) {
      // The rest of the material keeps its defaults, since no connection is made here and the
      // fingerprint is all the banner shows of it.
      tls.emplace();
      tls->cert_fingerprint = "ab12 cd34";
    }
    auto [state, watcher] =
        ServerState::create(std::move(config), identity, std::move(tls), Store::in_memory(5000).value());
    const tcp::endpoint control(asio::ip::make_address(c.control), 8443);
    const udp::endpoint media(asio::ip::make_address("127.0.0.1"), 8444);
    EXPECT_EQ(banner_text(*state, control, media), c.expected);

    // Begins after the state is built, so the records are those of print_banner alone and can be
    // compared as a complete list, order included.
    log::Capture capture;
    std::ostringstream out;
    print_banner(*state, control, media, out);
    EXPECT_EQ(out.str(), c.expected) << "print_banner writes the banner as it is";
    std::vector<std::string> messages;
    for (const auto& r : capture.records()) {
      messages.push_back(r.message);
    }
    const std::vector<std::string> expected_messages = {
        "harbek-server starting",
        c.tls ? "TLS ready" : "TLS is disabled (--insecure); use this only for local testing", "listening"};
    EXPECT_EQ(messages, expected_messages);
    // The last record is "listening". Its field must write the endpoint as the banner does, with
    // brackets around ::1.
    EXPECT_EQ(capture.records().back().field("control"),
              c.control == "::1" ? "[::1]:8443" : "127.0.0.1:8443");
  }
}

// The blank line in front sets the block apart from the banner above it. The sample link holds
// "?", "#" and "+" to show that it is put in as given, with nothing escaped.
TEST(Banner, OwnerInviteBlockIsByteExact) {
  EXPECT_EQ(owner_invite_text("harbek://join?h=1.2.3.4:8443#abc+def"),
            "\n"
            "This server has no owner yet. The first person to open this link becomes the owner:\n"
            "harbek://join?h=1.2.3.4:8443#abc+def\n"
            "The link is single use and expires in seven days. A new one: harbek-server admin-invite\n"
            "\n");
}

// Serves until announced, then stops it through the service's signal; what it wrote.
std::string serve_once(Config config) {
  auto [stop, receiver] = winservice::stop_signal();
  Served served;
  served.begin(std::move(config), std::move(receiver));
  // Waits for the announcement, so that the stop meets a running server and not one still
  // starting. The server handle is a temporary that is gone at the end of this line.
  served.started.get_future().get();
  stop.send();
  const auto result = served.end();
  EXPECT_TRUE(result) << result.error().report();
  // Read after end() has returned, because the server may write to this stream for as long as it
  // runs.
  return served.out.str();
}

TEST(RunWithStop, FreshTlsServerServesUntilTheServiceStopsIt) {
  TempDir dir;
  log::Capture capture;
  auto [stop, receiver] = winservice::stop_signal();
  Served served;
  served.begin(local_config(dir, Transport::tls), std::move(receiver));
  // Copies of the task handles, kept outside the block below so that done() can still be asked
  // once the server has stopped.
  std::vector<Task> tasks;
  {
    // The handle and both sockets belong to this block and are gone before the stop is sent.
    RunningServer server = served.started.get_future().get();
    tasks = server.tasks;
    EXPECT_NE(server.bound.control.port(), 0);
    EXPECT_NE(server.bound.media.port(), 0);
    ASSERT_TRUE(server.cert_pem()) << "a server without --insecure has no certificate";

    asio::io_context io;
    tcp::socket client(io);
    boost::system::error_code ec;
    client.connect(server.bound.control, ec);
    EXPECT_FALSE(ec) << "connecting to the control port: " << ec.message();
    // Connecting a UDP socket succeeds even when nobody listens, so it would prove nothing. A
    // second socket tries to bind the same address and port instead, and address_in_use shows that
    // the port is held.
    udp::socket rival(io, udp::v4());
    rival.bind(udp::endpoint(server.bound.media.address(), server.bound.media.port()), ec);
    EXPECT_EQ(ec, asio::error::address_in_use) << "the media port is not bound";
  }
  stop.send();
  const auto result = served.end();
  ASSERT_TRUE(result) << result.error().report();
  for (const auto& t : tasks) {
    EXPECT_TRUE(t.done()) << t.name() << " still runs after the server stopped";
  }
  // The log tells the two kinds of stop apart: the first line stands for an order from the
  // service, "stopping" for a signal. "shutting down" follows both, once.
  EXPECT_EQ(capture.count("the service controller asked the server to stop"), 1u);
  EXPECT_EQ(capture.count("shutting down"), 1u);
  EXPECT_EQ(capture.count("stopping"), 0u);

  const std::string out = served.out.str();
  // rfind with start position 0 can match at the very beginning only, so this asks that the output
  // opens with the banner.
  EXPECT_EQ(out.rfind("Harbek \"Test \"quoted\" server\" is listening\n  control  https://127.0.0.1:", 0), 0u) << out;
  // The port and the two parts after "#" differ from run to run and are matched by pattern. The
  // anchor at the end ties the block to the end of the output, so nothing may be printed after it.
  const std::regex invite("\nThis server has no owner yet\\. The first person to open this link becomes the owner:\n"
                          "harbek://join\\?h=127\\.0\\.0\\.1:[0-9]+#[A-Za-z0-9_-]+\\+[A-Za-z0-9_-]+\n"
                          "The link is single use and expires in seven days\\. A new one: harbek-server "
                          "admin-invite\n\n$");
  EXPECT_TRUE(std::regex_search(out, invite)) << "no owner-invite block after the banner:\n" << out;

  // Opened after the stop, so this reads what the run left on disk. The saved identity must be
  // able to load the keys stored for the channels.
  auto store = Store::open(dir.path() / "data" / "harbek.db", 5000).value();
  const auto identity = ServerIdentity::load(dir.path() / "data" / "identity.json").value();
  std::vector<std::string> channels;
  const auto listed = store->channels().list_channels().value();
  for (const auto& c : listed) {
    channels.push_back(std::to_string(c.id) + " " + c.name);
    // load_key gives an optional inside a result: value() takes off the result, and the check is
    // then on the optional, which is empty when no key is stored.
    EXPECT_TRUE(Custodian::from_identity(identity).load_key(*store, c.id, 1).value())
        << c.name << " has no key for epoch 1";
  }
  EXPECT_EQ(channels, (std::vector<std::string>{"1 general", "2 Voice"}));
}

// Both runs use one directory, and nobody opens the link in between. The second start therefore
// finds a server that still has no owner but whose earlier invite still holds, and prints none.
TEST(RunWithStop, SecondStartPrintsNoInviteWhileTheFirstIsLive) {
  TempDir dir;
  std::vector<std::string> outputs;
  for (int i = 0; i < 2; ++i) {
    outputs.push_back(serve_once(local_config(dir, Transport::plain)));
  }
  EXPECT_NE(outputs[0].find(kInviteIntro), std::string::npos) << outputs[0];
  EXPECT_EQ(outputs[1].find(kInviteIntro), std::string::npos) << outputs[1];
  EXPECT_EQ(outputs[1].find("  certificate"), std::string::npos) << "an insecure server shows a certificate";
}

// A fresh database without a named owner does bring an invite, as the test above shows, so its
// absence here comes from the superadmin setting.
TEST(RunWithStop, NamedOwnerMeansNoInvite) {
  TempDir dir;
  Config config = local_config(dir, Transport::plain);
  config.roles.superadmin = "Alice";
  const std::string out = serve_once(std::move(config));
  EXPECT_EQ(out.find(kInviteIntro), std::string::npos) << out;
}

// Covers the two stops that are not a send(). Dropping the sender counts as an order from the
// service, so it logs the service line once and "stopping" not at all; SIGINT gives the reverse.
TEST(RunWithStop, EndsOnEitherOrderToStop) {
  enum class Order { sender_dropped, ctrl_c };
  struct Case {
    Order order;
    std::size_t service_lines;
    std::size_t stopping_lines;
  };
  for (const Case& c : {Case{Order::sender_dropped, 1, 0}, Case{Order::ctrl_c, 0, 1}}) {
    TempDir dir;
    Config config = local_config(dir, Transport::plain);
    log::Capture capture;
    auto [stop, receiver] = winservice::stop_signal();
    // Held by pointer so that it can be destroyed at a chosen moment. In the Ctrl-C case it has to
    // stay alive until the server has ended, or its drop would itself be an order to stop and add
    // a service line.
    auto sender = std::make_unique<winservice::StopSender>(std::move(stop));
    Served served;
    // SIGINT ends the whole process when nothing handles it, so it is raised from this hook given
    // to the server's run, not from the test body before the server has begun.
    served.begin(std::move(config), std::move(receiver), [&] {
      if (c.order == Order::ctrl_c) {
        std::raise(SIGINT);
      }
    });
    served.started.get_future().get();
    if (c.order == Order::sender_dropped) {
      sender.reset();
    }
    const auto result = served.end();
    ASSERT_TRUE(result) << result.error().report();
    const std::string which = c.order == Order::ctrl_c ? "Ctrl-C" : "a dropped stop sender";
    EXPECT_EQ(capture.count("the service controller asked the server to stop"), c.service_lines) << which;
    EXPECT_EQ(capture.count("stopping"), c.stopping_lines) << which;
    EXPECT_EQ(capture.count("shutting down"), 1u) << which;
    if (c.order == Order::ctrl_c) {
      const auto records = capture.records();
      for (const auto& r : records) {
        if (r.message == "stopping") {
          EXPECT_EQ(r.field("signal"), "ctrl_c");
        }
      }
    }
  }
}

// The seeding takes the one place for the first channel and is refused the second, hence "1 of 1".
// serve is called directly and returns by itself with the error, so no stop is sent; the empty
// output and the unset flag show that it failed before the banner.
TEST(RunWithStop, FailedStartReturnsTheErrorAndAnnouncesNothing) {
  TempDir dir;
  Config config = local_config(dir, Transport::plain);
  config.max_channels = 1;
  std::ostringstream out;
  bool announced = false;
  auto [stop, receiver] = winservice::stop_signal();
  const auto result =
      serve(std::move(config), "harbek.toml", std::move(receiver),
            RunOutput{out, [&](const RunningServer&) { announced = true; }}, ServerTasks::of_this_build(), 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "channel limit reached: 1 of 1");
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(announced);
}

// The line holds a quota and a period, and the CPUs are their quotient rounded up: 150000 / 100000
// is 1.5 and gives 2, while 1000 / 100000 still gives 1. "max" means no limit. A missing field, a
// zero period, a negative quota and a number such as "1e5" yield no value, so they set no limit
// either.
TEST(IoThreads, a_cgroup_quota_grants_its_cpus_rounded_up) {
  const struct {
    std::string_view line;
    std::optional<std::size_t> cpus;
  } cases[] = {
      {"max 100000", std::nullopt},
      {"max 100000\n", std::nullopt},
      {"100000 100000", 1},
      {"150000 100000\n", 2},
      {"50000 100000", 1},
      {"1000 100000", 1},
      {"800000 100000", 8},
      {"", std::nullopt},
      {"100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"-1 100000", std::nullopt},
      {"1e5 100000", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cpus_of_quota(c.line), c.cpus) << "'" << c.line << "'";
  }
}

// The mask is read from the calling thread, which at start-up is the process's main thread.
std::size_t io_threads_on(const std::vector<int>& cpus) {
  std::size_t chosen = 0;
  // A thread of its own takes the mask: with pid 0, sched_setaffinity changes the calling thread
  // alone, so the test's thread keeps its CPUs for the checks that follow.
  std::thread probe([&] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (const int cpu : cpus) {
      CPU_SET(cpu, &mask);
    }
    // A failed ASSERT leaves just this lambda. chosen then stays 0, which none of the callers
    // expects, so their checks fail too.
    ASSERT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
    chosen = io_threads();
  });
  // The join must come before chosen is read, as it is what makes the other thread's write visible
  // here.
  probe.join();
  return chosen;
}

// Starts from the CPUs this process was given, since CPU 0 need not be among them. If 2 and 3 are
// allowed, the probes ask for {2} and expect 1, then for {2, 3} and expect 2.
TEST(IoThreads, follow_the_cpus_the_process_may_run_on) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) {
      allowed.push_back(cpu);
    }
  }
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(io_threads_on({allowed.front()}), 1u);
  if (allowed.size() >= 2) {
    EXPECT_EQ(io_threads_on({allowed[0], allowed[1]}), 2u);
  }
  // Upper bounds only, because a CPU quota may grant fewer than the mask allows.
  // hardware_concurrency may return 0 when it cannot tell, hence the max with 1.
  EXPECT_LE(io_threads(), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_LE(io_threads(), allowed.size());
}

// A runtime that one thread runs is a strand for everything on it: its tasks run on the context itself, and
// a wait's completion skips a strand's queue. On several threads a task, and each task it starts, runs on a
// strand of its own, where a raced group is launched whole before any branch can end it.
TEST(BlockOn, StartsATaskOnAStrandOfItsOwnUnlessOneThreadRunsTheRuntime) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    // Looked at inside: an executor must not outlive its runtime.
    bool body_on_context = false;
    bool task_on_context = false;
    bool task_on_the_body_strand = false;
    auto body = [&]() -> asio::awaitable<Result<void>> {
      const auto on_context = [](const asio::any_io_executor& e) {
        // target() gives a pointer only if the wrapper holds exactly this type. A strand around
        // the context's executor is another type and gives null.
        return e.target<asio::io_context::executor_type>() != nullptr;
      };
      const auto body_on = co_await asio::this_coro::executor;
      // The spawned task returns the executor it runs on, so that the body can compare it with its
      // own while both are alive.
      const auto task_on = co_await spawn_on_strand(
          body_on, []() -> asio::awaitable<asio::any_io_executor> { co_return co_await asio::this_coro::executor; },
          asio::use_awaitable);
      body_on_context = on_context(body_on);
      task_on_context = on_context(task_on);
      task_on_the_body_strand = task_on == body_on;
      co_return Result<void>{};
    };
    // block_on returns when the body has finished, so the flags it set by reference can be read
    // from here on.
    ASSERT_TRUE(block_on(body, "the test", threads));
    EXPECT_EQ(body_on_context, threads == 1);
    EXPECT_EQ(task_on_context, threads == 1);
    // On one thread both run on the context's own executor, so this comparison says something only
    // for several threads.
    if (threads > 1) {
      EXPECT_FALSE(task_on_the_body_strand) << "a task queued behind the strand of the task that started it";
    }
  }
}

// What the server on `port` answers a plain GET of /api/info: its status line, empty when none came.
std::string info_status(std::uint16_t port) {
  // The error codes are not looked at: after a failed connect the write and the read fail as well,
  // the answer stays empty, and so does the returned line.
  asio::io_context io;
  tcp::socket client(io);
  boost::system::error_code ec;
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  const std::string_view request = "GET /api/info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  asio::write(client, asio::buffer(request), ec);
  std::string answer;
  // Reads until the connection ends, which "Connection: close" asks the server to do after its
  // answer. The end of file lands in ec and is the expected outcome.
  asio::read(client, asio::dynamic_buffer(answer), ec);
  return answer.substr(0, answer.find("\r\n"));
}

TEST(RunWithStop, ASecondServerOnOneDataDirectoryIsRefusedUntilTheFirstIsGone) {
  TempDir dir;
  const Config config = local_config(dir, Transport::plain);
  // The child processes read their settings from this file, which is how they come to share one
  // data directory.
  ASSERT_TRUE(config.save(dir.path() / "harbek.toml"));
  const std::vector<std::string> run{"run", "--insecure", "--config", "harbek.toml"};
  const std::regex control("control  http://127\\.0\\.0\\.1:([0-9]+)/ws");

  // The control port a started server announced; 0 when it did not start.
  const auto started = [&](const Program& server) {
    // The match keeps iterators into the searched string, so the banner is held in a variable that
    // outlives it. Waiting for "/api/info" is enough, because the control line stands above that
    // line in the banner.
    std::smatch bound;
    const std::string banner = server.output_once("/api/info");
    return std::regex_search(banner, bound, control) ? static_cast<std::uint16_t>(std::stoi(bound[1])) : 0;
  };

  Program first(run, dir.path(), "first");
  const std::uint16_t port = started(first);
  ASSERT_NE(port, 0) << "the first server did not start";

  // No signal is sent to this one: the refusal must make it exit by itself, with status 1.
  const auto second = Program(run, dir.path(), "second").wait();
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Error: another harbek-server is already running on the data directory " +
                            config.data_path().string()),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out, "") << "the refused server announced itself";
  EXPECT_EQ(info_status(port), "HTTP/1.1 200 OK") << "the first server stopped serving";

  // The kernel drops a killed server's lock.
  first.signal(SIGKILL);
  // A signal is sent before its target has ended, so the third start waits until the first process
  // is gone and its lock with it.
  first.wait();
  Program third(run, dir.path(), "third");
  const std::uint16_t third_port = started(third);
  ASSERT_NE(third_port, 0) << "no server started after the kill";
  EXPECT_EQ(info_status(third_port), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace harbek::server
