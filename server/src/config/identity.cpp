/*
 * Loads, checks and creates the JSON file that holds the server's key pair. load takes the text
 * through a UTF-8 check, parse_identity_file and identity_from_file, which rebuilds the identity
 * from the stored seed and accepts it only if the stored server id matches. load_or_create goes
 * the same way when something is at the path; otherwise it makes a new seed and writes it with an
 * exclusive create, so of two runs racing on one path the loser adopts the winner's file. Failures
 * travel up as Result values that gain context on the way.
 */
#include "config/identity.h"

#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "crypto.h"
#include "utf8.h"
#include "config/files.h"
#include "config/text.h"

namespace harbek::server {

namespace fs = std::filesystem;
namespace crypto = core::crypto;

namespace {

using Json = nlohmann::json;

// Type names for the "invalid type" messages. The parser stores a number with a minus sign as
// number_integer and other whole numbers as number_unsigned, so -5 reads "an integer" and 5 "an
// unsigned integer".
std::string describe(Json::value_t type) {
  switch (type) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::number_integer: return "an integer";
    case Json::value_t::number_unsigned: return "an unsigned integer";
    case Json::value_t::number_float: return "a floating point number";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

// A reading pass that sees each key of the top-level object once: nlohmann keeps the last of repeated keys,
// while a repeated key must fail the read.
class KeyCheck : public nlohmann::json_sax<Json> {
 public:
  // Empty as long as the pass succeeds. A callback that sets it also returns false, which stops
  // the parse, so the first failure is the one kept.
  std::string failure;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Arrays count towards the depth as well, so an object inside a top-level array starts at 2
    // and its keys are not taken for top-level ones.
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    // The second "name" in {"name":"a","name":"b"} fails the insert. Keys at depth 2 or more are
    // never recorded, so nested objects may repeat theirs.
    if (depth_ == 1 && !seen_.insert(k).second) {
      failure = "duplicate field `" + config_text::printable(k) + "`";
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failure = config_text::printable(e.what());  // it quotes what it last read
    return false;
  }

 private:
  int depth_ = 0;
  std::set<std::string> seen_;
};

}  // namespace

Result<IdentityFile> parse_identity_file(std::string_view text) {
  KeyCheck check;
  // This pass has to come before Json::parse, which throws on malformed text; here the same error
  // arrives as a failure string. The returned bool adds nothing to check.failure.
  Json::sax_parse(text, &check);
  if (!check.failure.empty()) {
    return fail(check.failure);
  }
  const Json doc = Json::parse(text);
  if (!doc.is_object()) {
    return fail("invalid type: " + describe(doc.type()) + ", expected struct IdentityFile");
  }
  IdentityFile file;
  // An absent optional key leaves out untouched, so a file without a name yields an empty one.
  // Keys not looked up here are ignored.
  auto string_field = [&](const char* key, std::string& out, bool required) -> Result<void> {
    const auto it = doc.find(key);
    if (it == doc.end()) {
      return required ? fail(std::string("missing field `") + key + "`") : Result<void>{};
    }
    if (!it->is_string()) {
      return fail("invalid type: " + describe(it->type()) + ", expected a string");
    }
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, out, required] : {std::tuple{"server_id_hex", &file.server_id_hex, true},
                                    std::tuple{"ed25519_seed_hex", &file.ed25519_seed_hex, true},
                                    std::tuple{"name", &file.name, false}}) {
    if (auto r = string_field(key, *out, required); !r) {
      return tl::unexpected(r.error());
    }
  }
  if (const auto it = doc.find("created_at_ms"); it != doc.end()) {
    // -1 is stored as a signed integer and 1.0 as a float, so both fail here instead of being
    // converted.
    if (!it->is_number_unsigned()) {
      return fail("invalid type: " + describe(it->type()) + ", expected u64");
    }
    file.created_at_ms = it->get<std::uint64_t>();
  }
  return file;
}

namespace {

std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into an enormous
  // time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The identity is derived from the seed alone; the stored server id serves only as a cross-check
// that the two fields belong together.
Result<ServerIdentity> identity_from_file(const IdentityFile& file) {
  auto seed = decode_hex(file.ed25519_seed_hex);
  if (!seed) {
    return tl::unexpected(std::move(seed.error()).context("ed25519_seed_hex is not hex"));
  }
  // Must precede the copy, which would run past seed32 with a longer seed and leave bytes unset
  // with a shorter one.
  if (seed->size() != 32) {
    return fail("ed25519 seed must be 32 bytes, got " + std::to_string(seed->size()));
  }
  std::array<std::uint8_t, 32> seed32;
  std::copy(seed->begin(), seed->end(), seed32.begin());
  const ServerIdentity identity = ServerIdentity::from_seed(seed32);
  auto id = HARBEK_TRY(decode_hex(file.server_id_hex), "server_id_hex is not hex");
  // The four-iterator form also compares lengths, so a truncated id is a mismatch. Decoded bytes
  // are compared, so the case of the hex digits does not matter.
  if (!std::equal(id.begin(), id.end(), identity.server_id.begin(), identity.server_id.end())) {
    return fail("server_id does not match the private key in the same file");
  }
  return identity;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) {
    return fail("Odd number of digits");
  }
  // All characters are checked before any is decoded, so the loop below never computes with -1.
  // For "0g" the reported position is 1, a zero-based byte offset.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit(text[i]) < 0) {
      const std::string shown = config_text::printable(config_text::character_at(text, i));
      return fail("Invalid character '" + shown + "' at position " + std::to_string(i));
    }
  }
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // "4f" becomes 4 * 16 + 15 = 79. Empty text skips both loops and gives an empty vector.
    out.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
  }
  return out;
}

// The one place that fills the derived fields; generate and identity_from_file both come through
// here, so they cannot drift from the seed.
ServerIdentity ServerIdentity::from_seed(const std::array<std::uint8_t, 32>& seed) {
  ServerIdentity id;
  id.seed = seed;
  id.server_id = crypto::ed25519_public(seed);
  id.fingerprint = crypto::fingerprint(id.server_id);
  id.x25519_public = crypto::ed25519_to_x25519_public(seed);
  return id;
}

ServerIdentity ServerIdentity::generate() { return from_seed(crypto::random_32()); }

std::string ServerIdentity::server_id_hex() const { return crypto::to_hex(server_id); }
std::string ServerIdentity::fingerprint_short() const { return crypto::format_fingerprint(fingerprint); }
std::string ServerIdentity::fingerprint_full() const { return crypto::format_fingerprint_full(fingerprint); }

std::string identity_file_text(const ServerIdentity& identity, std::string_view name, std::uint64_t created_at_ms) {
  // The ordered variant keeps insertion order, where plain json would sort the keys.
  nlohmann::ordered_json doc;
  doc["server_id_hex"] = identity.server_id_hex();
  doc["ed25519_seed_hex"] = crypto::to_hex(identity.seed);
  doc["name"] = std::string(name);
  doc["created_at_ms"] = created_at_ms;
  // With the default error handler, dump throws on a name that is not valid UTF-8. Replacing the
  // bad bytes also keeps the file readable by load, which rejects invalid UTF-8.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<ServerIdentity> ServerIdentity::load(const fs::path& path) {
  auto text = files::read_text(path);
  if (!text) {
    return tl::unexpected(text.error());
  }
  if (!core::utf8::valid(*text)) {
    return tl::unexpected(Error("stream did not contain valid UTF-8").context("reading " + files::display(path)));
  }
  auto file = HARBEK_TRY(parse_identity_file(*text), "parsing " + files::display(path));
  auto identity = identity_from_file(file);
  if (!identity) {
    return tl::unexpected(std::move(identity.error()).context("identity in " + files::display(path)));
  }
  return identity;
}

Result<ServerIdentity> ServerIdentity::load_or_create(const fs::path& path, std::string_view name) {
  std::error_code ec;
  // Looks at the path itself without following a symlink, so a dangling link goes to load and
  // fails there instead of being taken for a free path. A failed look does not give not_found
  // either, so it never leads to a new identity.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
    return load(path);
  }
  const ServerIdentity identity = generate();
  HARBEK_TRY(files::create_parent_dirs(path), "writing " + files::display(path));
  // The identity is returned only after this write succeeds, so the server never runs with a key
  // that was not stored.
  auto placed = files::create_exclusive(path, identity_file_text(identity, name, unix_now_ms()));
  if (!placed) {
    return tl::unexpected(placed.error());
  }
  if (*placed == files::Placed::target_exists) {
    // Another run created it since the look above; the file decides which identity the server has.
    return load(path);
  }
  return identity;
}

}  // namespace harbek::server
