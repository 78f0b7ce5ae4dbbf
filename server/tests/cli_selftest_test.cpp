// The self-test runner: its directory, its report, and what it does when a check fails or TLS is off; then the
// whole self-test as the built executable runs it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>

#include "cli/selftest.h"
#include "mail_relay_support.h"
#include "program_support.h"
#include "selftest/checks_run.h"
#include "state/server_state.h"
#include "temp_dir.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using selftest::Check;
using selftest::CheckInputs;
using testing_support::Program;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// What the fake checks saw of the server they were pointed at.
struct Seen {
  // The tests read the server's configuration, identity and endpoints from here after the run has
  // ended.
  std::vector<CheckInputs> inputs;
  // Noted during the run, one entry for each call of the checks, so a test can look for the folder
  // once it should be gone.
  std::vector<std::filesystem::path> data_dirs;
};

// The returned function refers to `seen`, which must therefore outlive each run that uses it. The
// outcome is held as a copy and copied again on return, so the same options can be run twice with
// the same result.
selftest::RunChecks recording(Seen& seen, Result<std::vector<Check>> outcome) {
  return [&seen, outcome = std::move(outcome)](CheckInputs inputs) -> asio::awaitable<Result<std::vector<Check>>> {
    // The path has to be read before the next line moves the inputs away.
    seen.data_dirs.push_back(inputs.server->config().data_path());
    seen.inputs.push_back(std::move(inputs));
    co_return outcome;
  };
}

// A blocking connect needs no running io_context. The overload with an error code turns a refused
// connection into false where the other would throw.
bool accepts_connections(const asio::ip::tcp::endpoint& address) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(address, ec);
  return !ec;
}

TEST(SelftestRunner, TagsAreFreshHexAndNameTheProcess) {
  const std::string a = selftest::unique_dir_tag();
  const std::string b = selftest::unique_dir_tag();
  EXPECT_NE(a, b);
  for (const auto& tag : {a, b}) {
    ASSERT_EQ(tag.size(), 32u);
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << tag;
  }
  // The name carries both the process id and the tag, so runs at the same time, in one process or
  // in several, do not share a folder.
  const auto dir = selftest::run_directory(a);
  EXPECT_EQ(dir.parent_path(), std::filesystem::temp_directory_path());
  EXPECT_EQ(dir.filename().string(), "harbek-selftest-" + std::to_string(::getpid()) + "-" + a);
}

TEST(SelftestRunner, UnknownOpcodeFrameIsAShortestFormTwoEntryMap) {
  using Bytes = std::vector<std::uint8_t>;
  // The rows cover the different lengths a number can take: 0, 1 and 23 need one byte, 250 needs
  // two, 300 three and 70000 five. A frame that used a longer form than necessary would fail the
  // comparison.
  const struct {
    std::uint64_t opcode;
    std::uint64_t value;
    Bytes bytes;
  } cases[] = {
      {250, 1, {0xA2, 0x00, 0x18, 0xFA, 0x01, 0x01}},
      {0, 23, {0xA2, 0x00, 0x00, 0x01, 0x17}},
      {300, 70000, {0xA2, 0x00, 0x19, 0x01, 0x2C, 0x01, 0x1A, 0x00, 0x01, 0x11, 0x70}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selftest::unknown_opcode_frame(c.opcode, c.value), c.bytes) << c.opcode << ", " << c.value;
  }
}

// The checks' reading of a JSON answer: the kind must match as well as the value, but an integer is one kind.
TEST(SelftestChecks, JsonMembersMatchByValueAndKind) {
  const auto health = nlohmann::json::parse(R"({"status":"ok","proto":1,"float":1.0,"upper":"OK","zero":0})");
  // The JSON library finds 1 and 1.0 equal, so the comparison has to look at the kind as well. Its
  // parser stores 1 as unsigned while the literal here is signed, and these two must still count
  // as one kind.
  const struct {
    std::string_view key;
    nlohmann::json expected;
    bool matches;
  } cases[] = {
      {"status", "ok", true},  {"upper", "ok", false}, {"proto", 1, true},    {"float", 1, false},
      {"proto", 1.0, false},   {"zero", 0, true},      {"missing", 0, false}, {"proto", true, false},
      {"status", true, false}, {"zero", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selftest::checks::member_is(health, c.key, c.expected), c.matches) << c.key << " " << c.expected;
  }
  // An array has no members to look up by name, so the answer is false and not an exception.
  EXPECT_FALSE(selftest::checks::member_is(nlohmann::json::array({1}), "proto", 1));
  // The text is written as JSON: a string keeps its quotes, and a missing member reads as null.
  EXPECT_EQ(selftest::checks::member_text(health, "proto"), "1");
  EXPECT_EQ(selftest::checks::member_text(health, "status"), "\"ok\"");
  EXPECT_EQ(selftest::checks::member_text(health, "uptime_s"), "null");
}

TEST(SelftestRunner, ReportsEachPassedCheckThenTheTotalAndRemovesItsDirectory) {
  Seen seen;
  std::ostringstream out;
  selftest::RunOptions options;
  // The second detail contains a colon, to show that the report prints the text as it is and does
  // not split it.
  options.checks = recording(
      seen, std::vector<Check>{Check::pass("first", "one thing seen"), Check::pass("second", "another: with a colon")});
  options.out = &out;
  const auto passed = selftest::run_to_completion(options);
  ASSERT_TRUE(passed) << passed.error().report();
  EXPECT_EQ(*passed, 2u);
  EXPECT_EQ(out.str(), "  ok  first: one thing seen\n  ok  second: another: with a colon\nSELFTEST OK (2 checks)\n");

  ASSERT_EQ(seen.inputs.size(), 1u);
  const CheckInputs& in = seen.inputs.front();
  EXPECT_EQ(in.server_id_hex, in.server->identity().server_id_hex());
  EXPECT_NE(in.cert_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  // The checks get a loopback address and real port numbers. A zero would mean that they were
  // handed a request for any free port instead of the port in use.
  EXPECT_EQ(in.control.address().to_string(), "127.0.0.1");
  EXPECT_NE(in.control.port(), 0);
  EXPECT_NE(in.media.port(), 0);
  EXPECT_NE(in.mails, nullptr);
  // The test configuration of the run.
  const Config& config = in.server->config();
  EXPECT_EQ(config.name, "Selftest");
  EXPECT_TRUE(config.join.enabled);
  EXPECT_TRUE(config.admin.enabled);
  EXPECT_TRUE(config.email.enabled);
  EXPECT_TRUE(config.email.mode_is_recovery());
  // Only the start is compared, because the port of the mail relay is not fixed by the test.
  EXPECT_TRUE(config.email.smtp_url.starts_with("smtp://127.0.0.1:")) << config.email.smtp_url;
  EXPECT_EQ(config.email.from, selftest::kMailFrom);
  EXPECT_EQ(config.email.link_base, selftest::kLinkBase);
  EXPECT_EQ(config.badges.og_limit, 0u);
  EXPECT_FALSE(config.hub.enabled);
  EXPECT_FALSE(config.admin_web.enabled);
  EXPECT_EQ(config.client_dir, (config.data_path() / "client").string());

  // Uses the path noted while the checks ran, which is the one the server really worked in.
  EXPECT_FALSE(std::filesystem::exists(seen.data_dirs.front())) << "the run left " << seen.data_dirs.front();
  EXPECT_FALSE(accepts_connections(in.control)) << "the server still listens after the run";

  // A second run in the same process gets a directory of its own.
  const auto again = selftest::run_to_completion(options);
  ASSERT_TRUE(again) << again.error().report();
  ASSERT_EQ(seen.data_dirs.size(), 2u);
  EXPECT_NE(seen.data_dirs[0], seen.data_dirs[1]);
}

TEST(SelftestRunner, AFailedCheckStopsTheServerRemovesTheDirectoryAndPrintsNothing) {
  Seen seen;
  std::ostringstream out;
  selftest::RunOptions options;
  options.checks = recording(seen, tl::unexpected(Error("the relayed udp frame differs: sent 84 bytes, received 0 "
                                                        "bytes")));
  options.out = &out;
  // The error of the checks must come back unchanged, and the report stays empty: neither a line
  // for a check nor a total may appear for a failed run.
  const auto passed = selftest::run_to_completion(options);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().report(), "Error: the relayed udp frame differs: sent 84 bytes, received 0 bytes");
  EXPECT_EQ(out.str(), "");
  ASSERT_EQ(seen.inputs.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(seen.data_dirs.front()));
  EXPECT_FALSE(accepts_connections(seen.inputs.front().control));
}

// The checks are never called here, so `seen` cannot tell which folder the run used. Giving the
// run a temporary root of its own lets the test look for leftovers without knowing the name.
TEST(SelftestRunner, NoChecksRunWithoutTlsAndNothingIsLeftBehind) {
  TempDir tmp;
  Seen seen;
  std::ostringstream out;
  selftest::RunOptions options;
  options.checks = recording(seen, std::vector<Check>{Check::pass("never", "run")});
  // Applied to the run's own test configuration, this turns TLS off, which the runner refuses
  // before it calls the checks.
  options.configure = [](Config& config) { config.insecure = true; };
  options.out = &out;
  // Declared outside the block so that the environment is already restored when the result is
  // examined.
  Result<std::size_t> passed = 0;
  {
    ScopedEnv scoped("TMPDIR", tmp.path().string());
    passed = selftest::run_to_completion(options);
  }
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().message(), "the self test expects TLS to be on");
  EXPECT_TRUE(seen.inputs.empty());
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the run left its directory behind";
}

// The whole self-test against a whole server, the way CI and an operator run it.
TEST(SelftestCommand, PassesEveryCheckInOrderAndLeavesNothingBehind) {
  TempDir dir;
  TempDir tmp;
  // Optional, because the program has to start inside the block but is waited for after it.
  std::optional<Program> program;
  {
    // A child gets its environment when it starts, so the variable has to be set only for that
    // moment.
    ScopedEnv scoped("TMPDIR", tmp.path().string());
    program.emplace(std::vector<std::string>{"selftest"}, dir.path(), "selftest");
  }
  const auto r = program->wait();
  ASSERT_EQ(r.status, 0) << "stdout:\n" << r.out << "stderr:\n" << r.err;
  const auto lines = testing_support::lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "SELFTEST OK (28 checks)");
  // The order is part of what is tested. A check added, removed or moved needs a change here, in
  // the total above and in the numbered lines below.
  const std::vector<std::string> names = {
      "tls handshake",
      "GET /health",
      "GET /api/info",
      "GET /join",
      "HELLO / WELCOME",
      "join password rejected",
      "join password accepted",
      "identity fingerprint agrees on both paths",
      "identity proof required",
      "identity proof accepted",
      "rotation proof verified and served",
      "admin password challenge",
      "message relay and history",
      "role enforcement",
      "channel create and user move",
      "udp media relay",
      "websocket media relay",
      "media replay window",
      "unknown opcode ignored",
      "GET /api/info publishes the account features",
      "profile rules and presence",
      "encrypted avatars and the wrap relay",
      "identity backup",
      "email verification end to end",
      "recovery request is indistinguishable",
      "invites: create, list and revoke",
      "invites: join with a token and every dead token refused",
      "invites: the row holds a hash and the audit rows name the invite",
  };
  ASSERT_EQ(lines.size(), names.size() + 1) << r.out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Only the name is fixed, since the detail after the colon can differ between runs.
    EXPECT_TRUE(lines[i].starts_with("  ok  " + names[i] + ": ")) << lines[i];
  }
  // The lines are counted from zero in the order of the list, so 15, 21 and 26 are the media
  // relay, the avatars and the join with a token.
  EXPECT_EQ(lines[15], "  ok  udp media relay: a 84 byte frame arrived byte for byte");
  EXPECT_TRUE(lines[21].starts_with("  ok  encrypted avatars and the wrap relay: 95 byte ciphertext for avatar "))
      << lines[21];
  EXPECT_NE(lines[26].find("refused with code 18, an expired one with code 16, a revoked one with code 17, an "
                           "unknown one with code 15"),
            std::string::npos)
      << lines[26];
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the self test left its directory behind";
}

}  // namespace
}  // namespace harbek::server
