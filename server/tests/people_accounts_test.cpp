/*
 * Table-driven checks of the account rules that turn what a person typed or pasted into one stored
 * form. Name folding trims, lower-cases and swaps look-alike letters for Latin ones, and is also
 * run on its own output to show that it settles after one pass. Address normalising, the reading
 * of tokens from links and the salted address hash are checked by value. The cases are plain
 * function calls that share no state, so their order is free.
 */
#include "people/accounts.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto.h"

namespace harbek::server {
namespace {

using accounts::fold_username;

TEST(FoldUsername, GivesTheCanonicalFormOfAName) {
  struct Case {
    std::string name;
    std::string folded;
  };
  const Case cases[] = {
      {"Marble", "marble"},
      {" marble", "marble"},
      {"\t MARBLE \n", "marble"},
      {"\u3000\u00A0marble\u2003\u0085", "marble"},  // ideographic, no-break, em space and next line
      {"ma rble", "ma rble"},                        // inner white space stays
      {"\u0391DMIN", "admin"},                       // Greek capital alpha
      {"  \u0391DMIN  ", "admin"},
      {"marbl\u0435", "marble"},       // Cyrillic small ie
      {"MARBL\u0415", "marble"},       // Cyrillic capital ie
      {"\u0130", "i\u0307"},           // full mapping: two characters
      {"\u0410\u0412\u0421", "abc"},   // Cyrillic capitals
      {"\u03A1\u03A4\u03A5", "ptu"},   // Greek capitals rho, tau, upsilon
      {"\u017F\u0131", "si"},          // long s, dotless i
      {"stra\u00DFe", "stra\u00DFe"},  // sharp s has no single lower-case change
      {"\u00C9lan", "\u00E9lan"},      // not a look-alike: only lower-cased
      {"\u4E2D\u6587", "\u4E2D\u6587"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fold_username(c.name), c.folded) << "folding \"" << c.name << "\"";
  }
}

TEST(FoldUsername, MapsEveryLookAlikeLetterToItsLatinLetter) {
  // These letters are lower case already, so a failure here points at the look-alike mapping and
  // not at the case change. Each row gives one Latin letter per input letter.
  const std::pair<const char*, const char*> table[] = {
      {"\u0251\u03B1\u0430", "aaa"},
      {"\u03B2\u0432", "bb"},
      {"\u03F2\u0441", "cc"},
      {"\u0501", "d"},
      {"\u03B5\u0435", "ee"},
      {"\u0261", "g"},
      {"\u04BB", "h"},
      {"\u0131\u03B9\u0456", "iii"},
      {"\u03F3\u0458", "jj"},
      {"\u03BA\u043A", "kk"},
      {"\u04CF", "l"},
      {"\u043C", "m"},
      {"\u03B7", "n"},
      {"\u03BF\u043E", "oo"},
      {"\u03C1\u0440", "pp"},
      {"\u051B", "q"},
      {"\u017F\u0455", "ss"},
      {"\u03C4", "t"},
      {"\u03C5", "u"},
      {"\u03BD\u0475", "vv"},
      {"\u03C9", "w"},
      {"\u03C7\u0445", "xx"},
      {"\u0443", "y"},
  };
  for (const auto& [letters, latin] : table) {
    EXPECT_EQ(fold_username(letters), latin) << "folding \"" << letters << "\"";
  }
}

TEST(FoldUsername, FoldingAFoldedNameChangesNothing) {
  const std::vector<std::string> names = {
      "Marble",
      " \u0391DMIN ",
      "\u0130stanbul",
      "\u0130\u0130",
      "\u03A3\u0391\u03A3",
      "\u1E9E",
      "\u0410\u0411\u0412\u0413\u0414\u0415\u0416\u0417\u0418\u0419\u041A\u041B\u041C\u041D\u041E\u041F"
      "\u0420\u0421\u0422\u0423\u0424\u0425",
      "\u0391\u0392\u0393\u0394\u0395\u0396\u0397\u0398\u0399\u039A\u039B\u039C\u039D\u039E\u039F\u03A0"
      "\u03A1\u03A3\u03A4\u03A5\u03A6\u03A7\u03A8\u03A9",
      "\u03F9\u037F\u0405\u0406\u0408\u04C0\u0474\u051A\u04BA\u0500\u2C6D\uA7AC",
      "a\xFF"
      "b ",
      "\xE2\x80",
      "x\u0307\u0301",
      "\u2126\u212A\u212B",
  };
  for (const auto& name : names) {
    const std::string once = fold_username(name);
    EXPECT_EQ(fold_username(once), once) << "folding \"" << name << "\" twice";
  }
}

TEST(NormalizeAddress, KeepsOnlyAddressesMailCanReach) {
  // Lower-casing touches ASCII letters alone: "Ann" becomes "ann" while the capital U with dots
  // stays. White space is trimmed at the ends but refuses the address when inside. The length
  // limit is 254 bytes: 245 + 9 for "@x.org.uk" passes, 246 + 9 = 255 does not.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  Ann.Lee@Example.ORG \t", "ann.lee@example.org"},
      {"\u00A0ann@x.org\u3000", "ann@x.org"},
      {"Ünï@x.org", "Ünï@x.org"},
      {"@x.org", std::nullopt},
      {"ann@org", std::nullopt},
      {"ann@.x.org", std::nullopt},
      {"ann@x.org.", std::nullopt},
      {"ann@x@y.org", std::nullopt},
      {"an n@x.org", std::nullopt},
      {"an\tn@x.org", std::nullopt},
      {"an\u00A0n@x.org", std::nullopt},
      {"an\u0085n@x.org", std::nullopt},
      {"ann@", std::nullopt},
      {"ann", std::nullopt},
      {"", std::nullopt},
      {std::string(245, 'a') + "@x.org.uk", std::string(245, 'a') + "@x.org.uk"},
      {std::string(246, 'a') + "@x.org.uk", std::nullopt},
      {"a\xFF@x.org", std::nullopt},
  };
  for (const auto& [address, normalized] : cases) {
    EXPECT_EQ(accounts::normalize_address(address), normalized) << "\"" << address << "\"";
  }
}

TEST(MailTokens, ReadEitherLinkFormOfExactly32Bytes) {
  accounts::Token token{};
  for (std::size_t i = 0; i < token.size(); ++i) {
    // The cast wraps past 255, giving f0, f7, fe, 05 and so on. The first three bytes encode to
    // "8Pf-", so the text holds a character that differs between the two base64 alphabets.
    token[i] = static_cast<std::uint8_t>(0xf0 + i * 7);
  }
  const std::string url = accounts::base64_url(token);
  // 32 bytes are 256 bits, which take 43 characters of six bits without padding.
  ASSERT_EQ(url.size(), 43u);
  // The same token in the standard alphabet; the "=" added in the table pads 43 characters to 44,
  // a multiple of four.
  std::string standard = url;
  for (char& c : standard) {
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  std::string upper_hex = core::crypto::to_hex(token);
  for (char& c : upper_hex) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The refusals keep one thing wrong at a time: 64 characters with one that is not hex, valid
  // base64 of 31 or 33 bytes, and a space in the middle, where trimming does not reach.
  const std::vector<std::pair<std::string, std::optional<accounts::Token>>> cases = {
      {url, token},
      {" " + url + "\n", token},
      {standard + "=", token},
      {upper_hex, token},
      {core::crypto::to_hex(token), token},
      {std::string(63, 'a') + "g", std::nullopt},
      {accounts::base64_url(std::vector<std::uint8_t>(31, 1)), std::nullopt},
      {accounts::base64_url(std::vector<std::uint8_t>(33, 1)), std::nullopt},
      {url.substr(0, 20) + " " + url.substr(20), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(accounts::token_from_link_part(text), expected) << "\"" << text << "\"";
  }
  EXPECT_EQ(accounts::base64_url(std::vector<std::uint8_t>{'a', 'b', 'c'}), "YWJj");
  // A lone byte leaves two characters: 111111 is "_" and 110000 is "w".
  EXPECT_EQ(accounts::base64_url(std::vector<std::uint8_t>{0xff}), "_w");
}

TEST(AddressHash, DependsOnTheServer) {
  const std::array<std::uint8_t, 32> one{1};
  const std::array<std::uint8_t, 32> two{2};
  // The hash input is the address bytes followed directly by the 32 server bytes, 5 + 32 = 37
  // here. Changing that order or adding a separator would change each stored hash.
  std::vector<std::uint8_t> input{'a', '@', 'b', '.', 'c'};
  input.insert(input.end(), one.begin(), one.end());
  EXPECT_EQ(accounts::address_hash("a@b.c", one), core::crypto::sha256({input}));
  EXPECT_NE(accounts::address_hash("a@b.c", one), accounts::address_hash("a@b.c", two));
}

}  // namespace
}  // namespace harbek::server
