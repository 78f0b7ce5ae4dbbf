// List answers that hold more than one frame carries, and answers that cannot be encoded at all, through a
// real server over TLS driven by the protocol test client.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "end_to_end_support.h"
#include "limits/limits.h"
#include "protocol_client_support.h"
#include "selftest/test_client.h"
#include "state/server_state.h"
#include "store/backups.h"
#include "store/database.h"
#include "store/invites.h"
#include "store/moderation.h"
#include "store/store.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using selftest::TestClient;
using testing_support::errors_after;
using testing_support::frame_is;
using testing_support::kFrameDue;
using testing_support::Members;
using testing_support::with_joined_members;

using ListedIds = std::vector<std::uint64_t>;

// Sends `ask` and then a PING; what arrived before the PONG.
asio::awaitable<std::vector<core::Frame>> list_answers_to(TestClient& client, const core::Frame& ask) {
  EXPECT_TRUE(co_await client.send(ask));
  const core::Frame ping = core::Ping{3};
  EXPECT_TRUE(co_await client.send(ping));
  auto pong = co_await client.wait_for(kFrameDue, frame_is<core::Pong>());
  EXPECT_TRUE(pong && *pong) << "no PONG";
  co_return client.drain();
}

// Live invites older than a crowd of revoked ones: the live ones keep their places in the answer.
constexpr std::uint64_t kSeededLiveInvites = 40;
constexpr std::uint64_t kSeededRevokedInvites = core::limits::listing::max_invites + 20;

Result<ListedIds> seed_many_invites(Store& store) {
  const std::uint64_t now = now_ms();
  ListedIds live;
  ListedIds revoked;
  for (std::uint64_t i = 0; i < kSeededLiveInvites + kSeededRevokedInvites; ++i) {
    std::array<std::uint8_t, 32> hash{};
    for (std::size_t b = 0; b < 8; ++b) {
      hash[b] = static_cast<std::uint8_t>(i >> (8 * b));
    }
    const auto id = HARBEK_TRY(store.invites().create_invite(1, "seeded", hash, now, now + 86'400'000, 1));
    if (i < kSeededLiveInvites) {
      live.push_back(static_cast<std::uint64_t>(id));
    } else {
      HARBEK_TRY(store.invites().revoke_invite(id, now));
      revoked.push_back(static_cast<std::uint64_t>(id));
    }
  }
  // Every live one, then the newest revoked ones; listed newest first.
  ListedIds expected = live;
  expected.insert(expected.end(), revoked.end() - (core::limits::listing::max_invites - kSeededLiveInvites), revoked.end());
  std::sort(expected.rbegin(), expected.rend());
  return expected;
}

// Bans of users that never joined, each one later than the one before.
constexpr std::uint32_t kFirstSeededBan = 10'000;
constexpr std::uint32_t kSeededBans = core::limits::listing::max_bans + 4;

Result<ListedIds> seed_many_bans(Store& store) {
  for (std::uint32_t i = 0; i < kSeededBans; ++i) {
    HARBEK_TRY(store.moderation().ban_user(kFirstSeededBan + i, "seeded", 0, 1, 1'000 + i));
  }
  // The newest bans, in user id order.
  ListedIds expected;
  for (std::uint32_t i = kSeededBans - core::limits::listing::max_bans; i < kSeededBans; ++i) {
    expected.push_back(kFirstSeededBan + i);
  }
  return expected;
}

template <class T>
struct ListHolder;
template <class C, class M>
struct ListHolder<M C::*> {
  using type = C;
};

// The ids a list answer carries (`List` its entries, `Id` an entry's id), in its order; none for another frame.
template <auto List, auto Id>
std::optional<ListedIds> listed_ids(const core::Frame& f) {
  const auto* answer = f.get<typename ListHolder<decltype(List)>::type>();
  if (answer == nullptr) {
    return std::nullopt;
  }
  ListedIds ids;
  for (const auto& entry : answer->*List) {
    ids.push_back(entry.*Id);
  }
  return ids;
}

TEST(ListAnswers, a_list_longer_than_one_frame_answers_its_newest_entries_instead_of_nothing) {
  struct Case {
    const char* name;
    std::function<Result<ListedIds>(Store&)> seed;
    core::Frame ask;
    // The ids the answer lists, in its order; none for a frame that is not the answer.
    std::function<std::optional<ListedIds>(const core::Frame&)> listed;
  };
  const Case cases[] = {
      {"INVITE_LIST", seed_many_invites, core::InviteList{}, listed_ids<&core::Invites::invites, &core::InviteEntry::id>},
      {"BAN_LIST", seed_many_bans, core::BanList{}, listed_ids<&core::Bans::bans, &core::BanEntry::user_id>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_joined_members({"Owner"}, [&](RunningServer& server, Members& members) -> asio::awaitable<void> {
      // Seeded through the store, as years of use would leave it.
      auto expected = co_await server.state->db().transaction(c.seed);
      EXPECT_TRUE(expected) << expected.error().report();
      if (!expected) {
        co_return;
      }
      std::vector<ListedIds> answers;
      std::vector<core::Error> errors;
      for (const core::Frame& f : co_await list_answers_to(members[0], c.ask)) {
        if (auto ids = c.listed(f)) {
          answers.push_back(std::move(*ids));
        }
        if (const auto* e = f.get<core::Error>()) {
          errors.push_back(*e);
        }
      }
      EXPECT_TRUE(errors.empty()) << errors.front().detail.value_or("");
      EXPECT_EQ(answers.size(), 1u) << "the list was not answered";
      if (answers.size() == 1) {
        EXPECT_EQ(answers[0].size(), expected->size());
        EXPECT_TRUE(answers[0] == *expected) << "another choice of entries, or another order";
      }
    });
  }
}

// Built outside the coroutine: g++ 12 cannot keep an initializer list across a co_await.
std::vector<core::Error> unsendable_answer_error() {
  return {core::Error{8, "the server could not send its answer to that request: bad_frame: opcode 210 field 1 is "
                         "65537 bytes, max 65536"}};
}

TEST(ListAnswers, an_answer_that_cannot_be_encoded_is_an_error_not_silence) {
  with_joined_members({"Owner"}, [](RunningServer& server, Members& members) -> asio::awaitable<void> {
    // A backup stored by an older version, larger than the frame that hands it back may carry.
    auto put = [user = members[0].auth()->user_id](Store& store) {
      return store.backups().put_identity_backup(user, core::Bytes(65537, 0x5a), now_ms());
    };
    EXPECT_TRUE(co_await server.state->db().run(std::move(put)));
    const core::Frame ask = core::IdentBackupGet{};
    const std::vector<core::Error> errors = co_await errors_after(members[0], ask);
    EXPECT_EQ(errors, unsendable_answer_error()) << "the request was not answered with the reason";
  });
}

}  // namespace
}  // namespace harbek::server
