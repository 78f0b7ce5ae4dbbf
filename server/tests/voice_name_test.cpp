/*
 * Pins down how spoken names are cleaned and judged, using tables of inputs and expected results.
 * One table drives fold alone; two more drive check, which yields either the folded name or a
 * Refused whose kind names the broken rule. A small formatter turns either result into text for
 * failure messages. The last test fixes the exact wording of each refusal.
 */
#include "store/messages.h"
#include "voice_name/voice_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbek::server::voice_name {
namespace {

using Kind = Refused::Kind;

std::string outcome(const tl::expected<std::string, Refused>& checked) {
  // The error is read only when no value is held, since tl::expected does not allow error() on a
  // success.
  return checked ? "accepted \"" + *checked + "\"" : "refused: " + checked.error().message();
}

TEST(VoiceName, folds_white_space_runs_into_single_spaces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ann    Lee", "Ann Lee"},
      {"  Ann\tLee \n", "Ann Lee"},
      {"\u3000Ann\u00A0\u2003Lee\u2028", "Ann Lee"},
      {"AnnLee", "AnnLee"},
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& [text, folded] : cases) {
    EXPECT_EQ(fold(text), folded) << "\"" << text << "\"";
  }
}

TEST(VoiceName, accepts_names_of_letters_digits_and_the_few_marks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ann    Lee", "Ann Lee"},
      {"Jean-Luc", "Jean-Luc"},
      {"O'Brien Jr.", "O'Brien Jr."},
      {"Zoë Ørsted", "Zoë Ørsted"},
      {"李小龍", "李小龍"},
      {"R2-D2", "R2-D2"},
      {std::string(24, 'a'), std::string(24, 'a')},
      {std::string(12, 'e') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       std::string(12, 'e') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"  ", ""},
      // A blocked word inside another word is not that word.
      {"Classic Scunthorpe", "Classic Scunthorpe"},
      {"Dickens Hancock", "Dickens Hancock"},
  };
  for (const auto& [text, name] : cases) {
    const auto checked = check(text);
    EXPECT_TRUE(checked && *checked == name) << "\"" << text << "\" " << outcome(checked);
  }
}

TEST(VoiceName, refuses_for_the_first_rule_a_name_breaks) {
  // Order matters where a name breaks two rules: 25 ones also lack a letter, yet must report
  // TooLong. The NotAllowed rows show that digits standing in for letters (p3n1s) and a hyphen
  // splitting a word (Pen-is) do not hide it.
  const std::vector<std::pair<std::string, Kind>> cases = {
      {std::string(25, 'a'), Kind::TooLong},
      {std::string(25, '1'), Kind::TooLong},
      {"Ann+Lee", Kind::BadCharacters},
      {"Ann_Lee", Kind::BadCharacters},
      {"Ann\u200bLee", Kind::BadCharacters},
      {"a\xff", Kind::BadCharacters},
      {"1234", Kind::NoLetter},
      {"4-7", Kind::NoLetter},
      {"'. -", Kind::NoLetter},
      {"Ann Penis", Kind::NotAllowed},
      {"PENIS", Kind::NotAllowed},
      {"p3n1s", Kind::NotAllowed},
      {"a55", Kind::NotAllowed},
      {"Pen-is", Kind::NotAllowed},
      {"fuckwit", Kind::NotAllowed},
      {"Shitty", Kind::NotAllowed},
      {"megabitch", Kind::NotAllowed},
  };
  for (const auto& [text, kind] : cases) {
    const auto checked = check(text);
    EXPECT_TRUE(!checked && checked.error().kind == kind) << "\"" << text << "\" " << outcome(checked);
  }
}

TEST(VoiceName, says_why_in_fixed_words) {
  // The 24 here must agree with the limit that the 24 and 25 character rows above test.
  EXPECT_EQ(Refused{Kind::TooLong}.message(), "a spoken name is at most 24 characters");
  EXPECT_EQ(Refused{Kind::BadCharacters}.message(),
            "a spoken name is letters, digits, spaces, hyphens, apostrophes and full stops");
  EXPECT_EQ(Refused{Kind::NoLetter}.message(), "a spoken name needs at least one letter");
  EXPECT_EQ(Refused{Kind::NotAllowed}.message(), "that name is not allowed");
}

}  // namespace
}  // namespace harbek::server::voice_name
