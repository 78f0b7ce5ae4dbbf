/*
 * Runs the handlers that store, look up, check and delete login names against an in-process
 * server, and checks the frames answered, the rows stored and the audit log. A test registers
 * members, opens sessions for them, runs a handler to its end and then drains the session.
 * Draining empties the queue, so answers left over from an earlier call are drained before the
 * call whose answers are counted. The member registered first is special, so several tests
 * register an owner ahead of the member they are about, while the promotion tests start from a
 * server whose superadmin was demoted.
 */
#include "handlers/accounts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts_test_support.h"
#include "limits/limits.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/accounts.h"
#include "store/moderation.h"
#include "store/roles.h"
#include "store/users.h"

namespace harbek::server {
namespace {

using testing_support::directory_member;
using testing_support::directory_session;
using testing_support::DirectoryMember;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::handled;
using testing_support::hub_on;
using testing_support::sent_errors;
using testing_support::SentErrors;
using testing_support::StateHarness;
namespace role = core::limits::role;

// Fourteen days in milliseconds, 1,209,600,000: the longest a renamed account's old name may still
// have to run on its hold.
constexpr std::uint64_t kHoldMs = 14ULL * 24 * 3600 * 1000;

// The salt of 16 bytes and the sealed identity of 48 lie inside their limits of 1 to 32 and 1 to
// 131072 bytes, so only the name can get this frame refused for its content.
core::AccountPut account_named(const std::string& name) {
  return core::AccountPut{name, core::Bytes(16, 7), core::Bytes(48, 9)};
}

// The temporary frame lives until handled returns, which is long enough for a handler that keeps a
// reference to it. The answers stay queued on the session, and a caller that counts frames later
// has to drain them first.
void put_account(StateHarness& h, const std::shared_ptr<Session>& session, const std::string& name) {
  handled(handlers::handle_account_put(h.state(), session, account_named(name)));
}

// The first dereference opens the store's result and the second the row in it. Neither is checked,
// so the user must exist.
std::uint64_t tier_of_user(StateHarness& h, std::uint32_t user) { return (*h.store().users().user_by_id(user))->role; }

// The audit rows, oldest first, as (action, detail).
std::vector<std::pair<std::string, std::string>> audit_rows(StateHarness& h) {
  // The store hands the rows back newest first, hence the walk from the end below. Only the latest
  // 100 rows are seen, which is plenty for a test that writes a handful.
  auto rows = h.store().moderation().audit_tail(100);
  EXPECT_TRUE(rows);
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    // A row without a detail is kept as an empty string, so that rows can be compared as plain
    // pairs.
    out.emplace_back(it->action, it->detail.value_or(""));
  }
  return out;
}

// Takes everything queued on the session, not just the account frame. An answer left from an
// earlier put would make the count two and fail here. On a wrong count of zero it returns an empty
// info, so the test goes on without reading past an empty vector.
core::AccountInfo only_info(Session& session) {
  const auto infos = frames_of<core::AccountInfo>(drain(session));
  EXPECT_EQ(infos.size(), 1u);
  return infos.empty() ? core::AccountInfo{} : infos[0];
}

// A server whose first registered user is no longer its superadmin, as after a demotion.
struct Ownerless {
  StateHarness h;
  DirectoryMember ada;
  std::shared_ptr<Session> session;

  explicit Ownerless(Config config = Config::defaults()) : h(std::move(config)) {
    ada = directory_member(h, "Ada");
    // The role is changed in the store directly, without a handler. That writes no audit row,
    // which lets the first test compare the whole log with just the two rows of its put.
    EXPECT_TRUE(h.store().roles().set_role(ada.user, role::guest));
    session = directory_session(h, ada);
  }
};

// The promotion is recorded ahead of the account row, and the account row already names the new
// role. The capitals in "Ada.L" are folded before the name is stored, logged and answered.
TEST(AccountPut, the_first_owner_becomes_superadmin_with_two_audit_rows) {
  Ownerless s;
  put_account(s.h, s.session, "Ada.L");
  EXPECT_EQ(tier_of_user(s.h, s.ada.user), role::superadmin);
  const std::string id = std::to_string(s.ada.user);
  // The whole log is compared, so an extra row or a swapped order fails as well as a wrong text.
  EXPECT_EQ(audit_rows(s.h), (std::vector<std::pair<std::string, std::string>>{
                                 {"role_set", "user " + id + " is now superadmin"},
                                 {"account", "username ada.l, role superadmin"}}));
  const core::AccountInfo info = only_info(*s.session);
  EXPECT_EQ(info.username, std::optional<std::string>("ada.l")) << "the name is answered folded";
  EXPECT_FALSE(info.held_username);
  EXPECT_EQ(*s.h.store().accounts().account_for_user(s.ada.user), std::optional<std::string>("ada.l"));
}

// Two members of a server with no superadmin put their first accounts at once: wherever the other's lands in
// the first one's waits, one of them becomes the superadmin, not both.
TEST(AccountPut, two_first_accounts_at_once_make_one_superadmin) {
  // Each round moves Bob's put to a later store call of Ada's. The server is built anew each time,
  // because once someone is superadmin the first-owner promotion is no longer open to either of
  // them.
  for (std::size_t calls = 1; calls <= 4; ++calls) {
    SCOPED_TRACE("the other account landing at store call " + std::to_string(calls));
    Ownerless s;
    const DirectoryMember bob = directory_member(s.h, "Bob");
    const auto bob_session = directory_session(s.h, bob);
    // The handler keeps a reference to its frame: it outlives the run.
    const core::AccountPut ada_frame = account_named("ada");
    // Ada's put is started, and at the chosen store call the lambda runs Bob's whole put before
    // hers goes on. Whatever she read before that point may then be out of date.
    ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(
        s.h.state(), handlers::handle_account_put(s.h.state(), s.session, ada_frame),
        [&] { put_account(s.h, bob_session, "bob"); }, calls));
    const std::uint64_t ada_tier = tier_of_user(s.h, s.ada.user);
    const std::uint64_t bob_tier = tier_of_user(s.h, bob.user);
    // Adding the two comparisons counts the superadmins: 0 would mean that nobody was promoted, 2
    // that both were.
    EXPECT_EQ((ada_tier == role::superadmin) + (bob_tier == role::superadmin), 1)
        << "ada " << ada_tier << ", bob " << bob_tier;
  }
}

// With a name configured, the first account no longer makes its owner superadmin; only the
// matching name does. The comparison is made on folded names: the configured "Root_1" and the
// "ROOT_1" that Bob asks for both come to root_1. Ada's put still lifts her from guest to member.
TEST(AccountPut, a_configured_superadmin_name_decides_the_tier) {
  Config config = Config::defaults();
  config.roles.superadmin = "Root_1";
  Ownerless s(config);
  const DirectoryMember bob = directory_member(s.h, "Bob");
  auto bobs = directory_session(s.h, bob);
  put_account(s.h, s.session, "ada");
  EXPECT_EQ(tier_of_user(s.h, s.ada.user), role::member) << "no first owner while a name is configured";
  put_account(s.h, bobs, "bob");
  EXPECT_EQ(tier_of_user(s.h, bob.user), role::member);
  put_account(s.h, bobs, "ROOT_1");
  EXPECT_EQ(tier_of_user(s.h, bob.user), role::superadmin) << "a rename to the configured name";
}

// A hyphen is outside the characters a username may have, so nobody can claim "the-owner". The
// setting still counts as a configured name, which is why Ada's later valid put makes her a member
// and not the superadmin.
TEST(AccountPut, a_configured_name_with_a_hyphen_can_never_be_taken) {
  Config config = Config::defaults();
  config.roles.superadmin = "the-owner";
  Ownerless s(config);
  handled(handlers::handle_account_put(s.h.state(), s.session, account_named("the-owner")));
  EXPECT_EQ(sent_errors(*s.session),
            (SentErrors{{8, "a username is 3 to 32 characters of a-z, 0-9, _ or ."}}));
  put_account(s.h, s.session, "lovelace");
  EXPECT_EQ(tier_of_user(s.h, s.ada.user), role::member) << "first-owner promotion stays off";
}

TEST(AccountPut, refuses_bad_names_salts_and_sealed_identities_in_order) {
  struct Case {
    core::AccountPut put;
    std::string error;
  };
  // Each case breaks one rule and keeps the other fields valid, so the text shows which check
  // refused it. The lengths sit right at the edges: a name of 2 characters against a minimum of 3,
  // and a salt of 0 or 33 bytes against the range of 1 to 32.
  const Case cases[] = {
      {account_named("ab"), "a username is 3 to 32 characters of a-z, 0-9, _ or ."},
      {account_named("admin"), "that username is reserved on this server"},
      {core::AccountPut{"abc", {}, core::Bytes(4, 1)}, "the salt must be 1 to 32 bytes"},
      {core::AccountPut{"abc", core::Bytes(33, 1), core::Bytes(4, 1)}, "the salt must be 1 to 32 bytes"},
      {core::AccountPut{"abc", core::Bytes(4, 1), {}}, "the sealed identity must be 1 to 131072 bytes"},
  };
  Ownerless s;
  for (const Case& c : cases) {
    handled(handlers::handle_account_put(s.h.state(), s.session, c.put));
    EXPECT_EQ(sent_errors(*s.session), (SentErrors{{8, c.error}})) << c.put.username;
  }
  // All five puts ran for the same user, so an account left behind by any one of them would show
  // here.
  EXPECT_FALSE(*s.h.store().accounts().account_for_user(s.ada.user));
}

TEST(AccountPut, a_rename_holds_the_old_name_for_its_owner_alone) {
  StateHarness h;
  // Registered first to take the place of the server's first user, so that Ada's and Bob's puts
  // give them the role of member.
  directory_member(h, "Owner");
  const DirectoryMember ada = directory_member(h, "Ada");
  const DirectoryMember bob = directory_member(h, "Bob");
  auto adas = directory_session(h, ada);
  auto bobs = directory_session(h, bob);
  put_account(h, adas, "ada");
  // Without this the answer to the first put would still be queued and only_info would count two.
  drain(*adas);
  put_account(h, adas, "ada2");
  const core::AccountInfo info = only_info(*adas);
  EXPECT_EQ(info.username, std::optional<std::string>("ada2"));
  EXPECT_EQ(info.held_username, std::optional<std::string>("ada"));
  ASSERT_TRUE(info.hold_remaining_ms);
  EXPECT_LE(*info.hold_remaining_ms, kHoldMs);
  // Some time passes between the rename and the answer, so the remaining hold is a little under
  // the full fourteen days. A minute of slack is allowed: between 1,209,540,000 and 1,209,600,000.
  EXPECT_GE(*info.hold_remaining_ms, kHoldMs - 60000);
  EXPECT_EQ(audit_rows(h).back(), (std::pair<std::string, std::string>{
                                      "account", "renamed username ada to ada2, role member"}));

  drain(*bobs);
  handled(handlers::handle_account_put(h.state(), bobs, account_named("ada")));
  EXPECT_EQ(sent_errors(*bobs), (SentErrors{{20, "that username is already taken on this server"}}));
  for (auto* session : {&adas, &bobs}) {
    // The name is asked for in capitals and answered folded. Both sessions ask the same question
    // and get different answers, because a held name is free for its holder alone.
    handled(handlers::handle_account_available(h.state(), *session, core::AccountAvailable{"ADA"}));
    const auto answers = frames_of<core::AccountAvailability>(drain(**session));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].username, "ada");
    EXPECT_EQ(answers[0].available, *session == adas) << "only the holder may take it back";
  }
  // Putting the name one already has is no rename, so the audit row carries the plain text,
  // without an old name.
  put_account(h, adas, "ada2");
  EXPECT_EQ(audit_rows(h).back(), (std::pair<std::string, std::string>{"account", "username ada2, role member"}));
}

// The third argument gives the member an account under that name. A name in present use is
// reported as unavailable even to the one who has it, unlike a held name, which its holder may
// take back. "Admin" is refused in its folded form.
TEST(AccountAvailable, reserved_and_taken_names_are_unavailable_even_to_their_owner) {
  StateHarness h;
  directory_member(h, "Owner");
  const DirectoryMember ada = directory_member(h, "Ada", "ada");
  auto session = directory_session(h, ada);
  for (const auto& [name, available] :
       std::vector<std::pair<std::string, bool>>{{"Admin", false}, {"ada", false}, {"free_name", true}}) {
    handled(handlers::handle_account_available(h.state(), session, core::AccountAvailable{name}));
    const auto answers = frames_of<core::AccountAvailability>(drain(*session));
    ASSERT_EQ(answers.size(), 1u) << name;
    EXPECT_EQ(answers[0].available, available) << name;
    EXPECT_FALSE(answers[0].ed25519) << name;
  }
}

TEST(AccountPut, the_eleventh_new_account_from_one_address_is_refused_while_renames_pass) {
  StateHarness h;
  directory_member(h, "Owner");
  std::vector<std::shared_ptr<Session>> sessions;
  for (int i = 0; i < 11; ++i) {
    // Each round brings a new user and a new session, so the address is what the eleven puts have
    // in common and the limit cannot be met per user or per connection.
    auto session = directory_session(h, directory_member(h, "member " + std::to_string(i)));
    handled(handlers::handle_account_put(h.state(), session, account_named("member_" + std::to_string(i))));
    const auto errors = frames_of<core::Error>(drain(*session));
    // Rounds 0 to 9 use up the ten accounts allowed, and round 10 is the eleventh put.
    if (i < 10) {
      EXPECT_TRUE(errors.empty()) << i;
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code, 7u);
      EXPECT_EQ(errors[0].detail, "too many new accounts from this address; the limit is 10 an hour");
    }
    sessions.push_back(session);
  }
  // The first member already has an account, so this put only changes its name and passes although
  // the address has no new accounts left.
  handled(handlers::handle_account_put(h.state(), sessions[0], account_named("renamed_0")));
  EXPECT_EQ(frames_of<core::AccountInfo>(drain(*sessions[0])).size(), 1u) << "a rename was limited";
}

TEST(AccountGet, lookups_by_name_are_limited_and_the_own_state_is_not) {
  StateHarness h;
  directory_member(h, "Owner");
  const DirectoryMember ada = directory_member(h, "Ada", "ada");
  auto session = directory_session(h, ada);
  // Lookups that find nothing use up the allowance too.
  for (int i = 0; i < 10; ++i) {
    handled(handlers::handle_account_get(h.state(), session, core::AccountGet{"nobody"}));
    EXPECT_EQ(sent_errors(*session), (SentErrors{{19, "no account with that name on this server"}})) << i;
  }
  // This name exists, and the eleventh lookup is still answered with the limit, so a caller over
  // it learns nothing about the name.
  handled(handlers::handle_account_get(h.state(), session, core::AccountGet{"ada"}));
  EXPECT_EQ(sent_errors(*session), (SentErrors{{7, "account lookups are limited to 10 per minute"}}));
  for (int i = 0; i < 3; ++i) {
    // A get without a name asks for the caller's own account. It passes while the lookups by name
    // are still exhausted.
    handled(handlers::handle_account_get(h.state(), session, core::AccountGet{std::nullopt}));
    EXPECT_EQ(only_info(*session).username, std::optional<std::string>("ada"));
  }
}

// Ten connections make one availability check each, and an eleventh is refused a lookup. This
// shows two things at once: the count is kept by address, and both kinds of question draw on the
// same allowance.
TEST(AccountGet, the_address_limit_holds_across_connections) {
  StateHarness h;
  for (int i = 0; i < 10; ++i) {
    auto session = h.connect({.user = std::nullopt, .phase = Phase::Greeted});
    handled(handlers::handle_account_available(h.state(), session, core::AccountAvailable{"someone"}));
    EXPECT_EQ(frames_of<core::AccountAvailability>(drain(*session)).size(), 1u);
  }
  auto late = h.connect({.user = std::nullopt, .phase = Phase::Greeted});
  handled(handlers::handle_account_get(h.state(), late, core::AccountGet{"someone"}));
  EXPECT_EQ(sent_errors(*late), (SentErrors{{7, "account lookups are limited to 10 per minute"}}));
}

TEST(AccountGet, a_known_name_answers_the_sealed_identity_and_passes_the_join_gate) {
  Config config = Config::defaults();
  config.join.enabled = true;
  StateHarness h(config);
  directory_member(h, "Ada", "ada");  // the account the lookup finds
  auto session = h.connect({.user = std::nullopt, .phase = Phase::Greeted});
  // The blanks are trimmed and the capitals folded before the lookup, so " ADA " finds ada.
  handled(handlers::handle_account_get(h.state(), session, core::AccountGet{" ADA "}));
  const core::AccountInfo info = only_info(*session);
  EXPECT_EQ(info.username, std::optional<std::string>("ada"));
  // These are the bytes directory_member stored with the account, so the lookup has to hand back
  // exactly what was put there.
  EXPECT_EQ(info.salt, std::optional<core::Bytes>(core::Bytes(16, 1)));
  EXPECT_EQ(info.wrapped, std::optional<core::Bytes>(core::Bytes(48, 2)));
  EXPECT_FALSE(info.held_username);
  // The session has no user, yet finding a known account is enough to let it past the join gate.
  EXPECT_TRUE(session->snapshot().joined);

  // Being past the gate is not being signed in: a get without a name needs a user whose account it
  // can show, and this session has none.
  handled(handlers::handle_account_get(h.state(), session, core::AccountGet{std::nullopt}));
  EXPECT_EQ(sent_errors(*session), (SentErrors{{3, "authenticate before sending this frame"}}));
}

TEST(AccountDelete, removes_the_name_keeps_the_hold_and_says_what_was_there) {
  StateHarness h;
  directory_member(h, "Owner");
  const DirectoryMember ada = directory_member(h, "Ada");
  auto session = directory_session(h, ada);
  // Deleting when there is no account is no error. It writes an audit row of its own and answers
  // with an empty info.
  handled(handlers::handle_account_delete(h.state(), session, core::AccountDelete{}));
  EXPECT_EQ(audit_rows(h).back(), (std::pair<std::string, std::string>{"account", "nothing was stored"}));
  EXPECT_EQ(only_info(*session), core::AccountInfo{});

  // The second put is a rename, which leaves ada_two as the present name and ada on hold. The
  // delete below takes away only the first of these.
  put_account(h, session, "ada");
  put_account(h, session, "ada_two");
  drain(*session);
  handled(handlers::handle_account_delete(h.state(), session, core::AccountDelete{}));
  EXPECT_EQ(audit_rows(h).back(),
            (std::pair<std::string, std::string>{"account", "removed the login name ada_two"}));
  const core::AccountInfo info = only_info(*session);
  EXPECT_FALSE(info.username);
  EXPECT_EQ(info.held_username, std::optional<std::string>("ada")) << "the hold of the earlier rename stays";
  EXPECT_FALSE(*h.store().accounts().account_for_user(ada.user));
  EXPECT_TRUE(*h.store().users().user_by_id(ada.user)) << "the user went with the name";
}

}  // namespace
}  // namespace harbek::server
