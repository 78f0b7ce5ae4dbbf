#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "limits/permissions.h"

// Fixed vocabularies and name rules that the server, its configuration and its clients agree on.
namespace harbek::core::limits {

namespace role {
inline constexpr std::uint64_t guest = 1;
inline constexpr std::uint64_t member = 2;
inline constexpr std::uint64_t admin = 3;
inline constexpr std::uint64_t superadmin = 4;
bool is_known(std::uint64_t tier);
// "guest", "member", "admin" or "superadmin", as audit rows name a tier; "unknown" for any other number.
std::string_view name(std::uint64_t tier);
// Roles a server holds at most, @everyone, Member and Admin among them.
inline constexpr std::size_t max_server_roles = 64;
}  // namespace role

namespace status_id {
bool is_valid(std::string_view id);
// The status a viewer is shown: others see a user without an authenticated session, and an invisible
// one, as "offline"; "looking" reads as "online" to a client that did not say it understands it.
std::string presented_status(std::string_view stored, bool connected, bool viewer_is_user, bool understands_looking);
}  // namespace status_id

namespace stream_quality {
bool is_known(std::string_view quality);
}

namespace badge_id {
inline constexpr std::string_view og = "og";
inline constexpr std::string_view staff = "staff";
inline constexpr std::string_view email_verified = "email_verified";
bool is_builtin(std::string_view id);
}  // namespace badge_id

bool valid_username(std::string_view name);
bool valid_flair_colour(std::string_view colour);
// A placeholder name a client generated ("", "unnamed", "web-" and five letters or digits).
bool is_generated_display_name(std::string_view name);

// Trims Unicode white space at both ends of a UTF-8 text. Invalid UTF-8 is left untrimmed where it stands.
std::string_view trim_unicode_whitespace(std::string_view text);
// Whether any character of a UTF-8 text is Unicode white space; invalid sequences are not.
bool has_unicode_whitespace(std::string_view text);

// The canonical form under which login names are stored and compared: Unicode White_Space trimmed,
// fully lower-cased, and letters of other scripts that look Latin replaced by the Latin letter.
// Folding a folded name changes nothing.
std::string fold_username(std::string_view name);

// Full Unicode lower-casing, language-neutral.
std::string lower_case(std::string_view text);

}  // namespace harbek::core::limits

// Sizes stated once for every layer that checks them: the frame codec and the store.
namespace harbek::core::limits {

// The free-text detail of an ERROR, an EMAIL_STATE and an audit row.
inline constexpr std::size_t max_detail = 512;

namespace message {
inline constexpr std::size_t max_ciphertext = 8192;
// Messages in one HISTORY or PINS page, and the most one history read returns.
inline constexpr std::size_t max_page = 200;
}  // namespace message

namespace account {
inline constexpr std::size_t max_username = 32;
inline constexpr std::size_t max_salt = 32;
// The sealed identity an account keeps.
inline constexpr std::size_t max_wrapped = 131072;
}  // namespace account

namespace attachment {
// The most bytes one ATTACH_CHUNK carries, either way.
inline constexpr std::size_t max_chunk = 65536;
}  // namespace attachment

namespace news {
// A NEWS item's title and link as the codec reads them: in bytes, whatever their characters.
inline constexpr std::size_t max_title_bytes = 120;
inline constexpr std::size_t max_link_bytes = 2048;
}  // namespace news

namespace rtc {
// What SETTINGS_STATE carries of the [rtc] table.
inline constexpr std::size_t max_url = 256;
inline constexpr std::size_t max_turn_username = 128;
inline constexpr std::size_t max_turn_credential = 256;
}  // namespace rtc

// The most entries one list answer carries; a server holding more lists the ones its handler puts first.
namespace listing {
inline constexpr std::size_t max_invites = 4096;
inline constexpr std::size_t max_bans = 4096;
// Also the most user ids one PROFILE_GET asks for.
inline constexpr std::size_t max_profiles = 4096;
inline constexpr std::size_t max_badges = 4096;
}  // namespace listing

namespace avatar {
inline constexpr std::size_t max_mime = 64;
inline constexpr std::size_t max_image = 32808;
inline constexpr std::size_t max_wraps = 1024;
inline constexpr std::size_t max_id = 64;
}  // namespace avatar

}  // namespace harbek::core::limits
