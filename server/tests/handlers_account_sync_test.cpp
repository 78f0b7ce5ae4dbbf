/*
 * Exercises the account sync handlers, which keep one blob and a revision number per account and
 * accept a write only when its base equals the current revision. Sessions are opened on a
 * StateHarness, requests go straight to the handlers, and the frames queued for each session are
 * then drained and compared. Draining empties the queue, so each check sees only what arrived
 * since the previous one for that session.
 */
#include "handlers/account_sync.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "accounts_test_support.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state_test_support.h"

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

// Takes the queued frames and expects exactly one SyncState among them. The count check does not
// stop the test, so an empty result returns a default state instead of indexing past the end.
core::SyncState only_state(Session& session) {
  const auto states = frames_of<core::SyncState>(drain(session));
  EXPECT_EQ(states.size(), 1u);
  return states.empty() ? core::SyncState{} : states[0];
}

void sync_put(StateHarness& h, const std::shared_ptr<Session>& s, std::uint64_t base, core::Bytes blob) {
  handled(handlers::handle_sync_put(h.state(), s, core::SyncPut{base, std::move(blob)}));
}

TEST(AccountSync, writes_compare_and_swap_and_push_to_the_other_sessions) {
  StateHarness h(hub_on());
  const DirectoryMember ada = directory_member(h, "Ada", "ada");
  auto writer = directory_session(h, ada);
  auto other = directory_session(h, ada);
  auto stranger = directory_session(h, directory_member(h, "Bob", "bob"));

  handled(handlers::handle_sync_get(h.state(), writer, core::SyncGet{}));
  // Before the first write the account reads as revision 0 with no blob, so a first put uses base
  // 0.
  EXPECT_EQ(only_state(*writer), (core::SyncState{0, std::nullopt, std::nullopt}));

  sync_put(h, writer, 0, core::Bytes{1});
  // The writer gets just the new revision, as it already has the blob; the account's other session
  // gets the blob too.
  EXPECT_EQ(only_state(*writer), (core::SyncState{1, std::nullopt, std::nullopt}));
  EXPECT_EQ(only_state(*other), (core::SyncState{1, core::Bytes{1}, std::nullopt}));

  sync_put(h, writer, 0, core::Bytes{2});
  // Base 0 no longer matches revision 1, so nothing is stored and the reply carries the current
  // blob for the writer to start again from.
  EXPECT_EQ(only_state(*writer), (core::SyncState{1, core::Bytes{1}, true})) << "a stale base is a conflict";
  EXPECT_TRUE(drain(*other).frames.empty());

  sync_put(h, writer, 1, core::Bytes{3});
  EXPECT_EQ(only_state(*writer), (core::SyncState{2, std::nullopt, std::nullopt}));
  EXPECT_EQ(only_state(*other), (core::SyncState{2, core::Bytes{3}, std::nullopt}));
  // Drained for the first time here, so this covers both accepted writes: another account's
  // session hears of neither.
  EXPECT_TRUE(drain(*stranger).frames.empty());

  // The base matches revision 2, so the refusal can only come from the empty blob.
  sync_put(h, writer, 2, core::Bytes{});
  EXPECT_EQ(sent_errors(*writer), (SentErrors{{8, "the sync blob is empty"}}));
}

TEST(AccountSync, refusals_off_the_hub_without_an_account_and_past_the_limit) {
  {
    StateHarness h(hub_on(false));
    auto s = directory_session(h, directory_member(h, "Ada", "ada"));
    handled(handlers::handle_sync_get(h.state(), s, core::SyncGet{}));
    sync_put(h, s, 0, core::Bytes{1});
    EXPECT_EQ(sent_errors(*s), (SentErrors{{5, "only the hub can read an account sync"},
                                           {5, "only the hub can write an account sync"}}));
  }
  StateHarness h(hub_on());
  // Made without the third argument, so this member has an identity but no account.
  auto guest = directory_session(h, directory_member(h, "Guest"));
  handled(handlers::handle_sync_get(h.state(), guest, core::SyncGet{}));
  sync_put(h, guest, 0, core::Bytes{1});
  EXPECT_EQ(sent_errors(*guest), (SentErrors{{19, "this identity has no account on this hub"},
                                             {19, "this identity has no account on this hub"}}));
  auto s = directory_session(h, directory_member(h, "Ada", "ada"));
  // Base 99 never matches revision 0, so these puts store nothing, yet they still count towards
  // the write limit.
  for (int i = 0; i < 10; ++i) {
    sync_put(h, s, 99, core::Bytes{1});
    EXPECT_EQ(only_state(*s).conflict, std::optional<bool>(true)) << i;
  }
  // Base 0 is the right one for an account with nothing stored, which shows that the limit refuses
  // this put and not a conflict.
  sync_put(h, s, 0, core::Bytes{1});
  EXPECT_EQ(sent_errors(*s), (SentErrors{{7, "account sync writes are limited to 30 per minute"}}));
}

}  // namespace
}  // namespace harbek::server
