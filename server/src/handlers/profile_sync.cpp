#include "handlers/profile_sync.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "handlers/profiles.h"
#include "limits/limits.h"
#include "log.h"
#include "people/profiles.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/database.h"
#include "store/rows.h"
#include "store/users.h"
#include "voice_name/voice_name.h"

namespace harbek::server::profile_sync {

namespace {

// What a member record carries at most, as the client decodes it.
constexpr std::size_t kMaxDisplayName = 48;
constexpr std::size_t kMaxVoiceName = 96;

constexpr std::string_view kTarget = "harbek_server::profile_sync";

bool fits(std::string_view text, std::size_t max) { return core::limits::trim_unicode_whitespace(text).size() <= max; }

void ignore_hub_value(std::uint32_t user, std::string_view field, std::string_view reason) {
  log::info(kTarget, "ignored a hub profile value this server's rules refuse",
            {{"user", user}, {"field", field}, {"reason", reason}});
}

// The hub's display name as a member could have set it here (trimmed), or none.
std::optional<std::string> local_display_name(std::uint32_t user, std::optional<std::string> name) {
  if (!name) {
    return std::nullopt;
  }
  accounts::ProfileFields fields;
  fields.display_name = std::move(name);
  auto checked = accounts::validate_profile(fields);
  if (!checked) {
    ignore_hub_value(user, "display_name", checked.error());
    return std::nullopt;
  }
  return std::move(checked->display_name);
}

// The hub's spoken name in the form this server keeps it; a refused one is left as it is here.
VoiceName local_voice_name(std::uint32_t user, VoiceName voice) {
  if (voice.change != VoiceName::Change::set) {
    return voice;
  }
  auto checked = voice_name::check(voice.text);
  if (!checked) {
    ignore_hub_value(user, "voice_name", checked.error().message());
    return VoiceName{};
  }
  if (checked->empty()) {
    return VoiceName{VoiceName::Change::clear, ""};
  }
  return VoiceName{VoiceName::Change::set, std::move(*checked)};
}

}  // namespace

tl::expected<std::optional<HubProfile>, std::string> read_hub_profile(std::string_view body) {
  using nlohmann::json;
  const json root = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) {
    return tl::unexpected(std::string("the answer is not valid JSON"));
  }
  HubProfile out;
  if (!root.is_object()) {
    return std::optional<HubProfile>();
  }
  if (auto name = root.find("display_name"); name != root.end() && name->is_string()) {
    const auto& text = name->get_ref<const std::string&>();
    if (fits(text, kMaxDisplayName)) {
      out.display_name = text;
    }
  }
  if (auto voice = root.find("voice_name"); voice != root.end()) {
    if (!voice->is_string()) {
      out.voice.change = VoiceName::Change::clear;
    } else {
      const auto& text = voice->get_ref<const std::string&>();
      const std::string_view trimmed = core::limits::trim_unicode_whitespace(text);
      if (trimmed.empty()) {
        out.voice.change = VoiceName::Change::clear;
      } else if (trimmed.size() <= kMaxVoiceName) {
        out.voice = VoiceName{VoiceName::Change::set, text};
      }
    }
  }
  if (!out.display_name && out.voice.change == VoiceName::Change::leave) {
    return std::optional<HubProfile>();
  }
  return std::optional<HubProfile>(std::move(out));
}

boost::asio::awaitable<Result<void>> apply(ServerState& state, std::uint32_t user, std::array<std::uint8_t, 32> key,
                                           std::optional<std::string> display_name, VoiceName voice) {
  // What the hub says is held to the rules this server applies to its own members: a value they refuse
  // is ignored as if the hub had not given it, and the other still applies.
  display_name = local_display_name(user, std::move(display_name));
  voice = local_voice_name(user, std::move(voice));
  if (!display_name && voice.change == VoiceName::Change::leave) {
    co_return Result<void>{};
  }
  std::optional<std::string> voice_text;
  if (voice.change == VoiceName::Change::set) {
    voice_text = std::move(voice.text);
  } else if (voice.change == VoiceName::Change::clear) {
    // The store keeps a cleared spoken name as the empty text.
    voice_text = std::string();
  }
  auto write = [user, key, display_name = std::move(display_name),
                voice_text = std::move(voice_text)](Store& store) -> Result<std::optional<UserRecord>> {
    // Pulled for the user of `key`, maybe erased during the pull with a newcomer on its id since.
    auto holder = HARBEK_TRY(store.users().user_by_id(user), "reading the user of a hub profile");
    if (!holder || holder->ed25519 != key) {
      return std::optional<UserRecord>();
    }
    auto ran = HARBEK_TRY(store.users().apply_hub_profile(user, display_name, voice_text), "storing a hub profile");
    if (!ran) {
      return std::optional<UserRecord>();
    }
    return with_context(store.users().user_by_id(user), "reading a user after a hub profile");
  };
  auto row = co_await state.db().run(std::move(write));
  HARBEK_CO_CHECK(row);
  if (!*row) {
    co_return Result<void>{};
  }
  const UserRecord& record = **row;
  for (const auto& session : state.sessions().of(user)) {
    session->with([&](SessionState& s) {
      s.display_name = record.display_name;
      s.voice_name = record.voice_name;
    });
  }
  handlers::announce_member(state, user);
  co_return Result<void>{};
}

}  // namespace harbek::server::profile_sync
