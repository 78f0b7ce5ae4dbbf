// Channel management through a real server over TLS, driven by the protocol test client.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "crypto.h"
#include "end_to_end_support.h"
#include "selftest/test_client.h"
#include "server/startup.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using selftest::TestClient;
using testing_support::Members;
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

}  // namespace
}  // namespace harbek::server
