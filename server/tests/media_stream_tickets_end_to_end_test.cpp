// A viewer's screen-share ticket through a real server that runs its media server itself: the stand-in media
// server in this process takes the managed child's place, clients reach its signalling only through /rtc on
// the control port, and the room service's removals reach it on loopback. The share's other road, its chunks
// over the control connection, is watched beside.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "media_child_support.h"
#include "protocol_client_support.h"
#include "running_server_support.h"
#include "selftest/fake_media_server.h"
#include "selftest/test_client.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "store/channels.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using selftest::FakeMediaServer;
using selftest::RemovalCall;
using selftest::TestClient;
using testing_support::errors_after;
using testing_support::frame_is;
using testing_support::frames_before_pong;
using testing_support::JoinedPerson;
using testing_support::Transport;

constexpr char kTicketsKey[] = "tickets-key";
constexpr char kTicketsSecret[] = "tickets secret";
// A hang guard for each wait, not a measure.
constexpr auto kTicketsGuard = 10s;

// A real server over TLS whose managed media server is the stand-in on the server's own io thread, marked
// reachable by hand: no supervisor runs. The test thread drives /rtc with blocking clients; everything that
// speaks the protocol runs on the io thread.
class TicketedServer {
 public:
  TicketedServer() {
    auto fake = FakeMediaServer::start(io_.io().get_executor(), kTicketsKey, kTicketsSecret);
    EXPECT_TRUE(fake) << fake.error().report();
    if (!fake) {
      return;
    }
    fake_.emplace(std::move(*fake));
    config_ = testing_support::loopback_config(dir_, Transport::tls);
    config_.livekit.managed = true;
    config_.livekit.api_key = kTicketsKey;
    config_.livekit.api_secret = kTicketsSecret;
    config_.livekit.http_port = fake_->address().port();
    config_.livekit.max_shares_per_channel = 2;
    ServerTasks tasks = ServerTasks::of_this_build(testing_support::quick_media_times());
    tasks.livekit = {};
    auto started = io_.run(start(config_, tasks));
    EXPECT_TRUE(started) << started.error().report();
    if (started) {
      server_.emplace(std::move(*started));
      server_->state->services().set_livekit_up(true);
    }
  }
  ~TicketedServer() {
    if (server_) {
      EXPECT_EQ(io_.run(RunningServer::shutdown(std::move(*server_))), 0u);
    }
    if (fake_) {
      io_.run([](FakeMediaServer& f) -> asio::awaitable<bool> {
        f.stop();
        co_return true;
      }(*fake_));
    }
  }
  TicketedServer(const TicketedServer&) = delete;
  TicketedServer& operator=(const TicketedServer&) = delete;

  bool started() const { return server_.has_value(); }
  RunningServer& server() { return *server_; }
  const FakeMediaServer& media() const { return *fake_; }
  template <class T>
  T run(asio::awaitable<T> task) {
    return io_.run(std::move(task));
  }

  // What /rtc answers a WebSocket upgrade presenting `token`: the head of a switched connection, or the whole
  // of any other answer.
  std::string upgrade_with(const std::string& token) {
    auto client = testing_support::control_client(*server_, config_);
    client->guard_reads(std::chrono::duration_cast<std::chrono::seconds>(kTicketsGuard));
    client->send("GET /rtc?access_token=" + token +
                 "&auto_subscribe=1 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: k\r\n\r\n");
    const std::string head = testing_support::read_head_of(*client);
    return head.starts_with("HTTP/1.1 101 ") ? head : head + client->receive(1 << 16);
  }
  // What /rtc answers a token validation asking after `token` in its Authorization field.
  std::string validate_with(const std::string& token) {
    auto client = testing_support::control_client(*server_, config_);
    client->guard_reads(std::chrono::duration_cast<std::chrono::seconds>(kTicketsGuard));
    client->send("GET /rtc/validate HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    return client->receive(1 << 16);
  }

 private:
  testing_support::TempDir dir_;
  Config config_;
  testing_support::IoThread io_;
  std::optional<FakeMediaServer> fake_;
  std::optional<RunningServer> server_;
};

const std::string kRtcSwitched =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
const std::string kNoLongerGood =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 42\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\nthe screen share ticket is no longer good\n";

core::crypto::Seed ticket_holder_seed(std::uint8_t n) {
  core::crypto::Seed seed{};
  seed.fill(n);
  return seed;
}

// The owner, who joins first; Ada, Xan and Cy sit in the voice channel P, made last so that the next channel
// made takes its id, and Q is the server's first voice channel. Xan shares in P; Ada and Cy pick his share,
// and Ada holds a viewer's ticket into P's room.
struct TicketScene {
  JoinedPerson owner, ada, xan, cy;
  std::uint64_t p = 0;
  std::uint64_t q = 0;
  std::string ticket;
};

std::string stream_room_of(const RunningServer& server, std::uint64_t channel) {
  return "harbek-" + server.state->identity().server_id_hex() + "-v" + std::to_string(channel);
}

// A voice channel made straight in the store, read into the permission and relay views.
asio::awaitable<std::uint64_t> voice_channel_made(RunningServer& server, std::string name, bool hidden) {
  auto make = [name, hidden](Store& store) -> Result<std::uint64_t> {
    auto made = store.channels().create_channel(1, name, 0, 1, 1000, 100, 1);
    if (!made) {
      return fail("the channel could not be made");
    }
    if (hidden && !store.permissions().set_channel_override(*made, static_cast<std::uint64_t>(OverrideKind::role),
                                                            kEveryoneRoleId, 0, Permission::VIEW_CHANNELS)) {
      return fail("the channel could not be hidden");
    }
    return *made;
  };
  auto made = co_await server.state->db().run(std::move(make));
  EXPECT_TRUE(made) << made.error().report();
  EXPECT_TRUE(co_await server.state->permissions().reload());
  EXPECT_TRUE(co_await server.state->media().reload_channels(true));
  co_return made.value_or(0);
}

asio::awaitable<bool> ticket_scene_set(RunningServer& server, TicketScene& s) {
  s.owner = co_await testing_support::join_as(server, ticket_holder_seed(9), 1);
  s.ada = co_await testing_support::join_as(server, ticket_holder_seed(1), 1);
  s.xan = co_await testing_support::join_as(server, ticket_holder_seed(2), 1);
  s.cy = co_await testing_support::join_as(server, ticket_holder_seed(3), 1);
  for (const JoinedPerson* p : {&s.owner, &s.ada, &s.xan, &s.cy}) {
    if (p->clients.empty()) {
      co_return false;
    }
  }
  s.q = testing_support::first_voice_channel(*s.owner.clients[0].auth());
  s.p = co_await voice_channel_made(server, "stage", false);
  TestClient& ada = s.ada.clients[0];
  TestClient& xan = s.xan.clients[0];
  TestClient& cy = s.cy.clients[0];
  const core::Frame join = core::VoiceState{s.p, false, false, false};
  const core::Frame share = core::StreamStart{s.p};
  const core::Frame pick = core::StreamSubscribe{s.p, s.xan.id, true};
  for (TestClient* c : {&ada, &xan, &cy}) {
    EXPECT_TRUE((co_await errors_after(*c, join)).empty()) << "a join of P was refused";
  }
  EXPECT_TRUE((co_await errors_after(xan, share)).empty()) << "Xan's share was refused";
  for (TestClient* c : {&ada, &cy}) {
    EXPECT_TRUE((co_await errors_after(*c, pick)).empty()) << "a pick of Xan's share was refused";
  }
  const core::Frame ask = core::StreamTicketRequest{s.p, false};
  EXPECT_TRUE(co_await ada.send(ask));
  auto handed = co_await ada.wait_for(kTicketsGuard, frame_is<core::StreamTicket>());
  if (!handed || !*handed) {
    ADD_FAILURE() << "Ada got no ticket";
    co_return false;
  }
  s.ticket = (*handed)->get<core::StreamTicket>()->ticket.token;
  const core::Frame chunk = core::StreamChunk{s.p, core::Bytes(64, 0x5a)};
  EXPECT_TRUE(co_await xan.send(chunk));
  for (TestClient* c : {&ada, &cy}) {
    EXPECT_TRUE(co_await c->wait_for(kTicketsGuard, frame_is<core::StreamFrame>())) << "no chunk reached a watcher";
    (void)co_await frames_before_pong(*c);
  }
  co_return true;
}

// Whether a STREAM_FRAME is among what `client` was sent until a PONG that follows a chunk sent before it.
asio::awaitable<bool> chunk_reached(TestClient& client) {
  // The first PONG comes before the chunks queued at its PING; the second after them.
  std::vector<core::Frame> seen = co_await frames_before_pong(client);
  std::vector<core::Frame> later = co_await frames_before_pong(client);
  seen.insert(seen.end(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
  co_return std::any_of(seen.begin(), seen.end(), [](const core::Frame& f) { return f.get<core::StreamFrame>(); });
}

// The removals the stand-in was asked for `identity`, once there is one or the guard passed; how long the
// first took to come.
asio::awaitable<std::pair<std::vector<RemovalCall>, std::chrono::milliseconds>> removals_asked_for(
    const FakeMediaServer& media, const std::string& identity, std::chrono::steady_clock::time_point since) {
  const auto of_identity = [&] {
    std::vector<RemovalCall> out;
    for (const RemovalCall& call : media.calls()) {
      if (call.identity == identity) {
        out.push_back(call);
      }
    }
    return out;
  };
  std::optional<std::chrono::milliseconds> took;
  for (auto waited = 0ms; waited < kTicketsGuard; waited += 5ms) {
    if (!of_identity().empty()) {
      took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
      break;
    }
    co_await testing_support::pause(5ms);
  }
  // A second removal, were one coming, would follow the first at once.
  co_await testing_support::pause(100ms);
  co_return std::make_pair(of_identity(), took.value_or(kTicketsGuard));
}

enum class SeatEnd : std::uint8_t {
  leave,
  switch_away,
  move,
  kick,
  ban,
  lose_view,
  delete_channel,
  close,
  leave_then_lose_view
};

struct SeatEndCase {
  const char* name;
  SeatEnd way;
};

// Each of the eight ways Ada's seat in P ends, and her leave followed by the loss of P's view: the stand-in is
// asked once to take her out of P's room, by the answer of what ended it; /rtc refuses her ticket from then
// on, to a join and a validation alike; her pick is gone and Xan's chunks reach Cy alone (none once P is
// deleted). After the delete a hidden channel N takes P's id: Ada's old ticket names N's room, and /rtc still
// refuses it.
TEST(StreamTicketsEndToEnd, every_way_a_viewers_seat_ends_takes_it_out_of_the_room_and_rtc_refuses_its_ticket) {
  const SeatEndCase cases[] = {
      {"her own leave", SeatEnd::leave},
      {"her own switch", SeatEnd::switch_away},
      {"a moderator's move", SeatEnd::move},
      {"a kick", SeatEnd::kick},
      {"a ban", SeatEnd::ban},
      {"the loss of her view", SeatEnd::lose_view},
      {"the channel's delete, and N taking its id", SeatEnd::delete_channel},
      {"the close of her session", SeatEnd::close},
      {"her own leave, then the loss of her view", SeatEnd::leave_then_lose_view},
  };
  std::vector<std::string> times;
  for (const SeatEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    TicketedServer ticketed;
    ASSERT_TRUE(ticketed.started());
    RunningServer& server = ticketed.server();
    TicketScene s;
    ASSERT_TRUE(ticketed.run(ticket_scene_set(server, s)));
    EXPECT_EQ(ticketed.upgrade_with(s.ticket), kRtcSwitched) << "her ticket did not open P's room while she sat there";

    const auto ended = ticketed.run([&]() -> asio::awaitable<std::chrono::steady_clock::time_point> {
      TestClient& owner = s.owner.clients[0];
      TestClient& ada = s.ada.clients[0];
      const core::Frame leave = core::VoiceState{0, false, false, false};
      const core::ChanOverrideSet hide{s.p, static_cast<std::uint64_t>(OverrideKind::member), s.ada.id, 0,
                                       Permission::VIEW_CHANNELS};
      auto at = std::chrono::steady_clock::now();
      std::optional<core::Frame> by_owner;
      switch (c.way) {
        case SeatEnd::leave:
          EXPECT_TRUE((co_await errors_after(ada, leave)).empty());
          break;
        case SeatEnd::switch_away: {
          const core::Frame there = core::VoiceState{s.q, false, false, false};
          EXPECT_TRUE((co_await errors_after(ada, there)).empty());
          break;
        }
        case SeatEnd::move:
          by_owner = core::UserMove{s.ada.id, s.q};
          break;
        case SeatEnd::kick:
          by_owner = core::UserKick{s.ada.id, std::string("spam")};
          break;
        case SeatEnd::ban:
          by_owner = core::UserBan{s.ada.id, std::string("raid"), 3600};
          break;
        case SeatEnd::lose_view:
          by_owner = hide;
          break;
        case SeatEnd::delete_channel:
          by_owner = core::ChanDelete{s.p};
          break;
        case SeatEnd::close:
          s.ada.clients.clear();
          break;
        case SeatEnd::leave_then_lose_view:
          EXPECT_TRUE((co_await errors_after(ada, leave)).empty());
          by_owner = hide;
          break;
      }
      if (by_owner) {
        EXPECT_TRUE((co_await errors_after(owner, *by_owner)).empty()) << "the owner's step was refused";
      }
      co_return at;
    }());

    const auto [removed, took] =
        ticketed.run(removals_asked_for(ticketed.media(), "u" + std::to_string(s.ada.id), ended));
    const RemovalCall expected{stream_room_of(server, s.p), "u" + std::to_string(s.ada.id), true, ""};
    EXPECT_EQ(removed, std::vector<RemovalCall>{expected}) << "the stand-in was not asked once to take Ada out";
    times.push_back(std::string(c.name) + " " + std::to_string(took.count()) + " ms");
    EXPECT_EQ(ticketed.upgrade_with(s.ticket), kNoLongerGood) << "/rtc let her ticket join";
    EXPECT_EQ(ticketed.validate_with(s.ticket), kNoLongerGood) << "/rtc let her ticket be validated";

    const bool deleted = c.way == SeatEnd::delete_channel;
    ticketed.run([&]() -> asio::awaitable<bool> {
      const core::Frame chunk = core::StreamChunk{s.p, core::Bytes(64, 0x5a)};
      EXPECT_TRUE(co_await s.xan.clients[0].send(chunk));
      EXPECT_EQ(co_await chunk_reached(s.cy.clients[0]), !deleted) << "Xan's chunk did not reach Cy as before";
      const bool connected = c.way != SeatEnd::kick && c.way != SeatEnd::ban && c.way != SeatEnd::close;
      if (connected) {
        EXPECT_FALSE(co_await chunk_reached(s.ada.clients[0])) << "Xan's chunk reached Ada";
      }
      co_return true;
    }());
    for (const auto& session : server.state->sessions().of(s.ada.id)) {
      EXPECT_TRUE(session->with([](const SessionState& st) { return st.stream_subscriptions.empty(); }))
          << "her pick of Xan's share stands";
    }

    if (deleted) {
      const std::uint64_t n = ticketed.run(voice_channel_made(server, "n", true));
      ASSERT_EQ(n, s.p) << "N did not take P's id";
      const std::string n_room = stream_room_of(server, n);
      EXPECT_EQ(stream_room_of(server, s.p), n_room);
      EXPECT_EQ(ticketed.upgrade_with(s.ticket), kNoLongerGood) << "/rtc let her old ticket into N's room";
      const std::size_t asked = ticketed.run([&]() -> asio::awaitable<std::size_t> {
        const core::Frame into_n = core::VoiceState{n, false, false, false};
        EXPECT_EQ((co_await errors_after(s.ada.clients[0], into_n)).size(), 1u) << "Ada joined N";
        co_return ticketed.media().call_count();
      }());
      EXPECT_EQ(asked, 2u) << "the stand-in was asked more than Ada's and Xan's removals from P";
    }
    ticketed.run([&]() -> asio::awaitable<bool> {
      s = TicketScene{};
      co_return true;
    }());
  }
  std::string shown;
  for (const std::string& t : times) {
    shown += (shown.empty() ? "" : "; ") + t;
  }
  RecordProperty("removal_after", shown);
}

}  // namespace
}  // namespace harbek::server
