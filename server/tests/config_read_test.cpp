/*
 * Feeds TOML texts to parse_config and checks either the exact error report or the values of the
 * resulting Config. Short snippets are completed by with_required where a case needs the required
 * keys, and report_of turns a result into one string so that success and failure fit the same
 * tables. Reports are compared in full where the wording is this program's own, and by their start
 * or end where the TOML library's wording or a varying column comes in. The tests run from type
 * and missing-key faults through syntax and nesting limits to the values that absent keys take.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "config/config.h"

namespace harbek::server {
namespace {

// The thirteen required keys, nothing more: 19 lines, so appended text starts on line 20.
constexpr std::string_view kRequired =
    "name = \"h\"\n"
    "bind = \"0.0.0.0\"\n"
    "control_port = 8443\n"
    "media_port = 8444\n"
    "voice_port = 8444\n"
    "client_dir = \"c\"\n"
    "data_dir = \"d\"\n"
    "retention = 5000\n"
    "max_users = 500\n"
    "max_channels = 200\n"
    "auto_share_keys = true\n"
    "[join]\n"
    "enabled = false\n"
    "salt_hex = \"\"\n"
    "verifier_hex = \"\"\n"
    "[admin]\n"
    "enabled = false\n"
    "salt_hex = \"\"\n"
    "verifier_hex = \"\"\n";

// Tables go after the required keys; top-level key-value lines before them, where they stay in the root.
std::string with_required(std::string_view extra) {
  // A key written after the required text would land in its last table, [admin]. For the same
  // reason an extra that starts with a key must not open a table later on: the required keys that
  // follow would fall into it. An empty extra gives the required text alone.
  return extra.starts_with("[") ? std::string(kRequired) + std::string(extra)
                                : std::string(extra) + std::string(kRequired);
}

std::string report_of(const std::string& text) {
  auto read = parse_config(text);
  // "<read>" stands for success and cannot be mistaken for a report, so a case expecting it fails
  // with the full error text on display.
  return read ? std::string("<read>") : read.error().message();
}

// One row of a table of texts. The name serves only to tell rows apart when one fails; the report
// is the whole expected text in most tests, but just its ending where the position is left open.
struct ReportCase {
  std::string name;
  std::string text;
  std::string report;
};

// A report has a heading with line and column, the source line, a marker below it and the message.
// In "retention = -1" the value follows 12 characters, so it starts at column 13 and gets two
// carets, one for each character of "-1". The wrong bind on the next line goes unreported because
// only the first fault counts, and a fault in a key that is present comes before a key that is
// absent.
TEST(ConfigRead, ReportsTheFirstFailureWithItsPositionAndMarker) {
  // Columns count characters, not bytes: in the row with the two-byte "é" the faulty 1 is at
  // column 33, though it is the 34th byte. A missing key has no place of its own, so the marker
  // goes under the table that lacks it, for instance all seven characters of "[email]". Invalid
  // UTF-8 is refused with a plain message that has no position.
  const ReportCase cases[] = {
      {"empty file", "", "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `name`\n"},
      {"the first fault in the file wins, not the first in key order", "retention = -1\nbind = 5\n",
       "TOML parse error at line 1, column 13\n  |\n1 | retention = -1\n  |             ^^\n"
       "invalid value: integer `-1`, expected u64\n"},
      {"text key given an integer", "name = 5\n",
       "TOML parse error at line 1, column 8\n  |\n1 | name = 5\n  |        ^\n"
       "invalid type: integer `5`, expected a string\n"},
      {"u16 above its range", "control_port = 65536\n",
       "TOML parse error at line 1, column 16\n  |\n1 | control_port = 65536\n  |                ^^^^^\n"
       "invalid value: integer `65536`, expected u16\n"},
      {"u16 given a float", "control_port = 8443.0\n",
       "TOML parse error at line 1, column 16\n  |\n1 | control_port = 8443.0\n  |                ^^^^^^\n"
       "invalid type: floating point `8443.0`, expected u16\n"},
      {"u16 given minus one", "voice_port = -1\n",
       "TOML parse error at line 1, column 14\n  |\n1 | voice_port = -1\n  |              ^^\n"
       "invalid value: integer `-1`, expected u16\n"},
      {"u64 given minus one", "max_users = -1\n",
       "TOML parse error at line 1, column 13\n  |\n1 | max_users = -1\n  |             ^^\n"
       "invalid value: integer `-1`, expected u64\n"},
      {"flag given an integer", "auto_share_keys = 1\n",
       "TOML parse error at line 1, column 19\n  |\n1 | auto_share_keys = 1\n  |                   ^\n"
       "invalid type: integer `1`, expected a boolean\n"},
      {"infinite float", "retention = inf\n",
       "TOML parse error at line 1, column 13\n  |\n1 | retention = inf\n  |             ^^^\n"
       "invalid type: floating point `inf`, expected u64\n"},
      {"string found is quoted with escapes", "control_port = \"x\\\"y\\\\z\\t\"\n",
       "TOML parse error at line 1, column 16\n  |\n1 | control_port = \"x\\\"y\\\\z\\t\"\n"
       "  |                ^^^^^^^^^^^\n"
       "invalid type: string \"x\\\"y\\\\z\\t\", expected u16\n"},
      {"date-time where a text belongs", "name = 1979-05-27T07:32:00Z\n",
       "TOML parse error at line 1, column 8\n  |\n1 | name = 1979-05-27T07:32:00Z\n"
       "  |        ^^^^^^^^^^^^^^^^^^^^\ninvalid type: map, expected a string\n"},
      {"array where a text belongs", "name = []\n",
       "TOML parse error at line 1, column 8\n  |\n1 | name = []\n  |        ^^\ninvalid type: sequence, expected a string\n"},
      {"a multi-byte prefix counts characters", "email = { mode = \"\xc3\xa9\", enabled = 1 }\n",
       "TOML parse error at line 1, column 33\n  |\n1 | email = { mode = \"\xc3\xa9\", enabled = 1 }\n"
       "  |                                 ^\ninvalid type: integer `1`, expected a boolean\n"},
      {"a section fault comes before absent top-level keys", "[email]\nenabled = true\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [email]\n  | ^^^^^^^\nmissing field `mode`\n"},
      {"dotted keys form the table", "email.enabled = true\n",
       "TOML parse error at line 1, column 1\n  |\n1 | email.enabled = true\n  | ^^^^^\nmissing field `mode`\n"},
      {"email given a date-time", "email = 1979-05-27\n",
       "TOML parse error at line 1, column 9\n  |\n1 | email = 1979-05-27\n  |         ^^^^^^^^^^\n"
       "missing field `enabled`\n"},
      {"email given six elements", "email = [false, \"recovery\", \"\", \"\", 86400, 900]\n",
       "TOML parse error at line 1, column 9\n  |\n1 | email = [false, \"recovery\", \"\", \"\", 86400, 900]\n"
       "  |         ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "invalid length 6, expected struct EmailSection with 7 elements\n"},
      {"email given an integer", "email = 5\n",
       "TOML parse error at line 1, column 9\n  |\n1 | email = 5\n  |         ^\n"
       "invalid type: integer `5`, expected struct EmailSection\n"},
      {"admin_web given an integer", "admin_web = 1\n",
       "TOML parse error at line 1, column 13\n  |\n1 | admin_web = 1\n  |             ^\n"
       "invalid type: integer `1`, expected struct AdminWebSection\n"},
      {"join given an empty array", "join = []\n",
       "TOML parse error at line 1, column 8\n  |\n1 | join = []\n  |        ^^\n"
       "invalid length 0, expected struct PasswordSection with 3 elements\n"},
      {"join given an empty inline table", "join = {}\n",
       "TOML parse error at line 1, column 8\n  |\n1 | join = {}\n  |        ^^\nmissing field `enabled`\n"},
      {"join without verifier_hex", "[join]\nenabled = true\nsalt_hex = \"\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [join]\n  | ^^^^^^\nmissing field `verifier_hex`\n"},
      {"an array of tables fails on its first key", "[[hub]]\nenabled = true\n",
       "TOML parse error at line 1, column 1\n  |\n1 | [[hub]]\n  | ^^^^^^^\ninvalid type: map, expected a boolean\n"},
      {"stun with a non-string element", "[rtc]\nstun = [\"a\", 1]\n",
       "TOML parse error at line 2, column 14\n  |\n2 | stun = [\"a\", 1]\n  |              ^\n"
       "invalid type: integer `1`, expected a string\n"},
      {"stun given a string", "rtc = { stun = \"a\" }\n",
       "TOML parse error at line 1, column 16\n  |\n1 | rtc = { stun = \"a\" }\n  |                ^^^\n"
       "invalid type: string \"a\", expected a sequence\n"},
      {"u32 above its range", "[livekit]\nmax_shares_per_channel = 4294967296\n",
       "TOML parse error at line 2, column 26\n  |\n2 | max_shares_per_channel = 4294967296\n"
       "  |                          ^^^^^^^^^^\ninvalid value: integer `4294967296`, expected u32\n"},
      {"a float for an attachments size", "[attachments]\nmax_bytes = 1.5\n",
       "TOML parse error at line 2, column 13\n  |\n2 | max_bytes = 1.5\n  |             ^^^\n"
       "invalid type: floating point `1.5`, expected u64\n"},
      {"duplicate key in the root", "name = \"a\"\nname = \"b\"\n",
       "TOML parse error at line 2, column 1\n  |\n2 | name = \"b\"\n  | ^\nduplicate key `name` in document root\n"},
      {"duplicate quoted key in the root", "name = \"a\"\n  \"name\" = \"b\"\n",
       "TOML parse error at line 2, column 3\n  |\n2 |   \"name\" = \"b\"\n  |   ^\n"
       "duplicate key `name` in document root\n"},
      {"duplicate key in a table", "[livekit]\nurl = \"a\"\nurl = \"b\"\n",
       "TOML parse error at line 3, column 1\n  |\n3 | url = \"b\"\n  | ^\nduplicate key `url` in table `livekit`\n"},
      {"duplicate key in an inline table", "rtc = { turn = \"a\", x = { y = 1, y = 2 } }\n",
       "TOML parse error at line 1, column 34\n  |\n1 | rtc = { turn = \"a\", x = { y = 1, y = 2 } }\n"
       "  |                                  ^\nduplicate key `y` in table `rtc.x`\n"},
      {"duplicate dotted key", "[hub]\na.b = 1\na.b = 2\n",
       "TOML parse error at line 3, column 1\n  |\n3 | a.b = 2\n  | ^\nduplicate key `b` in table `hub.a`\n"},
      {"duplicate table header", "[hub]\n[hub]\n",
       "TOML parse error at line 2, column 1\n  |\n2 | [hub]\n  | ^\nduplicate key `hub` in document root\n"},
      {"misspelt key is skipped", "Name = \"h\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | Name = \"h\"\n  | ^\nmissing field `name`\n"},
      {"invalid UTF-8", "name = \"\xff\"\n", "stream did not contain valid UTF-8"},
  };
  // Sections also accept arrays, filled by position: six elements are too few for email, and
  // [[hub]] is an array whose first table lands on the boolean enabled. A date-time counts as a
  // map with no known keys, so "name" rejects it as a map while email goes on to miss enabled.
  // Unknown keys are skipped, so "Name" leads to a missing "name". Duplicates name the innermost
  // key and its table's full path, as in "hub.a".
  for (const auto& c : cases) {
    EXPECT_EQ(report_of(c.text), c.report) << c.name;
  }
}

TEST(ConfigRead, MissingTablesAndKeysAfterTheRequiredOnes) {
  const ReportCase cases[] = {
      {"no admin table", std::string(kRequired.substr(0, kRequired.find("[admin]"))),
       "TOML parse error at line 1, column 1\n  |\n1 | name = \"h\"\n  | ^\nmissing field `admin`\n"},
      {"a table fault after the required keys", with_required("[email]\nenabled = false\nverify_ttl_s = \"x\"\n"),
       "TOML parse error at line 22, column 16\n   |\n22 | verify_ttl_s = \"x\"\n   |                ^^^\n"
       "invalid type: string \"x\", expected u64\n"},
      {"admin_web port above its range", with_required("[admin_web]\nport = 65536\n"),
       "TOML parse error at line 21, column 8\n   |\n21 | port = 65536\n   |        ^^^^^\n"
       "invalid value: integer `65536`, expected u16\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report_of(c.text), c.report) << c.name;
  }
  // Cutting at [join] removes [admin] too, yet just one of the two is reported, and it is join.
  EXPECT_EQ(report_of(std::string(kRequired.substr(0, kRequired.find("[join]")))),
            "TOML parse error at line 1, column 1\n  |\n1 | name = \"h\"\n  | ^\nmissing field `join`\n");
}

TEST(ConfigRead, SyntaxErrorsKeepTheReadersMessageAtItsPosition) {
  // "name = " takes seven characters, so the missing value is reported at column 8. The message
  // after the marker is the library's and is left open; only the position and the source line are
  // compared.
  const std::string report = report_of("name = \n");
  EXPECT_TRUE(report.starts_with("TOML parse error at line 1, column 8\n  |\n1 | name = \n  |        ^\n")) << report;
  // U+00CD outside a string once reached undefined behaviour inside the TOML library.
  const std::string non_ascii = report_of("bind  \xc3\x8d\"0\"\n");
  EXPECT_TRUE(non_ascii.starts_with("TOML parse error at line 1, column 7\n")) << non_ascii;
}

std::string repeated(std::string_view piece, std::size_t times, std::string_view separator = "") {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    // The separator goes between pieces and not before the first: "a" three times with "." gives
    // "a.a.a". Zero times gives an empty string.
    out += (i == 0 ? "" : std::string(separator)) + std::string(piece);
  }
  return out;
}

// toml++ recurses once per level of the tree it builds, so a deep enough text overflowed the stack.
TEST(ConfigRead, RefusesNestingDeeperThanAnyRealFileBeforeTheLibrarySeesIt) {
  // The limit counts the path to a value: key segments, the header above them, arrays and inline
  // tables all add to one depth. Going over it must give a report, since a stack overflow would
  // end the process.
  const std::string refusal = "keys, tables and arrays nest deeper than 128 levels\n";
  struct DepthCase {
    std::string name;
    std::string text;
    std::string position;  // where the report points
  };
  // Worked positions, each after the four characters of "x = ". For arrays the report points at
  // the 129th bracket, 4 + 129 = 133. An opening "{ a = " takes six, so the key in the 128th table
  // is at 4 + 127 * 6 + 3 = 769, and with x it makes level 129. In the mixed row a piece takes 24
  // and adds ten levels: x plus twelve pieces is 121, the thirteenth passes 128, and its key
  // starts at 4 + 12 * 24 + 3 = 295.
  const DepthCase cases[] = {
      {"a dotted key of 200,000 segments", repeated("a", 200000, ".") + " = 1\n", "line 1, column 1"},
      {"a table header of 200,000 segments", "[" + repeated("a", 200000, ".") + "]\n", "line 1, column 1"},
      {"an array-of-tables header of 129 segments", "x = 1\n[[" + repeated("a", 129, ".") + "]]\n",
       "line 2, column 1"},
      {"a key under a header, 64 and 65 segments", "[" + repeated("a", 64, ".") + "]\n" + repeated("b", 65, ".") +
       " = 1\n", "line 2, column 1"},
      {"arrays in arrays", "x = " + repeated("[", 200) + repeated("]", 200) + "\n", "line 1, column 133"},
      {"inline tables in inline tables", "x = " + repeated("{ a = ", 200) + "1" + repeated(" }", 200) + "\n",
       "line 1, column 769"},
      {"dotted keys in nested inline tables, each under the library's own limits",
       "x = " + repeated("{ " + repeated("a", 10, ".") + " = ", 20) + "1" + repeated(" }", 20) + "\n",
       "line 1, column 295"},
  };
  for (const auto& c : cases) {
    const std::string report = report_of(c.text);
    // A report repeats the whole source line, which can be hundreds of thousands of characters
    // here, so a failure prints only the first 200.
    EXPECT_TRUE(report.starts_with("TOML parse error at " + c.position + "\n"))
        << c.name << ": " << report.substr(0, 200);
    EXPECT_TRUE(report.ends_with(refusal)) << c.name << ": " << report.substr(0, 200);
  }
  // One report compared in full: the header adds one level to the key's 200, the line is quoted
  // uncut, and the marker is a single caret at the key's start.
  EXPECT_EQ(report_of("[a]\n" + repeated("b", 200, ".") + " = 1\n"),
            "TOML parse error at line 2, column 1\n  |\n2 | " + repeated("b", 200, ".") + " = 1\n  | ^\n" + refusal);
}

// toml++ 3.3.0 assumed a key after a header's brackets: "[." aborted a checked build and was undefined otherwise.
TEST(ConfigRead, RefusesATableHeaderWithoutAKey) {
  const std::string refusal = "a table header wants a key after its '['\n";
  // Different things that can follow a bracket without being a key: a dot, an equals sign, a line
  // break, a comment, a third bracket, a letter outside ASCII, a comma after blanks.
  const std::string headers[] = {"[.]", "[=a]", "[\na]", "[ #]", "[[[a]]]", "[[ .a]]", "[\xc3\xa9]", "[ \t,"};
  for (const auto& header : headers) {
    const std::string report = report_of("retention = 5\n" + header + "\n");
    EXPECT_TRUE(report.starts_with("TOML parse error at line 2, column ")) << header << ": " << report;
    EXPECT_TRUE(report.ends_with(refusal)) << header << ": " << report;
  }
  // After a byte order mark too.
  for (const auto& header : headers) {
    // Here the header follows a byte order mark and a space, so a check that knew headers only at
    // the very first byte or after a line break would miss it.
    const std::string report = report_of("\xef\xbb\xbf " + header + "\n");
    EXPECT_TRUE(report.starts_with("TOML parse error at line 1, column ")) << header << ": " << report;
    EXPECT_TRUE(report.ends_with(refusal)) << header << ": " << report;
  }
  // What the library reports itself is left to it.
  for (const std::string header : {"[ [a]]\n", "[]\n", "[ ]\n", "["}) {
    // These must fail too, but with another message: the check made before the library may not
    // claim errors that the library handles.
    const std::string report = report_of(header);
    EXPECT_TRUE(report.starts_with("TOML parse error")) << header << ": " << report;
    EXPECT_FALSE(report.ends_with(refusal)) << header << ": " << report;
  }
  // Blanks and quotes around a header's key are valid TOML and must get through the check.
  EXPECT_EQ(report_of(with_required("[ \"hub\" ]\n")), "<read>");
}

// It also assumed an array's value could not start with "}" or a Unicode line separator, and a date-time's "T" to
// be followed by a digit.
TEST(ConfigRead, RefusesValuesTheLibraryAssumesCannotOccur) {
  // The report column holds only the message here, because the loop compares just the start and
  // the end. Values are tried both after a comma and first in an array, also with a comment in
  // between.
  const ReportCase cases[] = {
      {"a brace after a comma", "x = [\"a\", }]\n", "expected a value, ',' or ']' in an array, saw '}'\n"},
      {"a brace first, after a comment", "x = [ # c\n}]\n", "expected a value, ',' or ']' in an array, saw '}'\n"},
      {"U+2028", "x = [\xe2\x80\xa8 1]\n", "a Unicode line separator outside a string\n"},
      {"U+0085", "x = [1,\xc2\x85]\n", "a Unicode line separator outside a string\n"},
      {"a colon after the T", "x = 1980-05-27T:0.32:0\n", "expected a digit after the 'T' of a date-time\n"},
      {"quotes after the t", "x = [1980-05-27t'''32:00]\n", "expected a digit after the 'T' of a date-time\n"},
  };
  for (const auto& c : cases) {
    const std::string report = report_of(c.text);
    EXPECT_TRUE(report.starts_with("TOML parse error at line ")) << c.name << ": " << report;
    EXPECT_TRUE(report.ends_with(c.report)) << c.name << ": " << report;
  }
  // The same characters are harmless elsewhere: a brace or line separator in a string or comment,
  // and a brace that closes an inline table, even an empty one. The last line is a bare key that
  // merely looks like a date, so its "t" needs no digit after it.
  EXPECT_EQ(report_of(with_required("[hub]\nx = [\"}\xe2\x80\xa8\", { a = 1 }, [{}]] # }\xe2\x80\xa9\n"
                                    "y = 1980-05-27T07:32:00Z\n1980-05-27tx = 1\n")),
            "<read>");
}

TEST(ConfigRead, NestingUpToTheLimitAndBracketsInStringsAndCommentsPass) {
  // The counterpart to the refusals, right at the limit: [hub] plus 127 segments, or x plus 127
  // brackets, makes 128. In the last row the real depth is 1 + 120 + 6 = 127, so counting even a
  // few brackets from the strings or comments would push it over. There the escaped quote and the
  // two plain ones after it do not close the multi-line string; a scan that ended it early would
  // misread the rest.
  const ReportCase cases[] = {
      {"a dotted key of 128 segments", with_required("[hub]\n" + repeated("a", 127, ".") + " = 1\n"), "<read>"},
      {"arrays 128 deep", with_required("x = " + repeated("[", 127) + repeated("]", 127) + "\n"), "<read>"},
      {"brackets and dots in strings and comments",
       with_required("[hub]\nx = \"[[[{{{a.b.c\" # [[[[ a.a.a\ny = '''\n" + repeated("[", 300) +
                     "'''\nz = \"\"\"\\\"\"\" \"\"\"\n" + repeated("a", 120, ".") + " = { " + repeated("b", 6, ".") +
                     " = {} }\n"),
       "<read>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report_of(c.text), c.report) << c.name;
  }
}

// Error texts reach the operator's terminal: a file's control characters there would be obeyed, not shown.
TEST(ConfigRead, ReportsShowControlCharactersEscapedWithTheMarkerOnTheEscapedText) {
  const ReportCase cases[] = {
      {"an escape sequence in a duplicate key", "\"a\\u001b[31m\" = 1\n\"a\\u001b[31m\" = 2\n",
       "TOML parse error at line 2, column 1\n  |\n2 | \"a\\u001b[31m\" = 2\n  | ^\n"
       "duplicate key `a\\u{1b}[31m` in document root\n"},
      {"a C1 control in a quoted value and on its line", "control_port = \"\xc2\x9b" "31m\"\n",
       "TOML parse error at line 1, column 16\n  |\n1 | control_port = \"\\u{9b}31m\"\n  |                ^^^^^^^^^^^\n"
       "invalid type: string \"\\u{9b}31m\", expected u16\n"},
      {"the marker after an escaped character", "email = { mode = \"\xc2\x85\", enabled = 1 }\n",
       "TOML parse error at line 1, column 33\n  |\n1 | email = { mode = \"\\u{85}\", enabled = 1 }\n"
       "  |                                      ^\ninvalid type: integer `1`, expected a boolean\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report_of(c.text), c.report) << c.name;
  }
  // Raw control characters are a syntax error of their own; the library's message and the line show them escaped.
  for (const std::string text : {"name = 1 # \x1b[2J\n", "\x7f = 1\n", "name = \"\x1b]0;x\x07\"\n", "\xc2\x9b = 1\n"}) {
    const std::string report = report_of(text);
    // Line breaks are part of a report's layout and so allowed. The cast matters where char is
    // signed: bytes from 0x80 up would be negative and count as control characters.
    const bool control = std::any_of(report.begin(), report.end(), [](char c) {
      return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f;
    });
    // U+009B takes two bytes in UTF-8, neither of which the scan above looks for, so it is
    // searched for as a pair.
    EXPECT_FALSE(control || report.find("\xc2\x9b") != std::string::npos) << report;
  }
}

// One row for a text that must be read. The extra goes through with_required, so it has to follow
// that function's rule on order, and the predicate looks at the finished Config.
struct ValueCase {
  std::string name;
  std::string extra;
  std::function<bool(const Config&)> holds;
};

TEST(ConfigRead, AbsentKeysAndTablesTakeTheirValues) {
  // An absent table and a table without a key are different cases: with no rtc at all turn_ttl_s
  // is 0, but with rtc present in any form, even empty, it becomes 86400. A value that is written
  // stays, including 0 and the empty string, so a default may not be filled in by testing for
  // those.
  const ValueCase cases[] = {
      {"only the required keys", "",
       [](const Config& c) {
         // Only three fields are set by hand, so the other values in the required text must equal
         // Config's own defaults. Changing port, retention or a limit on one side alone makes this
         // case fail.
         Config expected;
         expected.name = "h";
         expected.client_dir = "c";
         expected.data_dir = "d";
         return c == expected && c.server_salt_hex.empty() && c.rtc.turn_ttl_s == 0 && !c.motd;
       }},
      {"empty motd is present", "motd = \"\"\n", [](const Config& c) { return c.motd == "" && !c.tls_cert; }},
      {"rtc with only stun", "[rtc]\nstun = []\n", [](const Config& c) { return c.rtc.turn_ttl_s == 86400; }},
      {"rtc inline empty", "rtc = {}\n", [](const Config& c) { return c.rtc.turn_ttl_s == 86400; }},
      {"rtc empty array", "rtc = []\n", [](const Config& c) { return c.rtc.turn_ttl_s == 86400; }},
      {"rtc date", "rtc = 1979-05-27\n", [](const Config& c) { return c.rtc.turn_ttl_s == 86400; }},
      {"rtc turn_ttl_s 0 stays", "[rtc]\nturn_ttl_s = 0\n", [](const Config& c) { return c.rtc.turn_ttl_s == 0; }},
      {"rtc one stun", "[rtc]\nstun = [\"a\"]\n",
       [](const Config& c) { return c.rtc.stun == std::vector<std::string>{"a"} && c.rtc.turn.empty(); }},
      {"livekit only managed", "[livekit]\nmanaged = true\n",
       [](const Config& c) {
         // Starting from a default section and changing one field compares the other fields with
         // their defaults as well.
         LiveKitSection expected;
         expected.managed = true;
         return c.livekit == expected;
       }},
      {"livekit u32 maximum", "[livekit]\nmax_shares_per_channel = 4294967295\nhttp_port = 65535\n",
       [](const Config& c) { return c.livekit.max_shares_per_channel == 4294967295u && c.livekit.http_port == 65535; }},
      {"admin_web only port", "[admin_web]\nport = 9000\n",
       [](const Config& c) {
         AdminWebSection expected;
         expected.port = 9000;
         return c.admin_web == expected;
       }},
      {"admin_web array holding true", "admin_web = [true]\n",
       [](const Config& c) {
         // The first array element fills enabled; the missing ones take their defaults instead of
         // failing as they do for email and join.
         AdminWebSection expected;
         expected.enabled = true;
         return c.admin_web == expected;
       }},
      {"gifs only api_key", "[gifs]\napi_key = \"k\"\n",
       [](const Config& c) { return c.gifs.provider == "klipy" && c.gifs.api_key == "k"; }},
      {"gifs empty provider stays", "[gifs]\nprovider = \"\"\n", [](const Config& c) { return c.gifs.provider.empty(); }},
      {"gifs date-time", "gifs = 1979-05-27\n", [](const Config& c) { return c.gifs == GifsSection{}; }},
      {"hub array", "hub = [true]\n",
       [](const Config& c) { return c.hub.enabled && !c.hub.open_signup && !c.hub.dm_requires_verified_email; }},
      {"hub array of four", "hub = [true, false, true, true]\n",
       [](const Config& c) { return c.hub.enabled && c.hub.dm_requires_verified_email; }},
      {"friends date-time", "friends = 1979-05-27\n", [](const Config& c) { return c.friends == FriendsSection{}; }},
      {"friends private_peers read as written", "[friends]\nprivate_peers = [\"10.0.0.0/8\", \" ::1/128\"]\n",
       [](const Config& c) { return c.friends.private_peers == std::vector<std::string>{"10.0.0.0/8", " ::1/128"}; }},
      {"friends array with private_peers last", "friends = [true, 60, 512, 30, 200, [\"fd00::/8\"]]\n",
       [](const Config& c) {
         // Arrays go by position: 60 is the second element and so dm_ttl_s, and the peers come
         // sixth. Reordering the fields would change what existing files mean.
         return c.friends.dm_ttl_s == 60 && c.friends.private_peers == std::vector<std::string>{"fd00::/8"};
       }},
      {"email of seven elements", "email = [true, \"verify-only\", \"smtp://x\", \"a@b\", 1, 2, \"https://l\"]\n",
       [](const Config& c) {
         // The sixth element is recovery_ttl_s and the seventh link_base. The next row shows that
         // an eighth is ignored, although six are refused.
         return c.email.enabled && c.email.mode == "verify-only" && c.email.recovery_ttl_s == 2 &&
                c.email.link_base == "https://l";
       }},
      {"email of eight elements", "email = [true, \"recovery\", \"\", \"\", 1, 2, \"\", \"extra\"]\n",
       [](const Config& c) { return c.email.enabled && c.email.verify_ttl_s == 1; }},
      {"unknown tables and keys are skipped",
       "[hub]\nEnabled = true\nregion = \"eu\"\n[unknown]\nx = [[1], {a = 1}]\n[[unknown_list]]\ny = 1\n",
       [](const Config& c) { return !c.hub.enabled; }},
      {"cloudflare with only an empty api_base", "[cloudflare]\napi_base = \"\"\n",
       [](const Config& c) { return c.cloudflare == CloudflareSection{}; }},
      {"cloudflare without zone keys takes today's names",
       "[cloudflare]\ntoken_file = \"t\"\naccount_id = \"a\"\nzone_id = \"z\"\ntunnel_id = \"u\"\n",
       [](const Config& c) {
         // The table is present but leaves out both zone keys, so each must take its default name.
         return c.cloudflare.public_zone == "harbek.example" && c.cloudflare.tunnel_domain == "tunnel.harbek.example";
       }},
      {"cloudflare with its own zone keys",
       "[cloudflare]\npublic_zone = \"chat.example.org\"\ntunnel_domain = \"tunnels.example.org\"\n",
       [](const Config& c) {
         return c.cloudflare.public_zone == "chat.example.org" && c.cloudflare.tunnel_domain == "tunnels.example.org";
       }},
      {"badges og_limit zero stays", "[badges]\nog_limit = 0\n", [](const Config& c) { return c.badges.og_limit == 0; }},
  };
  for (const auto& c : cases) {
    auto read = parse_config(with_required(c.extra));
    // ASSERT, because the next line dereferences the result; a wrong value there only marks its
    // row as failed and the loop goes on.
    ASSERT_TRUE(read) << c.name << ": " << read.error().message();
    EXPECT_TRUE(c.holds(*read)) << c.name;
  }
}

TEST(ConfigRead, InlineJoinReadsLikeItsTable) {
  const std::string header = std::string(kRequired);
  std::string inline_form = header;
  // Removes the [join] table, because a second join would be a duplicate key. The number of
  // characters removed is the length of this literal, so it must match the table in the required
  // text exactly.
  inline_form.replace(inline_form.find("[join]"), std::string("[join]\nenabled = false\nsalt_hex = \"\"\nverifier_hex = \"\"\n").size(),
                      "");
  // The inline form is a root key, so it has to stand before the first table header. Its values
  // differ from those in the removed table, which shows where the result came from.
  inline_form = "join = { enabled = true, salt_hex = \"ab\", verifier_hex = \"cd\" }\n" + inline_form;
  auto read = parse_config(inline_form);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->join, (PasswordSection{true, "ab", "cd"}));
  // The line goes in front of the required keys, so motd is in the root, where an integer is
  // refused even though the key is optional.
  EXPECT_TRUE(parse_config(with_required("motd = 1\n")).has_value() == false);
}

}  // namespace
}  // namespace harbek::server
