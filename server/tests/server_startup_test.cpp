/*
 * Checks start() and shutdown() below the level of a full run: what a start seeds, binds, spawns
 * and stores, and what becomes of the tasks when it ends. A typical test changes a Config or swaps
 * slots in ServerTasks, awaits start() inside a coroutine driven by run_awaitable, inspects the
 * RunningServer and moves it into shutdown() in that same coroutine. What must have reached the
 * disk is then read through a newly opened store. The seeding tests call the seeding step alone on
 * a store in memory, and the last test covers address formatting.
 */
#include "server/startup.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "log.h"
#include "state/custody.h"
#include "state/listeners.h"
#include "state/wakeup.h"
#include "server_test_support.h"
#include "state_test_support.h"
#include "store/channels.h"
#include "store/store.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using testing_support::FirstDatabase;
using testing_support::run_awaitable;
using testing_support::loopback_config;
using testing_support::TempDir;
using testing_support::Transport;

// A first start builds its database from nothing, as these tests check.
Config local_config(const TempDir& dir) {
  return loopback_config(dir, Transport::plain, FirstDatabase::from_nothing);
}

// Keeps the order of the task list, so comparing names checks the order of spawning as well.
std::vector<std::string> names_of(const std::vector<Task>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) {
    out.push_back(t.name());
  }
  return out;
}

// `first`, then the workers this build spawns, in slot order.
std::vector<std::string> then_workers(std::vector<std::string> first) {
  for (const auto& slot : ServerTasks::of_this_build().workers) {
    if (slot.body) {
      first.emplace_back(slot.name);
    }
  }
  return first;
}

// A task that ends once the flag is raised, as every server task must.
TaskBody until_shutdown() {
  // The watcher is a parameter taken by value, so it lives in the coroutine's frame for the whole
  // wait; the lambda captures nothing that could go away first.
  return [](std::shared_ptr<ServerState>, WatchFlag::Watcher shutdown) -> asio::awaitable<void> {
    co_await wait_until_raised(shutdown);
  };
}

// Ignores the shutdown flag.
asio::awaitable<void> wait_on(std::shared_ptr<Wakeup> release) { (void)co_await release->wait(); }

// For use after a shutdown: it shows what the server left on disk, not what it held in memory.
std::shared_ptr<Store> reopen(const TempDir& dir) {
  auto store = Store::open(dir.path() / "data" / "harbek.db", 5000);
  EXPECT_TRUE(store) << store.error().report();
  return *store;
}

std::vector<std::pair<std::string, std::uint64_t>> channel_names_and_positions(Store& store) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  const auto listed = store.channels().list_channels().value();
  for (const auto& c : listed) {
    out.emplace_back(c.name, c.position);
  }
  return out;
}

// Seeding has three results, all checked here: the channel rows, a key for each that the server's
// identity can load, and one log line.
TEST(SeedMissingChannels, FreshStoreGetsGeneralAndVoiceWithKeysForEpochOne) {
  auto store = Store::in_memory(5000).value();
  const ServerIdentity identity = ServerIdentity::generate();
  log::Capture capture;
  ASSERT_TRUE(seed_missing_channels(*store, Config::defaults(), identity));

  const auto channels = store->channels().list_channels().value();
  ASSERT_EQ(channels.size(), 2u);
  // A row is id, kind, name and position. Ids count from 1 and positions from 0; kind 0 is the
  // text channel and kind 1 the voice channel.
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string, std::uint64_t>> expected = {
      {1, 0, "general", 0}, {2, 1, "Voice", 1}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::make_tuple(channels[i].id, channels[i].kind, channels[i].name, channels[i].position), expected[i]);
    EXPECT_EQ(channels[i].parent, 0u);
    EXPECT_EQ(channels[i].voice_limit, 0u);
    // There are three outcomes: an error, no key, and a key. The ASSERT rules out the first and
    // the EXPECT below it the second.
    auto key = Custodian::from_identity(identity).load_key(*store, channels[i].id, 1);
    ASSERT_TRUE(key) << key.error().report();
    EXPECT_TRUE(key->has_value()) << channels[i].name << " has no server-held key for epoch 1";
  }
  // An ASSERT, because the search below dereferences what it finds and so needs the record to
  // exist.
  ASSERT_EQ(capture.count("seeded the default channels"), 1u);
  const auto records = capture.records();
  const auto seeded = std::find_if(records.begin(), records.end(),
                                   [](const log::Record& r) { return r.message == "seeded the default channels"; });
  // These fields carry the ids of the channels, not how many there are: general is 1 and Voice is
  // 2.
  EXPECT_EQ(seeded->field("text"), "1");
  EXPECT_EQ(seeded->field("voice"), "2");
}

// Seeding asks whether the store has any channel at all, not whether general and Voice are there.
// One direct thread is enough for it to add no channel, no key and no log line.
TEST(SeedMissingChannels, AnyExistingChannelRowLeavesTheStoreAlone) {
  auto store = Store::in_memory(5000).value();
  const ServerIdentity identity = ServerIdentity::generate();
  ASSERT_TRUE(store->channels().create_channel(2, "a direct thread", 0, 0, 0, 200, 0));
  log::Capture capture;
  ASSERT_TRUE(seed_missing_channels(*store, Config::defaults(), identity));
  EXPECT_EQ(store->channels().channel_count().value(), 1u);
  EXPECT_EQ(Custodian::from_identity(identity).load_key(*store, 1, 1).value(), std::nullopt);
  EXPECT_EQ(capture.count("seeded the default channels"), 0u);
}

// The first channel is written before the second one meets the limit, and the failure does not
// take it back. Its key is still absent at that point, so a channel and its key are not stored in
// one step.
TEST(StartUp, ChannelLimitOfOneFailsAndKeepsGeneralWithoutItsKey) {
  TempDir dir;
  Config config = local_config(dir);
  config.max_channels = 1;
  auto started = run_awaitable(start(std::move(config)));
  ASSERT_FALSE(started) << "a server with room for one channel started with two";
  // The chain has a single entry: the error comes up from the store as it is, with no context
  // added on the way.
  EXPECT_EQ(started.error().chain(), std::vector<std::string>{"channel limit reached: 1 of 1"});

  auto store = reopen(dir);
  EXPECT_EQ(channel_names_and_positions(*store), (std::vector<std::pair<std::string, std::uint64_t>>{{"general", 0}}));
  const auto identity = ServerIdentity::load(dir.path() / "data" / "identity.json").value();
  EXPECT_EQ(Custodian::from_identity(identity).load_key(*store, 1, 1).value(), std::nullopt);
}

TEST(StartUp, BindsEphemeralPortsServesAndShutsEveryTaskDown) {
  TempDir dir;
  // The coroutine reaches its captures through the lambda object. That temporary lives until the
  // end of this full expression, and run_awaitable returns only after the coroutine has finished;
  // keeping the awaitable for later would leave the captures dangling.
  const bool connected = run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start(local_config(dir));
    EXPECT_TRUE(started) << started.error().report();
    // The ASSERT macros use a plain return, which a coroutine does not allow, so an EXPECT is
    // followed by a co_return of its own. The other coroutines in these tests do the same.
    if (!started) {
      co_return false;
    }
    RunningServer& server = *started;
    EXPECT_NE(server.bound.control.port(), 0);
    EXPECT_NE(server.bound.media.port(), 0);
    EXPECT_EQ(server.control_host_port(), "127.0.0.1:" + std::to_string(server.bound.control.port()));
    EXPECT_EQ(server.media_host_port(), "127.0.0.1:" + std::to_string(server.bound.media.port()));
    EXPECT_EQ(server.state->listeners().bound(), server.bound);
    EXPECT_EQ(server.cert_pem(), std::nullopt) << "an insecure server has no certificate";
    // The accept loop comes first in the list, before the workers.
    EXPECT_EQ(names_of(server.tasks), then_workers({"accept_loop"}));

    auto udp_socket = server.state->listeners().udp();
    EXPECT_TRUE(udp_socket && udp_socket->is_open());
    EXPECT_EQ(udp_socket->local_endpoint(), server.bound.media);

    tcp::socket client(co_await asio::this_coro::executor);
    // as_tuple turns a refused connection into an error code instead of an exception, so the
    // shutdown below still runs and the result is reported at the end.
    auto [ec] = co_await client.async_connect(server.bound.control, asio::as_tuple(asio::use_awaitable));
    // Copied before the move: server refers to *started, which shutdown() takes over on the next
    // line. The copies still report the state of the same tasks.
    const std::vector<Task> tasks = server.tasks;
    // Returns how many tasks had not ended when their time was up.
    const std::size_t left = co_await RunningServer::shutdown(std::move(*started));
    EXPECT_EQ(left, 0u) << "a task outlived its shutdown time";
    for (const auto& t : tasks) {
      EXPECT_TRUE(t.done()) << t.name() << " still runs after shutdown";
    }
    co_return !ec;
  }());
  EXPECT_TRUE(connected) << "the control port refused a connection";
}

TEST(StartUp, TlsServerHandsOutTheCertificateInUse) {
  TempDir dir;
  Config config = local_config(dir);
  // local_config asks for plain transport, so this switches TLS on. The directory is new and holds
  // no certificate, so the start has to provide one.
  config.insecure = false;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start(std::move(config));
    EXPECT_TRUE(started) << started.error().report();
    if (!started) {
      co_return false;
    }
    EXPECT_TRUE(started->state->tls());
    // The certificate handed out must be the one the state holds for serving.
    EXPECT_EQ(started->cert_pem(), started->state->tls() ? std::optional(started->state->tls()->cert_pem) : std::nullopt);
    EXPECT_NE(started->cert_pem().value_or("").find("BEGIN CERTIFICATE"), std::string::npos);
    co_await RunningServer::shutdown(std::move(*started));
    co_return true;
  }());
}

TEST(StartUp, BindFailuresNameTheirStep) {
  asio::io_context io;
  // These two sockets hold their ports for the whole test. Port 0 lets the kernel pick free ones,
  // which are then read back from the local endpoints.
  tcp::acceptor taken_tcp(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket taken_udp(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t tcp_port = taken_tcp.local_endpoint().port();
  const std::uint16_t udp_port = taken_udp.local_endpoint().port();
  struct Case {
    std::uint16_t control_port;
    std::uint16_t media_port;
    std::string context;
  };
  // The port not under test is 0, so just one of the two binds can fail. The chain lists the outer
  // context first and the system's message after it.
  const std::vector<Case> cases = {
      {tcp_port, 0, "binding TCP 127.0.0.1:" + std::to_string(tcp_port)},
      {0, udp_port, "binding UDP 127.0.0.1:" + std::to_string(udp_port)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Config config = local_config(dir);
    config.control_port = c.control_port;
    config.media_port = c.media_port;
    auto started = run_awaitable(start(std::move(config)));
    ASSERT_FALSE(started) << "started on a port already taken: " << c.context;
    EXPECT_EQ(started.error().chain(), (std::vector<std::string>{c.context, "Address already in use"}));
  }
}

// The builder of the panel fails, and the start must still succeed. The hub has to be enabled,
// because on any other server the panel is skipped and its builder would not be reached.
TEST(StartUp, APanelThatCannotBeBuiltIsLoggedAndTheServerServesWithoutIt) {
  TempDir dir;
  Config config = local_config(dir);
  config.admin_web.enabled = true;
  config.admin_web.port = 0;
  config.hub.enabled = true;
  ServerTasks tasks = ServerTasks::of_this_build();
  std::optional<WatchFlag::Watcher> seen;
  tasks.accept_loop = [&](tcp::acceptor, std::shared_ptr<ServerState>, tls::ServerConfig,
                          WatchFlag::Watcher shutdown, std::size_t) -> asio::awaitable<void> {
    // Keeps only its view of the flag, so the test ends whether or not the flag is raised.
    seen = shutdown;
    co_return;
  };
  tasks.admin_panel = [](std::shared_ptr<ServerState>, AdminWebSection) -> asio::awaitable<Result<PanelLoop>> {
    co_return fail("the panel cannot read its files");
  };
  log::Capture capture;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start(std::move(config), tasks);
    EXPECT_TRUE(started) << started.error().report();
    if (!started) {
      co_return false;
    }
    EXPECT_FALSE(started->panel);
    // No entry for the panel: a panel that fails to build leaves no task behind.
    EXPECT_EQ(names_of(started->tasks), then_workers({"accept_loop"}));
    // seen is set once the replaced accept loop has run. A flag still down at this point shows
    // that the failed panel did not set off a shutdown.
    EXPECT_TRUE(seen && !seen->value()) << "the server stopped serving for its panel";
    co_await RunningServer::shutdown(std::move(*started));
    co_return true;
  }());
  std::size_t errors = 0;
  for (const auto& record : capture.records()) {
    if (record.message == "the admin panel did not start" && record.level == log::Level::error) {
      // Level and message are tested together, so the same text logged as a warning would not
      // count, and a second error line would fail the check below.
      ++errors;
      EXPECT_EQ(record.field("error"), "the panel cannot read its files");
    }
  }
  EXPECT_EQ(errors, 1u);
}

TEST(StartUp, AdminPanelRunsOnlyOnAHubAndOnItsTrimmedAddress) {
  struct Case {
    bool hub;
    std::vector<std::string> tasks;
    std::size_t skipped_warnings;
  };
  // Without a hub the panel gives one warning and no task. With a hub there is no warning, and its
  // task comes after the workers.
  const std::vector<Case> cases = {
      {false, then_workers({"accept_loop"}), 1},
      {true, then_workers({"accept_loop", "admin_web::serve"}), 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Config config = local_config(dir);
    config.admin_web.enabled = true;
    // make_address rejects text with blanks around it, so the start has to trim the value before
    // it binds. The section passed to the panel keeps the blanks, as the builder below checks.
    config.admin_web.bind = "  127.0.0.1 \t";
    config.admin_web.port = 0;
    config.hub.enabled = c.hub;
    ServerTasks tasks = ServerTasks::of_this_build();
    // The panel starts in two stages: the builder gets the section and returns a loop, and the
    // start then runs that loop with a listener already bound. A failure to build can thus be told
    // from one while serving.
    tasks.admin_panel = [](std::shared_ptr<ServerState>,
                           AdminWebSection section) -> asio::awaitable<Result<PanelLoop>> {
      EXPECT_EQ(section.bind, "  127.0.0.1 \t") << "the panel gets its section as configured";
      co_return PanelLoop([](tcp::acceptor listener, WatchFlag::Watcher shutdown) -> asio::awaitable<void> {
        EXPECT_EQ(listener.local_endpoint().address(), asio::ip::make_address("127.0.0.1"));
        co_await wait_until_raised(shutdown);
      });
    };
    log::Capture capture;
    run_awaitable([&]() -> asio::awaitable<bool> {
      auto started = co_await start(std::move(config), tasks);
      EXPECT_TRUE(started) << started.error().report();
      if (!started) {
        co_return false;
      }
      EXPECT_EQ(names_of(started->tasks), c.tasks) << "hub " << c.hub;
      EXPECT_EQ(started->panel.has_value(), c.hub) << "hub " << c.hub;
      co_await RunningServer::shutdown(std::move(*started));
      co_return true;
    }());
    EXPECT_EQ(capture.count("[admin_web] is enabled, but this server is not a hub; the admin panel is skipped"),
              c.skipped_warnings)
        << "hub " << c.hub;
    EXPECT_EQ(capture.count("admin panel listening"), c.hub ? 1u : 0u) << "hub " << c.hub;
  }
}

TEST(StartUp, WorkersSpawnInSlotOrderPassingOverEmptySlotsAndLiveKitComesLast) {
  TempDir dir;
  ServerTasks tasks = ServerTasks::of_this_build();
  // The slot in the middle has no body and must leave neither a task nor a gap in the list of
  // names.
  tasks.workers = {{"first", until_shutdown()}, {"not built", {}}, {"second", until_shutdown()}};
  // Unlike a worker slot, which hands over a body, this one spawns its own task and may return
  // none. It borrows the executor of the media socket and takes its own receiver for the shutdown
  // flag.
  tasks.livekit = [](std::shared_ptr<ServerState> state) -> std::optional<Task> {
    return Task::spawn(state->listeners().udp()->get_executor(), "livekit_child::supervise",
                       until_shutdown()(state, state->shutdown_receiver()));
  };
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start(local_config(dir), tasks);
    EXPECT_TRUE(started) << started.error().report();
    if (!started) {
      co_return false;
    }
    EXPECT_EQ(names_of(started->tasks),
              (std::vector<std::string>{"accept_loop", "first", "second", "livekit_child::supervise"}));
    // Zero means that the LiveKit task saw the flag and ended in time as well, although it was not
    // spawned from a worker slot.
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started)), 0u);
    co_return true;
  }());
}

// One task ignores the shutdown flag and the next one obeys it. The shutdown must give up on the
// first after its time, count it, and still wait for the second.
TEST(RunningServerShutdown, LeavesAStubbornTaskRunningAndStillWaitsForTheNext) {
  TempDir dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto release = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
    ServerTasks tasks = ServerTasks::of_this_build();
    tasks.workers = {
        {"stubborn", [release](std::shared_ptr<ServerState>, WatchFlag::Watcher) { return wait_on(release); }},
        {"obedient", until_shutdown()},
    };
    auto started = co_await start(local_config(dir), tasks);
    EXPECT_TRUE(started) << started.error().report();
    if (!started) {
      co_return false;
    }
    // The handles are in spawn order: 0 is the accept loop, 1 the stubborn task and 2 the obedient
    // one.
    const std::vector<Task> handles = started->tasks;
    // The short limit keeps the test quick, since the stubborn task uses up its time whatever the
    // limit is.
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started), std::chrono::milliseconds(20)), 1u);
    EXPECT_FALSE(handles[1].done()) << "the stubborn task was stopped, not left";
    EXPECT_TRUE(handles[2].done()) << "the task after the stubborn one was not waited for";
    // Lets the stubborn task end. Nothing else in this test would, as it does not look at the
    // shutdown flag.
    release->waker()();
    co_return true;
  }());
}

// Two starts share one directory under different names. The identity and the channels must be
// kept, while the stored metadata follows the config of the latest start.
TEST(StartUp, SecondStartReusesIdentityAndStoreAndRewritesTheMetadata) {
  TempDir dir;
  std::vector<std::string> ids;
  for (const std::string name : {"First name", "Second name"}) {
    Config config = local_config(dir);
    config.name = name;
    run_awaitable([&]() -> asio::awaitable<bool> {
      auto started = co_await start(std::move(config));
      EXPECT_TRUE(started) << started.error().report();
      if (!started) {
        co_return false;
      }
      ids.push_back(started->state->identity().server_id_hex());
      co_await RunningServer::shutdown(std::move(*started));
      co_return true;
    }());
    // Read in each round, after the shutdown. In the second round the name is "Second name", the
    // id is the one from the first round, and there are still 2 channels, not 4.
    auto store = reopen(dir);
    EXPECT_EQ(store->meta_get("server_name").value(), name);
    EXPECT_EQ(store->meta_get("server_id").value(), ids.back());
    EXPECT_EQ(store->meta_get("schema_version").value(), std::to_string(store->schema_version().value()));
    EXPECT_EQ(store->channels().channel_count().value(), 2u) << "the second start seeded again";
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]) << "the second start made a new identity";
}

TEST(HostPort, WritesIpv6InBracketsWithoutScope) {
  struct Case {
    std::string address;
    std::uint16_t port;
    std::string expected;
  };
  // The brackets keep the colons of an IPv6 address apart from the one before the port. The
  // address is written in its short form, so 2001:db8:0:0:0:0:0:1 becomes 2001:db8::1, and the
  // scope is dropped: fe80::1%1 with port 9 gives [fe80::1]:9. IPv4 addresses take no brackets,
  // but one mapped into IPv6 does.
  const std::vector<Case> cases = {
      {"127.0.0.1", 8443, "127.0.0.1:8443"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"::1", 8443, "[::1]:8443"},
      {"2001:db8:0:0:0:0:0:1", 5, "[2001:db8::1]:5"},
      {"fe80::1%1", 9, "[fe80::1]:9"},
      {"::ffff:10.0.0.1", 7, "[::ffff:10.0.0.1]:7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_port(asio::ip::make_address(c.address), c.port), c.expected) << c.address;
  }
}

}  // namespace
}  // namespace harbek::server
