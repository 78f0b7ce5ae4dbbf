/*
 * Checks how an avatar is stored, shown and made readable to others. The server keeps an encrypted
 * blob together with a map of wrapped image keys, one for each user who may open it. A viewer
 * without a wrap gets the blob alone, and the server asks other connected members to supply the
 * key; one who holds it answers with a wrap put, and the server passes the avatar on to the
 * viewer. The tests follow that exchange by draining each session in turn, so a frame left unread
 * would be counted in a later step.
 */
#include "handlers/avatars.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts_test_support.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state_test_support.h"
#include "store/moderation.h"
#include "store/profiles.h"

namespace harbek::server {
namespace {

using testing_support::directory_member;
using testing_support::directory_session;
using testing_support::DirectoryMember;
using testing_support::drain;
using testing_support::frames_of;
using testing_support::handled;
using testing_support::sent_errors;
using testing_support::SentErrors;
using testing_support::StateHarness;

// An owner and two viewers, the first viewer with two devices.
struct Gallery {
  StateHarness h;
  DirectoryMember owner, ann, ben;
  std::shared_ptr<Session> owners, ann1, ann2, bens;

  Gallery() {
    owner = directory_member(h, "Owner");
    ann = directory_member(h, "Ann");
    ben = directory_member(h, "Ben");
    owners = directory_session(h, owner);
    ann1 = directory_session(h, ann);
    // A second session for the same user, which lets the tests tell what goes to one device from
    // what goes to the whole user.
    ann2 = directory_session(h, ann);
    bens = directory_session(h, ben);
  }

  // The image type and the 100 bytes are valid, so the wraps are the only thing a test varies.
  core::AvatarPut put(core::WrappedMap wraps) const {
    return core::AvatarPut{"image/webp", core::Bytes(100, 0xab), std::move(wraps)};
  }

  // Reads the store's result and the row without checking either, so an avatar must have been
  // stored before.
  std::string stored_id() { return (*h.store().profiles().avatar(owner.user))->avatar_id; }
};

TEST(AvatarPut, refuses_what_is_not_an_image_of_the_right_size) {
  Gallery g;
  struct Case {
    core::AvatarPut put;
    std::string error;
  };
  // The sizes stand one past their limits: 32809 bytes against 32808, and 1025 wraps against 1024.
  // The wraps all name the same user, so it is the entries that are counted and not the different
  // users. The long type has 33 characters and is refused although it begins with "image/".
  const Case cases[] = {
      {core::AvatarPut{"image/webp", {}, {}}, "the avatar blob is empty"},
      {core::AvatarPut{"image/webp", core::Bytes(32809, 1), {}},
       "the avatar blob is 32809 bytes; the documented limit is 32808 bytes of WebP plus the envelope"},
      {core::AvatarPut{"image", core::Bytes(4, 1), {}}, "mime must be an image type, for example image/webp"},
      {core::AvatarPut{"image/" + std::string(27, 'x'), core::Bytes(4, 1), {}},
       "mime must be an image type, for example image/webp"},
      {core::AvatarPut{"video/webm", core::Bytes(4, 1), {}}, "mime must be an image type, for example image/webp"},
      {core::AvatarPut{"image/webp", core::Bytes(4, 1), core::WrappedMap(1025, {1, core::Bytes(2, 1)})},
       "1025 wrapped keys is more than the 1024 a put may carry"},
  };
  for (const Case& c : cases) {
    handled(handlers::handle_avatar_put(g.h.state(), g.owners, c.put));
    EXPECT_EQ(sent_errors(*g.owners), (SentErrors{{8, c.error}})) << c.put.mime;
  }
  // The refused puts ran one after another for the same owner, and none of them left an avatar
  // behind.
  EXPECT_FALSE(*g.h.store().profiles().avatar(g.owner.user));
}

TEST(AvatarPut, stores_the_wraps_that_name_a_user_and_shows_the_avatar_on_the_own_profile) {
  Gallery g;
  // 4294967296 is 2 to the power of 32, one more than a 32-bit user id can hold. That wrap is left
  // out without an error, so two of the three are stored and the audit row counts two.
  handled(handlers::handle_avatar_put(
      g.h.state(), g.owners,
      g.put({{g.ann.user, core::Bytes(8, 1)}, {4294967296ULL, core::Bytes(8, 2)}, {g.owner.user, core::Bytes(8, 3)}})));
  const std::string id = g.stored_id();
  // The id is sixteen lowercase hex digits.
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto audit = g.h.store().moderation().audit_tail(1);
  ASSERT_TRUE(audit && audit->size() == 1u);
  EXPECT_EQ((*audit)[0].detail, "avatar " + id + ", 100 bytes of ciphertext, 2 wrapped keys");
  const auto own = frames_of<core::Profile>(drain(*g.owners));
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].profiles.at(0).avatar_id, std::optional<std::string>(id));
  EXPECT_TRUE(drain(*g.bens).frames.empty()) << "nobody else is told";
  EXPECT_EQ(*g.h.store().profiles().avatar_wrap_count(g.owner.user, id), 2u);
}

TEST(AvatarGet, a_missing_wrap_is_asked_of_everyone_but_the_viewer) {
  Gallery g;
  handled(handlers::handle_avatar_put(g.h.state(), g.owners, g.put({{g.ann.user, core::Bytes(8, 1)}})));
  drain(*g.owners);
  // A second put forgets every wrap of the first.
  handled(handlers::handle_avatar_put(g.h.state(), g.owners, g.put({{g.ben.user, core::Bytes(8, 5)}})));
  drain(*g.owners);

  // The 12345 is a sender the client made up. The server puts Ann's own id in its place before
  // passing the request on, as the checks below show.
  handled(handlers::handle_avatar_get(g.h.state(), g.ann1, core::AvatarGet{g.owner.user, 12345}));
  const auto got = frames_of<core::Avatar>(drain(*g.ann1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].blob, core::Bytes(100, 0xab));
  // The blob is answered at once without a key, and the request for the key goes out separately.
  EXPECT_FALSE(got[0].wrapped);
  EXPECT_TRUE(drain(*g.ann2).frames.empty()) << "the viewer's own device was asked";
  for (auto* asked : {&g.owners, &g.bens}) {
    const auto requests = frames_of<core::AvatarGet>(drain(**asked));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].user_id, g.owner.user);
    EXPECT_EQ(requests[0].from, std::optional<std::uint64_t>(g.ann.user)) << "the client's from is not passed on";
  }

  // Ben holds a wrap and answers for Ann.
  handled(handlers::handle_avatar_wrap_put(g.h.state(), g.bens,
                                           core::AvatarWrapPut{g.owner.user, {{g.ann.user, core::Bytes(8, 9)}}}));
  for (auto* device : {&g.ann1, &g.ann2}) {
    const auto avatars = frames_of<core::Avatar>(drain(**device));
    ASSERT_EQ(avatars.size(), 1u);
    EXPECT_EQ(avatars[0].wrapped, std::optional<core::Bytes>(core::Bytes(8, 9)));
  }
  auto audit = g.h.store().moderation().audit_tail(1);
  ASSERT_TRUE(audit && audit->size() == 1u);
  EXPECT_EQ((*audit)[0].detail,
            "avatar " + g.stored_id() + " of user " + std::to_string(g.owner.user) + ": 1 wraps added");
}

TEST(AvatarGet, refusals_name_the_user_or_the_missing_avatar) {
  Gallery g;
  // An id too large for any user is answered as an unknown user. An existing user without an
  // avatar gets the same code with a different text.
  handled(handlers::handle_avatar_get(g.h.state(), g.ann1, core::AvatarGet{4294967296ULL, std::nullopt}));
  EXPECT_EQ(sent_errors(*g.ann1), (SentErrors{{6, "no user with id 4294967296"}}));
  handled(handlers::handle_avatar_get(g.h.state(), g.ann1, core::AvatarGet{g.owner.user, std::nullopt}));
  EXPECT_EQ(sent_errors(*g.ann1), (SentErrors{{6, "no avatar for user with id " + std::to_string(g.owner.user)}}));

  // This put carries no wraps at all, so Ben has no key he could pass on and his offer for Ann is
  // refused.
  handled(handlers::handle_avatar_put(g.h.state(), g.owners, g.put({})));
  drain(*g.owners);
  handled(handlers::handle_avatar_wrap_put(g.h.state(), g.bens,
                                           core::AvatarWrapPut{g.owner.user, {{g.ann.user, core::Bytes(8, 9)}}}));
  EXPECT_EQ(sent_errors(*g.bens),
            (SentErrors{{5, "you do not hold this avatar's image key, so you cannot wrap it for anyone"}}));

  // Alone with the owner gone, nobody can be asked.
  for (auto* gone : {&g.owners, &g.bens, &g.ann2}) {
    g.h.state().take_session((*gone)->id());
  }
  handled(handlers::handle_avatar_get(g.h.state(), g.ann1, core::AvatarGet{g.owner.user, std::nullopt}));
  // Drained once and read twice, because a second drain would find nothing. The blob is still
  // sent, and the error beside it says that no key is coming.
  const testing_support::Drained alone = drain(*g.ann1);
  EXPECT_EQ(frames_of<core::Avatar>(alone).size(), 1u);
  const auto errors = frames_of<core::Error>(alone);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 10u);
  EXPECT_EQ(errors[0].detail, "no wrapped avatar key for user " + std::to_string(g.owner.user) +
                                  " is stored for you, and no other member is connected to ask");
}

}  // namespace
}  // namespace harbek::server
