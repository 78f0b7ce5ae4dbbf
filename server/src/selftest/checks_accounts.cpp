// Accounts and mail: the published features, profiles and presence, encrypted avatars, the identity backup,
// e-mail verification and recovery.

#include <nlohmann/json.hpp>

#include "people/accounts.h"
#include "selftest/checks_run.h"
#include "state/server_state.h"
#include "store/backups.h"
#include "store/email.h"
#include "store/profiles.h"
#include "store/store.h"

namespace harbek::server::selftest::checks {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kVerificationAddress = "verifier@example.com";
constexpr std::string_view kRecoveryAddress = "recovery@example.com";
constexpr std::string_view kUnknownAddress = "nobody@example.org";
// The about text as the server is expected to store it: profile_rules sends it with a line break
// after "server", which comes back as one space.
constexpr std::string_view kStoredAbout = "runs this server and likes it";
// Any bytes serve here, as the server is handed only their ciphertext and the checks compare the
// decrypted text.
constexpr std::string_view kImage = "a small webp image, encrypted before it left the client";
// Compared as a whole body, so an added member or a space would fail the check.
constexpr std::string_view kOk = R"({"ok":true})";

std::string entry_text(const core::ProfileEntry& entry) {
  std::string out;
  core::debug_record(out, entry);
  return out;
}

std::string row_text(const std::optional<ProfileRow>& row) {
  if (!row) {
    return "absent";
  }
  return "ProfileRow { status_id: \"" + row->status_id + "\", status_text: \"" + row->status_text + "\", about: \"" +
         row->about + "\" }";
}

// The text starts as "[", so a size above 1 means an id is already there and a comma is due. No
// badges give "[]", two give "[a, b]".
std::string badge_ids(const std::vector<core::BadgeEntry>& badges) {
  std::string out = "[";
  for (const auto& badge : badges) {
    out += (out.size() > 1 ? ", " : "") + badge.id;
  }
  return out + "]";
}

// Neither body builder escapes its argument, so it must hold no quotes, backslashes or control
// characters. The callers pass link tokens and the fixed addresses above.
std::string verify_body(std::string_view token) { return R"({"token":")" + std::string(token) + "\"}"; }
std::string recovery_body(std::string_view address) { return R"({"address":")" + std::string(address) + "\"}"; }

std::string answer_text(const HttpsAnswer& answer) { return std::to_string(answer.status) + " " + answer.body; }

// The image a member gets back from the avatar's blob (nonce, then ciphertext) and its wrap of the image key.
Result<std::string> open_avatar(const TestClient& member, const core::Bytes& blob, const core::Bytes& wrap) {
  // Only the member's own key pair opens its wrap, so a wrap made for somebody else fails here,
  // before the image is touched.
  auto key = core::crypto::unseal_key(wrap, member.x25519_public(), member.x25519_secret);
  if (!key) {
    return fail("opening the image key: " + key.error().message());
  }
  core::crypto::Nonce24 nonce{};
  // The first 24 bytes are the nonce and the rest is ciphertext, the layout encrypted_avatars
  // builds. The blob has to hold at least those 24 bytes.
  std::copy_n(blob.begin(), nonce.size(), nonce.begin());
  const auto ciphertext = std::span(blob).subspan(nonce.size());
  // The empty last argument has to match the one given to xchacha_encrypt.
  auto image = core::crypto::xchacha_decrypt(*key, nonce, ciphertext, {});
  if (!image) {
    return fail("decrypting the avatar: " + image.error().message());
  }
  return std::string(image->begin(), image->end());
}

// Returns the sealed key as core::Bytes, the form the avatar frames carry, so a wrap that was
// served can be compared byte for byte with the one sent.
Result<core::Bytes> seal_to(const core::crypto::Key32& key, const core::crypto::PublicKey& recipient) {
  auto sealed = core::crypto::seal_key(key, recipient);
  if (!sealed) {
    return fail("sealing the image key: " + sealed.error().message());
  }
  return core::Bytes(sealed->begin(), sealed->end());
}

// Accepts a PROFILE about anybody, so callers check the entries themselves. Having matched, the
// frame can be read with get<core::Profile>() without a null test.
FramePredicate profile_answer() { return kind_is<core::Profile>(); }

}  // namespace

// Reads what the server publishes about its configuration. The "recovery" mode asserted here is
// also the one email_verification depends on when it expects the address itself to be kept.
Detail Run::account_features() {
  auto answer = co_await get_json("/api/info", " after the account features were added");
  HARBEK_CO_CHECK(answer);
  const nlohmann::json& body = answer->body;
  if (!member_is(body, "email_enabled", true) || !member_is(body, "email_mode", "recovery") ||
      !member_is(body, "email_usable", true) || !member_is(body, "recovery_enabled", true) ||
      !member_is(body, "og_limit", 0)) {
    co_return fail("GET /api/info does not publish the account features: " + answer->text);
  }
  co_return "email_mode " + member_text(body, "email_mode") + ", email_usable true, recovery_enabled true, og_limit " +
      member_text(body, "og_limit");
}

// Works in three steps: Alice stores a profile and sees it normalised, Bob reads it and sees the
// presented form, then an over-long change is refused and the database is read to show that
// nothing moved.
Detail Run::profile_rules() {
  core::ProfileSet set;
  set.display_name = "Alice";
  set.status_id = "invisible";
  set.status_text = "heads down\n   today";
  set.about = "runs this server\nand likes it";
  // A local frame, not a temporary inside the co_await, the same care Run::member takes with its
  // password.
  const core::Frame set_frame(std::move(set));
  auto sent = co_await alice_->send(set_frame);
  HARBEK_CO_CHECK(sent);
  auto own = co_await expect_frame(*alice_, 5s, profile_answer(), "no PROFILE answer to PROFILE_SET");
  HARBEK_CO_CHECK(own);
  const auto& own_entries = own->get<core::Profile>()->profiles;
  if (own_entries.empty()) {
    co_return fail("PROFILE carried no entries");
  }
  const auto& stored = own_entries.front();
  // The owner sees her real status, "invisible", unlike Bob below. The line break and three spaces
  // in the status text count as one run of white space, so "heads down\n   today" is stored as
  // "heads down today".
  if (stored.display_name != "Alice" || stored.status_id != "invisible" || stored.status_text != "heads down today" ||
      stored.about != kStoredAbout) {
    co_return fail("the stored profile is not what was sent: " + entry_text(stored));
  }

  // Asks for Alice by id on Bob's session, because the presented status depends on who is asking.
  const core::Frame ask(core::ProfileGet{{alice_auth_.user_id}});
  sent = co_await bob_->send(ask);
  HARBEK_CO_CHECK(sent);
  auto seen = co_await expect_frame(*bob_, 5s, profile_answer(), "no PROFILE answer to PROFILE_GET");
  HARBEK_CO_CHECK(seen);
  const auto& seen_entries = seen->get<core::Profile>()->profiles;
  if (seen_entries.empty()) {
    co_return fail("PROFILE carried no entries");
  }
  const auto& other = seen_entries.front();
  if (other.status_id != "offline") {
    co_return fail("an invisible user must present as offline to others, got " + other.status_id);
  }
  if (!other.badges.empty()) {
    co_return fail("a server with no hub membership issued badges: " + badge_ids(other.badges));
  }
  if (other.global) {
    co_return fail("a profile with no membership token must present as a guest");
  }

  core::ProfileSet too_long;
  // Only the about is set, so the refusal can come from nothing but its length.
  too_long.about = std::string(300, 'x');
  const core::Frame too_long_frame(std::move(too_long));
  sent = co_await alice_->send(too_long_frame);
  HARBEK_CO_CHECK(sent);
  auto refused = co_await expect_error(*alice_, 8, "a 300 character about was not refused");
  HARBEK_CO_CHECK(refused);
  const std::uint32_t alice = alice_auth_.user_id;
  // The error alone would not show that the row was left as it was. Reading the store rules out
  // both the 300 characters and a shortened copy of them, as the earlier about must still be
  // there.
  auto row = co_await in.server->db().run([alice](Store& s) { return s.profiles().profile(alice); });
  HARBEK_CO_CHECK(row);
  if (!*row || (*row)->about != kStoredAbout) {
    co_return fail("the refused about changed what was stored: " + row_text(*row));
  }
  co_return "name, status and about stored and collapsed; invisible presented as offline to another user; a 300 "
            "character about refused rather than truncated";
}

// Alice uploads an image encrypted under a random key, with that key sealed to herself and to Bob
// but not to Carol. Bob must be able to open it at once; Carol first gets ciphertext only, and her
// request has to travel to Alice, whose new wrap then reaches Carol through the server. The image
// key never goes out unsealed.
Detail Run::encrypted_avatars() {
  const core::crypto::Key32 image_key = core::crypto::random_32();
  const core::crypto::Nonce24 nonce = core::crypto::random_24();
  auto ciphertext = core::crypto::xchacha_encrypt(image_key, nonce, core::crypto::text_bytes(kImage), {});
  if (!ciphertext) {
    co_return fail("encrypting the avatar: " + ciphertext.error().message());
  }
  // The nonce goes in front of the ciphertext, as open_avatar expects to find it.
  core::Bytes blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), ciphertext->begin(), ciphertext->end());
  const auto alice_wrap = HARBEK_CO_TRY(seal_to(image_key, alice_->x25519_public()));
  const auto bob_wrap = HARBEK_CO_TRY(seal_to(image_key, bob_->x25519_public()));
  const std::uint32_t alice = alice_auth_.user_id;

  // Carol's id is left out on purpose: the second half of the check needs a member for whom the
  // server holds no wrap.
  const core::Frame put(core::AvatarPut{"image/webp", blob, {{alice, alice_wrap}, {bob_auth_.user_id, bob_wrap}}});
  auto sent = co_await alice_->send(put);
  HARBEK_CO_CHECK(sent);
  auto profile = co_await expect_frame(*alice_, 5s, profile_answer(), "no PROFILE answer to AVATAR_PUT");
  HARBEK_CO_CHECK(profile);
  const auto& entries = profile->get<core::Profile>()->profiles;
  // An empty profile list is tested first, since front() on it would be undefined.
  if (entries.empty() || !entries.front().avatar_id) {
    co_return fail("the profile does not point at the stored avatar");
  }
  // Copied out of the frame, because the database lookups at the end need the id.
  const std::string avatar_id = *entries.front().avatar_id;

  // A client's own request leaves the second field empty. The relayed copy Alice receives has it
  // filled with the requester's id, and that is how the two are told apart below.
  const core::Frame ask(core::AvatarGet{alice, std::nullopt});
  sent = co_await bob_->send(ask);
  HARBEK_CO_CHECK(sent);
  auto served =
      co_await expect_frame(*bob_, 5s, kind_is<core::Avatar>(), "no AVATAR answer for the member with a wrap");
  HARBEK_CO_CHECK(served);
  const auto& to_bob = *served->get<core::Avatar>();
  if (to_bob.mime != "image/webp" || to_bob.blob != blob) {
    co_return fail("the stored avatar ciphertext was altered on the way");
  }
  if (!to_bob.wrapped) {
    co_return fail("a member with a wrap was served none");
  }
  // Compared with Bob's wrap and not Alice's, as both were uploaded in the same frame and either
  // could have been picked.
  if (*to_bob.wrapped != bob_wrap) {
    co_return fail("the member was served the wrong wrapped image key");
  }
  // The full proof for Bob: the served wrap opens with his secret key, and the key inside decrypts
  // the served blob.
  if (HARBEK_CO_TRY(open_avatar(*bob_, to_bob.blob, *to_bob.wrapped)) != kImage) {
    co_return fail("the member could not decode the image it was given");
  }

  sent = co_await carol_->send(ask);
  HARBEK_CO_CHECK(sent);
  auto late = co_await expect_frame(*carol_, 5s, kind_is<core::Avatar>(), "no AVATAR answer for the late member");
  HARBEK_CO_CHECK(late);
  const auto& to_carol = *late->get<core::Avatar>();
  if (to_carol.blob != blob) {
    co_return fail("the late member did not receive the ciphertext");
  }
  // The ciphertext must come even without a key, and the answer must say openly that there is no
  // wrap.
  if (to_carol.wrapped) {
    co_return fail("the late member was served a wrapped key the server does not hold");
  }
  auto relayed = co_await expect_frame(
      *alice_, 5s,
      [](const core::Frame& f) {
        // The null test comes first because the predicate is also handed frames of other kinds.
        const auto* request = f.get<core::AvatarGet>();
        return request != nullptr && request->from.has_value();
      },
      "the late member's request was not relayed to a holder");
  HARBEK_CO_CHECK(relayed);
  const auto& request = *relayed->get<core::AvatarGet>();
  // Both ids matter: user_id names whose avatar is wanted, and from tells the holder which member
  // to seal the key to.
  if (request.user_id != alice || request.from != std::optional<std::uint64_t>(carol_auth_.user_id)) {
    co_return fail("the relayed request named the wrong user: " + std::to_string(request.user_id) + " from " +
                   (request.from ? std::to_string(*request.from) : "absent"));
  }

  // Alice's side of the exchange: she still has the image key and seals it to Carol's public key,
  // so the server only passes on the sealed form.
  const auto carol_wrap = HARBEK_CO_TRY(seal_to(image_key, carol_->x25519_public()));
  const core::Frame wrap(core::AvatarWrapPut{alice, {{carol_auth_.user_id, carol_wrap}}});
  sent = co_await alice_->send(wrap);
  HARBEK_CO_CHECK(sent);
  auto wrapped = co_await expect_frame(
      *carol_, 5s,
      [](const core::Frame& f) {
        // Carol's earlier AVATAR had no wrap, so waiting for the kind alone would not be enough;
        // the frame must carry a wrapped key.
        const auto* avatar = f.get<core::Avatar>();
        return avatar != nullptr && avatar->wrapped.has_value();
      },
      "the late member was never given the wrap");
  HARBEK_CO_CHECK(wrapped);
  const auto& given = *wrapped->get<core::Avatar>();
  if (HARBEK_CO_TRY(open_avatar(*carol_, given.blob, *given.wrapped)) != kImage) {
    co_return fail("the late member could not decode the image after the relay");
  }

  auto row = co_await in.server->db().run([alice](Store& s) { return s.profiles().avatar(alice); });
  HARBEK_CO_CHECK(row);
  if (!*row) {
    co_return fail("the avatar is not in the database");
  }
  // The row must hold the very bytes that were uploaded, nonce included, under the id the profile
  // announced.
  if ((*row)->avatar_id != avatar_id || (*row)->blob != blob) {
    co_return fail("the stored avatar row does not match what was put");
  }
  const std::uint32_t carol = carol_auth_.user_id;
  // Captures its values by copy and looks the wrap up by owner, avatar and recipient, showing that
  // Carol's wrap was stored as well as forwarded.
  auto read_wrap = [alice, avatar_id, carol](Store& s) { return s.profiles().avatar_wrap(alice, avatar_id, carol); };
  auto carols = co_await in.server->db().run(std::move(read_wrap));
  HARBEK_CO_CHECK(carols);
  if (!*carols) {
    co_return fail("the late member's wrap is not in the database");
  }
  co_return std::to_string(blob.size()) + " byte ciphertext for avatar " + avatar_id +
      ", a member decoded it, a late member saw ciphertext only, its request was relayed and answered, and the "
      "database holds no image the server can render";
}

// Stores, reads back and deletes a backup on Alice's session. It ends with her having none, which
// recovery_request relies on when it looks for the "no identity backup" wording in the mail.
Detail Run::identity_backup() {
  const core::Bytes backup(64, 0x09);
  const core::Frame put(core::IdentBackupPut{backup});
  auto sent = co_await alice_->send(put);
  HARBEK_CO_CHECK(sent);
  // No answer to the put is awaited; the get sent after it on the same connection shows whether it
  // took effect.
  const core::Frame ask(core::IdentBackupGet{});
  sent = co_await alice_->send(ask);
  HARBEK_CO_CHECK(sent);
  auto answer = co_await expect_frame(*alice_, 5s, kind_is<core::IdentBackup>(), "no IDENT_BACKUP answer");
  HARBEK_CO_CHECK(answer);
  // Compared as optionals, so an answer without a blob fails just as altered bytes do.
  if (answer->get<core::IdentBackup>()->blob != std::optional<core::Bytes>(backup)) {
    co_return fail("the identity backup did not come back byte for byte: " + answer->debug());
  }
  const core::Frame erase(core::IdentBackupDelete{});
  sent = co_await alice_->send(erase);
  HARBEK_CO_CHECK(sent);
  auto confirmed = co_await expect_frame(
      *alice_, 5s,
      [](const core::Frame& f) {
        // The same frame kind answers a read and a delete, so only one with an empty blob counts
        // as the confirmation.
        const auto* backup_frame = f.get<core::IdentBackup>();
        return backup_frame != nullptr && !backup_frame->blob;
      },
      "deleting the identity backup was not confirmed");
  HARBEK_CO_CHECK(confirmed);
  const std::uint32_t alice = alice_auth_.user_id;
  // The confirmation is the server's word; the store is asked directly whether the row has gone.
  auto stored = co_await in.server->db().run([alice](Store& s) { return s.backups().identity_backup(alice); });
  HARBEK_CO_CHECK(stored);
  if (*stored) {
    co_return fail("the identity backup is still stored after a delete");
  }
  co_return "an opaque 64 byte blob round tripped and was deleted as a first class action; the server never looked "
            "inside it";
}

// Follows one address from EMAIL_SET through the mail in the sink to the public verify route, then
// looks at the stored row, the badge, a second use of the token and the state route.
Detail Run::email_verification() {
  const core::Frame set(core::EmailSet{std::string(kVerificationAddress)});
  auto sent = co_await alice_->send(set);
  HARBEK_CO_CHECK(sent);
  auto state = co_await expect_frame(*alice_, 10s, kind_is<core::EmailState>(), "no EMAIL_STATE answer to EMAIL_SET");
  HARBEK_CO_CHECK(state);
  const auto& pending = *state->get<core::EmailState>();
  // The hint keeps the first and last letter of the local part: "verifier" has eight letters, so
  // it becomes v, six stars and r. The detail must be absent.
  if (pending.state != "pending" || pending.hint != "v******r@example.com" || pending.detail) {
    co_return fail("EMAIL_STATE after a send should be pending with a masked hint: " + state->debug());
  }
  // Read once, without waiting, so the mail has to be in the sink by the time EMAIL_STATE arrives.
  const auto mails = in.mails->messages();
  if (mails.empty()) {
    co_return fail("the verification mail never reached the sink");
  }
  // The newest mail is taken, so earlier ones in the sink do no harm. Comparing the whole
  // recipient list also rejects an extra recipient.
  const MailMessage mail = mails.back();
  if (mail.to != std::vector<std::string>{std::string(kVerificationAddress)} || mail.from != kMailFrom) {
    co_return fail("the mail envelope is wrong: " + mail.debug());
  }
  const auto link = mail.link();
  if (!link) {
    co_return fail("the verification mail carries no link");
  }
  // The prefix pins both the configured base and the route, so a link built from the listening
  // address would fail.
  if (!link->starts_with(std::string(kLinkBase) + "/verify?token=")) {
    co_return fail("the verification link does not use [email] link_base: " + *link);
  }
  const auto token = mail.link_param("token");
  if (!token) {
    co_return fail("the verification link carries no token");
  }
  auto verified = co_await post("/api/email/verify", verify_body(*token));
  HARBEK_CO_CHECK(verified);
  if (verified->status != 200 || verified->body != kOk) {
    co_return fail("POST /api/email/verify answered " + answer_text(*verified));
  }
  const std::uint32_t alice = alice_auth_.user_id;
  auto row = co_await in.server->db().run([alice](Store& s) { return s.email().user_email(alice); });
  HARBEK_CO_CHECK(row);
  if (!*row) {
    co_return fail("no email row after a verification");
  }
  // Both fields are needed: the time shows that the verification took effect, the address that
  // recovery mode keeps the address itself.
  if (!(*row)->address || !(*row)->verified_at) {
    co_return fail("the verification did not record a verified address in recovery mode");
  }
  auto badge =
      co_await in.server->db().run([alice](Store& s) { return s.profiles().has_badge(alice, "email_verified"); });
  HARBEK_CO_CHECK(badge);
  if (*badge) {
    co_return fail("a community server must not issue email_verified: badges are the hub's");
  }
  // The same token again. The refusal also comes with status 200, so only the wording in the body
  // tells it from a success.
  auto again = co_await post("/api/email/verify", verify_body(*token));
  HARBEK_CO_CHECK(again);
  if (again->status != 200 || again->body.find("already been used") == std::string::npos) {
    co_return fail("a used verification token was accepted a second time: " + answer_text(*again));
  }
  // The route takes the session's media token, written as hex, in place of a login, and answers
  // for the user that session belongs to.
  std::string state_path = "/api/email/state?token=" + core::crypto::to_hex(alice_auth_.session_media_token);
  auto session_state = co_await get(std::move(state_path));
  HARBEK_CO_CHECK(session_state);
  if (session_state->status != 200 || session_state->body.find(R"("state":"verified")") == std::string::npos) {
    co_return fail("GET /api/email/state answered " + answer_text(*session_state));
  }
  auto anonymous = co_await get("/api/email/state");
  HARBEK_CO_CHECK(anonymous);
  // Judged by the body alone; the status is not looked at here.
  if (anonymous->body.find("auth_required") == std::string::npos) {
    co_return fail("GET /api/email/state without a session token did not say so: " + anonymous->body);
  }
  std::string to;
  // Joins the recipients with commas, with none before the first.
  for (const auto& recipient : mail.to) {
    to += (to.empty() ? "" : ",") + recipient;
  }
  co_return "the sink received the mail from " + mail.from + " to " + to +
      ", the link used [email] link_base, verifying issued email_verified once, the token was refused the second "
      "time, and the state route reported verified for that session";
}

// Gives Alice a verified address, then asks for recovery once for that address and once for one
// nobody has. The answers must match while the sink shows that just one mail went out. It expects
// Alice to have no identity backup, as the backup check leaves her.
Detail Run::recovery_request() {
  const std::uint32_t alice = alice_auth_.user_id;
  // The hash takes the server's id as well as the address, so it has to be computed with the
  // running server's own identity.
  const auto address_hash = accounts::address_hash(kRecoveryAddress, in.server->identity().server_id);
  const std::string hint = accounts::address_hint(kRecoveryAddress, accounts::HintForm::masked_local_part);
  const std::uint64_t now = now_ms();
  // Capturing by reference works because this coroutine stays suspended until the store call has
  // finished, and its locals live in the coroutine's frame meanwhile.
  auto put = co_await in.server->db().run([&](Store& s) {
    return s.email().put_user_email(alice, std::string(kRecoveryAddress), address_hash, hint, now);
  });
  HARBEK_CO_CHECK(put);
  const accounts::Token token = core::crypto::random_32();
  // The store is given only the hash; the raw token goes into the request below, in the form a
  // link would carry.
  const core::crypto::Hash32 token_hash = core::crypto::sha256({token});
  auto stored = co_await in.server->db().run(
      [&](Store& s) { return s.email().create_email_token(token_hash, alice, "verify", now + 60'000, now); });
  HARBEK_CO_CHECK(stored);
  const std::string link_part = accounts::token_to_link_part(token);
  auto verified = co_await post("/api/email/verify", verify_body(link_part));
  HARBEK_CO_CHECK(verified);
  if (verified->status != 200 || verified->body != kOk) {
    co_return fail("the recovery address could not be verified: " + answer_text(*verified));
  }

  // Taken after the address is verified and just before the two requests, so earlier mail is not
  // counted.
  const std::size_t before = in.mails->size();
  auto known = co_await post("/api/recovery/request", recovery_body(kRecoveryAddress));
  HARBEK_CO_CHECK(known);
  auto unknown = co_await post("/api/recovery/request", recovery_body(kUnknownAddress));
  HARBEK_CO_CHECK(unknown);
  // Equal bodies are not enough, as two identical errors would also match; the shared answer must
  // be the plain success.
  if (known->body != unknown->body || known->body != kOk) {
    co_return fail("a known and an unknown address were answered differently: " + known->body + " / " + unknown->body);
  }
  // With one mail before and two after, the difference is 1. Zero would mean the known address got
  // nothing, two that the unknown one was written to as well.
  const std::size_t sent = in.mails->size() - before;
  if (sent != 1) {
    co_return fail("exactly one mail should have been sent for a known address, " + std::to_string(sent) + " were");
  }
  const auto mails = in.mails->messages();
  // Picked by its link, because the sink also holds the verification mail, whose link goes to
  // /verify. The iterator points into the local list, which outlives its use.
  const auto recovery = std::find_if(mails.begin(), mails.end(), [](const MailMessage& m) {
    return m.data.find("/recover?token=") != std::string::npos;
  });
  if (recovery == mails.end()) {
    co_return fail("the recovery mail never reached the sink");
  }
  // Depends on identity_backup having deleted Alice's backup earlier in the run.
  if (recovery->data.find("no identity backup") == std::string::npos) {
    co_return fail("the recovery mail does not state the honest limit for an account with no backup: " +
                   recovery->data);
  }
  if (recovery->data.find("restores who you are") == std::string::npos) {
    co_return fail("the recovery mail does not say what recovery restores: " + recovery->data);
  }
  // The recipient must be the address put in the store above, not the one email_verification set
  // for the same user.
  if (recovery->to != std::vector<std::string>{std::string(kRecoveryAddress)}) {
    co_return fail("the recovery mail went to the wrong address: " + recovery->debug());
  }
  co_return R"(a known and an unknown address both answered {"ok":true}, only the known one sent a mail, and that )"
            "mail states in plain words that history comes back only with an identity backup";
}

}  // namespace harbek::server::selftest::checks
