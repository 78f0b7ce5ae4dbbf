/*
 * Decides whether a text may be read out as someone's name. check first passes it through fold,
 * then decodes the result into code points and tests length, characters and the presence of a
 * letter, and last compares its words with two lists of blocked words. That comparison sees a
 * normalised copy of the word, while the caller gets back the folded text with its case and digits
 * intact. The order of the tests settles which refusal is reported when several apply.
 */
#include "store/messages.h"
#include "voice_name/voice_name.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <span>
#include <vector>

namespace harbek::server::voice_name {
namespace {

// Refused when a word is exactly one of these.
constexpr std::array<std::string_view, 57> kWholeWords = {
    "ass",  "arse",   "anus",  "anal",   "boob",     "boobs",  "cock",  "dick",  "dildo",  "dyke",  "fag",  "fags",
    "feck", "jizz",   "kike",  "knob",   "nazi",     "nazis",  "nonce", "paki",  "penis",  "piss",  "porn", "prick",
    "pube", "queef",  "rape",  "rapist", "scrotum",  "semen",  "sex",   "slag",  "slut",   "sluts", "spic", "spunk",
    "tit",  "tits",   "titty", "turd",   "vagina",   "vulva",  "wog",   "chink", "coon",   "gook",  "kkk",  "hitler",
    "crap", "bugger", "clit",  "cum",    "fellatio", "orgasm", "horny", "pedo",  "incest",
};

// Refused when a word starts or ends with one of these. Words that open or close common names (Dickens,
// Hancock, Nazir, grape) stay in the whole-word list instead.
constexpr std::array<std::string_view, 24> kAffixes = {
    "fuck",    "shit",    "cunt",     "bitch",    "whore",    "wanker",     "twat",   "bollock",
    "bastard", "asshole", "arsehole", "dickhead", "cocksuck", "motherfuck", "nigger", "nigga",
    "faggot",  "retard",  "tranny",   "spastic",  "dumbass",  "jackass",    "douche", "skank",
};

// Evaluated at compile time by the asserts below. An array with fewer entries than its declared
// size is filled up with empty views, and an empty affix would match every word; the lower bound
// on size turns that into a build failure. Capitals are refused because normalise lowers a word
// before blocked sees it, so such an entry could never match.
constexpr bool lower_ascii_words(std::span<const std::string_view> words, std::size_t shortest, std::size_t longest) {
  for (const auto word : words) {
    if (word.size() < shortest || word.size() > longest) {
      return false;
    }
    for (const char c : word) {
      if (c < 'a' || c > 'z') {
        return false;
      }
    }
  }
  return true;
}
static_assert(lower_ascii_words(kWholeWords, 3, 10));
static_assert(lower_ascii_words(kAffixes, 4, 10));

// bytes is a view into the decoded text, so that text must outlive the vector.
struct CodePoint {
  UChar32 value;  // negative for a byte that is not UTF-8
  std::string_view bytes;
};

std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 c;
    // U8_NEXT moves at past the whole sequence, so start to at spans its bytes: é gives one entry
    // of two bytes. An ill-formed sequence gives a negative value and still moves at on.
    U8_NEXT(s, at, length, c);
    out.push_back({c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start))});
  }
  return out;
}

bool is_alphabetic(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }

bool is_numeric(UChar32 c) {
  if (c < 0) {
    return false;
  }
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A negative value matches nothing here, so check refuses ill-formed UTF-8 as BadCharacters before
// any word is normalised.
bool allowed(UChar32 c) { return is_alphabetic(c) || is_numeric(c) || c == ' ' || c == '\'' || c == '-' || c == '.'; }

// Lower case, the digits that stand in for letters read as those letters, and only letters kept.
std::string normalise(std::string_view word) {
  icu::UnicodeString lowered =
      icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(word.size())));
  lowered.toLower(icu::Locale::getRoot());
  std::string out;
  // The string is UTF-16, so the index moves by code point to keep surrogate pairs whole.
  for (std::int32_t i = 0; i < lowered.length(); i = lowered.moveIndex32(i, 1)) {
    UChar32 c = lowered.char32At(i);
    // Digits without a case, such as 2, are dropped below together with punctuation: "Cr4-p2"
    // becomes "crap".
    switch (c) {
      case '0':
        c = 'o';
        break;
      case '1':
        c = 'i';
        break;
      case '3':
        c = 'e';
        break;
      case '4':
        c = 'a';
        break;
      case '5':
        c = 's';
        break;
      case '7':
        c = 't';
        break;
      case '8':
        c = 'b';
        break;
      default:
        break;
    }
    const bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (ascii_letter || (c > 0x7f && is_alphabetic(c))) {
      icu::UnicodeString(c).toUTF8String(out);
    }
  }
  return out;
}

bool blocked(std::string_view word) {
  for (const auto entry : kWholeWords) {
    if (word == entry) {
      return true;
    }
  }
  for (const auto entry : kAffixes) {
    if (word.starts_with(entry) || word.ends_with(entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Refused::message() const {
  switch (kind) {
    case Kind::TooLong:
      return "a spoken name is at most " + std::to_string(kMaxCharacters) + " characters";
    case Kind::BadCharacters:
      return "a spoken name is letters, digits, spaces, hyphens, apostrophes and full stops";
    case Kind::NoLetter:
      return "a spoken name needs at least one letter";
    case Kind::NotAllowed:
      return "that name is not allowed";
  }
  // Reached only if kind holds a value outside the enumerators.
  return {};
}

std::string fold(std::string_view text) {
  std::string out;
  bool gap = false;
  for (const auto& c : code_points(text)) {
    if (c.value >= 0 && u_isUWhiteSpace(c.value)) {
      gap = true;
      continue;
    }
    // The space is written only once a later character turns up, so white space at either end
    // leaves none.
    if (gap && !out.empty()) {
      out.push_back(' ');
    }
    gap = false;
    out.append(c.bytes);
  }
  return out;
}

tl::expected<std::string, Refused> check(std::string_view text) {
  std::string folded = fold(text);
  // An empty name is accepted here, ahead of the letter test that would refuse it.
  if (folded.empty()) {
    return folded;
  }
  const auto characters = code_points(folded);
  // Counts code points, not bytes: 24 two-byte letters take 48 bytes and pass.
  if (characters.size() > kMaxCharacters) {
    return tl::unexpected(Refused{Refused::Kind::TooLong});
  }
  bool letter = false;
  for (const auto& c : characters) {
    if (!allowed(c.value)) {
      return tl::unexpected(Refused{Refused::Kind::BadCharacters});
    }
    letter = letter || is_alphabetic(c.value);
  }
  if (!letter) {
    return tl::unexpected(Refused{Refused::Kind::NoLetter});
  }
  std::string_view rest = folded;
  // fold leaves single ASCII spaces between words, so one find per turn is enough; on npos substr
  // takes the whole remainder. A word such as "9" normalises to nothing and is skipped.
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    const std::string word = normalise(rest.substr(0, space));
    if (!word.empty() && blocked(word)) {
      return tl::unexpected(Refused{Refused::Kind::NotAllowed});
    }
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return folded;
}

}  // namespace harbek::server::voice_name
