/*
 * Takes a control session from HELLO through the join gate to the admin pass. HELLO moves the
 * session from New to Greeted and hands out the salt and nonce; join and admin proofs are then
 * checked against that nonce, and an accepted one sets flags in SessionState. Failed password
 * proofs count on the session and on its address, and a cooling address is turned away before its
 * proof is checked. Store, file and derivation work is awaited, so session values needed later are
 * copied out first. Refusals are answered and still return ok.
 */
#include "handlers/handshake.h"

#include <algorithm>
#include <utility>

#include "crypto.h"
#include "handlers/channel_keys.h"
#include "handlers/checks.h"
#include "handlers/role_state.h"
#include "handlers/voice_frames.h"
#include "log.h"
#include "media/streaming.h"
#include "net/request.h"
#include "people/invites.h"
#include "runtime/blocking_pool.h"
#include "session/session.h"
#include "state/abuse.h"
#include "state/invite_verifiers.h"
#include "state/listeners.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice_sight.h"
#include "store/accounts.h"
#include "store/database.h"
#include "store/invites.h"
#include "store/moderation.h"
#include "store/permissions.h"
#include "store/rows.h"

namespace harbek::server {

namespace {

namespace crypto = core::crypto;
using core::ErrorCode;
using handlers::ok;

constexpr std::string_view kTarget = "harbek_server::handlers";
constexpr std::uint16_t kCloseNormal = 1000;

// Codes past the named ones: the invite refusals.
constexpr auto kInviteUnknown = static_cast<ErrorCode>(15);
constexpr auto kInviteExpired = static_cast<ErrorCode>(16);
constexpr auto kInviteRevoked = static_cast<ErrorCode>(17);
constexpr auto kInviteUsedUp = static_cast<ErrorCode>(18);

std::string peer_of(const Session& session) { return http::peer_text(session.peer()); }

// What a session's media socket is told to send to: the configured port, unless the media port was left
// to the system (0), in which case only the bound socket knows it.
std::uint64_t advertised_voice_port(const ServerState& state) {
  // With media_port 7000 and voice_port 9000 clients are told 9000; with voice_port 0 they are
  // told 7000. With media_port 0 and a bound socket they get the socket's own port, whatever
  // voice_port says.
  const Config& config = state.config();
  const auto bound = state.listeners().bound();
  if (!bound || config.media_port != 0) {
    return config.voice_port != 0 ? config.voice_port : config.media_port;
  }
  return bound->media.port();
}

// Refuses and closes while the peer's address is cooling off after too many failed proofs.
boost::asio::awaitable<bool> refused_for_cool_off(ServerState& state, const std::shared_ptr<Session>& session) {
  // The wait is in seconds, and 0 lets the attempt through. On true the refusal is sent and the
  // session closed, so the caller just returns.
  const std::uint64_t wait_s = co_await state.abuse().auth_cool_off(session->peer().ip);
  if (wait_s == 0) {
    co_return false;
  }
  session->reply_error(ErrorCode::rate_limited,
                       "too many failed attempts, retry in " + std::to_string(wait_s) + " seconds");
  session->close(kCloseNormal, "rate limited");
  co_return true;
}

struct ProofKind {
  // Picks the counter to raise. Three wrong join proofs and two wrong admin proofs stand at 3 and
  // 2 on the session; they do not add up to five.
  std::uint32_t SessionState::*failures;
  std::string_view rejected_log;
  std::string_view refusal;
};
constexpr ProofKind kJoinProof{&SessionState::join_failures, "join password rejected",
                               "join password proof did not verify"};
constexpr ProofKind kAdminProof{&SessionState::admin_failures, "admin password rejected", "admin proof did not verify"};

// A wrong join or admin proof counts on the session and on the address; the fifth on a session ends it.
boost::asio::awaitable<void> refuse_proof(ServerState& state, const std::shared_ptr<Session>& session,
                                          const ProofKind& kind) {
  // Raised and read in one call, so this coroutine works with the number its own failure produced.
  // The address count below takes join and admin failures together.
  const std::uint32_t failures = session->with([&](SessionState& s) { return ++(s.*kind.failures); });
  const std::string& ip = session->peer().ip;
  const bool cooling_off = co_await state.abuse().note_auth_failure(ip);
  log::info(kTarget, kind.rejected_log,
            {{"session", session->id()}, {"peer", peer_of(*session)}, {"failures", failures}});
  if (cooling_off) {
    log::warn(kTarget, "auth failure limit reached, cooling off this address", {{"ip", ip}});
  }
  session->reply_error(ErrorCode::auth_failed, std::string(kind.refusal));
  // With the constant at 4, the fourth failure gives 4 > 4 and the session stays open; the fifth
  // gives 5 > 4 and closes it.
  if (failures > kFailedProofsBeforeClose) {
    session->close(kCloseNormal, "too many failed attempts");
  }
}

// Why an invite cannot be taken now, by the rule the store's spend applies in its transaction.
std::optional<SpendOutcome> invite_unusable(const InviteRow& row, std::uint64_t now) {
  // The order decides which reason is given when several apply: an invite both revoked and expired
  // is reported as revoked. The limits themselves are already too late: `now` equal to expires_at
  // is expired, and with max_uses 3 an invite at uses 3 is used up while one at 2 can be taken.
  if (row.revoked_at) {
    return SpendOutcome::Revoked;
  }
  if (now >= row.expires_at) {
    return SpendOutcome::Expired;
  }
  if (row.uses >= row.max_uses) {
    return SpendOutcome::UsedUp;
  }
  return std::nullopt;
}

void refuse_invite(Session& session, SpendOutcome outcome) {
  // NoSuchInvite can only come from a spend, since invite_unusable does not return it. Spent is no
  // refusal and sends nothing.
  switch (outcome) {
    case SpendOutcome::Revoked:
      session.reply_error(kInviteRevoked, "that invite was revoked, so it cannot be used");
      return;
    case SpendOutcome::Expired:
      session.reply_error(kInviteExpired, "that invite has expired");
      return;
    case SpendOutcome::UsedUp:
      session.reply_error(kInviteUsedUp, "that invite has no uses left");
      return;
    case SpendOutcome::NoSuchInvite:
      session.reply_error(kInviteUnknown, "that invite is not known on this server");
      return;
    case SpendOutcome::Spent:
      return;
  }
}

// The invite half of the join gate. A wrong proof here is not counted: the token was already matched
// against a stored hash, so guessing gains nothing, and the derivation is what bounds the attempts.
boost::asio::awaitable<Result<void>> handle_invite_join(ServerState& state, const std::shared_ptr<Session>& session,
                                                        const core::Bytes32& proof, const core::Bytes32& token) {
  // Taken once, so the expiry test, the spend and the audit entry share one time despite the
  // awaits between them.
  const std::uint64_t now = now_ms();
  // The token is hashed while the job is built, so the job carries the hash and not the token.
  auto lookup = [hash = invites::token_hash(token)](Store& store) {
    return store.invites().invite_by_token_hash(hash);
  };
  auto found = co_await state.db().run(std::move(lookup));
  HARBEK_CO_CHECK(found, "looking up an invite");
  if (!*found) {
    log::info(kTarget, "invite token did not match any invite",
              {{"session", session->id()}, {"peer", peer_of(*session)}});
    session->reply_error(kInviteUnknown, "that invite token is not known on this server");
    co_return ok();
  }
  const InviteRow invite = std::move(**found);
  // Saves deriving a verifier for an invite that cannot be taken. It reserves nothing; the spend
  // below decides.
  if (const auto unusable = invite_unusable(invite, now)) {
    refuse_invite(*session, *unusable);
    co_return ok();
  }

  // The salt is the one handle_hello stored and sent in WELCOME; handle_join_auth keeps sessions
  // in Phase::New from getting here. A client that derived with another salt cannot produce a
  // matching proof.
  const auto [salt, nonce] = session->with([](SessionState& s) { return std::make_pair(s.salt, s.nonce); });
  const auto verifier = co_await state.invite_verifiers().verifier(invite.id, token, salt);
  if (!verifier) {
    session->reply_error(ErrorCode::invalid, "the invite could not be derived: " + verifier.error().message());
    co_return ok();
  }
  // Checked before the spend, so a token sent with a wrong proof costs the invite no use.
  if (!crypto::verify_proof(*verifier, nonce, proof)) {
    log::info(kTarget, "invite proof did not verify",
              {{"session", session->id()}, {"peer", peer_of(*session)}, {"invite", invite.id}});
    session->reply_error(ErrorCode::auth_failed, "invite proof did not verify");
    co_return ok();
  }

  // Two sessions may both have seen uses 0 of max_uses 1 above and both have proved the token. The
  // spend tests again in its transaction, so one gets Spent and the other UsedUp.
  auto spend = [id = invite.id, now](Store& store) { return store.invites().spend_invite(id, now); };
  const auto spent = co_await state.db().run(std::move(spend));
  if (!spent) {
    co_return tl::unexpected(Error(spent.error()).context("spending an invite"));
  }
  if (*spent != SpendOutcome::Spent) {
    log::info(kTarget, "invite could not be spent",
              {{"session", session->id()}, {"peer", peer_of(*session)}, {"invite", invite.id}});
    refuse_invite(*session, *spent);
    co_return ok();
  }
  auto audit = [detail = invites::redeem_detail(invite.id, peer_of(*session)), now](Store& store) {
    return store.moderation().audit(0, "invite_redeem", detail, now);
  };
  if (auto audited = co_await state.db().run(std::move(audit)); !audited) {
    co_return tl::unexpected(std::move(audited.error()).context("recording an invite redemption"));
  }
  // Reached only once the use is spent and the audit entry written. No admin right is given here:
  // grants_admin is just noted as pending.
  session->with([&](SessionState& s) {
    s.joined = true;
    s.join_failures = 0;
    s.admin_invite_pending = invite.grants_admin;
  });
  log::debug(kTarget, "invite accepted and spent",
             {{"session", session->id()}, {"invite", invite.id}, {"admin", invite.grants_admin}});
  co_return ok();
}

// Writes the new admin verifier into the configuration file; the password changes only once it is there,
// so a restart never brings back the old one.
boost::asio::awaitable<Result<void>> persist_admin_verifier(ServerState& state, const Verifier& verifier) {
  // Without a recorded path there is nowhere to keep the new verifier across a restart, so the
  // change is refused.
  auto path = state.recorded_config_path();
  if (!path) {
    co_return fail("the server was started without a configuration file");
  }
  // File writes and their fsync stay off the network threads.
  auto save = [path = std::move(*path), running = &state.config(), verifier] {
    // The job owns its path and verifier but reaches the configuration through a pointer, so the
    // ServerState must live until the job has run.
    return save_admin_verifier(path, *running, verifier);
  };
  co_return co_await state.blocking_pool().run(std::move(save));
}

}  // namespace

// Answers the first HELLO with WELCOME. A repeat is dropped without a reply, so the salt and
// feature flags stay as the first one left them. A protocol mismatch is answered and closed with
// the phase still New.
boost::asio::awaitable<Result<void>> handle_hello(ServerState& state, const std::shared_ptr<Session>& session,
                                                  core::Hello frame) {
  auto& proto = frame.proto;
  auto& client_name = frame.client_name;
  auto& client_version = frame.client_version;
  auto& understands_looking = frame.understands_looking;
  auto& understands_categories = frame.understands_categories;
  if (session->phase() != Phase::New) {
    log::debug(kTarget, "ignoring a repeated HELLO", {{"session", session->id()}});
    co_return ok();
  }
  if (proto != kProtocolVersion) {
    log::info(kTarget, "refusing a protocol mismatch",
              {{"session", session->id()}, {"peer", peer_of(*session)}, {"proto", proto}});
    session->reply_error(ErrorCode::proto_mismatch, "this server speaks proto " + std::to_string(kProtocolVersion) +
                                                        ", you sent " + std::to_string(proto));
    session->close(kCloseNormal, "proto mismatch");
    co_return ok();
  }

  // Every session of a server gets the server salt, so a client derives its join key once per server.
  const Salt salt = state.config().welcome_salt();
  // The nonce already exists in the session and is only read here. The phase changes before
  // WELCOME is sent, so a JOIN_AUTH sent in answer finds the session Greeted.
  const Key32 nonce = session->with([&](SessionState& s) {
    s.salt = salt;
    s.understands_looking = understands_looking;
    s.understands_categories = understands_categories;
    s.phase = Phase::Greeted;
    return s.nonce;
  });

  const Config& config = state.config();
  core::Welcome welcome;
  welcome.server_id = state.identity().server_id;
  welcome.sign_pub = state.identity().server_id;
  welcome.proto = kProtocolVersion;
  welcome.salt = salt;
  welcome.nonce = nonce;
  welcome.needs_join = config.join.enabled;
  welcome.name = config.name;
  welcome.motd = config.motd;
  welcome.voice_port = advertised_voice_port(state);
  welcome.stream = streaming::capability(state);
  session->reply(welcome);
  log::debug(kTarget, "sent WELCOME",
             {{"session", session->id()},
              {"peer", peer_of(*session)},
              {"client", client_name},
              {"version", client_version}});
  co_return ok();
}

// The order of tests is the rule: already authenticated, no HELLO yet, no gate, cooling address,
// invite, join password. Success sets `joined` without a reply and without a change of phase.
boost::asio::awaitable<Result<void>> handle_join_auth(ServerState& state, const std::shared_ptr<Session>& session,
                                                      const core::JoinAuth& frame) {
  const auto& proof = frame.proof;
  const auto& invite = frame.invite;
  const Phase phase = session->phase();
  if (phase == Phase::Authenticated) {
    co_return ok();
  }
  if (phase == Phase::New) {
    session->reply_error(ErrorCode::auth_required, "send HELLO first");
    co_return ok();
  }
  // An open server: nothing to prove, and an invite sent anyway is left unspent.
  if (!state.config().join.enabled) {
    session->with([](SessionState& s) { s.joined = true; });
    co_return ok();
  }
  // Stands before the invite branch, so an address cooling off after wrong passwords cannot use an
  // invite either until the wait is over.
  if (co_await refused_for_cool_off(state, session)) {
    co_return ok();
  }
  if (invite) {
    co_return co_await handle_invite_join(state, session, proof, *invite);
  }

  const auto verifier = state.config().join.verifier();
  // An unreadable verifier is the server's trouble, not a wrong proof, so it is returned as an
  // error and not counted against the client.
  if (!verifier) {
    co_return tl::unexpected(Error(verifier.error()).context("reading the join verifier"));
  }
  const Key32 nonce = session->with([](SessionState& s) { return s.nonce; });
  if (!crypto::verify_proof(*verifier, nonce, proof)) {
    co_await refuse_proof(state, session, kJoinProof);
    co_return ok();
  }
  // Clearing the counter keeps earlier wrong tries from bringing this session nearer to being
  // closed. The address count is not touched here.
  session->with([](SessionState& s) {
    s.joined = true;
    s.join_failures = 0;
  });
  log::debug(kTarget, "join password accepted", {{"session", session->id()}, {"peer", peer_of(*session)}});
  co_return ok();
}

// Checks the proof against the current admin password, then stores a new verifier if one came
// along, then grants the pass and sends the client its new picture. A new verifier is not looked
// at until the old password is proved, and a change that fails returns before the pass is granted.
boost::asio::awaitable<Result<void>> handle_admin_auth(ServerState& state, const std::shared_ptr<Session>& session,
                                                       core::AdminAuth frame) {
  auto& proof = frame.proof;
  auto& new_verifier = frame.new_verifier;
  // Copied in one call, so the role test further down uses the role held when the frame arrived,
  // whatever happens during the awaits.
  struct Seen {
    Phase phase;
    std::optional<std::uint32_t> user;
    std::uint64_t role;
    Key32 nonce;
  };
  const Seen seen = session->with([](SessionState& s) { return Seen{s.phase, s.user_id, s.role, s.nonce}; });
  if (seen.phase != Phase::Authenticated) {
    session->reply_error(ErrorCode::auth_required, "authenticate before sending this frame");
    co_return ok();
  }
  if (!state.admin_enabled()) {
    session->reply_error(ErrorCode::invalid, "this server has no admin password set");
    co_return ok();
  }
  if (co_await refused_for_cool_off(state, session)) {
    co_return ok();
  }
  const auto verifier = state.admin_verifier();
  if (!verifier) {
    co_return tl::unexpected(Error(verifier.error()).context("reading the admin verifier"));
  }
  if (!crypto::verify_proof(*verifier, seen.nonce, proof)) {
    co_await refuse_proof(state, session, kAdminProof);
    co_return ok();
  }

  if (new_verifier) {
    // Tier 4 is the superadmin. A session of another tier that knows the password can gain the
    // pass but not change the password.
    if (seen.role != 4) {
      session->reply_error(ErrorCode::forbidden, "only the superadmin may change the admin password");
      co_return ok();
    }
    Verifier replacement{};
    // The copy below writes as many bytes as the frame sent; this test keeps it inside
    // `replacement`.
    if (new_verifier->size() != replacement.size()) {
      session->reply_error(ErrorCode::invalid, "new verifier material must be 32 bytes");
      co_return ok();
    }
    std::copy(new_verifier->begin(), new_verifier->end(), replacement.begin());
    if (auto saved = co_await persist_admin_verifier(state, replacement); !saved) {
      log::error(kTarget, "could not persist the new admin password material", {{"error", saved.error().message()}});
      session->reply_error(ErrorCode::invalid, "could not persist the new admin password");
      co_return ok();
    }
    // Later proofs are checked against the new verifier. This one was judged by the old, so a
    // client changing the password proves the old one and sends the verifier of the new.
    state.set_admin_verifier(replacement);
    auto audit = [actor = seen.user.value_or(0)](Store& store) {
      return store.moderation().audit(actor, "admin_password_changed", std::string("by superadmin session"), now_ms());
    };
    if (auto audited = co_await state.db().run(std::move(audit)); !audited) {
      co_return tl::unexpected(std::move(audited.error()).context("recording an admin password change"));
    }
    log::info(kTarget, "admin password changed by the superadmin",
              {{"session", session->id()}, {"user", seen.user.value_or(0)}});
  }

  {
    // The pass lets the session view every channel, and see its voice: a change of who may see.
    const SightChange change(state);
    // `change` is built before the flag is set and ends with this block, before the awaits below,
    // so it spans just the switch.
    session->with([](SessionState& s) {
      s.admin = true;
      s.admin_failures = 0;
    });
  }
  // Has to follow the `admin` flag, because AUTH_OK is built from what the session may see at that
  // moment.
  if (auto sent = co_await send_auth_ok(state, session); !sent) {
    co_return sent;
  }
  if (auto sent = co_await handlers::send_role_state(state, session); !sent) {
    co_return sent;
  }
  // After the new AUTH_OK, which a client takes as its whole picture: the shares it did not see come too.
  co_await handlers::tell_admin_sight(state, session);
  log::info(kTarget, "admin password accepted", {{"session", session->id()}, {"user", seen.user.value_or(0)}});
  co_return ok();
}

// Gathers everything first and replies once at the end, so a failed read returns an error and the
// client does not get a partial AUTH_OK.
boost::asio::awaitable<Result<void>> send_auth_ok(ServerState& state, const std::shared_ptr<Session>& session) {
  struct View {
    ChannelViewer viewer;
    std::optional<std::uint32_t> user;
    std::uint64_t role;
    std::optional<Key32> media_token;
  };
  // Viewer, user, tier and token are taken together. The channel list and the roster then both go
  // by the same viewer, even if the session changes during the awaits.
  const View view = session->with([](SessionState& s) { return View{viewer_of(s), s.user_id, s.role, s.media_token}; });
  auto channels = co_await state.channels_for(view.viewer);
  HARBEK_CO_CHECK(channels, "listing channels");
  std::optional<std::string> account;
  // A session without a user gets no account, `you` as 0 and no channel keys.
  if (view.user) {
    auto lookup = [user = *view.user](Store& store) { return store.accounts().account_for_user(user); };
    auto found = co_await state.db().run(std::move(lookup));
    HARBEK_CO_CHECK(found, "reading the account of a user");
    account = std::move(*found);
  }

  core::AuthOk auth;
  auth.you = view.user.value_or(0);
  auth.role = view.role;
  auth.session_media_token = view.media_token.value_or(Key32{});
  auth.channels = std::move(*channels);
  auth.members = members_seen_by(state, view.viewer);
  if (view.user) {
    auto keys = co_await handlers::dump_keys(state, *view.user);
    HARBEK_CO_CHECK(keys, "handing out channel keys");
    auth.keys = std::move(*keys);
  }
  auth.server_time = now_ms();
  auth.account = std::move(account);
  auth.custodian_pub = state.identity().x25519_public;
  for (const RoleColourRow& row : state.permissions().role_colours()) {
    auth.role_colours.emplace_back(row.tier, row.colour);
  }
  session->reply(auth);
  co_return ok();
}

}  // namespace harbek::server
