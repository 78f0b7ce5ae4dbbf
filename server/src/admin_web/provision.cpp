/*
 * Checks what the operator typed, builds the JSON the provisioning command reads, and reads the
 * JSON it prints back. A creation request goes through `NewServer::parse`, which trims, validates
 * and fills in passwords, and then `payload`. The command's output goes through `parse_report`,
 * and the resulting object to `read_built` or `read_done`, both of which ask `report_failure`
 * first. The functions keep no state between calls, and bad input or a bad report comes back as a
 * text value for the panel to show.
 */
#include "admin_web/provision.h"

#include <array>
#include <limits>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "config/text.h"
#include "crypto.h"
#include "utf8.h"

namespace harbek::server::admin_web {
namespace {

using json = nlohmann::json;
using config_text::trim;

// Counted in code points, not bytes, after trimming.
constexpr std::size_t kMaxReportedText = 200;
constexpr std::array<std::string_view, 8> kReservedSubdomains = {"api",    "www",    "hub",     "admin",
                                                                   "static", "harbek", "connect", "downloads"};

// A C0 control, DEL or a C1 control (U+0080 to U+009F, written C2 80 to C2 9F) anywhere in well-formed UTF-8;
// with `quote`, a double quote too.
bool has_control(std::string_view text, bool quote = false) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f || (quote && b == '"')) {
      return true;
    }
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        return true;
      }
    }
  }
  return false;
}

bool has_quote_or_control(std::string_view text) { return has_control(text, true); }

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Keys of a json object come out in byte order, and compactly; a text that cannot be written gives "{}".
std::string compact(const json& object) {
  // `dump` throws when a string in the object is not valid UTF-8.
  try {
    return object.dump();
  } catch (const json::exception&) {
    return "{}";
  }
}

// One string member of a report, or none for another type or a missing key.
const std::string* string_member(const json& report, std::string_view key) {
  // The pointer returned below points into `report`, so it is good only while the report lives
  // unchanged.
  const auto found = report.find(key);
  if (found == report.end() || !found->is_string()) {
    return nullptr;
  }
  return found->get_ptr<const std::string*>();
}

// The whole text as one JSON object, or none.
std::optional<json> one_object(std::string_view text) {
  json parsed = json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return std::nullopt;
  }
  return parsed;
}

// A missing member or one of another type reads as empty text, not as an error; only an overlong
// text or one with a control character is refused.
Read<std::string> reported_text(const json& report, std::string_view key) {
  const std::string* value = string_member(report, key);
  const std::string trimmed(value != nullptr ? trim(*value) : std::string_view{});
  if (core::utf8::count_code_points(trimmed) > kMaxReportedText || has_control(trimmed)) {
    return tl::unexpected("the provision command reported an unusable " + std::string(key));
  }
  return trimmed;
}

}  // namespace

std::string_view action_text(LifecycleAction action) {
  return action == LifecycleAction::restart ? "restart" : "destroy";
}

Read<std::string> validate_subdomain(std::string_view text) {
  const std::string_view trimmed = trim(text);
  const std::size_t chars = core::utf8::count_code_points(trimmed);
  // This must come before `front()` below, which needs a text that is not empty.
  if (chars < 3 || chars > 32) {
    return tl::unexpected(std::string("a subdomain is 3 to 32 characters"));
  }
  constexpr std::string_view kEnds = "a subdomain starts and ends with a lowercase letter or a digit";
  if (!lower_or_digit(trimmed.front())) {
    return tl::unexpected(std::string(kEnds));
  }
  // Character by character: a character beyond ASCII fails as a whole, at its own place.
  std::size_t at = config_text::character_at(trimmed, 0).size();
  // The first character is already checked. For "a-b" the hyphen passes because it is not last,
  // and "b" ends the walk; "ab-" fails with the text about ends, and "a_b" with the one about
  // allowed characters.
  while (at < trimmed.size()) {
    const std::string_view character = config_text::character_at(trimmed, at);
    const bool last = at + character.size() == trimmed.size();
    const bool plain = character.size() == 1 && lower_or_digit(character.front());
    if (last && !plain) {
      return tl::unexpected(std::string(kEnds));
    }
    if (!last && !plain && character != "-") {
      return tl::unexpected(std::string("a subdomain is lowercase letters, digits and hyphens"));
    }
    at += character.size();
  }
  // An exact comparison is enough, since uppercase letters were refused above. Only the whole name
  // is reserved: "api" fails, "api2" passes.
  for (const std::string_view reserved : kReservedSubdomains) {
    if (trimmed == reserved) {
      return tl::unexpected(std::string(trimmed) + " is not available on this zone");
    }
  }
  return std::string(trimmed);
}

// Draws 32 random bytes at a time and keeps those that map evenly onto the alphabet. A draw may
// lose too many bytes to fill 24 characters, so the outer loop draws again until the password is
// full.
std::string generate_password() {
  std::string out;
  while (out.size() < kGeneratedPasswordChars) {
    for (const std::uint8_t byte : core::crypto::random_32()) {
      // 228 = 4 * 57: the bytes above it would favour the alphabet's first letters.
      if (byte >= 228) {
        continue;
      }
      // The alphabet has 57 characters, so byte 57 gives index 0 and byte 227, the highest kept,
      // gives index 56.
      out.push_back(kPasswordAlphabet[byte % kPasswordAlphabet.size()]);
      if (out.size() == kGeneratedPasswordChars) {
        break;
      }
    }
  }
  return out;
}

Read<std::string> password_field(std::string_view label, std::string_view given) {
  const std::string_view trimmed = trim(given);
  // Blank means "generate one", so this comes before the length check, which would otherwise
  // refuse it as too short.
  if (trimmed.empty()) {
    return generate_password();
  }
  // The limits apply to the trimmed text, which is also what is returned: spaces around a password
  // are dropped and do not help it reach 8 characters.
  const std::size_t chars = core::utf8::count_code_points(trimmed);
  const std::string name(label);
  if (chars < 8) {
    return tl::unexpected(name + " is at least 8 characters, or left blank to generate one");
  }
  if (chars > 128) {
    return tl::unexpected(name + " is at most 128 characters");
  }
  if (has_quote_or_control(trimmed)) {
    return tl::unexpected(name + " cannot contain a double quote or a control character");
  }
  return std::string(trimmed);
}

// The first problem found ends the parse, so the panel shows one error at a time. Each reader
// gives two layers: an error when the field cannot be read, and an empty optional when no value
// was given.
Read<NewServer> NewServer::parse(Body body) {
  NewServer out;
  auto name = json_str(body, "name");
  if (!name) {
    return tl::unexpected(std::move(name.error()));
  }
  if (!*name) {
    return tl::unexpected(std::string("a name is required"));
  }
  const std::string_view trimmed_name = trim(**name);
  const std::size_t name_chars = core::utf8::count_code_points(trimmed_name);
  if (name_chars < 1 || name_chars > 64) {
    return tl::unexpected(std::string("a name is 1 to 64 characters"));
  }
  if (has_quote_or_control(trimmed_name)) {
    return tl::unexpected(std::string("a name cannot contain a double quote or a control character"));
  }
  out.name = std::string(trimmed_name);

  auto subdomain = json_str(body, "subdomain");
  if (!subdomain) {
    return tl::unexpected(std::move(subdomain.error()));
  }
  if (!*subdomain) {
    return tl::unexpected(std::string("a subdomain is required"));
  }
  auto valid = validate_subdomain(**subdomain);
  if (!valid) {
    return tl::unexpected(std::move(valid.error()));
  }
  out.subdomain = std::move(*valid);

  // Both passwords follow one rule, written through the pointer in the tuple. A field that is
  // absent and one that is blank both end as a generated password; the label serves the error text
  // alone.
  for (const auto& [key, label, into] : {std::tuple{"join_password", "join password", &out.join_password},
                                         std::tuple{"admin_password", "admin password", &out.admin_password}}) {
    auto given = json_str(body, key);
    if (!given) {
      return tl::unexpected(std::move(given.error()));
    }
    if (!*given) {
      *into = generate_password();
      continue;
    }
    auto password = password_field(label, **given);
    if (!password) {
      return tl::unexpected(std::move(password.error()));
    }
    *into = std::move(*password);
  }

  auto is_public = json_bool(body, "public");
  if (!is_public) {
    return tl::unexpected(std::move(is_public.error()));
  }
  // A server is private unless the body says otherwise.
  out.is_public = is_public->value_or(false);
  return out;
}

std::string NewServer::payload() const {
  // `ctid` and `ip` go out as 0 and empty text; the real values come back in the report that
  // `read_built` reads. `is_public` is not sent.
  return compact(json{{"admin_password", admin_password},
                      {"ctid", 0},
                      {"ip", ""},
                      {"join_password", join_password},
                      {"name", name},
                      {"subdomain", subdomain}});
}

std::string ActionTarget::payload(LifecycleAction action) const {
  // A restart of container 7 is {"action":"restart","ctid":7}; a destroy also carries the address
  // and the subdomain.
  json object{{"action", action_text(action)}, {"ctid", ctid}};
  if (action == LifecycleAction::destroy) {
    object["ip"] = ip;
    object["subdomain"] = subdomain;
  }
  return compact(object);
}

Read<json> parse_report(std::string_view stdout_bytes) {
  const std::string decoded = core::utf8::lossy(stdout_bytes);
  const std::string_view text = trim(decoded);
  if (auto whole = one_object(text)) {
    return std::move(*whole);
  }
  std::string_view rest = text;
  // Walks the lines from the end. For the lines "starting", {"ok":true} and "bye", it skips "bye",
  // returns the object and does not look at "starting". An object spread over several lines counts
  // only when it is the whole output.
  while (!rest.empty()) {
    const std::size_t cut = rest.rfind('\n');
    std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    // `rest` shrinks with each pass, and becomes empty once no newline is left, which ends the
    // loop.
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(0, cut);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    line = trim(line);
    // Skips ordinary log lines without parsing them. A line that starts with a brace but does not
    // parse is passed over too.
    if (!line.starts_with('{')) {
      continue;
    }
    if (auto object = one_object(line)) {
      return std::move(*object);
    }
  }
  return tl::unexpected(std::string(kNoReport));
}

std::optional<std::string> report_failure(const json& report) {
  // Only the boolean true is a success; a missing `ok`, the number 1 or the string "true" is a
  // failure. `error` is preferred to `detail`, and fixed text stands in when neither is a string.
  const auto ok = report.find("ok");
  if (ok != report.end() && ok->is_boolean() && ok->get<bool>()) {
    return std::nullopt;
  }
  if (const std::string* error = string_member(report, "error")) {
    return *error;
  }
  if (const std::string* detail = string_member(report, "detail")) {
    return *detail;
  }
  return std::string("the provision command reported a failure");
}

Read<Built> read_built(const json& report) {
  if (auto failure = report_failure(report)) {
    return tl::unexpected(std::move(*failure));
  }
  Built built;
  // The parser stores whole numbers from zero up as unsigned, so -5, 7.0 and "7" are refused here.
  // The value is compared as 64 bits before it is narrowed: 4294967296 is refused, where a plain
  // cast would make it 0.
  const auto ctid = report.find("ctid");
  if (ctid == report.end() || !ctid->is_number_unsigned() || ctid->get<std::uint64_t>() == 0 ||
      ctid->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return tl::unexpected(std::string("the provision command did not report a container id"));
  }
  built.ctid = static_cast<std::uint32_t>(ctid->get<std::uint64_t>());

  const std::string* ip = string_member(report, "ip");
  const std::string_view ip_text = ip != nullptr ? trim(*ip) : std::string_view{};
  // A missing address, one of another type and a blank one are the same error.
  if (ip_text.empty()) {
    return tl::unexpected(std::string("the provision command did not report an address"));
  }
  boost::system::error_code ec;
  // A zone suffix is not part of an address the panel can reach or show.
  const auto address = boost::asio::ip::make_address(std::string(ip_text), ec);
  if (ec || ip_text.find('%') != std::string_view::npos) {
    return tl::unexpected(std::string("the provision command reported an address that is not one"));
  }
  // The parsed address is written out again, so different spellings are stored alike:
  // 2001:DB8:0:0:0:0:0:1 becomes 2001:db8::1.
  built.ip = address.to_string();

  const auto port = report.find("control_port");
  // An absent or null port keeps the default of 8443. A port that is given must be 1 to 65535; a
  // bad one is an error and does not fall back to the default.
  if (port != report.end() && !port->is_null()) {
    if (!port->is_number_unsigned() || port->get<std::uint64_t>() == 0 || port->get<std::uint64_t>() > 65535) {
      return tl::unexpected(std::string("the provision command reported a port that is not one"));
    }
    built.control_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  }

  // The fingerprint and the id may both be empty in a successful result, since `reported_text`
  // accepts a missing member.
  auto fingerprint = reported_text(report, "fingerprint");
  if (!fingerprint) {
    return tl::unexpected(std::move(fingerprint.error()));
  }
  built.fingerprint = std::move(*fingerprint);
  auto server_id = reported_text(report, "server_id");
  if (!server_id) {
    return tl::unexpected(std::move(server_id.error()));
  }
  built.server_id = std::move(*server_id);
  return built;
}

std::optional<std::string> read_done(const json& report, std::uint32_t ctid) {
  if (auto failure = report_failure(report)) {
    return failure;
  }
  // The container id is compared only when the report gives it as an unsigned number; a success
  // without one is accepted.
  const auto reported = report.find("ctid");
  if (reported != report.end() && reported->is_number_unsigned() && reported->get<std::uint64_t>() != ctid) {
    return "the provision command answered about container " + std::to_string(reported->get<std::uint64_t>()) +
           ", not " + std::to_string(ctid);
  }
  return std::nullopt;
}

}  // namespace harbek::server::admin_web
