// Channel management through a real server over TLS, driven by the protocol test client.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto.h"
#include "end_to_end_support.h"
#include "protocol_client_support.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "store/roles.h"
#include "store/rows.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using selftest::TestClient;
using testing_support::errors_after;
using testing_support::frame_is;
using testing_support::Members;
using testing_support::posted_in;
using testing_support::Road;
using testing_support::road_name;
using testing_support::with_joined_members;

// The next CHAN_EVENT with this op, skipping whatever else arrives first.
asio::awaitable<std::optional<core::ChanEvent>> next_event(TestClient& client, std::uint64_t op) {
  auto found = co_await client.wait_for(5s, [op](const core::Frame& f) {
    const auto* e = f.get<core::ChanEvent>();
    return e && e->op == op;
  });
  if (!found || !*found) {
    co_return std::nullopt;
  }
  co_return *(*found)->get<core::ChanEvent>();
}

TEST(ChannelsEndToEnd, the_owner_creates_changes_and_deletes_a_channel_that_members_follow) {
  with_joined_members({"Ada", "Grace"}, [](RunningServer&, Members& clients) -> asio::awaitable<void> {
    // The first to join owns the server.
    TestClient* owner = &clients[0];
    TestClient* member = &clients[1];
    // Frames are named before they are sent: g++ 12 destroys a temporary inside co_await twice.
    const core::Frame create = core::ChanCreate{0, "plans", std::nullopt, std::nullopt, {}, std::nullopt};
    EXPECT_TRUE(co_await owner->send(create));
    // The member holds the new channel's key before it hears of the channel.
    auto first = co_await member->wait_for(5s, [](const core::Frame& f) {
      return f.get<core::KeyBlobMsg>() != nullptr || f.get<core::ChanEvent>() != nullptr;
    });
    EXPECT_TRUE(first && *first && (*first)->get<core::KeyBlobMsg>()) << "no KEY_BLOB came first";
    auto created = co_await next_event(*member, 1);
    EXPECT_TRUE(created && created->channel && created->channel->name == "plans") << "no CHAN_EVENT 1";
    if (first && *first && (*first)->get<core::KeyBlobMsg>() && created && created->channel) {
      const core::KeyBlob& blob = (*first)->get<core::KeyBlobMsg>()->key;
      const std::uint64_t plans = created->channel->id;
      EXPECT_EQ(blob.channel, plans);
      EXPECT_EQ(blob.epoch, 1u);
      EXPECT_TRUE(core::crypto::unseal_key(blob.wrapped, member->x25519_public(), member->x25519_secret))
          << "the member cannot open the key sealed to it";

      const core::Frame rename = core::ChanUpdate{plans, "plans 2024", std::nullopt, std::nullopt, {}};
      EXPECT_TRUE(co_await owner->send(rename));
      auto renamed = co_await next_event(*member, 2);
      EXPECT_TRUE(renamed && renamed->channel && renamed->channel->name == "plans 2024") << "no rename seen";
      const core::Frame slow = core::SlowmodeSet{plans, 30};
      EXPECT_TRUE(co_await owner->send(slow));
      auto slowed = co_await next_event(*member, 2);
      EXPECT_TRUE(slowed && slowed->channel && slowed->channel->slowmode == 30) << "no slow mode seen";

      const core::Frame remove = core::ChanDelete{plans};
      EXPECT_TRUE(co_await member->send(remove));
      auto refused = co_await member->wait_for(5s, [](const core::Frame& f) {
        const auto* e = f.get<core::Error>();
        return e && e->code == 5 && e->detail == "you may not manage channels in this channel";
      });
      EXPECT_TRUE(refused && *refused) << "a member deleted a channel";

      EXPECT_TRUE(co_await owner->send(remove));
      for (TestClient* client : {&*owner, &*member}) {
        auto deleted = co_await next_event(*client, 3);
        EXPECT_TRUE(deleted && deleted->channel_id == plans && !deleted->channel) << "no CHAN_EVENT 3";
      }
    }
  });
}

// ---- a channel's id taken again by the next channel

// Only the owner and `members` may view `channel`, and each of them may post there.
asio::awaitable<void> kept_to(TestClient& owner, std::uint64_t channel, std::vector<std::uint64_t> members) {
  using core::limits::Permission;
  std::vector<core::Frame> steps;
  steps.emplace_back(core::ChanOverrideSet{channel, static_cast<std::uint64_t>(OverrideKind::role), kEveryoneRoleId, 0,
                                           Permission::VIEW_CHANNELS});
  for (const std::uint64_t member : members) {
    steps.emplace_back(core::ChanOverrideSet{channel, static_cast<std::uint64_t>(OverrideKind::member), member,
                                             Permission::VIEW_CHANNELS | Permission::SEND_MESSAGES, 0});
  }
  for (const core::Frame& step : steps) {
    EXPECT_TRUE((co_await errors_after(owner, step)).empty()) << "refused: " << step.debug();
  }
}

// The ERROR texts a message from `client` was answered with: none when it was taken.
asio::awaitable<std::vector<std::string>> refusals_of(TestClient& client, const core::MsgSend& said) {
  std::vector<std::string> texts;
  const core::Frame frame = said;
  for (const core::Error& e : co_await errors_after(client, frame)) {
    texts.push_back(e.detail.value_or(""));
  }
  co_return texts;
}

// How ATTACH_GET of the whole blob is answered: "<n> bytes" once served, else the refusal's text.
asio::awaitable<std::string> answer_to_get(TestClient& client, const core::Bytes16& id) {
  std::size_t served = 0;
  for (;;) {
    const core::Frame get = core::AttachGet{id, served};
    EXPECT_TRUE(co_await client.send(get));
    auto got = co_await client.wait_for(10s, [](const core::Frame& f) {
      return f.get<core::AttachChunk>() != nullptr || f.get<core::AttachFail>() != nullptr;
    });
    if (!got || !*got) {
      co_return "no answer";
    }
    if (const auto* fail = (*got)->get<core::AttachFail>()) {
      co_return fail->detail;
    }
    const auto& piece = (*got)->get<core::AttachChunk>()->data;
    if (piece.empty()) {
      co_return std::to_string(served) + " bytes";
    }
    served += piece.size();
  }
}

// B posts in T, a private text channel in slow mode, a 300-byte blob on its message; T is deleted and T2, also
// private and in slow mode, takes its id. B's first message in T2 is taken; the blob is no one's, for D, who
// was never in T, and for A, who may not view T2, as right after the delete.
TEST(ChannelsEndToEnd, a_channel_taking_a_deleted_channels_id_gets_neither_its_slow_mode_marks_nor_its_blobs) {
  with_joined_members({"Ada", "Ann", "Ben", "Dee"}, [](RunningServer&, Members& clients) -> asio::awaitable<void> {
    TestClient& owner = clients[0];
    TestClient& a = clients[1];
    TestClient& b = clients[2];
    TestClient& d = clients[3];
    // Named before the co_await that takes them: g++ 12 cannot hold an initializer list's array across it.
    const std::vector<std::uint64_t> in_t = {a.auth()->user_id, b.auth()->user_id};
    const std::vector<std::uint64_t> in_t2 = {b.auth()->user_id};
    const std::uint64_t t = co_await testing_support::made_by(owner, 0, "t");
    co_await kept_to(owner, t, in_t);
    const core::Frame slow = core::SlowmodeSet{t, 120};
    EXPECT_TRUE((co_await errors_after(owner, slow)).empty());
    const auto blob_id = co_await testing_support::upload(b, t, core::Bytes(300, 0x5b));
    if (!blob_id) {
      co_return;
    }
    std::vector<core::Bytes16> attached = {*blob_id};
    EXPECT_EQ(co_await refusals_of(b, posted_in(t, 0x41, attached)), std::vector<std::string>{})
        << "B's message in T was refused";
    EXPECT_EQ(co_await answer_to_get(d, *blob_id), "300 bytes") << "the blob was not served while T stood";

    const core::Frame remove = core::ChanDelete{t};
    EXPECT_TRUE((co_await errors_after(owner, remove)).empty());
    EXPECT_EQ(co_await answer_to_get(d, *blob_id), "no such attachment") << "right after the delete";
    const std::uint64_t t2 = co_await testing_support::made_by(owner, 0, "t2");
    EXPECT_EQ(t2, t) << "T2 did not take T's id";
    co_await kept_to(owner, t2, in_t2);
    const core::Frame slow_again = core::SlowmodeSet{t2, 120};
    EXPECT_TRUE((co_await errors_after(owner, slow_again)).empty());

    EXPECT_EQ(co_await refusals_of(b, posted_in(t2, 0x42)), std::vector<std::string>{})
        << "B's first message in T2 was refused";
    EXPECT_EQ(co_await answer_to_get(d, *blob_id), "no such attachment") << "D, who was never in T";
    EXPECT_EQ(co_await answer_to_get(a, *blob_id), "no such attachment") << "A, who may not view T2";
  }, testing_support::Serving::hub);
}

// A and B share a direct message with a blob on it and both close it; it held the highest id, which the next
// ordinary channel takes. D, who was refused the blob while the direct message stood, is refused it still.
TEST(ChannelsEndToEnd, a_channel_taking_a_closed_direct_messages_id_does_not_serve_its_blob) {
  with_joined_members({"Ada", "Ann", "Ben", "Dee"}, [](RunningServer&, Members& clients) -> asio::awaitable<void> {
    TestClient& owner = clients[0];
    TestClient& a = clients[1];
    TestClient& b = clients[2];
    TestClient& d = clients[3];
    const core::Frame open = core::DmOpen{b.auth()->user_id};
    EXPECT_TRUE(co_await a.send(open));
    auto state = co_await a.wait_for(5s, frame_is<core::DmState>());
    EXPECT_TRUE(state && *state) << "no DM_STATE";
    if (!state || !*state) {
      co_return;
    }
    const std::uint64_t dm = (*state)->get<core::DmState>()->channel_id;
    const auto blob_id = co_await testing_support::upload(a, dm, core::Bytes(300, 0x5d));
    if (!blob_id) {
      co_return;
    }
    std::vector<core::Bytes16> attached = {*blob_id};
    EXPECT_EQ(co_await refusals_of(a, posted_in(dm, 0x43, attached)), std::vector<std::string>{});
    EXPECT_EQ(co_await answer_to_get(b, *blob_id), "300 bytes") << "the other member was not served the blob";
    EXPECT_EQ(co_await answer_to_get(d, *blob_id), "not a member of this conversation");

    for (TestClient* member : {&a, &b}) {
      const core::Frame close = core::DmClose{dm};
      EXPECT_TRUE((co_await errors_after(*member, close)).empty()) << "a DM_CLOSE was refused";
    }
    const std::uint64_t next = co_await testing_support::made_by(owner, 0, "next");
    EXPECT_EQ(next, dm) << "the next channel did not take the direct message's id";
    EXPECT_EQ(co_await answer_to_get(d, *blob_id), "no such attachment") << "D, once the channel took the id";
  }, testing_support::Serving::hub);
}

// A sits in P and whispers into Q at B. Q is deleted and a new voice channel takes its id, where A may speak
// and B sits: A, still in P, reaches no one there, on either road.
TEST(ChannelsEndToEnd, a_whisper_into_a_deleted_channel_reaches_no_one_in_the_channel_that_takes_its_id) {
  with_joined_members({"Ada", "Ann", "Ben"}, [](RunningServer& server, Members& clients) -> asio::awaitable<void> {
    TestClient& owner = clients[0];
    TestClient& a = clients[1];
    TestClient& b = clients[2];
    const std::uint64_t p = testing_support::first_voice_channel(*owner.auth());
    const std::uint64_t q = co_await testing_support::made_by(owner, 1, "q");
    const core::Frame join_p = core::VoiceState{p, false, false, false};
    const core::Frame join_q = core::VoiceState{q, false, false, false};
    EXPECT_TRUE((co_await errors_after(a, join_p)).empty());
    EXPECT_TRUE((co_await errors_after(b, join_q)).empty());
    co_await testing_support::bind_both(server, a, b);
    const core::Frame whisper = core::WhisperTarget{q, b.auth()->user_id};
    EXPECT_TRUE((co_await errors_after(a, whisper)).empty()) << "the whisper was refused";
    std::uint32_t seq = 0;
    EXPECT_TRUE(co_await testing_support::heard_voice(a, b, q, 1, ++seq, true)) << "the whisper did not reach B";

    const core::Frame remove = core::ChanDelete{q};
    EXPECT_TRUE((co_await errors_after(owner, remove)).empty());
    const std::uint64_t q2 = co_await testing_support::made_by(owner, 1, "q2");
    EXPECT_EQ(q2, q) << "the new voice channel did not take Q's id";
    const core::Frame join_q2 = core::VoiceState{q2, false, false, false};
    EXPECT_TRUE((co_await errors_after(b, join_q2)).empty());
    (void)co_await testing_support::frames_before_pong(a);
    for (const Road road : {Road::udp, Road::websocket}) {
      int heard = 0;
      for (int i = 0; i < 4; ++i) {
        heard += co_await testing_support::heard_voice(a, b, q2, 1, ++seq, false, road) ? 1 : 0;
      }
      EXPECT_EQ(heard, 0) << "of 4 frames A sent over " << road_name(road) << ", B heard this many in Q2";
    }
  });
}

}  // namespace
}  // namespace harbek::server
