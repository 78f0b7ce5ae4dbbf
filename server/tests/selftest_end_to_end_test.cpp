// The protocol test client against a server run the way the command line runs it.

#include <gtest/gtest.h>

#include "mail_sink_support.h"
#include "protocol_client_support.h"
#include "selftest/test_client.h"
#include "served_support.h"
#include "server_test_support.h"
#include "state_test_support.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::loopback_config;
using testing_support::members_joined;
using testing_support::run_awaitable;
using testing_support::RunningSink;
using testing_support::Served;
using testing_support::SmtpClient;
using testing_support::TempDir;
using testing_support::Transport;

// Takes one server through start, a message between two members, a media bind and a stop. The mail
// part runs after the server has ended and talks only to the sink, so it shows link extraction and
// not a mail sent by the server.
TEST(SelftestEndToEnd, opens_talks_binds_media_and_follows_a_mailed_link) {
  TempDir dir;
  auto [stop, receiver] = winservice::stop_signal();
  Served served;
  served.begin(loopback_config(dir, Transport::tls), std::move(receiver));
  const RunningServer server = served.started.get_future().get();
  // A missing certificate becomes an empty string, so the one assertion below catches both cases.
  const std::string cert = server.cert_pem().value_or("");
  ASSERT_FALSE(cert.empty()) << "a TLS server has a certificate";

  // Named out here: g++ 12 cannot keep a braced list alive across a co_await.
  const std::initializer_list<std::string_view> names = {"Ada", "Grace"};
  // Checks in here are EXPECT, since ASSERT uses a plain return, which a coroutine may not
  // contain. An early co_return skips the steps that depend on a failed one.
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto clients = co_await members_joined(server, names);
    if (!clients) {
      co_return false;
    }
    selftest::TestClient* ada = &(*clients)[0];
    selftest::TestClient* grace = &(*clients)[1];
    const auto& ada_in = ada->auth();

    core::MsgSend message;
    message.channel = 1;
    message.msg_id.fill(7);
    message.ct = {1, 2, 3, 4};
    message.sent_at = 1'700'000'000'000;
    EXPECT_TRUE(co_await ada->send(core::Frame(message)));
    // The result has two layers: an error outside, and an empty optional when no match came. Both
    // must be tested before the frame is used.
    auto read = co_await grace->wait_for(5s, [&](const core::Frame& f) {
      const auto* msg = f.get<core::Msg>();
      return msg && msg->msg.msg_id == message.msg_id;
    });
    EXPECT_TRUE(read && *read) << "the other member never read the message";
    if (read && *read) {
      const auto& got = (*read)->get<core::Msg>()->msg;
      EXPECT_EQ(got.ct, message.ct);
      EXPECT_EQ(got.sender, ada_in->user_id);
    }

    // The server's ports were picked by the system, so the media port is not the control port.
    ada->media_addr = server.bound.media;
    auto bound = co_await ada->bind_media();
    EXPECT_TRUE(bound) << "no Pong for the media bind: " << (bound ? "" : bound.error().report());
    EXPECT_TRUE(ada->media_bound());
    co_return true;
  }());

  // Both clients were locals of the coroutine, so they are gone before the stop is sent.
  stop.send();
  const auto result = served.end();
  EXPECT_TRUE(result) << result.error().report();

  RunningSink sink;
  SmtpClient smtp(sink.sink().address);
  // The greeting has to be taken first, or each later say() would return the reply to the line
  // before it.
  smtp.reply();
  smtp.say("EHLO harbek\r\n");
  smtp.say("MAIL FROM:<server@example.com>\r\n");
  smtp.say("RCPT TO:<ada@example.com>\r\n");
  EXPECT_EQ(smtp.say("DATA\r\n"), "354 go ahead\r\n");
  EXPECT_EQ(smtp.say("Subject: verify\r\n\r\nOpen https://127.0.0.1:8443/verify?t=abc%2B&u=1 to go on.\r\n.\r\n"),
            "250 accepted\r\n");
  const auto mails = sink.sink().mails->messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].link(), "https://127.0.0.1:8443/verify?t=abc%2B&u=1");
  // The value stays percent-encoded: %2B is not turned into a plus sign.
  EXPECT_EQ(mails[0].link_param("t"), "abc%2B");
}

}  // namespace
}  // namespace harbek::server
