// Two clients chatting through a real server on loopback over TLS, with a file shared between them.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "crypto.h"
#include "end_to_end_support.h"
#include "protocol_client_support.h"
#include "selftest/test_client.h"
#include "server/startup.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::download;
using testing_support::first_text_channel;
using testing_support::frame_is;
using testing_support::Members;
using testing_support::upload;
using testing_support::with_joined_members;

// Uploads a patterned blob as the first client, then sends a message that carries the returned id.
// The second client waits for that message, and its fields are compared with what was sent. Last,
// the second client downloads the blob by id and compares every byte.
TEST(EndToEnd, two_clients_chat_and_share_a_file_over_tls) {
  with_joined_members({"Ada", "Grace"}, [](RunningServer&, Members& clients) -> asio::awaitable<void> {
    selftest::TestClient* first = &clients[0];
    selftest::TestClient* second = &clients[1];
    const auto& ada = first->auth();
    const std::uint64_t channel = first_text_channel(*ada);
    // A coroutine cannot use a plain return, which the ASSERT macros expand to, so the check is an
    // EXPECT followed by co_return.
    EXPECT_NE(channel, 0u) << "no text channel to chat in";
    if (channel == 0) {
      co_return;
    }
    core::Bytes blob(150000);
    for (std::size_t i = 0; i < blob.size(); ++i) {
      // The cast wraps modulo 256: index 0 gives 5, and index 20 gives 265, stored as 9.
      blob[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    const std::optional<core::Bytes16> id = co_await upload(*first, channel, blob);
    core::MsgSend said;
    said.channel = channel;
    said.msg_id.fill(0x21);
    said.ct = core::Bytes(8192, 0x5a);
    said.sig.fill(0x33);
    said.sent_at = now_ms();
    // If the upload gave no id, the message still goes out without attachments, so chat is checked
    // regardless.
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
      // The test sets no sender in MsgSend, so this expects the first client's signed-in id.
      EXPECT_EQ(m.sender, ada->user_id);
      EXPECT_EQ(m.ct, said.ct);
      EXPECT_EQ(m.attach_ids, said.attach_ids);
    }
    if (id) {
      EXPECT_EQ(co_await download(*second, *id), blob) << "the file came back different";
    }
  });
}

}  // namespace
}  // namespace harbek::server
