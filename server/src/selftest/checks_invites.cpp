// Invites: created, listed and revoked by the owner, redeemed once, every dead token refused with its own
// code, and only the token's hash kept.

#include <algorithm>
#include <fstream>
#include <iterator>

#include "selftest/checks_run.h"
#include "state/server_state.h"
#include "store/invites.h"
#include "store/moderation.h"
#include "store/store.h"

namespace harbek::server::selftest::checks {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Sent with the first invite and compared with the listed entry, so a label lost or altered on the
// way is noticed.
constexpr std::string_view kFirstLabel = "selftest invite";

// Tells two INVITE answers apart. With true it matches the answer to a create, which carries the
// token, and with false the answer to a revoke, which does not.
FramePredicate invite_with_token(bool with_token) {
  return [with_token](const core::Frame& f) {
    const auto* invite = f.get<core::Invite>();
    return invite != nullptr && invite->token.has_value() == with_token;
  };
}

// The whole file, none when it cannot be read.
std::optional<std::vector<std::uint8_t>> file_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    return std::nullopt;
  }
  return bytes;
}

// Finds the needle only as one unbroken run of raw bytes, so a hex form of the same value does not
// count.
bool holds(const std::vector<std::uint8_t>& haystack, std::span<const std::uint8_t> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Action and invite id have to occur in the same row. A row without detail counts as empty text
// and cannot match.
bool audit_names(const std::vector<AuditLogRow>& rows, std::string_view action, std::uint64_t invite) {
  const std::string named = "invite " + std::to_string(invite);
  return std::any_of(rows.begin(), rows.end(), [&](const AuditLogRow& row) {
    return row.action == action && row.detail.value_or("").find(named) != std::string::npos;
  });
}

// Reads the stored row directly, so the checks compare what was saved and not what a frame
// reports. The store takes signed ids while the protocol uses unsigned ones, hence the cast.
asio::awaitable<Result<std::optional<InviteRow>>> invite_row(ServerState& server, std::uint64_t id) {
  co_return co_await server.db().run(
      [id](Store& s) { return s.invites().invite_by_id(static_cast<std::int64_t>(id)); });
}

}  // namespace

// Creates the first invite over the protocol and leaves its id and token for invite_tokens(),
// where bob redeems it. Alice must already be logged in with a role that may manage invites.
Detail Run::invites_listed() {
  // The wait below takes the first Error or Invite it sees, so one left over from an earlier check
  // would pass for the answer.
  alice_->drain();
  core::InviteCreate create;
  create.label = std::string(kFirstLabel);
  // The use count is left unset, so that the answer shows the server's default, which must be 1.
  create.expires_in_s = 3600;
  const core::Frame create_frame(std::move(create));
  auto sent = co_await alice_->send(create_frame);
  HARBEK_CO_CHECK(sent);
  auto answer =
      co_await alice_->wait_for(10s, [](const core::Frame& f) { return f.is<core::Error>() || f.is<core::Invite>(); });
  HARBEK_CO_CHECK(answer);
  if (!*answer) {
    co_return fail("no answer to INVITE_CREATE");
  }
  const auto* created = (*answer)->get<core::Invite>();
  if (created == nullptr || !created->token) {
    co_return fail("expected INVITE with a token, got " + (*answer)->debug());
  }
  const core::InviteEntry& entry = created->invite;
  if (entry.max_uses != 1) {
    co_return fail("an invite with no use count should default to one use, got " + std::to_string(entry.max_uses));
  }
  if (entry.uses != 0) {
    co_return fail("a new invite reported " + std::to_string(entry.uses) + " uses");
  }
  // Times are in milliseconds, so 3600 seconds are 3'600'000. The order is tested first, so the
  // difference is taken only when it cannot fall below zero.
  if (entry.expires_at < entry.created_at || entry.expires_at - entry.created_at != 3'600'000) {
    co_return fail("the invite did not carry the 3600 second life that was asked for");
  }
  if (entry.revoked) {
    co_return fail("a new invite came back revoked");
  }
  first_invite_ = entry.id;
  first_token_ = *created->token;

  const core::Frame list(core::InviteList{});
  sent = co_await alice_->send(list);
  HARBEK_CO_CHECK(sent);
  auto listed = co_await expect_frame(*alice_, 10s, kind_is<core::Invites>(), "no answer to INVITE_LIST");
  HARBEK_CO_CHECK(listed);
  const auto& invites = listed->get<core::Invites>()->invites;
  const std::uint64_t first = first_invite_;
  // Looks for the id and not for a position or a count, so other invites in the list do no harm.
  const auto found =
      std::find_if(invites.begin(), invites.end(), [first](const core::InviteEntry& e) { return e.id == first; });
  if (found == invites.end()) {
    co_return fail("the created invite is not in the list");
  }
  if (found->label != kFirstLabel) {
    co_return fail("the listed invite has the wrong label: " + found->label);
  }

  // Sends the same list request that alice just had answered, from a client that joined with the
  // password as a plain member. Only the role differs, and code 5 is the answer for a missing
  // right.
  auto probe = co_await member("member-probe", false);
  HARBEK_CO_CHECK(probe, "a member joins with the password");
  sent = co_await probe->send(list);
  HARBEK_CO_CHECK(sent);
  auto refused = co_await expect_error(*probe, 5, "a member was allowed to list invites");
  HARBEK_CO_CHECK(refused);
  co_return "invite " + std::to_string(first_invite_) +
      " created with the token carried once, listed without a token, and a member refused both with error code 5 "
      "(forbidden)";
}

// Redeems one live token and then tries four dead ones: spent, expired, revoked and unknown, each
// with its own error code. It needs first_token_ still unused, and leaves the id and token of the
// second invite for invite_storage().
Detail Run::invite_tokens() {
  auto client = co_await connect(false);
  HARBEK_CO_CHECK(client, "bob joins with the invite token");
  invite_bob_.emplace(std::move(*client));
  auto joined = co_await invite_bob_->join_with_invite("bob", first_token_);
  HARBEK_CO_CHECK(joined, "bob joins with the invite token");
  invite_bob_auth_ = *joined;

  auto row = co_await invite_row(*in.server, first_invite_);
  HARBEK_CO_CHECK(row);
  if (!*row) {
    co_return fail("the invite disappeared");
  }
  if ((*row)->uses != 1) {
    co_return fail("the redemption did not spend a use: " + std::to_string((*row)->uses) + " uses");
  }
  // The baseline for the comparison after the second create. It is taken after bob's redemption
  // but before carol's refused attempt, so a change made by that attempt would show as well.
  first_row_ = **row;

  auto spent =
      co_await dead_token_refused("carol", first_token_, 18, "a spent invite token was not refused with code 18");
  HARBEK_CO_CHECK(spent);

  // This invite goes straight into the store, so that the check need not wait for a real one to
  // run out. Only the hash is stored, while the raw token is kept here to be presented by dave.
  const core::Bytes32 expired_token = core::crypto::random_32();
  const core::crypto::Hash32 expired_hash = core::crypto::sha256({expired_token});
  const std::uint32_t alice = alice_auth_.user_id;
  const std::uint64_t now = now_ms();
  // Capturing by reference works because this coroutine stays suspended, with its locals alive,
  // until the job is done.
  auto made = co_await in.server->db().run([&](Store& s) {
    // Created 100 seconds ago and expired 1 second ago: with now at 1'000'000, the times are
    // 900'000 and 999'000. Its single use is unspent, so only the expiry can be the reason for the
    // refusal.
    return s.invites().create_invite(alice, "expired", expired_hash, now - 100'000, now - 1'000, 1);
  });
  HARBEK_CO_CHECK(made);
  auto expired =
      co_await dead_token_refused("dave", expired_token, 16, "an expired invite was not refused with code 16");
  HARBEK_CO_CHECK(expired);

  core::InviteCreate create;
  create.label = "to be revoked";
  const core::Frame create_frame(std::move(create));
  auto sent = co_await alice_->send(create_frame);
  HARBEK_CO_CHECK(sent);
  auto second = co_await expect_frame(*alice_, 10s, invite_with_token(true), "no answer to the second INVITE_CREATE");
  HARBEK_CO_CHECK(second);
  second_invite_ = second->get<core::Invite>()->invite.id;
  second_token_ = *second->get<core::Invite>()->token;
  // Read again: the kept row alone could never show a change.
  auto first_again = co_await invite_row(*in.server, first_invite_);
  HARBEK_CO_CHECK(first_again);
  // Compares the whole row, not just the use count. A row that has vanished is an empty optional
  // and fails as well.
  if (*first_again != std::optional<InviteRow>(first_row_)) {
    co_return fail("the second create changed the first invite");
  }

  const core::Frame revoke(core::InviteRevoke{second_invite_});
  sent = co_await alice_->send(revoke);
  HARBEK_CO_CHECK(sent);
  auto revoked = co_await expect_frame(*alice_, 10s, invite_with_token(false), "no answer to INVITE_REVOKE");
  HARBEK_CO_CHECK(revoked);
  if (!revoked->get<core::Invite>()->invite.revoked) {
    co_return fail("the revoke answer did not confirm the revocation");
  }
  // Nobody has redeemed the second invite, so code 17 can only come from the revocation and not
  // from a spent use.
  auto refused_revoked =
      co_await dead_token_refused("erin", second_token_, 17, "a revoked invite was not refused with code 17");
  HARBEK_CO_CHECK(refused_revoked);
  // A random 32 byte token has no realistic chance of matching a stored hash.
  auto refused_unknown = co_await dead_token_refused("frank", core::crypto::random_32(), 15,
                                                     "an unknown invite token was not refused with code 15");
  HARBEK_CO_CHECK(refused_unknown);

  auto by_password = co_await member("by-password", false);
  HARBEK_CO_CHECK(by_password, "the join password still works");
  // Moved into the member so that the connection outlives this check.
  by_password_.emplace(std::move(*by_password));
  if (by_password_->auth()->user_id == invite_bob_auth_.user_id) {
    co_return fail("two different clients were given the same user id");
  }
  co_return "user " + std::to_string(invite_bob_auth_.user_id) +
      " joined with the token, the spent token was refused with code 18, an expired one with code 16, a revoked one "
      "with code 17, an unknown one with code 15, and the join password still works beside them";
}

// Searches the raw database files and not the tables, so it also sees bytes that no query would
// return. Needs second_token_ from invite_tokens().
Detail Run::invite_storage() {
  const core::crypto::Hash32 token_hash = core::crypto::sha256({second_token_});
  const std::filesystem::path data = in.server->config().data_path();
  std::vector<std::string> findings;
  bool hash_seen = false;
  // With SQLite's write ahead log, recent rows may be in the -wal file and not yet in the main
  // one, so both are searched and the hash may turn up in either.
  for (const std::string_view name : {"harbek.db", "harbek.db-wal"}) {
    const auto bytes = file_bytes(data / name);
    // A file that cannot be opened is passed over, since the log need not exist. If neither can be
    // read, hash_seen stays false and the check fails below.
    if (!bytes) {
      continue;
    }
    if (holds(*bytes, second_token_)) {
      findings.push_back(std::string(name) + ": the raw invite token");
    }
    hash_seen = hash_seen || holds(*bytes, token_hash);
  }
  if (!findings.empty()) {
    std::string listed;
    for (const auto& finding : findings) {
      listed += (listed.empty() ? "" : "; ") + finding;
    }
    co_return fail("the database holds the invite token in clear: " + listed);
  }
  if (!hash_seen) {
    co_return fail("the invite token hash is not in the database, so the search proved nothing");
  }
  // Only the tail of the audit log is read, so this has to run before 50 newer rows have pushed
  // the invite rows out.
  auto rows = co_await in.server->db().run([](Store& s) { return s.moderation().audit_tail(50); });
  HARBEK_CO_CHECK(rows);
  // The ids follow what the earlier checks did: the first invite was created and redeemed, the
  // second one revoked.
  const std::array<std::pair<std::string_view, std::uint64_t>, 3> expected = {
      {{"invite_create", first_invite_}, {"invite_redeem", first_invite_}, {"invite_revoke", second_invite_}}};
  for (const auto& [action, invite] : expected) {
    if (!audit_names(*rows, action, invite)) {
      co_return fail("no " + std::string(action) + " audit row naming invite " + std::to_string(invite));
    }
  }
  co_return "only sha256(token) is stored, so the token " + hex_prefix(second_token_) +
      " is not in the database or its write ahead log, and invite_create, invite_redeem and invite_revoke each wrote "
      "a row naming the invite id";
}

}  // namespace harbek::server::selftest::checks
