/*
 * Drives the panel's user administration through its HTTP routes and checks four things: the
 * answer, the stored rows, the audit log and what connected sessions were sent. Most tests build a
 * Panel, which signs in on construction, put users straight into its store, then send requests
 * through ask or ask_json. Refusals are compared word for word by expect_answer, while successful
 * answers are parsed as JSON. A few tests call the paging, identity and rate-limit helpers
 * directly instead. Order matters in two places: rows a request depends on are stored before it is
 * sent, and last_detail is read right after the action it describes, because it returns the newest
 * audit entry.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <chrono>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_web/users.h"
#include "admin_web_support.h"
#include "crypto.h"
#include "fake_mail_transport.h"
#include "sealed_account_support.h"
#include "frame/frame.h"
#include "state/server_state.h"
#include "state/services.h"
#include "state/sessions.h"
#include "store/accounts.h"
#include "store/admin.h"
#include "store/database.h"
#include "store/email.h"
#include "store/moderation.h"
#include "store/outbox.h"
#include "store/profiles.h"
#include "store/roles.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing_support::add_user;
using testing_support::answer_text;
using testing_support::FakeMailTransport;
using testing_support::PanelHarness;
using testing_support::SessionSetup;

// The count is of repetitions, not bytes: letters("\xc3\xa9", 48) gives 48 characters in 96 bytes.
// The length tests rely on that difference to tell a limit on characters from one on bytes.
std::string letters(std::string_view letter, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += letter;
  }
  return out;
}

// A signed-in panel over a fresh hub whose first user owns it.
struct Panel {
  explicit Panel(Config config = testing_support::panel_config()) : panel(std::move(config)) {}

  PanelHarness panel;
  // Must stay declared after panel. Members are initialised in declaration order, and this
  // initialiser calls sign_in on the harness, which has to exist by then.
  std::string cookie = panel.sign_in();

  // Returns the answer whatever its status, so refusals go through here. The request carries this
  // panel's own cookie; a test that needs a second panel session calls ask_signed on the harness
  // with another one.
  admin_web::Response ask(std::string_view method, std::string_view target, std::string_view body = {}) {
    return panel.ask_signed(method, target, cookie, body);
  }
  // For requests that must succeed. Any other status is recorded as a failure with the answer's
  // text, and a null json comes back.
  json ask_json(std::string_view method, std::string_view target, std::string_view body = {}) {
    const auto answer = ask(method, target, body);
    EXPECT_EQ(answer.status, "200 OK") << target << ": " << answer_text(answer);
    // Refusals are plain sentences, which json::parse would throw on, so the text is parsed after
    // a 200 alone.
    return answer.status == "200 OK" ? json::parse(answer_text(answer)) : json();
  }
  Store& store() { return panel.harness().store(); }
  ServerState& state() { return panel.state(); }
  // Writes to the store directly rather than through the creation route, so a test can set any
  // tier without the panel's checks. The default tier 2 is the one the listing calls "member". An
  // empty name leaves whatever add_user stored. Within one panel, each user gets a seed of its
  // own.
  std::uint32_t user(std::uint32_t seed, std::string_view name = {}, std::uint64_t tier = 2) {
    const std::uint32_t id = add_user(store(), seed);
    EXPECT_TRUE(store().roles().assign_tier(id, tier));
    if (!name.empty()) {
      EXPECT_TRUE(store().users().set_display_name(id, name));
    }
    return id;
  }
  // The read has two layers: the outer one says whether the store call worked, the inner one
  // whether the row exists. A failed call is recorded as a test failure and then looks like a
  // missing row to the caller.
  std::optional<UserRecord> row(std::uint32_t id) {
    auto read = store().users().user_by_id(id);
    EXPECT_TRUE(read);
    return read ? *read : std::nullopt;
  }
  // Newest entry first, at most 100 of them. Tests that compare the size before and after an
  // action depend on staying below that bound, since a full tail would no longer grow.
  std::vector<AuditLogRow> audit() {
    auto rows = panel.harness().on_store_thread([](Store& s) { return s.moderation().audit_tail(100); });
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<AuditLogRow>{};
  }
  // An empty string stands both for an empty log and for an entry without a detail, so a
  // comparison with an expected sentence fails in either case without dereferencing anything.
  std::string last_detail() {
    const auto rows = audit();
    return rows.empty() ? std::string() : rows.front().detail.value_or("");
  }
  static std::string path(std::uint32_t id, std::string_view rest = {}) {
    return "/api/admin/users/" + std::to_string(id) + std::string(rest);
  }
};

// An expected refusal: the status line and the exact sentence in the body.
struct Answered {
  std::string status;
  std::string text;
};

// Uses EXPECT rather than ASSERT, so one mismatch in a table of cases does not hide the ones after
// it. The trace, often the request body, tells which case failed.
void expect_answer(const admin_web::Response& answer, const Answered& want, const std::string& trace) {
  EXPECT_EQ(answer.status, want.status) << trace;
  EXPECT_EQ(answer_text(answer), want.text) << trace;
}

// ---- listing and detail

TEST(AdminWebUsers, PageLimitsAndOffsetsAreReadAsWritten) {
  // A value that reads as a number is brought into 1 to 200, so "0" gives 1 and "1000" gives 200.
  // One that does not read as an unsigned number gives the default 50; "-1" belongs here and is
  // not raised to 1. A leading plus is accepted.
  const std::vector<std::pair<std::optional<std::string_view>, std::uint64_t>> limits = {
      {std::nullopt, 50}, {"0", 1}, {"1000", 200}, {"abc", 50}, {"-1", 50}, {"", 50}, {"+7", 7}, {"200", 200}};
  for (const auto& [value, want] : limits) {
    EXPECT_EQ(admin_web::page_limit(value), want) << value.value_or("(absent)");
  }
  EXPECT_EQ(admin_web::page_offset(std::nullopt), 0u);
  EXPECT_EQ(admin_web::page_offset("+3"), 3u);
  EXPECT_EQ(admin_web::page_offset("x"), 0u);
  // The offset has no upper bound of its own: the largest 64-bit value comes through unchanged,
  // where a limit would have been capped.
  EXPECT_EQ(admin_web::page_offset("18446744073709551615"), 18446744073709551615u);
}

TEST(AdminWebUsers, TheListingPagesSearchesRawAndShowsLoginsBansAndSessions) {
  Panel p;
  const auto anna = p.user(1, "anna");
  const auto joanne = p.user(2, "Joanne");
  const auto wide = p.user(3, "alpha 20b");
  const auto spaced = p.user(4, "a b");
  ASSERT_TRUE(p.store().accounts().put_account(anna, "anna", std::vector<std::uint8_t>(16), {}, 1));
  // The fourth argument from the end of the row, until, is 0 here, which is a ban without an end,
  // so joanne shows as banned at whatever time the test runs.
  ASSERT_TRUE(p.store().moderation().ban_user(joanne, std::nullopt, 0, 0, 1));
  // Two devices, one still in its handshake: both count.
  p.panel.harness().connect(SessionSetup{.user = anna});
  p.panel.harness().connect(SessionSetup{.user = anna, .phase = Phase::Greeted});

  const json all = p.ask_json("GET", "/api/admin/users");
  EXPECT_EQ(all["limit"], 50);
  EXPECT_EQ(all["offset"], 0);
  EXPECT_EQ(all["total"], 4);
  ASSERT_EQ(all["users"].size(), 4u);
  const json& first = all["users"][0];
  // The whole object is compared, so a field added to or dropped from the listing fails here too.
  // The username comes from the login stored above, not from the display name; joanne has a
  // display name but no login and shows null.
  EXPECT_EQ(first, (json{{"banned", false}, {"created_at", 1}, {"display_name", "anna"}, {"id", anna},
                         {"last_seen", 1}, {"nickname", nullptr}, {"online", true}, {"role", 2},
                         {"role_name", "member"}, {"username", "anna"}}));
  EXPECT_EQ(all["users"][1]["banned"], true);
  EXPECT_EQ(all["users"][1]["online"], false);
  EXPECT_EQ(all["users"][1]["username"], nullptr);

  // The limit of 0 is raised to 1 and the offset skips anna, which leaves joanne alone on the
  // page. The answer reports the limit that was applied, not the one that was asked for.
  const json page = p.ask_json("GET", "/api/admin/users?limit=0&offset=1");
  EXPECT_EQ(page["limit"], 1);
  ASSERT_EQ(page["users"].size(), 1u);
  EXPECT_EQ(page["users"][0]["id"], joanne);
  // The total counts the users that match, not those on the page, so it stays 4 when the offset
  // lies past the end and the page is empty.
  const json past = p.ask_json("GET", "/api/admin/users?offset=+99");
  EXPECT_EQ(past["total"], 4);
  EXPECT_TRUE(past["users"].empty());

  const auto ids = [&](std::string_view target) {
    std::vector<std::uint32_t> out;
    // Kept in a named variable because the loop below iterates over a reference into it. Ranging
    // directly over a member of the returned temporary would leave that reference dangling.
    const json listed = p.ask_json("GET", target);
    for (const json& u : listed["users"]) {
      out.push_back(u["id"].get<std::uint32_t>());
    }
    return out;
  };
  // The search ignores case and matches anywhere in the name: "Ann" is found at the start of
  // "anna" and inside "Joanne".
  EXPECT_EQ(ids("/api/admin/users?q=Ann"), (std::vector<std::uint32_t>{anna, joanne}));
  // Not decoded: the % matches any run, and "a b" does not hold "20b".
  EXPECT_EQ(ids("/api/admin/users?q=a%20b"), (std::vector<std::uint32_t>{wide}));
  (void)spaced;

  const json detail = p.ask_json("GET", Panel::path(anna));
  // The session still in its handshake is listed beside the authenticated one, in line with the
  // online flag above.
  ASSERT_EQ(detail["sessions"].size(), 2u);
  EXPECT_NE(detail["sessions"][0]["id"], detail["sessions"][1]["id"]);
  EXPECT_EQ(detail["sessions"][0]["address"], "127.0.0.1");
  EXPECT_EQ(detail["sessions"][0]["online_seconds"], 0);
}

TEST(AdminWebUsers, TheDetailShowsProfileBadgesBanAndNoneForWhatIsNotThere) {
  Panel p;
  const auto ann = p.user(1, "ann");
  // A user with nothing saved: the profile and the ban are null rather than objects filled with
  // defaults, while the three badges the server knows are listed with held set to false.
  const json bare = p.ask_json("GET", Panel::path(ann));
  EXPECT_EQ(bare["profile"], nullptr);
  EXPECT_EQ(bare["ban"], nullptr);
  EXPECT_EQ(bare["user"]["username"], nullptr);
  EXPECT_EQ(bare["user"]["voice_name"], nullptr);
  // The 32-byte public key is written as hexadecimal, two digits a byte, hence 64 characters.
  EXPECT_EQ(bare["user"]["ed25519"].get<std::string>().size(), 64u);
  EXPECT_EQ(bare["badges"],
            (json::array({{{"description", "the address linked to this account on this server was verified"},
                           {"held", false}, {"id", "email_verified"}, {"label", "Email verified"}},
                          {{"description", "One of the first accounts (max 100)"}, {"held", false}, {"id", "og"},
                           {"label", "OG"}},
                          {{"description", "Harbek staff"}, {"held", false}, {"id", "staff"}, {"label", "Staff"}}})));

  // "beta" is not among the three badges listed above. It must still show, since the user holds
  // it, so it is appended after them with a placeholder label and the list grows to four. "staff"
  // is known and merely turns to held in its place at index 2.
  ASSERT_TRUE(p.store().profiles().issue_badge(ann, "beta", 5));
  ASSERT_TRUE(p.store().profiles().issue_badge(ann, "staff", 6));
  ASSERT_TRUE(p.store().moderation().ban_user(ann, std::string("spam"), 0, 0, 7));
  ASSERT_TRUE(p.store().profiles().upsert_profile(ann, "idle", "away", "hi", {"og"}, "#000000", "", false, 8));
  const json full = p.ask_json("GET", Panel::path(ann));
  ASSERT_EQ(full["badges"].size(), 4u);
  EXPECT_EQ(full["badges"][2]["held"], true);
  EXPECT_EQ(full["badges"][3], (json{{"description", "issued by this server"}, {"held", true}, {"id", "beta"},
                                     {"label", "Unknown badge"}}));
  EXPECT_EQ(full["ban"], (json{{"by", 0}, {"created_at", 7}, {"reason", "spam"}, {"until", 0}}));
  EXPECT_EQ(full["profile"], (json{{"about", "hi"}, {"accent_colour", ""}, {"avatar_id", nullptr},
                                   {"banner_colour", "#000000"}, {"findable", false}, {"hidden_badges", {"og"}},
                                   {"status_id", "idle"}, {"status_text", "away"}}));

  // An id that is not a number is a malformed request, while a number without a user is a missing
  // one; the two get different statuses.
  expect_answer(p.ask("GET", "/api/admin/users/x"), {"400 Bad Request", "id must be a number"}, "x");
  expect_answer(p.ask("GET", "/api/admin/users/99999"), {"404 Not Found", "no such user"}, "99999");
}

TEST(AdminWebUsers, TheRecoveryRulesApplyInTheirOrder) {
  struct Case {
    std::string name;
    bool enabled;
    std::string mode;
    std::string from;
    // none: no row; an empty address: a row written in verify-only mode.
    std::optional<std::string> address;
    json want;
  };
  // Builds the expected recovery object. The hint and the reason are strings in every case, empty
  // when there is nothing to say, so the comparison also checks that neither turns into null.
  const auto rule = [](bool available, std::string hint, std::string reason) {
    return json{{"available", available}, {"hint", std::move(hint)}, {"reason", std::move(reason)}};
  };
  // Stored by the test as it stands, not derived from an address, which is how the "hint only"
  // case can have a hint without an address.
  const std::string hint = "a*n@x.org";
  // The first rule that fails decides the reason: can the server send mail, then is recovery mode
  // on, then is there an address. The first three cases store an address and a hint, yet expect an
  // empty hint, because the refusal comes before the row matters. " Verify-ONLY " shows that the
  // mode is trimmed and compared without case, and the empty mode in "hint only" counts as
  // recovery being on.
  const std::vector<Case> cases = {
      {"mail off", false, "recovery", "s@x.org", "ann@x.org", rule(false, "", "this server cannot send mail")},
      {"no sender", true, "recovery", "server", "ann@x.org", rule(false, "", "this server cannot send mail")},
      {"verify-only", true, " Verify-ONLY ", "s@x.org", "ann@x.org",
       rule(false, "", "recovery mode is off on this server")},
      {"address", true, "recovery", "s@x.org", "ann@x.org", rule(true, hint, "")},
      {"hint only", true, "", "s@x.org", "", rule(false, hint, "this account has no recovery address")},
      {"no row", true, "recovery", "s@x.org", std::nullopt, rule(false, "", "this account has no recovery address")},
  };
  for (const Case& c : cases) {
    Config config = testing_support::panel_config();
    config.email.enabled = c.enabled;
    config.email.mode = c.mode;
    config.email.smtp_url = "smtp://relay.example.org";
    config.email.from = c.from;
    Panel p(config);
    const auto ann = p.user(1, "ann");
    if (c.address) {
      // Turns the table's empty address into a row without one. A nullopt in the table skips the
      // write altogether, so "no row" and "row without an address" stay separate cases with
      // different hints.
      const std::optional<std::string> kept = c.address->empty() ? std::nullopt : c.address;
      ASSERT_TRUE(p.store().email().put_user_email(ann, kept, {}, hint, 1));
    }
    EXPECT_EQ(p.ask_json("GET", Panel::path(ann))["recovery"], c.want) << c.name;
  }
}

// ---- edits

TEST(AdminWebUsers, AnEditRefusedAnywhereChangesNothing) {
  // Exactly at the limit of 48 characters, so the case that adds one "e" is the first length to be
  // refused.
  const std::string name48 = letters("\xc3\xa9", 48);
  // Role 2 and the name "ann" are what the user already has, so sending them counts as no change.
  // The cases that pair a good field with a bad one, such as "New" with a numeric about, matter
  // most: they fail if the good half is written before the bad half is checked.
  const std::vector<std::pair<json, Answered>> cases = {
      {json::object(), {"400 Bad Request", "nothing to change"}},
      {json{{"display_name", nullptr}, {"nickname", nullptr}}, {"400 Bad Request", "nothing to change"}},
      {json{{"role", 2}}, {"400 Bad Request", "nothing to change"}},
      {json{{"display_name", "ann"}}, {"400 Bad Request", "nothing to change"}},
      {json{{"role", 7}}, {"400 Bad Request", "unknown role"}},
      {json{{"role", "2"}}, {"400 Bad Request", "role must be a whole number"}},
      {json{{"display_name", "   "}}, {"400 Bad Request", "a display name is 1 to 48 characters"}},
      {json{{"display_name", name48 + "e"}}, {"400 Bad Request", "a display name is 1 to 48 characters"}},
      {json{{"nickname", letters("n", 49)}}, {"400 Bad Request", "a nickname is at most 48 characters"}},
      {json{{"voice_name", "R2-D2!"}},
       {"400 Bad Request", "a spoken name is letters, digits, spaces, hyphens, apostrophes and full stops"}},
      {json{{"display_name", "New"}, {"about", 5}}, {"400 Bad Request", "about must be a string"}},
      {json{{"role", 3}, {"status_id", "busy"}}, {"400 Bad Request", "status_id must be one of online, idle, dnd, looking, invisible, offline"}},
      {json{{"nickname", "n"}, {"avatar_id", "x"}}, {"400 Bad Request", "no avatar with that id is stored for this user"}},
      {json{{"findable", "yes"}}, {"400 Bad Request", "findable must be true or false"}},
  };
  Panel p;
  const auto ann = p.user(1, "ann");
  // The user owns an avatar "y", so the refusal of "x" below shows that the id itself is looked
  // up, not merely whether the user has any avatar.
  ASSERT_TRUE(p.store().profiles().put_avatar(ann, "y", "image/png", std::vector<std::uint8_t>{1}, {}, 1));
  const auto before = p.row(ann);
  const auto audit_before = p.audit().size();
  for (const auto& [body, want] : cases) {
    expect_answer(p.ask("PATCH", Panel::path(ann), body.dump()), want, body.dump());
  }
  // An empty body reads as an object without fields and gets the same answer as one, whereas a
  // body that is present but broken is reported as not being JSON.
  expect_answer(p.ask("PATCH", Panel::path(ann), ""), {"400 Bad Request", "nothing to change"}, "empty body");
  expect_answer(p.ask("PATCH", Panel::path(ann), "{"), {"400 Bad Request", "the body is not JSON"}, "not JSON");
  expect_answer(p.ask("PATCH", Panel::path(999), R"({"nickname":"n"})"), {"404 Not Found", "no such user"}, "999");
  // Checked once after all the refusals, so a write by any of them shows up here. The profile has
  // to be absent rather than default, because a refused profile edit must not create the row
  // either.
  EXPECT_EQ(p.row(ann), before);
  EXPECT_EQ(*p.store().profiles().profile(ann), std::nullopt);
  EXPECT_EQ(p.audit().size(), audit_before);
}

TEST(AdminWebUsers, AnEditChangesWhatWasSentListsItAndAnswersTheDetail) {
  Panel p;
  const auto owner = p.user(1, "owner", 4);
  const auto ann = p.user(2, "ann");
  // 48 characters of two bytes each: characters are counted, not bytes.
  const std::string name48 = letters("\xc3\xa9", 48);
  // Fifty characters are sent and 48 kept: the spaces at both ends are trimmed before the length
  // is checked.
  const json named = p.ask_json("PATCH", Panel::path(ann), json{{"display_name", " " + name48 + " "}}.dump());
  EXPECT_EQ(named["user"]["display_name"], name48);
  EXPECT_EQ(p.last_detail(), "edited user " + std::to_string(ann) + ": display_name, from the panel");

  const json both = p.ask_json("PATCH", Panel::path(ann), json{{"role", 3}, {"nickname", " Annie "}}.dump());
  // The detail names role before nickname although the JSON library sorts keys and sends nickname
  // first. The order is thus the handler's own, not that of the body.
  EXPECT_EQ(p.last_detail(), "edited user " + std::to_string(ann) + ": role, nickname, from the panel");
  // The answer to an edit is the same document that reading the user gives afterwards, so a client
  // can replace its copy without asking again.
  EXPECT_EQ(both, p.ask_json("GET", Panel::path(ann)));
  EXPECT_EQ(both["user"]["role"], 3);
  EXPECT_EQ(both["user"]["nickname"], "Annie");

  // An empty nickname clears the stored one, unlike an empty display name, which is refused. In
  // the spoken name the outer spaces go and inner runs shrink to one, so "  Ann  Lee " becomes
  // "Ann Lee".
  p.ask_json("PATCH", Panel::path(ann), json{{"nickname", ""}, {"voice_name", "  Ann  Lee "}}.dump());
  EXPECT_EQ(p.last_detail(), "edited user " + std::to_string(ann) + ": nickname, voice_name, from the panel");
  EXPECT_EQ(p.row(ann)->nickname, std::nullopt);
  EXPECT_EQ(p.row(ann)->voice_name, "Ann Lee");

  // A profile-only edit on a user that never saved one starts from the defaults.
  const json profiled = p.ask_json("PATCH", Panel::path(ann), json{{"status_text", "away"}}.dump());
  EXPECT_EQ(profiled["profile"], (json{{"about", ""}, {"accent_colour", ""}, {"avatar_id", nullptr},
                                       {"banner_colour", ""}, {"findable", true}, {"hidden_badges", json::array()},
                                       {"status_id", "online"}, {"status_text", "away"}}));
  // Profile fields are not named one by one in the audit entry: status_text appears as the single
  // word "profile".
  EXPECT_EQ(p.last_detail(), "edited user " + std::to_string(ann) + ": profile, from the panel");
  // The rest of a stored profile stays; an avatar the user stored is shown, and an empty id clears it.
  ASSERT_TRUE(p.store().profiles().put_avatar(ann, "av1", "image/png", std::vector<std::uint8_t>{1}, {}, 1));
  const json avatar = p.ask_json("PATCH", Panel::path(ann), json{{"about", "hi"}, {"avatar_id", " av1 "}}.dump());
  EXPECT_EQ(avatar["profile"]["status_text"], "away");
  EXPECT_EQ(avatar["profile"]["avatar_id"], "av1");
  // The request sends an id alone; the type kept with the profile comes from the avatar stored
  // under that id.
  EXPECT_EQ(p.store().profiles().profile(ann)->value().avatar_mime, "image/png");
  const json cleared = p.ask_json("PATCH", Panel::path(ann), json{{"avatar_id", ""}}.dump());
  EXPECT_EQ(cleared["profile"]["avatar_id"], nullptr);
  EXPECT_EQ(cleared["profile"]["about"], "hi");
  (void)owner;
}

TEST(AdminWebUsers, TheLastSuperadminIsNeitherDemotedNorDeleted) {
  Panel p;
  const auto owner = p.user(1, "owner", 4);
  // Connected so that the refused deletion has a session it could wrongly close. Deletion closes
  // sessions before it erases, so the check for the last superadmin has to come before both.
  const auto session = p.panel.harness().connect(SessionSetup{.user = owner, .role = 4});
  expect_answer(p.ask("PATCH", Panel::path(owner), R"({"role":3})"), {"409 Conflict", "this is the last superadmin"},
                "demote");
  expect_answer(p.ask("DELETE", Panel::path(owner)), {"409 Conflict", "this is the last superadmin"}, "delete");
  EXPECT_EQ(p.state().sessions().of(owner).size(), 1u);
  EXPECT_FALSE(session->closing());
  EXPECT_EQ(p.row(owner)->role, 4u);
  // With a second one, either may step down.
  const auto second = p.user(2, "second", 4);
  // The same request that was refused above passes now, because second still holds the tier. That
  // makes second the last one in turn, and the deletion after it is refused.
  EXPECT_EQ(p.ask_json("PATCH", Panel::path(owner), R"({"role":3})")["user"]["role"], 3);
  expect_answer(p.ask("DELETE", Panel::path(second)), {"409 Conflict", "this is the last superadmin"}, "now last");
}

// ---- creation

TEST(AdminWebUsers, CreationRefusesABadBodyBeforeItWritesAnything) {
  // Each bad field is refused even when the rest is good. A password of 513 characters gets the
  // same sentence as one that is too short, and a number is refused for its type before its length
  // counts. A malformed username is refused although no password is sent and no login would be
  // made from it.
  const std::vector<std::pair<json, Answered>> cases = {
      {json::object(), {"400 Bad Request", "a display name is required"}},
      {json{{"display_name", "  "}}, {"400 Bad Request", "a display name is 1 to 48 characters"}},
      {json{{"display_name", 3}}, {"400 Bad Request", "display_name must be a string"}},
      {json{{"display_name", "Ann"}, {"role", 9}}, {"400 Bad Request", "unknown role"}},
      {json{{"display_name", "Ann"}, {"password", "1234567"}}, {"400 Bad Request", "a password is 8 characters or more"}},
      {json{{"display_name", "Ann"}, {"password", letters("p", 513)}},
       {"400 Bad Request", "a password is 8 characters or more"}},
      {json{{"display_name", "Ann"}, {"password", 12345678}}, {"400 Bad Request", "password must be a string"}},
      {json{{"display_name", "Ann"}, {"username", "Bob"}},
       {"400 Bad Request", "a username is 3 to 32 characters: lower-case letters, digits, dots and underscores"}},
      {json{{"display_name", "Ann"}, {"username", "bo"}},
       {"400 Bad Request", "a username is 3 to 32 characters: lower-case letters, digits, dots and underscores"}},
  };
  Panel p;
  // Taken after the sign-in, so whatever the sign-in itself logged is part of the baseline.
  const auto audited = p.audit().size();
  for (const auto& [body, want] : cases) {
    expect_answer(p.ask("POST", "/api/admin/users", body.dump()), want, body.dump());
  }
  // Zero is the expected count because the test adds no user of its own and signing in to the
  // panel does not create one.
  EXPECT_EQ(*p.store().users().user_count(), 0u);
  EXPECT_EQ(p.audit().size(), audited);
}

TEST(AdminWebUsers, AUserMadeWithoutAPasswordHasNoLogin) {
  Panel p;
  p.user(1, "owner", 4);
  // A username without a password is accepted but not used: the answer reports null for it and no
  // account row exists. Both bodies leave the same trimmed name, which is why one expected audit
  // sentence serves for the two.
  for (const json& body : {json{{"display_name", " Ann "}}, json{{"display_name", "Ann"}, {"username", "bob"}}}) {
    const json made = p.ask_json("POST", "/api/admin/users", body.dump());
    const auto id = made["user_id"].get<std::uint32_t>();
    EXPECT_EQ(made, (json{{"ok", true}, {"password", nullptr}, {"user_id", id}, {"username", nullptr}}));
    EXPECT_EQ(p.last_detail(), "created user " + std::to_string(id) + " (Ann), role member, from 127.0.0.1");
    EXPECT_EQ(p.row(id)->role, 2u);
    EXPECT_EQ(*p.store().accounts().account_for_user(id), std::nullopt);
  }
  const json guest = p.ask_json("POST", "/api/admin/users", R"({"display_name":"G","role":1})");
  EXPECT_EQ(p.row(guest["user_id"].get<std::uint32_t>())->role, 1u);
}

TEST(AdminWebUsers, AFullHubRefusesCreation) {
  Config config = testing_support::panel_config();
  // The owner added below fills the only place, so the next creation meets the limit with an
  // otherwise good body.
  config.max_users = 1;
  Panel p(config);
  p.user(1, "owner", 4);
  expect_answer(p.ask("POST", "/api/admin/users", R"({"display_name":"Ann"})"), {"409 Conflict", "this server is full"},
                "full");
}

// Gives the decrypted identity document, or nothing if the password does not open it. The salt and
// the sealed bytes both come from the stored login, so the test follows the path of a client that
// knows just the password.
std::optional<json> open_account(std::string_view password, const AccountLogin& login) {
  return testing_support::open_sealed_account(password, login.salt, login.wrapped);
}

TEST(AdminWebUsers, AUserMadeWithAPasswordHasALoginThatOpensWithIt) {
  // sodium_init gives 0 on the first call, 1 if the library is already set up and a negative value
  // on failure, so a repeated call in the same process still passes.
  ASSERT_GE(sodium_init(), 0);
  Panel p;
  p.user(1, "owner", 4);
  // Eight characters of a two-byte script.
  const std::string password = letters("\xd0\xb6", 8);
  const json made = p.ask_json("POST", "/api/admin/users",
                               json{{"display_name", "Anna"}, {"password", password}, {"role", 3}}.dump());
  const auto id = made["user_id"].get<std::uint32_t>();
  // Without a username in the body, the display name "Anna" folds to the login "anna". The
  // password comes back in the answer, where creation without one gives null.
  EXPECT_EQ(made, (json{{"ok", true}, {"password", password}, {"user_id", id}, {"username", "anna"}}));
  EXPECT_EQ(p.row(id)->role, 3u);
  const auto login = p.store().accounts().account_by_username("anna");
  // The first half checks that the read worked, the second that a login was found; both are needed
  // before the double dereference below.
  ASSERT_TRUE(login && *login);
  EXPECT_EQ((*login)->user_id, id);
  const auto document = open_account(password, **login);
  ASSERT_TRUE(document) << "the sealed identity did not open with its password";
  EXPECT_EQ(document->size(), 6u);
  EXPECT_EQ((*document)["v"], 1);
  const auto pub = crypto::base64_any_to_vec((*document)["ed25519_pub"].get<std::string>());
  const auto priv = crypto::base64_any_to_vec((*document)["ed25519_priv"].get<std::string>());
  ASSERT_TRUE(pub && priv);
  const auto made_row = p.row(id);
  ASSERT_TRUE(made_row);
  // Ties the sealed document to the user row: whoever opens the login holds the key under which
  // this user was registered.
  EXPECT_EQ(*pub, std::vector<std::uint8_t>(made_row->ed25519.begin(), made_row->ed25519.end()));
  // The private half is the 32-byte seed followed by the 32-byte public key.
  EXPECT_EQ(priv->size(), 64u);
  EXPECT_FALSE(open_account("another password", **login));

  // The same login again belongs to somebody: the user is made without one.
  const json taken = p.ask_json("POST", "/api/admin/users",
                                json{{"display_name", "Other"}, {"username", "anna"}, {"password", "password1"}}.dump());
  const auto other = taken["user_id"].get<std::uint32_t>();
  // The status is 200 with ok false, not an error, since the user does exist by then. The id is
  // included so that the panel can still show or edit the new user.
  EXPECT_EQ(taken, (json{{"detail", "the user was created without a login: that username already belongs to another account"},
                         {"ok", false},
                         {"user_id", other}}));
  EXPECT_TRUE(p.row(other));
  // A display name that folds into no login name, without a username: refused, the user kept.
  expect_answer(p.ask("POST", "/api/admin/users", json{{"display_name", "Ann Lee"}, {"password", "password1"}}.dump()),
                {"400 Bad Request", "the display name does not make a usable username; send one"}, "Ann Lee");
  // The owner, Anna, Other and Ann Lee. The last counts although her request was answered with
  // 400, because the user is stored before the login name is worked out.
  EXPECT_EQ(*p.store().users().user_count(), 4u);
}

TEST(AdminWebUsers, TheIdentityDocumentIsCompactWithItsKeysInOrder) {
  ASSERT_GE(sodium_init(), 0);
  admin_web::MintedIdentity identity;
  // A different byte for each key, so that two fields written in each other's place change the
  // document and fail the comparison.
  identity.ed25519_seed.fill(1);
  identity.ed25519_pub.fill(2);
  identity.x25519_secret.fill(3);
  identity.x25519_pub.fill(0xff);
  const std::string doc = admin_web::identity_document(identity, 1700000000000);
  // The standard alphabet with padding, as libsodium writes it.
  const auto standard = [](std::span<const std::uint8_t> bytes) {
    // The length libsodium computes includes the terminating zero, which it writes into the
    // buffer; the resize below drops it so that it does not end up inside the expected JSON.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  };
  std::array<std::uint8_t, 64> priv{};
  // The expected private key is put together by hand: 32 bytes of 1 from the seed, then 32 bytes
  // of 2 from the public key.
  std::fill(priv.begin(), priv.begin() + 32, 1);
  std::fill(priv.begin() + 32, priv.end(), 2);
  EXPECT_EQ(doc, "{\"created_at\":1700000000000,\"ed25519_priv\":\"" + standard(priv) + "\",\"ed25519_pub\":\"" +
                     standard(identity.ed25519_pub) + "\",\"v\":1,\"x25519_priv\":\"" +
                     standard(identity.x25519_secret) + "\",\"x25519_pub\":\"" + standard(identity.x25519_pub) +
                     "\"}");
  // Guards the helper itself. 256 one bits make 42 full groups of six, each "/", and leave four
  // bits that are padded to 111100, which is 60 or "8"; one "=" completes the 44 characters. The
  // URL-safe alphabet would show "_" instead.
  EXPECT_EQ(standard(identity.x25519_pub), "//////////////////////////////////////////8=");
  const auto minted = admin_web::mint_identity();
  // A minted identity is random, so its content cannot be compared with fixed bytes. What can be
  // checked is that each public key follows from its secret and that the two secrets differ.
  EXPECT_EQ(minted.ed25519_pub, crypto::ed25519_public(minted.ed25519_seed));
  EXPECT_EQ(minted.x25519_pub, crypto::x25519_public(minted.x25519_secret));
  EXPECT_NE(minted.ed25519_seed, minted.x25519_secret);
}

// ---- deletion

TEST(AdminWebUsers, DeletionClosesEverySessionErasesAndIsAudited) {
  Panel p;
  p.user(1, "owner", 4);
  const auto ann = p.user(2, "ann");
  // Two sessions of the same user, so that closing just one of them would be noticed.
  const auto first = p.panel.harness().connect(SessionSetup{.user = ann});
  const auto second = p.panel.harness().connect(SessionSetup{.user = ann});
  const json answer = p.ask_json("DELETE", Panel::path(ann));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_GE(answer["removed_rows"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(answer["removed_dm_channels"], 0);
  for (const auto& session : {first, second}) {
    const auto items = session->take_outgoing();
    ASSERT_FALSE(items.empty());
    // The close is looked for at the end of the queue, so frames queued before it do not disturb
    // the check, while a frame queued after it would.
    EXPECT_EQ(items.back().kind, Outgoing::Kind::Close);
    EXPECT_EQ(items.back().close_code, 1000);
    EXPECT_EQ(items.back().close_reason, "account removed");
  }
  EXPECT_TRUE(p.state().sessions().of(ann).empty());
  expect_answer(p.ask("GET", Panel::path(ann)), {"404 Not Found", "no such user"}, "after");
  // The row count is taken from the answer, which ties the audit entry to what the client was
  // told. The name in it belongs to a user whose row is gone by now, so the deletion has to read
  // it before erasing.
  EXPECT_EQ(p.last_detail(), "deleted user " + std::to_string(ann) + " (ann) and " +
                                 std::to_string(answer["removed_rows"].get<std::uint64_t>()) + " rows from 127.0.0.1");
  expect_answer(p.ask("DELETE", Panel::path(ann)), {"404 Not Found", "no such user"}, "again");
}

// ---- moderation

TEST(AdminWebUsers, BansAreReadCappedAndAudited) {
  Panel p;
  const auto owner = p.user(1, "owner", 4);
  const auto ann = p.user(2, "ann");
  struct Case {
    json body;
    Answered refused;
  };
  // Hours must be a non-negative whole JSON number: a fraction, a negative and a string get the
  // same sentence. The reason of 281 two-byte characters is one past the limit.
  const std::vector<Case> refusals = {
      {json{{"hours", 1.5}}, {"400 Bad Request", "hours must be a whole number"}},
      {json{{"hours", -1}}, {"400 Bad Request", "hours must be a whole number"}},
      {json{{"hours", "2"}}, {"400 Bad Request", "hours must be a whole number"}},
      {json{{"reason", 4}}, {"400 Bad Request", "reason must be a string"}},
      {json{{"reason", letters("\xc3\xa9", 281)}}, {"400 Bad Request", "a reason is at most 280 characters"}},
  };
  for (const Case& c : refusals) {
    expect_answer(p.ask("POST", Panel::path(ann, "/ban"), c.body.dump()), c.refused, c.body.dump());
  }
  // No refusal stored a ban. The same query returns the permanent and the timed bans made further
  // down, so an empty result here is meaningful.
  EXPECT_EQ(*p.store().moderation().active_ban(ann, 0), std::nullopt);
  expect_answer(p.ask("POST", Panel::path(owner, "/ban")), {"403 Forbidden", "a superadmin cannot be banned"}, "owner");
  expect_answer(p.ask("POST", Panel::path(999, "/ban")), {"404 Not Found", "no such user"}, "999");

  // No body, and hours 0, ban for good; spaces are no reason.
  for (const std::string_view body : {std::string_view(), std::string_view(R"({"hours":0,"reason":"   "})")}) {
    const json banned = p.ask_json("POST", Panel::path(ann, "/ban"), body);
    EXPECT_EQ(banned, (json{{"ok", true}, {"until", 0}}));
    EXPECT_EQ(p.last_detail(), "banned user " + std::to_string(ann) + " permanently from 127.0.0.1");
    // A reason made of spaces alone is stored as no reason at all, not as an empty string.
    EXPECT_EQ(p.store().moderation().active_ban(ann, 0)->value().reason, std::nullopt);
  }
  // A second ban replaces the first; the hours are capped at ten years.
  const std::string reason = letters("\xc3\xa9", 280);
  // The end of the ban is worked out from the clock during the request, so it cannot be predicted
  // exactly. Reading the clock before and after gives the two bounds checked below.
  const std::uint64_t before = now_ms();
  const json capped = p.ask_json("POST", Panel::path(ann, "/ban"), json{{"hours", 1000000}, {"reason", reason}}.dump());
  const std::uint64_t until = capped["until"].get<std::uint64_t>();
  // A million hours are asked for and 87600 granted, which is 315360000000 milliseconds. The audit
  // entry names the capped figure as well.
  EXPECT_GE(until, before + 87600 * 3600000ull);
  EXPECT_LE(until, now_ms() + 87600 * 3600000ull);
  EXPECT_EQ(p.last_detail(), "banned user " + std::to_string(ann) + " for 87600h from 127.0.0.1");
  const auto stored = p.store().moderation().active_ban(ann, 0);
  EXPECT_EQ(stored->value().until, until);
  // The reason is 280 characters but 560 bytes, so it passes and is kept whole because characters
  // are what is counted.
  EXPECT_EQ(stored->value().reason, reason);
}

TEST(AdminWebUsers, BanAndKickTearDownEverySessionEvenOneThatStoppedReading) {
  for (const std::string_view act : {"ban", "kick"}) {
    SCOPED_TRACE(act);
    // The one word used for both the ERROR frame's detail and the close reason, which is all that
    // differs for the session between the two acts.
    const std::string word = act == "ban" ? "banned" : "kicked";
    Panel p;
    p.user(1, "owner", 4);
    const auto ann = p.user(2, "ann");
    const auto bob = p.user(3, "bob");
    const auto live = p.panel.harness().connect(SessionSetup{.user = ann});
    const auto greeting = p.panel.harness().connect(SessionSetup{.user = ann, .phase = Phase::Greeted});
    // A client that stopped reading: its queue is full, so the ERROR frame is dropped but the close is not.
    const auto stalled = p.panel.harness().connect(SessionSetup{.user = ann});
    // Sends until the queue refuses a frame, so the test does not depend on how many were queued
    // when the session connected.
    while (stalled->send(core::Frame(core::Pong{1}))) {
    }
    // A bystander, to show that the teardown follows the user and does not reach other sessions.
    const auto other = p.panel.harness().connect(SessionSetup{.user = bob});
    EXPECT_EQ(p.ask_json("POST", Panel::path(ann, "/" + std::string(act)))["ok"], true);
    EXPECT_TRUE(p.state().sessions().of(ann).empty());
    EXPECT_EQ(p.state().sessions().of(bob).size(), 1u);
    for (const auto& session : {live, greeting}) {
      const auto items = session->take_outgoing();
      // Exactly two items in this order: the ERROR frame has to be queued before the close, or the
      // client would be disconnected without learning why. The session still in its handshake gets
      // the same pair.
      ASSERT_EQ(items.size(), 2u);
      const auto error = core::Frame::decode(*items[0].bytes);
      ASSERT_TRUE(error && error->get<core::Error>());
      EXPECT_EQ(error->get<core::Error>()->code, 5u);
      EXPECT_EQ(error->get<core::Error>()->detail, word);
      EXPECT_EQ(items[1].kind, Outgoing::Kind::Close);
      EXPECT_EQ(items[1].close_code, 1000);
      EXPECT_EQ(items[1].close_reason, word);
    }
    // Served nothing more: a frame for it now is refused.
    EXPECT_FALSE(stalled->send(core::Frame(core::Pong{2})));
    const auto items = stalled->take_outgoing();
    // The frames that filled the queue plus the close. The close is let in past the capacity,
    // since otherwise a client that stopped reading could not be disconnected; the ERROR frame is
    // not, or there would be one item more.
    ASSERT_EQ(items.size(), Session::kQueueCapacity + 1);
    EXPECT_EQ(items.back().kind, Outgoing::Kind::Close);
    EXPECT_EQ(items.back().close_reason, word);
    EXPECT_FALSE(other->closing());
    EXPECT_EQ(p.last_detail(), std::string(act == "ban" ? "banned user " + std::to_string(ann) + " permanently"
                                                        : "kicked user " + std::to_string(ann)) +
                                   " from 127.0.0.1");
  }
}

// A ban frees the member's share of the relay outbox at once; a deletion erases the copies with the member.
TEST(AdminWebUsers, ABanOrADeletionEndsTheMembersPendingRelayedCopies) {
  for (const std::string_view act : {"ban", "delete"}) {
    SCOPED_TRACE(act);
    Panel p;
    p.user(1, "owner", 4);
    const auto ann = p.user(2, "ann");
    const auto bob = p.user(3, "bob");
    // Each copy in a conversation of its own, named by the same byte as its message id.
    auto of_tag = [](std::uint8_t tag) {
      // The first half is the conversation and the second the message id, in the order the outbox
      // calls take them. Filling both from one tag lets the test find a copy again later from its
      // tag alone.
      std::pair<core::Bytes32, core::Bytes16> copy;
      copy.first.fill(tag);
      copy.second.fill(tag);
      return copy;
    };
    // Two copies belong to ann and one to bob. Bob's has to survive both acts, which shows that
    // copies are ended by sender and not wholesale.
    for (const std::uint8_t tag : {0xA1, 0xA2, 0xB1}) {
      const auto [thread, msg_id] = of_tag(tag);
      auto queued = p.store().outbox().enqueue_outbox(thread, msg_id, "far.example:1", "far.example:1",
                                                      tag == 0xB1 ? bob : ann, "", core::Bytes{1}, 1);
      ASSERT_TRUE(queued && queued->row);
    }
    // Connected before the act so that there is a session to be told about the failed copies.
    const auto live = p.panel.harness().connect(SessionSetup{.user = ann});
    if (act == "ban") {
      EXPECT_EQ(p.ask_json("POST", Panel::path(ann, "/ban"))["ok"], true);
    } else {
      EXPECT_EQ(p.ask_json("DELETE", Panel::path(ann))["ok"], true);
    }
    // The one left is bob's. A failed read counts as 0, which does not pass for 1.
    EXPECT_EQ(p.store().outbox().outbox_pending().value_or(0), 1u) << "ann's copies are still pending";
    for (const std::uint8_t tag : {0xA1, 0xA2}) {
      const auto [thread, msg_id] = of_tag(tag);
      auto row = p.store().outbox().outbox_for_message(thread, msg_id);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->has_value(), act == "ban") << "a ban keeps the row with its outcome, a deletion erases it";
    }
    std::vector<core::RelayState> told;
    for (const Outgoing& item : live->take_outgoing()) {
      // The close carries no frame to decode, so it is passed over. Frames of other types, such as
      // the ERROR a ban sends, are dropped by the type check below.
      if (item.kind != Outgoing::Kind::Frame) {
        continue;
      }
      const auto frame = core::Frame::decode(*item.bytes);
      if (frame && frame->get<core::RelayState>()) {
        told.push_back(*frame->get<core::RelayState>());
      }
    }
    // A deletion closes the sessions first, and a closed session is sent nothing.
    const std::vector<core::RelayState> expected =
        act == "ban" ? std::vector<core::RelayState>{{of_tag(0xA1).second, 3}, {of_tag(0xA2).second, 3}}
                     : std::vector<core::RelayState>{};
    EXPECT_EQ(told, expected) << "ann's session was not told, before its close, that her copies failed";
  }
}

TEST(AdminWebUsers, KicksNeedAConnectionButNotAnOrdinaryTarget) {
  Panel p;
  const auto owner = p.user(1, "owner", 4);
  const auto ann = p.user(2, "ann");
  // A kick acts on connections alone, so a known user without one is a conflict, while an unknown
  // user is not found.
  expect_answer(p.ask("POST", Panel::path(ann, "/kick")), {"409 Conflict", "that person is not connected"}, "idle");
  expect_answer(p.ask("POST", Panel::path(999, "/kick")), {"404 Not Found", "no such user"}, "999");
  // Banning somebody who is not connected needs no connection.
  EXPECT_EQ(p.ask_json("POST", Panel::path(ann, "/ban"))["ok"], true);
  // A superadmin may be kicked.
  p.panel.harness().connect(SessionSetup{.user = owner, .role = 4});
  // The counterpart of the ban test, where the same kind of target is refused with 403: a kick
  // leaves the account as it was, so a superadmin is not exempt from it.
  EXPECT_EQ(p.ask_json("POST", Panel::path(owner, "/kick"))["ok"], true);
  EXPECT_TRUE(p.state().sessions().of(owner).empty());
}

TEST(AdminWebUsers, AFailedUserReadIsAnErrorForBansButNoUserForKicksAndBadges) {
  Panel p;
  const auto ann = p.user(2, "ann");
  // Done after ann is stored, since adding her needs the table. The reads below therefore fail on
  // a user who does exist, and the 404 answers come from treating the failure as an absence.
  testing_support::break_table(p.panel.harness(), "users");
  EXPECT_EQ(p.ask("POST", Panel::path(ann, "/ban")).status, "500 Internal Server Error");
  expect_answer(p.ask("POST", Panel::path(ann, "/kick")), {"404 Not Found", "no such user"}, "kick");
  expect_answer(p.ask("POST", Panel::path(ann, "/badges"), R"({"badge":"x"})"), {"404 Not Found", "no such user"},
                "badge");
}

TEST(AdminWebUsers, UnbanAndTheBanListLeaveExpiredBansOut) {
  Panel p;
  const auto ann = p.user(2, "ann");
  const auto bob = p.user(3, "bob");
  const auto cy = p.user(4, "cy");
  // The arguments after the reason are the end, who banned and when. This one ended at millisecond
  // 1, long past; bob's has no end, and cy's runs for another hour and was made by user 7.
  ASSERT_TRUE(p.store().moderation().ban_user(ann, std::nullopt, 1, 0, 1));
  ASSERT_TRUE(p.store().moderation().ban_user(bob, std::nullopt, 0, 0, 2));
  ASSERT_TRUE(p.store().moderation().ban_user(cy, std::string("spam"), now_ms() + 3600000, 7, 3));
  const json listed = p.ask_json("GET", "/api/admin/bans");
  ASSERT_EQ(listed["bans"].size(), 2u);
  EXPECT_EQ(listed["bans"][0], (json{{"by", 0}, {"created_at", 2}, {"reason", nullptr}, {"until", 0}, {"user_id", bob}}));
  EXPECT_EQ(listed["bans"][1]["reason"], "spam");
  EXPECT_EQ(listed["bans"][1]["by"], 7);
  // The expired ban is still stored until an unban finds it expired.
  EXPECT_EQ(p.store().moderation().list_bans()->size(), 3u);
  expect_answer(p.ask("DELETE", Panel::path(ann, "/ban")), {"404 Not Found", "that person is not banned"}, "expired");
  // The unban answered that ann was not banned, yet it removed her expired row: three stored bans
  // became two.
  EXPECT_EQ(p.store().moderation().list_bans()->size(), 2u);
  EXPECT_EQ(p.ask_json("DELETE", Panel::path(bob, "/ban"))["ok"], true);
  EXPECT_EQ(p.last_detail(), "unbanned user " + std::to_string(bob) + " from 127.0.0.1");
  expect_answer(p.ask("DELETE", Panel::path(bob, "/ban")), {"404 Not Found", "that person is not banned"}, "again");
}

TEST(AdminWebUsers, BadgesAreCheckedIssuedAgainAndRevokedOnce) {
  Panel p;
  const auto ann = p.user(2, "ann");
  // A badge id is not trimmed, unlike names: " x" is refused for its space. 33 characters are one
  // too many; 32 are accepted further down. A null badge counts as a missing one, not as one of
  // the wrong type.
  const std::vector<std::pair<json, Answered>> refusals = {
      {json{{"badge", nullptr}}, {"400 Bad Request", "a badge is required"}},
      {json::object(), {"400 Bad Request", "a badge is required"}},
      {json{{"badge", 1}}, {"400 Bad Request", "badge must be a string"}},
      {json{{"badge", "a b"}}, {"400 Bad Request", "a badge id is letters, digits, dash or underscore"}},
      {json{{"badge", letters("b", 33)}}, {"400 Bad Request", "a badge id is letters, digits, dash or underscore"}},
      {json{{"badge", " x"}}, {"400 Bad Request", "a badge id is letters, digits, dash or underscore"}},
  };
  for (const auto& [body, want] : refusals) {
    expect_answer(p.ask("POST", Panel::path(ann, "/badges"), body.dump()), want, body.dump());
  }
  expect_answer(p.ask("POST", Panel::path(999, "/badges"), R"({"badge":"x"})"), {"404 Not Found", "no such user"}, "999");
  const auto audited = p.audit().size();
  // Giving a badge the user already holds succeeds and is audited again, so the two rounds add two
  // entries and the long badge after them a third.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(p.ask_json("POST", Panel::path(ann, "/badges"), R"({"badge":"founder-2024"})")["ok"], true);
  }
  EXPECT_EQ(p.ask_json("POST", Panel::path(ann, "/badges"), json{{"badge", letters("b", 32)}}.dump())["ok"], true);
  EXPECT_EQ(p.audit().size(), audited + 3);
  // Index 1 because the newest entry, at 0, is the badge of 32 letters; this is the second giving
  // of founder-2024.
  EXPECT_EQ(p.audit()[1].detail, "gave founder-2024 to user " + std::to_string(ann) + " from 127.0.0.1");
  EXPECT_TRUE(*p.store().profiles().has_badge(ann, "founder-2024"));
  EXPECT_EQ(p.ask_json("DELETE", Panel::path(ann, "/badges/founder-2024"))["ok"], true);
  EXPECT_EQ(p.last_detail(), "took founder-2024 from user " + std::to_string(ann) + " from 127.0.0.1");
  // Taking a badge is not repeatable the way giving it is: once it is gone, the next attempt finds
  // nothing to take.
  expect_answer(p.ask("DELETE", Panel::path(ann, "/badges/founder-2024")),
                {"404 Not Found", "that person does not hold that badge"}, "again");
}

// ---- recovery mail

Config mailing_config() {
  // Settings with which recovery mail does go out. The refusal cases each spoil one of them, so
  // the sentence that comes back can be put down to that one setting.
  Config config = testing_support::panel_config();
  config.email.enabled = true;
  config.email.mode = "recovery";
  config.email.smtp_url = "smtp://relay.example.org";
  config.email.from = "server@example.org";
  config.email.link_base = "https://chat.example.org/";
  return config;
}

TEST(AdminWebUsers, RecoveryMailsAreRefusedInTheirOrder) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no @", [](Config& c) { c.email.from = "server"; }, "this server cannot send mail, so recovery is not available"},
      {"blank relay", [](Config& c) { c.email.smtp_url = "   "; },
       "this server cannot send mail, so recovery is not available"},
      {"off", [](Config& c) { c.email.enabled = false; }, "this server cannot send mail, so recovery is not available"},
      {"verify-only", [](Config& c) { c.email.mode = "VERIFY-only"; },
       "recovery mode is off on this server, so recovery is not available"},
  };
  for (const Case& c : cases) {
    Config config = mailing_config();
    c.change(config);
    Panel p(config);
    const auto ann = p.user(2, "ann");
    // With a full address stored, the account itself gives no reason to refuse, which leaves the
    // settings as the cause.
    ASSERT_TRUE(p.store().email().put_user_email(ann, std::string("ann@x.org"), {}, "a*n@x.org", 1));
    expect_answer(p.ask("POST", Panel::path(ann, "/recovery-email")), {"409 Conflict", c.text}, c.name);
    // An unknown user is answered before the settings are looked at.
    expect_answer(p.ask("POST", Panel::path(999, "/recovery-email")), {"404 Not Found", "no such user"}, c.name);
  }
  Panel p(mailing_config());
  const auto mail = FakeMailTransport::create();
  // Collects the mails in memory and makes no connection to a relay. It has to be in place before
  // the first request that could send.
  p.state().services().set_mail_transport(mail);
  const auto none = p.user(2, "none");
  const auto hinted = p.user(3, "hinted");
  ASSERT_TRUE(p.store().email().put_user_email(hinted, std::nullopt, {}, "h*d@x.org", 1));
  // A user without a row and one with a hint but no address are refused alike; a hint is not
  // enough to send to.
  for (const auto user : {none, hinted}) {
    expect_answer(p.ask("POST", Panel::path(user, "/recovery-email")),
                  {"409 Conflict", "this account has no recovery address, so recovery is not available"}, "no address");
  }
  EXPECT_TRUE(mail->sent().empty());
  for (const AuditLogRow& row : p.audit()) {
    // Searching backwards from position 0 can match at the very start alone, so this asks whether
    // the action begins with that prefix. A refusal leaves neither a success nor a failure entry.
    EXPECT_EQ(row.action.rfind("admin_recovery", 0), std::string::npos) << row.action;
  }
}

TEST(AdminWebUsers, ARecoveryMailGoesOutOnceAMinutePerPanelSession) {
  Panel p(mailing_config());
  const auto mail = FakeMailTransport::create();
  p.state().services().set_mail_transport(mail);
  const auto ann = p.user(2, "ann");
  const auto bob = p.user(3, "bob");
  ASSERT_TRUE(p.store().email().put_user_email(ann, std::string("ann@x.org"), {}, "a*n@x.org", 1));
  const std::array<std::uint8_t, 32> bob_hash{3};
  ASSERT_TRUE(p.store().email().put_user_email(bob, std::string("bob@x.org"), bob_hash, "b*b@x.org", 1));
  // The answer shows the shortened hint, while the mail goes to the full address, as checked
  // below. The panel operator does not get to see the address this way.
  EXPECT_EQ(p.ask_json("POST", Panel::path(ann, "/recovery-email")),
            (json{{"address", "a*n@x.org"}, {"ok", true}, {"sent", true}}));
  ASSERT_EQ(mail->sent().size(), 1u);
  EXPECT_EQ(mail->sent()[0].mail.to, "ann@x.org");
  EXPECT_EQ(p.last_detail(), "sent a recovery mail to user " + std::to_string(ann) + " from 127.0.0.1");
  // Bob has not been mailed yet and is refused as well: the minute belongs to the panel session
  // that sends, not to the user who receives.
  for (const auto user : {ann, bob}) {
    expect_answer(p.ask("POST", Panel::path(user, "/recovery-email")),
                  {"429 Too Many Requests", "wait a minute before sending another recovery email"}, "again");
  }
  // Another panel session is not held back.
  const std::string second = p.panel.sign_in();
  // The request differs from the refused one in its cookie alone, and it goes through.
  EXPECT_EQ(p.panel.ask_signed("POST", Panel::path(bob, "/recovery-email"), second).status, "200 OK");
  p.panel.harness().clock().advance(60s);
  EXPECT_EQ(p.ask("POST", Panel::path(bob, "/recovery-email")).status, "200 OK");
  // One to ann, one to bob from the second session, and one more to bob from the first after its
  // minute had passed. The refused attempts sent nothing.
  EXPECT_EQ(mail->sent().size(), 3u);

  // A relay that refuses: the sender's sentence, the failure in the audit log, and the minute spent.
  mail->set_mode(FakeMailTransport::Mode::fail);
  // Moves past the minute used by the last mail, so that the refusal below comes from the relay
  // and not from the limit.
  p.panel.harness().clock().advance(60s);
  const auto failed = p.ask("POST", Panel::path(ann, "/recovery-email"));
  EXPECT_EQ(failed.status, "409 Conflict");
  EXPECT_EQ(answer_text(failed).rfind("the mail could not be sent: ", 0), 0u) << answer_text(failed);
  EXPECT_EQ(p.audit().front().action, "admin_recovery_email_failed");
  // The audit entry repeats the sentence the client got, so the log explains the failure without
  // the answer at hand.
  EXPECT_EQ(p.last_detail(), "user " + std::to_string(ann) + ": " + answer_text(failed));
  EXPECT_EQ(p.ask("POST", Panel::path(ann, "/recovery-email")).status, "429 Too Many Requests");
}

TEST(AdminWebUsers, TheRecoveryLimitPrunesIdleSessionsPastSixtyFour) {
  admin_web::RecoveryLimit limit;
  // The limit takes the time as an argument, so the test passes made-up instants and needs no
  // clock.
  const MonoTime start{};
  std::array<std::uint8_t, 32> key{};
  // The keys differ in their first byte, so these are 65 sessions. Each takes its turn at the
  // start and is refused at 59 seconds.
  for (std::uint8_t i = 0; i < 65; ++i) {
    key[0] = i;
    EXPECT_TRUE(limit.try_take(key, start));
    EXPECT_FALSE(limit.try_take(key, start + 59s));
  }
  // All 65 stay although the bound is 64, because none has been idle for a minute. The bound says
  // when to prune; it is not a cap on the number of sessions.
  EXPECT_EQ(limit.size(), 65u);
  key[0] = 200;
  // A further key at 60 seconds finds more than 64 entries, all a minute old, so they go and the
  // new one remains. This also shows that the refused tries at 59 seconds did not renew their
  // entries, or they would be one second old here and stay.
  EXPECT_TRUE(limit.try_take(key, start + 60s));
  EXPECT_EQ(limit.size(), 1u);
  // Below the bound nothing is pruned.
  key[0] = 201;
  EXPECT_TRUE(limit.try_take(key, start + 600s));
  // The entry for key 200 is nine minutes old by now and still there: with one entry in the table,
  // no pruning takes place.
  EXPECT_EQ(limit.size(), 2u);
}

}  // namespace
}  // namespace harbek::server
