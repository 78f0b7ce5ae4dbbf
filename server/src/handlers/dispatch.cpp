#include "handlers/dispatch.h"

#include <cstdint>

#include "handlers/channel_keys.h"
#include "handlers/channels.h"
#include "handlers/checks.h"
#include "handlers/attachments.h"
#include "handlers/backups.h"
#include "handlers/dms.h"
#include "handlers/handshake.h"
#include "handlers/hub_binding.h"
#include "handlers/identity.h"
#include "handlers/messages.h"
#include "handlers/mail_frames.h"
#include "handlers/message_edits.h"
#include "handlers/not_built.h"
#include "handlers/route_grants.h"
#include "handlers/roles.h"
#include "handlers/tiers.h"
#include "handlers/rtc_signal.h"
#include "handlers/whisper.h"
#include "log.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/relay.h"
#include "store/rows.h"

namespace harbek::server::handlers {

namespace {

using core::Opcode;

constexpr std::string_view kTarget = "harbek_server::handlers";

bool auth(ServerState&, Session& session) { return require_auth(session); }

bool auth_hub(ServerState& state, Session& session) {
  return require_auth(session) && !refused_off_hub(state, session);
}

// A server with friends switched off answers friend and call frames with silence, not a refusal.
bool friends_auth(ServerState& state, Session& session) {
  return state.config().friends.enabled && require_auth(session);
}

bool friends_auth_hub(ServerState& state, Session& session) {
  return friends_auth(state, session) && !refused_off_hub(state, session);
}

// `may` sends only ERROR 3 itself, so an unauthenticated sender gets that and then this refusal too.
bool manage_channels(ServerState& state, Session& session, std::uint64_t channel) {
  if (may(state, session, channel, Permission::MANAGE_CHANNELS)) {
    return true;
  }
  refuse_perm(session, Permission::MANAGE_CHANNELS);
  return false;
}

}  // namespace

boost::asio::awaitable<Result<void>> dispatch(ServerState& state, const std::shared_ptr<Session>& session,
                                              core::Frame frame) {
  const Opcode::Value opcode = frame.opcode();
  // Every opcode is listed, so a new one fails the build until it is routed. A refused frame breaks out
  // of the switch: its refusal has been sent and it is dropped.
  switch (opcode) {
    case Opcode::HELLO: {
      auto& f = *frame.get<core::Hello>();
      co_return co_await handle_hello(state, session, f.proto, std::move(f.client_name), std::move(f.client_version),
                                      f.understands_looking, f.understands_categories);
    }
    case Opcode::JOIN_AUTH: {
      auto& f = *frame.get<core::JoinAuth>();
      co_return co_await handle_join_auth(state, session, f.proof, f.invite);
    }
    case Opcode::ADMIN_AUTH: {
      auto& f = *frame.get<core::AdminAuth>();
      co_return co_await handle_admin_auth(state, session, f.proof, std::move(f.new_verifier));
    }
    case Opcode::IDENT_SET: {
      auto& f = *frame.get<core::IdentSet>();
      co_return co_await handle_ident_set(state, session, std::move(f.display_name), f.pubkey, f.sign_pub, f.proof);
    }
    case Opcode::PING:
      session->reply(core::Pong{frame.get<core::Ping>()->nonce, now_ms()});
      co_return Result<void>{};
    case Opcode::MEDIA_BIND:
      // A media binding is made by a bind datagram on the media paths, never on the control socket.
      log::debug(kTarget, "ignoring MEDIA_BIND on the control socket", {{"session", session->id()}});
      co_return Result<void>{};
    case Opcode::ACCOUNT_GET:
      co_return co_await handle_not_built(state, session, opcode);  // handle_account_get
    case Opcode::ACCOUNT_AVAILABLE:
      co_return co_await handle_not_built(state, session, opcode);  // handle_account_available
    case Opcode::CALL_SIGNAL:
      co_return co_await handle_not_built(state, session, opcode);  // handle_call_signal
    case Opcode::NEWS_GET:
      co_return co_await handle_not_built(state, session, opcode);  // news::handle_news_get
    case Opcode::BAN_LIST:
      co_return co_await handle_not_built(state, session, opcode);  // handle_ban_list
    case Opcode::BAN_LIFT:
      co_return co_await handle_not_built(state, session, opcode);  // handle_ban_lift
    case Opcode::STREAM_SUBSCRIBE:
      co_return co_await handle_not_built(state, session, opcode);  // handle_stream_subscribe
    case Opcode::STREAM_START:
      co_return co_await handle_not_built(state, session, opcode);  // handle_stream_start
    case Opcode::STREAM_CHUNK:
      co_return co_await handle_not_built(state, session, opcode);  // handle_stream_chunk
    case Opcode::STREAM_STOP:
      co_return co_await handle_not_built(state, session, opcode);  // handle_stream_stop
    case Opcode::STREAM_WATCH:
      co_return co_await handle_not_built(state, session, opcode);  // handle_stream_watch
    case Opcode::STREAM_TICKET_REQUEST:
      co_return co_await handle_not_built(state, session, opcode);  // handle_stream_ticket_request
    case Opcode::ROLE_CREATE: {
      auto& f = *frame.get<core::RoleCreate>();
      co_return co_await handle_role_create(state, session, std::move(f.name), f.colour, f.hoist, f.mentionable,
                                            f.perms);
    }
    case Opcode::ROLE_UPDATE: {
      auto& f = *frame.get<core::RoleUpdate>();
      co_return co_await handle_role_update(state, session, f.role, std::move(f.name), f.colour, f.hoist,
                                            f.mentionable, f.perms, end_share_not_built);
    }
    case Opcode::ROLE_DELETE:
      co_return co_await handle_role_delete(state, session, frame.get<core::RoleDelete>()->role, end_share_not_built);
    case Opcode::ROLE_REORDER:
      co_return co_await handle_role_reorder(state, session, std::move(frame.get<core::RoleReorder>()->roles));
    case Opcode::MEMBER_ROLES_SET: {
      auto& f = *frame.get<core::MemberRolesSet>();
      co_return co_await handle_member_roles_set(state, session, f.user, std::move(f.roles), end_share_not_built);
    }
    case Opcode::CHAN_OVERRIDE_SET: {
      const auto& f = *frame.get<core::ChanOverrideSet>();
      co_return co_await handle_chan_override_set(state, session, f.channel, f.kind, f.target, f.allow, f.deny,
                                                  end_share_not_built);
    }
    case Opcode::MSG_SEND:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_msg_send(state, session, std::move(*frame.get<core::MsgSend>()));
    case Opcode::HISTORY_REQ:
      if (!auth(state, *session)) {
        break;
      }
      {
        const auto& f = *frame.get<core::HistoryReq>();
        co_return co_await handle_history(state, session, f.channel, f.before, f.limit);
      }
    case Opcode::TYPING:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_typing(state, session, frame.get<core::Typing>()->channel);
    case Opcode::VOICE_STATE:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_voice_state
    case Opcode::KEY_REQ:
      if (!auth(state, *session)) {
        break;
      }
      {
        const auto& f = *frame.get<core::KeyReq>();
        co_return co_await handle_key_req(state, session, f.channel, f.epoch);
      }
    case Opcode::KEY_PUT:
      if (!auth(state, *session)) {
        break;
      }
      session->reply_error(core::ErrorCode::invalid,
                           "KEY_PUT was removed: the server holds and hands out every channel key");
      co_return Result<void>{};
    case Opcode::CHAN_KEY:
      if (!auth(state, *session)) {
        break;
      }
      {
        auto& f = *frame.get<core::ChanKey>();
        co_return co_await handle_chan_key(state, session, f.channel, f.epoch, std::move(f.wrapped), f.old_epoch,
                                           f.new_key_hash, f.proof);
      }
    case Opcode::RTC_SIGNAL:
      if (!auth(state, *session)) {
        break;
      }
      {
        auto& f = *frame.get<core::RtcSignal>();
        co_return co_await handle_rtc(state, session, f.to, f.kind, std::move(f.payload));
      }
    case Opcode::ROSTER_REQ:
      if (!auth(state, *session)) {
        break;
      }
      for (core::Member& member : state.sessions().members()) {
        session->reply(core::UserEvent{1, std::move(member), std::nullopt, std::nullopt, std::nullopt});
      }
      co_return Result<void>{};
    case Opcode::SETTINGS_GET:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_settings_get
    case Opcode::ACCOUNT_PUT:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_account_put
    case Opcode::ACCOUNT_DELETE:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_account_delete
    case Opcode::DM_CLOSE:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_dm_close(state, session, frame.get<core::DmClose>()->channel_id);
    case Opcode::DM_LIST:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_dm_list(state, session);
    case Opcode::MSG_EDIT:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_msg_edit(state, session, *frame.get<core::MsgEdit>());
    case Opcode::MSG_DELETE:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_msg_delete(state, session, *frame.get<core::MsgDelete>());
    case Opcode::VOICE_STATUS:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_voice_status
    case Opcode::NICK_SET:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_nick_set
    case Opcode::GLOBAL_PROFILE_GET:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // hub_people::handle_global_profile_get
    case Opcode::PRESENCE_WATCH:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // hub_people::handle_presence_watch
    case Opcode::WHISPER_TARGET:
      if (!auth(state, *session)) {
        break;
      }
      {
        const auto& f = *frame.get<core::WhisperTarget>();
        co_return co_await handle_whisper_target(state, session, f.channel, f.user);
      }
    case Opcode::FRIEND_LOOKUP:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // hub_people::handle_friend_lookup
    case Opcode::ACCOUNT_KEYS:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // hub_people::handle_account_keys
    case Opcode::EVENT_CREATE:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_event_create
    case Opcode::EVENT_INTEREST:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_event_interest
    case Opcode::EVENT_LIST:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_event_list
    case Opcode::SOUNDBOARD_LIST:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // send_soundboard_state
    case Opcode::SOUNDBOARD_ADD:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_soundboard_add
    case Opcode::SOUNDBOARD_REMOVE:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_soundboard_remove
    case Opcode::SOUNDBOARD_PLAY:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_soundboard_play
    case Opcode::PIN_SET:
      if (!auth(state, *session)) {
        break;
      }
      {
        const auto& f = *frame.get<core::PinSet>();
        co_return co_await handle_pin_set(state, session, f.channel, f.msg_id, f.on);
      }
    case Opcode::PINS_REQ:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_pins_req(state, session, frame.get<core::PinsReq>()->channel);
    case Opcode::GLOBAL_TOKEN_GET:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_global_token_get(state, session);
    case Opcode::GLOBAL_BIND:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_global_bind(state, session, std::move(frame.get<core::GlobalBind>()->token));
    case Opcode::AUDIT_LIST:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_audit_list
    case Opcode::SYNC_GET:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // account_sync::handle_sync_get
    case Opcode::SYNC_PUT:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // account_sync::handle_sync_put
    case Opcode::VOICE_NAME_SET:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_voice_name_set
    case Opcode::SUPPORT_SEND:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_support_send(state, session, std::move(frame.get<core::SupportSend>()->message));
    case Opcode::PROFILE_SET:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_profile_set
    case Opcode::PROFILE_GET:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_profile_get
    case Opcode::AVATAR_PUT:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_avatar_put
    case Opcode::AVATAR_GET:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_avatar_get
    case Opcode::EMAIL_SET:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_email_set(state, session, std::move(frame.get<core::EmailSet>()->address));
    case Opcode::IDENT_BACKUP_PUT:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_ident_backup_put(state, session, std::move(frame.get<core::IdentBackupPut>()->blob));
    case Opcode::IDENT_BACKUP_GET:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_ident_backup_get(state, session);
    case Opcode::AVATAR_WRAP_PUT:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_avatar_wrap_put
    case Opcode::IDENT_BACKUP_DELETE:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_ident_backup_delete(state, session);
    case Opcode::ATTACH_BEGIN:
      if (!auth(state, *session)) {
        break;
      }
      {
        const auto& f = *frame.get<core::AttachBegin>();
        co_return co_await handle_attach_begin(state, session, f.channel, f.size, f.sha256);
      }
    case Opcode::ATTACH_CHUNK:
      if (!auth(state, *session)) {
        break;
      }
      {
        auto& f = *frame.get<core::AttachChunk>();
        co_return co_await handle_attach_chunk(state, session, f.id, f.offset, std::move(f.data));
      }
    case Opcode::ATTACH_END:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_attach_end(state, session, frame.get<core::AttachEnd>()->id);
    case Opcode::ATTACH_GET:
      if (!auth(state, *session)) {
        break;
      }
      {
        const auto& f = *frame.get<core::AttachGet>();
        co_return co_await handle_attach_get(state, session, f.id, f.offset);
      }
    case Opcode::PLAYING_SET:
      if (!auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_playing_set
    case Opcode::DM_OPEN:
      if (!auth_hub(state, *session)) {
        break;
      }
      co_return co_await handle_dm_open(state, session, frame.get<core::DmOpen>()->user_id);
    case Opcode::FRIEND_REQUEST:
      if (!friends_auth_hub(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_friend_request
    case Opcode::FRIEND_ANSWER:
      if (!friends_auth_hub(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_friend_answer
    case Opcode::FRIEND_REMOVE:
      if (!friends_auth_hub(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_friend_remove
    case Opcode::FRIEND_LIST:
      if (!friends_auth_hub(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_friend_list
    case Opcode::FRIEND_BLOCK:
      if (!friends_auth_hub(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_friend_block
    case Opcode::ROUTE_GRANT:
      if (!friends_auth(state, *session)) {
        break;
      }
      {
        auto& f = *frame.get<core::RouteGrant>();
        co_return co_await handle_route_grant(state, session, f.peer_fp, std::move(f.peer_server), f.ttl_s);
      }
    case Opcode::CALL_END:
      if (!friends_auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_call_end
    case Opcode::CALL_INVITE:
      if (!friends_auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_call_invite
    case Opcode::CALL_ANSWER:
      if (!friends_auth(state, *session)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_call_answer
    case Opcode::CHAN_CREATE:
      if (!require_perm(state, *session, Permission::MANAGE_CHANNELS)) {
        break;
      }
      {
        auto& f = *frame.get<core::ChanCreate>();
        co_return co_await handle_chan_create(state, session, f.kind, std::move(f.name), f.parent, f.position,
                                              f.wrapped, f.limit);
      }
    case Opcode::USER_MOVE:
      if (!require_perm(state, *session, Permission::MOVE_MEMBERS)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_user_move
    case Opcode::USER_KICK:
      if (!require_perm(state, *session, Permission::KICK_MEMBERS)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_user_kick
    case Opcode::USER_BAN:
      if (!require_perm(state, *session, Permission::BAN_MEMBERS)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_user_ban
    case Opcode::ROLE_SET:
      if (!require_perm(state, *session, Permission::MANAGE_ROLES)) {
        break;
      }
      {
        const auto& f = *frame.get<core::RoleSet>();
        co_return co_await handle_role_set(state, session, f.user, f.role, end_share_not_built);
      }
    case Opcode::SETTINGS_SET:
      if (!require_perm(state, *session, Permission::MANAGE_SERVER)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_settings_set
    case Opcode::ROLE_COLOUR_SET:
      if (!require_perm(state, *session, Permission::MANAGE_ROLES)) {
        break;
      }
      {
        const auto& f = *frame.get<core::RoleColourSet>();
        co_return co_await handle_role_colour_set(state, session, f.role, f.colour);
      }
    case Opcode::USER_VOICE:
      if (!require_perm(state, *session, Permission::MUTE_MEMBERS)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_user_voice
    case Opcode::USER_TIMEOUT:
      if (!require_perm(state, *session, Permission::TIME_OUT_MEMBERS)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_user_timeout
    case Opcode::INVITE_CREATE:
      if (!require_perm(state, *session, Permission::MANAGE_SERVER)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_invite_create
    case Opcode::INVITE_LIST:
      if (!require_perm(state, *session, Permission::MANAGE_SERVER)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_invite_list
    case Opcode::INVITE_REVOKE:
      if (!require_perm(state, *session, Permission::MANAGE_SERVER)) {
        break;
      }
      co_return co_await handle_not_built(state, session, opcode);  // handle_invite_revoke
    case Opcode::CHAN_UPDATE:
      if (!manage_channels(state, *session, frame.get<core::ChanUpdate>()->channel)) {
        break;
      }
      {
        auto& f = *frame.get<core::ChanUpdate>();
        co_return co_await handle_chan_update(state, session, f.channel, std::move(f.name), f.parent, f.position,
                                              f.limit);
      }
    case Opcode::CHAN_DELETE:
      if (!manage_channels(state, *session, frame.get<core::ChanDelete>()->channel)) {
        break;
      }
      co_return co_await handle_chan_delete(state, session, frame.get<core::ChanDelete>()->channel);
    case Opcode::SLOWMODE_SET:
      if (!manage_channels(state, *session, frame.get<core::SlowmodeSet>()->channel)) {
        break;
      }
      {
        const auto& f = *frame.get<core::SlowmodeSet>();
        co_return co_await handle_slowmode_set(state, session, f.channel, f.seconds);
      }
    case Opcode::PERM_SET:
      if (!require_auth(*session) || !manage_channels(state, *session, frame.get<core::PermSet>()->channel)) {
        break;
      }
      {
        const auto& f = *frame.get<core::PermSet>();
        co_return co_await handle_perm_set(state, session, f.channel, f.tier, f.perms, end_share_not_built);
      }

    case Opcode::WELCOME:
    case Opcode::AUTH_OK:
    case Opcode::AUTH_FAIL:
    case Opcode::MSG:
    case Opcode::CHAN_EVENT:
    case Opcode::USER_EVENT:
    case Opcode::KEY_BLOB:
    case Opcode::PONG:
    case Opcode::RTC_SIGNAL_SERVER:
    case Opcode::ERROR:
    case Opcode::HISTORY:
    case Opcode::MSG_EDITED:
    case Opcode::MSG_DELETED:
    case Opcode::PERMS_CHANGED:
    case Opcode::GLOBAL_PROFILES:
    case Opcode::PRESENCE:
    case Opcode::NEWS:
    case Opcode::ACCOUNT_KEY_STATES:
    case Opcode::ROLES:
    case Opcode::MEMBER_ROLES:
    case Opcode::CHAN_OVERRIDES:
    case Opcode::PROFILE:
    case Opcode::AVATAR:
    case Opcode::EMAIL_STATE:
    case Opcode::IDENT_BACKUP:
    case Opcode::BADGE_LIST:
    case Opcode::INVITE:
    case Opcode::INVITES:
    case Opcode::SETTINGS_STATE:
    case Opcode::ACCOUNT_INFO:
    case Opcode::ACCOUNT_AVAILABILITY:
    case Opcode::DM_STATE:
    case Opcode::FRIEND_STATE:
    case Opcode::FRIEND_HERE:
    case Opcode::BANS:
    case Opcode::STREAM_STATE:
    case Opcode::STREAM_FRAME:
    case Opcode::DM_RELAY:
    case Opcode::RELAY_STATE:
    case Opcode::ATTACH_OK:
    case Opcode::ATTACH_READY:
    case Opcode::ATTACH_FAIL:
    case Opcode::STREAM_ROSTER:
    case Opcode::ROLE_COLOURS:
    case Opcode::AUDIT:
    case Opcode::GLOBAL_TOKEN:
    case Opcode::EVENT_STATE:
    case Opcode::EVENT_REMINDER:
    case Opcode::SOUNDBOARD_STATE:
    case Opcode::SOUNDBOARD_PLAYING:
    case Opcode::CALL_STATE:
    case Opcode::PINS:
    case Opcode::STREAM_TICKET:
    case Opcode::SYNC_STATE:
    case Opcode::SUPPORT_SENT:
      log::debug(kTarget, "ignoring a frame a client should not send",
                 {{"session", session->id()}, {"opcode", static_cast<std::uint64_t>(opcode)}});
      break;
  }
  co_return Result<void>{};
}

}  // namespace harbek::server::handlers
