/*
 * Drives the put, get and delete handlers for identity backups against an in-process server state
 * and checks three things: the frames queued to the session, the stored blob and the newest audit
 * row. The small helpers run one handler to its end and hand back what it queued, so a test reads
 * as a sequence of client requests. State lives in the harness, and requests in one test build on
 * those before it.
 */
#include "handlers/backups.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity_test_support.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/backups.h"
#include "store/moderation.h"

namespace harbek::server {
namespace {

using testing_support::add_user;
using testing_support::drain;
using testing_support::Drained;
using testing_support::error_of;
using testing_support::frames_of;
using testing_support::run_awaitable;
using testing_support::StateHarness;

// The handler's own result must be a success even when it refuses the blob: a refusal reaches the
// client as an error frame in the drained queue, which the caller inspects.
Drained put(StateHarness& h, const std::shared_ptr<Session>& session, core::Bytes blob) {
  auto done = run_awaitable(
      handlers::handle_ident_backup_put(h.state(), session, core::IdentBackupPut{.blob = std::move(blob)}));
  EXPECT_TRUE(done) << (done ? "" : done.error().report());
  return drain(*session);
}

Drained get(StateHarness& h, const std::shared_ptr<Session>& session) {
  auto done = run_awaitable(handlers::handle_ident_backup_get(h.state(), session, core::IdentBackupGet{}));
  EXPECT_TRUE(done) << (done ? "" : done.error().report());
  return drain(*session);
}

Drained remove(StateHarness& h, const std::shared_ptr<Session>& session) {
  auto done = run_awaitable(handlers::handle_ident_backup_delete(h.state(), session, core::IdentBackupDelete{}));
  EXPECT_TRUE(done) << (done ? "" : done.error().report());
  return drain(*session);
}

// Reads just the newest row, so call it right after the step it checks. With no row it records a
// failure and returns nullopt instead of indexing an empty list.
std::optional<std::string> last_audit(Store& store, const std::string& action) {
  auto rows = store.moderation().audit_tail(1);
  EXPECT_TRUE(rows && rows->size() == 1u);
  if (!rows || rows->empty()) {
    return std::nullopt;
  }
  EXPECT_EQ((*rows)[0].action, action);
  return (*rows)[0].detail;
}

TEST(IdentBackup, stores_up_to_the_limit_and_refuses_an_empty_or_larger_blob) {
  struct Case {
    std::size_t size;
    std::string error;  // empty: stored
  };
  const Case cases[] = {
      {1, ""},
      {65536, ""},
      {0, "8: the identity backup blob is empty"},
      {65537, "8: the identity backup is 65537 bytes; the documented limit is 65536"},
  };
  for (const Case& c : cases) {
    // A new harness for each size keeps a blob stored by one case from hiding that a later one was
    // wrongly stored.
    StateHarness h;
    const std::uint32_t user = add_user(h.store(), 1);
    auto session = h.make_session({.user = user});
    const core::Bytes blob(c.size, 0x5c);
    const Drained out = put(h, session, blob);
    auto stored = h.store().backups().identity_backup(user);
    ASSERT_TRUE(stored) << c.size;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(out), c.error) << c.size;
      // The outer value says whether the store could be read, the inner one whether a blob exists;
      // a refused size must leave the inner one empty.
      EXPECT_FALSE(*stored) << c.size << " bytes were stored";
      continue;
    }
    EXPECT_TRUE(out.frames.empty()) << c.size << ": a stored backup is not answered";
    ASSERT_TRUE(*stored) << c.size;
    EXPECT_EQ((*stored)->blob, blob);
    EXPECT_EQ(last_audit(h.store(), "ident_backup_put"),
              std::optional<std::string>(std::to_string(c.size) + " bytes, encrypted by the client"));
    const auto answer = frames_of<core::IdentBackup>(get(h, session));
    ASSERT_EQ(answer.size(), 1u) << c.size;
    EXPECT_EQ(answer[0].blob, std::optional<core::Bytes>(blob)) << c.size;
  }
}

TEST(IdentBackup, a_second_put_replaces_and_a_delete_answers_without_a_blob_either_way) {
  StateHarness h;
  const std::uint32_t user = add_user(h.store(), 1);
  auto session = h.make_session({.user = user});
  const auto nothing = frames_of<core::IdentBackup>(get(h, session));
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_FALSE(nothing[0].blob);

  put(h, session, core::Bytes{1, 2, 3});
  put(h, session, core::Bytes{9});
  EXPECT_EQ(frames_of<core::IdentBackup>(get(h, session))[0].blob, std::optional<core::Bytes>(core::Bytes{9}));

  // The order of the two details matters: the first delete finds the blob {9} and removes it, the
  // second finds nothing. Both answer with one frame without a blob, so the audit detail is what
  // tells them apart.
  for (const std::string detail : {"removed; recovery can no longer restore history", "nothing was stored"}) {
    const auto answer = frames_of<core::IdentBackup>(remove(h, session));
    ASSERT_EQ(answer.size(), 1u) << detail;
    EXPECT_FALSE(answer[0].blob) << detail;
    EXPECT_EQ(last_audit(h.store(), "ident_backup_delete"), std::optional<std::string>(detail));
  }
}

TEST(IdentBackup, a_session_without_a_user_is_not_answered) {
  StateHarness h;
  auto session = h.make_session({.user = std::nullopt});
  EXPECT_TRUE(put(h, session, core::Bytes{1}).frames.empty());
  EXPECT_TRUE(get(h, session).frames.empty());
  EXPECT_TRUE(remove(h, session).frames.empty());
  // Asking for ten rows would show a row left by whichever of the three requests wrote one.
  auto audit = h.store().moderation().audit_tail(10);
  ASSERT_TRUE(audit);
  EXPECT_TRUE(audit->empty());
}

}  // namespace
}  // namespace harbek::server
