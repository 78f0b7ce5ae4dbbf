// toml++ is compiled here alone, header-only and without exceptions: untrusted text must never throw.
#define TOML_HEADER_ONLY 1
// Without exceptions toml::parse returns a parse_result that tests false on a syntax error, and
// parse_config relies on that test.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace harbek::server {

namespace {

// Lines and columns count from 1, and columns count characters, not bytes; byte_of_column and
// count_chars convert between the two.
struct Pos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// The end is the column just past the marked text: columns 16 to 21 mean five characters.
struct Span {
  Pos begin;
  Pos end;
};

// A reader's Outcome holds one of these on failure and is empty on success, so "if (auto failure =
// ...)" is the error branch. The span is often unset at first and filled in by a caller that knows
// the position; path is printed only when no span was found.
struct Failure {
  std::string message;
  std::vector<std::string> path;  // outermost key first
  std::optional<Span> span;
};

using Outcome = std::optional<Failure>;

std::optional<Span> span_of(const toml::source_region& source) {
  if (source.begin.line == 0) {
    return std::nullopt;
  }
  return Span{{source.begin.line, source.begin.column}, {source.end.line, source.end.column}};
}

std::string float_text(double x) {
  // NaN and the infinities return early because their text has no decimal point and would
  // otherwise gain ".0".
  if (std::isnan(x)) {
    return "NaN";
  }
  if (std::isinf(x)) {
    return x < 0 ? "-inf" : "inf";
  }
  // Shortest digits that read back, never in exponent form, always with a decimal point (8443.0).
  char buf[400];
  // 400 bytes hold any finite double in this form: the largest has 309 digits before the point,
  // and the smallest need fewer than 330 characters with their leading zeros. The error code
  // therefore needs no check. 1e3 prints as 1000 and then gets ".0".
  const auto result = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string out(buf, result.ptr);
  if (out.find('.') == std::string::npos) {
    out += ".0";
  }
  return out;
}

// The middle part of a type message: name = 7 gives "invalid type: integer `7`, expected a
// string".
std::string found(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + quote_text(node.as_string()->get());
    case toml::node_type::integer:
      return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + float_text(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean:
      return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::array:
      return "sequence";
    default:
      return "map";  // tables, inline tables and date-times alike
  }
}

Failure invalid_type(const toml::node& node, std::string_view expected) {
  return Failure{"invalid type: " + found(node) + ", expected " + std::string(expected), {}, std::nullopt};
}

// The read_value overloads are chosen by the type of out, which lets HARBEK_KEY use one call for
// every member. Each writes out only on success, so a failed read leaves the old value.
Outcome read_value(const toml::node& node, std::string& out) {
  if (const auto* s = node.as_string()) {
    out = s->get();
    return std::nullopt;
  }
  return invalid_type(node, "a string");
}

Outcome read_value(const toml::node& node, std::optional<std::string>& out) {
  std::string text;
  if (auto failure = read_value(node, text)) {
    return failure;
  }
  // Being present is what sets the optional: an empty string in the file still gives a value,
  // while a key left out never reaches this function.
  out = std::move(text);
  return std::nullopt;
}

Outcome read_value(const toml::node& node, bool& out) {
  if (const auto* b = node.as_boolean()) {
    out = b->get();
    return std::nullopt;
  }
  return invalid_type(node, "a boolean");
}

// Shared range check for the unsigned widths; expected is the type's name in messages. TOML
// integers are signed 64-bit, so for a 64-bit target only negative numbers can fail. A float such
// as 8443.0 is a wrong type, not a value to convert.
template <class T>
Outcome read_unsigned(const toml::node& node, T& out, std::string_view expected) {
  const auto* i = node.as_integer();
  if (i == nullptr) {
    return invalid_type(node, expected);
  }
  const std::int64_t n = i->get();
  // The sign is tested first, since the cast would make a negative number look huge. For u16 the
  // limit is 65535, so 70000 gives "invalid value: integer `70000`, expected u16".
  if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
    return Failure{"invalid value: " + found(node) + ", expected " + std::string(expected), {}, std::nullopt};
  }
  out = static_cast<T>(n);
  return std::nullopt;
}

Outcome read_value(const toml::node& node, std::uint16_t& out) { return read_unsigned(node, out, "u16"); }
Outcome read_value(const toml::node& node, std::uint32_t& out) { return read_unsigned(node, out, "u32"); }
Outcome read_value(const toml::node& node, std::uint64_t& out) { return read_unsigned(node, out, "u64"); }

Outcome read_value(const toml::node& node, std::vector<std::string>& out) {
  const auto* array = node.as_array();
  if (array == nullptr) {
    return invalid_type(node, "a sequence");
  }
  std::vector<std::string> texts;
  for (const auto& element : *array) {
    std::string text;
    if (auto failure = read_value(element, text)) {
      // Set here so that the report points at the offending element; read_record fills in the
      // whole array's position only when the span is still empty.
      failure->span = span_of(element.source());
      return failure;
    }
    texts.push_back(std::move(text));
  }
  // Moved over only when all elements were strings, so a bad element never leaves a half-filled
  // list.
  out = std::move(texts);
  return std::nullopt;
}

// Overloads for the section structs, so that a nested table is read through the same read_value
// call as a string or a number.
Outcome read_value(const toml::node& node, PasswordSection& out);
Outcome read_value(const toml::node& node, EmailSection& out);
Outcome read_value(const toml::node& node, BadgesSection& out);
Outcome read_value(const toml::node& node, GifsSection& out);
Outcome read_value(const toml::node& node, RolesSection& out);
Outcome read_value(const toml::node& node, FriendsSection& out);
Outcome read_value(const toml::node& node, RtcSection& out);
Outcome read_value(const toml::node& node, AttachmentsSection& out);
Outcome read_value(const toml::node& node, LiveKitSection& out);
Outcome read_value(const toml::node& node, HubSection& out);
Outcome read_value(const toml::node& node, GlobalSection& out);
Outcome read_value(const toml::node& node, AdminWebSection& out);
Outcome read_value(const toml::node& node, CloudflareSection& out);

// One key of a record R. The read member is a plain function pointer, which works because the
// macro's lambda captures nothing.
template <class R>
struct KeyDef {
  std::string_view name;
  // A missing required key fails the record; a missing optional one keeps the value from the
  // spec's key_absent.
  bool required;
  Outcome (*read)(R&, const toml::node&);
};

// A record's keys in declaration order, its name for messages, and the record that a present table starts from
// (each key's value when the table leaves it out).
template <class R>
struct Spec {
  std::string_view description;
  // The order carries meaning: it decides which missing key is reported first, and an array given
  // in place of a table is matched to the keys by position. Inserting a key in the middle shifts
  // what such array entries mean.
  std::vector<KeyDef<R>> keys;
  R key_absent;
};

// The member's name doubles as the TOML key, so renaming a struct member changes the file format.
#define HARBEK_KEY(R, member, required) \
  KeyDef<R> { #member, required, [](R& r, const toml::node& n) { return read_value(n, r.member); } }

bool is_date_time(const toml::node& node) {
  return node.is_date() || node.is_time() || node.is_date_time();
}

// Entries in the order the file introduces them; toml++ iterates tables sorted by key.
std::vector<std::pair<const toml::key*, const toml::node*>> file_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, value] : table) {
    entries.emplace_back(&key, &value);
  }
  // Keys on one line, as in an inline table, are told apart by column. The order matters because
  // read_record stops at the first bad value, which should be the first one in the file.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& x = a.first->source().begin;
    const auto& y = b.first->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return entries;
}

// Reads a table, or an array by position, into a copy of key_absent and moves it to out only when
// everything succeeded. Failures from nested records pass through here on their way up, gaining a
// path segment per table key and a span if they still lack one.
template <class R>
Outcome read_record(const toml::node& node, const Spec<R>& spec, R& out, std::optional<Span> own_span) {
  R record = spec.key_absent;
  Outcome failure;
  // A date-time is treated as a table without keys. With required keys it fails as "missing
  // field", and with only optional ones it yields key_absent.
  if (const auto* table = node.as_table(); table != nullptr || is_date_time(node)) {
    std::vector<bool> seen(spec.keys.size(), false);
    if (table != nullptr) {
      for (const auto& [key, value] : file_order(*table)) {
        const auto def = std::find_if(spec.keys.begin(), spec.keys.end(),
                                      [&](const KeyDef<R>& d) { return d.name == key->str(); });
        if (def == spec.keys.end()) {
          // Keys the spec does not list are ignored, so an unknown or misspelt optional key causes
          // no error.
          continue;
        }
        seen[static_cast<std::size_t>(def - spec.keys.begin())] = true;
        if ((failure = def->read(record, *value))) {
          // Added at the front because the innermost key is recorded first: smtp_url, then email
          // before it, reads "email.smtp_url" in the report.
          failure->path.insert(failure->path.begin(), std::string(key->str()));
          // A span set deeper down is more exact and is kept. Otherwise the value's position is
          // used, and the key's if the value has none.
          if (!failure->span) {
            failure->span = span_of(value->source());
          }
          if (!failure->span) {
            failure->span = span_of(key->source());
          }
          return failure;
        }
      }
    }
    // Runs after the present keys were read, so a bad value is reported ahead of a missing key.
    // The failure has no position of its own and gets the whole record's below.
    for (std::size_t i = 0; i < spec.keys.size() && !failure; ++i) {
      if (!seen[i] && spec.keys[i].required) {
        failure = Failure{"missing field `" + std::string(spec.keys[i].name) + "`", {}, std::nullopt};
      }
    }
  } else if (const auto* array = node.as_array()) {
    // Array form: gifs = ["x"] sets provider and leaves api_key at its default. Elements beyond
    // the last key are ignored.
    for (std::size_t i = 0; i < spec.keys.size() && !failure; ++i) {
      if (i < array->size()) {
        const toml::node& element = *array->get(i);
        if ((failure = spec.keys[i].read(record, element)) && !failure->span) {
          failure->span = span_of(element.source());
        }
      } else if (spec.keys[i].required) {
        // The length reported is the index of the first required key without an element: join =
        // [true] gives "invalid length 1, expected struct PasswordSection with 3 elements".
        failure = Failure{"invalid length " + std::to_string(i) + ", expected " + std::string(spec.description) +
                              " with " + std::to_string(spec.keys.size()) + " elements",
                          {}, std::nullopt};
      }
    }
  } else {
    failure = invalid_type(node, spec.description);
  }
  if (failure) {
    if (!failure->span) {
      // The caller's span wins when given; read_root uses it to pin document-level failures to a
      // fixed place.
      failure->span = own_span ? own_span : span_of(node.source());
    }
    return failure;
  }
  out = std::move(record);
  return std::nullopt;
}

// Nested sections pass no span, so a failure about the section as a whole points at the section's
// own node.
template <class R>
Outcome read_section(const toml::node& node, const Spec<R>& spec, R& out) {
  return read_record(node, spec, out, std::nullopt);
}

Outcome read_value(const toml::node& node, PasswordSection& out) {
  using R = PasswordSection;
  // The spec is a static local, built on the first call and reused. All three keys are required,
  // so a table that gives only enabled fails on salt_hex.
  static const Spec<R> spec{"struct PasswordSection",
                            {HARBEK_KEY(R, enabled, true), HARBEK_KEY(R, salt_hex, true),
                             HARBEK_KEY(R, verifier_hex, true)},
                            R{}};
  return read_section(node, spec, out);
}

Outcome read_value(const toml::node& node, EmailSection& out) {
  using R = EmailSection;
  // Every key is required here although email itself is optional in read_root: a file either
  // leaves the table out or gives all seven keys.
  static const Spec<R> spec{"struct EmailSection",
                            {HARBEK_KEY(R, enabled, true), HARBEK_KEY(R, mode, true), HARBEK_KEY(R, smtp_url, true),
                             HARBEK_KEY(R, from, true), HARBEK_KEY(R, verify_ttl_s, true),
                             HARBEK_KEY(R, recovery_ttl_s, true), HARBEK_KEY(R, link_base, true)},
                            R{}};
  return read_section(node, spec, out);
}

Outcome read_value(const toml::node& node, BadgesSection& out) {
  using R = BadgesSection;
  static const Spec<R> spec{"struct BadgesSection", {HARBEK_KEY(R, og_limit, false)}, R{}};
  return read_section(node, spec, out);
}

Outcome read_value(const toml::node& node, GifsSection& out) {
  using R = GifsSection;
  static const Spec<R> spec{"struct GifsSection", {HARBEK_KEY(R, provider, false), HARBEK_KEY(R, api_key, false)},
                            R{}};
  return read_section(node, spec, out);
}

Outcome read_value(const toml::node& node, RolesSection& out) {
  using R = RolesSection;
  static const Spec<R> spec{"struct RolesSection", {HARBEK_KEY(R, superadmin, false)}, R{}};
  return read_section(node, spec, out);
}

Outcome read_value(const toml::node& node, FriendsSection& out) {
  using R = FriendsSection;
  static const Spec<R> spec{"struct FriendsSection",
                            {HARBEK_KEY(R, enabled, false), HARBEK_KEY(R, dm_ttl_s, false),
                             HARBEK_KEY(R, note_max_bytes, false), HARBEK_KEY(R, request_ttl_days, false),
                             HARBEK_KEY(R, max_per_user, false)},
                            R{}};
  return read_section(node, spec, out);
}

Outcome read_value(const toml::node& node, RtcSection& out) {
  using R = RtcSection;
  // A present [rtc] without turn_ttl_s means a day; an absent table keeps the section default of 0.
  R key_absent;
  key_absent.turn_ttl_s = 86400;
  // The static spec copies key_absent on the first call only, so the value put in it must stay the
  // same from call to call.
  static const Spec<R> spec{"struct RtcSection",
                            {HARBEK_KEY(R, stun, false), HARBEK_KEY(R, turn, false),
                             HARBEK_KEY(R, turn_secret, false), HARBEK_KEY(R, turn_username, false),
                             HARBEK_KEY(R, turn_password, false), HARBEK_KEY(R, turn_ttl_s, false)},
                            key_absent};
  return read_section(node, spec, out);
}

Outcome read_value(const toml::node& node, AttachmentsSection& out) {
  using R = AttachmentsSection;
  static const Spec<R> spec{"struct AttachmentsSection",
                            {HARBEK_KEY(R, max_bytes, false), HARBEK_KEY(R, max_per_message, false),
                             HARBEK_KEY(R, max_total_bytes, false), HARBEK_KEY(R, orphan_ttl_s, false),
                             HARBEK_KEY(R, ttl_s, false)},
                            R{}};
  return read_section(node, spec, out);
}

Outcome read_value(const toml::node& node, LiveKitSection& out) {
  using R = LiveKitSection;
  static const Spec<R> spec{
      "struct LiveKitSection",
      {HARBEK_KEY(R, url, false), HARBEK_KEY(R, api_key, false), HARBEK_KEY(R, api_secret, false),
       HARBEK_KEY(R, token_ttl_s, false), HARBEK_KEY(R, managed, false), HARBEK_KEY(R, binary, false),
       HARBEK_KEY(R, http_port, false), HARBEK_KEY(R, udp_port, false), HARBEK_KEY(R, tcp_port, false),
       HARBEK_KEY(R, node_ip, false), HARBEK_KEY(R, public_url, false), HARBEK_KEY(R, screen_share, false),
       HARBEK_KEY(R, max_shares_per_channel, false), HARBEK_KEY(R, max_quality, false)},
      R{}};
  return read_section(node, spec, out);
}

Outcome read_value(const toml::node& node, HubSection& out) {
  using R = HubSection;
  static const Spec<R> spec{"struct HubSection",
                            {HARBEK_KEY(R, enabled, false), HARBEK_KEY(R, open_signup, false),
                             HARBEK_KEY(R, dm_requires_verified_email, false)},
                            R{}};
  return read_section(node, spec, out);
}

Outcome read_value(const toml::node& node, GlobalSection& out) {
  using R = GlobalSection;
  // Nothing is required, so an empty table reads as the struct's own defaults.
  static const Spec<R> spec{
      "struct GlobalSection",
      {HARBEK_KEY(R, hub_pub, false), HARBEK_KEY(R, hub_id, false), HARBEK_KEY(R, hub_url, false)},
      R{}};
  return read_section(node, spec, out);
}

Outcome read_value(const toml::node& node, AdminWebSection& out) {
  using R = AdminWebSection;
  static const Spec<R> spec{"struct AdminWebSection",
                            {HARBEK_KEY(R, enabled, false), HARBEK_KEY(R, bind, false), HARBEK_KEY(R, port, false),
                             HARBEK_KEY(R, tls_cert, false), HARBEK_KEY(R, tls_key, false),
                             HARBEK_KEY(R, client_dir, false), HARBEK_KEY(R, session_hours, false),
                             HARBEK_KEY(R, provision_cmd, false)},
                            R{}};
  return read_section(node, spec, out);
}

Outcome read_value(const toml::node& node, CloudflareSection& out) {
  using R = CloudflareSection;
  static const Spec<R> spec{"struct CloudflareSection",
                            {HARBEK_KEY(R, token_file, false), HARBEK_KEY(R, account_id, false),
                             HARBEK_KEY(R, zone_id, false), HARBEK_KEY(R, tunnel_id, false),
                             HARBEK_KEY(R, api_base, false)},
                            R{}};
  return read_section(node, spec, out);
}

// The list of top-level keys. The sections join and admin must be present, while the others keep
// the value a default Config gives them. An empty document fails on the first required key, with
// "missing field `name`".
Outcome read_root(const toml::table& root, Config& out) {
  using R = Config;
  static const Spec<R> spec{
      "struct Config",
      {HARBEK_KEY(R, name, true),
       HARBEK_KEY(R, bind, true),
       HARBEK_KEY(R, control_port, true),
       HARBEK_KEY(R, media_port, true),
       HARBEK_KEY(R, voice_port, true),
       HARBEK_KEY(R, client_dir, true),
       HARBEK_KEY(R, data_dir, true),
       HARBEK_KEY(R, motd, false),
       HARBEK_KEY(R, retention, true),
       HARBEK_KEY(R, retention_days, false),
       HARBEK_KEY(R, max_users, true),
       HARBEK_KEY(R, max_channels, true),
       HARBEK_KEY(R, auto_share_keys, true),
       HARBEK_KEY(R, tls_cert, false),
       HARBEK_KEY(R, tls_key, false),
       HARBEK_KEY(R, insecure, false),
       HARBEK_KEY(R, server_salt_hex, false),
       HARBEK_KEY(R, join, true),
       HARBEK_KEY(R, admin, true),
       HARBEK_KEY(R, email, false),
       HARBEK_KEY(R, badges, false),
       HARBEK_KEY(R, gifs, false),
       HARBEK_KEY(R, roles, false),
       HARBEK_KEY(R, friends, false),
       HARBEK_KEY(R, rtc, false),
       HARBEK_KEY(R, attachments, false),
       HARBEK_KEY(R, livekit, false),
       HARBEK_KEY(R, hub, false),
       HARBEK_KEY(R, global, false),
       HARBEK_KEY(R, admin_web, false),
       HARBEK_KEY(R, cloudflare, false)},
      R{}};
  // The document root counts as line 1, column 1.
  return read_record(root, spec, out, Span{{1, 1}, {1, 1}});
}

#undef HARBEK_KEY

// Strict check that parse_config runs before anything else; the column arithmetic further down
// counts on well-formed sequences.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  while (i < text.size()) {
    const unsigned char c = byte(i);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      // Reached by a continuation byte without a lead, by 0xc0 and 0xc1, which could only start
      // overlong forms, and by 0xf5 and above, which lie past U+10FFFF.
      return false;
    }
    // The last byte of the sequence is at i + extra, so a character cut off by the end of the text
    // fails before it is read.
    if (i + extra >= text.size()) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char cc = byte(i + k);
      if ((cc & 0xc0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six bits: c3 a9 gives 3, then 3 * 64 + 0x29 = 0xe9.
      cp = cp << 6 | (cc & 0x3f);
    }
    // The lead byte alone does not rule out these: e0 80 80 decodes to 0, an overlong form, and ed
    // a0 80 to the surrogate 0xd800.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Lines as the report shows them: split on '\n', a trailing '\r' dropped.
std::string_view line_text(std::string_view text, std::uint32_t line) {
  std::size_t start = 0;
  for (std::uint32_t l = 1; l < line; ++l) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // A line number past the end of the text gives an empty line, which the report can still
      // print.
      return {};
    }
    start = nl + 1;
  }
  auto end = text.find('\n', start);
  std::string_view content = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (!content.empty() && content.back() == '\r') {
    content.remove_suffix(1);
  }
  return content;
}

// Counts the bytes that are not UTF-8 continuation bytes, which is the number of code points in
// valid text.
std::size_t count_chars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

// Byte offset of a 1-based character column within a line.
std::size_t byte_of_column(std::string_view line, std::uint32_t column) {
  // In "é = 1" column 3 is the equals sign at byte 3, because the first character takes two bytes.
  // A column past the end gives the line's length.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xc0) != 0x80) {
      if (++chars == column) {
        return i;
      }
    }
  }
  return line.size();
}

// Builds the text the user sees. With a span it quotes the source line and underlines the place;
// without one it names the key path, if there is any.
std::string report(const Failure& failure, std::string_view text) {
  std::string out;
  if (failure.span) {
    const Pos begin = failure.span->begin;
    const Pos end = failure.span->end;
    const std::string_view content = line_text(text, begin.line);
    const std::string line_number = std::to_string(begin.line);
    // One wider than the line number, so the bars of all three rows line up.
    const std::string gutter(line_number.size() + 1, ' ');
    const std::size_t line_chars = count_chars(content);
    // Characters from the start column to the line's end, the start included: 20 characters and
    // column 16 leave 5.
    const std::size_t remaining = line_chars >= begin.column ? line_chars - (begin.column - 1) : 0;
    // A span within one line gets its own width, one that runs on to later lines is marked to the
    // end of its first, and an empty one gets a single caret.
    std::size_t carets = end.line == begin.line && end.column > begin.column ? end.column - begin.column
                         : end.line > begin.line                              ? remaining
                                                                              : 1;
    // Keeps the carets within the line but always draws at least one, even when the position is
    // just past the last character.
    carets = std::max<std::size_t>(1, std::min(carets, std::max<std::size_t>(remaining, 1)));
    out += "TOML parse error at line " + line_number + ", column " + std::to_string(begin.column) + "\n";
    out += gutter + "|\n";
    out += line_number + " | " + std::string(content) + "\n";
    // The quoted row has one blank between bar and text, so begin.column blanks put the first
    // caret right under that column.
    out += gutter + "|" + std::string(begin.column, ' ') + std::string(carets, '^') + "\n";
    out += failure.message + "\n";
  } else {
    out += failure.message + "\n";
    if (!failure.path.empty()) {
      std::string joined;
      for (const auto& key : failure.path) {
        joined += (joined.empty() ? "" : ".") + key;
      }
      out += "in `" + joined + "`\n";
    }
  }
  return out;
}

// Just enough of TOML's key grammar to name a duplicate key: bare, "basic" and 'literal' segments joined by dots.
struct KeyText {
  // Unquoted and with escapes resolved, so "a" and a give the same segment.
  std::vector<std::string> segments;
  // Byte offset after the key and the blanks behind it, where a valid line has its "=" or "]";
  // callers compare it with the place they expect.
  std::size_t end = 0;
};

void skip_blanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
    ++i;
  }
}

// Encodes a code point in one to four bytes, the reverse of the decoding in valid_utf8: 0xe9 gives
// c3 a9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Parses a dotted key that starts at byte i, blanks allowed around the dots: a . "b c" gives the
// segments a and b c. Returns nothing when the text there is not a key, which syntax_failure uses
// to reject a wrong starting point.
std::optional<KeyText> parse_key(std::string_view s, std::size_t i) {
  KeyText key;
  while (true) {
    skip_blanks(s, i);
    if (i >= s.size()) {
      return std::nullopt;
    }
    std::string segment;
    if (s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) {
          const char e = s[i + 1];
          i += 2;
          switch (e) {
            case 'n': segment.push_back('\n'); break;
            case 't': segment.push_back('\t'); break;
            case 'r': segment.push_back('\r'); break;
            case 'b': segment.push_back('\b'); break;
            case 'f': segment.push_back('\f'); break;
            case 'u':
            case 'U': {
              const std::size_t digits = e == 'u' ? 4 : 8;
              std::uint32_t cp = 0;
              // from_chars stops at the first character that is not a hex digit, so comparing its
              // end pointer makes sure that all 4 or 8 were digits.
              if (i + digits > s.size() ||
                  std::from_chars(s.data() + i, s.data() + i + digits, cp, 16).ptr != s.data() + i + digits) {
                return std::nullopt;
              }
              append_utf8(segment, cp);
              i += digits;
              break;
            }
            // Covers the escaped quote and backslash, which stand for themselves.
            default: segment.push_back(e);
          }
        } else if (s[i] == '\n') {
          return std::nullopt;
        } else {
          segment.push_back(s[i++]);
        }
      }
      if (i >= s.size()) {
        return std::nullopt;
      }
      ++i;
    } else if (s[i] == '\'') {
      // Literal segments have no escapes, so the next single quote always closes them.
      const auto close = s.find('\'', i + 1);
      if (close == std::string_view::npos) {
        return std::nullopt;
      }
      segment = std::string(s.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      const std::size_t start = i;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '-')) {
        ++i;
      }
      // No key character here, as after a trailing dot or at an "=". Returning also keeps an empty
      // bare segment out of the result.
      if (i == start) {
        return std::nullopt;
      }
      segment = std::string(s.substr(start, i - start));
    }
    key.segments.push_back(std::move(segment));
    // Looks past the blanks for a dot without moving i, since blanks may stand before a dot as
    // well as at the key's end.
    std::size_t after = i;
    skip_blanks(s, after);
    if (after < s.size() && s[after] == '.') {
      i = after + 1;
      continue;
    }
    key.end = after;
    return key;
  }
}

// The path of the table header in force at byte `limit`, skipping strings, comments and multi-line values.
std::vector<std::string> table_at(std::string_view text, std::size_t limit) {
  // Stays empty until a header is met, which stands for the document root.
  std::vector<std::string> path;
  std::size_t i = 0;
  // Counts open arrays and inline tables. A "[" that begins a line inside a multi-line array is
  // then not mistaken for a table header.
  int depth = 0;
  bool line_start = true;
  while (i < limit) {
    const char c = text[i];
    if (c == '\n') {
      line_start = true;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      const auto nl = text.find('\n', i);
      // Stops on the line break itself, so the next round sets line_start again.
      i = nl == std::string_view::npos ? limit : nl;
    } else if (c == '"' || c == '\'') {
      line_start = false;
      const std::string triple(3, c);
      // Tested before the single-quote case, because a triple-quoted string may hold line breaks
      // and brackets that must not be read as structure.
      if (text.substr(i, 3) == triple) {
        const auto close = text.find(triple, i + 3);
        i = close == std::string_view::npos ? limit : close + 3;
      } else {
        ++i;
        while (i < limit && text[i] != c && text[i] != '\n') {
          // Only basic strings have escapes; stepping over the pair keeps an escaped quote from
          // ending the string early.
          i += (c == '"' && text[i] == '\\') ? 2 : 1;
        }
        ++i;
      }
    } else if (line_start && depth == 0 && c == '[') {
      line_start = false;
      const std::size_t open = text.substr(i, 2) == "[[" ? i + 2 : i + 1;
      // The text is cut at the limit so that the key parser cannot read beyond the point being
      // asked about.
      if (auto key = parse_key(text.substr(0, limit), open)) {
        path = std::move(key->segments);
        // The header's closing bracket is met next, with depth at 0, and the guard on the
        // decrement lets it pass without effect.
        i = key->end;
      } else {
        ++i;
      }
    } else {
      line_start = false;
      if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      ++i;
    }
  }
  return path;
}

// For key port and table segments a and b the result is "duplicate key `port` in table `a.b`".
std::string duplicate_message(const std::vector<std::string>& table, const std::string& key) {
  if (table.empty()) {
    return "duplicate key `" + key + "` in document root";
  }
  std::string joined;
  for (const auto& segment : table) {
    joined += (joined.empty() ? "" : ".") + segment;
  }
  return "duplicate key `" + key + "` in table `" + joined + "`";
}

// toml++ words a repeated key as a redefinition and points at the value; the report names the key and its table
// and points at the key.
Failure syntax_failure(const toml::parse_error& error, std::string_view text) {
  // The general answer, in toml++'s own words. Each early return below falls back to it, so a key
  // that cannot be located still gives a usable report.
  Failure failure{std::string(error.description()), {}, span_of(error.source())};
  if (failure.span) {
    // An empty span makes the report draw a single caret.
    failure.span->end = failure.span->begin;
  }
  const std::string_view description = error.description();
  // Recognised by toml++'s wording, here and in the two prefix checks below. Should a library
  // update reword them, the report falls back to the library's message.
  if (!failure.span || description.find("cannot redefine existing") == std::string_view::npos) {
    return failure;
  }
  const Pos at = failure.span->begin;
  // Byte offset at which the reported line begins; table_at later uses it as its limit.
  std::size_t line_offset = 0;
  for (std::uint32_t l = 1; l < at.line; ++l) {
    line_offset = text.find('\n', line_offset);
    if (line_offset == std::string_view::npos) {
      return failure;
    }
    ++line_offset;
  }
  const std::string_view line = line_text(text, at.line);
  if (description.starts_with("Error while parsing table header")) {
    std::size_t i = 0;
    skip_blanks(line, i);
    if (i >= line.size() || line[i] != '[') {
      return failure;
    }
    const std::size_t open = line.substr(i, 2) == "[[" ? i + 2 : i + 1;
    auto key = parse_key(line, open);
    if (!key) {
      return failure;
    }
    // The last segment is the repeated name and the rest its parent: a second [a.b] is reported as
    // key b in table a.
    std::string last = key->segments.back();
    key->segments.pop_back();
    failure.message = duplicate_message(key->segments, last);
    return failure;
  }
  if (!description.starts_with("Error while parsing key-value pair")) {
    return failure;
  }
  // Back from the value over "=" to the key's end, then find the key start that parses up to that "=".
  std::size_t j = byte_of_column(line, at.column);
  while (j > 0 && (line[j - 1] == ' ' || line[j - 1] == '\t')) {
    --j;
  }
  if (j == 0 || line[j - 1] != '=') {
    return failure;
  }
  const std::size_t equals = j - 1;
  int attempts = 0;
  // Tries possible key starts from the left. In "t = { a = 1, a = 2 }" the equals sign is at byte
  // 15; the tries at bytes 0 and 6 end at 2 and 8, and the one at 13 ends at 15 and matches. The
  // cap bounds the work on a very long line.
  for (std::size_t start = 0; start < equals && attempts < 256; ++start) {
    std::size_t before = start;
    while (before > 0 && (line[before - 1] == ' ' || line[before - 1] == '\t')) {
      --before;
    }
    // A key can begin only at the start of the line, after an opening brace or after a comma,
    // blanks aside.
    const bool boundary = before == 0 || line[before - 1] == '{' || line[before - 1] == ',';
    if (!boundary || line[start] == ' ' || line[start] == '\t') {
      continue;
    }
    ++attempts;
    auto key = parse_key(line, start);
    if (!key || key->end != equals) {
      continue;
    }
    // Scans only up to the start of this line, which gives the header that the line stands under.
    std::vector<std::string> table = table_at(text, line_offset);
    std::string last = key->segments.back();
    key->segments.pop_back();
    // A dotted key names its own parent tables: a.b = 1 under [t] is key b in table t.a.
    table.insert(table.end(), key->segments.begin(), key->segments.end());
    failure.message = duplicate_message(table, last);
    // Back from bytes to a 1-based character column, as the report expects.
    const auto column = static_cast<std::uint32_t>(count_chars(line.substr(0, start)) + 1);
    failure.span = Span{{at.line, column}, {at.line, column}};
    return failure;
  }
  return failure;
}

}  // namespace

// Checks the encoding, then the syntax, then the keys, and stops at the first failure. Limits
// beyond key types and integer ranges are not checked here.
Result<Config> parse_config(std::string_view text) {
  if (!valid_utf8(text)) {
    return fail("stream did not contain valid UTF-8");
  }
  toml::parse_result parsed = toml::parse(text);
  // Must come before parsed.table(), which is valid only when the parse succeeded.
  if (!parsed) {
    return fail(report(syntax_failure(parsed.error(), text), text));
  }
  Config config;
  if (auto failure = read_root(parsed.table(), config)) {
    return fail(report(*failure, text));
  }
  return config;
}

}  // namespace harbek::server
