/*
 * Runs a table of named checks, one at a time, against a server that is already listening, and
 * holds the helpers the checks share. run_checks builds a single Run from the inputs and awaits
 * the table's entries on it, so what one check leaves in that object is there for the later ones,
 * and the table's order matters. The helpers open test clients, make HTTPS requests and wait for
 * frames. They report trouble as a Result instead of throwing it: a failed wait or request is
 * passed up, and an answer that is missing or wrong becomes a fail with a readable text.
 */
#include "selftest/checks.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "cbor.h"
#include "selftest/checks_run.h"

namespace harbek::server::selftest {

namespace asio = boost::asio;

Check Check::pass(std::string_view name, std::string_view detail) {
  return Check{std::string(name), std::string(detail)};
}

// Opcode 200 with value 7 gives the six bytes A2 00 18 C8 01 07: a map of two, key 0 with the
// opcode, key 1 with the value. The count given to map must match the pairs written after it.
std::vector<std::uint8_t> unknown_opcode_frame(std::uint64_t opcode, std::uint64_t value) {
  std::vector<std::uint8_t> out;
  core::cbor::Writer writer(out);
  writer.map(2);
  writer.uint(0);
  writer.uint(opcode);
  writer.uint(1);
  writer.uint(value);
  return out;
}

namespace checks {

asio::awaitable<Result<core::Frame>> expect_frame(TestClient& client, Duration limit, FramePredicate matches,
                                                  std::string missing) {
  // Two layers come back: the Result says whether the wait itself worked, the optional inside it
  // whether a matching frame came within the limit. Only the second case uses the caller's text.
  auto found = co_await client.wait_for(limit, std::move(matches));
  HARBEK_CO_CHECK(found);
  if (!*found) {
    co_return fail(std::move(missing));
  }
  co_return std::move(**found);
}

asio::awaitable<Result<void>> expect_error(TestClient& client, std::uint64_t code, std::string message) {
  // Waits for the refusal with exactly this code; the message is reported when none arrives in
  // time.
  auto refused = co_await client.wait_for_error(kRefusalWait, code);
  HARBEK_CO_CHECK(refused);
  if (!*refused) {
    co_return fail(std::move(message));
  }
  co_return Result<void>{};
}

std::string shown(const std::optional<core::Frame>& frame) { return frame ? frame->debug() : "absent"; }

Result<nlohmann::json> json_body(const std::string& body, std::string_view context) {
  // The last argument turns parse exceptions off, so malformed text comes back as a discarded
  // value and must be tested before use.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    return tl::unexpected(Error("the body is not valid JSON").context(std::string(context)));
  }
  return parsed;
}

// Strict on type as well as value: the library's == finds 0 equal to 0.0, so the kind test is what
// keeps a float from passing for an expected integer. A missing member or a non-object is a plain
// false.
bool member_is(const nlohmann::json& object, std::string_view key, const nlohmann::json& expected) {
  if (!object.is_object()) {
    return false;
  }
  const auto found = object.find(key);
  if (found == object.end()) {
    return false;
  }
  // A parsed 0 is unsigned, a literal 0 signed: both are integers.
  const bool same_kind = expected.is_number_integer() ? found->is_number_integer() : found->type() == expected.type();
  return same_kind && *found == expected;
}

// For messages only. A string keeps its JSON quotes, and a missing member reads the same as a null
// one.
std::string member_text(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? "null" : found->dump();
}

// Needs at least four bytes, since first(4) has that as its precondition; the result is eight hex
// digits.
std::string hex_prefix(std::span<const std::uint8_t> bytes) { return core::crypto::to_hex(bytes.first(4)); }

asio::awaitable<Result<HttpsAnswer>> Run::get(std::string path) {
  return https_get(in.control, in.cert_pem, std::move(path));
}

asio::awaitable<Result<JsonAnswer>> Run::get_json(std::string path, std::string after) {
  // The path is copied into the request because the failure texts below still need it.
  auto answer = co_await get(path);
  HARBEK_CO_CHECK(answer);
  if (answer->status != 200) {
    co_return fail("GET " + path + " answered " + std::to_string(answer->status) + after);
  }
  auto body = HARBEK_CO_TRY(json_body(answer->body, "GET " + path + " is not JSON"));
  co_return JsonAnswer{std::move(answer->body), std::move(body)};
}

asio::awaitable<Result<HttpsAnswer>> Run::post(std::string path, std::string body) {
  return https_post(in.control, in.cert_pem, std::move(path), std::move(body));
}

asio::awaitable<Result<TestClient>> Run::connect(bool with_media) {
  auto client = co_await TestClient::connect_tls(in.control, in.cert_pem, "localhost");
  HARBEK_CO_CHECK(client);
  // Without media the client's media address stays as connect_tls left it.
  if (with_media) {
    client->media_addr = in.media;
  }
  co_return std::move(*client);
}

asio::awaitable<Result<TestClient>> Run::member(std::string name, bool with_media) {
  auto client = co_await connect(with_media);
  HARBEK_CO_CHECK(client);
  // Named: g++ 12 destroys a temporary inside a co_await expression twice.
  std::optional<std::string> password(kJoinPassword);
  auto joined = co_await client->join(std::move(name), std::move(password));
  HARBEK_CO_CHECK(joined);
  co_return std::move(*client);
}

// Handshakes but never sends the join password, so the invite proof is the only credential
// offered. The check passes when the server answers that proof with the given error code.
asio::awaitable<Result<void>> Run::dead_token_refused(std::string client_name, core::Bytes32 token, std::uint64_t code,
                                                      std::string message) {
  auto client = co_await connect(false);
  HARBEK_CO_CHECK(client);
  auto welcome = co_await client->handshake(std::move(client_name));
  HARBEK_CO_CHECK(welcome);
  auto sent = co_await client->send_invite_proof(token);
  HARBEK_CO_CHECK(sent);
  co_return co_await expect_error(*client, code, std::move(message));
}

namespace {

struct NamedCheck {
  std::string_view name;
  Detail (Run::*body)();
};

// The count must equal the number of rows. Extra rows do not compile, but a count that is too
// large leaves an entry with a null body that run_checks would still call.
constexpr std::array<NamedCheck, 28> kChecks = {{
    {"tls handshake", &Run::tls_handshake},
    {"GET /health", &Run::health},
    {"GET /api/info", &Run::info},
    {"GET /join", &Run::join_page},
    {"HELLO / WELCOME", &Run::hello_welcome},
    {"join password rejected", &Run::join_password_rejected},
    {"join password accepted", &Run::join_password_accepted},
    {"identity fingerprint agrees on both paths", &Run::fingerprints_agree},
    {"identity proof required", &Run::identity_proof_required},
    {"identity proof accepted", &Run::identity_proof_accepted},
    {"rotation proof verified and served", &Run::rotation_proof},
    {"admin password challenge", &Run::admin_challenge},
    {"message relay and history", &Run::message_relay},
    {"role enforcement", &Run::role_enforcement},
    {"channel create and user move", &Run::channel_create_and_move},
    {"udp media relay", &Run::udp_media},
    {"websocket media relay", &Run::websocket_media},
    {"media replay window", &Run::replay_window},
    {"unknown opcode ignored", &Run::unknown_opcode},
    {"GET /api/info publishes the account features", &Run::account_features},
    {"profile rules and presence", &Run::profile_rules},
    {"encrypted avatars and the wrap relay", &Run::encrypted_avatars},
    {"identity backup", &Run::identity_backup},
    {"email verification end to end", &Run::email_verification},
    {"recovery request is indistinguishable", &Run::recovery_request},
    {"invites: create, list and revoke", &Run::invites_listed},
    {"invites: join with a token and every dead token refused", &Run::invite_tokens},
    {"invites: the row holds a hash and the audit rows name the invite", &Run::invite_storage},
}};

}  // namespace
}  // namespace checks

asio::awaitable<Result<std::vector<Check>>> run_checks(CheckInputs inputs) {
  // Lives in this coroutine's frame, so the state the checks share lasts until the whole run ends.
  checks::Run run(std::move(inputs));
  std::vector<Check> passed;
  for (const auto& check : checks::kChecks) {
    auto detail = co_await (run.*check.body)();
    HARBEK_CO_CHECK(detail);
    passed.push_back(Check::pass(check.name, *detail));
  }
  co_return passed;
}

}  // namespace harbek::server::selftest
