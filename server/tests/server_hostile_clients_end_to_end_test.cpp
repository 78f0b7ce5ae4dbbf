// Clients that try to hold every connection, park large messages before signing in, write into channels
// they may not view, or reuse another member's message id: real servers on loopback, driven over the wire
// by the protocol test client.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto.h"
#include "end_to_end_support.h"
#include "loopback_support.h"
#include "net/listener.h"
#include "net/session_loop.h"
#include "net/tcp_stream.h"
#include "protocol_client_support.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "state/permissions.h"
#include "state/sessions.h"
#include "state_test_support.h"
#include "store/attachments.h"
#include "store/database.h"
#include "store/permissions.h"
#include "store/rows.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using selftest::TestClient;
using testing_support::frame_is;
using testing_support::join_as;
using testing_support::JoinedPerson;
using testing_support::kTransferGuard;
using testing_support::on_a_running_server;
using testing_support::run_awaitable;

constexpr std::string_view kRateLimited = "control rate limit exceeded, slow down";
constexpr std::string_view kCannotView = "you may not view channels in this channel";

using Errors = std::vector<std::pair<std::uint64_t, std::string>>;

Errors errors_in(const std::vector<core::Frame>& frames) {
  Errors out;
  for (const auto& f : frames) {
    if (const auto* e = f.get<core::Error>()) {
      out.emplace_back(e->code, e->detail.value_or(""));
    }
  }
  return out;
}

template <class T>
std::size_t count_of(const std::vector<core::Frame>& frames) {
  return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), frame_is<T>()));
}

// The next ERROR the client is sent, as (code, text); (0, "") when none came.
asio::awaitable<std::pair<std::uint64_t, std::string>> next_error(TestClient& client) {
  auto got = co_await client.wait_for(kTransferGuard, frame_is<core::Error>());
  if (!got || !*got) {
    co_return std::pair<std::uint64_t, std::string>{0, ""};
  }
  const auto* e = (*got)->get<core::Error>();
  co_return std::pair{e->code, e->detail.value_or("")};
}

// Everything queued for the client before the server's answer to a request naming a channel that does not
// exist: one connection's frames are handled and answered in order, so whatever its earlier frames caused
// has arrived by then.
asio::awaitable<std::vector<core::Frame>> frames_until_synced(TestClient& client) {
  constexpr std::uint64_t kNoChannel = 999999;
  const core::Frame ask(core::HistoryReq{kNoChannel, 0, 1});
  EXPECT_TRUE(co_await client.send(ask));
  auto answer = co_await client.wait_for(kTransferGuard, [](const core::Frame& f) {
    const auto* e = f.get<core::Error>();
    return e != nullptr && e->detail == "no channel with id " + std::to_string(kNoChannel);
  });
  EXPECT_TRUE(answer && *answer) << "no answer to the request that syncs";
  co_return client.drain();
}

std::uint64_t first_text_channel(const TestClient& client) {
  if (client.auth()) {
    for (const core::Channel& c : client.auth()->channels) {
      if (c.kind == 0) {
        return c.id;
      }
    }
  }
  return 0;
}

core::MsgSend message(std::uint64_t channel, std::uint8_t id, std::uint8_t body) {
  core::MsgSend f;
  f.channel = channel;
  f.msg_id.fill(id);
  f.ct = core::Bytes(32, body);
  f.sig.fill(body);
  f.sent_at = now_ms();
  return f;
}

asio::awaitable<core::History> history(TestClient& client, std::uint64_t channel) {
  const core::Frame ask(core::HistoryReq{channel, 0, 200});
  EXPECT_TRUE(co_await client.send(ask));
  auto page = co_await client.wait_for(kTransferGuard, frame_is<core::History>());
  EXPECT_TRUE(page && *page) << "no HISTORY";
  co_return page&&* page ? *(*page)->get<core::History>() : core::History{};
}

// Changes what the running server's members may do in a channel, as an operator would.
asio::awaitable<void> set_member_override(ServerState& state, std::uint64_t channel, std::uint32_t user,
                                          std::uint64_t allow, std::uint64_t deny) {
  auto write = [=](Store& store) {
    return store.permissions().set_channel_override(channel, static_cast<std::uint64_t>(OverrideKind::member), user,
                                                    allow, deny);
  };
  EXPECT_TRUE(co_await state.db().run(std::move(write))) << "writing an override";
  EXPECT_TRUE(co_await state.permissions().reload()) << "reloading the permissions";
}

// The real accept loop, connection host and session loop over a state whose clock only the test moves,
// with `limit` connection permits in place of 512.
class ClockedServer {
 public:
  explicit ClockedServer(std::size_t limit) {
    tcp::acceptor acceptor(io_.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    endpoint_ = acceptor.local_endpoint();
    asio::co_spawn(io_.io(),
                   http::accept_loop(std::move(acceptor), h_.shared(), connection_handlers(), nullptr,
                                     h_.state().shutdown_receiver(), limit),
                   asio::detached);
  }
  ~ClockedServer() {
    h_.state().shutdown();
    EXPECT_TRUE(testing_support::eventually([&] { return h_.state().sessions().client_count() == 0; }))
        << "a session outlived the shutdown";
    io_.finish();
  }

  testing_support::FakeClock& clock() { return h_.clock(); }

  // A client upgraded to the control WebSocket over plain TCP; an error when the server closed at once.
  asio::awaitable<Result<TestClient>> connect() const {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [failed] = co_await socket.async_connect(endpoint_, asio::as_tuple(asio::use_awaitable));
    if (failed) {
      co_return fail(failed.message());
    }
    co_return co_await TestClient::upgrade(http::make_tcp_stream(std::move(socket)),
                                           asio::ip::udp::endpoint(endpoint_.address(), endpoint_.port()));
  }

 private:
  testing_support::StateHarness h_;
  testing_support::IoThread io_;
  tcp::endpoint endpoint_;
};

// Pumps until the client has answered one more ping; false when the connection ended first.
asio::awaitable<bool> answer_a_ping(TestClient& client) {
  const std::size_t before = client.pings_answered();
  const auto give_up = std::chrono::steady_clock::now() + kTransferGuard;
  while (client.pings_answered() == before && std::chrono::steady_clock::now() < give_up) {
    auto open = co_await client.pump(1s);
    if (!open || !*open) {
      co_return false;
    }
  }
  co_return client.pings_answered() > before;
}

// Pumps, answering pings, until the server's close frame came.
asio::awaitable<std::optional<selftest::ServerClose>> closed_by_server(TestClient& client) {
  const auto give_up = std::chrono::steady_clock::now() + kTransferGuard;
  while (!client.server_close() && std::chrono::steady_clock::now() < give_up) {
    auto open = co_await client.pump(1s);
    if (!open || !*open) {
      break;
    }
  }
  co_return client.server_close();
}

TEST(HostileClients, connections_that_never_authenticate_lose_their_permits_after_120_seconds) {
  ClockedServer server(3);
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto member = co_await server.connect();
    auto late = co_await server.connect();
    auto idle = co_await server.connect();
    if (!member || !late || !idle) {
      ADD_FAILURE() << "could not connect the first three clients";
      co_return false;
    }
    EXPECT_TRUE(co_await member->join("member", std::nullopt)) << "the member could not join";
    EXPECT_TRUE(co_await late->handshake("late")) << "no WELCOME";
    EXPECT_FALSE(co_await server.connect()) << "a fourth connection was served with three permits";

    // Every client answers every ping, and nothing else; only the member has authenticated. Steps just
    // short of the member's silence limit, so only its pongs keep it.
    const std::vector<TestClient*> all{&*member, &*late, &*idle};
    for (int step = 1; step <= 4; ++step) {
      server.clock().advance(29s);
      for (TestClient* client : all) {
        EXPECT_TRUE(co_await answer_a_ping(*client)) << "a client was closed at " << step * 29 << " s";
      }
    }
    server.clock().advance(3s);
    EXPECT_TRUE(co_await late->identify("late")) << "authenticating at 119 s failed";
    server.clock().advance(1s);

    const auto close = co_await closed_by_server(*idle);
    EXPECT_TRUE(close) << "the client that never authenticated is still connected at 120 s";
    if (close) {
      EXPECT_EQ(close->code, 1000);
      EXPECT_EQ(close->reason, "not authenticated within 120 seconds");
    }
    server.clock().advance(10s);
    for (TestClient* client : {&*member, &*late}) {
      EXPECT_TRUE(co_await answer_a_ping(*client)) << "an authenticated client that answers pings was closed";
    }

    // The freed permit takes a new client, which may authenticate.
    std::optional<TestClient> next;
    const auto give_up = std::chrono::steady_clock::now() + kTransferGuard;
    while (!next && std::chrono::steady_clock::now() < give_up) {
      if (auto connected = co_await server.connect()) {
        next.emplace(std::move(*connected));
      }
    }
    EXPECT_TRUE(next) << "no connection was admitted after the lock-out";
    if (next) {
      EXPECT_TRUE(co_await next->join("next", std::nullopt));
    }
    co_return true;
  }());
}

TEST(HostileClients, before_authentication_a_message_may_hold_64_kib_and_after_it_2_mib) {
  on_a_running_server([](RunningServer& server) -> asio::awaitable<void> {
    auto client = co_await TestClient::connect_tls(server.bound.control, server.cert_pem().value_or(""), "localhost");
    EXPECT_TRUE(client) << "could not connect";
    if (client) {
      const std::vector<std::uint8_t> exactly(http::kMaxUnauthenticatedMessage, 0xff);
      const std::vector<std::uint8_t> one_more(http::kMaxUnauthenticatedMessage + 1, 0xff);
      auto decoded = core::Frame::decode(one_more);
      const std::string undecodable = decoded ? "" : decoded.error().to_string();
      const core::Frame chunk(core::StreamChunk{1, core::Bytes(512 * 1024, 0x5a)});

      EXPECT_TRUE(co_await client->send_raw(one_more));
      EXPECT_EQ(co_await next_error(*client), std::pair(std::uint64_t{7}, std::string(kRateLimited)))
          << "64 KiB + 1 before authentication";
      EXPECT_TRUE(co_await client->send_raw(exactly));
      EXPECT_EQ((co_await next_error(*client)).first, 1u) << "exactly 64 KiB was not decoded";
      EXPECT_TRUE(co_await client->send(chunk));
      EXPECT_EQ(co_await next_error(*client), std::pair(std::uint64_t{7}, std::string(kRateLimited)))
          << "a 512 KiB screen-share chunk before authentication";

      EXPECT_TRUE(co_await client->join("ada", std::nullopt));
      EXPECT_TRUE(co_await client->send_raw(one_more));
      EXPECT_EQ(co_await next_error(*client), std::pair(std::uint64_t{1}, undecodable))
          << "64 KiB + 1 after authentication was not decoded";
      EXPECT_TRUE(co_await client->send(chunk));
      EXPECT_TRUE(errors_in(co_await frames_until_synced(*client)).empty())
          << "a 512 KiB screen-share chunk after authentication was refused";
    }
  });
}

TEST(HostileClients, a_member_who_may_not_view_a_channel_cannot_post_type_edit_or_upload_there) {
  on_a_running_server([](RunningServer& server) -> asio::awaitable<void> {
    ServerState& state = *server.state;
    JoinedPerson viewer = co_await join_as(server, core::crypto::Seed{1}, 1);
    JoinedPerson outsider = co_await join_as(server, core::crypto::Seed{2}, 1);
    JoinedPerson reader = co_await join_as(server, core::crypto::Seed{3}, 1);
    if (viewer.clients.empty() || outsider.clients.empty() || reader.clients.empty()) {
      co_return;
    }
    TestClient& out = outsider.clients[0];
    const std::uint64_t channel = first_text_channel(out);
    const core::Frame earlier(message(channel, 0x40, 1));
    EXPECT_TRUE(co_await out.send(earlier));
    auto echo = co_await out.wait_for(kTransferGuard, frame_is<core::Msg>());
    EXPECT_TRUE(echo && *echo) << "no echo of the earlier message";

    co_await set_member_override(state, channel, outsider.id, 0, Permission::VIEW_CHANNELS);
    co_await set_member_override(state, channel, reader.id, 0, Permission::SEND_MESSAGES);
    (void)co_await frames_until_synced(viewer.clients[0]);

    core::MsgEdit edit{channel, message(channel, 0x40, 1).msg_id, core::Bytes(32, 9), {}, now_ms()};
    std::vector<core::Frame> writes;
    writes.emplace_back(message(channel, 0x41, 2));
    writes.emplace_back(core::Typing{channel, {}});
    writes.emplace_back(std::move(edit));
    writes.emplace_back(core::AttachBegin{channel, 10, {}});
    // Named apart: g++ 12 cannot keep an initializer list's array across a co_await.
    const Errors cannot_view{{5, std::string(kCannotView)}};
    const Errors cannot_send{{5, std::string("you may not send messages in this channel")}};
    for (const core::Frame& write : writes) {
      EXPECT_TRUE(co_await out.send(write));
      EXPECT_EQ(errors_in(co_await frames_until_synced(out)), cannot_view) << write.debug();
    }
    // Viewing is no leave to post: the send check still answers a viewer who may not send.
    const core::Frame unsendable(message(channel, 0x42, 3));
    EXPECT_TRUE(co_await reader.clients[0].send(unsendable));
    EXPECT_EQ(errors_in(co_await frames_until_synced(reader.clients[0])), cannot_send);

    const std::vector<core::Frame> seen = co_await frames_until_synced(viewer.clients[0]);
    EXPECT_EQ(count_of<core::Msg>(seen) + count_of<core::Typing>(seen) + count_of<core::MsgEdited>(seen), 0u)
        << "a refused write reached a viewer";
    const core::History page = co_await history(viewer.clients[0], channel);
    EXPECT_EQ(page.messages.size(), 1u) << "a refused message was stored";
    if (!page.messages.empty()) {
      EXPECT_EQ(page.messages[0].ct, core::Bytes(32, 1)) << "a refused edit was stored";
    }
    auto uploads = co_await state.db().run([](Store& store) { return store.attachments().attachment_total(); });
    EXPECT_EQ(uploads.value_or(1), 0u) << "a refused upload was begun";
  });
}

TEST(HostileClients, a_message_id_already_in_the_channel_is_refused_and_racing_sends_store_one) {
  using namespace asio::experimental::awaitable_operators;
  on_a_running_server([](RunningServer& server) -> asio::awaitable<void> {
    JoinedPerson victim = co_await join_as(server, core::crypto::Seed{4}, 2);
    JoinedPerson impostor = co_await join_as(server, core::crypto::Seed{5}, 2);
    JoinedPerson moderator = co_await join_as(server, core::crypto::Seed{6}, 1);
    if (victim.clients.size() != 2 || impostor.clients.size() != 2 || moderator.clients.empty()) {
      co_return;
    }
    const std::uint64_t channel = first_text_channel(moderator.clients[0]);
    co_await set_member_override(*server.state, channel, moderator.id, Permission::MANAGE_MESSAGES, 0);
    const core::Frame original(message(channel, 0x51, 1));
    const core::Frame copy(message(channel, 0x51, 2));
    const std::string taken = "a message with id " + core::crypto::to_hex(message(channel, 0x51, 0).msg_id) +
                              " already exists in this channel";
    const Errors id_taken{{8, taken}};

    EXPECT_TRUE(co_await victim.clients[0].send(original));
    (void)co_await frames_until_synced(victim.clients[0]);
    EXPECT_TRUE(co_await impostor.clients[0].send(copy));
    EXPECT_EQ(errors_in(co_await frames_until_synced(impostor.clients[0])), id_taken);
    EXPECT_EQ(count_of<core::Msg>(co_await frames_until_synced(victim.clients[1])), 1u)
        << "the victim's other device did not get exactly the original";

    // Four sends of one fresh id at once, from two users: one is stored, three are refused.
    std::vector<core::Frame> racing;
    for (std::uint8_t body = 10; body < 14; ++body) {
      racing.emplace_back(message(channel, 0x52, body));
    }
    std::vector<TestClient*> racers{&victim.clients[0], &victim.clients[1], &impostor.clients[0], &impostor.clients[1]};
    (void)co_await ((racers[0]->send(racing[0]) && racers[1]->send(racing[1])) &&
                    (racers[2]->send(racing[2]) && racers[3]->send(racing[3])));
    std::size_t refused = 0;
    for (TestClient* racer : racers) {
      for (const auto& [code, text] : errors_in(co_await frames_until_synced(*racer))) {
        refused += code == 8 ? 1 : 0;
      }
    }
    EXPECT_EQ(refused, 3u);

    const core::Frame remove(core::MsgDelete{channel, message(channel, 0x51, 0).msg_id});
    EXPECT_TRUE(co_await moderator.clients[0].send(remove));
    auto deleted = co_await moderator.clients[0].wait_for(kTransferGuard, frame_is<core::MsgDeleted>());
    EXPECT_TRUE(deleted && *deleted) << "the moderator's delete was not announced";
    const core::History page = co_await history(moderator.clients[0], channel);
    std::vector<core::MsgFields> original_rows;
    std::size_t raced_rows = 0;
    for (const auto& m : page.messages) {
      if (m.msg_id[0] == 0x51) {
        original_rows.push_back(m);
      }
      raced_rows += m.msg_id[0] == 0x52 ? 1 : 0;
    }
    EXPECT_EQ(raced_rows, 1u) << "racing sends of one id";
    EXPECT_EQ(original_rows.size(), 1u) << "the impostor's copy was stored";
    if (!original_rows.empty()) {
      EXPECT_EQ(original_rows[0].sender, victim.id);
      EXPECT_TRUE(original_rows[0].deleted) << "the moderator's delete missed the message that was meant";
    }
  });
}

}  // namespace
}  // namespace harbek::server
