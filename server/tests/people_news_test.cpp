/*
 * Checks what may be published as news, first the version and link rules alone, then a whole row,
 * then storing. The row check reports one error, so its table fixes both the wording and which
 * rule is tested first. Limits on characters and on bytes are separate, and multi-byte text is
 * used to reach the second without breaking the first. The last test adds through a real store and
 * reads back to show that a refused item leaves no row.
 */
#include "people/news.h"

#include <gtest/gtest.h>

#include "store/news.h"
#include "store/store.h"
#include "temp_dir.h"

namespace harbek::server::news {
namespace {

TEST(NewsRules, SemanticVersions) {
  // A pre-release and a build part are both optional, and hyphens are allowed inside an
  // identifier, as in "rc-1".
  for (const char* good : {"1.2.3", "0.0.0", "1.2.3-beta.1", "1.2.3+build.5", "10.20.30-rc-1+sha.0a1", "1.2.3-01"}) {
    EXPECT_TRUE(is_semver(good)) << good;
  }
  // Refused for a missing or extra number, a leading zero in one of the three numbers, an empty
  // identifier after "-", "+" or between dots, or a character outside letters, digits and hyphen.
  // The check does not trim, so a leading space fails.
  for (const char* bad : {"1.2", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-beta..1", "1.2.3+", "v1.2.3", "1.2.3.4",
                          "1.2.x", " 1.2.3", "1.2.3-be_ta", ""}) {
    EXPECT_FALSE(is_semver(bad)) << bad;
  }
}

TEST(NewsRules, HttpsLinks) {
  // The scheme matches in either case, and the slashes may be missing, as URL parsers accept for
  // https. Hosts may be names, non-ASCII names, IPv4 or bracketed IPv6.
  for (const char* good : {"https://example.org", "https://example.org/path?q=1#frag", "HTTPS://Example.org:443/",
                           "https://user@host.example/", "https://[2001:db8::1]:8443/x", "https://10.0.0.1/",
                           "https://bücher.example/", "https:example.org"}) {
    EXPECT_TRUE(is_https_link(good)) << good;
  }
  for (const char* bad : {"http://example.org", "https://", "https://@", "example.org", "   ",
                          "https://exa mple.org", "https://example.org:99999/", "https://[::1/", "ftp://x",
                          "https://256.1.1.1/", "https://exa\tmple.org", "https://a<b/"}) {
    EXPECT_FALSE(is_https_link(bad)) << bad;
  }
}

TEST(NewsRules, FirstBrokenRuleWins) {
  struct Case {
    std::string kind;
    std::string title;
    std::string body;
    std::optional<std::string> link;
    std::optional<std::string> version;
    std::string error;  // empty: accepted
  };
  std::string wide_title;
  for (int i = 0; i < 120; ++i) {
    wide_title += "\xe2\x82\xac";  // the euro sign, three bytes
  }
  // 120 bytes, the most a reader of NEWS takes, and one character more.
  const std::string full_title = wide_title.substr(0, 120);
  // 123 bytes are 41 whole euro signs. Both cuts fall on multiples of three, so the text stays
  // valid UTF-8 and the length rule is what decides.
  const std::string over_title = wide_title.substr(0, 123);
  std::string wide_path;
  for (int i = 0; i < 1014; ++i) {
    wide_path += "\xc3\xa9";  // e acute, two bytes
  }
  // A title of 121 one-byte letters breaks both length limits and reports characters, so that rule
  // comes first. The link with one more accented letter has 1035 characters but 2050 bytes, which
  // leaves the byte rule to refuse it. The UTF-8 cases cover a Latin-1 byte, an encoded surrogate,
  // an overlong form and a byte that cannot start a character.
  const Case cases[] = {
      {"News", "t", "b", {}, {}, "kind must be `news` or `update`, not `News`"},
      {"news", "  ", "", {}, {}, "a news title cannot be empty"},
      {"news", std::string(121, 'a'), "b", {}, {}, "a news title is at most 120 characters"},
      {"news", wide_title, "b", {}, {}, "a news title is at most 120 bytes"},
      {"news", full_title, "b", {}, {}, ""},
      {"news", over_title, "b", {}, {}, "a news title is at most 120 bytes"},
      {"news", "a\tb", "b", {}, {}, "a news title is one line"},
      {"news", "a\xc2\x85" "b", "b", {}, {}, "a news title is one line"},
      {"news", "t", " \n ", {}, {}, "a news body cannot be empty"},
      {"news", "t", std::string(2001, 'b'), {}, {}, "a news body is at most 2000 characters"},
      {"news", "t", "line\r\nline", {}, {}, "a news body is plain text"},
      {"news", "t", "tab\tand\nfeed", {}, {}, ""},
      {"news", "t", "b", "http://example.org", {}, "a news link must be an https URL of at most 2048 characters"},
      {"news", "t", "b", "   ", {}, "a news link must be an https URL of at most 2048 characters"},
      {"news", "t", "b", "https://example.org/" + std::string(2028, 'p'), {}, ""},
      {"news", "t", "b", "https://example.org/" + std::string(2029, 'p'), {},
       "a news link must be an https URL of at most 2048 characters"},
      {"news", "t", "b", "https://example.org/" + wide_path, {}, ""},
      {"news", "t", "b", "https://example.org/" + wide_path + "\xc3\xa9", {}, "a news link is at most 2048 bytes"},
      {"update", "t", "b", {}, "1.2", "an update version must be semver, for example 1.2.3"},
      {"news", "t", "b", {}, "1.2.3", "only an update carries a version"},
      {"update", "t", "b", "https://example.org/r", "1.2.3", ""},
      {"news", "caf\xe9", "b", {}, {}, "a news title is not valid UTF-8"},
      {"news", "\xed\xa0\x80", "b", {}, {}, "a news title is not valid UTF-8"},
      {"news", "t", "b\xff", {}, {}, "a news body is not valid UTF-8"},
      {"news", "t", "b", "https://example.org/\xc0\xaf", {}, "a news link is not valid UTF-8"},
      {"update", "t", "b", {}, "1.2.3-\xf8", "an update version is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto checked = check_row(c.kind, c.title, c.body, c.link, c.version);
    if (c.error.empty()) {
      // The streamed part is evaluated when the expectation fails, so error() is not read on an
      // accepted row.
      EXPECT_TRUE(checked) << c.title.substr(0, 20) << ": " << checked.error().message();
    } else {
      // Fatal, because the next line reads error(), which exists only on a refusal.
      ASSERT_FALSE(checked) << "accepted a case that breaks: " << c.error;
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

TEST(NewsAdd, StoresTheItemTrimmedAndNothingWhenRefused) {
  testing_support::TempDir dir;
  auto store = Store::open(dir.db(), 100);
  ASSERT_TRUE(store) << store.error().report();
  // Title, body and link arrive with white space around them, including an ideographic space, and
  // must be stored without it.
  auto id = add(**store, "update", "  Title\u3000", "\n body \n", std::string(" https://example.org/x "),
                std::string("2.0.0-rc.1"), 77);
  ASSERT_TRUE(id) << id.error().report();
  // A link of blanks is refused, not taken as no link, so trimming to nothing does not slip past
  // the rule.
  auto refused = add(**store, "news", "t", "b", std::string("   "), std::nullopt, 78);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "a news link must be an https URL of at most 2048 characters");
  auto not_utf8 = add(**store, "news", "caf\xe9", "b", std::nullopt, std::nullopt, 79);
  ASSERT_FALSE(not_utf8) << "a title that is not UTF-8 was stored";
  EXPECT_EQ(not_utf8.error().message(), "a news title is not valid UTF-8");
  std::string wide_title;
  // 41 characters are far below the character limit, but 41 * 3 = 123 bytes exceed 120.
  for (int i = 0; i < 41; ++i) {
    wide_title += "\xe2\x82\xac";
  }
  auto too_wide = add(**store, "news", wide_title, "b", std::nullopt, std::nullopt, 80);
  ASSERT_FALSE(too_wide) << "a title of 41 three-byte characters was stored";
  EXPECT_EQ(too_wide.error().message(), "a news title is at most 120 bytes");
  auto rows = (*store)->news().news(10);
  ASSERT_TRUE(rows) << rows.error().report();
  // Four adds ran and one was accepted, so a single row shows that the refusals wrote nothing.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (NewsRow{*id, "update", "Title", "body", "https://example.org/x", "2.0.0-rc.1", 77}));
}

}  // namespace
}  // namespace harbek::server::news
