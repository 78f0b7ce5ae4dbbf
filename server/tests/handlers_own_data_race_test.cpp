// A member's writes to its own data, raced against its erasure with a newcomer taking the id at once. The
// erasure closes the member's sessions, but a frame already being handled goes on: what it writes after a
// wait must land on the member (and go with the erasure) or nowhere, never on the newcomer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts_test_support.h"
#include "handlers/account_sync.h"
#include "handlers/accounts.h"
#include "handlers/profiles.h"
#include "handlers/voice_frames.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/accounts.h"
#include "store/backups.h"
#include "store/profiles.h"
#include "store/users.h"

namespace harbek::server {
namespace {

using testing_support::directory_member;
using testing_support::directory_session;
using testing_support::DirectoryMember;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::hub_on;
using testing_support::run_awaitable;
using testing_support::StateHarness;

using Step = std::function<boost::asio::awaitable<Result<void>>(ServerState&, const std::shared_ptr<Session>&)>;

// What the newcomer starts with: a login account and a name of its own, nothing else.
struct NewcomerKept {
  std::optional<std::string> login;
  std::string display_name;
  std::optional<std::string> voice_name;
  bool profile = false;
  bool sync = false;

  bool operator==(const NewcomerKept&) const = default;
};

std::ostream& operator<<(std::ostream& out, const NewcomerKept& k) {
  return out << "{login " << k.login.value_or("(none)") << ", name " << k.display_name << ", voice name "
             << k.voice_name.value_or("(none)") << ", profile " << k.profile << ", sync " << k.sync << "}";
}

NewcomerKept kept_by(Store& store, std::uint32_t user) {
  NewcomerKept out;
  out.login = store.accounts().account_for_user(user).value();
  const auto row = store.users().user_by_id(user).value();
  out.display_name = row ? row->display_name : "(no user)";
  out.voice_name = row ? row->voice_name : std::nullopt;
  out.profile = store.profiles().profile(user).value().has_value();
  out.sync = store.backups().account_sync(user).value().has_value();
  return out;
}

TEST(OwnDataRace, a_write_of_the_members_own_data_racing_its_erasure_never_lands_on_the_newcomer) {
  // The handlers keep a reference to their frame: the frames outlive every run.
  core::ProfileSet profile;
  profile.display_name = "Old Holder";
  profile.status_text = "away";
  const core::AccountPut account{"renamed", core::Bytes(16, 3), core::Bytes(48, 4)};
  const core::AccountDelete account_delete{};
  const core::VoiceNameSet voice_name{"Old Holder"};
  const struct Case {
    const char* name;
    Step step;
  } cases[] = {
      {"PROFILE_SET",
       [&](ServerState& state, const std::shared_ptr<Session>& s) {
         return handlers::handle_profile_set(state, s, profile);
       }},
      {"SYNC_PUT",
       [](ServerState& state, const std::shared_ptr<Session>& s) {
         return handlers::handle_sync_put(state, s, core::SyncPut{0, core::Bytes{7}});
       }},
      {"ACCOUNT_PUT",
       [&](ServerState& state, const std::shared_ptr<Session>& s) {
         return handlers::handle_account_put(state, s, account);
       }},
      {"ACCOUNT_DELETE",
       [&](ServerState& state, const std::shared_ptr<Session>& s) {
         return handlers::handle_account_delete(state, s, account_delete);
       }},
      {"VOICE_NAME_SET",
       [&](ServerState& state, const std::shared_ptr<Session>& s) {
         return handlers::handle_voice_name_set(state, s, voice_name);
       }},
  };
  StateHarness h(hub_on());
  (void)directory_member(h, "Owner");
  int round = 0;
  for (const Case& c : cases) {
    // Every store call up to the write and past it.
    for (std::size_t calls = 0; calls <= 4; ++calls) {
      SCOPED_TRACE(std::string(c.name) + ", the erasure landing at store call " + std::to_string(calls));
      ++round;
      // The last registered, so the newcomer takes its id.
      const DirectoryMember old = directory_member(h, "Old", "old" + std::to_string(round));
      auto session = directory_session(h, old);
      const testing_support::TestIdentity newcomer = testing_support::TestIdentity::make();
      const std::string login = "new" + std::to_string(round);
      std::uint32_t newcomer_id = 0;
      auto erase_and_register = [&] {
        newcomer_id = testing_support::erase_user_then_register(h.state(), old.user,
                                                                std::make_pair(newcomer.ed25519, newcomer.x25519));
        ASSERT_TRUE(h.on_store_thread([&](Store& store) {
          return store.accounts().put_account(newcomer_id, login, std::vector<std::uint8_t>(16, 5),
                                              std::vector<std::uint8_t>(48, 6), 2);
        }));
      };
      auto done =
          testing_support::run_with_rival_after_first_store_call(h.state(), c.step(h.state(), session),
                                                                 erase_and_register, calls);
      EXPECT_TRUE(done) << (done ? "" : done.error().report());
      ASSERT_EQ(newcomer_id, old.user) << "the newcomer did not take the erased id";
      EXPECT_EQ(kept_by(h.store(), newcomer_id), (NewcomerKept{.login = login, .display_name = "newcomer"}));
      (void)drain(*session);
      run_awaitable(h.state().remove_session(session->id()));
    }
  }
}

// Two sessions of one member asking for a new name in voice at once: the interval lets one through.
TEST(OwnDataRace, of_two_voice_names_asked_for_at_once_only_one_passes_the_interval) {
  StateHarness h;
  const DirectoryMember ann = directory_member(h, "Ann");
  auto phone = directory_session(h, ann);
  auto desk = directory_session(h, ann);
  auto from_desk = [&] {
    EXPECT_TRUE(run_awaitable(handlers::handle_voice_name_set(h.state(), desk, core::VoiceNameSet{"Desk"})));
  };
  ASSERT_TRUE(testing_support::run_with_rival_after_first_store_call(
      h.state(), handlers::handle_voice_name_set(h.state(), phone, core::VoiceNameSet{"Phone"}), from_desk, 1));
  const auto refused = [](Session& s) {
    std::size_t n = 0;
    for (const core::Error& e : frames_of<core::Error>(drain(s))) {
      n += e.code == 7 && e.detail.value_or("").starts_with("the name in voice can change again in") ? 1 : 0;
    }
    return n;
  };
  const std::size_t phone_refused = refused(*phone);
  const std::size_t desk_refused = refused(*desk);
  EXPECT_EQ(phone_refused + desk_refused, 1u) << "both names passed the interval, or neither did";
  const std::optional<std::string> stored = h.store().users().user_by_id(ann.user).value()->voice_name;
  EXPECT_EQ(stored, phone_refused == 1 ? "Desk" : "Phone") << "the name stored is not the one accepted";
}

}  // namespace
}  // namespace harbek::server
