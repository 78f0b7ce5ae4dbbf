// Many connections whose time limits run out together, some closed by their peers first, on a server of
// several threads whose managed media child is killed and restarted between rounds: each connection ends,
// and the server goes on answering. Limits raced against their reads across threads once crashed it here.

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "media_child_support.h"
#include "net/connection.h"
#include "net/listener.h"
#include "net/tcp_stream.h"
#include "protocol_client_support.h"
#include "selftest/test_client.h"
#include "threaded_server_support.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::Client;
using testing_support::eventually;
using testing_support::ManagedServer;
using testing_support::ThreadedServer;
using testing_support::Transport;

// The control port's own head and body limit here, shortened from its 10 seconds.
constexpr auto kExpiringLimit = 300ms;

// The server's tasks with the media server's times and the control port's limit shortened.
ServerTasks expiring_quickly() {
  const auto media = testing_support::quick_media_times();
  ServerTasks tasks = ServerTasks::of_this_build(media);
  tasks.accept_loop = [proxy = media.proxy](asio::ip::tcp::acceptor listener, std::shared_ptr<ServerState> state,
                                            tls::ServerConfig tls, WatchFlag::Watcher shutdown, std::size_t limit) {
    auto handlers = connection_handlers(proxy);
    http::ConnectionService serve = [state = std::move(state), handlers](http::Stream& stream, PeerAddress peer,
                                                                           WatchFlag::Watcher watcher) {
      return http::serve_connection(state, handlers, stream, std::move(peer), std::move(watcher), kExpiringLimit);
    };
    return http::accept_connections(std::move(listener), std::move(tls), std::move(shutdown),
                                    http::ListenerSettings{limit, http::kTlsHandshakeLimit}, std::move(serve));
  };
  return tasks;
}

// The pids of this process's children whose command name starts with `name`.
std::vector<pid_t> children_named(std::string_view name) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return found;
  }
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
      continue;
    }
    const std::string comm = stat.substr(open + 1, close - open - 1);
    // After ") ": the state, then the parent's pid.
    const pid_t parent = std::atoi(stat.c_str() + close + 4);
    if (parent == ::getpid() && comm.starts_with(name) && stat[close + 2] != 'Z') {
      found.push_back(std::stoi(pid));
    }
  }
  ::closedir(proc);
  return found;
}

asio::awaitable<bool> ping_once(asio::ip::tcp::endpoint control, std::uint64_t nonce) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(control, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return false;
  }
  auto client = co_await selftest::TestClient::upgrade(http::make_tcp_stream(std::move(socket)),
                                                       asio::ip::udp::endpoint(control.address(), control.port()));
  if (!client || !co_await client->send(core::Frame(core::Ping{nonce}))) {
    co_return false;
  }
  auto pong = co_await client->wait_for(10s, [nonce](const core::Frame& f) {
    const auto* p = f.get<core::Pong>();
    return p != nullptr && p->nonce == nonce;
  });
  co_return pong && *pong;
}

// A PING on a new session answered with its PONG.
bool answers_ping(const asio::ip::tcp::endpoint& control, std::uint64_t nonce) {
  asio::io_context io;
  auto asked = asio::co_spawn(io, ping_once(control, nonce), asio::use_future);
  io.run();
  return asked.get();
}

struct Expiry {
  const char* how;
  // The child's mode (see the fake child program).
  const char* child_mode;
  const char* request;
};

const Expiry kExpiries[] = {
    {"a request head that never ends", "", "GET /api/info HTTP/1.1\r\nHost: h\r\n"},
    {"an /rtc body that never comes", "", "POST /rtc/x/1 HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n"},
    {"an /rtc answer the child never finishes", "rtc:slow-head", "GET /rtc/x HTTP/1.1\r\nHost: h\r\n\r\n"},
};

TEST(ServerExpiringLimits, ManyLimitsExpiringTogetherEndTheirConnectionsAndTheServerGoesOn) {
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer looks at every access: fewer connections keep its run short.
  constexpr int kRounds = 2;
  constexpr std::size_t kConnections = 30;
#else
  constexpr int kRounds = 4;
  constexpr std::size_t kConnections = 60;
#endif
  for (const Expiry& expiry : kExpiries) {
    SCOPED_TRACE(expiry.how);
    testing_support::TempDir dir;
    ThreadedServer server(ManagedServer::managed_config(dir, Transport::plain, expiry.child_mode), 4,
                          expiring_quickly());
    ASSERT_TRUE(server.running());
    const RunningServer& running = *server.running();
    const auto control = running.bound.control;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(eventually([&] { return running.state->services().livekit_up(); }))
          << "the probe never saw the child";
      std::vector<std::unique_ptr<Client>> clients;
      for (std::size_t i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<Client>(control));
        ASSERT_TRUE(clients.back()->connected());
        clients.back()->send(expiry.request);
      }
      // Every third peer leaves while its limit runs, with a reset, as its timer and read race.
      std::this_thread::sleep_for(kExpiringLimit / 2);
      for (std::size_t i = 0; i < clients.size(); i += 3) {
        clients[i]->reset();
      }
      for (std::size_t i = 1; i < clients.size(); ++i) {
        if (i % 3 != 0) {
          clients[i]->guard_reads(10s);
          EXPECT_NE(clients[i]->drain(), testing_support::Ending::timed_out) << "connection " << i << " was kept";
        }
      }
      clients.clear();
      ASSERT_TRUE(answers_ping(control, static_cast<std::uint64_t>(round) + 1)) << "no PONG after the round";
      // The child goes and the supervisor starts another while the next round's limits run.
      for (const pid_t child : children_named("fake_media_chil")) {
        ::kill(child, SIGKILL);
      }
    }
  }
}

}  // namespace
}  // namespace harbek::server
