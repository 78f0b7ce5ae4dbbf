/*
 * Holds the documentation to the code in two ways. The configuration tests turn the reference in
 * docs/operating.md, the reader's own key list and the writer's output into lists of dotted keys
 * and compare them in both directions, so a key known to one side alone fails. The link tests
 * collect the targets of Markdown links and the docs/ paths printed by command help, and look each
 * one up in the source tree under kProjectRoot, which must therefore be present when the tests
 * run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli.h"
#include "config/config.h"
#include "config/keys.h"
#include "program_support.h"

namespace harbek::server {
namespace {

namespace fs = std::filesystem;

const fs::path kProjectRoot = HARBEK_SOURCE_DIR;

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    out += "\n  " + name;
  }
  return out;
}

// The keys the reference names: under "## Configuration reference", "### Top-level keys" opens the root's rows
// and a heading "### `[table]`" a table's; a row names its key in backquotes in its first cell.
std::vector<std::string> referenced_keys(const std::string& text) {
  std::vector<std::string> keys;
  bool inside = false;
  std::string table;
  for (const auto& line : testing_support::lines_of(text)) {
    // A "### " heading does not match here, as its third character is '#' and not a space, so
    // table headings leave the section open while the next "## " heading closes it.
    if (line.starts_with("## ")) {
      inside = line == "## Configuration reference";
    } else if (!inside) {
      continue;
    } else if (line.starts_with("### ")) {
      const auto open = line.find("`[");
      const auto close = line.find("]`");
      // "### `[friends]`" has open at 4 and close at 13, which gives the 7 characters from 6 on,
      // "friends". A heading without a bracketed name clears the table, so the rows after it count
      // as root keys.
      table = open != std::string::npos && close != std::string::npos ? line.substr(open + 2, close - open - 2) : "";
    } else if (line.starts_with("| `")) {
      // The name begins at index 3, past "| `": in "| `name` |" the closing backquote is at 7,
      // which leaves 4 characters.
      const auto end = line.find('`', 3);
      const std::string key = line.substr(3, end - 3);
      keys.push_back(table.empty() ? key : table + "." + key);
    }
  }
  return keys;
}

// Looks one way only, so callers ask twice with the arguments swapped. A name repeated in `from`
// goes unnoticed.
std::vector<std::string> missing_from(const std::vector<std::string>& names, const std::vector<std::string>& from) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (std::find(from.begin(), from.end(), name) == from.end()) {
      out.push_back(name);
    }
  }
  return out;
}

TEST(ConfigReference, NamesEveryKeyTheReaderReadsAndNoOther) {
  const auto read = config_keys();
  const auto referenced = referenced_keys(testing_support::read_file(kProjectRoot / "docs" / "operating.md"));
  // Two empty lists would match each other, and the comparisons below would pass without having
  // compared a key.
  ASSERT_FALSE(read.empty());
  ASSERT_FALSE(referenced.empty()) << "docs/operating.md has no rows under \"## Configuration reference\"";
  EXPECT_EQ(missing_from(read, referenced), std::vector<std::string>{})
      << "keys the server reads that the configuration reference in docs/operating.md leaves out:"
      << joined(missing_from(read, referenced));
  EXPECT_EQ(missing_from(referenced, read), std::vector<std::string>{})
      << "keys the configuration reference in docs/operating.md names that the server does not read:"
      << joined(missing_from(referenced, read));
  // missing_from cannot see a key listed twice, but a set drops the repeat and comes out smaller
  // than the list.
  const std::set<std::string> distinct(referenced.begin(), referenced.end());
  EXPECT_EQ(distinct.size(), referenced.size()) << "a key has two rows in the reference";
}

// The reference is checked against the reader; the file `setup` writes must hold the same keys, or an operator
// would find keys in it the reference does not explain.
TEST(ConfigReference, WriterWritesTheKeysTheReaderReads) {
  // A writer that skips unset fields would be reported as leaving out their keys, so these get
  // values first.
  Config config = Config::defaults();
  config.motd = "welcome";
  config.tls_cert = "cert.pem";
  config.tls_key = "key.pem";
  config.global.hub_url = "https://hub.example";
  config.cloudflare.token_file = "token";
  std::vector<std::string> written;
  std::string table;
  for (const auto& line : testing_support::lines_of(config.to_toml())) {
    if (line.starts_with("[")) {
      table = line.substr(1, line.find(']') - 1);
    } else if (const auto equals = line.find(" = "); equals != std::string::npos && !line.starts_with(" ")) {
      // Elements of an array written over several lines are indented, and the condition above
      // passes over them; the closing bracket has no equals sign.
      const std::string key = line.substr(0, equals);
      written.push_back(table.empty() ? key : table + "." + key);
    }
  }
  const auto read = config_keys();
  EXPECT_EQ(missing_from(written, read), std::vector<std::string>{})
      << "keys the writer writes that the reader does not read:" << joined(missing_from(written, read));
  EXPECT_EQ(missing_from(read, written), std::vector<std::string>{})
      << "keys the reader reads that the writer leaves out:" << joined(missing_from(read, written));
}

// GitHub's anchor of a heading: lower case, spaces to hyphens, punctuation other than '-' and '_' dropped.
std::string anchor_of(std::string_view heading) {
  std::string out;
  for (const char c : heading) {
    // std::isalnum and std::tolower are undefined for negative values other than EOF, which a
    // plain char above 0x7f may be. Those bytes belong to UTF-8 characters beyond ASCII and stay
    // in the anchor. "A & b" becomes "a--b": both spaces turn into hyphens and the '&' goes.
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ') {
      out += '-';
    } else if (std::isalnum(u) || c == '-' || c == '_' || u >= 0x80) {
      out += static_cast<char>(std::tolower(u));
    }
  }
  return out;
}

struct Document {
  std::vector<std::string> lines;  // outside code, fenced or inline
  std::set<std::string> anchors;
};

// The state starts afresh on each line, so an unclosed backquote drops the rest of its own line
// and nothing beyond.
std::string without_inline_code(const std::string& line) {
  std::string out;
  bool code = false;
  for (const char c : line) {
    if (c == '`') {
      code = !code;
    } else if (!code) {
      out += c;
    }
  }
  return out;
}

Document document_at(const fs::path& path) {
  Document doc;
  bool fenced = false;
  for (const auto& line : testing_support::lines_of(testing_support::read_file(path))) {
    // Fences are handled before headings, or a "# comment" in a shell example would count as an
    // anchor.
    if (line.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      continue;
    }
    doc.lines.push_back(without_inline_code(line));
    if (line.starts_with("#")) {
      // The anchor comes from the unstripped line, because code words in a heading are part of its
      // anchor: "### `[friends]`" gives "friends", while the stripped line would give an empty
      // one.
      doc.anchors.insert(anchor_of(line.substr(line.find_first_not_of('#') + 1)));
    }
  }
  return doc;
}

TEST(DocumentLinks, RelativeLinksAndAnchorsResolve) {
  std::vector<fs::path> documents{kProjectRoot / "README.md"};
  for (const auto& entry : fs::directory_iterator(kProjectRoot / "docs")) {
    if (entry.path().extension() == ".md") {
      documents.push_back(entry.path());
    }
  }
  ASSERT_GT(documents.size(), 1u) << "no documents in docs/";
  std::vector<std::string> broken;
  std::size_t checked = 0;
  for (const auto& path : documents) {
    const Document doc = document_at(path);
    for (const auto& line : doc.lines) {
      // In "[a](b.md#c)" the match is at 2 and the closing parenthesis at 10, so the target is the
      // 6 characters from 4 on.
      for (auto at = line.find("]("); at != std::string::npos; at = line.find("](", at + 2)) {
        const auto close = line.find(')', at);
        if (close == std::string::npos) {
          continue;
        }
        const std::string target = line.substr(at + 2, close - at - 2);
        if (target.find("://") != std::string::npos || target.starts_with("mailto:")) {
          continue;
        }
        ++checked;
        const auto hash = target.find('#');
        // Without a '#', hash is npos and the whole target is the file; "#c" leaves the file empty
        // and means the document itself.
        const std::string file = target.substr(0, hash);
        const fs::path resolved = file.empty() ? path : path.parent_path() / file;
        const std::string where = path.filename().string() + ": " + target;
        if (!fs::exists(resolved)) {
          // Anchors are looked up in Markdown targets alone; for other files it is enough that
          // they exist.
          broken.push_back(where + " (no such file)");
        } else if (hash != std::string::npos && resolved.extension() == ".md" &&
                   !document_at(resolved).anchors.contains(target.substr(hash + 1))) {
          broken.push_back(where + " (no such heading)");
        }
      }
    }
  }
  // With no link found, the list of broken ones would be empty too and the test would prove
  // nothing.
  EXPECT_GT(checked, 0u);
  EXPECT_EQ(broken, std::vector<std::string>{}) << checked << " links checked; broken:" << joined(broken);
}

// What `harbek-server <command> --help` prints; empty when the command line is refused.
std::string help_of(const std::vector<std::string>& command) {
  std::vector<std::string> args{std::string(kProgramName)};
  args.insert(args.end(), command.begin(), command.end());
  args.push_back("--help");
  const auto parsed = Cli::parse(args);
  const auto* exit = std::get_if<ParseExit>(&parsed);
  return exit != nullptr && exit->status == 0 ? exit->out : std::string();
}

// The names a help lists under "Subcommands:", each at the start of its line after the indent; a description's
// further lines are indented deeper.
std::vector<std::string> subcommands_in(const std::string& help) {
  std::vector<std::string> names;
  bool inside = false;
  for (const auto& line : testing_support::lines_of(help)) {
    if (!line.starts_with(" ")) {
      // An unindented line opens or closes the list, and an empty line counts as unindented.
      inside = line == "Subcommands:";
    } else if (inside && line.size() > 2 && line[2] != ' ') {
      // For "  run  Start" the next space is at 5, which leaves the 3 characters "run".
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return names;
}

// Every path under docs/ a text names, without the full stop of a sentence it ends.
std::vector<std::string> documents_named(std::string_view text) {
  std::vector<std::string> paths;
  for (auto at = text.find("docs/"); at != std::string_view::npos; at = text.find("docs/", at + 5)) {
    auto end = at;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                 std::string_view("._/-").find(text[end]) != std::string_view::npos)) {
      ++end;
    }
    std::string path(text.substr(at, end - at));
    while (path.ends_with('.')) {
      path.pop_back();
    }
    paths.push_back(path);
  }
  return paths;
}

TEST(DocumentLinks, CommandHelpNamesOnlyDocumentsThatExist) {
  // The list starts with the bare program and grows during the walk: subcommands found in a help
  // text are appended and get their own turn later, down to commands that list none.
  std::vector<std::vector<std::string>> commands{{}};
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // A copy, not a reference: push_back below may move the vector's storage while this command is
    // still in use. The loop goes by index for the same reason.
    const std::vector<std::string> command = commands[i];
    std::string shown(kProgramName);
    for (const auto& word : command) {
      shown += " " + word;
    }
    const std::string help = help_of(command);
    ASSERT_FALSE(help.empty()) << shown << " --help printed no help";
    for (const auto& name : subcommands_in(help)) {
      auto deeper = command;
      deeper.push_back(name);
      commands.push_back(std::move(deeper));
    }
    for (const auto& path : documents_named(help)) {
      if (!fs::exists(kProjectRoot / path)) {
        missing.push_back(shown + ": " + path);
      }
    }
  }
  // The program itself, its seven commands, help, and news's four.
  EXPECT_GE(commands.size(), 13u) << "the walk through the commands' help did not reach them all";
  EXPECT_EQ(missing, std::vector<std::string>{})
      << "help names documents the repository does not hold:" << joined(missing);
}

}  // namespace
}  // namespace harbek::server
