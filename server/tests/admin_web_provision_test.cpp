/*
 * Checks the text that goes to and comes from the provision command, without running it. On the
 * way out, a request body is parsed into a new server, with trimmed fields and generated
 * passwords, and then written as a compact JSON payload. On the way back, the last JSON object is
 * picked out of the command's output and read either as a newly built container or as the end of
 * an action on an existing one. Refusals are compared word for word, so changing a message in the
 * code means changing it here too.
 */
#include "admin_web/provision.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace harbek::server::admin_web {
namespace {

using json = nlohmann::json;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Length and letters are both checked: find_first_not_of finds nothing in an empty string either,
// so the alphabet test alone would accept one.
bool from_alphabet(const std::string& password) {
  return password.size() == kGeneratedPasswordChars &&
         password.find_first_not_of(kPasswordAlphabet) == std::string::npos;
}

// A password of blanks counts as missing once trimmed, so it is generated just like one that was
// never given. Leaving out public gives a private server.
TEST(ProvisionRequest, ParseTrimsTheNameAndGeneratesWhatIsMissing) {
  const auto body = bytes_of(R"({"name":"  Alpha  ","subdomain":" alpha ","join_password":"   "})");
  auto parsed = NewServer::parse(body);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->name, "Alpha");
  EXPECT_EQ(parsed->subdomain, "alpha");
  EXPECT_TRUE(from_alphabet(parsed->join_password)) << parsed->join_password;
  EXPECT_TRUE(from_alphabet(parsed->admin_password)) << parsed->admin_password;
  // Two separate draws are expected. A match would mean one generated password was used for both.
  EXPECT_NE(parsed->join_password, parsed->admin_password);
  EXPECT_FALSE(parsed->is_public);

  // Given passwords are kept but trimmed as well: the blanks around join-pass are gone from the
  // stored value.
  auto given = NewServer::parse(bytes_of(
      R"({"name":"Beta","subdomain":"beta","join_password":" join-pass ","admin_password":"admin-pass","public":true})"));
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->join_password, "join-pass");
  EXPECT_EQ(given->admin_password, "admin-pass");
  EXPECT_TRUE(given->is_public);
}

// A body can have several faults, but one text is returned. With name 5 and no subdomain the
// answer is about the name, so the name is checked first.
TEST(ProvisionRequest, ParseRefusesWithTheFirstFailingFieldsText) {
  // 65 and 64 letters sit on either side of the name limit.
  const std::string long_name(65, 'n');
  const std::string sixty_four(64, 'n');
  struct Case {
    std::string body;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"subdomain":"alpha"})", "a name is required"},
      {R"({"name":null,"subdomain":"alpha"})", "a name is required"},
      {"", "a name is required"},
      {"not json", "the body is not JSON"},
      {R"({"name":5})", "name must be a string"},
      {R"({"name":"   ","subdomain":"alpha"})", "a name is 1 to 64 characters"},
      {R"({"name":")" + long_name + R"(","subdomain":"alpha"})", "a name is 1 to 64 characters"},
      {R"({"name":")" + sixty_four + R"(","subdomain":"alpha"})", ""},
      // Characters, not bytes: 64 two-byte letters are a name.
      {R"({"name":")" + [] { std::string s; for (int i = 0; i < 64; ++i) s += "\u00e9"; return s; }() +
           R"(","subdomain":"alpha"})",
       ""},
      {R"({"name":"a\tb","subdomain":"alpha"})", "a name cannot contain a double quote or a control character"},
      {R"({"name":"a\"b","subdomain":"alpha"})", "a name cannot contain a double quote or a control character"},
      {R"({"name":"a\u0085b","subdomain":"alpha"})", "a name cannot contain a double quote or a control character"},
      {R"({"name":"Alpha"})", "a subdomain is required"},
      {R"({"name":"Alpha","subdomain":"ab"})", "a subdomain is 3 to 32 characters"},
      {R"({"name":"Alpha","subdomain":"alpha","join_password":"short12"})",
       "join password is at least 8 characters, or left blank to generate one"},
      {R"({"name":"Alpha","subdomain":"alpha","admin_password":")" + std::string(129, 'p') + R"("})",
       "admin password is at most 128 characters"},
      {R"({"name":"Alpha","subdomain":"alpha","join_password":")" + std::string(128, 'p') + R"("})", ""},
      {R"({"name":"Alpha","subdomain":"alpha","join_password":"pass\"word"})",
       "join password cannot contain a double quote or a control character"},
      {R"({"name":"Alpha","subdomain":"alpha","admin_password":7})", "admin_password must be a string"},
      {R"({"name":"Alpha","subdomain":"alpha","public":"true"})", "public must be true or false"},
  };
  for (const Case& c : cases) {
    auto parsed = NewServer::parse(bytes_of(c.body));
    if (c.refusal.empty()) {
      EXPECT_TRUE(parsed) << c.body << ": " << (parsed ? "" : parsed.error());
    } else {
      // A case accepted by mistake shows up as the word "accepted" against the expected refusal,
      // and error() is not called on a success.
      EXPECT_EQ(parsed ? "accepted" : parsed.error(), c.refusal) << c.body;
    }
  }
}

// The order of checks shows in the text returned: blanks are trimmed, then the length is checked,
// then the characters from left to right, then the reserved names.
TEST(ProvisionRequest, SubdomainRules) {
  struct Case {
    std::string given;
    std::string expected;  // the subdomain, or the refusal
    bool accepted;
  };
  // In a_B the underscore at the second place is met before the capital at the end, so the answer
  // is about allowed characters. In ab-C the hyphen is fine inside, and the last character fails
  // the start-and-end rule. Www fails on its capital before the reserved names are looked at, and
  // " admin " is found reserved because it is trimmed first.
  const std::vector<Case> cases = {
      {"a-b", "a-b", true},
      {"007", "007", true},
      {"  alpha  ", "alpha", true},
      {std::string(32, 'a'), std::string(32, 'a'), true},
      {"ab", "a subdomain is 3 to 32 characters", false},
      {std::string(33, 'a'), "a subdomain is 3 to 32 characters", false},
      {"-ab", "a subdomain starts and ends with a lowercase letter or a digit", false},
      {"abC", "a subdomain starts and ends with a lowercase letter or a digit", false},
      {"ab-", "a subdomain starts and ends with a lowercase letter or a digit", false},
      {"a_b", "a subdomain is lowercase letters, digits and hyphens", false},
      {"aBc", "a subdomain is lowercase letters, digits and hyphens", false},
      // A character beyond ASCII fails where it stands, as one character.
      {"ab\u00e9", "a subdomain starts and ends with a lowercase letter or a digit", false},
      {"a\u00e9b", "a subdomain is lowercase letters, digits and hyphens", false},
      {"\u00e9ab", "a subdomain starts and ends with a lowercase letter or a digit", false},
      // The first failing character decides.
      {"a_B", "a subdomain is lowercase letters, digits and hyphens", false},
      {"ab-C", "a subdomain starts and ends with a lowercase letter or a digit", false},
      {"www", "www is not available on this zone", false},
      {" admin ", "admin is not available on this zone", false},
      {"downloads", "downloads is not available on this zone", false},
      {"Www", "a subdomain starts and ends with a lowercase letter or a digit", false},
  };
  for (const Case& c : cases) {
    auto valid = validate_subdomain(c.given);
    EXPECT_EQ(static_cast<bool>(valid), c.accepted) << c.given;
    // One column serves both outcomes, so the accepted flag is checked separately. Otherwise a
    // refusal could not be told from a name with the same text.
    EXPECT_EQ(valid ? *valid : valid.error(), c.expected) << c.given;
  }
}

// 200 passwords of 24 characters give the 4,800 draws counted below. Each is also checked for
// length and letters as it comes.
TEST(ProvisionRequest, GeneratedPasswordsUseTheWholeAlphabet) {
  std::string seen;
  for (int i = 0; i < 200; ++i) {
    const std::string password = generate_password();
    ASSERT_TRUE(from_alphabet(password)) << password;
    seen += password;
  }
  // 4,800 draws leave no letter of 57 unused unless some are never drawn.
  for (const char c : kPasswordAlphabet) {
    EXPECT_NE(seen.find(c), std::string::npos) << c;
  }
  // These five are easily mistaken for one another when a password is read or typed by hand, so
  // none of them may be drawn.
  for (const char c : std::string_view("lIO01")) {
    EXPECT_EQ(seen.find(c), std::string::npos) << c;
  }
}

// The payload is compared as exact text, so key order and spacing are part of what is kept.
// Container id 0 and an empty address are sent for a server that is yet to be built.
TEST(ProvisionRequest, PayloadsAreCompactWithSortedKeys) {
  const NewServer server{"Alpha", "alpha", "P", "Q", false};
  EXPECT_EQ(server.payload(),
            R"({"admin_password":"Q","ctid":0,"ip":"","join_password":"P","name":"Alpha","subdomain":"alpha"})");
  // This server is public, yet the payload has no key for it: the flag is not passed to the
  // command. The backslash in the password is doubled by JSON, and the accented letter stays as
  // UTF-8 instead of becoming an escape.
  const NewServer quoting{"\u00c5sa", "asa", "a\\b", "Q", true};
  EXPECT_EQ(quoting.payload(),
            "{\"admin_password\":\"Q\",\"ctid\":0,\"ip\":\"\",\"join_password\":\"a\\\\b\",\"name\":\"\u00c5sa\","
            "\"subdomain\":\"asa\"}");

  // A restart names just the container. Destroying also sends the address and the subdomain.
  const ActionTarget target{"Alpha", "10.0.0.7", "alpha", "ready", "", 101};
  EXPECT_EQ(target.payload(LifecycleAction::restart), R"({"action":"restart","ctid":101})");
  EXPECT_EQ(target.payload(LifecycleAction::destroy),
            R"({"action":"destroy","ctid":101,"ip":"10.0.0.7","subdomain":"alpha"})");

  // A stored text that is not UTF-8 cannot be written: the request is "{}".
  const NewServer broken{"Al\xffpha", "alpha", "P", "Q", false};
  // The JSON library throws by default when asked to write such text, so the payload must handle
  // that itself and hand its caller a valid object.
  EXPECT_EQ(broken.payload(), "{}");
}

// The command may print other lines around its report, so the search goes by the last complete
// object and not by the whole output.
TEST(ProvisionReport, FindsTheLastObjectOfTheOutput) {
  struct Case {
    std::string output;
    std::string report;  // compact, or empty when none is found
  };
  // An object may span several lines and may have blanks around it, but text after it on the same
  // line disqualifies it. With two objects the later one wins. A broken line or a list at the end
  // does not hide an earlier object, and a list, a string or blank output alone is no report.
  const std::vector<Case> cases = {
      {"starting\n{\"ok\":true,\"ctid\":5}\ndone\n", R"({"ctid":5,"ok":true})"},
      {"{\n  \"ok\": true,\n  \"ctid\": 5\n}\n", R"({"ctid":5,"ok":true})"},
      {"{\"ok\":true} trailing\n", ""},
      {"{\"ok\":false}\r\n{\"ok\":true}\r\n", R"({"ok":true})"},
      {"{\"ok\":1}\n  {\"ok\":2}  \n[1,2]\n", R"({"ok":2})"},
      {"{\"a\":1}\n{broken\n", R"({"a":1})"},
      {"", ""},
      {"   \n\n", ""},
      {"[1]", ""},
      {"\"text\"", ""},
      // Bytes that are not UTF-8 become U+FFFD and do not hide the report.
      {"\xff\xfe\n{\"ok\":true}", R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    auto report = parse_report(c.output);
    if (c.report.empty()) {
      // Not finding a report is an error with a fixed text, not an empty object, so it cannot be
      // confused with a command that printed {}.
      EXPECT_EQ(report ? report->dump() : report.error(), kNoReport) << c.output;
    } else {
      EXPECT_EQ(report ? report->dump() : report.error(), c.report) << c.output;
    }
  }
}

// The outcome is judged before anything else: a failed report that lacks a container id is refused
// with the failure's own text, not for the missing id.
TEST(ProvisionReport, ReadBuiltChecksEveryKeyInOrder) {
  struct Case {
    std::string report;
    std::string refusal;  // empty: accepted
  };
  // Only a real true counts as success, so the string "true" is a failure. The error text is used
  // if it is a string, then detail, then a general sentence. Container ids must be whole positive
  // JSON numbers: 7.0 is refused as a float, and 4294967296 is one more than 32 bits hold.
  // Likewise 65536 is one past the highest port. An address must stand alone, without port,
  // brackets, host name or zone.
  const std::vector<Case> cases = {
      {R"({"ok":"true","ctid":5,"ip":"10.0.0.5"})", "the provision command reported a failure"},
      {R"({"ctid":5,"ip":"10.0.0.5"})", "the provision command reported a failure"},
      {R"({"ok":false,"error":5,"detail":"no disk"})", "no disk"},
      {R"({"ok":false,"error":"quota"})", "quota"},
      {R"({"ok":true,"ip":"10.0.0.5"})", "the provision command did not report a container id"},
      {R"({"ok":true,"ctid":0,"ip":"10.0.0.5"})", "the provision command did not report a container id"},
      {R"({"ok":true,"ctid":7.0,"ip":"10.0.0.5"})", "the provision command did not report a container id"},
      {R"({"ok":true,"ctid":-1,"ip":"10.0.0.5"})", "the provision command did not report a container id"},
      {R"({"ok":true,"ctid":4294967296,"ip":"10.0.0.5"})", "the provision command did not report a container id"},
      {R"({"ok":true,"ctid":"5","ip":"10.0.0.5"})", "the provision command did not report a container id"},
      {R"({"ok":true,"ctid":5})", "the provision command did not report an address"},
      {R"({"ok":true,"ctid":5,"ip":"  "})", "the provision command did not report an address"},
      {R"({"ok":true,"ctid":5,"ip":"10.0.0.5:8443"})", "the provision command reported an address that is not one"},
      {R"({"ok":true,"ctid":5,"ip":"[::1]"})", "the provision command reported an address that is not one"},
      {R"({"ok":true,"ctid":5,"ip":"host.lan"})", "the provision command reported an address that is not one"},
      {R"({"ok":true,"ctid":5,"ip":"fe80::1%eth0"})", "the provision command reported an address that is not one"},
      {R"({"ok":true,"ctid":5,"ip":"10.0.0.5","control_port":0})",
       "the provision command reported a port that is not one"},
      {R"({"ok":true,"ctid":5,"ip":"10.0.0.5","control_port":"8443"})",
       "the provision command reported a port that is not one"},
      {R"({"ok":true,"ctid":5,"ip":"10.0.0.5","control_port":65536})",
       "the provision command reported a port that is not one"},
      {R"({"ok":true,"ctid":5,"ip":"10.0.0.5","fingerprint":"a\nb"})",
       "the provision command reported an unusable fingerprint"},
      {R"({"ok":true,"ctid":5,"ip":"10.0.0.5","server_id":")" + std::string(201, 'a') + R"("})",
       "the provision command reported an unusable server_id"},
  };
  for (const Case& c : cases) {
    auto built = read_built(json::parse(c.report));
    if (c.refusal.empty() && !built) {
      EXPECT_EQ(built.error(), "") << c.report;
    } else if (!c.refusal.empty()) {
      EXPECT_EQ(built ? "accepted" : built.error(), c.refusal) << c.report;
    }
  }
  // Being present and a string is enough for error to win, even when it is empty. The detail is
  // not used as a substitute.
  auto empty_error = read_built(json::parse(R"({"ok":false,"error":"","detail":"d"})"));
  ASSERT_FALSE(empty_error);
  EXPECT_EQ(empty_error.error(), "") << "an empty error text is the failure text as it is";

  // This report takes the edges that are accepted: the largest 32-bit id, blanks around the
  // address and fingerprint, and a key nobody reads. A server_id of the wrong type is tolerated,
  // unlike an overlong one, which is refused above.
  auto full = read_built(json::parse(
      R"({"ok":true,"ctid":4294967295,"ip":" ::FFFF:10.0.0.5 ","fingerprint":" fp ","server_id":7,"extra":[1]})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->ctid, 4294967295u);
  EXPECT_EQ(full->ip, "::ffff:10.0.0.5") << "the address in its standard text form";
  EXPECT_EQ(full->control_port, 8443) << "no port reported is the default";
  EXPECT_EQ(full->fingerprint, "fp");
  EXPECT_EQ(full->server_id, "") << "a server id that is not a string counts as empty";

  // A null port is treated as a missing one and gets the default, whereas 0 or a string is
  // refused.
  auto null_port = read_built(json::parse(R"({"ok":true,"ctid":5,"ip":"10.0.0.5","control_port":null})"));
  ASSERT_TRUE(null_port);
  EXPECT_EQ(null_port->control_port, 8443);
  auto port = read_built(json::parse(R"({"ok":true,"ctid":5,"ip":"10.0.0.5","control_port":9443})"));
  ASSERT_TRUE(port);
  EXPECT_EQ(port->control_port, 9443);
}

// The return value is the refusal, so nullopt means the action is accepted as done. The second
// argument is the container the action was meant for.
TEST(ProvisionReport, ReadDoneAcceptsItsOwnContainerOnly) {
  EXPECT_EQ(read_done(json::parse(R"({"ok":true,"ctid":8})"), 7),
            "the provision command answered about container 8, not 7");
  // Naming the container is optional. An unsigned number that differs is the mismatch that gets
  // refused; the string "8" and -8 are passed over.
  EXPECT_EQ(read_done(json::parse(R"({"ok":true})"), 7), std::nullopt);
  EXPECT_EQ(read_done(json::parse(R"({"ok":true,"ctid":7})"), 7), std::nullopt);
  EXPECT_EQ(read_done(json::parse(R"({"ok":true,"ctid":"8"})"), 7), std::nullopt) << "a ctid of another type is no claim";
  EXPECT_EQ(read_done(json::parse(R"({"ok":true,"ctid":-8})"), 7), std::nullopt);
  // The report names container 8 while 7 was asked about, yet the answer is "stuck": a reported
  // failure is looked at before the container id.
  EXPECT_EQ(read_done(json::parse(R"({"ok":false,"ctid":8,"error":"stuck"})"), 7), "stuck");
  EXPECT_EQ(read_done(json::parse(R"({"ok":"true"})"), 7), "the provision command reported a failure");
}

}  // namespace
}  // namespace harbek::server::admin_web
