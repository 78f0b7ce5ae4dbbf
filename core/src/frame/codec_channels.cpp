#include "frame/codec.h"

namespace harbek::core {

using namespace fields;

namespace fields {

template <>
struct Fields<ChanCreate> {
  static constexpr std::string_view name = "ChanCreate";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<ChanUpdate> {
  static constexpr std::string_view name = "ChanUpdate";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<ChanDelete> {
  static constexpr std::string_view name = "ChanDelete";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<UserMove> {
  static constexpr std::string_view name = "UserMove";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<UserKick> {
  static constexpr std::string_view name = "UserKick";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<UserBan> {
  static constexpr std::string_view name = "UserBan";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<RoleSet> {
  static constexpr std::string_view name = "RoleSet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<SettingsGet> {
  static constexpr std::string_view name = "SettingsGet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<SettingsSet> {
  static constexpr std::string_view name = "SettingsSet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<BanList> {
  static constexpr std::string_view name = "BanList";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<BanLift> {
  static constexpr std::string_view name = "BanLift";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<PermSet> {
  static constexpr std::string_view name = "PermSet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<RoleColourSet> {
  static constexpr std::string_view name = "RoleColourSet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<UserVoice> {
  static constexpr std::string_view name = "UserVoice";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<SlowmodeSet> {
  static constexpr std::string_view name = "SlowmodeSet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<UserTimeout> {
  static constexpr std::string_view name = "UserTimeout";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AuditList> {
  static constexpr std::string_view name = "AuditList";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<RoleCreate> {
  static constexpr std::string_view name = "RoleCreate";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<RoleUpdate> {
  static constexpr std::string_view name = "RoleUpdate";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<RoleDelete> {
  static constexpr std::string_view name = "RoleDelete";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<RoleReorder> {
  static constexpr std::string_view name = "RoleReorder";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<MemberRolesSet> {
  static constexpr std::string_view name = "MemberRolesSet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<ChanOverrideSet> {
  static constexpr std::string_view name = "ChanOverrideSet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<ChanEvent> {
  static constexpr std::string_view name = "ChanEvent";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<UserEvent> {
  static constexpr std::string_view name = "UserEvent";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<PermsChanged> {
  static constexpr std::string_view name = "PermsChanged";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<Roles> {
  static constexpr std::string_view name = "Roles";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<MemberRoles> {
  static constexpr std::string_view name = "MemberRoles";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<ChanOverrides> {
  static constexpr std::string_view name = "ChanOverrides";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<InviteCreate> {
  static constexpr std::string_view name = "InviteCreate";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<InviteList> {
  static constexpr std::string_view name = "InviteList";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<InviteRevoke> {
  static constexpr std::string_view name = "InviteRevoke";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<Invite> {
  static constexpr std::string_view name = "Invite";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<Invites> {
  static constexpr std::string_view name = "Invites";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<SettingsState> {
  static constexpr std::string_view name = "SettingsState";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<Bans> {
  static constexpr std::string_view name = "Bans";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<RoleColours> {
  static constexpr std::string_view name = "RoleColours";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<Audit> {
  static constexpr std::string_view name = "Audit";
  static constexpr auto list = std::tuple{};
};

}  // namespace fields

HARBEK_GENERIC_FRAME(ChanCreate)
HARBEK_GENERIC_FRAME(ChanUpdate)
HARBEK_GENERIC_FRAME(ChanDelete)
HARBEK_GENERIC_FRAME(UserMove)
HARBEK_GENERIC_FRAME(UserKick)
HARBEK_GENERIC_FRAME(UserBan)
HARBEK_GENERIC_FRAME(RoleSet)
HARBEK_GENERIC_FRAME(SettingsGet)
HARBEK_GENERIC_FRAME(SettingsSet)
HARBEK_GENERIC_FRAME(BanList)
HARBEK_GENERIC_FRAME(BanLift)
HARBEK_GENERIC_FRAME(PermSet)
HARBEK_GENERIC_FRAME(RoleColourSet)
HARBEK_GENERIC_FRAME(UserVoice)
HARBEK_GENERIC_FRAME(SlowmodeSet)
HARBEK_GENERIC_FRAME(UserTimeout)
HARBEK_GENERIC_FRAME(AuditList)
HARBEK_GENERIC_FRAME(RoleCreate)
HARBEK_GENERIC_FRAME(RoleUpdate)
HARBEK_GENERIC_FRAME(RoleDelete)
HARBEK_GENERIC_FRAME(RoleReorder)
HARBEK_GENERIC_FRAME(MemberRolesSet)
HARBEK_GENERIC_FRAME(ChanOverrideSet)
HARBEK_GENERIC_FRAME(ChanEvent)
HARBEK_GENERIC_FRAME(UserEvent)
HARBEK_GENERIC_FRAME(PermsChanged)
HARBEK_GENERIC_FRAME(Roles)
HARBEK_GENERIC_FRAME(MemberRoles)
HARBEK_GENERIC_FRAME(ChanOverrides)
HARBEK_GENERIC_FRAME(InviteCreate)
HARBEK_GENERIC_FRAME(InviteList)
HARBEK_GENERIC_FRAME(InviteRevoke)
HARBEK_GENERIC_FRAME(Invite)
HARBEK_GENERIC_FRAME(Invites)
HARBEK_GENERIC_FRAME(SettingsState)
HARBEK_GENERIC_FRAME(Bans)
HARBEK_GENERIC_FRAME(RoleColours)
HARBEK_GENERIC_FRAME(Audit)

}  // namespace harbek::core
