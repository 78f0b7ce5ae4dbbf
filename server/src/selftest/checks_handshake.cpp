// Transport, the public HTTP routes, the handshake, the password proofs, identity claims and the channel-key
// rotation proof.

#include <nlohmann/json.hpp>

#include "limits/limits.h"
#include "selftest/checks_run.h"
#include "state/server_state.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::selftest::checks {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Must differ from kJoinPassword, which the accepted proof uses. If the two were equal,
// join_password_rejected() would wait for error code 4 and never see it.
constexpr std::string_view kWrongJoinPassword = "not-the-join-password";
constexpr std::string_view kWrongAdminPassword = "not-the-admin-password";

// Guards the typed reads in info(). A key that is absent or holds something other than a string
// gives false, so the get<std::string>() after it cannot throw. A body that is not a JSON object
// gives false too, because find() then returns end().
bool is_text(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string();
}

// Two layers can come back empty. The outer Result fails when the database job fails, while an
// empty optional means that no row has this key. Callers therefore test twice, first with
// HARBEK_CO_CHECK and then with !*row. The key is copied into the lambda, so the job does not
// depend on the caller's storage.
asio::awaitable<Result<std::optional<UserRecord>>> user_of_key(ServerState& server, core::crypto::PublicKey key) {
  co_return co_await server.db().run([key](Store& s) { return s.users().user_by_ed25519(key); });
}

}  // namespace

// Fills alice_, the connection that the later checks share. hello_welcome() and others dereference
// it without testing it, so this check has to run and succeed first.
Detail Run::tls_handshake() {
  auto client = co_await connect(true);
  HARBEK_CO_CHECK(client, "TLS connect");
  alice_.emplace(std::move(*client));
  co_return "connected with the pinned self-signed certificate";
}

Detail Run::health() {
  auto answer = co_await get_json("/health", "");
  HARBEK_CO_CHECK(answer);
  const nlohmann::json& body = answer->body;
  if (!member_is(body, "status", "ok") || !member_is(body, "proto", 1)) {
    co_return fail("GET /health has the wrong shape: " + answer->text);
  }
  // in.server_id_hex is the common reference. hello_welcome() compares the id in WELCOME with it
  // as well, which ties both answers to one id without comparing them with each other.
  if (!member_is(body, "server_id", in.server_id_hex)) {
    co_return fail("GET /health reports a different server id than the identity file");
  }
  co_return "status ok, proto 1, server_id " + in.server_id_hex + ", uptime_s " + member_text(body, "uptime_s");
}

// Besides checking the shape, this keeps identity_fingerprint_ for fingerprints_agree(), which
// compares it with the key presented in WELCOME. It is stored before the certificate tests, so a
// failure further down still leaves it set.
Detail Run::info() {
  auto answer = co_await get_json("/api/info", "");
  HARBEK_CO_CHECK(answer);
  const nlohmann::json& body = answer->body;
  if (!member_is(body, "join_password", true) || !member_is(body, "voice", true) ||
      !member_is(body, "auto_share_keys", true)) {
    co_return fail("GET /api/info has the wrong shape: " + answer->text);
  }
  if (!is_text(body, "identity_fingerprint")) {
    co_return fail("GET /api/info has no identity_fingerprint");
  }
  identity_fingerprint_ = body.at("identity_fingerprint").get<std::string>();
  if (!is_text(body, "certificate_fingerprint")) {
    co_return fail("a TLS server must publish certificate_fingerprint");
  }
  const auto certificate = body.at("certificate_fingerprint").get<std::string>();
  if (certificate == identity_fingerprint_) {
    co_return fail("GET /api/info published one fingerprint for two different things");
  }
  // A SHA-256 digest is 32 bytes, so plain hex has 64 characters. A form with a colon between the
  // bytes would have 95 and fail here.
  if (certificate.size() != 64) {
    co_return fail("certificate_fingerprint is not a plain SHA-256 hex digest");
  }
  // contains() matches the exact name at the top level, so the two longer names that end in the
  // same word do not trigger this.
  if (body.contains("fingerprint")) {
    co_return fail("the ambiguous `fingerprint` field is still published");
  }
  co_return "name " + member_text(body, "name") + ", identity_fingerprint " + identity_fingerprint_ +
      ", certificate_fingerprint present and different, join_password true, auto_share_keys true";
}

Detail Run::join_page() {
  auto answer = co_await get("/join");
  HARBEK_CO_CHECK(answer);
  const std::string& page = answer->body;
  const std::string short_fingerprint = in.server->identity().fingerprint_short();
  if (answer->status != 200 || page.find(short_fingerprint) == std::string::npos ||
      page.find(in.server_id_hex) == std::string::npos || page.find("https://") != std::string::npos) {
    co_return fail("GET /join did not render the landing page correctly");
  }
  co_return "landing page served without any third party request";
}

// Runs the first half of alice's login. The session stays unidentified until
// join_password_accepted() calls identify(), and the WELCOME kept here later supplies sign_pub to
// fingerprints_agree().
Detail Run::hello_welcome() {
  auto welcome = co_await alice_->handshake("selftest");
  HARBEK_CO_CHECK(welcome);
  welcome_ = *welcome;
  if (!welcome_.needs_join) {
    co_return fail("a server with a join password reported needs_join = false");
  }
  if (welcome_.proto != 1) {
    co_return fail("WELCOME carried proto " + std::to_string(welcome_.proto));
  }
  if (core::crypto::to_hex(welcome_.server_id) != in.server_id_hex) {
    co_return fail("WELCOME carried a different server id than /health");
  }
  if (welcome_.voice_port != in.media.port()) {
    co_return fail("WELCOME advertised voice_port " + std::to_string(welcome_.voice_port) +
                   " but the media socket is on " + std::to_string(in.media.port()));
  }
  co_return "proto " + std::to_string(welcome_.proto) + ", needs_join true, server_id " +
      hex_prefix(welcome_.server_id) + ", 16 byte salt, 32 byte nonce";
}

// Uses the same connection that join_password_accepted() continues on, so the server has to keep
// the session open after a refused proof and allow another try.
Detail Run::join_password_rejected() {
  auto sent = co_await alice_->send_join_proof(std::string(kWrongJoinPassword));
  HARBEK_CO_CHECK(sent);
  auto refused = co_await expect_error(*alice_, 4, "a wrong join password was not refused with auth_failed");
  HARBEK_CO_CHECK(refused);
  // Clears what the refused attempt left queued, so that it is not taken for the answer to the
  // next one.
  alice_->drain();
  co_return "wrong password answered with error code 4 (auth_failed)";
}

Detail Run::join_password_accepted() {
  // No separate answer is awaited for the right password. That it was accepted shows only when
  // identify() returns an auth result.
  auto sent = co_await alice_->send_join_proof(std::string(kJoinPassword));
  HARBEK_CO_CHECK(sent);
  auto auth = co_await alice_->identify("alice");
  HARBEK_CO_CHECK(auth);
  // Kept for later checks: rotation_proof() and message_relay() pick their text channel from this
  // list, and the user id is compared or addressed in many places.
  alice_auth_ = *auth;
  if (alice_auth_.channels.empty()) {
    co_return fail("AUTH_OK carried no channels");
  }
  // Role 4 is superadmin. Alice gets it without any admin proof because she is the first user, so
  // this check needs a database with no users in it.
  if (alice_auth_.role != 4) {
    co_return fail("the first user should own the server, got role " + std::to_string(alice_auth_.role));
  }
  co_return "user " + std::to_string(alice_auth_.user_id) + " role superadmin, " +
      std::to_string(alice_auth_.channels.size()) + " channels, 32 byte media token";
}

// Computes the fingerprint from the key bytes in WELCOME and formats it, so that it can be
// compared as text with the one from /api/info. It then records alice's public key, seed and user
// row. The identity checks use that row as their baseline, so it has to be read before they run.
Detail Run::fingerprints_agree() {
  const std::string presented = core::crypto::format_fingerprint(core::crypto::fingerprint(welcome_.sign_pub));
  if (presented != identity_fingerprint_) {
    co_return fail("WELCOME presents " + presented + " but /api/info publishes " + identity_fingerprint_);
  }
  alice_key_ = alice_->signing_public();
  // The seed lets identity_proof_accepted() prove the same Ed25519 key from a new connection, and
  // rotation_proof() sign as alice.
  alice_seed_ = alice_->seed;
  auto row = co_await user_of_key(*in.server, alice_key_);
  HARBEK_CO_CHECK(row);
  if (!*row) {
    co_return fail("alice has no user row");
  }
  alice_row_ = **row;
  co_return "WELCOME and GET /api/info both report " + presented;
}

// A second client names alice's public key as its own, first with no proof and then with a
// signature by its own key. Both must be refused, and the database is read afterwards to see that
// neither attempt left a trace. Needs alice_key_ and alice_row_ from fingerprints_agree().
Detail Run::identity_proof_required() {
  auto client = co_await connect(true);
  HARBEK_CO_CHECK(client);
  attacker_.emplace(std::move(*client));
  auto welcome = co_await attacker_->handshake("attacker");
  HARBEK_CO_CHECK(welcome);
  // The right join password is given on purpose. A wrong one is refused with code 4 as well, so it
  // would hide whether the identity proof was the reason.
  auto sent = co_await attacker_->send_join_proof(std::string(kJoinPassword));
  HARBEK_CO_CHECK(sent);

  // A fresh X25519 key makes a wrongly stored claim visible, because it differs from the one in
  // alice_row_.
  const core::crypto::Key32 secret = core::crypto::random_32();
  const core::crypto::PublicKey x25519 = core::crypto::x25519_public(secret);
  auto answer = co_await attacker_->claim_identity("alice", alice_key_, x25519, IdentProof::omit);
  HARBEK_CO_CHECK(answer);
  const auto* refusal = answer->get<core::Error>();
  if (refusal == nullptr) {
    co_return fail("the server accepted an unproven identity claim: " + answer->debug());
  }
  if (refusal->code != 4) {
    co_return fail("an unproven identity claim was refused with code " + std::to_string(refusal->code) +
                   ", expected 4");
  }
  // Code 4 also stands for a wrong password, so the text has to name the reason. A refusal without
  // any detail counts as empty text and fails.
  if (refusal->detail.value_or("").find("proof of possession") == std::string::npos) {
    co_return fail("the refusal does not say a proof of possession is required");
  }

  // The refusal alone says nothing about the state of the session. A request that needs a login
  // does: code 3 means that the client is still unauthenticated.
  const core::Frame roster(core::RosterReq{});
  auto asked = co_await attacker_->send(roster);
  HARBEK_CO_CHECK(asked);
  auto unauthenticated = co_await expect_error(*attacker_, 3, "an unproven claim left the session authenticated");
  HARBEK_CO_CHECK(unauthenticated);

  // This time a signature is present, but it does not belong to alice_key_. A server that only
  // looked for the presence of a proof would fail here.
  auto signed_answer = co_await attacker_->claim_identity("alice", alice_key_, x25519, IdentProof::sign);
  HARBEK_CO_CHECK(signed_answer);
  const auto* second = signed_answer->get<core::Error>();
  if (second == nullptr || second->code != 4) {
    co_return fail("a proof signed by another key was not refused: " + signed_answer->debug());
  }

  auto row = co_await user_of_key(*in.server, alice_key_);
  HARBEK_CO_CHECK(row);
  if (!*row) {
    co_return fail("alice's user row disappeared");
  }
  if ((*row)->id != alice_row_.id || (*row)->role != 4) {
    co_return fail("an unproven claim changed alice's user id or role");
  }
  if ((*row)->x25519 != alice_row_.x25519) {
    co_return fail("an unproven claim re-pointed alice's X25519 key");
  }
  // Only alice has identified so far, so the count must be 1. This check therefore has to run
  // before the ones that add bob, carol and the other members.
  auto users = co_await in.server->db().run([](Store& s) { return s.users().user_count(); });
  HARBEK_CO_CHECK(users);
  if (*users != 1) {
    co_return fail("an unproven claim created a user row (" + std::to_string(*users) + " users now)");
  }
  co_return "claiming Ed25519 key " + hex_prefix(alice_key_) +
      " without the private key is refused with code 4: no role, no re-pointed X25519 key, no new user";
}

// The counterpart to the refused claims: the same seed, and so the same Ed25519 key, with a new
// X25519 secret on a new connection. User id and role must stay, while the stored X25519 key must
// change.
Detail Run::identity_proof_accepted() {
  auto client = co_await connect(true);
  HARBEK_CO_CHECK(client);
  alice_again_.emplace(std::move(*client));
  alice_again_->seed = alice_seed_;
  alice_again_->x25519_secret = core::crypto::random_32();
  std::optional<std::string> password(kJoinPassword);
  auto auth = co_await alice_again_->join("alice", std::move(password));
  HARBEK_CO_CHECK(auth);
  if (auth->user_id != alice_auth_.user_id) {
    co_return fail("a proved reconnect got user id " + std::to_string(auth->user_id) + " instead of " +
                   std::to_string(alice_auth_.user_id));
  }
  if (auth->role != 4) {
    co_return fail("a proved reconnect lost the superadmin role");
  }
  auto row = co_await user_of_key(*in.server, alice_key_);
  HARBEK_CO_CHECK(row);
  if (!*row) {
    co_return fail("alice has no user row after the reload");
  }
  // The secret was drawn at random above, so the row can only match if this join stored the new
  // key.
  if ((*row)->x25519 != alice_again_->x25519_public()) {
    co_return fail("a proved reconnect did not update the X25519 key");
  }
  co_return "the same Ed25519 key with a proof reconnects as user " + std::to_string(auth->user_id) + " with role " +
      std::string(core::limits::role::name(auth->role));
}

// Takes one text channel through a first key at epoch 1, a refused step to epoch 2 and an accepted
// one. The refused step must leave the channel at epoch 1, or the signed rotation from 1 to 2
// would no longer fit.
Detail Run::rotation_proof() {
  // Zero stands for "none found" and is tested after the loop. The first channel of kind 0, a text
  // channel, is taken.
  text_channel_ = 0;
  for (const core::Channel& channel : alice_auth_.channels) {
    if (channel.kind == 0) {
      text_channel_ = channel.id;
      break;
    }
  }
  if (text_channel_ == 0) {
    co_return fail("no text channel in AUTH_OK");
  }
  const std::uint64_t c = text_channel_;
  const std::uint64_t alice = alice_auth_.user_id;

  // A first key replaces nothing, so old_epoch, new_key_hash and proof stay unset. The wrapped
  // bytes in this check are filler, a different value in each frame, and nothing here unwraps
  // them.
  core::ChanKey first;
  first.channel = c;
  first.epoch = 1;
  first.wrapped = {{alice, core::Bytes(80, 0x51)}};
  const core::Frame first_frame(std::move(first));
  auto sent = co_await alice_->send(first_frame);
  HARBEK_CO_CHECK(sent);
  auto acknowledged = co_await expect_frame(
      *alice_, 5s,
      [c](const core::Frame& f) {
        const auto* blob = f.get<core::KeyBlobMsg>();
        return blob != nullptr && blob->key.channel == c && blob->key.epoch == 1;
      },
      "the first key of the channel was not acknowledged");
  HARBEK_CO_CHECK(acknowledged);

  // Only its hash and a signature over it reach the server.
  core::crypto::Key32 next_key{};
  next_key.fill(0x5a);
  const core::Bytes32 next_hash = core::crypto::channel_key_hash(next_key);

  core::ChanKey bogus;
  bogus.channel = c;
  bogus.epoch = 2;
  bogus.wrapped = {{alice, core::Bytes(80, 0x53)}};
  bogus.old_epoch = 1;
  bogus.new_key_hash = next_hash;
  // A proof that is present but that nobody signed. Channel, epochs and hash are the same as in
  // the signed rotation below, so apart from the filler blob only the proof separates refusal from
  // acceptance.
  bogus.proof = core::Bytes64{};
  const core::Frame bogus_frame(std::move(bogus));
  sent = co_await alice_->send(bogus_frame);
  HARBEK_CO_CHECK(sent);
  auto refused = co_await expect_error(*alice_, 8, "a rotation with a bogus proof was not refused");
  HARBEK_CO_CHECK(refused);

  // The arguments have to agree with the frame built next: channel c, old_epoch 1, epoch 2 and the
  // key behind new_key_hash.
  const core::Bytes64 proof = core::crypto::sign_rotation_proof(alice_seed_, c, 1, 2, next_key);
  core::ChanKey rotation;
  rotation.channel = c;
  rotation.epoch = 2;
  rotation.wrapped = {{alice, core::Bytes(80, 0x54)}};
  rotation.old_epoch = 1;
  rotation.new_key_hash = next_hash;
  rotation.proof = proof;
  const core::Frame rotation_frame(std::move(rotation));
  sent = co_await alice_->send(rotation_frame);
  HARBEK_CO_CHECK(sent);
  // Epoch 2 is enough to recognise the answer, since the first key had epoch 1 and the bogus
  // rotation was refused. A timeout leaves the result empty and is reported below.
  auto accepted = co_await alice_->wait_for(5s, [](const core::Frame& f) {
    const auto* blob = f.get<core::KeyBlobMsg>();
    return blob != nullptr && blob->key.epoch == 2;
  });
  HARBEK_CO_CHECK(accepted);
  const auto* blob = *accepted ? (*accepted)->get<core::KeyBlobMsg>() : nullptr;
  if (blob == nullptr) {
    co_return fail("expected the accepted rotation, got " + shown(*accepted));
  }
  // An absent old_epoch is unequal to an optional holding 1, so a blob served without it fails
  // too.
  if (blob->key.old_epoch != std::optional<std::uint64_t>(1) || blob->key.new_key_hash != next_hash ||
      blob->key.proof != proof) {
    co_return fail("the rotation proof was not served with the wrapped blob");
  }
  co_return "a rotation with a bogus proof is refused, a signed rotation is stored and its proof is served with the "
            "wrapped blob";
}

// Both attempts use alice's connection, so a wrong admin password must not end the session. She
// already has role 4, so the AUTH_OK frame itself is the evidence and not a change of role.
Detail Run::admin_challenge() {
  auto sent = co_await alice_->send_admin_proof(std::string(kWrongAdminPassword));
  HARBEK_CO_CHECK(sent);
  auto refused = co_await expect_error(*alice_, 4, "a wrong admin password was not refused");
  HARBEK_CO_CHECK(refused);
  sent = co_await alice_->send_admin_proof(std::string(kAdminPassword));
  HARBEK_CO_CHECK(sent);
  // An error ends the wait too, so a refusal is reported at once and not after 10 seconds.
  auto answer =
      co_await alice_->wait_for(10s, [](const core::Frame& f) { return f.is<core::AuthOk>() || f.is<core::Error>(); });
  HARBEK_CO_CHECK(answer);
  if (!*answer || !(*answer)->is<core::AuthOk>()) {
    co_return fail("the admin password was refused: " + shown(*answer));
  }
  co_return "wrong proof refused with code 4, correct proof answered with AUTH_OK";
}

}  // namespace harbek::server::selftest::checks
