// Two clients chatting through a real server on loopback over TLS, with a file shared between them.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "crypto.h"
#include "protocol_client_support.h"
#include "selftest/test_client.h"
#include "server/startup.h"
#include "server_test_support.h"
#include "state_test_support.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::download;
using testing_support::frame_is;
using testing_support::loopback_config;
using testing_support::run_awaitable;
using testing_support::first_text_channel;
using testing_support::TempDir;
using testing_support::Transport;
using testing_support::upload;

TEST(EndToEnd, two_clients_chat_and_share_a_file_over_tls) {
  TempDir dir;
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto started = co_await start(loopback_config(dir, Transport::tls));
    EXPECT_TRUE(started) << started.error().report();
    if (!started) {
      co_return false;
    }
    const std::string cert = started->cert_pem().value_or("");
    auto first = co_await selftest::TestClient::connect_tls(started->bound.control, cert, "localhost");
    auto second = co_await selftest::TestClient::connect_tls(started->bound.control, cert, "localhost");
    EXPECT_TRUE(first && second) << "could not connect";
    if (first && second) {
      auto ada = co_await first->join("Ada", std::nullopt);
      auto grace = co_await second->join("Grace", std::nullopt);
      EXPECT_TRUE(ada && grace) << "could not join";
      const std::uint64_t channel = ada ? first_text_channel(*ada) : 0;
      EXPECT_NE(channel, 0u) << "no text channel to chat in";
      if (ada && grace && channel != 0) {
        core::Bytes blob(150000);
        for (std::size_t i = 0; i < blob.size(); ++i) {
          blob[i] = static_cast<std::uint8_t>(i * 13 + 5);
        }
        const std::optional<core::Bytes16> id = co_await upload(*first, channel, blob);
        core::MsgSend said;
        said.channel = channel;
        said.msg_id.fill(0x21);
        said.ct = core::Bytes(8192, 0x5a);
        said.sig.fill(0x33);
        said.sent_at = now_ms();
        if (id) {
          said.attach_ids = {*id};
        }
        const core::Frame message(said);
        EXPECT_TRUE(co_await first->send(message));
        auto heard = co_await second->wait_for(5s, frame_is<core::Msg>());
        EXPECT_TRUE(heard && *heard) << "the second client did not get the message";
        if (heard && *heard) {
          const core::MsgFields& m = (*heard)->get<core::Msg>()->msg;
          EXPECT_EQ(m.channel, channel);
          EXPECT_EQ(m.msg_id, said.msg_id);
          EXPECT_EQ(m.sender, ada->user_id);
          EXPECT_EQ(m.ct, said.ct);
          EXPECT_EQ(m.attach_ids, said.attach_ids);
        }
        if (id) {
          EXPECT_EQ(co_await download(*second, *id), blob) << "the file came back different";
        }
      }
    }
    EXPECT_EQ(co_await RunningServer::shutdown(std::move(*started)), 0u) << "a task outlived its shutdown budget";
    co_return true;
  }());
}

}  // namespace
}  // namespace harbek::server
