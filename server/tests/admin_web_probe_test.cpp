/*
 * Checks how probing another server turns its answer, or the lack of one, into a JSON result with
 * a readable detail. Most tests run the real probe against a local TLS answerer that reads the
 * request head and then plays a scripted response. Two kinds of outcome are kept apart: an address
 * that cannot be asked is an error, while a server that fails to answer properly is a result whose
 * ok is false. The last test goes through the panel's routes, where both kinds become JSON and a
 * saved server's row records the outcome.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "admin_web/probe.h"
#include "admin_web_support.h"
#include "selftest_fake_peer.h"
#include "store/admin.h"
#include "store/store.h"

namespace harbek::server {
namespace {

using nlohmann::json;
using testing_support::answer_text;
using testing_support::FakeTlsServer;
using testing_support::PeerConnection;
using testing_support::run_task;
using testing_support::server_pair;

// The time limit for each direct probe here. The stalled-body test has to sit it out, so raising
// it slows that test.
constexpr std::chrono::milliseconds kShortProbe{3000};

// Probes 127.0.0.1 at a scripted answerer that reads the request head and then runs `answer`.
json probe_answerer(const std::function<void(PeerConnection&)>& answer) {
  // The request head is read before the script runs, so a response is never written ahead of the
  // request it answers.
  FakeTlsServer answerer(server_pair().server_config, [&](PeerConnection& peer) {
    peer.read_head();
    answer(peer);
  });
  // The probe runs to its end first; finishing the answerer before that would end the conversation
  // under test.
  const auto result = run_task(admin_web::probe("127.0.0.1", answerer.address().port(), kShortProbe));
  answerer.finish();
  EXPECT_TRUE(result) << (result ? "" : result.error());
  // A null value stands in for a failed probe, so a caller that goes on to look up a key gets an
  // exception from the JSON library.
  return result ? *result : json();
}

// Each row is one full response. Success needs both a 200 and a JSON body, and an empty list is
// enough JSON. The last row announces 2097152 bytes (2 MiB) but sends two, so the announced length
// alone must get it refused.
TEST(AdminWebProbe, AnswersBecomeSentences) {
  const struct {
    std::string what;
    std::string answer;
    bool ok;
    unsigned status;
    std::string detail_start;
  } cases[] = {
      {"a redirect is not followed", "HTTP/1.1 301 Moved Permanently\r\nLocation: https://elsewhere.test/\r\nContent-Length: 0\r\n\r\n",
       false, 301, "the server answered 301"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "the server answered 204"},
      {"plain text", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200,
       "the answer was not JSON; this may not be a Harbek server"},
      {"an empty JSON list", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]", true, 200, "answered in "},
      {"an announced body past the cap", "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n{}", false, 200,
       "the response body could not be read: "},
  };
  for (const auto& c : cases) {
    const json result = probe_answerer([&](PeerConnection& peer) {
      peer.write(c.answer);
      peer.idle();
    });
    // The fallback is the opposite of what is expected, so a result without an ok key fails
    // instead of passing by default.
    EXPECT_EQ(result.value("ok", !c.ok), c.ok) << c.what << ": " << result.dump();
    EXPECT_EQ(result.value("status", 0u), c.status) << c.what;
    EXPECT_TRUE(result.value("detail", "").starts_with(c.detail_start)) << c.what << ": " << result.dump();
    EXPECT_TRUE(result.at("elapsed_ms").is_number_unsigned()) << c.what;
    for (const char* copied : {"name", "server_id", "fingerprint", "proto", "join_password"}) {
      // A successful result carries every copied key, null when the server did not give it. A
      // failed one leaves the keys out altogether, so readers can tell "not said" from "not read".
      if (c.ok) {
        EXPECT_TRUE(result.at(copied).is_null()) << c.what << " " << copied;
      } else {
        EXPECT_FALSE(result.contains(copied)) << c.what << " " << copied;
      }
    }
  }
}

// The reported certificate_fingerprint comes out under the shorter key fingerprint, and a key the
// probe does not know, such as x, is dropped.
TEST(AdminWebProbe, CopiesWhatTheServerSaysOfItselfWithAnyCertificate) {
  // The answerer's certificate is self-signed and trusted by nobody.
  const std::string body =
      R"({"name":"Other","server_id":"ab","certificate_fingerprint":"cd","proto":1,"join_password":true,"x":2})";
  const json result = probe_answerer([&](PeerConnection& peer) {
    peer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    peer.idle();
  });
  EXPECT_EQ(result.at("ok"), true);
  EXPECT_EQ(result.at("name"), "Other");
  EXPECT_EQ(result.at("server_id"), "ab");
  EXPECT_EQ(result.at("fingerprint"), "cd");
  EXPECT_EQ(result.at("proto"), 1);
  EXPECT_EQ(result.at("join_password"), true);
  EXPECT_FALSE(result.contains("x"));
  // The sentence must quote the same figure as elapsed_ms, so the expected text is built from the
  // result itself.
  EXPECT_EQ(result.at("detail"), "answered in " + std::to_string(result.at("elapsed_ms").get<std::uint64_t>()) + " ms");
}

TEST(AdminWebProbe, ABodyPastTheCapIsNotReadWhole) {
  // Sent without a length, so only counting what arrives can stop it.
  const json result = probe_answerer([](PeerConnection& peer) {
    peer.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    // 32 chunks of 64 KiB make 2 MiB, the same size the announced-length case uses.
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 32; ++i) {
      peer.write(chunk);
    }
    peer.close();
  });
  EXPECT_EQ(result.at("ok"), false);
  EXPECT_EQ(result.at("status"), 200);
  EXPECT_TRUE(result.at("detail").get<std::string>().starts_with("the response body could not be read: "))
      << result.dump();
}

// The response promises 100 bytes and delivers one, so reading the body can end only when the
// limit runs out.
TEST(AdminWebProbe, AStalledBodyEndsAtTheLimitWithTheHeadTimed) {
  const json result = probe_answerer([](PeerConnection& peer) {
    peer.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
    peer.idle();
  });
  EXPECT_EQ(result.at("ok"), false);
  // The status arrived with the head, so it is kept although the body failed.
  EXPECT_EQ(result.at("status"), 200);
  EXPECT_TRUE(result.at("detail").get<std::string>().starts_with("the response body could not be read: "))
      << result.dump();
  // Waiting for the rest of the body uses up the full 3000 ms. A lower figure shows that the time
  // was taken when the head arrived, not when the probe gave up.
  EXPECT_LT(result.at("elapsed_ms").get<std::uint64_t>(), static_cast<std::uint64_t>(kShortProbe.count()));
}

TEST(AdminWebProbe, AddressesThatCannotBeAskedNeverReachTheNetwork) {
  // The underscore makes this no valid host name. The refusal is an error and not a result with ok
  // false, because nothing was asked.
  const auto bad_host = run_task(admin_web::probe("a_b.test", 8443, kShortProbe));
  ASSERT_FALSE(bad_host);
  EXPECT_EQ(bad_host.error(), "a host is a name, an address, or a bracketed IPv6 literal");
  const auto no_port = run_task(admin_web::probe("a.test", 0, kShortProbe));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error(), "a port is required");

  // An IPv6 address without brackets passes the host check, so this probe does try to connect. The
  // failure is therefore a result, and it has no status because no response came. The test relies
  // on nothing answering at fd00::5.
  const auto bare_v6 = run_task(admin_web::probe("fd00::5", 8443, kShortProbe));
  ASSERT_TRUE(bare_v6);
  EXPECT_EQ(bare_v6->at("ok"), false);
  EXPECT_FALSE(bare_v6->contains("status"));
  EXPECT_TRUE(bare_v6->at("detail").get<std::string>().starts_with("could not reach fd00::5:8443: ")) << bare_v6->dump();
}

TEST(AdminWebProbe, RoutesProbeTypedAddressesAndRecordSavedRows) {
  testing_support::PanelHarness panel;
  const std::string cookie = panel.sign_in();

  const auto no_host = panel.ask_signed("POST", "/api/admin/servers/probe", cookie, R"({"port":1})");
  EXPECT_EQ(no_host.status, "400 Bad Request");
  EXPECT_EQ(answer_text(no_host), "a host is required");
  // The request names no port, and the 8443 in the detail shows the default the route fills in.
  const json typed =
      json::parse(answer_text(panel.ask_signed("POST", "/api/admin/servers/probe", cookie, R"({"host":"fd00::5"})")));
  EXPECT_EQ(typed.at("ok"), false);
  EXPECT_TRUE(typed.at("detail").get<std::string>().starts_with("could not reach fd00::5:8443: "));

  // The row is stored with port 0, which the probe refuses before connecting, so the outcome does
  // not depend on the network.
  const std::int64_t id = panel.harness().store().admin().admin_server_add("zero", "a.test", 0, "", 5).value();
  const auto saved = panel.ask_signed("POST", "/api/admin/servers/" + std::to_string(id) + "/probe", cookie);
  EXPECT_EQ(saved.status, "200 OK");
  // Here the probe's error is turned into an ordinary result and the route still answers 200. It
  // has no elapsed_ms, since no exchange was timed.
  EXPECT_EQ(json::parse(answer_text(saved)), (json{{"detail", "a port is required"}, {"ok", false}}));
  // The row is read again from the store, because the outcome must be saved as well as answered. A
  // failed probe leaves the row's status at ready.
  const auto row = panel.harness().store().admin().admin_server(id).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->last_detail, "a port is required");
  EXPECT_FALSE(row->last_ok);
  EXPECT_GT(row->last_checked_at, 0u);
  EXPECT_EQ(row->status, "ready");

  EXPECT_EQ(panel.ask_signed("POST", "/api/admin/servers/999/probe", cookie).status, "404 Not Found");
}

}  // namespace
}  // namespace harbek::server
