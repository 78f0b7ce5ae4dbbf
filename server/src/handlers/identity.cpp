#include "handlers/identity.h"

#include <atomic>
#include <utility>
#include <variant>
#include <vector>

#include "crypto.h"
#include "handlers/calls.h"
#include "handlers/channel_keys.h"
#include "handlers/friends.h"
#include "handlers/handshake.h"
#include "handlers/role_state.h"
#include "handlers/roles.h"
#include "handlers/tiers.h"
#include "limits/limits.h"
#include "log.h"
#include "net/request.h"
#include "people/profiles.h"
#include "session/session.h"
#include "state/abuse.h"
#include "state/custody.h"
#include "state/media_state.h"
#include "state/permissions.h"
#include "state/presence.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice_sight.h"
#include "store/accounts.h"
#include "store/channel_keys.h"
#include "store/database.h"
#include "store/moderation.h"
#include "store/permissions.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/users.h"

namespace harbek::server::handlers {

namespace {

namespace crypto = core::crypto;
namespace limits = core::limits;
using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";
constexpr std::size_t kMaxDisplayName = 48;
constexpr std::uint16_t kCloseNormal = 1000;
constexpr std::uint64_t kArrived = 1;

std::string peer_of(const Session& session) { return http::peer_text(session.peer()); }

// What the claim reads of the session before it touches the store.
struct Start {
  Phase phase = Phase::New;
  bool joined = false;
  Key32 nonce{};
  std::optional<Key32> key;
};

// The user a known key belongs to, with its login name. A claim with another X25519 key than the stored one
// also carries what resealing the member's keys needs: copies handed out before were sealed to the old
// key, and a cached copy is served before anything is sealed afresh, so every epoch the server holds is
// sealed again to the new key (each row keeping its rotation data). Epochs only clients hold stay.
struct Known {
  UserRecord user;
  std::optional<std::string> account;
  // Every cached copy of the member as read, (channel, epoch) in the store's order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cached;
  // The custodian's copies of the cached epochs it holds.
  std::vector<CustodianCopy> to_reseal;
};

// What judging a claim settled, carried to the store and on to the start.
struct Claim {
  core::IdentSet frame;
  // The name to store: the one claimed, or the member's own against a placeholder.
  std::string name;
  bool proven = false;
  std::optional<Known> known;
};

// How the registration step ended.
struct Registered {
  UserRecord user;
  // Unix ms; 0 for none.
  std::uint64_t timeout_until = 0;
  // The claim made the row.
  bool new_user = false;
};
struct Banned {
  BanRow ban;
};
// The key was unknown when the claim was judged and became known before it was written.
struct TakenMeanwhile {
  UserRecord user;
};
// The member's key or cached copies changed after they were read for resealing: read and seal again.
struct KeysMoved {};
// The key's user is being erased.
struct Erasing {};
using Registration = std::variant<Registered, Banned, ServerFull, TakenMeanwhile, KeysMoved, Erasing>;

// A claim read again after its keys moved this often fails rather than chase them further.
constexpr int kRegisterAttempts = 3;

std::string ban_text(const BanRow& ban) {
  if (ban.reason && !ban.reason->empty()) {
    return "banned: " + *ban.reason;
  }
  if (ban.until != 0) {
    return "banned until " + std::to_string(ban.until);
  }
  return "banned";
}

// While the panel erases the key's user, the key is neither that user nor yet a stranger.
void refuse_erasing(Session& session) {
  log::info(kTarget, "refusing a key whose user is being erased", {{"session", session.id()}});
  session.reply_error(ErrorCode::forbidden, "this account is being removed");
}

void refuse_banned(Session& session, const BanRow& ban) {
  log::info(kTarget, "refusing a banned user", {{"session", session.id()}, {"user", ban.user_id}});
  session.reply_error(ErrorCode::forbidden, ban_text(ban));
  session.close(kCloseNormal, "banned");
}

// A member's ban and timeout as the store holds them now.
struct MemberStanding {
  std::optional<BanRow> ban;
  // Unix ms; 0 for none.
  std::uint64_t timeout_until = 0;
};

std::atomic<ClaimGap> claim_gap_hook{nullptr};

// The owner of a claimed key, and when the claim brings another X25519 key, the member's cached copies
// with the custodian's copies of their epochs. Runs on the store's thread.
Result<std::optional<Known>> read_known(Store& store, const core::Bytes32& sign_pub, const core::Bytes32& pubkey) {
  auto user = HARBEK_TRY(store.users().user_by_ed25519(sign_pub), "looking up a claimed key");
  if (!user) {
    return std::optional<Known>();
  }
  auto account = HARBEK_TRY(store.accounts().account_for_user(user->id), "reading the account of a claimed key");
  Known known{std::move(*user), std::move(account), {}, {}};
  if (known.user.x25519 == pubkey) {
    return std::optional<Known>(std::move(known));
  }
  auto rows = HARBEK_TRY(store.channel_keys().keys_for_user(known.user.id), "reading the cached keys of a member");
  for (const KeyRow& row : rows) {
    known.cached.emplace_back(row.channel_id, row.epoch);
    auto sealed = HARBEK_TRY(store.channel_keys().sealed_channel_key(row.channel_id, row.epoch),
                             "reading a custodian sealed channel key");
    if (sealed) {
      known.to_reseal.push_back(CustodianCopy{row.channel_id, row.epoch, std::move(*sealed)});
    }
  }
  return std::optional<Known>(std::move(known));
}

// Whether `current`, the key's owner as the registration finds it, still has the X25519 key and the cached
// copies the resealing was prepared from. Runs on the store's thread.
Result<bool> keys_as_read(Store& store, const UserRecord& current, const std::optional<Known>& known) {
  if (!known || known->user.id != current.id || known->user.x25519 != current.x25519) {
    return false;
  }
  auto rows = HARBEK_TRY(store.channel_keys().keys_for_user(current.id), "reading the cached keys of a member");
  if (rows.size() != known->cached.size()) {
    return false;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (std::make_pair(rows[i].channel_id, rows[i].epoch) != known->cached[i]) {
      return false;
    }
  }
  return true;
}

boost::asio::awaitable<Result<void>> audit(ServerState& state, std::uint32_t actor, std::string_view action,
                                           const std::string& detail, std::uint64_t now) {
  auto write = [actor, action, detail, now](Store& store) {
    return store.moderation().audit(actor, action, detail, now);
  };
  co_return co_await state.db().run(std::move(write));
}

// A known key without a good proof: the claim is refused and the attempt recorded against that user.
boost::asio::awaitable<Result<void>> refuse_unproven(ServerState& state, Session& session, const UserRecord& user,
                                                     const Key32& key, bool proof_present, std::uint64_t now) {
  log::warn(kTarget, "refused an identity claim without a proof of possession",
            {{"session", session.id()},
             {"peer", peer_of(session)},
             {"claimed", [&] { return crypto::to_hex(std::span<const std::uint8_t>(key).first(8)); }},
             {"user", user.id},
             {"proof_present", proof_present}});
  const std::string detail = proof_present ? "signature did not verify" : "no proof of possession";
  auto audited = co_await audit(state, user.id, "ident_proof_rejected", detail, now);
  HARBEK_CO_CHECK(audited, "recording a refused identity claim");
  session.reply_error(ErrorCode::auth_failed,
                      "this Ed25519 key belongs to an existing user: send a proof of possession in IDENT_SET field "
                      "4, signed over the WELCOME nonce");
  co_return Result<void>{};
}

}  // namespace

std::string account_display_name(std::string_view stored, std::string_view claimed, std::string_view login) {
  const std::string_view trimmed_login = limits::trim_unicode_whitespace(login);
  auto same_ascii_folded = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) {
        return false;
      }
    }
    return true;
  };
  if (!limits::is_generated_display_name(claimed) && !same_ascii_folded(claimed, trimmed_login)) {
    return std::string(claimed);
  }
  if (limits::is_generated_display_name(stored) && !trimmed_login.empty()) {
    return std::string(trimmed_login);
  }
  return std::string(limits::trim_unicode_whitespace(stored));
}

void unknown_fingerprint(Session& session) {
  session.reply_error(ErrorCode::not_found, "no member on this server holds that fingerprint");
}

void refuse_unreachable(Session& session) {
  session.reply_error(ErrorCode::forbidden, "you cannot reach that person");
}

void set_claim_gap(ClaimGap hook) { claim_gap_hook.store(hook); }

namespace {

// Every check of IDENT_SET, in the order the refusals come in: the session's phase, the name and the
// identity the connection holds in memory, then, with the key's owner read, the proof. A refusal has been
// answered; none then.
boost::asio::awaitable<Result<std::optional<Claim>>> judge_claim(ServerState& state, Session& session,
                                                                 core::IdentSet frame, std::uint64_t now) {
  const Start start = session.with([](SessionState& s) { return Start{s.phase, s.joined, s.nonce, s.ed25519_key}; });
  if (start.phase == Phase::New) {
    session.reply_error(ErrorCode::auth_required, "send HELLO first");
    co_return std::nullopt;
  }
  if (state.config().join.enabled && !start.joined) {
    session.reply_error(ErrorCode::auth_failed, "join the server before identifying");
    co_return std::nullopt;
  }
  const std::string claimed(limits::trim_unicode_whitespace(frame.display_name));
  if (claimed.empty()) {
    session.reply_error(ErrorCode::invalid, "display name must not be empty");
    co_return std::nullopt;
  }
  if (claimed.size() > kMaxDisplayName) {
    session.reply_error(ErrorCode::invalid,
                        "display name must be at most " + std::to_string(kMaxDisplayName) + " bytes");
    co_return std::nullopt;
  }
  // The session's voice, stream and media state belong to the identity it holds: another identity needs
  // a connection of its own.
  if (start.phase == Phase::Authenticated && start.key && *start.key != frame.sign_pub) {
    session.reply_error(ErrorCode::invalid,
                        "this connection already holds another identity; connect again to claim a different one");
    co_return std::nullopt;
  }

  auto read = [sign_pub = frame.sign_pub, pubkey = frame.pubkey](Store& store) {
    return read_known(store, sign_pub, pubkey);
  };
  auto known = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(known);

  const bool proven = frame.proof && crypto::verify_ident_proof(frame.sign_pub, state.identity().server_id, start.nonce,
                                                                frame.pubkey, *frame.proof);
  std::string name = claimed;
  if (!*known) {
    if (frame.proof && !proven) {
      log::warn(kTarget, "refused a malformed identity proof for a new key",
                {{"session", session.id()}, {"peer", peer_of(session)}});
      session.reply_error(ErrorCode::auth_failed, "the identity proof did not verify");
      co_return std::nullopt;
    }
  } else if (!proven) {
    auto refused =
        co_await refuse_unproven(state, session, (*known)->user, frame.sign_pub, frame.proof.has_value(), now);
    HARBEK_CO_CHECK(refused);
    co_return std::nullopt;
  } else if ((*known)->account) {
    name = account_display_name((*known)->user.display_name, claimed, *(*known)->account);
  }
  co_return Claim{std::move(frame), std::move(name), proven, std::move(*known)};
}

// Writes the claim in one transaction and reloads what the permission checks read. The ban is read before
// the row is written, so a banned member's keys and name stay as they were; the key is looked up again
// inside the transaction, so one that another claim registered meanwhile is not taken over without a
// proof. The member's cached keys are sealed to a new X25519 key off the store's thread before, and
// written in the same transaction. A refusal (a full server, a ban, a key taken meanwhile) has been
// answered; none then.
boost::asio::awaitable<Result<std::optional<Registered>>> store_claim(ServerState& state, Session& session,
                                                                      Claim& claim, std::uint64_t now) {
  const core::IdentSet& f = claim.frame;
  Result<Registration> registration = KeysMoved{};
  for (int attempt = 1; std::holds_alternative<KeysMoved>(*registration); ++attempt) {
    if (attempt > kRegisterAttempts) {
      co_return fail("the cached keys of a member kept changing while its identity claim was stored");
    }
    if (attempt > 1) {
      auto read = [sign_pub = f.sign_pub, pubkey = f.pubkey](Store& store) {
        return read_known(store, sign_pub, pubkey);
      };
      auto known = co_await state.db().run(std::move(read));
      HARBEK_CO_CHECK(known);
      claim.known = std::move(*known);
    }
    std::vector<SealedCopy> resealed;
    if (claim.known && !claim.known->to_reseal.empty()) {
      auto sealed = co_await seal_to_member(state, std::move(claim.known->to_reseal), claim.known->user.id, f.pubkey);
      HARBEK_CO_CHECK(sealed, "sealing a cached key to a new key");
      resealed = std::move(*sealed);
    }
    auto register_claim = [&](Store& store) -> Result<Registration> {
      // Read on the store's thread, where the erasure deletes the rows only after its start: a key whose
      // row is gone meanwhile is not registered anew before the erasure has answered.
      if (state.sessions().erasing(f.sign_pub)) {
        return Registration(Erasing{});
      }
      auto current = HARBEK_TRY(store.users().user_by_ed25519(f.sign_pub), "looking up a claimed key");
      if (current && !claim.proven) {
        return Registration(TakenMeanwhile{std::move(*current)});
      }
      if (current) {
        auto ban = HARBEK_TRY(store.moderation().active_ban(current->id, now), "reading the ban of a member");
        if (ban) {
          return Registration(Banned{std::move(*ban)});
        }
      }
      const bool reseal = current && current->x25519 != f.pubkey;
      if (reseal && !HARBEK_TRY(keys_as_read(store, *current, claim.known))) {
        return Registration(KeysMoved{});
      }
      auto registered = store.users().register_user(f.sign_pub, f.pubkey, claim.name, state.config().max_users, now);
      if (!registered) {
        if (const auto* full = std::get_if<ServerFull>(&registered.error())) {
          return Registration(*full);
        }
        return tl::unexpected(std::get<Error>(std::move(registered.error())).context("registering an identity"));
      }
      if (reseal) {
        HARBEK_TRY(cache_copies(store, resealed, now), "sealing a cached key to a new key");
      }
      auto timeout =
          HARBEK_TRY(store.moderation().user_timeout(registered->id, now), "reading the timeout of a member");
      return Registration(Registered{std::move(*registered), timeout.value_or(0), !current});
    };
    registration = co_await state.db().transaction(std::move(register_claim));
    HARBEK_CO_CHECK(registration);
  }
  if (const auto* full = std::get_if<ServerFull>(&*registration)) {
    session.reply_error(ErrorCode::server_full, full->text());
    co_return std::nullopt;
  }
  if (const auto* taken = std::get_if<TakenMeanwhile>(&*registration)) {
    auto refused = co_await refuse_unproven(state, session, taken->user, f.sign_pub, f.proof.has_value(), now);
    HARBEK_CO_CHECK(refused);
    co_return std::nullopt;
  }
  if (const auto* banned = std::get_if<Banned>(&*registration)) {
    refuse_banned(session, banned->ban);
    co_return std::nullopt;
  }
  if (std::holds_alternative<Erasing>(*registration)) {
    refuse_erasing(session);
    co_return std::nullopt;
  }
  // A new user row brings a tier, and the first one the Admin role: the permission checks must know them
  // before this session's first frame.
  if (auto reloaded = co_await reload_after_write(state); !reloaded) {
    co_return tl::unexpected(std::move(reloaded.error()));
  }
  Registered registered = std::get<Registered>(std::move(*registration));
  // A new row holds a tier (the first one the superadmin's, with the Admin role) that the permission view
  // must know before the member's first frame is checked against it.
  if (registered.new_user) {
    co_await reload_permissions(state);
  }
  co_return registered;
}

// Once the session carries the user id, every later ban or timeout finds it; one stored after the claim
// read the member's standing may have walked the sessions before, which the moderation mark tells. The
// standing is then read again, as long as the mark keeps moving. False when a ban closed the session.
boost::asio::awaitable<Result<bool>> settle_standing(ServerState& state, const std::shared_ptr<Session>& session,
                                                     std::uint32_t user, std::uint64_t mark) {
  for (std::uint64_t seen = state.abuse().moderation_mark(); seen != mark;
       seen = state.abuse().moderation_mark()) {
    mark = seen;
    auto read = [user, now = now_ms()](Store& store) -> Result<MemberStanding> {
      auto ban = HARBEK_TRY(store.moderation().active_ban(user, now), "reading the ban of a member");
      auto timeout = HARBEK_TRY(store.moderation().user_timeout(user, now), "reading the timeout of a member");
      return MemberStanding{std::move(ban), timeout.value_or(0)};
    };
    auto standing = co_await state.db().run(std::move(read));
    HARBEK_CO_CHECK(standing);
    if (standing->ban) {
      refuse_banned(*session, *standing->ban);
      co_await state.remove_session(session->id());
      co_return false;
    }
    state.abuse().note_timeout(user, standing->timeout_until);
    session->with([&](SessionState& s) { s.timeout_until = standing->timeout_until; });
  }
  co_return true;
}

// Authenticates the session as the registered member and sends it everything it needs to start (AUTH_OK,
// the badges, the role state); then tells the others it arrived and records the claim. `mark` is the
// moderation mark and `erasures` the erasure mark from before the store read the member. Anything but
// `entered` leaves the session as it was: refused while the member is erased, or to be read again.
boost::asio::awaitable<Result<SessionTable::Admission>> announce_member(ServerState& state,
                                                                        const std::shared_ptr<Session>& session,
                                                                        const Claim& claim, Registered registered,
                                                                        std::uint64_t now, std::uint64_t mark,
                                                                        std::uint64_t erasures) {
  using Admission = SessionTable::Admission;
  UserRecord& user = registered.user;
  const bool proven = claim.proven;
  const bool invite_grants_admin = session->with([](SessionState& s) {
    return std::exchange(s.admin_invite_pending, false);
  });
  if (invite_grants_admin && user.role < limits::role::superadmin) {
    if (auto promoted = co_await apply_role(state, user.id, user.ed25519, limits::role::superadmin); !promoted) {
      co_return tl::unexpected(std::move(promoted.error()));
    }
    const std::string detail = "server owner from an admin invite";
    auto audited = co_await audit(state, user.id, "role_set", detail, now);
    HARBEK_CO_CHECK(audited, "recording an admin invite promotion");
    log::info(kTarget, "admin invite promoted the joining account", {{"session", session->id()}, {"user", user.id}});
    user.role = limits::role::superadmin;
  }
  if (registered.timeout_until != 0) {
    state.abuse().note_timeout(user.id, registered.timeout_until);
  }

  const Key32 media_token = crypto::random_32();
  std::optional<Key32> earlier_token;
  const auto enter = [&] {
    earlier_token = session->with([&](SessionState& s) {
      s.phase = Phase::Authenticated;
      s.joined = true;
      s.user_id = user.id;
      s.role = user.role;
      s.display_name = user.display_name;
      s.nickname = user.nickname;
      s.voice_name = user.voice_name;
      s.x25519_key = user.x25519;
      s.ed25519_key = user.ed25519;
      if (proven) {
        s.proven_ed25519 = user.ed25519;
      }
      s.timeout_until = registered.timeout_until;
      return std::exchange(s.media_token, media_token);
    });
    state.media().register_session(user.id, session->id(), media_token, earlier_token);
  };
  const Admission admitted = state.sessions().admit(user.ed25519, erasures, enter);
  if (admitted == Admission::erasing) {
    refuse_erasing(*session);
  }
  if (admitted != Admission::entered) {
    co_return admitted;
  }
  auto settled = co_await settle_standing(state, session, user.id, mark);
  HARBEK_CO_CHECK(settled);
  if (!*settled) {
    co_return admitted;
  }

  if (auto sent = co_await send_auth_ok(state, session); !sent) {
    co_return tl::unexpected(std::move(sent.error()));
  }
  auto badges = co_await accounts::badge_list(state);
  HARBEK_CO_CHECK(badges);
  session->reply(core::BadgeList{std::move(*badges)});
  if (auto sent = co_await send_role_state(state, session); !sent) {
    co_return tl::unexpected(std::move(sent.error()));
  }
  // A call lasts while its user has a session here; this one may be the only one left to end it.
  tell_call_on_arrival(state, *session, user.id);
  log::debug(kTarget, "media token issued",
             {{"session", session->id()},
              {"user", user.id},
              {"token", [&] { return crypto::to_hex(std::span<const std::uint8_t>(media_token).first(4)); }}});

  // Where the user is seen to sit, whichever of its sessions this is.
  if (auto member = member_record(state, *session)) {
    core::UserEvent arrival;
    arrival.op = kArrived;
    arrival.user = std::move(member);
    broadcast_member_event(state, arrival, user.id);
  }
  if (auto friends = co_await friend_on_connect(state, session); !friends) {
    log::warn(kTarget, "friend queue",
              {{"session", session->id()}, {"user", user.id}, {"error", friends.error().message()}});
  }
  co_await presence::account_arrived(state, user.id);

  const std::string tier(limits::role::name(user.role));
  auto audited = co_await audit(state, user.id, "ident_set", tier, now);
  HARBEK_CO_CHECK(audited, "recording an identity claim");
  log::info(kTarget, "authenticated",
            {{"session", session->id()},
             {"user", user.id},
             {"role", tier},
             {"name", user.display_name},
             {"peer", peer_of(*session)},
             {"proven", proven}});
  co_return admitted;
}

}  // namespace

boost::asio::awaitable<Result<void>> handle_ident_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                      core::IdentSet frame) {
  const std::uint64_t now = now_ms();
  auto claim = co_await judge_claim(state, *session, std::move(frame), now);
  HARBEK_CO_CHECK(claim);
  if (!*claim) {
    co_return Result<void>{};
  }
  // An erasure that started after the store read the member may have taken the key's user away: the claim
  // is then stored again, and finds the user being erased, or the key a stranger once the erasure answered.
  for (;;) {
    const std::uint64_t mark = state.abuse().moderation_mark();
    const std::uint64_t erasures = state.sessions().erasure_mark();
    auto registered = co_await store_claim(state, *session, **claim, now);
    HARBEK_CO_CHECK(registered);
    if (!*registered) {
      co_return Result<void>{};
    }
    if (const ClaimGap gap = claim_gap_hook.load()) {
      co_await gap(state, (*registered)->user.id);
    }
    auto announced = co_await announce_member(state, session, **claim, std::move(**registered), now, mark, erasures);
    HARBEK_CO_CHECK(announced);
    if (*announced != SessionTable::Admission::mark_moved) {
      co_return Result<void>{};
    }
  }
}

}  // namespace harbek::server::handlers
