// Voice through a real server over TLS, spoken by the protocol test client: binds over UDP, relays to bound
// peers over UDP and to unbound ones over their WebSocket.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "end_to_end_support.h"
#include "media.h"
#include "media/udp_listener.h"
#include "net/deadline.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "state/sessions.h"
#include "store/rows.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
namespace media = core::media;
using namespace std::chrono_literals;
using asio::ip::udp;
using testing_support::Members;
using testing_support::with_joined_members;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The user id the server's answer to a bind names, none without an answer.
asio::awaitable<std::optional<std::uint32_t>> bind_answer(const udp::endpoint& server, const Key32& token) {
  udp::socket socket(co_await asio::this_coro::executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto bind = bind_frame(token);
  (void)co_await socket.async_send_to(asio::buffer(bind), server, kTuple);
  std::array<std::uint8_t, 256> buffer{};
  udp::endpoint from;
  auto got = co_await net::within(5s, socket.async_receive_from(asio::buffer(buffer), from, kTuple));
  if (!got) {
    co_return std::nullopt;
  }
  const auto [ec, n] = *got;
  auto parsed = media::MediaHeader::parse(std::span<const std::uint8_t>(buffer.data(), n));
  if (ec || !parsed || parsed->header.kind != media::MediaKind::Pong) {
    co_return std::nullopt;
  }
  co_return parsed->header.sender;
}

TEST(MediaEndToEnd, voice_reaches_bound_peers_over_udp_and_the_others_over_their_websocket) {
  with_joined_members({"Ada", "Grace", "Linus"}, [](RunningServer& server, Members& clients) -> asio::awaitable<void> {
    selftest::TestClient* ada = &clients[0];
    selftest::TestClient* grace = &clients[1];
    selftest::TestClient* linus = &clients[2];
    const auto& ada_auth = ada->auth();
    const auto& linus_auth = linus->auth();
    std::uint16_t voice = 0;
    for (const auto& channel : ada_auth->channels) {
      if (channel.kind == static_cast<std::uint64_t>(ChannelKind::voice)) {
        voice = static_cast<std::uint16_t>(channel.id);
      }
    }
    EXPECT_NE(voice, 0) << "a new server has a voice channel";

    EXPECT_EQ(co_await bind_answer(server.bound.media, ada_auth->session_media_token), ada_auth->user_id)
        << "the answer to a bind does not name the user";
    for (auto* client : {&*ada, &*grace, &*linus}) {
      client->media_addr = server.bound.media;
    }
    auto ada_bound = co_await ada->bind_media();
    auto grace_bound = co_await grace->bind_media();
    EXPECT_TRUE(ada_bound && grace_bound) << "a bind went unanswered";
    // Voice state is not settled over the control plane yet: the server seats the three sessions itself.
    for (const auto& session : server.state->sessions().all()) {
      session->with([&](SessionState& s) { s.voice_channel = voice; });
    }

    const core::crypto::Key32 key{};
    const std::vector<std::uint8_t> hello(120, 0x61);
    auto spoken = selftest::TestClient::build_media_frame(key, 1, voice, ada_auth->user_id, 1, 1, hello);
    EXPECT_TRUE(spoken);
    if (spoken) {
      EXPECT_TRUE(co_await ada->send_media_udp(*spoken));
      auto over_udp = co_await grace->recv_udp(5s);
      EXPECT_TRUE(over_udp && *over_udp && **over_udp == *spoken) << "the bound peer did not get the datagram as sent";
      auto over_ws = co_await linus->next_media(5s);
      EXPECT_TRUE(over_ws && *over_ws && **over_ws == *spoken) << "the unbound peer did not get it over its WebSocket";
    }

    auto answered = selftest::TestClient::build_media_frame(key, 1, voice, linus_auth->user_id, 1, 1, hello);
    EXPECT_TRUE(answered);
    if (answered) {
      EXPECT_TRUE(co_await linus->send_media_ws(*answered));
      for (auto* listener : {&*ada, &*grace}) {
        auto heard = co_await listener->recv_udp(5s);
        EXPECT_TRUE(heard && *heard && **heard == *answered)
            << "media sent over the WebSocket did not reach a bound peer";
      }
    }
  });
}

// The first words in a voice channel created a moment ago reach the listener: the relay knows the channel
// before its creator hears that it exists.
TEST(MediaEndToEnd, the_first_voice_frame_in_a_channel_created_a_moment_ago_is_relayed) {
  with_joined_members({"Ada", "Grace"}, [](RunningServer& server, Members& clients) -> asio::awaitable<void> {
    selftest::TestClient* ada = &clients[0];
    selftest::TestClient* grace = &clients[1];
    const core::Frame create = core::ChanCreate{static_cast<std::uint64_t>(ChannelKind::voice), "fresh",
                                                std::nullopt, std::nullopt, {}, std::nullopt};
    EXPECT_TRUE(co_await ada->send(create));
    auto event = co_await ada->wait_for(5s, [](const core::Frame& f) {
      const auto* e = f.get<core::ChanEvent>();
      return e != nullptr && e->op == 1 && e->channel && e->channel->name == "fresh";
    });
    EXPECT_TRUE(event && *event) << "no CHAN_EVENT for the new channel";
    if (!event || !*event) {
      co_return;
    }
    const auto voice = static_cast<std::uint16_t>((*event)->get<core::ChanEvent>()->channel->id);
    const core::Frame join = core::VoiceState{voice, false, false, false};
    for (auto* client : {ada, grace}) {
      EXPECT_TRUE((co_await testing_support::errors_after(*client, join)).empty()) << "a join was refused";
      client->media_addr = server.bound.media;
      EXPECT_TRUE(co_await client->bind_media()) << "a bind went unanswered";
    }
    const std::vector<std::uint8_t> hello(120, 0x62);
    auto spoken = selftest::TestClient::build_media_frame(core::crypto::Key32{}, 1, voice, ada->auth()->user_id, 1,
                                                          1, hello);
    EXPECT_TRUE(spoken);
    if (spoken) {
      EXPECT_TRUE(co_await ada->send_media_udp(*spoken));
      auto heard = co_await grace->recv_udp(5s);
      EXPECT_TRUE(heard && *heard && **heard == *spoken) << "the first frame in the new channel was dropped";
    }
  });
}

}  // namespace
}  // namespace harbek::server
