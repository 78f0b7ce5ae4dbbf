#include "frame/codec.h"

namespace harbek::core {

using namespace fields;

namespace fields {

template <>
struct Fields<AccountPut> {
  static constexpr std::string_view name = "AccountPut";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AccountGet> {
  static constexpr std::string_view name = "AccountGet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AccountDelete> {
  static constexpr std::string_view name = "AccountDelete";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AccountAvailable> {
  static constexpr std::string_view name = "AccountAvailable";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<FriendRequest> {
  static constexpr std::string_view name = "FriendRequest";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<FriendAnswer> {
  static constexpr std::string_view name = "FriendAnswer";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<FriendRemove> {
  static constexpr std::string_view name = "FriendRemove";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<FriendList> {
  static constexpr std::string_view name = "FriendList";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<FriendBlock> {
  static constexpr std::string_view name = "FriendBlock";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<NickSet> {
  static constexpr std::string_view name = "NickSet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<GlobalProfileGet> {
  static constexpr std::string_view name = "GlobalProfileGet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<PresenceWatch> {
  static constexpr std::string_view name = "PresenceWatch";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<FriendLookup> {
  static constexpr std::string_view name = "FriendLookup";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AccountKeys> {
  static constexpr std::string_view name = "AccountKeys";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<NewsGet> {
  static constexpr std::string_view name = "NewsGet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<SyncGet> {
  static constexpr std::string_view name = "SyncGet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<SyncPut> {
  static constexpr std::string_view name = "SyncPut";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<SupportSend> {
  static constexpr std::string_view name = "SupportSend";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<GlobalProfiles> {
  static constexpr std::string_view name = "GlobalProfiles";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<Presence> {
  static constexpr std::string_view name = "Presence";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<News> {
  static constexpr std::string_view name = "News";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AccountKeyStates> {
  static constexpr std::string_view name = "AccountKeyStates";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<ProfileSet> {
  static constexpr std::string_view name = "ProfileSet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<ProfileGet> {
  static constexpr std::string_view name = "ProfileGet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<Profile> {
  static constexpr std::string_view name = "Profile";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AvatarPut> {
  static constexpr std::string_view name = "AvatarPut";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AvatarGet> {
  static constexpr std::string_view name = "AvatarGet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<Avatar> {
  static constexpr std::string_view name = "Avatar";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<EmailSet> {
  static constexpr std::string_view name = "EmailSet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<EmailState> {
  static constexpr std::string_view name = "EmailState";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<BadgeList> {
  static constexpr std::string_view name = "BadgeList";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AvatarWrapPut> {
  static constexpr std::string_view name = "AvatarWrapPut";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AccountInfo> {
  static constexpr std::string_view name = "AccountInfo";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<AccountAvailability> {
  static constexpr std::string_view name = "AccountAvailability";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<FriendState> {
  static constexpr std::string_view name = "FriendState";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<FriendHere> {
  static constexpr std::string_view name = "FriendHere";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<PlayingSet> {
  static constexpr std::string_view name = "PlayingSet";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<SyncState> {
  static constexpr std::string_view name = "SyncState";
  static constexpr auto list = std::tuple{};
};

template <>
struct Fields<SupportSent> {
  static constexpr std::string_view name = "SupportSent";
  static constexpr auto list = std::tuple{};
};

}  // namespace fields

HARBEK_GENERIC_FRAME(AccountPut)
HARBEK_GENERIC_FRAME(AccountGet)
HARBEK_GENERIC_FRAME(AccountDelete)
HARBEK_GENERIC_FRAME(AccountAvailable)
HARBEK_GENERIC_FRAME(FriendRequest)
HARBEK_GENERIC_FRAME(FriendAnswer)
HARBEK_GENERIC_FRAME(FriendRemove)
HARBEK_GENERIC_FRAME(FriendList)
HARBEK_GENERIC_FRAME(FriendBlock)
HARBEK_GENERIC_FRAME(NickSet)
HARBEK_GENERIC_FRAME(GlobalProfileGet)
HARBEK_GENERIC_FRAME(PresenceWatch)
HARBEK_GENERIC_FRAME(FriendLookup)
HARBEK_GENERIC_FRAME(AccountKeys)
HARBEK_GENERIC_FRAME(NewsGet)
HARBEK_GENERIC_FRAME(SyncGet)
HARBEK_GENERIC_FRAME(SyncPut)
HARBEK_GENERIC_FRAME(SupportSend)
HARBEK_GENERIC_FRAME(GlobalProfiles)
HARBEK_GENERIC_FRAME(Presence)
HARBEK_GENERIC_FRAME(News)
HARBEK_GENERIC_FRAME(AccountKeyStates)
HARBEK_GENERIC_FRAME(ProfileSet)
HARBEK_GENERIC_FRAME(ProfileGet)
HARBEK_GENERIC_FRAME(Profile)
HARBEK_GENERIC_FRAME(AvatarPut)
HARBEK_GENERIC_FRAME(AvatarGet)
HARBEK_GENERIC_FRAME(Avatar)
HARBEK_GENERIC_FRAME(EmailSet)
HARBEK_GENERIC_FRAME(EmailState)
HARBEK_GENERIC_FRAME(BadgeList)
HARBEK_GENERIC_FRAME(AvatarWrapPut)
HARBEK_GENERIC_FRAME(AccountInfo)
HARBEK_GENERIC_FRAME(AccountAvailability)
HARBEK_GENERIC_FRAME(FriendState)
HARBEK_GENERIC_FRAME(FriendHere)
HARBEK_GENERIC_FRAME(PlayingSet)
HARBEK_GENERIC_FRAME(SyncState)
HARBEK_GENERIC_FRAME(SupportSent)

}  // namespace harbek::core
