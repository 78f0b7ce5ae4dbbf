// Mail through a real server and a real relay: the protocol test client asks for mails, the loopback
// relay receives them over STARTTLS with a password, and the links in them are followed as a user would.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "handlers/mail_frames.h"
#include "live_server.h"
#include "log.h"
#include "mail/smtp_client.h"
#include "mail/trust_roots.h"
#include "mail_relay_support.h"
#include "mail_sink_support.h"
#include "people/accounts.h"
#include "protocol_client_support.h"
#include "selftest/https.h"
#include "selftest/test_client.h"
#include "server_test_support.h"
#include "state/listeners.h"
#include "state/services.h"
#include "state_test_support.h"
#include "store/backups.h"
#include "store/database.h"
#include "store/email.h"
#include "store/moderation.h"
#include "store/store.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using selftest::MailMessage;
using selftest::SinkOptions;
using selftest::SinkStep;
using selftest::TestClient;
using testing_support::LiveServer;
using testing_support::RelayPki;
using testing_support::run_awaitable;
using testing_support::RunningSink;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr std::string_view kBackupSentence =
    "This account has an identity backup stored on this server, so after you recover you can decrypt it with your "
    "passphrase and read your history again.";
constexpr std::string_view kNoBackupSentence =
    "This account has no identity backup stored on this server, so recovery restores who you are, not what you "
    "said: your message history will stay unreadable.";

// A server whose [email] points at the loopback relay, which speaks STARTTLS and wants a password. The
// roots variable is set before any thread starts and outlives the server. With `own_name`, the server runs
// with an operator's certificate for that name.
class MailingServer {
 public:
  explicit MailingServer(std::string link_base, selftest::SinkScript script = {},
                         std::optional<std::string> own_name = std::nullopt)
      : roots_(std::string(mail::kRootsVariable), pki_.roots_file.string()),
        relay_(scripted(pki_.sink(SinkOptions::Tls::starttls), std::move(script))),
        server_(config(std::move(link_base), own_name)) {}

  LiveServer& server() { return server_; }
  const RunningSink& relay() const { return relay_; }

  // A client whose upgrade named `host` (with "{port}" standing for the control port) in its Host header.
  asio::awaitable<Result<TestClient>> join(std::string name, std::string host = "localhost",
                                           std::string server_name = "localhost") {
    const auto bound = server_.state().listeners().bound();
    if (const auto at = host.find("{port}"); at != std::string::npos) {
      host.replace(at, 6, std::to_string(bound->control.port()));
    }
    auto client = co_await TestClient::connect_tls(bound->control, server_.state().tls()->cert_pem,
                                                   std::move(server_name), std::move(host));
    HARBEK_CO_CHECK(client);
    auto joined = co_await client->join(std::move(name), std::nullopt);
    HARBEK_CO_CHECK(joined);
    co_return std::move(*client);
  }

  asio::awaitable<Result<selftest::HttpsAnswer>> post(std::string path, std::string json) {
    const auto bound = server_.state().listeners().bound();
    co_return co_await selftest::https_post(bound->control, server_.state().tls()->cert_pem, std::move(path),
                                            std::move(json));
  }

 private:
  static SinkOptions scripted(SinkOptions options, selftest::SinkScript script) {
    options.script = std::move(script);
    return options;
  }

  Config config(std::string link_base, const std::optional<std::string>& own_name) {
    Config c = testing_support::loopback_config(dir_, testing_support::Transport::tls);
    if (own_name) {
      auto pair = pki_.authority->issue(*own_name);
      EXPECT_TRUE(pair);
      const auto cert = dir_.path() / "own_cert.pem";
      const auto key = dir_.path() / "own_key.pem";
      testing_support::write_file(cert, pair ? pair->cert_pem : "");
      testing_support::write_file(key, pair ? pair->key_pem : "");
      c.tls_cert = cert.string();
      c.tls_key = key.string();
    }
    c.name = "Home";
    c.email.enabled = true;
    c.email.mode = "recovery";
    c.email.smtp_url = "smtp://mailer:s3cret%21@127.0.0.1:" + std::to_string(relay_.sink().address.port());
    c.email.from = "server@example.org";
    c.email.link_base = std::move(link_base);
    return c;
  }

  RelayPki pki_;
  ScopedEnv roots_;
  RunningSink relay_;
  TempDir dir_;
  LiveServer server_;
};

asio::awaitable<std::optional<core::EmailState>> email_set(TestClient& client, std::string address) {
  const core::Frame frame(core::EmailSet{std::move(address)});
  EXPECT_TRUE(co_await client.send(frame));
  const auto is_state = [](const core::Frame& f) { return f.get<core::EmailState>() != nullptr; };
  auto state = co_await client.wait_for(20s, is_state);
  EXPECT_TRUE(state && *state) << "no EMAIL_STATE";
  if (!state || !*state) {
    co_return std::nullopt;
  }
  co_return *(*state)->get<core::EmailState>();
}

TEST(MailEndToEnd, a_verification_mail_goes_through_the_relay_and_its_link_verifies_the_address) {
  struct Case {
    std::string link_base;
    std::string link_start;
  };
  // Without a configured base the link names the server as the client reached it (its Host header).
  const Case cases[] = {{"https://chat.example.org/", "https://chat.example.org/verify?token="},
                        {"", "https://127.0.0.1:{port}/verify?token="}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_base);
    MailingServer world(c.link_base);
    ASSERT_TRUE(world.server().up());
    ServerState& state = world.server().state();
    std::string link_start = c.link_start;
    if (const auto at = link_start.find("{port}"); at != std::string::npos) {
      link_start.replace(at, 6, std::to_string(state.listeners().bound()->control.port()));
    }
    run_awaitable([&]() -> asio::awaitable<bool> {
      auto client = co_await world.join("ann", "127.0.0.1:{port}");
      EXPECT_TRUE(client) << client.error().report();
      if (!client) {
        co_return false;
      }
      const auto answered = co_await email_set(*client, "Ann@Example.org");
      EXPECT_EQ(answered, (core::EmailState{"pending", accounts::address_hint("ann@example.org",
                                                                              accounts::HintForm::masked_local_part),
                                            std::nullopt}));

      const auto mails = world.relay().sink().mails->messages();
      EXPECT_EQ(mails.size(), 1u);
      if (mails.size() != 1) {
        co_return false;
      }
      const MailMessage& mail = mails[0];
      EXPECT_TRUE(mail.tls) << "the relay offered STARTTLS";
      EXPECT_EQ(mail.user, "mailer");
      EXPECT_EQ(mail.password, "s3cret!");
      EXPECT_EQ(mail.to, std::vector<std::string>{"ann@example.org"});
      EXPECT_NE(mail.data.find("Subject: Verify your email for Home\r\n"), std::string::npos) << mail.debug();
      const auto link = mail.link();
      EXPECT_TRUE(link && link->starts_with(link_start)) << mail.debug();
      const auto token = mail.link_param("token");
      EXPECT_TRUE(token);
      if (!token) {
        co_return false;
      }
      // What the verification page's script posts.
      std::string body = "{\"token\":\"" + *token + "\"}";
      auto verified = co_await world.post("/api/email/verify", std::move(body));
      EXPECT_TRUE(verified && verified->status == 200) << (verified ? verified->body : verified.error().report());
      const std::uint32_t user = client->auth()->user_id;
      auto read = [user](Store& s) { return s.email().user_email(user); };
      auto row = co_await state.db().run(std::move(read));
      EXPECT_TRUE(row && *row && (*row)->verified_at) << "the address was not marked verified";
      co_return true;
    }());
  }
}

TEST(MailEndToEnd, a_recovery_request_mails_a_link_with_the_sentence_the_store_supports) {
  MailingServer world("https://chat.example.org");
  ASSERT_TRUE(world.server().up());
  ServerState& state = world.server().state();
  run_awaitable([&]() -> asio::awaitable<bool> {
    struct Person {
      std::string name;
      std::string address;
      bool backup;
    };
    const Person people[] = {{"bea", "bea@example.org", true}, {"cal", "cal@example.org", false}};
    for (const Person& p : people) {
      auto client = co_await world.join(p.name);
      EXPECT_TRUE(client) << client.error().report();
      if (!client) {
        co_return false;
      }
      const std::uint32_t user = client->auth()->user_id;
      const std::string address = p.address;
      const bool backup = p.backup;
      const auto hash = accounts::address_hash(address, state.identity().server_id);
      auto arrange = [user, address, hash, backup](Store& s) -> Result<void> {
        HARBEK_TRY(s.email().put_user_email(user, address, hash, "hint", now_ms()));
        if (backup) {
          const std::vector<std::uint8_t> blob(64, 7);
          HARBEK_TRY(s.backups().put_identity_backup(user, blob, now_ms()));
        }
        return {};
      };
      auto arranged = co_await state.db().run(std::move(arrange));
      EXPECT_TRUE(arranged);
      const std::size_t before = world.relay().sink().mails->size();
      std::string request = "{\"address\":\"" + p.address + "\"}";
      auto answered = co_await world.post("/api/recovery/request", std::move(request));
      EXPECT_TRUE(answered && answered->status == 200);
      const auto mails = world.relay().sink().mails->messages();
      EXPECT_EQ(mails.size(), before + 1) << p.name;
      if (mails.size() != before + 1) {
        co_return false;
      }
      const MailMessage& mail = mails.back();
      EXPECT_EQ(mail.to, std::vector<std::string>{p.address});
      const auto link = mail.link();
      EXPECT_TRUE(link && link->starts_with("https://chat.example.org/recover?token=")) << mail.debug();
      const std::string_view expected = p.backup ? kBackupSentence : kNoBackupSentence;
      const std::string_view other = p.backup ? kNoBackupSentence : kBackupSentence;
      EXPECT_NE(mail.data.find(expected), std::string::npos) << mail.debug();
      EXPECT_EQ(mail.data.find(other), std::string::npos) << mail.debug();
    }
    co_return true;
  }());
}

TEST(MailEndToEnd, a_support_message_reaches_the_maintainers) {
  MailingServer world("");
  ASSERT_TRUE(world.server().up());
  run_awaitable([&]() -> asio::awaitable<bool> {
    auto client = co_await world.join("dee");
    EXPECT_TRUE(client) << client.error().report();
    if (!client) {
      co_return false;
    }
    const core::Frame frame(core::SupportSend{"My voice keeps cutting out in the evening."});
    EXPECT_TRUE(co_await client->send(frame));
    const auto answer = [](const core::Frame& f) {
      return f.get<core::SupportSent>() != nullptr || f.get<core::Error>() != nullptr;
    };
    auto sent = co_await client->wait_for(20s, answer);
    EXPECT_TRUE(sent && *sent && (*sent)->get<core::SupportSent>()) << (sent && *sent ? (*sent)->debug() : "nothing");
    const auto mails = world.relay().sink().mails->messages();
    EXPECT_EQ(mails.size(), 1u);
    if (!mails.empty()) {
      EXPECT_EQ(mails[0].to, std::vector<std::string>{std::string(handlers::kSupportAddress)});
      EXPECT_NE(mails[0].data.find("My voice keeps cutting out in the evening."), std::string::npos);
    }
    co_return true;
  }());
}

TEST(MailEndToEnd, a_support_message_to_a_relay_that_stalls_answers_the_timeout) {
  SinkOptions silent;
  silent.script.stall_at = SinkStep::data;
  RunningSink relay(silent);
  Config config = Config::defaults();
  config.email.enabled = true;
  config.email.smtp_url = "smtp://127.0.0.1:" + std::to_string(relay.sink().address.port());
  config.email.from = "server@example.org";
  testing_support::StateHarness h(config);
  h.state().services().set_mail_transport(mail::smtp_transport(h.state()));
  testing_support::add_owner(h);
  const std::uint32_t user = testing_support::add_user(h.store(), 1);
  auto session = h.connect(testing_support::SessionSetup{.user = user});
  // The same road as the 25 seconds of a running server, shortened.
  const core::SupportSend support{"My voice keeps cutting out in the evening."};
  auto handled = run_awaitable(handlers::handle_support_send(h.state(), session, support, 300ms));
  ASSERT_TRUE(handled) << handled.error().report();
  EXPECT_EQ(testing_support::sent_errors(*session),
            (testing_support::SentErrors{{21, "the mail server did not answer; please try again later"}}));
  EXPECT_EQ(relay.sink().mails->size(), 0u);
}

// What a client hears after EMAIL_SET, up to the PONG of a PING sent after it: its ERROR frames and the
// EMAIL_STATE details, in order. One connection's frames are answered in order, so whatever the EMAIL_SET
// brought has come by then.
asio::awaitable<std::vector<std::string>> refusals_after(TestClient& client, std::string address) {
  const core::Frame frame(core::EmailSet{std::move(address)});
  const core::Frame ping(core::Ping{7});
  EXPECT_TRUE(co_await client.send(frame));
  EXPECT_TRUE(co_await client.send(ping));
  // The mail's attempt comes first: a hang guard, not a measure.
  const auto pong = co_await client.wait_for(20s, testing_support::frame_is<core::Pong>());
  EXPECT_TRUE(pong && *pong) << "no PONG";
  std::vector<std::string> heard;
  for (const core::Frame& f : client.drain()) {
    if (const auto* e = f.get<core::Error>()) {
      heard.push_back(std::to_string(e->code) + " " + e->detail.value_or(""));
    } else if (const auto* state = f.get<core::EmailState>()) {
      heard.push_back("state " + state->state + " " + state->detail.value_or(""));
    }
  }
  co_return heard;
}

TEST(MailEndToEnd, without_a_link_base_a_host_that_does_not_name_the_server_gets_no_mail) {
  struct Case {
    std::string host;
    std::optional<std::string> own_name;
    bool mailed;
  };
  const Case cases[] = {
      {"evil.example", std::nullopt, false},
      {"evil.example:{port}", std::nullopt, false},
      {"localhost:{port}", std::nullopt, false},
      {"127.0.0.1:1", std::nullopt, false},
      {"127.0.0.2:{port}", std::nullopt, false},
      {"chat.example.org:{port}", "chat.example.org", true},
      {"Chat.Example.org:{port}", "chat.example.org", true},
      {"evil.example:{port}", "chat.example.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.own_name.value_or("no certificate of its own"));
    log::Capture capture;
    const std::vector<std::string> addresses = {"bob@example.org", "carol@example.org"};
    const std::vector<std::string> refused = {"11 the server could not send that mail"};
    MailingServer world("", {}, c.own_name);
    ASSERT_TRUE(world.server().up());
    run_awaitable([&]() -> asio::awaitable<bool> {
      auto client = co_await world.join("ann", c.host, c.own_name.value_or("localhost"));
      EXPECT_TRUE(client) << client.error().report();
      if (!client) {
        co_return false;
      }
      for (const std::string& address : addresses) {
        if (c.mailed) {
          const auto answered = co_await email_set(*client, address);
          EXPECT_TRUE(answered && answered->state == "pending");
        } else {
          const auto heard = co_await refusals_after(*client, address);
          EXPECT_EQ(heard, refused);
        }
      }
      co_return true;
    }());
    const auto mails = world.relay().sink().mails->messages();
    ASSERT_EQ(mails.size(), c.mailed ? 2u : 0u);
    if (c.mailed) {
      const auto link = mails[0].link();
      EXPECT_TRUE(link && link->starts_with("https://" + c.host.substr(0, c.host.find(':')) + ":")) << mails[0].debug();
    }
    std::size_t told = 0;
    for (const auto& record : capture.records()) {
      told += record.message.find("set [email] link_base") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(told, c.mailed ? 0u : 1u) << "the operator is told once";
  }
}

TEST(MailEndToEnd, a_relay_that_echoes_the_credentials_reaches_neither_the_user_nor_the_log) {
  // "\0mailer\0s3cret!" in Base64, as the server sends it.
  const std::string payload = "AG1haWxlcgBzM2NyZXQh";
  struct Case {
    std::string what;
    SinkStep step;
    std::string reply;
    std::string logged;
  };
  const Case cases[] = {
      {"AUTH refused with the payload", SinkStep::auth, "535 5.7.8 you sent AUTH PLAIN " + payload + "\r\n",
       "the mail relay refused AUTH PLAIN: 535 5.7.8 you sent AUTH PLAIN [removed]"},
      {"the payload and the password later", SinkStep::rcpt_to,
       "550 no mailbox; you were " + payload + " with s3cret! (auth plain " + payload + ")\r\n",
       "the mail relay refused RCPT TO: 550 no mailbox; you were [removed] with [removed] (auth plain [removed])"},
      {"the password alone", SinkStep::mail_from, "550 mailer/s3cret! may not send\r\n",
       "the mail relay refused MAIL FROM: 550 mailer/[removed] may not send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    selftest::SinkScript script;
    script.replies[c.step] = c.reply;
    log::Capture capture;
    const std::vector<std::string> told = {"11 the server could not send that mail",
                                           "state disabled the server could not send that mail"};
    MailingServer world("https://chat.example.org", script);
    ASSERT_TRUE(world.server().up());
    ServerState& state = world.server().state();
    run_awaitable([&]() -> asio::awaitable<bool> {
      auto client = co_await world.join("ann");
      EXPECT_TRUE(client) << client.error().report();
      if (!client) {
        co_return false;
      }
      const auto heard = co_await refusals_after(*client, "ann@example.org");
      EXPECT_EQ(heard, told);
      co_return true;
    }());
    bool logged = false;
    for (const auto& record : capture.records()) {
      for (const auto& [name, value] : record.fields) {
        EXPECT_EQ(value.find(payload.substr(0, 12)), std::string::npos) << record.message << ": " << value;
        EXPECT_EQ(value.find("s3cret"), std::string::npos) << record.message << ": " << value;
        logged = logged ||
                 (record.message == "the verification mail could not be sent" && value.find(c.logged) != std::string::npos);
      }
    }
    EXPECT_TRUE(logged) << "the operator keeps the relay's words";
    auto read = [](Store& s) { return s.moderation().audit_tail(10); };
    const auto audit = run_awaitable(state.db().run(std::move(read)));
    ASSERT_TRUE(audit);
    bool audited = false;
    for (const auto& row : *audit) {
      audited = audited || (row.action == "email_send_failed" &&
                            row.detail.value_or("").find("verify: " + c.logged) != std::string::npos);
    }
    EXPECT_TRUE(audited);
  }
}

}  // namespace
}  // namespace harbek::server
