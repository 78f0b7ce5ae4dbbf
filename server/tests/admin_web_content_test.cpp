/*
 * Drives the panel's news and audit routes through signed requests, and calls two of the panel's
 * helper functions directly. The route tests build a SignedPanel, which signs in once and sends
 * the same cookie with its later requests. That sign-in leaves an audit row of its own, so
 * expected row counts include it. Where a test needs chosen timestamps or malformed text it writes
 * to the store on the store's thread, then reads the result back through HTTP.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_web/content.h"
#include "admin_web_support.h"
#include "log.h"
#include "people/news.h"
#include "store/database.h"
#include "store/moderation.h"
#include "store/news.h"

namespace harbek::server {
namespace {

using json = nlohmann::json;
using testing_support::answer_text;
using testing_support::PanelHarness;

// A signed-in panel and its cookie.
struct SignedPanel {
  PanelHarness panel;
  // Members are initialised in the order they are declared, so the cookie has to stay below the
  // panel it signs in to.
  std::string cookie = panel.sign_in();

  admin_web::Response post_news(const json& body) {
    return panel.ask_signed("POST", "/api/admin/news", cookie, body.dump());
  }
  json news_list() {
    const auto answer = panel.ask_signed("GET", "/api/admin/news", cookie);
    EXPECT_EQ(answer.status, "200 OK");
    return json::parse(answer_text(answer));
  }
  // Reads the rows straight from the store, past the HTTP route and its limit rules. A failed read
  // is recorded as a test failure and gives an empty vector.
  std::vector<AuditLogRow> audit(std::uint64_t limit) {
    auto rows = panel.harness().on_store_thread([limit](Store& s) { return s.moderation().audit_tail(limit); });
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<AuditLogRow>{};
  }
};

// Counts repetitions, not bytes: 121 times the two-byte letter \xc3\xa9 is 121 characters in 242
// bytes.
std::string letters(std::string_view letter, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += letter;
  }
  return out;
}

TEST(AdminWebContent, NewsIsRefusedWithTheSentenceOfTheFirstRuleItBreaks) {
  struct Case {
    json body;
    std::string text;
  };
  // Bodies without a kind get as far as the title and body rules, so the kind may be left out. A
  // null title counts as a missing one, while a number is a type error with its own sentence. An
  // empty link is refused as a bad URL, not taken for an absent one. 120 two-byte letters pass the
  // character rule and then break the byte rule with their 240 bytes.
  const std::vector<Case> cases = {
      {json{{"kind", "Update"}, {"title", "t"}, {"body", "b"}}, "kind must be `news` or `update`, not `Update`"},
      // What a refusal quotes from the request stays on its one line.
      {json{{"kind", "upd\te\n\u0085x"}, {"title", "t"}, {"body", "b"}},
       "kind must be `news` or `update`, not `upd\\te\\n\\u{85}x`"},
      {json{{"body", "b"}}, "a title is required"},
      {json{{"title", nullptr}, {"body", "b"}}, "a title is required"},
      {json{{"title", 5}, {"body", "b"}}, "title must be a string"},
      {json{{"title", "t"}}, "a body is required"},
      {json{{"title", "t"}, {"body", true}}, "body must be a string"},
      {json{{"kind", 1}, {"title", "t"}, {"body", "b"}}, "kind must be a string"},
      {json{{"title", "   "}, {"body", "b"}}, "a news title cannot be empty"},
      {json{{"title", letters("\xc3\xa9", 121)}, {"body", "b"}}, "a news title is at most 120 characters"},
      // The NEWS frame bounds a title in bytes too; the panel answers that rule unchanged.
      {json{{"title", letters("\xc3\xa9", 120)}, {"body", "b"}}, "a news title is at most 120 bytes"},
      {json{{"title", "a\nb"}, {"body", "b"}}, "a news title is one line"},
      {json{{"title", "t"}, {"body", letters("b", 2001)}}, "a news body is at most 2000 characters"},
      {json{{"title", "t"}, {"body", "one\r\ntwo"}}, "a news body is plain text"},
      {json{{"title", "t"}, {"body", "b"}, {"link", ""}}, "a news link must be an https URL of at most 2048 characters"},
      {json{{"title", "t"}, {"body", "b"}, {"link", "http://example.org/"}},
       "a news link must be an https URL of at most 2048 characters"},
      {json{{"title", "t"}, {"body", "b"}, {"link", 3}}, "link must be a string"},
      {json{{"title", "t"}, {"body", "b"}, {"version", "1.2.3"}}, "only an update carries a version"},
      {json{{"kind", "update"}, {"title", "t"}, {"body", "b"}, {"version", "1.2"}},
       "an update version must be semver, for example 1.2.3"},
  };
  // One panel takes all the refused bodies, so the two counts at the end cover every case
  // together.
  SignedPanel signed_in;
  for (const auto& c : cases) {
    const auto answer = signed_in.post_news(c.body);
    EXPECT_EQ(answer.status, "400 Bad Request") << c.body.dump();
    EXPECT_EQ(answer_text(answer), c.text) << c.body.dump();
  }
  const auto not_json = signed_in.panel.ask_signed("POST", "/api/admin/news", signed_in.cookie, "{");
  EXPECT_EQ(answer_text(not_json), "the body is not JSON");
  EXPECT_EQ(signed_in.news_list()["news"].size(), 0u);
  EXPECT_EQ(signed_in.audit(10).size(), 1u) << "only the login was audited";
}

TEST(AdminWebContent, NewsIsAddedListedAndRemovedWithItsAuditRows) {
  SignedPanel signed_in;
  log::Capture capture;
  // The two leading spaces tell the stored title from the audited one: the list has to show 60
  // letters, while the audit row quotes the first 60 characters as sent, which are 2 spaces and 58
  // letters.
  const std::string title = "  " + letters("\xc3\xa9", 60);
  auto added = signed_in.post_news(json{{"title", title}, {"body", "line one\n\tline two"}});
  EXPECT_EQ(added.status, "200 OK") << answer_text(added);
  EXPECT_EQ(answer_text(added), R"({"ok":true})");
  EXPECT_EQ(capture.count("admin panel added a news item"), 1u);
  added = signed_in.post_news(json{{"kind", "update"},
                                   {"title", "Release"},
                                   {"body", "notes"},
                                   {"link", "https://example.org/r"},
                                   {"version", "1.2.3-rc.1+b5"}});
  EXPECT_EQ(answer_text(added), R"({"ok":true})");

  const json list = signed_in.news_list();
  EXPECT_EQ(list["ok"], true);
  EXPECT_EQ(list["max"], 20);
  ASSERT_EQ(list["news"].size(), 2u);
  // The list is newest first, so the update, added second, comes at index 0.
  const json& update = list["news"][0];
  const json& news = list["news"][1];
  EXPECT_EQ(update["kind"], "update");
  EXPECT_EQ(update["link"], "https://example.org/r");
  EXPECT_EQ(update["version"], "1.2.3-rc.1+b5");
  EXPECT_EQ(news["kind"], "news");
  EXPECT_EQ(news["title"], letters("\xc3\xa9", 60)) << "stored trimmed";
  EXPECT_TRUE(news["link"].is_null());
  EXPECT_TRUE(news["version"].is_null());
  EXPECT_TRUE(news["published_at"].is_number_unsigned());
  EXPECT_GT(update["id"].get<std::int64_t>(), news["id"].get<std::int64_t>());

  // Newest first again: the update, the news item, and the row of the sign-in, which is not looked
  // at.
  const auto rows = signed_in.audit(3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].action, "admin_news_add");
  EXPECT_EQ(rows[0].actor, 0u);
  EXPECT_EQ(rows[0].detail, "added update news \"Release\" from 127.0.0.1");
  EXPECT_EQ(rows[1].detail, "added news news \"  " + letters("\xc3\xa9", 58) + "\" from 127.0.0.1")
      << "the first 60 characters as sent";

  const std::string target = "/api/admin/news/" + std::to_string(news["id"].get<std::int64_t>());
  auto removed = signed_in.panel.ask_signed("DELETE", target, signed_in.cookie);
  EXPECT_EQ(answer_text(removed), R"({"ok":true})");
  EXPECT_EQ(capture.count("admin panel removed a news item"), 1u);
  removed = signed_in.panel.ask_signed("DELETE", target, signed_in.cookie);
  EXPECT_EQ(removed.status, "404 Not Found");
  EXPECT_EQ(answer_text(removed), "no such news item");
  // The number is 2^64 - 1, beyond a signed 64-bit id. It has to be answered like an unknown id,
  // not wrap round to a negative one.
  removed = signed_in.panel.ask_signed("DELETE", "/api/admin/news/18446744073709551615", signed_in.cookie);
  EXPECT_EQ(answer_text(removed), "no such news item");
  // "/api/admin/news/" is 16 characters long, so substr(16) leaves the id. The newest row is still
  // that of the one successful removal, so the two failed ones were not audited.
  EXPECT_EQ(signed_in.audit(1).front().detail, "removed news " + target.substr(16) + " from 127.0.0.1");
  EXPECT_EQ(signed_in.news_list()["news"].size(), 1u);
}

TEST(AdminWebContent, TheListHoldsTheTwentyNewestHigherIdFirstWithinAMillisecond) {
  SignedPanel signed_in;
  // Seeded in the store because the test needs to choose the times. i / 2 puts the items in pairs:
  // 0 and 1 at 1000, 22 and 23 at 1011, and 24 alone at 1012.
  auto seeded = signed_in.panel.harness().on_store_thread([](Store& s) -> Result<void> {
    for (int i = 0; i < 25; ++i) {
      HARBEK_TRY(s.news().insert_news("news", "item " + std::to_string(i), "b", std::nullopt, std::nullopt,
                                      1000 + static_cast<std::uint64_t>(i / 2)));
    }
    return {};
  });
  ASSERT_TRUE(seeded);
  const json list = signed_in.news_list();
  ASSERT_EQ(list["news"].size(), 20u);
  EXPECT_EQ(list["news"][0]["title"], "item 24");
  EXPECT_EQ(list["news"][1]["title"], "item 23");
  EXPECT_EQ(list["news"][2]["title"], "item 22") << "22 and 23 share a millisecond";
  // Of the items 0 to 24 the twenty newest are 24 down to 5, so the last place holds item 5.
  EXPECT_EQ(list["news"][19]["title"], "item 5");
}

TEST(AdminWebContent, TheAuditLimitIsReadLeniently) {
  // A value that is not wholly a number gives the default of 100; one that is gets clamped to 1
  // through 500. Twenty nines do not fit in 64 bits and count as unreadable, so they give 100 and
  // not 500.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 100}, {"abc", 100}, {"-5", 100},  {"", 100},      {"+", 100},
      {"-", 100},          {"1 ", 100},  {std::string(20, '9'), 100}, {"0", 1},
      {"+7", 7},           {"500", 500}, {"501", 500}, {"100000", 500}};
  for (const auto& [value, limit] : cases) {
    EXPECT_EQ(admin_web::audit_limit(value), limit) << value.value_or("(absent)");
  }
  SignedPanel signed_in;
  // Nine kicks and one rename join the sign-in's row, eleven in all. The rename is written last
  // and must come first in the answers below.
  auto seeded = signed_in.panel.harness().on_store_thread([](Store& s) -> Result<void> {
    for (int i = 0; i < 9; ++i) {
      HARBEK_TRY(s.moderation().audit(7, "kick", std::nullopt, 2000));
    }
    return s.moderation().audit(3, "rename", std::string("caf\xc3\xa9 \xff\xfe"), 3000);
  });
  ASSERT_TRUE(seeded);
  struct Case {
    std::string query;
    std::size_t rows;
  };
  for (const Case& c : {Case{"", 11}, Case{"?limit=0", 1}, Case{"?limit=+7", 7}, Case{"?limit=abc", 11},
                        Case{"?x=1&limit=3", 3}}) {
    const auto answer = signed_in.panel.ask_signed("GET", "/api/admin/audit" + c.query, signed_in.cookie);
    ASSERT_EQ(answer.status, "200 OK") << c.query;
    const json body = json::parse(answer_text(answer));
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["audit"].size(), c.rows) << c.query;
    const json& newest = body["audit"][0];
    EXPECT_EQ(newest["actor"], 3);
    EXPECT_EQ(newest["action"], "rename");
    EXPECT_EQ(newest["at"], 3000);
    // JSON text has to be valid UTF-8, so the stray bytes \xff and \xfe each come out as their own
    // U+FFFD, and the letter before them is kept.
    EXPECT_EQ(newest["detail"], "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd") << "a stored text that is not UTF-8";
  }
  const auto answer = signed_in.panel.ask_signed("GET", "/api/admin/audit?limit=2", signed_in.cookie);
  // The second newest row is a kick stored without a detail, which has to be null in the answer
  // and not an empty string.
  EXPECT_TRUE(json::parse(answer_text(answer))["audit"][1]["detail"].is_null());
}

TEST(AdminWebContent, FirstCharactersCountLettersNotBytes) {
  EXPECT_EQ(admin_web::first_chars("abc", 2), "ab");
  // Three letters take six bytes; the first two are four bytes, and a cut by bytes would have kept
  // only one letter.
  EXPECT_EQ(admin_web::first_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(admin_web::first_chars("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(admin_web::first_chars("ab", 60), "ab");
}

}  // namespace
}  // namespace harbek::server
