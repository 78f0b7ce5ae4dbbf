/*
 * Defines the control-plane opcodes once, as a macro list, and derives types from it.
 * HARBEK_FRAMES applies a macro to each row, so the enumerators here and the lookup table in
 * opcode.cpp come from the same rows and stay in step. A number read from a frame enters through
 * from_u64, which refuses unassigned ones; the Opcode it gives is one byte that converts to its
 * enumerator and looks up its name and sender. Error codes follow the same pattern with their own
 * list. Each expansion defines HARBEK_X, uses it and undefines it, so the next can give it another
 * body.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The control-plane opcodes: number, constant, wire name, `Frame` variant, who sends it, and its family
// (the source file that declares its fields).
// clang-format off
#define HARBEK_FRAMES(X) \
  X(1, HELLO, "HELLO", Hello, client, session) \
  X(2, JOIN_AUTH, "JOIN_AUTH", JoinAuth, client, session) \
  X(3, ADMIN_AUTH, "ADMIN_AUTH", AdminAuth, client, session) \
  X(16, MSG_SEND, "MSG_SEND", MsgSend, client, messages) \
  X(17, HISTORY_REQ, "HISTORY_REQ", HistoryReq, client, messages) \
  X(18, IDENT_SET, "IDENT_SET", IdentSet, client, session) \
  X(19, TYPING, "TYPING", Typing, both, messages) \
  X(20, VOICE_STATE, "VOICE_STATE", VoiceState, client, voice) \
  X(21, KEY_REQ, "KEY_REQ", KeyReq, client, session) \
  X(22, KEY_PUT, "KEY_PUT", KeyPut, client, session) \
  X(23, CHAN_CREATE, "CHAN_CREATE", ChanCreate, client, channels) \
  X(24, CHAN_UPDATE, "CHAN_UPDATE", ChanUpdate, client, channels) \
  X(25, CHAN_DELETE, "CHAN_DELETE", ChanDelete, client, channels) \
  X(26, CHAN_KEY, "CHAN_KEY", ChanKey, client, session) \
  X(27, USER_MOVE, "USER_MOVE", UserMove, client, channels) \
  X(28, USER_KICK, "USER_KICK", UserKick, client, channels) \
  X(29, USER_BAN, "USER_BAN", UserBan, client, channels) \
  X(30, ROLE_SET, "ROLE_SET", RoleSet, client, channels) \
  X(31, RTC_SIGNAL, "RTC_SIGNAL", RtcSignal, client, voice) \
  X(32, MEDIA_BIND, "MEDIA_BIND", MediaBind, client, voice) \
  X(33, PING, "PING", Ping, client, session) \
  X(34, ROSTER_REQ, "ROSTER_REQ", RosterReq, client, session) \
  X(35, SETTINGS_GET, "SETTINGS_GET", SettingsGet, client, channels) \
  X(36, SETTINGS_SET, "SETTINGS_SET", SettingsSet, client, channels) \
  X(37, ACCOUNT_PUT, "ACCOUNT_PUT", AccountPut, client, accounts) \
  X(38, ACCOUNT_GET, "ACCOUNT_GET", AccountGet, client, accounts) \
  X(39, ACCOUNT_DELETE, "ACCOUNT_DELETE", AccountDelete, client, accounts) \
  X(40, ACCOUNT_AVAILABLE, "ACCOUNT_AVAILABLE", AccountAvailable, client, accounts) \
  X(41, DM_OPEN, "DM_OPEN", DmOpen, client, messages) \
  X(42, DM_CLOSE, "DM_CLOSE", DmClose, client, messages) \
  X(43, DM_LIST, "DM_LIST", DmList, client, messages) \
  X(44, FRIEND_REQUEST, "FRIEND_REQUEST", FriendRequest, client, accounts) \
  X(45, FRIEND_ANSWER, "FRIEND_ANSWER", FriendAnswer, client, accounts) \
  X(46, FRIEND_REMOVE, "FRIEND_REMOVE", FriendRemove, client, accounts) \
  X(47, FRIEND_LIST, "FRIEND_LIST", FriendList, client, accounts) \
  X(48, FRIEND_BLOCK, "FRIEND_BLOCK", FriendBlock, client, accounts) \
  X(49, BAN_LIST, "BAN_LIST", BanList, client, channels) \
  X(50, BAN_LIFT, "BAN_LIFT", BanLift, client, channels) \
  X(51, STREAM_SUBSCRIBE, "STREAM_SUBSCRIBE", StreamSubscribe, client, voice) \
  X(52, STREAM_START, "STREAM_START", StreamStart, client, voice) \
  X(53, STREAM_CHUNK, "STREAM_CHUNK", StreamChunk, client, voice) \
  X(54, STREAM_STOP, "STREAM_STOP", StreamStop, client, voice) \
  X(55, STREAM_WATCH, "STREAM_WATCH", StreamWatch, client, voice) \
  X(56, ROUTE_GRANT, "ROUTE_GRANT", RouteGrant, client, messages) \
  X(57, MSG_EDIT, "MSG_EDIT", MsgEdit, client, messages) \
  X(58, MSG_DELETE, "MSG_DELETE", MsgDelete, client, messages) \
  X(59, PERM_SET, "PERM_SET", PermSet, client, channels) \
  X(60, VOICE_STATUS, "VOICE_STATUS", VoiceStatus, client, voice) \
  X(61, NICK_SET, "NICK_SET", NickSet, client, accounts) \
  X(62, ROLE_COLOUR_SET, "ROLE_COLOUR_SET", RoleColourSet, client, channels) \
  X(63, USER_VOICE, "USER_VOICE", UserVoice, client, channels) \
  X(64, GLOBAL_PROFILE_GET, "GLOBAL_PROFILE_GET", GlobalProfileGet, client, accounts) \
  X(65, PRESENCE_WATCH, "PRESENCE_WATCH", PresenceWatch, client, accounts) \
  X(66, WHISPER_TARGET, "WHISPER_TARGET", WhisperTarget, client, voice) \
  X(67, FRIEND_LOOKUP, "FRIEND_LOOKUP", FriendLookup, client, accounts) \
  X(68, ACCOUNT_KEYS, "ACCOUNT_KEYS", AccountKeys, client, accounts) \
  X(69, EVENT_CREATE, "EVENT_CREATE", EventCreate, client, voice) \
  X(70, EVENT_INTEREST, "EVENT_INTEREST", EventInterest, client, voice) \
  X(71, EVENT_LIST, "EVENT_LIST", EventList, client, voice) \
  X(73, SLOWMODE_SET, "SLOWMODE_SET", SlowmodeSet, client, channels) \
  X(74, USER_TIMEOUT, "USER_TIMEOUT", UserTimeout, client, channels) \
  X(76, SOUNDBOARD_LIST, "SOUNDBOARD_LIST", SoundboardList, client, voice) \
  X(77, SOUNDBOARD_ADD, "SOUNDBOARD_ADD", SoundboardAdd, client, voice) \
  X(78, SOUNDBOARD_REMOVE, "SOUNDBOARD_REMOVE", SoundboardRemove, client, voice) \
  X(79, SOUNDBOARD_PLAY, "SOUNDBOARD_PLAY", SoundboardPlay, client, voice) \
  X(80, CALL_END, "CALL_END", CallEnd, client, voice) \
  X(81, CALL_INVITE, "CALL_INVITE", CallInvite, client, voice) \
  X(82, CALL_ANSWER, "CALL_ANSWER", CallAnswer, client, voice) \
  X(83, PIN_SET, "PIN_SET", PinSet, client, messages) \
  X(84, PINS_REQ, "PINS_REQ", PinsReq, client, messages) \
  X(85, GLOBAL_TOKEN_GET, "GLOBAL_TOKEN_GET", GlobalTokenGet, client, session) \
  X(86, GLOBAL_BIND, "GLOBAL_BIND", GlobalBind, client, session) \
  X(87, AUDIT_LIST, "AUDIT_LIST", AuditList, client, channels) \
  X(88, NEWS_GET, "NEWS_GET", NewsGet, client, accounts) \
  X(89, STREAM_TICKET_REQUEST, "STREAM_TICKET_REQUEST", StreamTicketRequest, client, voice) \
  X(90, CALL_SIGNAL, "CALL_SIGNAL", CallSignal, both, voice) \
  X(91, SYNC_GET, "SYNC_GET", SyncGet, client, accounts) \
  X(92, SYNC_PUT, "SYNC_PUT", SyncPut, client, accounts) \
  X(100, ROLE_CREATE, "ROLE_CREATE", RoleCreate, client, channels) \
  X(101, ROLE_UPDATE, "ROLE_UPDATE", RoleUpdate, client, channels) \
  X(102, ROLE_DELETE, "ROLE_DELETE", RoleDelete, client, channels) \
  X(103, ROLE_REORDER, "ROLE_REORDER", RoleReorder, client, channels) \
  X(104, MEMBER_ROLES_SET, "MEMBER_ROLES_SET", MemberRolesSet, client, channels) \
  X(105, CHAN_OVERRIDE_SET, "CHAN_OVERRIDE_SET", ChanOverrideSet, client, channels) \
  X(106, VOICE_NAME_SET, "VOICE_NAME_SET", VoiceNameSet, client, voice) \
  X(107, SUPPORT_SEND, "SUPPORT_SEND", SupportSend, client, accounts) \
  X(128, WELCOME, "WELCOME", Welcome, server, session) \
  X(129, AUTH_OK, "AUTH_OK", AuthOk, server, session) \
  X(130, AUTH_FAIL, "AUTH_FAIL", AuthFail, server, session) \
  X(131, MSG, "MSG", Msg, server, messages) \
  X(132, CHAN_EVENT, "CHAN_EVENT", ChanEvent, server, channels) \
  X(133, USER_EVENT, "USER_EVENT", UserEvent, server, channels) \
  X(134, KEY_BLOB, "KEY_BLOB", KeyBlobMsg, server, session) \
  X(135, PONG, "PONG", Pong, server, session) \
  X(136, RTC_SIGNAL_SERVER, "RTC_SIGNAL(server)", RtcSignalOut, server, voice) \
  X(137, ERROR, "ERROR", Error, server, session) \
  X(138, HISTORY, "HISTORY", History, server, messages) \
  X(139, MSG_EDITED, "MSG_EDITED", MsgEdited, server, messages) \
  X(140, MSG_DELETED, "MSG_DELETED", MsgDeleted, server, messages) \
  X(141, PERMS_CHANGED, "PERMS_CHANGED", PermsChanged, server, channels) \
  X(142, GLOBAL_PROFILES, "GLOBAL_PROFILES", GlobalProfiles, server, accounts) \
  X(143, PRESENCE, "PRESENCE", Presence, server, accounts) \
  X(144, NEWS, "NEWS", News, server, accounts) \
  X(145, ACCOUNT_KEY_STATES, "ACCOUNT_KEY_STATES", AccountKeyStates, server, accounts) \
  X(147, ROLES, "ROLES", Roles, server, channels) \
  X(148, MEMBER_ROLES, "MEMBER_ROLES", MemberRoles, server, channels) \
  X(149, CHAN_OVERRIDES, "CHAN_OVERRIDES", ChanOverrides, server, channels) \
  X(200, PROFILE_SET, "PROFILE_SET", ProfileSet, client, accounts) \
  X(201, PROFILE_GET, "PROFILE_GET", ProfileGet, client, accounts) \
  X(202, PROFILE, "PROFILE", Profile, server, accounts) \
  X(203, AVATAR_PUT, "AVATAR_PUT", AvatarPut, client, accounts) \
  X(204, AVATAR_GET, "AVATAR_GET", AvatarGet, both, accounts) \
  X(205, AVATAR, "AVATAR", Avatar, server, accounts) \
  X(206, EMAIL_SET, "EMAIL_SET", EmailSet, client, accounts) \
  X(207, EMAIL_STATE, "EMAIL_STATE", EmailState, server, accounts) \
  X(208, IDENT_BACKUP_PUT, "IDENT_BACKUP_PUT", IdentBackupPut, client, session) \
  X(209, IDENT_BACKUP_GET, "IDENT_BACKUP_GET", IdentBackupGet, client, session) \
  X(210, IDENT_BACKUP, "IDENT_BACKUP", IdentBackup, server, session) \
  X(211, BADGE_LIST, "BADGE_LIST", BadgeList, server, accounts) \
  X(212, AVATAR_WRAP_PUT, "AVATAR_WRAP_PUT", AvatarWrapPut, client, accounts) \
  X(213, IDENT_BACKUP_DELETE, "IDENT_BACKUP_DELETE", IdentBackupDelete, client, session) \
  X(214, INVITE_CREATE, "INVITE_CREATE", InviteCreate, client, channels) \
  X(215, INVITE_LIST, "INVITE_LIST", InviteList, client, channels) \
  X(216, INVITE_REVOKE, "INVITE_REVOKE", InviteRevoke, client, channels) \
  X(217, INVITE, "INVITE", Invite, server, channels) \
  X(218, INVITES, "INVITES", Invites, server, channels) \
  X(219, SETTINGS_STATE, "SETTINGS_STATE", SettingsState, server, channels) \
  X(220, ACCOUNT_INFO, "ACCOUNT_INFO", AccountInfo, server, accounts) \
  X(221, ACCOUNT_AVAILABILITY, "ACCOUNT_AVAILABILITY", AccountAvailability, server, accounts) \
  X(222, DM_STATE, "DM_STATE", DmState, server, messages) \
  X(223, FRIEND_STATE, "FRIEND_STATE", FriendState, server, accounts) \
  X(224, FRIEND_HERE, "FRIEND_HERE", FriendHere, server, accounts) \
  X(225, BANS, "BANS", Bans, server, channels) \
  X(226, STREAM_STATE, "STREAM_STATE", StreamState, server, voice) \
  X(227, STREAM_FRAME, "STREAM_FRAME", StreamFrame, server, voice) \
  X(228, DM_RELAY, "DM_RELAY", DmRelay, server, messages) \
  X(229, RELAY_STATE, "RELAY_STATE", RelayState, server, messages) \
  X(230, ATTACH_BEGIN, "ATTACH_BEGIN", AttachBegin, client, messages) \
  X(231, ATTACH_OK, "ATTACH_OK", AttachOk, server, messages) \
  X(232, ATTACH_CHUNK, "ATTACH_CHUNK", AttachChunk, both, messages) \
  X(233, ATTACH_END, "ATTACH_END", AttachEnd, client, messages) \
  X(234, ATTACH_READY, "ATTACH_READY", AttachReady, server, messages) \
  X(235, ATTACH_GET, "ATTACH_GET", AttachGet, client, messages) \
  X(236, ATTACH_FAIL, "ATTACH_FAIL", AttachFail, server, messages) \
  X(237, STREAM_ROSTER, "STREAM_ROSTER", StreamRoster, server, voice) \
  X(238, ROLE_COLOURS, "ROLE_COLOURS", RoleColours, server, channels) \
  X(239, AUDIT, "AUDIT", Audit, server, channels) \
  X(240, GLOBAL_TOKEN, "GLOBAL_TOKEN", GlobalToken, server, session) \
  X(241, PLAYING_SET, "PLAYING_SET", PlayingSet, client, accounts) \
  X(242, EVENT_STATE, "EVENT_STATE", EventState, server, voice) \
  X(243, EVENT_REMINDER, "EVENT_REMINDER", EventReminder, server, voice) \
  X(245, SOUNDBOARD_STATE, "SOUNDBOARD_STATE", SoundboardState, server, voice) \
  X(246, SOUNDBOARD_PLAYING, "SOUNDBOARD_PLAYING", SoundboardPlaying, server, voice) \
  X(247, CALL_STATE, "CALL_STATE", CallState, server, voice) \
  X(248, PINS, "PINS", Pins, server, messages) \
  X(249, STREAM_TICKET, "STREAM_TICKET", StreamTicket, server, voice) \
  X(250, SYNC_STATE, "SYNC_STATE", SyncState, server, accounts) \
  X(251, SUPPORT_SENT, "SUPPORT_SENT", SupportSent, server, accounts)
// clang-format on

namespace harbek::core {

// The enumerators must match the words in the list's fifth column, since opcode.cpp pastes that
// column after the enum's name. The number does not tell the direction by its range: 200 is sent
// by the client and 202 by the server, while TYPING, CALL_SIGNAL, AVATAR_GET and ATTACH_CHUNK go
// both ways. client has the value 0, so it is also what an empty slot of the opcode table holds.
enum class Direction : std::uint8_t { client, server, both };

// There is no default constructor, and a plain integer does not convert to Value by itself, so a
// number off the wire has to come in through from_u64 or an explicit cast. A cast skips the
// lookup: 72 cast to Value compiles although no row has that number, and the resulting Opcode has
// an empty name and the direction client.
class Opcode {
 public:
  // The fixed one-byte type makes the compiler refuse a row numbered above 255. Two rows with the
  // same constant are refused as well, but two rows with the same number would compile, and the
  // later one would overwrite the earlier in the table of opcode.cpp. Numbers therefore have to be
  // kept unique by hand.
  enum Value : std::uint8_t {
// Uses only the number and the constant: the row for 16 becomes MSG_SEND = 16. The constant and
// the wire name are separate columns because they can differ, as for 136, where RTC_SIGNAL_SERVER
// goes by the name RTC_SIGNAL(server), which could not be an identifier.
#define HARBEK_X(n, id, name, variant, dir, family) id = n,
    HARBEK_FRAMES(HARBEK_X)
#undef HARBEK_X
  };

  // Being implicit, this lets Opcode::PING be passed wherever an Opcode is expected.
  constexpr Opcode(Value v) : value_(v) {}
  // Lets an Opcode be used in a switch with the enumerators as cases, or be compared with them
  // directly. Value is unscoped, so the result converts on to an integer, and an Opcode can also
  // slip in unnoticed where a number is expected.
  constexpr operator Value() const { return value_; }
  // Widen the result before printing it: iostreams show a std::uint8_t as a character, so PING,
  // 33, would come out as an exclamation mark.
  constexpr std::uint8_t number() const { return value_; }

  // The opcode numbered n, or none for 0, numbers above 251 and the numbers not assigned.
  static std::optional<Opcode> from_u64(std::uint64_t n);
  // The view points at a string literal, so it stays valid for the life of the program, even after
  // the Opcode is gone.
  std::string_view name() const;
  // A plain lookup that enforces nothing by itself; a receiver that wants to refuse a frame from
  // the wrong side has to compare the result.
  Direction direction() const;

 private:
  // Eight bits wide, so it cannot exceed 255, which is why name() and direction() index the
  // 256-slot table without a range check.
  Value value_;
};

// Equals the number of rows in HARBEK_FRAMES, not the highest number, which is 251; gaps such as 4
// to 15, 72 and 150 to 199 are not counted. It is written by hand, so adding or removing a row
// means changing it too. Run by run: 3 from 1, 56 from 16, 2 from 73, 17 from 76, 8 from 100, 18
// from 128, 3 from 147, 44 from 200 and 7 from 245 make 158.
inline constexpr std::size_t kOpcodeCount = 158;

// The classes of refusal an ERROR frame carries in `code`, with their names in JSON error bodies.
// clang-format off
#define HARBEK_ERROR_CODES(X) \
  X(1, bad_frame) \
  X(2, proto_mismatch) \
  X(3, auth_required) \
  X(4, auth_failed) \
  X(5, forbidden) \
  X(6, not_found) \
  X(7, rate_limited) \
  X(8, invalid) \
  X(9, server_full) \
  X(10, no_key) \
  X(11, email_disabled) \
  X(12, email_token) \
  X(13, recovery_disabled) \
  X(14, no_identity_backup)
// clang-format on

enum class ErrorCode : std::uint64_t {
// Turns each row into an enumerator, so rate_limited is 7. The underlying type has the 64 bits
// that MapReader reads numbers in, so a code without a row, say 15, survives a cast to ErrorCode
// unchanged, and a switch over the codes needs a default for it. The enum is scoped, so going back
// to a number takes a cast.
#define HARBEK_X(n, name) name = n,
  HARBEK_ERROR_CODES(HARBEK_X)
#undef HARBEK_X
};

}  // namespace harbek::core
