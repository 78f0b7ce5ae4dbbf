// Avatar wraps written by the owner and by other holders of the image key, through a real server over TLS
// driven by the protocol test client.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "end_to_end_support.h"
#include "protocol_client_support.h"
#include "selftest/test_client.h"

namespace harbek::server {
namespace {

namespace asio = boost::asio;
using selftest::TestClient;
using testing_support::errors_after;
using testing_support::frame_is;
using testing_support::kFrameDue;
using testing_support::Members;
using testing_support::with_joined_members;

core::Bytes avatar_test_bytes(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

// The wrap the owner's avatar carries for `viewer` when it asks: the last AVATAR before the PONG that follows
// its AVATAR_GET, which comes after any AVATAR pushed to it earlier.
asio::awaitable<std::optional<core::Bytes>> wrap_seen_by(TestClient& viewer, std::uint64_t owner) {
  const core::Frame ask = core::AvatarGet{owner, std::nullopt};
  EXPECT_TRUE(co_await viewer.send(ask));
  const core::Frame ping = core::Ping{5};
  EXPECT_TRUE(co_await viewer.send(ping));
  auto pong = co_await viewer.wait_for(kFrameDue, frame_is<core::Pong>());
  EXPECT_TRUE(pong && *pong) << "no PONG";
  std::optional<core::Bytes> seen;
  for (const core::Frame& f : viewer.drain()) {
    if (const auto* avatar = f.get<core::Avatar>(); avatar && avatar->user_id == owner) {
      seen = avatar->wrapped;
    }
  }
  co_return seen;
}

TEST(AvatarWraps, only_the_owner_replaces_a_wrap_and_other_holders_fill_in_missing_ones) {
  enum Who : std::size_t { owner, ben, cat, dan };
  struct Case {
    const char* name;
    Who writer;
    Who recipient;
    std::string_view wrap;
    // What the recipient's AVATAR_GET then carries.
    std::string_view seen;
  };
  const Case cases[] = {
      {"a holder over the owner's wrap", ben, cat, "garbage-over-the-owners-wrap", "owner-for-cat"},
      {"a holder for a member who has none", ben, dan, "ben-for-dan", "ben-for-dan"},
      {"a holder over its own earlier wrap", ben, dan, "ben-again-for-dan", "ben-for-dan"},
      {"the owner over its own wrap", owner, cat, "owner-again-for-cat", "owner-again-for-cat"},
      {"the owner over a holder's wrap", owner, dan, "owner-for-dan", "owner-for-dan"},
  };
  with_joined_members({"Owner", "Ben", "Cat", "Dan"}, [&](RunningServer&, Members& m) -> asio::awaitable<void> {
    std::vector<std::uint64_t> ids;
    for (const TestClient& client : m) {
      ids.push_back(client.auth()->user_id);
    }
    const core::Frame put =
        core::AvatarPut{"image/webp", core::Bytes(100, 0xab),
                        core::WrappedMap{{ids[ben], avatar_test_bytes("owner-for-ben")}, {ids[cat], avatar_test_bytes("owner-for-cat")}}};
    EXPECT_TRUE((co_await errors_after(m[owner], put)).empty());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const core::Frame wrap_put =
          core::AvatarWrapPut{ids[owner], core::WrappedMap{{ids[c.recipient], avatar_test_bytes(c.wrap)}}};
      const std::vector<core::Error> errors = co_await errors_after(m[c.writer], wrap_put);
      EXPECT_TRUE(errors.empty()) << errors.front().detail.value_or("");
      EXPECT_EQ(co_await wrap_seen_by(m[c.recipient], ids[owner]), std::optional<core::Bytes>(avatar_test_bytes(c.seen)));
    }
  });
}

}  // namespace
}  // namespace harbek::server
