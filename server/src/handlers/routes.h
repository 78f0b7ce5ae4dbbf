#pragma once

// The route of every frame a client may send: the check it must pass first and the handler that answers
// it, one row per opcode. `dispatch` is the switch these rows generate, and its test reads the same rows.
// The rows are held to core's opcode list below: a client opcode without a row, or a row for a frame only
// the server sends, fails the build.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frame.h"
#include "limits/permissions.h"
#include "store/rows.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// What a frame must pass before its handler runs. A check that fails has sent its refusal, if any.
enum class Gate : std::uint8_t {
  // None: the handler judges the session itself (the handshake, PING).
  none,
  // An authenticated session; ERROR 3 otherwise.
  auth,
  // An authenticated session on the hub; ERROR 5 elsewhere.
  auth_on_hub,
  // Friends switched on (silence when off), then an authenticated session.
  friends,
  // Friends switched on, an authenticated session, on the hub.
  friends_on_hub,
  // A server-wide permission: ERROR 3 before authentication, ERROR 5 naming it without it.
  server_perm,
  // A permission in the frame's `channel`: ERROR 3 before authentication, then ERROR 5 in any case.
  channel_perm,
  // As `channel_perm`, but an unauthenticated session gets ERROR 3 alone.
  auth_channel_perm,
};

struct Check {
  Gate gate = Gate::none;
  std::uint64_t permission = 0;
};

inline constexpr Check kOpen{};
inline constexpr Check kAuth{Gate::auth};
inline constexpr Check kAuthOnHub{Gate::auth_on_hub};
inline constexpr Check kFriends{Gate::friends};
inline constexpr Check kFriendsOnHub{Gate::friends_on_hub};
constexpr Check needs(std::uint64_t permission) { return {Gate::server_perm, permission}; }
constexpr Check needs_in_channel(std::uint64_t permission) { return {Gate::channel_perm, permission}; }
constexpr Check auth_then_in_channel(std::uint64_t permission) { return {Gate::auth_channel_perm, permission}; }

using core::limits::Permission;

// Every opcode a client may send: its check and its handler. A handler takes (ServerState&, const
// std::shared_ptr<Session>&, const Frame&), or the frame by value when it moves fields out of it.
// clang-format off
#define HARBEK_ROUTES(X) \
  X(HELLO, kOpen, handle_hello) \
  X(JOIN_AUTH, kOpen, handle_join_auth) \
  X(ADMIN_AUTH, kOpen, handle_admin_auth) \
  X(IDENT_SET, kOpen, handle_ident_set) \
  X(PING, kOpen, handle_ping) \
  X(MEDIA_BIND, kOpen, handle_media_bind) \
  X(ACCOUNT_GET, kOpen, handle_account_get) \
  X(ACCOUNT_AVAILABLE, kOpen, handle_account_available) \
  X(CALL_SIGNAL, kOpen, handle_call_signal) \
  X(NEWS_GET, kOpen, handle_news_get) \
  X(BAN_LIST, kOpen, handle_ban_list) \
  X(BAN_LIFT, kOpen, handle_ban_lift) \
  X(STREAM_SUBSCRIBE, kOpen, handle_stream_subscribe) \
  X(STREAM_START, kOpen, handle_stream_start) \
  X(STREAM_CHUNK, kOpen, handle_stream_chunk) \
  X(STREAM_STOP, kOpen, handle_stream_stop) \
  X(STREAM_WATCH, kAuth, handle_stream_watch) \
  X(STREAM_TICKET_REQUEST, kOpen, handle_stream_ticket_request) \
  X(ROLE_CREATE, kOpen, handle_role_create) \
  X(ROLE_UPDATE, kOpen, handle_role_update) \
  X(ROLE_DELETE, kOpen, handle_role_delete) \
  X(ROLE_REORDER, kOpen, handle_role_reorder) \
  X(MEMBER_ROLES_SET, kOpen, handle_member_roles_set) \
  X(CHAN_OVERRIDE_SET, kOpen, handle_chan_override_set) \
  X(MSG_SEND, kAuth, handle_msg_send) \
  X(HISTORY_REQ, kAuth, handle_history) \
  X(TYPING, kAuth, handle_typing) \
  X(VOICE_STATE, kAuth, handle_voice_state) \
  X(KEY_REQ, kAuth, handle_key_req) \
  X(KEY_PUT, kAuth, handle_key_put) \
  X(CHAN_KEY, kAuth, handle_chan_key) \
  X(RTC_SIGNAL, kAuth, handle_rtc) \
  X(ROSTER_REQ, kAuth, handle_roster_req) \
  X(SETTINGS_GET, kAuth, handle_settings_get) \
  X(ACCOUNT_PUT, kAuth, handle_account_put) \
  X(ACCOUNT_DELETE, kAuth, handle_account_delete) \
  X(DM_CLOSE, kAuth, handle_dm_close) \
  X(DM_LIST, kAuth, handle_dm_list) \
  X(MSG_EDIT, kAuth, handle_msg_edit) \
  X(MSG_DELETE, kAuth, handle_msg_delete) \
  X(VOICE_STATUS, kAuth, handle_voice_status) \
  X(NICK_SET, kAuth, handle_nick_set) \
  X(GLOBAL_PROFILE_GET, kAuth, handle_global_profile_get) \
  X(PRESENCE_WATCH, kAuth, handle_presence_watch) \
  X(WHISPER_TARGET, kAuth, handle_whisper_target) \
  X(FRIEND_LOOKUP, kAuth, handle_friend_lookup) \
  X(ACCOUNT_KEYS, kAuth, handle_account_keys) \
  X(EVENT_CREATE, kAuth, handle_event_create) \
  X(EVENT_INTEREST, kAuth, handle_event_interest) \
  X(EVENT_LIST, kAuth, handle_event_list) \
  X(SOUNDBOARD_LIST, kAuth, handle_soundboard_list) \
  X(SOUNDBOARD_ADD, kAuth, handle_soundboard_add) \
  X(SOUNDBOARD_REMOVE, kAuth, handle_soundboard_remove) \
  X(SOUNDBOARD_PLAY, kAuth, handle_soundboard_play) \
  X(PIN_SET, kAuth, handle_pin_set) \
  X(PINS_REQ, kAuth, handle_pins_req) \
  X(GLOBAL_TOKEN_GET, kAuth, handle_global_token_get) \
  X(GLOBAL_BIND, kAuth, handle_global_bind) \
  X(AUDIT_LIST, kAuth, handle_audit_list) \
  X(SYNC_GET, kAuth, handle_sync_get) \
  X(SYNC_PUT, kAuth, handle_sync_put) \
  X(VOICE_NAME_SET, kAuth, handle_voice_name_set) \
  X(SUPPORT_SEND, kAuth, handle_support_send) \
  X(PROFILE_SET, kAuth, handle_profile_set) \
  X(PROFILE_GET, kAuth, handle_profile_get) \
  X(AVATAR_PUT, kAuth, handle_avatar_put) \
  X(AVATAR_GET, kAuth, handle_avatar_get) \
  X(EMAIL_SET, kAuth, handle_email_set) \
  X(IDENT_BACKUP_PUT, kAuth, handle_ident_backup_put) \
  X(IDENT_BACKUP_GET, kAuth, handle_ident_backup_get) \
  X(AVATAR_WRAP_PUT, kAuth, handle_avatar_wrap_put) \
  X(IDENT_BACKUP_DELETE, kAuth, handle_ident_backup_delete) \
  X(ATTACH_BEGIN, kAuth, handle_attach_begin) \
  X(ATTACH_CHUNK, kAuth, handle_attach_chunk) \
  X(ATTACH_END, kAuth, handle_attach_end) \
  X(ATTACH_GET, kAuth, handle_attach_get) \
  X(PLAYING_SET, kAuth, handle_playing_set) \
  X(DM_OPEN, kAuthOnHub, handle_dm_open) \
  X(FRIEND_REQUEST, kFriendsOnHub, handle_friend_request) \
  X(FRIEND_ANSWER, kFriendsOnHub, handle_friend_answer) \
  X(FRIEND_REMOVE, kFriendsOnHub, handle_friend_remove) \
  X(FRIEND_LIST, kFriendsOnHub, handle_friend_list) \
  X(FRIEND_BLOCK, kFriendsOnHub, handle_friend_block) \
  X(ROUTE_GRANT, kFriends, handle_route_grant) \
  X(CALL_END, kFriends, handle_call_end) \
  X(CALL_INVITE, kFriends, handle_call_invite) \
  X(CALL_ANSWER, kFriends, handle_call_answer) \
  X(CHAN_CREATE, needs(Permission::MANAGE_CHANNELS), handle_chan_create) \
  X(USER_MOVE, needs(Permission::MOVE_MEMBERS), handle_user_move) \
  X(USER_KICK, needs(Permission::KICK_MEMBERS), handle_user_kick) \
  X(USER_BAN, needs(Permission::BAN_MEMBERS), handle_user_ban) \
  X(ROLE_SET, needs(Permission::MANAGE_ROLES), handle_role_set) \
  X(SETTINGS_SET, needs(Permission::MANAGE_SERVER), handle_settings_set) \
  X(ROLE_COLOUR_SET, needs(Permission::MANAGE_ROLES), handle_role_colour_set) \
  X(USER_VOICE, needs(Permission::MUTE_MEMBERS), handle_user_voice) \
  X(USER_TIMEOUT, needs(Permission::TIME_OUT_MEMBERS), handle_user_timeout) \
  X(INVITE_CREATE, needs(Permission::MANAGE_SERVER), handle_invite_create) \
  X(INVITE_LIST, needs(Permission::MANAGE_SERVER), handle_invite_list) \
  X(INVITE_REVOKE, needs(Permission::MANAGE_SERVER), handle_invite_revoke) \
  X(CHAN_UPDATE, needs_in_channel(Permission::MANAGE_CHANNELS), handle_chan_update) \
  X(CHAN_DELETE, needs_in_channel(Permission::MANAGE_CHANNELS), handle_chan_delete) \
  X(SLOWMODE_SET, needs_in_channel(Permission::MANAGE_CHANNELS), handle_slowmode_set) \
  X(PERM_SET, auth_then_in_channel(Permission::MANAGE_CHANNELS), handle_perm_set)
// clang-format on

// The frame type of each opcode, from core's list.
template <core::Opcode::Value>
struct FrameOf;
#define HARBEK_X(n, id, name, variant, dir, family) \
  template <>                                       \
  struct FrameOf<core::Opcode::id> {                \
    using type = core::variant;                     \
  };
HARBEK_FRAMES(HARBEK_X)
#undef HARBEK_X

// One row as data: what the dispatch test reads.
struct Route {
  core::Opcode opcode;
  Check check;
  std::string_view handler;
};

inline constexpr Route kRoutes[] = {
#define HARBEK_X(id, check, handler) Route{core::Opcode::id, check, #handler},
    HARBEK_ROUTES(HARBEK_X)
#undef HARBEK_X
};

namespace detail {

struct Catalogued {
  core::Opcode::Value opcode;
  core::Direction direction;
};

inline constexpr Catalogued kCatalogue[] = {
#define HARBEK_X(n, id, name, variant, dir, family) Catalogued{core::Opcode::id, core::Direction::dir},
    HARBEK_FRAMES(HARBEK_X)
#undef HARBEK_X
};

// One row for each opcode a client sends, none for the others.
constexpr bool routes_match_the_catalogue() {
  for (const Catalogued& c : kCatalogue) {
    std::size_t rows = 0;
    for (const Route& r : kRoutes) {
      rows += r.opcode == c.opcode ? 1 : 0;
    }
    if (rows != (c.direction == core::Direction::server ? 0 : 1)) {
      return false;
    }
  }
  return true;
}

}  // namespace detail

static_assert(std::size(detail::kCatalogue) == core::kOpcodeCount);
static_assert(detail::routes_match_the_catalogue(),
              "every opcode a client sends needs exactly one route, and a frame only the server sends none");

}  // namespace handlers
}  // namespace harbek::server
