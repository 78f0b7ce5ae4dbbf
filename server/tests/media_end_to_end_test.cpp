// Voice through a real server over TLS, spoken by the protocol test client: binds over UDP, relays to bound
// peers over UDP and to unbound ones over their WebSocket.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <utility>
#include <variant>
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
#include "running_server_support.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "state/permissions.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/channels.h"
#include "store/database.h"
#include "store/permissions.h"
#include "store/roles.h"
#include "store/rows.h"
#include "voice_test_support.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
namespace media = core::media;
using namespace std::chrono_literals;
using asio::ip::udp;
using testing_support::bind_both;
using testing_support::heard_voice;
using testing_support::Members;
using testing_support::Road;
using testing_support::road_name;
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

// Every session seated in `channel` by the server itself: a direct message has no VOICE_STATE of its own,
// and a deleted channel none at all.
void seat_everyone(RunningServer& server, std::uint64_t channel) {
  for (const auto& session : server.state->sessions().all()) {
    session->with([&](SessionState& s) { s.voice_channel = channel; });
  }
}

// The channel's key epoch as the store holds it now: a change of who may view it moves it on.
asio::awaitable<std::uint16_t> epoch_now(RunningServer& server, std::uint64_t channel) {
  auto read = [channel](Store& store) { return store.channels().channel_by_id(channel); };
  auto row = co_await server.state->db().run(std::move(read));
  EXPECT_TRUE(row && *row) << "channel " << channel;
  co_return static_cast<std::uint16_t>(row && *row ? (*row)->epoch : 0);
}

// A voice channel `owner` creates with room for `limit` (0: any number). 0 when it was not made.
asio::awaitable<std::uint64_t> new_voice_channel(selftest::TestClient& owner, const std::string& name,
                                                 std::uint64_t limit = 0) {
  const core::Frame create = core::ChanCreate{static_cast<std::uint64_t>(ChannelKind::voice), name, std::nullopt,
                                              std::nullopt, {}, limit == 0 ? std::nullopt : std::optional(limit)};
  EXPECT_TRUE(co_await owner.send(create));
  auto event = co_await owner.wait_for(5s, [&name](const core::Frame& f) {
    const auto* e = f.get<core::ChanEvent>();
    return e != nullptr && e->op == 1 && e->channel && e->channel->name == name;
  });
  EXPECT_TRUE(event && *event) << "no CHAN_EVENT for " << name;
  if (!event || !*event) {
    co_return 0;
  }
  co_return (*event)->get<core::ChanEvent>()->channel->id;
}

// A voice channel `owner` creates with room for `limit` (0: any number), which nobody may view but the owner
// and `viewers`. 0 when a step failed.
asio::awaitable<std::uint64_t> private_voice_channel(selftest::TestClient& owner, const std::string& name,
                                                     std::uint64_t limit, std::vector<std::uint32_t> viewers) {
  const std::uint64_t channel = co_await new_voice_channel(owner, name, limit);
  if (channel == 0) {
    co_return 0;
  }
  std::vector<core::Frame> overrides;
  overrides.emplace_back(core::ChanOverrideSet{channel, static_cast<std::uint64_t>(OverrideKind::role),
                                               kEveryoneRoleId, 0, Permission::VIEW_CHANNELS});
  for (const std::uint32_t viewer : viewers) {
    overrides.emplace_back(core::ChanOverrideSet{channel, static_cast<std::uint64_t>(OverrideKind::member), viewer,
                                                 Permission::VIEW_CHANNELS, 0});
  }
  for (const core::Frame& set : overrides) {
    EXPECT_TRUE((co_await testing_support::errors_after(owner, set)).empty()) << "an override on " << name;
  }
  co_return channel;
}

// How many of `count` voice frames `speaker` sends on `channel` over `road` reach `listener` on either of its
// roads (on its `listening` road within 5 s each when they are `due`); `seq` moves on past those sent.
asio::awaitable<int> frames_heard(RunningServer& server, selftest::TestClient& speaker,
                                  selftest::TestClient& listener, std::uint64_t channel, Road road,
                                  std::uint32_t& seq, int count = 2, bool due = false, Road listening = Road::udp) {
  const std::uint16_t epoch = co_await epoch_now(server, channel);
  int heard = 0;
  for (int i = 0; i < count; ++i) {
    heard += (co_await heard_voice(speaker, listener, channel, epoch, ++seq, due, road, listening)) ? 1 : 0;
  }
  co_return heard;
}

// Ada owns the server and sits in `booth` (room for one), Grace sits in `hidden`: only the two may view
// either. Dora holds the server-wide move permission and Linus nothing; all are bound over UDP. A move that
// would seat Linus or Dora in a channel they may not view is refused, a mover who may not view the channel
// is answered as for one that does not exist, and neither of them hears Grace on either road, nor she them.
TEST(MediaEndToEnd, a_move_into_a_channel_the_member_or_the_mover_may_not_view_is_refused_and_carries_no_voice) {
  with_joined_members({"Ada", "Grace", "Linus", "Dora"},
                      [](RunningServer& server, Members& clients) -> asio::awaitable<void> {
    selftest::TestClient& ada = clients[0];
    selftest::TestClient& grace = clients[1];
    selftest::TestClient& linus = clients[2];
    selftest::TestClient& dora = clients[3];
    const std::uint32_t grace_id = grace.auth()->user_id;
    const std::uint32_t linus_id = linus.auth()->user_id;
    const std::uint32_t dora_id = dora.auth()->user_id;
    auto give_move = [dora_id](Store& store) {
      auto role = store.roles().create_role("movers", 0, false, false, Permission::MOVE_MEMBERS);
      const std::vector<std::uint64_t> held(1, role.value_or(0));
      return role && store.roles().set_member_roles(dora_id, held);
    };
    EXPECT_TRUE(co_await server.state->db().run(std::move(give_move))) << "Dora was not given the move permission";
    EXPECT_TRUE(co_await server.state->permissions().reload());
    const std::vector<std::uint32_t> viewers(1, grace_id);
    const std::uint64_t hidden = co_await private_voice_channel(ada, "hidden", 0, viewers);
    const std::uint64_t booth = co_await private_voice_channel(ada, "booth", 1, viewers);
    if (hidden == 0 || booth == 0) {
      co_return;
    }
    const core::Frame grace_in = core::VoiceState{hidden, false, false, false};
    const core::Frame ada_in = core::VoiceState{booth, false, false, false};
    EXPECT_TRUE((co_await testing_support::errors_after(grace, grace_in)).empty());
    EXPECT_TRUE((co_await testing_support::errors_after(ada, ada_in)).empty());
    for (auto* client : {&grace, &linus, &dora}) {
      client->media_addr = server.bound.media;
      EXPECT_TRUE(co_await client->bind_media()) << "a bind went unanswered";
    }

    struct Case {
      const char* name;
      selftest::TestClient* mover;
      std::uint32_t moved;
      std::uint64_t channel;
      std::vector<core::Error> refusal;
      // Who must neither hear Grace nor be heard by her once the move was answered.
      selftest::TestClient* kept_out;
    };
    const std::uint64_t nowhere = 60000;
    const auto unknown = [](std::uint64_t channel) {
      return std::vector<core::Error>{{6, "no channel with id " + std::to_string(channel)}};
    };
    const std::vector<Case> cases = [&] {
      return std::vector<Case>{
          {"the owner moves Linus in", &ada, linus_id, hidden,
           {{5, "cannot move them: they may not view this channel"}}, &linus},
          {"Dora moves herself in", &dora, dora_id, hidden, unknown(hidden), &dora},
          {"Dora moves Linus into the full one", &dora, linus_id, booth, unknown(booth), nullptr},
          {"Dora moves Linus into one that does not exist", &dora, linus_id, nowhere, unknown(nowhere), nullptr},
      };
    }();
    std::uint32_t seq = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const core::Frame move = core::UserMove{c.moved, c.channel};
      EXPECT_EQ(co_await testing_support::errors_after(*c.mover, move), c.refusal);
      if (c.kept_out == nullptr) {
        continue;
      }
      for (const Road road : {Road::udp, Road::websocket}) {
        SCOPED_TRACE(road_name(road));
        EXPECT_EQ(co_await frames_heard(server, grace, *c.kept_out, hidden, road, seq, 1), 0) << "Grace was heard";
        EXPECT_EQ(co_await frames_heard(server, *c.kept_out, grace, hidden, road, seq, 1), 0) << "Grace heard them";
      }
    }
  });
}

// Wren sits in the public voice channel and may speak in `hidden`, where Grace sits, but may not view it.
// Whatever he aims a whisper at there is answered alike whether Grace sits there or not, and reaches nobody
// on either road; a whisper he set while he could view it stops reaching Grace once he may not.
TEST(MediaEndToEnd, a_whisper_into_a_channel_the_sender_may_not_view_answers_alike_and_carries_nothing) {
  with_joined_members({"Ada", "Grace", "Wren"}, [](RunningServer& server, Members& clients) -> asio::awaitable<void> {
    selftest::TestClient& ada = clients[0];
    selftest::TestClient& grace = clients[1];
    selftest::TestClient& wren = clients[2];
    const std::uint32_t grace_id = grace.auth()->user_id;
    const std::uint32_t wren_id = wren.auth()->user_id;
    const std::vector<std::uint32_t> viewers(1, grace_id);
    const std::uint64_t hidden = co_await private_voice_channel(ada, "hidden", 0, viewers);
    if (hidden == 0) {
      co_return;
    }
    // Named, never temporaries across a co_await: g++ 12 destroys those twice.
    const auto wren_may = [&](std::uint64_t allow, std::uint64_t deny) -> core::Frame {
      return core::ChanOverrideSet{hidden, static_cast<std::uint64_t>(OverrideKind::member), wren_id, allow, deny};
    };
    const core::Frame speak_unseen = wren_may(Permission::SPEAK, Permission::VIEW_CHANNELS);
    const core::Frame speak_seen = wren_may(Permission::SPEAK | Permission::VIEW_CHANNELS, 0);
    EXPECT_TRUE((co_await testing_support::errors_after(ada, speak_unseen)).empty());
    const core::Frame grace_in = core::VoiceState{hidden, false, false, false};
    const core::Frame grace_out = core::VoiceState{0, false, false, false};
    const core::Frame wren_in = core::VoiceState{testing_support::first_voice_channel(*wren.auth()), false, false,
                                                 false};
    EXPECT_TRUE((co_await testing_support::errors_after(grace, grace_in)).empty());
    EXPECT_TRUE((co_await testing_support::errors_after(wren, wren_in)).empty());
    for (auto* client : {&grace, &wren}) {
      client->media_addr = server.bound.media;
      EXPECT_TRUE(co_await client->bind_media()) << "a bind went unanswered";
    }
    std::uint32_t seq = 0;
    const auto carried = [&]() -> asio::awaitable<int> {
      int heard = 0;
      for (const Road road : {Road::udp, Road::websocket}) {
        heard += co_await frames_heard(server, wren, grace, hidden, road, seq);
      }
      co_return heard;
    };

    const core::Frame at_grace = core::WhisperTarget{hidden, grace_id};
    const core::Frame at_all = core::WhisperTarget{hidden, 0};
    const std::vector<core::Error> not_there{{8, "that person is not in the whisper channel"}};
    const std::vector<core::Error> cannot_view{{5, "you may not view channels in this channel"}};
    EXPECT_EQ(co_await testing_support::errors_after(wren, at_grace), not_there) << "Grace in the channel";
    EXPECT_EQ(co_await carried(), 0) << "a whisper at Grace reached her";
    EXPECT_EQ(co_await testing_support::errors_after(wren, at_all), cannot_view);
    EXPECT_EQ(co_await carried(), 0) << "a whisper at the whole channel reached Grace";
    EXPECT_TRUE((co_await testing_support::errors_after(grace, grace_out)).empty());
    EXPECT_EQ(co_await testing_support::errors_after(wren, at_grace), not_there) << "Grace out of the channel";
    EXPECT_EQ(co_await testing_support::errors_after(wren, at_all), cannot_view) << "Grace out of the channel";

    EXPECT_TRUE((co_await testing_support::errors_after(grace, grace_in)).empty());
    EXPECT_TRUE((co_await testing_support::errors_after(ada, speak_seen)).empty());
    EXPECT_TRUE((co_await testing_support::errors_after(wren, at_grace)).empty()) << "once he may view it";
    EXPECT_EQ(co_await carried(), 4) << "the whisper while he may view the channel";
    EXPECT_TRUE((co_await testing_support::errors_after(ada, speak_unseen)).empty());
    EXPECT_EQ(co_await carried(), 0) << "the whisper once he may not view the channel";
  });
}

// The relay knows a direct message from the moment it is opened and forgets it, or the member who left it,
// before the answer to the block or the close: the first frame is relayed, none after.
TEST(MediaEndToEnd, a_direct_message_is_relayed_from_its_opening_and_not_after_a_block_or_a_close) {
  struct Case {
    const char* name;
    bool block;
  };
  for (const Case c : {Case{"a block", true}, Case{"DM_CLOSE", false}}) {
    SCOPED_TRACE(c.name);
    with_joined_members({"Ada", "Grace"}, [c](RunningServer& server, Members& clients) -> asio::awaitable<void> {
      selftest::TestClient* ada = &clients[0];
      selftest::TestClient* grace = &clients[1];
      const core::Frame open = core::DmOpen{grace->auth()->user_id};
      EXPECT_TRUE(co_await ada->send(open));
      auto state = co_await ada->wait_for(5s, testing_support::frame_is<core::DmState>());
      EXPECT_TRUE(state && *state) << "no DM_STATE for the new DM";
      if (!state || !*state) {
        co_return;
      }
      const std::uint64_t dm = (*state)->get<core::DmState>()->channel_id;
      seat_everyone(server, dm);
      co_await bind_both(server, *ada, *grace);
      EXPECT_TRUE(co_await heard_voice(*ada, *grace, dm, 1, 1, true)) << "the first frame in the new DM was dropped";

      const core::Frame end = c.block ? core::Frame(core::FriendBlock{ada->signing_public(), true})
                                      : core::Frame(core::DmClose{dm});
      EXPECT_TRUE((co_await testing_support::errors_after(*grace, end)).empty()) << c.name << " was refused";
      EXPECT_FALSE(co_await heard_voice(*grace, *ada, dm, 1, 1, false))
          << "a frame from a member who is out of the DM was relayed after " << c.name;
    }, testing_support::Serving::hub);
  }
}

// What `call_in_voice` set up: the direct message of the two and their call on it.
struct CallInVoice {
  std::uint64_t dm = 0;
  core::Bytes16 call{};
};

bool call_state_is(const core::Frame& frame, std::uint64_t state) {
  const auto* s = frame.get<core::CallState>();
  return s != nullptr && s->state == state;
}

// Whether `frames` tell that `call` ended.
bool tell_the_end_of(const std::vector<core::Frame>& frames, const core::Bytes16& call) {
  return std::any_of(frames.begin(), frames.end(), [&call](const core::Frame& f) {
    return call_state_is(f, 4) && f.get<core::CallState>()->call_id == call;
  });
}

// `ada` and `grace` become friends and open a direct message; `ada` calls `grace` on it and `grace` accepts;
// both join voice there and bind over UDP. None when a step failed.
asio::awaitable<std::optional<CallInVoice>> call_in_voice(RunningServer& server, selftest::TestClient& ada,
                                                          selftest::TestClient& grace) {
  using testing_support::frame_is;
  using testing_support::next_frame;
  const core::Frame request = core::FriendRequest{grace.signing_public(), {}, std::nullopt};
  EXPECT_TRUE(co_await ada.send(request));
  // Answered once it has arrived.
  EXPECT_TRUE(co_await next_frame(grace, frame_is<core::FriendState>())) << "the friend request did not arrive";
  const core::Frame answer = core::FriendAnswer{ada.signing_public(), true};
  EXPECT_TRUE(co_await grace.send(answer));
  const auto friends = co_await next_frame(ada, [](const core::Frame& f) {
    const auto* s = f.get<core::FriendState>();
    return s != nullptr && s->state == 2;
  });
  const core::Frame open = core::DmOpen{grace.auth()->user_id};
  EXPECT_TRUE(co_await ada.send(open));
  const auto opened = co_await next_frame(ada, frame_is<core::DmState>());
  if (!friends || !opened) {
    ADD_FAILURE() << "the two did not become friends with a direct message";
    co_return std::nullopt;
  }
  const std::uint64_t dm = opened->get<core::DmState>()->channel_id;
  const core::Frame invite = core::CallInvite{grace.signing_public(), dm, 1};
  EXPECT_TRUE(co_await ada.send(invite));
  const auto ringing = co_await next_frame(grace, [](const core::Frame& f) { return call_state_is(f, 1); });
  if (!ringing) {
    ADD_FAILURE() << "the call did not ring";
    co_return std::nullopt;
  }
  const core::Bytes16 call = ringing->get<core::CallState>()->call_id;
  const core::Frame accept = core::CallAnswer{call, true};
  EXPECT_TRUE(co_await grace.send(accept));
  if (!co_await next_frame(ada, [](const core::Frame& f) { return call_state_is(f, 2); })) {
    ADD_FAILURE() << "the call was not accepted";
    co_return std::nullopt;
  }
  const core::Frame join = core::VoiceState{dm, false, false, false};
  for (auto* client : {&ada, &grace}) {
    EXPECT_TRUE((co_await testing_support::errors_after(*client, join)).empty()) << "a join of the call's DM was refused";
  }
  co_await bind_both(server, ada, grace);
  for (auto* client : {&ada, &grace}) {
    client->drain();
  }
  co_return CallInVoice{dm, call};
}

// Both sides of an accepted call sit in voice on their direct message, bound over UDP, when one of them
// blocks the other, closes the DM or ends the call. The call ends for both sides; a block or an end takes
// both out of voice there, a close only the one who closed. From then on nothing either sends the other is
// relayed, over either road, in either direction.
TEST(MediaEndToEnd, a_block_a_close_or_an_end_ends_the_call_and_stops_its_media_on_both_roads) {
  enum class Ending : std::uint8_t { block, close, end_by_caller, end_by_callee };
  struct Case {
    const char* name;
    Ending ending;
  };
  const Case cases[] = {{"a block", Ending::block},
                        {"DM_CLOSE", Ending::close},
                        {"CALL_END by the caller", Ending::end_by_caller},
                        {"CALL_END by the callee", Ending::end_by_callee}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_joined_members({"Ada", "Grace"}, [c](RunningServer& server, Members& clients) -> asio::awaitable<void> {
      selftest::TestClient* ada = &clients[0];
      selftest::TestClient* grace = &clients[1];
      const auto set_up = co_await call_in_voice(server, *ada, *grace);
      if (!set_up) {
        co_return;
      }
      const std::uint64_t dm = set_up->dm;
      std::uint32_t seq = 0;
      for (const Road road : {Road::udp, Road::websocket}) {
        EXPECT_TRUE(co_await heard_voice(*ada, *grace, dm, 1, ++seq, true, road))
            << "grace did not hear ada over " << road_name(road) << " during the call";
        EXPECT_TRUE(co_await heard_voice(*grace, *ada, dm, 1, ++seq, true, road))
            << "ada did not hear grace over " << road_name(road) << " during the call";
      }

      // Ada called and Grace answered; a block and a close come from Grace.
      selftest::TestClient* acting = c.ending == Ending::end_by_caller ? ada : grace;
      selftest::TestClient* other = acting == ada ? grace : ada;
      core::Frame end = core::CallEnd{set_up->call};
      if (c.ending == Ending::block) {
        end = core::FriendBlock{ada->signing_public(), true};
      } else if (c.ending == Ending::close) {
        end = core::DmClose{dm};
      }
      const std::vector<core::Frame> answered = co_await testing_support::frames_after(*acting, end);
      EXPECT_TRUE(testing_support::errors_among(answered).empty()) << c.name << " was refused";
      const auto left_voice = [](const core::Frame& f) {
        const auto* e = f.get<core::UserEvent>();
        return e != nullptr && e->op == 8 && e->channel == std::optional<std::uint64_t>(0);
      };
      const bool both_leave = c.ending != Ending::close;
      EXPECT_TRUE(tell_the_end_of(answered, set_up->call)) << "the one who acted was not told the call ended";
      EXPECT_TRUE(std::any_of(answered.begin(), answered.end(), left_voice))
          << "the one who acted was not told of leaving voice";
      const std::vector<core::Frame> other_heard = co_await testing_support::frames_before_pong(*other);
      EXPECT_TRUE(tell_the_end_of(other_heard, set_up->call)) << "the other side was not told the call ended";
      EXPECT_EQ(std::any_of(other_heard.begin(), other_heard.end(), left_voice), both_leave)
          << "whether the other side was told of leaving voice";
      for (const auto& session : server.state->sessions().all()) {
        const SessionSnapshot seen = session->snapshot();
        const bool stays = !both_leave && seen.user_id == other->auth()->user_id;
        EXPECT_EQ(seen.voice_channel, stays ? dm : 0) << "the voice channel of user " << seen.user_id.value_or(0);
      }
      EXPECT_FALSE(server.state->voice().call(set_up->call)) << "the server still holds the call";

      for (const Road road : {Road::udp, Road::websocket}) {
        EXPECT_FALSE(co_await heard_voice(*grace, *ada, dm, 1, ++seq, false, road))
            << "ada heard grace over " << road_name(road) << " after " << c.name;
        EXPECT_FALSE(co_await heard_voice(*ada, *grace, dm, 1, ++seq, false, road))
            << "grace heard ada over " << road_name(road) << " after " << c.name;
      }
    }, testing_support::Serving::hub);
  }
}

// A rotation that raised the epoch has reached the relay by the time its publisher hears the answer: a
// listener who has not spoken is taken to hold the new epoch and hears the first frame in it.
TEST(MediaEndToEnd, a_rotated_epoch_is_taken_before_the_rotation_is_answered) {
  with_joined_members({"Ada", "Grace"}, [](RunningServer& server, Members& clients) -> asio::awaitable<void> {
    selftest::TestClient* ada = &clients[0];
    selftest::TestClient* grace = &clients[1];
    const std::uint64_t voice = testing_support::first_voice_channel(*ada->auth());
    const std::uint64_t me = ada->auth()->user_id;
    core::ChanKey first;
    first.channel = voice;
    first.epoch = 1;
    first.wrapped = {{me, core::Bytes(80, 0x51)}};
    const core::Frame first_frame(std::move(first));
    EXPECT_TRUE((co_await testing_support::errors_after(*ada, first_frame)).empty()) << "epoch 1 was refused";

    core::crypto::Key32 next_key{};
    next_key.fill(0x5a);
    core::ChanKey rotation;
    rotation.channel = voice;
    rotation.epoch = 2;
    rotation.wrapped = {{me, core::Bytes(80, 0x54)}};
    rotation.old_epoch = 1;
    rotation.new_key_hash = core::crypto::channel_key_hash(next_key);
    rotation.proof = core::crypto::sign_rotation_proof(ada->seed, voice, 1, 2, next_key);
    const core::Frame rotation_frame(std::move(rotation));
    const auto answered = co_await testing_support::frames_after(*ada, rotation_frame);
    EXPECT_TRUE(std::any_of(answered.begin(), answered.end(), [](const core::Frame& f) {
      const auto* blob = f.get<core::KeyBlobMsg>();
      return blob != nullptr && blob->key.epoch == 2;
    })) << "the rotation was not accepted";

    seat_everyone(server, voice);
    co_await bind_both(server, *ada, *grace);
    EXPECT_TRUE(co_await heard_voice(*ada, *grace, voice, 2, 1, true))
        << "a frame in the rotated epoch did not reach a listener who has not spoken";
  });
}

// A deleted channel's frames are dropped, even from sessions still seated in its id.
TEST(MediaEndToEnd, a_deleted_channel_is_not_relayed) {
  with_joined_members({"Ada", "Grace"}, [](RunningServer& server, Members& clients) -> asio::awaitable<void> {
    selftest::TestClient* ada = &clients[0];
    selftest::TestClient* grace = &clients[1];
    const core::Frame create = core::ChanCreate{static_cast<std::uint64_t>(ChannelKind::voice), "doomed",
                                                std::nullopt, std::nullopt, {}, std::nullopt};
    EXPECT_TRUE(co_await ada->send(create));
    auto event = co_await ada->wait_for(5s, [](const core::Frame& f) {
      const auto* e = f.get<core::ChanEvent>();
      return e != nullptr && e->op == 1 && e->channel && e->channel->name == "doomed";
    });
    EXPECT_TRUE(event && *event) << "no CHAN_EVENT for the new channel";
    if (!event || !*event) {
      co_return;
    }
    const std::uint64_t doomed = (*event)->get<core::ChanEvent>()->channel->id;
    seat_everyone(server, doomed);
    co_await bind_both(server, *ada, *grace);
    EXPECT_TRUE(co_await heard_voice(*ada, *grace, doomed, 1, 1, true)) << "the new channel was not relayed";

    const core::Frame remove = core::ChanDelete{doomed};
    EXPECT_TRUE((co_await testing_support::errors_after(*ada, remove)).empty()) << "the delete was refused";
    seat_everyone(server, doomed);
    EXPECT_FALSE(co_await heard_voice(*ada, *grace, doomed, 1, 2, false)) << "the deleted channel was relayed";
  });
}

// A channel row written by none of the handlers (as a tool on the server's own store would) still reaches the
// relay, through the view's periodic check.
TEST(MediaEndToEnd, a_channel_written_outside_the_handlers_is_relayed_after_the_periodic_check) {
  with_joined_members({"Ada", "Grace"}, [](RunningServer& server, Members& clients) -> asio::awaitable<void> {
    selftest::TestClient* ada = &clients[0];
    selftest::TestClient* grace = &clients[1];
    auto write = [](Store& store) { return store.channels().create_channel(1, "elsewhere", 0, 0, 0, 1000, 1); };
    auto made = co_await server.state->db().run(std::move(write));
    EXPECT_TRUE(made) << "the channel row was not written";
    if (!made) {
      co_return;
    }
    seat_everyone(server, *made);
    co_await bind_both(server, *ada, *grace);
    bool heard = false;
    // The check runs every 200 ms; frames sent before it are dropped.
    for (std::uint32_t seq = 1; seq <= 20 && !heard; ++seq) {
      heard = co_await heard_voice(*ada, *grace, *made, 1, seq, false);
    }
    EXPECT_TRUE(heard) << "the channel never reached the relay";
  });
}

// What three voice frames each way between Ada (`ada`) and Bea (`bea`) carry on each road: a line per road
// and direction, UDP only from a speaker with a UDP socket. A listener with one listens there, one without
// on its WebSocket. Each sends a PING before each way, so frames that never come (5 s each) do not keep a
// connection silent until the server closes it.
asio::awaitable<std::string> heard_each_way(RunningServer& server, selftest::TestClient& ada, selftest::TestClient& bea,
                                            std::uint64_t channel, std::uint32_t& seq) {
  struct Way {
    const char* name;
    selftest::TestClient* speaker;
    selftest::TestClient* listener;
  };
  const Way ways[] = {{"Ada to Bea", &ada, &bea}, {"Bea to Ada", &bea, &ada}};
  std::string out;
  for (const Road road : {Road::udp, Road::websocket}) {
    for (const Way& way : ways) {
      if (road == Road::udp && !way.speaker->media_bound()) {
        continue;
      }
      for (auto* client : {&ada, &bea}) {
        (void)co_await testing_support::frames_before_pong(*client);
      }
      const Road listening = way.listener->media_bound() ? Road::udp : Road::websocket;
      const int heard =
          co_await frames_heard(server, *way.speaker, *way.listener, channel, road, seq, 3, true, listening);
      out += std::string("\n  ") + way.name + " over " + road_name(road) + ": " + std::to_string(heard) + " of 3";
    }
  }
  co_return out;
}

// Waits up to 10 s for the server's table to hold `count` sessions of `user`.
asio::awaitable<bool> sessions_of_user_come_to(RunningServer& server, std::uint32_t user, std::size_t count) {
  for (int i = 0; i < 200; ++i) {
    const auto sessions = server.state->sessions().all();
    const auto held = std::count_if(sessions.begin(), sessions.end(),
                                    [user](const auto& s) { return s->snapshot().user_id == user; });
    if (static_cast<std::size_t>(held) == count) {
      co_return true;
    }
    co_await testing_support::pause(50ms);
  }
  co_return false;
}

// Ada's first voice channel and another she makes ("elsewhere"), Ada and Bea seated in the first; zeros when
// a step failed.
asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> seated_with_another_channel(selftest::TestClient& ada,
                                                                                      selftest::TestClient& bea) {
  const std::uint64_t voice = testing_support::first_voice_channel(*ada.auth());
  const std::uint64_t elsewhere = co_await new_voice_channel(ada, "elsewhere");
  if (voice == 0 || elsewhere == 0) {
    co_return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  }
  const core::Frame join = core::VoiceState{voice, false, false, false};
  for (auto* client : {&ada, &bea}) {
    EXPECT_TRUE((co_await testing_support::errors_after(*client, join)).empty()) << "a join was refused";
  }
  co_return std::pair{voice, elsewhere};
}

// What a test checks after a step it names; false stops the test.
using StepCheck = std::function<asio::awaitable<bool>(const char* step)>;

// Another session of `person`'s user joins, sits in `elsewhere`, binds a UDP socket of its own when it
// `binds`, leaves voice and closes, with `check` after it sat and after it left; false when a step failed
// or a check stopped it. The caller waits for the server to see it gone.
asio::awaitable<bool> another_session_sits_elsewhere(RunningServer& server, const selftest::TestClient& person,
                                                     std::uint64_t elsewhere, bool binds, const StepCheck& check) {
  const std::string cert = server.cert_pem().value_or("");
  auto other = co_await testing_support::connect_and_join(server.bound.control, cert, "Bea", person.seed);
  EXPECT_TRUE(other) << other.error().report();
  if (!other) {
    co_return false;
  }
  const core::Frame sit_elsewhere = core::VoiceState{elsewhere, false, false, false};
  EXPECT_TRUE((co_await testing_support::errors_after(*other, sit_elsewhere)).empty()) << "the join was refused";
  if (binds) {
    other->media_addr = server.bound.media;
    EXPECT_TRUE(co_await other->bind_media()) << "the other session's bind went unanswered";
  }
  if (!co_await check("the other session joined another voice channel")) {
    co_return false;
  }
  const core::Frame leave = core::VoiceState{0, false, false, false};
  EXPECT_TRUE((co_await testing_support::errors_after(*other, leave)).empty()) << "the leave was refused";
  co_return co_await check("the other session left the other voice channel");
}

// Bea sits in the public voice channel beside Ada, both bound over UDP. Another session of Bea's user opens
// and closes, five times, then one opens, joins another voice channel, leaves it and closes: after each step
// each of the two still hears the other on both roads.
TEST(MediaEndToEnd, another_session_of_a_user_coming_and_going_leaves_its_voice_on_both_roads) {
  with_joined_members({"Ada", "Bea"}, [](RunningServer& server, Members& clients) -> asio::awaitable<void> {
    selftest::TestClient& ada = clients[0];
    selftest::TestClient& bea = clients[1];
    const auto channels = co_await seated_with_another_channel(ada, bea);
    const std::uint64_t voice = channels.first;
    const std::uint64_t elsewhere = channels.second;
    if (voice == 0) {
      co_return;
    }
    co_await bind_both(server, ada, bea);
    const std::uint32_t bea_id = bea.auth()->user_id;
    std::uint32_t seq = 0;
    const std::string all_heard =
        "\n  Ada to Bea over UDP: 3 of 3\n  Bea to Ada over UDP: 3 of 3"
        "\n  Ada to Bea over the WebSocket: 3 of 3\n  Bea to Ada over the WebSocket: 3 of 3";
    EXPECT_EQ(co_await heard_each_way(server, ada, bea, voice, seq), all_heard) << "before any other session";
    const std::string cert = server.cert_pem().value_or("");

    const auto after = [&](const char* step) -> asio::awaitable<bool> {
      const std::string heard = co_await heard_each_way(server, ada, bea, voice, seq);
      EXPECT_EQ(heard, all_heard) << "after " << step;
      co_return heard == all_heard;
    };
    for (int round = 1; round <= 5; ++round) {
      const std::string name = "open and close " + std::to_string(round);
      SCOPED_TRACE(name);
      {
        auto other = co_await testing_support::connect_and_join(server.bound.control, cert, "Bea", bea.seed);
        EXPECT_TRUE(other) << other.error().report();
        if (!other || !co_await after("the other session opened")) {
          co_return;
        }
      }
      EXPECT_TRUE(co_await sessions_of_user_come_to(server, bea_id, 1)) << "the other session stayed on the server";
      if (!co_await after("the other session closed")) {
        co_return;
      }
    }

    // Named, never a temporary across a co_await: g++ 12 destroys those twice.
    const StepCheck check = after;
    if (!co_await another_session_sits_elsewhere(server, bea, elsewhere, false, check)) {
      co_return;
    }
    EXPECT_TRUE(co_await sessions_of_user_come_to(server, bea_id, 1)) << "the other session stayed on the server";
    (void)co_await after("the session that sat in another voice channel closed");
  });
}

// Bea sits in the public voice channel beside Ada, bound over UDP or not at all, Ada bound. Another session
// of Bea's user joins another voice channel, binds a UDP socket of its own, leaves and closes, taking its
// address along: at once, without binding again, the two hear each other on both roads, Bea over UDP when
// she had bound and over her WebSocket when not.
TEST(MediaEndToEnd, a_session_that_closes_takes_the_address_it_bound_along) {
  struct Case {
    const char* name;
    bool bea_binds;
    const char* heard;
  };
  const Case cases[] = {
      {"Bea bound over UDP", true,
       "\n  Ada to Bea over UDP: 3 of 3\n  Bea to Ada over UDP: 3 of 3"
       "\n  Ada to Bea over the WebSocket: 3 of 3\n  Bea to Ada over the WebSocket: 3 of 3"},
      {"Bea never bound", false,
       "\n  Ada to Bea over UDP: 3 of 3"
       "\n  Ada to Bea over the WebSocket: 3 of 3\n  Bea to Ada over the WebSocket: 3 of 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_joined_members({"Ada", "Bea"}, [c](RunningServer& server, Members& clients) -> asio::awaitable<void> {
      selftest::TestClient& ada = clients[0];
      selftest::TestClient& bea = clients[1];
      const auto channels = co_await seated_with_another_channel(ada, bea);
      const std::uint64_t voice = channels.first;
      const std::uint64_t elsewhere = channels.second;
      if (voice == 0) {
        co_return;
      }
      std::vector<selftest::TestClient*> binding{&ada};
      if (c.bea_binds) {
        binding.push_back(&bea);
      }
      co_await testing_support::bind_media_of(server, std::move(binding));
      std::uint32_t seq = 0;
      EXPECT_EQ(co_await heard_each_way(server, ada, bea, voice, seq), c.heard) << "before another session of Bea's";

      const StepCheck go_on = [](const char*) -> asio::awaitable<bool> { co_return true; };
      if (!co_await another_session_sits_elsewhere(server, bea, elsewhere, true, go_on)) {
        co_return;
      }
      EXPECT_TRUE(co_await sessions_of_user_come_to(server, bea.auth()->user_id, 1))
          << "the other session stayed on the server";
      EXPECT_EQ(co_await heard_each_way(server, ada, bea, voice, seq), c.heard)
          << "right after the other session, which had bound, closed";
    });
  }
}

// What one client was last told of one member's voice (`voice_facet`): from its AUTH_OK on, each USER_EVENT
// carrying the member's record.
struct ToldOfMember {
  std::uint32_t member = 0;
  std::string facet = "absent";

  void take(const std::vector<core::Frame>& frames) {
    for (const core::Frame& f : frames) {
      const auto* event = f.get<core::UserEvent>();
      if (event != nullptr && event->user && event->user->id == member) {
        facet = testing_support::voice_facet(*event->user);
      }
    }
  }

  static ToldOfMember from_auth(const selftest::AuthOk& auth, std::uint32_t member) {
    ToldOfMember out{member};
    for (const core::Member& m : auth.members) {
      if (m.id == member) {
        out.facet = testing_support::voice_facet(m);
      }
    }
    return out;
  }
};

// Waits up to 10 s for the server to have ended `session` and told others all its end tells.
asio::awaitable<bool> ended_on_the_server(const std::shared_ptr<Session>& session) {
  for (int i = 0; i < 200; ++i) {
    if (session == nullptr || session->ended()) {
      co_return session != nullptr;
    }
    co_await testing_support::pause(50ms);
  }
  co_return false;
}

// The server's session of `client`.
std::shared_ptr<Session> on_the_server(const RunningServer& server, const selftest::TestClient& client) {
  return server.state->sessions().by_media_token(client.auth()->session_media_token);
}

// Bea's desktop session sits in the public voice channel beside Ada, both bound over UDP; Olga sits in no
// voice. A phone session of Bea's signs in, closes, signs in again, and then the desktop closes. After each
// step what Ada and Olga were last told of Bea, and a fresh ROSTER_REQ, place her where she sits: in the
// channel until the desktop closed, then in none; her phone's AUTH_OK and what it is told after do the same;
// and while the desktop sits there, Ada and Bea hear each other both ways on both roads.
TEST(MediaEndToEnd, a_second_session_coming_and_going_leaves_the_member_seen_where_it_sits) {
  with_joined_members({"Ada", "Bea", "Olga"}, [](RunningServer& server, Members& clients) -> asio::awaitable<void> {
    selftest::TestClient& ada = clients[0];
    selftest::TestClient& olga = clients[2];
    std::optional<selftest::TestClient> desktop(std::move(clients[1]));
    const std::uint32_t bea = desktop->auth()->user_id;
    const std::uint64_t voice = testing_support::first_voice_channel(*ada.auth());
    const core::Frame join = core::VoiceState{voice, false, false, false};
    for (auto* client : {&ada, &*desktop}) {
      EXPECT_TRUE((co_await testing_support::errors_after(*client, join)).empty()) << "a join was refused";
    }
    co_await bind_both(server, ada, *desktop);
    ToldOfMember ada_told = ToldOfMember::from_auth(*ada.auth(), bea);
    ToldOfMember olga_told = ToldOfMember::from_auth(*olga.auth(), bea);
    const auto seen = [&]() -> asio::awaitable<std::string> {
      ada_told.take(co_await testing_support::frames_before_pong(ada));
      olga_told.take(co_await testing_support::frames_before_pong(olga));
      const std::string told = "Ada told " + ada_told.facet + ", Olga told " + olga_told.facet;
      ToldOfMember fresh{bea};
      const std::vector<core::Frame> roster = co_await testing_support::frames_after(olga, core::RosterReq{});
      fresh.take(roster);
      olga_told.take(roster);
      co_return told + ", a fresh roster " + fresh.facet;
    };
    const std::string in_voice = "channel " + std::to_string(voice);
    const std::string seated = "Ada told " + in_voice + ", Olga told " + in_voice + ", a fresh roster " + in_voice;
    const std::string all_heard =
        "\n  Ada to Bea over UDP: 3 of 3\n  Bea to Ada over UDP: 3 of 3"
        "\n  Ada to Bea over the WebSocket: 3 of 3\n  Bea to Ada over the WebSocket: 3 of 3";
    std::uint32_t seq = 0;
    const std::string cert = server.cert_pem().value_or("");
    EXPECT_EQ(co_await seen(), seated) << "before another session";

    std::optional<selftest::TestClient> phone;
    const auto phone_signs_in = [&]() -> asio::awaitable<bool> {
      auto signed_in = co_await testing_support::connect_and_join(server.bound.control, cert, "Bea", desktop->seed);
      EXPECT_TRUE(signed_in) << signed_in.error().report();
      if (!signed_in) {
        co_return false;
      }
      phone.emplace(std::move(*signed_in));
      // Its IDENT_SET was handled whole, and the arrival told, once its PING is answered.
      (void)co_await testing_support::frames_before_pong(*phone);
      EXPECT_EQ(ToldOfMember::from_auth(*phone->auth(), bea).facet, in_voice) << "her phone's AUTH_OK";
      co_return true;
    };
    const auto still_seated = [&](const char* step) -> asio::awaitable<void> {
      EXPECT_EQ(co_await seen(), seated) << "after " << step;
      EXPECT_EQ(co_await heard_each_way(server, ada, *desktop, voice, seq), all_heard) << "after " << step;
    };
    if (!co_await phone_signs_in()) {
      co_return;
    }
    co_await still_seated("her phone signed in");
    const std::shared_ptr<Session> phone_session = on_the_server(server, *phone);
    phone.reset();
    EXPECT_TRUE(co_await ended_on_the_server(phone_session)) << "her phone's session did not end";
    co_await still_seated("her phone closed");
    if (!co_await phone_signs_in()) {
      co_return;
    }
    co_await still_seated("her phone signed in again");

    ToldOfMember phone_told = ToldOfMember::from_auth(*phone->auth(), bea);
    const std::shared_ptr<Session> closing = on_the_server(server, *desktop);
    desktop.reset();
    EXPECT_TRUE(co_await ended_on_the_server(closing)) << "her desktop's session did not end";
    phone_told.take(co_await testing_support::frames_before_pong(*phone));
    EXPECT_EQ(phone_told.facet, "channel 0") << "what her phone was told once the desktop closed";
    EXPECT_EQ(co_await seen(), "Ada told channel 0, Olga told channel 0, a fresh roster channel 0")
        << "after her desktop closed";
  });
}

// Ada and Bea sit in the public voice channel, bound over UDP, on a server that drops an address silent for
// 5 s. Bea's UDP socket dies and she goes on talking over her WebSocket several times a second: her address
// idles out all the same, and from then on she hears Ada on her WebSocket. Ada, talking over UDP all along,
// keeps hers.
TEST(MediaEndToEnd, a_session_whose_udp_socket_died_hears_on_its_websocket_once_its_address_idles_out) {
  ServerTasks::MediaTimes times;
  times.addresses = AddressExpiry{std::chrono::seconds(5), std::chrono::milliseconds(100)};
  const ServerTasks tasks = ServerTasks::of_this_build(times);
  with_joined_members({"Ada", "Bea"}, [](RunningServer& server, Members& clients) -> asio::awaitable<void> {
    selftest::TestClient& ada = clients[0];
    selftest::TestClient& bea = clients[1];
    const std::uint64_t voice = testing_support::first_voice_channel(*ada.auth());
    const core::Frame join = core::VoiceState{voice, false, false, false};
    for (auto* client : {&ada, &bea}) {
      EXPECT_TRUE((co_await testing_support::errors_after(*client, join)).empty()) << "a join was refused";
    }
    const std::uint16_t epoch = co_await epoch_now(server, voice);
    co_await bind_both(server, ada, bea);
    std::uint32_t seq = 0;
    EXPECT_TRUE(co_await heard_voice(ada, bea, voice, epoch, ++seq, true)) << "Bea did not hear Ada over UDP";
    EXPECT_TRUE(co_await heard_voice(bea, ada, voice, epoch, ++seq, true)) << "Ada did not hear Bea over UDP";
    bea.lose_media_socket();

    const std::vector<std::uint8_t> words(120, 0x33);
    const auto frame_of = [&](const selftest::TestClient& speaker) {
      auto built = selftest::TestClient::build_media_frame(core::crypto::Key32{}, 1, static_cast<std::uint16_t>(voice),
                                                           speaker.auth()->user_id, epoch, ++seq, words);
      EXPECT_TRUE(built);
      return built.value_or(selftest::Bytes{});
    };
    // Bea over her WebSocket and Ada over UDP, a round at least every quarter second, until Bea hears Ada.
    // Ada's PING keeps her WebSocket from the server's silence limit.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    const core::Frame ping = core::Ping{1};
    bool heard = false;
    int rounds = 0;
    while (!heard && std::chrono::steady_clock::now() < give_up) {
      ++rounds;
      const selftest::Bytes from_bea = frame_of(bea);
      EXPECT_TRUE(co_await bea.send_media_ws(from_bea));
      EXPECT_TRUE(co_await ada.send(ping));
      const selftest::Bytes from_ada = frame_of(ada);
      EXPECT_TRUE(co_await ada.send_media_udp(from_ada));
      heard = co_await testing_support::arrives(bea, from_ada, Road::websocket, 250ms);
    }
    EXPECT_TRUE(heard) << "Bea never heard Ada on her WebSocket in " << rounds
                       << " rounds over 30 s of talking there after her UDP socket died";

    // Ada's UDP frame just before Bea's frames keeps her own address alive.
    std::string carried;
    struct Way {
      const char* name;
      selftest::TestClient* speaker;
      selftest::TestClient* listener;
      Road road;
      Road listening;
    };
    const Way ways[] = {{"Ada to Bea over UDP", &ada, &bea, Road::udp, Road::websocket},
                        {"Bea to Ada over the WebSocket", &bea, &ada, Road::websocket, Road::udp},
                        {"Ada to Bea over the WebSocket", &ada, &bea, Road::websocket, Road::websocket}};
    for (const Way& way : ways) {
      const int n =
          co_await frames_heard(server, *way.speaker, *way.listener, voice, way.road, seq, 3, true, way.listening);
      carried += std::string("\n  ") + way.name + ": " + std::to_string(n) + " of 3";
    }
    EXPECT_EQ(carried,
              "\n  Ada to Bea over UDP: 3 of 3\n  Bea to Ada over the WebSocket: 3 of 3"
              "\n  Ada to Bea over the WebSocket: 3 of 3");
  }, testing_support::Serving::server, tasks);
}


// How many of `count` voice frames `speaker` sends on `channel` over `road`, all before any is looked for, reach
// `listener` on its `listening` road: looked for until all came, or for 5 s when they are `due` and otherwise
// until the road has been quiet a while. `seq` moves on past those sent.
asio::awaitable<int> voice_frames_reaching(RunningServer& server, selftest::TestClient& speaker,
                                           selftest::TestClient& listener, std::uint64_t channel, Road road,
                                           Road listening, std::uint32_t& seq, int count, bool due) {
  const std::uint16_t epoch = co_await epoch_now(server, channel);
  std::vector<selftest::Bytes> spoken;
  for (int i = 0; i < count; ++i) {
    const std::vector<std::uint8_t> words(120, static_cast<std::uint8_t>(++seq));
    auto frame = selftest::TestClient::build_media_frame(core::crypto::Key32{}, 1, static_cast<std::uint16_t>(channel),
                                                         speaker.auth()->user_id, epoch, seq, words);
    EXPECT_TRUE(frame);
    if (!frame) {
      co_return 0;
    }
    if (road == Road::udp) {
      EXPECT_TRUE(co_await speaker.send_media_udp(*frame));
    } else {
      EXPECT_TRUE(co_await speaker.send_media_ws(*frame));
    }
    spoken.push_back(std::move(*frame));
  }
  const selftest::Duration wait = due ? selftest::Duration(5s) : selftest::Duration(testing_support::kFrameQuiet);
  int heard = 0;
  while (heard < count) {
    // Not a conditional expression: g++ 12 frees a co_await's result inside one before it is read.
    Result<std::optional<selftest::Bytes>> got;
    if (listening == Road::udp) {
      got = co_await listener.recv_udp(wait);
    } else {
      got = co_await listener.next_media(wait);
    }
    if (!got || !*got) {
      break;
    }
    heard += std::find(spoken.begin(), spoken.end(), **got) != spoken.end() ? 1 : 0;
  }
  co_return heard;
}

// What the last member record of `member` among `frames` says of its voice, "nothing" without one.
std::string last_voice_facet(const std::vector<core::Frame>& frames, std::uint64_t member) {
  std::string facet = "nothing";
  for (const core::Frame& f : frames) {
    const auto* e = f.get<core::UserEvent>();
    if (e && e->user && e->user->id == member) {
      facet = testing_support::voice_facet(*e->user);
    }
  }
  return facet;
}

// Bea (a member who holds `speakers`, a role of her own) talks in the public voice channel, speaking; Cy listens
// there bound over UDP and Ada, the owner, unbound over her WebSocket. Ada takes Bea's speak there in each of six
// ways in turn, one arrangement of where it comes from before each. From the answer, nothing Bea sends reaches
// either of them over either road, and Bea, Cy and Ada have been told her record, muted and not speaking. Ada
// gives speak back: Bea is heard again at once, told as she was, without a new VOICE_STATE.
TEST(MediaEndToEnd, a_member_who_loses_speak_is_heard_by_no_one_on_either_road_until_it_is_given_back) {
  with_joined_members({"Ada", "Bea", "Cy"}, [](RunningServer& server, Members& clients) -> asio::awaitable<void> {
    selftest::TestClient& ada = clients[0];
    selftest::TestClient& bea = clients[1];
    selftest::TestClient& cy = clients[2];
    const std::uint64_t bea_id = bea.auth()->user_id;
    const std::uint64_t hall = testing_support::first_voice_channel(*ada.auth());
    constexpr std::uint64_t kGuestTier = 1;
    constexpr std::uint64_t kMemberTier = 2;
    constexpr std::uint64_t kDefault = 31;
    constexpr std::uint64_t kAllButSpeak = kDefault & ~Permission::SPEAK;
    constexpr auto kRole = static_cast<std::uint64_t>(OverrideKind::role);
    constexpr auto kMember = static_cast<std::uint64_t>(OverrideKind::member);

    const core::Frame create = core::RoleCreate{"speakers", 0, false, false, 0};
    std::uint64_t speakers = 0;
    for (const core::Frame& f : co_await testing_support::frames_after(ada, create)) {
      if (const auto* roles = f.get<core::Roles>()) {
        for (const core::Role& r : roles->roles) {
          speakers = r.name == "speakers" ? r.id : speakers;
        }
      }
    }
    EXPECT_NE(speakers, 0u) << "the role was not created";
    // Ada's changes, each sent as the frame it is; kept as values, as frames cannot be copied.
    using Change = std::variant<core::RoleUpdate, core::ChanOverrideSet, core::RoleSet, core::MemberRolesSet,
                                core::PermSet>;
    const auto refused_nothing = [&](const Change& change) -> asio::awaitable<std::vector<core::Frame>> {
      const core::Frame frame = std::visit([](const auto& c) { return core::Frame(c); }, change);
      std::vector<core::Frame> got = co_await testing_support::frames_after(ada, frame);
      EXPECT_TRUE(testing_support::errors_among(got).empty()) << "Ada's change was refused: " << frame.debug();
      co_return got;
    };
    const core::MemberRolesSet holds{bea_id, {kMemberRoleId, speakers}};
    for (const Change& change : {Change(core::RoleSet{bea_id, kMemberTier}), Change(holds)}) {
      (void)co_await refused_nothing(change);
    }
    for (selftest::TestClient* client : {&ada, &bea, &cy}) {
      const core::Frame join = core::VoiceState{hall, false, false, client == &bea};
      EXPECT_TRUE((co_await testing_support::errors_after(*client, join)).empty()) << "a join was refused";
    }
    co_await bind_both(server, bea, cy);

    const auto perms = [](std::uint64_t role_id, std::uint64_t mask) {
      return Change(core::RoleUpdate{.role = role_id, .perms = mask});
    };
    struct Way {
      const char* name;
      std::vector<Change> arrange;
      Change take;
      Change give;
      std::vector<Change> undo;
    };
    // Speak from `speakers` alone, or from the member tier's role alone; the last way needs nothing undone.
    const std::vector<Change> from_speakers = {perms(speakers, Permission::SPEAK), perms(kEveryoneRoleId, kAllButSpeak),
                                               perms(kMemberRoleId, kAllButSpeak)};
    const std::vector<Change> as_before = {perms(kEveryoneRoleId, kDefault), perms(kMemberRoleId, kDefault),
                                           perms(speakers, 0), holds};
    const std::vector<Way> ways = {
        {"the speak bit taken from her role", from_speakers, perms(speakers, 0), perms(speakers, Permission::SPEAK),
         as_before},
        {"an override denying it to her role", {}, core::ChanOverrideSet{hall, kRole, speakers, 0, Permission::SPEAK},
         core::ChanOverrideSet{hall, kRole, speakers, 0, 0}, {}},
        {"an override denying it to her", {}, core::ChanOverrideSet{hall, kMember, bea_id, 0, Permission::SPEAK},
         core::ChanOverrideSet{hall, kMember, bea_id, 0, 0}, {}},
        {"her tier changed", {perms(kEveryoneRoleId, kAllButSpeak)}, core::RoleSet{bea_id, kGuestTier},
         core::RoleSet{bea_id, kMemberTier}, as_before},
        {"the role that gave it taken from her", from_speakers, core::MemberRolesSet{bea_id, {kMemberRoleId}}, holds,
         as_before},
        {"her tier's mask changed", {}, core::PermSet{hall, kMemberTier, kAllButSpeak},
         core::PermSet{hall, kMemberTier, kDefault}, {}},
    };
    struct Listener {
      const char* name;
      selftest::TestClient* client;
      Road listening;
    };
    const Listener listeners[] = {{"Cy", &cy, Road::udp}, {"Ada", &ada, Road::websocket}};
    const std::string seated = "channel " + std::to_string(hall);
    std::uint32_t seq = 0;
    for (const Way& way : ways) {
      SCOPED_TRACE(way.name);
      for (const Change& change : way.arrange) {
        (void)co_await refused_nothing(change);
      }
      for (const Road road : {Road::udp, Road::websocket}) {
        for (const Listener& l : listeners) {
          EXPECT_EQ(co_await voice_frames_reaching(server, bea, *l.client, hall, road, l.listening, seq, 1, true), 1)
              << "before the change, " << l.name << " did not hear Bea over " << road_name(road);
        }
      }
      for (selftest::TestClient* client : {&bea, &cy}) {
        (void)co_await testing_support::frames_before_pong(*client);
      }

      const std::vector<core::Frame> took = co_await refused_nothing(way.take);
      EXPECT_EQ(last_voice_facet(took, bea_id), seated + " mute") << "Ada was not told Bea is silenced";
      for (selftest::TestClient* client : {&bea, &cy}) {
        EXPECT_EQ(last_voice_facet(co_await testing_support::frames_before_pong(*client), bea_id), seated + " mute")
            << "user " << client->auth()->user_id << " was not told Bea is silenced";
      }
      for (const Road road : {Road::udp, Road::websocket}) {
        for (const Listener& l : listeners) {
          EXPECT_EQ(co_await voice_frames_reaching(server, bea, *l.client, hall, road, l.listening, seq, 2, false), 0)
              << "of Bea's 2 frames over " << road_name(road) << " once she may not speak, " << l.name << " heard";
        }
      }

      const std::vector<core::Frame> gave = co_await refused_nothing(way.give);
      EXPECT_EQ(last_voice_facet(gave, bea_id), seated) << "Ada was not told Bea is heard again";
      for (selftest::TestClient* client : {&bea, &cy}) {
        EXPECT_EQ(last_voice_facet(co_await testing_support::frames_before_pong(*client), bea_id), seated)
            << "user " << client->auth()->user_id << " was not told Bea is heard again";
      }
      for (const Road road : {Road::udp, Road::websocket}) {
        for (const Listener& l : listeners) {
          EXPECT_EQ(co_await voice_frames_reaching(server, bea, *l.client, hall, road, l.listening, seq, 2, true), 2)
              << "of Bea's 2 frames over " << road_name(road) << " once speak is back, " << l.name << " heard";
        }
      }
      for (const Change& change : way.undo) {
        (void)co_await refused_nothing(change);
      }
    }
  });
}

}  // namespace
}  // namespace harbek::server
