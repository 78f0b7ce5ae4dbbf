/*
 * Drives the invite handlers for creating, listing and revoking, and holds their answers against
 * the stored rows and the audit records. The fixture supplies a superadmin to call them as; a test
 * connects a session for that person, runs a handler to its end and then drains the session for
 * the frames it sent. Draining empties the queue, so a test has to drain between calls whose
 * answers it wants to tell apart.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto.h"
#include "handlers/invite_frames.h"
#include "handlers_roles_support.h"
#include "store/invites.h"

namespace harbek::server {
namespace {

namespace role = core::limits::role;
using testing_support::Audited;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::refusals;
using testing_support::run_awaitable;
using testing_support::SentErrors;

class InviteFrames : public testing_support::RoleWorld {
 protected:
  void SetUp() override { owner_ = add_person(1, role::superadmin); }

  // Keeps just the Invite frames out of what it drains, so a refused creation comes back as an
  // empty vector and its error frame is gone.
  std::vector<core::Invite> create(const std::shared_ptr<Session>& caller, core::InviteCreate frame) {
    EXPECT_TRUE(run_awaitable(handlers::handle_invite_create(state(), caller, std::move(frame))));
    return frames_of<core::Invite>(drain(*caller));
  }
  std::vector<InviteRow> stored() { return store().invites().list_invites().value(); }

  testing_support::Person owner_;
};

TEST_F(InviteFrames, create_answers_the_only_frame_with_the_token_and_stores_its_hash) {
  auto owner = connect(owner_);
  // The creation time is picked during the call, so two clock readings fence it in. With no expiry
  // asked for, the invite lasts a day: 24 * 3600 * 1000 = 86'400'000 ms.
  const std::uint64_t before = now_ms();
  const std::vector<core::Invite> got = create(owner, core::InviteCreate{"  friends  ", std::nullopt, std::nullopt});
  const std::uint64_t after = now_ms();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].token) << "the creator gets the token";
  const std::vector<InviteRow> rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  const InviteRow& row = rows[0];
  EXPECT_EQ(row.token_hash, core::crypto::sha256({*got[0].token})) << "only the hash is kept";
  EXPECT_EQ(row.label, "friends");
  EXPECT_EQ(row.max_uses, 1u);
  EXPECT_FALSE(row.grants_admin);
  EXPECT_GE(row.expires_at, before + 86'400'000);
  EXPECT_LE(row.expires_at, after + 86'400'000);
  EXPECT_EQ(row.expires_at - row.created_at, 86'400'000u);
  EXPECT_EQ(got[0].invite, (core::InviteEntry{static_cast<std::uint64_t>(row.id), "friends", row.created_at,
                                              row.expires_at, 1, 0, false}));
  EXPECT_EQ(audited(), (std::vector<Audited>{{owner_.id, "invite_create",
                                              "invite " + std::to_string(row.id) + " \"friends\" 1 uses, expires at " +
                                                  std::to_string(row.expires_at)}}));

  ASSERT_TRUE(run_awaitable(handlers::handle_invite_list(state(), owner, core::InviteList{})));
  const auto listed = frames_of<core::Invites>(drain(*owner));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].invites, std::vector<core::InviteEntry>{got[0].invite}) << "the list carries no token";
}

TEST_F(InviteFrames, create_refuses_terms_out_of_bounds_and_stores_nothing) {
  auto owner = connect(owner_);
  // Two cases sit one step past a limit: 101 uses against 100, and 2592001 seconds against 30 *
  // 86400 = 2592000. The label case leaves both options out, so the defaults apply and the blank
  // label is the one thing left to refuse.
  const struct {
    core::InviteCreate frame;
    std::string text;
  } cases[] = {
      {{"x", 0, std::nullopt}, "an invite must be usable at least once"},
      {{"x", 101, std::nullopt}, "an invite carries at most 100 uses, and 101 was asked for"},
      {{"x", std::nullopt, 0}, "an invite must have an expiry of at least one second"},
      {{"x", std::nullopt, 2592001}, "an invite lives at most 2592000 seconds (30 days), and 2592001 was asked for"},
      {{" ", std::nullopt, std::nullopt}, "an invite needs a label: it is the name the host panel lists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A refusal is an error frame with code 8, while the handler itself still succeeds.
    ASSERT_TRUE(run_awaitable(handlers::handle_invite_create(state(), owner, c.frame)));
    EXPECT_EQ(refusals(drain(*owner)), (SentErrors{{8, c.text}}));
  }
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(audited().empty());
}

TEST_F(InviteFrames, revoking_twice_records_once_and_answers_the_invite_without_its_token) {
  auto owner = connect(owner_);
  const std::vector<core::Invite> made = create(owner, core::InviteCreate{"friends", 5, 60});
  ASSERT_EQ(made.size(), 1u);
  const std::uint64_t id = made[0].invite.id;

  // The second pass finds the invite already revoked and must give the same answer, but leave no
  // second audit record.
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_TRUE(run_awaitable(handlers::handle_invite_revoke(state(), owner, core::InviteRevoke{id})));
    const std::vector<core::Invite> got = frames_of<core::Invite>(drain(*owner));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].invite.revoked);
    EXPECT_FALSE(got[0].token);
  }
  const std::vector<Audited> rows = audited();
  ASSERT_EQ(rows.size(), 2u) << "the creation and one revocation";
  EXPECT_EQ(rows[1], (Audited{owner_.id, "invite_revoke", "invite " + std::to_string(id) + " revoked"}));

  // 1ULL << 63 is one more than the largest signed 64-bit number and would turn negative as a
  // signed row id. It has to be refused like an id that no row has, with the number printed
  // unsigned.
  ASSERT_TRUE(run_awaitable(handlers::handle_invite_revoke(state(), owner, core::InviteRevoke{id + 1000})));
  ASSERT_TRUE(run_awaitable(handlers::handle_invite_revoke(state(), owner, core::InviteRevoke{1ULL << 63})));
  EXPECT_EQ(refusals(drain(*owner)), (SentErrors{{6, "no invite with id " + std::to_string(id + 1000)},
                                                 {6, "no invite with id 9223372036854775808"}}));
}

}  // namespace
}  // namespace harbek::server
