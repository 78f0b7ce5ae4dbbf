/*
 * Brings a server up from its configuration and takes it down again. start_with_config_path
 * prepares what is kept on disk, creates the shared ServerState, binds the TCP and UDP sockets and
 * passes the listener to spawn_tasks, which starts the accept loop, the admin panel, the workers
 * and the LiveKit supervisor. Each runs as a Task, whose shared State records its end and wakes
 * those who wait for it. All are given or can reach the same shutdown flag;
 * RunningServer::shutdown raises it and gives each task a limited time. ServerTasks holds the
 * bodies as callables, so a caller can supply others.
 */
#include "server/startup.h"

#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin_web/admin_web.h"
#include "config/text.h"
#include "handlers/client_bytes.h"
#include "log.h"
#include "mail/smtp_client.h"
#include "media/livekit_child.h"
#include "media/rtc_proxy.h"
#include "media/udp_listener.h"
#include "net/connection_handlers.h"
#include "net/listener.h"
#include "runtime/spawn.h"
#include "state/custody.h"
#include "state/listeners.h"
#include "state/services.h"
#include "state/wakeup.h"
#include "store/channels.h"
#include "store/refusal.h"
#include "store/store.h"
#include "sync.h"
#include "web/routes.h"
#include "workers/call_ring.h"
#include "workers/event_reminders.h"
#include "workers/fetch_worker.h"
#include "workers/outbox.h"
#include "workers/presence.h"
#include "workers/retention.h"

namespace harbek::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr std::string_view kTarget = "harbek_server";

// A channel created when the store has none: kind 0 is the text channel, kind 1 the voice channel.
struct DefaultChannel {
  std::uint64_t kind;
  std::string_view name;
  std::uint64_t position;
};
constexpr DefaultChannel kGeneral{0, "general", 0};
constexpr DefaultChannel kVoice{1, "Voice", 1};

// The configured channel limit goes to the store with the request, and the store's refusal is
// translated into the general Error that start-up returns.
Result<std::uint64_t> create_default(Store& store, const DefaultChannel& c, std::uint64_t limit) {
  auto id = store.channels().create_channel_with_limit(c.kind, c.name, 0, c.position, 0, 0, limit, 0);
  if (!id) {
    return tl::unexpected(to_error(id.error()));
  }
  return *id;
}

Error io_error(const boost::system::error_code& ec) { return Error(ec.message()); }

// The host as written when it is an IP address, else every address a name lookup gives, in its order.
template <class Protocol>
asio::awaitable<Result<std::vector<typename Protocol::endpoint>>> resolve(std::string_view host, std::uint16_t port) {
  using Endpoint = typename Protocol::endpoint;
  boost::system::error_code ec;
  // Tried first, so that an IP address needs no name lookup. It reads ::1 but not the bracketed
  // [::1].
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    co_return std::vector<Endpoint>{Endpoint(literal, port)};
  }
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple delivers a failed lookup as a value; without it the failure would be thrown past the
  // Result that callers check.
  auto [failed, found] =
      co_await resolver.async_resolve(std::string(host), std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (failed) {
    co_return tl::unexpected(io_error(failed));
  }
  std::vector<Endpoint> out;
  for (const auto& entry : found) {
    out.push_back(entry.endpoint());
  }
  // An empty list would send bind_first through no attempt at all, and it would then report an
  // error code that was never set.
  if (out.empty()) {
    co_return fail("could not resolve to any address");
  }
  co_return out;
}

// The first address that binds; when none does, the last failure.
template <class Protocol, class Socket, class Prepare>
asio::awaitable<Result<Socket>> bind_first(std::string_view host, std::uint16_t port, Prepare prepare) {
  auto endpoints = co_await resolve<Protocol>(host, port);
  HARBEK_CO_CHECK(endpoints);
  // The sockets outlive this coroutine: the context itself, not the strand it runs on.
  const auto executor = unstranded(co_await asio::this_coro::executor);
  boost::system::error_code last;
  for (const auto& endpoint : *endpoints) {
    // Each address gets a new socket: the protocol family may differ from the last one, and a
    // socket that failed halfway is closed when it leaves the loop body.
    Socket socket(executor);
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    // `prepare` reports through the same code as `open`, so it runs only when the open succeeded;
    // otherwise its result would hide the first error.
    if (!ec) {
      prepare(socket, endpoint, ec);
    }
    if (!ec) {
      co_return std::move(socket);
    }
    last = ec;
  }
  co_return tl::unexpected(io_error(last));
}

// Not a coroutine itself: it returns bind_first's awaitable, which keeps only a view of `host`.
// The caller's text must live until the await is over.
asio::awaitable<Result<tcp::acceptor>> bind_tcp(std::string_view host, std::uint16_t port) {
  return bind_first<tcp, tcp::acceptor>(host, port,
                                        [](tcp::acceptor& a, const tcp::endpoint& at, boost::system::error_code& ec) {
                                          // Has to come before the bind to have an effect. On
                                          // POSIX systems it lets a restarted server take its port
                                          // while old connections are still in TIME_WAIT.
                                          a.set_option(tcp::acceptor::reuse_address(true), ec);
                                          // The next call overwrites `ec`, so each step runs only
                                          // if the one before it succeeded.
                                          if (!ec) {
                                            a.bind(at, ec);
                                          }
                                          if (!ec) {
                                            a.listen(asio::socket_base::max_listen_connections, ec);
                                          }
                                        });
}

// Follows the same lifetime rule for `host` as bind_tcp. No address reuse is asked for, so a port
// that another socket holds is reported as a failure.
asio::awaitable<Result<udp::socket>> bind_udp(std::string_view host, std::uint16_t port) {
  return bind_first<udp, udp::socket>(
      host, port, [](udp::socket& s, const udp::endpoint& at, boost::system::error_code& ec) { s.bind(at, ec); });
}

// The admin panel on a hub: a panel that cannot bind or be built is logged and skipped; the server runs without
// it. Answers where it listens.
asio::awaitable<std::optional<tcp::endpoint>> start_admin_panel(const std::shared_ptr<ServerState>& state,
                                                                const WatchFlag::Watcher& shutdown,
                                                                const ServerTasks& tasks, std::vector<Task>& spawned) {
  const Config& config = state->config();
  if (!config.admin_web.enabled) {
    co_return std::nullopt;
  }
  if (!config.hub.enabled) {
    log::warn(kTarget, "[admin_web] is enabled, but this server is not a hub; the admin panel is skipped");
    co_return std::nullopt;
  }
  const std::string address =
      std::string(config_text::trim(config.admin_web.bind)) + ":" + std::to_string(config.admin_web.port);
  // The port is taken before the panel is built, so an address that cannot be bound costs no
  // further work.
  auto listener = co_await bind_tcp(config_text::trim(config.admin_web.bind), config.admin_web.port);
  if (!listener) {
    const Error e = std::move(listener.error()).context("binding the admin panel to " + address);
    log::warn(kTarget, "the admin panel did not start", {{"error", admin_web::error_text(e)}});
    co_return std::nullopt;
  }
  boost::system::error_code ec;
  // Read back from the socket, because the configuration may name a host or leave the port choice
  // to the system; this is what gets logged and returned.
  const tcp::endpoint bound = listener->local_endpoint(ec);
  if (ec) {
    log::warn(kTarget, "the admin panel has no address", {{"error", ec.message()}});
    co_return std::nullopt;
  }
  if (!tasks.admin_panel) {
    log::warn(kTarget, "the admin panel did not start", {{"error", "the admin panel is not part of this build"}});
    co_return std::nullopt;
  }
  // The panel comes in two stages: this awaited call builds it and may fail, and the loop it
  // answers is what runs as a task. A failure here is logged and the server goes on.
  auto panel = co_await tasks.admin_panel(state, config.admin_web);
  if (!panel) {
    log::error(kTarget, "the admin panel did not start", {{"error", [&] { return admin_web::error_text(panel.error()); }}});
    listener->close(ec);
    co_return std::nullopt;
  }
  spawned.push_back(Task::spawn(co_await asio::this_coro::executor, "admin_web::serve",
                                (*panel)(std::move(*listener), shutdown)));
  log::info(kTarget, "admin panel listening", {{"address", host_port(bound.address(), bound.port())}});
  // The voice service's default address is the panel's default one too.
  state->services().set_panel_listener(bound.address().to_string(), bound.port());
  co_return bound;
}

// The panel of this build: `AdminWeb` serving on the listener start-up bound.
asio::awaitable<Result<PanelLoop>> build_admin_panel(std::shared_ptr<ServerState> state, AdminWebSection section) {
  // A failure to build goes back to start_admin_panel as an error, which logs it and leaves the
  // panel out.
  auto web = co_await admin_web::AdminWeb::create(std::move(state), std::move(section));
  HARBEK_CO_CHECK(web);
  co_return PanelLoop([web = std::move(*web)](tcp::acceptor listener, WatchFlag::Watcher shutdown) {
    return admin_web::serve(std::move(listener), web, std::move(shutdown));
  });
}

// Steps 12 on: everything start-up spawns.
asio::awaitable<Result<void>> spawn_tasks(const std::shared_ptr<ServerState>& state, const WatchFlag::Watcher& shutdown,
                                          tcp::acceptor control, const ServerTasks& tasks, RunningServer& server) {
  // Refers to the list inside `server`, so the tasks started here are the ones that
  // RunningServer::shutdown later waits for, in this order.
  std::vector<Task>& spawned = server.tasks;
  const auto executor = co_await asio::this_coro::executor;
  // Stays null when the server runs without TLS material.
  tls::ServerConfig tls_config = state->tls() ? state->tls()->server_config : nullptr;
  spawned.push_back(Task::spawn(executor, "accept_loop",
                                tasks.accept_loop(std::move(control), state, std::move(tls_config), shutdown,
                                                  http::kConnectionLimit)));
  server.panel = co_await start_admin_panel(state, shutdown, tasks, spawned);
  for (const auto& slot : tasks.workers) {
    // A slot with an empty body is passed over, so a ServerTasks can keep a worker's name and
    // leave the worker out.
    if (slot.body) {
      spawned.push_back(Task::spawn(executor, std::string(slot.name), slot.body(state, shutdown)));
    }
  }
  if (tasks.livekit) {
    // An empty answer means there is nothing to supervise and is not an error.
    if (auto supervisor = tasks.livekit(state)) {
      spawned.push_back(std::move(*supervisor));
    }
  }
  co_return Result<void>{};
}

}  // namespace

// What a Task and its running coroutine share. The completion handler holds its own shared_ptr, so
// the Task object may go first and there is still a state to mark as ended. The mutex is needed
// because the end and a wait can happen on different threads.
struct Task::State {
  explicit State(std::string n) : name(std::move(n)) {}

  // Sets the flag and takes the waiters in one locked step, then calls them with the lock
  // released, so that a wake which comes back to this state, for example through `done`, does not
  // deadlock.
  void finish() {
    std::vector<std::function<void()>> waiting;
    {
      MutexLock lock(mutex);
      ended = true;
      waiting.swap(waiters);
    }
    for (auto& wake : waiting) {
      wake();
    }
  }

  // `wake` runs when the task ends, at once when it has.
  void on_end(std::function<void()> wake) {
    {
      MutexLock lock(mutex);
      // The test and the append share one lock with `finish`. Either the waiter is in the list
      // before `finish` swaps it out, or the flag is already set and the wake runs below; none can
      // fall between the two.
      if (!ended) {
        waiters.push_back(std::move(wake));
        return;
      }
    }
    wake();
  }

  const std::string name;
  mutable Mutex mutex;
  bool ended HARBEK_GUARDED_BY(mutex) = false;
  std::vector<std::function<void()>> waiters HARBEK_GUARDED_BY(mutex);
};

Task Task::spawn(const asio::any_io_executor& executor, std::string name, asio::awaitable<void> body) {
  auto state = std::make_shared<State>(std::move(name));
  // Called when the body has ended, by return or by exception. An exception is logged and goes no
  // further, so one failed task does not take the others down.
  spawn_on_strand(executor, std::move(body), [state](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log::error(kTarget, "a server task failed", {{"task", state->name}, {"error", e.what()}});
      } catch (...) {
        log::error(kTarget, "a server task failed", {{"task", state->name}});
      }
    }
    // Reached after a failure too; otherwise those waiting would sit out their whole limit for a
    // task that has already ended.
    state->finish();
  });
  return Task(std::move(state));
}

const std::string& Task::name() const { return state_->name; }

bool Task::done() const {
  MutexLock lock(state_->mutex);
  return state_->ended;
}

// Races the task's end against a timer, then answers from the flag and not from the arm that won.
// A task that ends right at the limit therefore counts as ended. Running out of time does not
// cancel the task.
asio::awaitable<bool> Task::wait_for(std::chrono::steady_clock::duration limit) const {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  Wakeup ended(executor);
  state_->on_end(ended.waker());
  asio::steady_timer timer(executor, limit);
  co_await (ended.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return done();
}

std::string host_port(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    // A link-local address prints with its scope, as in fe80::1%eth0, which does not belong in
    // this form. With the scope cleared, port 443 gives [fe80::1]:443; the brackets keep the port
    // apart from the address's own colons.
    v6.scope_id(0);
    return "[" + v6.to_string() + "]:" + std::to_string(port);
  }
  return address.to_string() + ":" + std::to_string(port);
}

std::string RunningServer::control_host_port() const { return host_port(bound.control.address(), bound.control.port()); }

std::string RunningServer::media_host_port() const { return host_port(bound.media.address(), bound.media.port()); }

std::optional<std::string> RunningServer::cert_pem() const {
  if (!state->tls()) {
    return std::nullopt;
  }
  return state->tls()->cert_pem;
}

// Takes the server by value, so its tasks and state live in this frame until the waits are done.
// The waits run one after another, each with the full limit: three stuck tasks at 5 seconds each
// take 15. The flag is raised before the first wait, so the tasks wind down side by side and later
// waits are often short.
asio::awaitable<std::size_t> RunningServer::shutdown(RunningServer server, std::chrono::steady_clock::duration per_task) {
  server.state->shutdown();
  std::size_t left_running = 0;
  for (const Task& task : server.tasks) {
    if (!co_await task.wait_for(per_task)) {
      // Counted for the caller and left running; nothing here ends it by force.
      ++left_running;
    }
  }
  // Released after the waits, so that tasks still winding down can use the media socket until
  // then.
  server.state->listeners().release_udp();
  co_return left_running;
}

std::shared_ptr<const http::ConnectionHandlers> connection_handlers(rtc_proxy::Limits rtc_limits,
                                                                   http::SessionTimings sessions) {
  auto out = std::make_shared<http::ConnectionHandlers>();
  out->answer = http::serve_request;
  out->message = handlers::handle_client_bytes;
  // This handler needs a wrapper because it carries the limits; they are copied into it, so the
  // table does not depend on the caller's argument.
  out->rtc = [rtc_limits](std::shared_ptr<ServerState> state, http::Stream& stream, const http::Request& request,
                          const PeerAddress& peer) {
    return rtc_proxy::serve(std::move(state), stream, request, peer, rtc_limits);
  };
  out->departed = handlers::handle_departure;
  out->session = sessions;
  return out;
}

ServerTasks ServerTasks::of_this_build(MediaTimes media, http::SessionTimings sessions, RelayTimes relay) {
  ServerTasks t;
  t.admin_panel = build_admin_panel;
  // The times are copied into the lambda, since the returned ServerTasks outlives this function's
  // parameters. The same holds for the other captures below.
  t.accept_loop = [proxy = media.proxy, sessions](tcp::acceptor listener, std::shared_ptr<ServerState> state,
                                                  tls::ServerConfig tls, WatchFlag::Watcher shutdown,
                                                  std::size_t limit) {
    return http::accept_loop(std::move(listener), std::move(state), connection_handlers(proxy, sessions),
                             std::move(tls), std::move(shutdown), limit);
  };
  t.livekit = [child = media.child](std::shared_ptr<ServerState> state) -> std::optional<Task> {
    // Start-up binds the media socket before it spawns anything; the supervisor runs where it is served.
    const auto socket = state->listeners().udp();
    // With no media socket there is nothing to run the supervisor on, so `start` is not called;
    // both cases end in the empty answer that spawn_tasks skips.
    auto supervisor = socket ? livekit_child::start(state, child) : std::nullopt;
    if (!supervisor) {
      return std::nullopt;
    }
    return Task::spawn(socket->get_executor(), "livekit_child::supervise", std::move(*supervisor));
  };
  // Each fills its slot as its code lands; the order is the spawn order.
  t.workers = {
      {"media::run_udp_listener",
       [addresses = media.addresses](auto state, auto shutdown) {
         return run_udp_listener(state, shutdown, addresses);
       }},
      {"retention_loop", [](auto state, auto shutdown) { return workers::retention_loop(state, shutdown); }},
      {"event_loop", [](auto state, auto shutdown) { return workers::event_loop(state, shutdown); }},
      {"presence_loop", [](auto state, auto shutdown) { return workers::presence_loop(state, shutdown); }},
      {"call_ring_loop", [](auto state, auto shutdown) { return workers::call_ring_loop(state, shutdown); }},
      {"outbox_loop",
       [post = relay.post](auto state, auto shutdown) {
         workers::OutboxOptions options;
         // Without a time from the caller, the default that OutboxOptions sets for itself stays.
         options.deadline = post.value_or(options.deadline);
         return workers::outbox_loop(state, shutdown, options);
       }},
      {"attach_fetch::run",
       [fetch = relay.fetch.value_or(attach_fetch::kRequestLimit)](auto state, auto shutdown) {
         return attach_fetch::run(state, shutdown, fetch);
       }},
  };
  return t;
}

Result<void> seed_missing_channels(Store& store, const Config& config, const ServerIdentity& identity) {
  auto count = HARBEK_TRY(store.channels().channel_count());
  // One channel of whatever kind is enough to skip the seeding, so a default that was removed does
  // not come back while another channel is left.
  if (count != 0) {
    return {};
  }
  auto text = create_default(store, kGeneral, config.max_channels);
  if (!text) {
    return tl::unexpected(std::move(text.error()));
  }
  auto voice = create_default(store, kVoice, config.max_channels);
  if (!voice) {
    return tl::unexpected(std::move(voice.error()));
  }
  // Made from the server's identity, which is why the identity must be loaded before the store is
  // seeded.
  const Custodian custodian = Custodian::from_identity(identity);
  for (const std::uint64_t channel : {*text, *voice}) {
    HARBEK_TRY(custodian.mint_if_absent(store, channel, 1));
  }
  log::info(kTarget, "seeded the default channels", {{"text", *text}, {"voice", *voice}});
  return {};
}

Result<void> prepare_data_dir(const Config& config) {
  // Comes first, so that a configuration that is refused creates nothing on disk.
  HARBEK_TRY(config.validate());
  std::error_code created;
  // A directory that already exists is not an error here, so the function can be called again on
  // every start.
  std::filesystem::create_directories(config.data_path(), created);
  if (created) {
    return tl::unexpected(Error(created.message()).context("creating " + config.data_dir));
  }
  return {};
}

asio::awaitable<Result<RunningServer>> start_with_config_path(Config config,
                                                              std::optional<std::filesystem::path> config_path,
                                                              const ServerTasks& tasks) {
  // run_with_stop has done this before taking the lock; it is repeated for callers such as
  // `start`, which come here directly.
  HARBEK_CO_TRY(prepare_data_dir(config));
  // Needed early: the TLS step, the seeding and the stored server id below all take it.
  auto identity = HARBEK_CO_TRY(ServerIdentity::load_or_create(config.identity_path(), config.name));
  std::optional<tls::TlsMaterial> tls;
  // When this is skipped, `tls` stays empty and is handed to the state that way; the accept loop
  // then gets a null TLS configuration.
  if (!config.insecure) {
    auto material = HARBEK_CO_TRY(tls::load_or_generate(config, identity), "preparing TLS material");
    tls = std::move(material);
  }
  auto opened = HARBEK_CO_TRY(Store::open(config.database_path(), config.retention), "opening the database");
  std::shared_ptr<Store> store = std::move(opened);
  const SettingsDefaults defaults{config.gifs.provider, config.gifs.api_key, config.retention_days,
                                  config.friends.dm_ttl_s};
  HARBEK_CO_TRY(store->load_settings(defaults), "loading settings");
  HARBEK_CO_TRY(seed_missing_channels(*store, config, identity));
  HARBEK_CO_TRY(store->meta_set("server_id", identity.server_id_hex()));
  // Written on every start and not only the first, so a name changed in the configuration reaches
  // the store.
  HARBEK_CO_TRY(store->meta_set("server_name", config.name));
  auto version = HARBEK_CO_TRY(store->schema_version());
  HARBEK_CO_TRY(store->meta_set("schema_version", std::to_string(version)));

  // Copied out here because `config` is moved into the state below, while the binds still need
  // these values.
  const std::string bind = config.bind;
  const std::uint16_t control_port = config.control_port;
  const std::uint16_t media_port = config.media_port;
  // Gives the state together with a watcher of its shutdown flag; spawn_tasks passes that watcher
  // to the accept loop, the panel and the workers.
  auto [state, shutdown] = ServerState::create(std::move(config), identity, std::move(tls), std::move(store));
  state->services().set_mail_transport(mail::smtp_transport(*state));
  if (config_path) {
    state->set_config_path(*config_path);
  }
  // Detached work may outlast this coroutine, so it is started from the context's own executor and
  // not from the strand that start-up runs on.
  const auto runtime = unstranded(co_await asio::this_coro::executor);
  state->services().set_detach(
      [runtime](asio::awaitable<void> task) { spawn_on_strand(runtime, std::move(task), asio::detached); });

  // Both sockets are bound before the first task is spawned, so a port that is taken fails the
  // start with no task to wind down. The TCP side already listens from here on; early connections
  // wait in the backlog until the accept loop runs.
  auto control = co_await bind_tcp(bind, control_port);
  if (!control) {
    co_return tl::unexpected(
        std::move(control.error()).context("binding TCP " + bind + ":" + std::to_string(control_port)));
  }
  boost::system::error_code ec;
  const tcp::endpoint control_at = control->local_endpoint(ec);
  if (ec) {
    co_return tl::unexpected(io_error(ec));
  }
  state->listeners().set_bound_control(control_at);

  auto media = co_await bind_udp(bind, media_port);
  HARBEK_CO_CHECK(media, "binding UDP " + bind + ":" + std::to_string(media_port));
  const udp::endpoint media_at = media->local_endpoint(ec);
  if (ec) {
    co_return tl::unexpected(io_error(ec));
  }
  // Must precede spawn_tasks: the UDP worker is given the state and no socket, and the LiveKit
  // factory looks the socket up there.
  state->listeners().set_udp(std::make_shared<udp::socket>(std::move(*media)), media_at);

  // Starts with no tasks and no panel address; spawn_tasks fills in both through its reference.
  RunningServer server{{}, BoundAddrs{control_at, media_at}, state, std::nullopt};
  if (auto spawned = co_await spawn_tasks(state, shutdown, std::move(*control), tasks, server); !spawned) {
    // Tasks already running would go on serving a server that failed to start.
    state->shutdown();
    co_return tl::unexpected(std::move(spawned.error()));
  }
  co_return server;
}

// Returns the inner awaitable without awaiting it, so the object behind `tasks` must live until
// the caller's await is over.
asio::awaitable<Result<RunningServer>> start(Config config, const ServerTasks& tasks) {
  return start_with_config_path(std::move(config), std::nullopt, tasks);
}

}  // namespace harbek::server
