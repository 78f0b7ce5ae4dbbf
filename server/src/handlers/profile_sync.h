#pragma once

// Copying a member's hub profile (display name and spoken name) into the local user row once the member
// bound its hub membership here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "error.h"

namespace harbek::server {

class ServerState;

namespace profile_sync {

// What the hub's answer says of the spoken name.
struct VoiceName {
  enum class Change : std::uint8_t { leave, clear, set };
  Change change = Change::leave;
  // The name when `set`.
  std::string text;

  bool operator==(const VoiceName&) const = default;
};

struct HubProfile {
  std::optional<std::string> display_name;
  VoiceName voice;

  bool operator==(const HubProfile&) const = default;
};

// The usable part of a hub's profile answer: `display_name` when it is a string, `voice_name` left alone
// when absent, set when a non-blank string, cleared otherwise. Values longer than a member's name may be
// are left out: every client would refuse the member records that carried them. None when nothing is
// usable; the error says why the body is not JSON.
tl::expected<std::optional<HubProfile>, std::string> read_hub_profile(std::string_view body);

// Holds the hub's values to this server's own rules (the display name as a profile change checks it, the
// spoken name as a member's own), ignoring and logging a refused one; stores the rest for the user,
// refreshes the names on the user's sessions and announces the member when anything was written. Nothing
// is written unless the user of `key` holds the id in the step that writes. An error only for a store failure.
boost::asio::awaitable<Result<void>> apply(ServerState& state, std::uint32_t user, std::array<std::uint8_t, 32> key,
                                           std::optional<std::string> display_name, VoiceName voice);

}  // namespace profile_sync
}  // namespace harbek::server
