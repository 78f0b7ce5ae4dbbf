/*
 * Tests the store behind the admin panel on an in-memory database: user search, the registry of
 * servers, panel sessions and counters. A registry row moves between status values: a run claims
 * it with a guarded change that answers whether it succeeded, later writes its result, and
 * recovery settles rows that a restart caught in between. Yes-or-no answers are read with value_or
 * and the opposite of the expected value, so a store error fails the check instead of passing for
 * an answer.
 */
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "store/admin.h"
#include "store_social_rows.h"
#include "store_test_support.h"
#include "store_user_rows.h"

namespace harbek::server {
namespace {

using testing_support::exec;
using testing_support::insert_user;
using testing_support::key_of;
using testing_support::one;

class Admin : public testing_support::InMemoryStore {
 protected:
  // On an error or a missing row this records a failure and returns a default row, so the caller's
  // field checks still have something to compare.
  AdminServerRow server(std::int64_t id) {
    auto r = store_->admin().admin_server(id);
    EXPECT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r && *r) << "no registry row " << id;
    return r && *r ? **r : AdminServerRow{};
  }
  // A hand-made row put into `status`, public, with subdomain "old".
  std::int64_t row_in(const std::string& status) {
    auto id = store_->admin().admin_server_add("s", "s.lan", 8443, "", 10);
    EXPECT_TRUE(id) << id.error().report();
    // Plain SQL bypasses the status guards, so a test can start from a state such as "destroying"
    // directly. ctid keeps its default of 0, which a retry needs, and the log text is a marker
    // that shows whether a later call cleared it.
    exec(conn(), "UPDATE admin_server SET status = '" + status + "', public = 1, subdomain = 'old', "
                 "log_tail = 'tail' WHERE id = " + std::to_string(id.value_or(0)));
    return id.value_or(0);
  }
};

// The query is trimmed and compared with both the display name and the login name. Users 2 and 3
// are set up to match by display name and user 4 by the login "nightly".
TEST_F(Admin, UserPageMatchesNamesAndCountsEveryMatch) {
  for (std::uint32_t id = 1; id <= 4; ++id) {
    insert_user(conn(), id);
  }
  exec(conn(), "UPDATE users SET display_name = 'Night Owl' WHERE id = 2");
  exec(conn(), "UPDATE users SET display_name = 'night shift' WHERE id = 3");
  exec(conn(), "INSERT INTO account (user_id, username, salt, wrapped) VALUES (4, 'nightly', x'00', x'00')");
  // Returns the ids on the page together with the total. With limit 1 and offset 1 the matches 2,
  // 3, 4 give the page {3} and still a total of 3.
  auto ids = [&](std::string_view q, std::uint64_t limit, std::uint64_t offset) {
    auto r = store_->admin().admin_user_page(q, limit, offset);
    EXPECT_TRUE(r) << r.error().report();
    std::vector<std::uint32_t> out;
    for (const auto& u : r->first) {
      out.push_back(u.id);
    }
    return std::pair{out, r->second};
  };
  using Page = std::pair<std::vector<std::uint32_t>, std::uint64_t>;
  EXPECT_EQ(ids("   ", 50, 0), (Page{{1, 2, 3, 4}, 4})) << "only spaces is the empty query";
  EXPECT_EQ(ids(" NIGHT ", 50, 0), (Page{{2, 3, 4}, 3})) << "display names and login names, any ASCII case";
  EXPECT_EQ(ids("night", 1, 1), (Page{{3}, 3})) << "the total counts every match, not the page";
  // "Night Owl" contains no percent sign and yet matches, so the character acts as a wildcard in
  // the search and is not compared literally.
  EXPECT_EQ(ids("%", 50, 0), (Page{{1, 2, 3, 4}, 4}));
  EXPECT_EQ(ids("owl", 50, 0), (Page{{2}, 1}));
}

// A server added by hand is ready at once, with both timestamps set to the given time. A pending
// one waits in "provisioning" with an empty host and port 8443, because its address is not known
// until its run reports it.
TEST_F(Admin, NewRowsReadBackWithTheirDefaults) {
  auto added = store_->admin().admin_server_add("lab", "lab.lan", 9000, "rack 2", 100);
  ASSERT_TRUE(added);
  AdminServerRow hand = server(*added);
  EXPECT_EQ(hand.status, "ready");
  EXPECT_FALSE(hand.is_public);
  EXPECT_FALSE(hand.created_by_panel);
  EXPECT_EQ(hand.ctid, 0u);
  EXPECT_EQ(hand.last_checked_at, 0u);
  EXPECT_EQ(hand.created_at, 100u);
  EXPECT_EQ(hand.updated_at, 100u);
  EXPECT_EQ(hand.join_url(kDefaultPublicZone), "https://lab.lan:9000/");

  auto pending = store_->admin().admin_server_pending("new", "blue", "jp", "ap", true, 200);
  ASSERT_TRUE(pending);
  AdminServerRow made = server(*pending);
  EXPECT_EQ(made.host, "");
  EXPECT_EQ(made.port, 8443);
  EXPECT_EQ(made.status, "provisioning");
  EXPECT_TRUE(made.created_by_panel);
  EXPECT_TRUE(made.is_public);
  EXPECT_EQ(made.subdomain, "blue");
  EXPECT_EQ(made.join_password, "jp");
  EXPECT_EQ(made.admin_password, "ap");

  auto all = store_->admin().admin_servers();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1], made);
  // The fallback is an engaged row, so a failed read would turn this check red, while a missing
  // row reads as empty.
  EXPECT_FALSE(store_->admin().admin_server(999).value_or(AdminServerRow{}));
}

// The order is the public name, then the container ip, then the host. The public name needs both
// the flag and a subdomain, and its link carries no port; the other two always write the port,
// even 443. Port 0, or neither ip nor host, gives an empty link.
TEST_F(Admin, JoinUrlPrefersThePublishedNameThenTheContainerAddress) {
  struct Case {
    bool is_public;
    const char* subdomain;
    const char* ip;
    const char* host;
    std::uint16_t port;
    std::string expected;
  };
  const Case cases[] = {
      {true, "blue", "10.0.0.5", "h.lan", 8443, "https://blue." + std::string(kDefaultPublicZone) + "/"},
      {true, "", "10.0.0.5", "h.lan", 8443, "https://10.0.0.5:8443/"},
      {false, "blue", "", "h.lan", 443, "https://h.lan:443/"},
      {false, "", "10.0.0.5", "", 0, ""},
      {false, "", "", "", 8443, ""},
  };
  for (const Case& c : cases) {
    AdminServerRow row;
    row.is_public = c.is_public;
    row.subdomain = c.subdomain;
    row.ip = c.ip;
    row.host = c.host;
    row.port = c.port;
    EXPECT_EQ(row.join_url(kDefaultPublicZone), c.expected) << c.subdomain << " " << c.ip << " " << c.host << " " << c.port;
  }
}

// Each starting status gets a fresh row for each of the four operations, so one result cannot
// influence the next. row_in makes these rows public with subdomain "old", which shows what an
// operation keeps or clears.
TEST_F(Admin, ClaimsAndRetriesFollowTheStatusGuards) {
  struct Case {
    const char* from;
    bool busy;        // admin_server_busy with "restarting" succeeds
    bool retry;       // admin_server_retry succeeds
    const char* failed;  // status after admin_server_failed
    const char* recovered;  // status after admin_server_recover_in_flight
    bool public_after_recovery;
  };
  // Ready, public and failed rows are at rest and can be claimed; the other four belong to a run
  // in progress. Retry is narrower and refuses a public row as well.
  const Case cases[] = {
      {"ready", true, true, "ready", "ready", true},
      {"public", true, false, "public", "public", true},
      {"failed", true, true, "failed", "failed", true},
      {"provisioning", false, false, "failed", "failed", true},
      {"publishing", false, false, "publishing", "ready", false},
      // A restart leaves the public name in place, so the flag and the status come back with it.
      {"restarting", false, false, "restarting", "public", true},
      {"destroying", false, false, "destroying", "ready", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const std::int64_t busy = row_in(c.from);
    // If the call fails, value_or supplies the wrong answer on purpose, so the comparison fails in
    // both the true and the false cases.
    EXPECT_EQ(store_->admin().admin_server_busy(busy, "restarting", std::nullopt, 50).value_or(!c.busy), c.busy);
    AdminServerRow after = server(busy);
    EXPECT_EQ(after.status, c.busy ? "restarting" : c.from);
    EXPECT_TRUE(after.is_public) << "a claim keeps the public flag";
    EXPECT_EQ(after.subdomain, "old") << "no subdomain given keeps the stored one";

    // An accepted retry starts afresh: the status becomes "provisioning", and the public flag and
    // the old log are cleared. A refused one must leave the three as they were.
    const std::int64_t retry = row_in(c.from);
    EXPECT_EQ(store_->admin().admin_server_retry(retry, 60).value_or(!c.retry), c.retry);
    after = server(retry);
    EXPECT_EQ(after.status, c.retry ? "provisioning" : c.from);
    EXPECT_EQ(after.is_public, !c.retry);
    EXPECT_EQ(after.log_tail, c.retry ? "" : "tail");

    // A failure report stores the error, the log and the time and clears the public flag in each
    // state, but it changes the status of a provisioning row alone. A row that was "publishing"
    // keeps that status here.
    const std::int64_t failed = row_in(c.from);
    ASSERT_TRUE(store_->admin().admin_server_failed(failed, "boom", "last lines", 70));
    after = server(failed);
    EXPECT_EQ(after.status, c.failed);
    EXPECT_FALSE(after.is_public);
    EXPECT_EQ(after.error, "boom");
    EXPECT_EQ(after.log_tail, "last lines");
    EXPECT_EQ(after.updated_at, 70u);

    const std::int64_t recovered = row_in(c.from);
    // The rows left by the earlier steps may be in "restarting" or "provisioning" and would be
    // recovered too. Setting them to "ready" makes the count below speak for one row.
    exec(conn(), "UPDATE admin_server SET status = 'ready' WHERE id <> " + std::to_string(recovered));
    // A row was in flight exactly when recovery is expected to change its status. For "ready" the
    // two are equal, so the count must be 0 and the error stay empty.
    const bool in_flight = std::string(c.recovered) != c.from;
    EXPECT_EQ(store_->admin().admin_server_recover_in_flight(80).value_or(99), in_flight ? 1u : 0u);
    after = server(recovered);
    EXPECT_EQ(after.status, c.recovered);
    EXPECT_EQ(after.is_public, c.public_after_recovery);
    EXPECT_EQ(after.error, in_flight ? "the hub restarted while this run was in flight" : "");
    EXPECT_EQ(after.log_tail, "tail");
    // The next starting status must not find these rows, since recovery works on the entire table.
    exec(conn(), "DELETE FROM admin_server");
  }
}

// A retry accepts both of these statuses when ctid is 0, so the refusal here comes from ctid 7
// alone.
TEST_F(Admin, RetryingARowWithAContainerIsRefusedByTheClaim) {
  for (const char* status : {"ready", "failed"}) {
    SCOPED_TRACE(status);
    const std::int64_t with_container = row_in(status);
    exec(conn(), "UPDATE admin_server SET ctid = 7 WHERE id = " + std::to_string(with_container));
    EXPECT_FALSE(store_->admin().admin_server_retry(with_container, 60).value_or(true))
        << "a new run would overwrite the container id and lose the container";
    const AdminServerRow after = server(with_container);
    EXPECT_EQ(after.status, status);
    EXPECT_EQ(after.ctid, 7u);
    EXPECT_EQ(after.log_tail, "tail");
  }
}

// Both rows are restarting and differ in the public flag, which alone decides whether recovery
// makes them "public" or "ready". Both get the error text, because the run was cut short either
// way.
TEST_F(Admin, RecoveryReturnsARestartingRowToItsOwnPublicFlag) {
  const std::int64_t was_public = row_in("restarting");
  const std::int64_t was_private = row_in("restarting");
  exec(conn(), "UPDATE admin_server SET public = 0 WHERE id = " + std::to_string(was_private));
  EXPECT_EQ(store_->admin().admin_server_recover_in_flight(80).value_or(0), 2u);
  EXPECT_EQ(server(was_public).status, "public");
  EXPECT_TRUE(server(was_public).is_public);
  EXPECT_EQ(server(was_private).status, "ready");
  EXPECT_FALSE(server(was_private).is_public);
  EXPECT_EQ(server(was_private).error, "the hub restarted while this run was in flight");
}

// Follows one row through a whole life: pending, started, claimed for publishing, published,
// settled, probed and removed. Each step relies on the status left by the one before.
TEST_F(Admin, RunsRecordTheirResults) {
  auto id = store_->admin().admin_server_pending("new", "", "jp", "ap", false, 10);
  ASSERT_TRUE(id);
  ASSERT_TRUE(store_->admin().admin_server_started(*id, 105, "10.0.0.5", "h.lan", 8443, "fp", "sid", 20));
  AdminServerRow row = server(*id);
  EXPECT_EQ(row.status, "ready");
  EXPECT_EQ(row.ctid, 105u);
  EXPECT_EQ(row.join_url(kDefaultPublicZone), "https://10.0.0.5:8443/");

  // The claim stores the subdomain "green" along with the status; the publish call further down
  // takes no subdomain, yet the row is expected to have it.
  EXPECT_TRUE(store_->admin().admin_server_busy(*id, "publishing", std::string("green"), 30).value_or(false));
  EXPECT_FALSE(store_->admin().admin_server_busy(*id, "restarting", std::nullopt, 31).value_or(true))
      << "a second claim finds the row busy";
  ASSERT_TRUE(store_->admin().admin_server_published(*id, "green.zone", 443, 40));
  row = server(*id);
  EXPECT_EQ(row.status, "public");
  EXPECT_TRUE(row.is_public);
  EXPECT_EQ(row.subdomain, "green");
  EXPECT_EQ(row.port, 443);

  // Settling writes status, error and log together. The log call then replaces the text rather
  // than adding to it, and moves updated_at from 50 to 60.
  ASSERT_TRUE(store_->admin().admin_server_settle(*id, "ready", "tunnel down", "log", 50));
  ASSERT_TRUE(store_->admin().admin_server_log(*id, "more log", 60));
  ASSERT_TRUE(store_->admin().admin_server_record(*id, true, "200 OK", 70));
  row = server(*id);
  EXPECT_EQ(row.status, "ready");
  EXPECT_EQ(row.error, "tunnel down");
  EXPECT_EQ(row.log_tail, "more log");
  EXPECT_EQ(row.updated_at, 60u) << "a probe does not touch updated_at";
  EXPECT_EQ(row.last_checked_at, 70u);
  EXPECT_TRUE(row.last_ok);
  EXPECT_EQ(row.last_detail, "200 OK");

  EXPECT_TRUE(store_->admin().admin_server_credentials(*id, "j2", "a2", 80).value_or(false));
  // An unknown id is answered with false and not with an error, as is the second removal below.
  EXPECT_FALSE(store_->admin().admin_server_credentials(999, "j2", "a2", 80).value_or(true));
  EXPECT_TRUE(store_->admin().admin_server_remove(*id).value_or(false));
  EXPECT_FALSE(store_->admin().admin_server_remove(*id).value_or(true));
}

TEST_F(Admin, PanelSessionsEndAtTheirDeadline) {
  // The deadline is the start plus the lifetime, 1000 + 500 = 1500. The session is live at 1499
  // and over at 1500.
  auto expires = store_->admin().admin_session_create(key_of(1), "10.0.0.1", 1000, 500);
  ASSERT_TRUE(expires);
  EXPECT_EQ(*expires, 1500u);
  EXPECT_EQ(store_->admin().admin_session_live(key_of(1), 1499).value_or(std::nullopt),
            std::optional<std::uint64_t>(1500));
  // The fallback of 1 keeps an error from looking like an ended session. Asking about an expired
  // session also deletes its row, as the count below shows.
  EXPECT_EQ(store_->admin().admin_session_live(key_of(1), 1500).value_or(1), std::nullopt)
      << "a session ends at its deadline";
  EXPECT_EQ(one(conn(), "SELECT COUNT(*) FROM admin_session"), "0") << "the expired session is deleted";
  EXPECT_EQ(store_->admin().admin_session_live(key_of(9), 0).value_or(1), std::nullopt);

  ASSERT_TRUE(store_->admin().admin_session_create(key_of(2), "", 2000, 1000));  // ends at 3000
  ASSERT_TRUE(store_->admin().admin_session_create(key_of(3), "", 2000, 2000));  // ends at 4000
  // Creating a session at 3000 removes those whose deadline has come. The one ending at 3000 goes,
  // the one ending at 4000 stays, and with the new one that makes two.
  ASSERT_TRUE(store_->admin().admin_session_create(key_of(4), "", 3000, 10));
  EXPECT_EQ(one(conn(), "SELECT COUNT(*) FROM admin_session"), "2") << "a login sweeps the session ending now";
  // Key 3 is live until 4000, so the sweep leaves it in place and the insert meets the duplicate.
  // The refusal must not replace or extend the stored session.
  EXPECT_FALSE(store_->admin().admin_session_create(key_of(3), "", 3000, 10)) << "a stored token hash is refused";
  // 3000 plus the largest lifetime would wrap round to 2999 and be over at once, so the deadline
  // is capped at the maximum instead.
  EXPECT_EQ(store_->admin().admin_session_create(key_of(5), "", 3000, UINT64_MAX).value_or(0), UINT64_MAX);

  EXPECT_TRUE(store_->admin().admin_session_end(key_of(3)).value_or(false));
  EXPECT_FALSE(store_->admin().admin_session_end(key_of(3)).value_or(true));
}

TEST_F(Admin, UserNamesAndCounters) {
  for (std::uint32_t id : {1, 2, 3, 4}) {
    testing_support::insert_user(conn(), id);
  }
  // Both roles count as admins, giving 2, and one of them counts as a superadmin too.
  exec(conn(), "UPDATE users SET role = 3 WHERE id = 2; UPDATE users SET role = 4 WHERE id = 3;");
  exec(conn(), "INSERT INTO account (user_id, username, username_key, salt, wrapped) VALUES "
               "(1, 'Alice', 'alice', X'00', X'00'), (3, 'bob', 'bob', X'00', X'00')");
  // This ban has an until of 1 and is still expected in the count of bans.
  exec(conn(), "INSERT INTO bans (user_id, until) VALUES (4, 1)");
  exec(conn(), "INSERT INTO channels (id, kind, name) VALUES (1, 0, 'general'), (2, 2, '')");
  exec(conn(), "INSERT INTO badge (user_id, badge_id, issued_at) VALUES (1, 'early', 0)");

  // The map holds the name as stored in username, "Alice", not the folded key, and leaves out
  // users 2 and 4, who have no account.
  auto names = store_->admin().admin_usernames();
  ASSERT_TRUE(names) << names.error().report();
  EXPECT_EQ(*names, (std::map<std::uint32_t, std::string>{{1, "Alice"}, {3, "bob"}}));
  EXPECT_EQ(store_->admin().admin_username(1).value_or(std::nullopt), std::optional<std::string>("Alice"));
  EXPECT_EQ(store_->admin().admin_username(2).value_or("x"), std::nullopt);

  struct Case {
    AdminCount counter;
    std::uint64_t expected;
  };
  // The fallback of 99 matches none of the expected values, so a failed count cannot pass, not
  // even for the 0 messages.
  for (const Case& c : {Case{AdminCount::Users, 4}, Case{AdminCount::Accounts, 2}, Case{AdminCount::Admins, 2},
                        Case{AdminCount::Superadmins, 1}, Case{AdminCount::Bans, 1}, Case{AdminCount::Channels, 2},
                        Case{AdminCount::Messages, 0}, Case{AdminCount::Badges, 1}}) {
    EXPECT_EQ(store_->admin().admin_count(c.counter).value_or(99), c.expected) << "counter " << int(c.counter);
  }
}

}  // namespace
}  // namespace harbek::server
