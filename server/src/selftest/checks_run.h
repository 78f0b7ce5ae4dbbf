#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "crypto.h"
#include "error.h"
#include "frame/frame.h"
#include "selftest/checks.h"
#include "selftest/https.h"
#include "selftest/test_client.h"
#include "store/database.h"
#include "store/invites.h"
#include "store/rows.h"

// The state one run of the checks carries from check to check, and what the checks share. Each check
// gives its detail text or the failure that ends the run.
namespace harbek::server::selftest::checks {

using Detail = boost::asio::awaitable<Result<std::string>>;

struct JsonAnswer {
  std::string text;
  nlohmann::json body;
};

// The only limit a refusal is awaited with.
inline constexpr std::chrono::seconds kRefusalWait{5};

class Run {
 public:
  explicit Run(CheckInputs inputs) : in(std::move(inputs)) {}

  // Transport, handshake and proofs.
  Detail tls_handshake();
  Detail health();
  Detail info();
  Detail join_page();
  Detail hello_welcome();
  Detail join_password_rejected();
  Detail join_password_accepted();
  Detail fingerprints_agree();
  Detail identity_proof_required();
  Detail identity_proof_accepted();
  Detail rotation_proof();
  Detail admin_challenge();
  // Messages, roles, channels and media.
  Detail message_relay();
  Detail role_enforcement();
  Detail channel_create_and_move();
  Detail udp_media();
  Detail websocket_media();
  Detail replay_window();
  Detail unknown_opcode();
  // Accounts and mail.
  Detail account_features();
  Detail profile_rules();
  Detail encrypted_avatars();
  Detail identity_backup();
  Detail email_verification();
  Detail recovery_request();
  // Invites.
  Detail invites_listed();
  Detail invite_tokens();
  Detail invite_storage();

  CheckInputs in;

 private:
  boost::asio::awaitable<Result<HttpsAnswer>> get(std::string path);
  // A GET answered 200 with JSON: another status fails with "GET {path} answered {status}{after}", a body that
  // is not JSON with the context "GET {path} is not JSON".
  boost::asio::awaitable<Result<JsonAnswer>> get_json(std::string path, std::string after);
  boost::asio::awaitable<Result<HttpsAnswer>> post(std::string path, std::string body);
  // A client connected over pinned TLS; `with_media` points its UDP media at the server's media address.
  boost::asio::awaitable<Result<TestClient>> connect(bool with_media);
  // A fresh client that joined with the configured join password.
  boost::asio::awaitable<Result<TestClient>> member(std::string name, bool with_media);
  // A fresh client whose HELLO and invite proof named `token`, refused with `code`, or `message`.
  boost::asio::awaitable<Result<void>> dead_token_refused(std::string client_name, core::Bytes32 token,
                                                          std::uint64_t code, std::string message);

  std::optional<TestClient> alice_;
  std::optional<TestClient> attacker_;
  std::optional<TestClient> alice_again_;
  std::optional<TestClient> bob_;
  std::optional<TestClient> carol_;
  std::optional<TestClient> invite_bob_;
  std::optional<TestClient> by_password_;

  std::string identity_fingerprint_;
  Welcome welcome_;
  AuthOk alice_auth_;
  core::crypto::PublicKey alice_key_{};
  core::crypto::Seed alice_seed_{};
  UserRecord alice_row_;
  std::uint64_t text_channel_ = 0;
  AuthOk bob_auth_;
  std::uint64_t voice_channel_ = 0;
  core::crypto::Key32 voice_key_{};
  std::vector<std::uint8_t> d1_;
  AuthOk carol_auth_;
  std::uint64_t first_invite_ = 0;
  core::Bytes32 first_token_{};
  InviteRow first_row_;
  AuthOk invite_bob_auth_;
  std::uint64_t second_invite_ = 0;
  core::Bytes32 second_token_{};
};

// The oldest frame that `matches` within `limit`; none fails with `missing`.
boost::asio::awaitable<Result<core::Frame>> expect_frame(TestClient& client, Duration limit, FramePredicate matches,
                                                         std::string missing);

// Waits the refusal limit for ERROR `code`; fails with `message` when it does not come.
boost::asio::awaitable<Result<void>> expect_error(TestClient& client, std::uint64_t code, std::string message);

// A frame as failure texts show it; an absent one as "absent".
std::string shown(const std::optional<core::Frame>& frame);

template <class T>
FramePredicate kind_is() {
  return [](const core::Frame& f) { return f.is<T>(); };
}

// The body as JSON; the parse error under `context` when it is not.
Result<nlohmann::json> json_body(const std::string& body, std::string_view context);
// Whether `object` holds `key` with the value `expected`, of the same kind: a float never equals an integer, and
// an integer of either sign does.
bool member_is(const nlohmann::json& object, std::string_view key, const nlohmann::json& expected);
// A JSON member rendered as JSON, "null" when absent.
std::string member_text(const nlohmann::json& object, std::string_view key);

// The lower-case hex of the first four bytes.
std::string hex_prefix(std::span<const std::uint8_t> bytes);

}  // namespace harbek::server::selftest::checks
