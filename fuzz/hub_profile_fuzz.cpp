#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "handlers/profile_sync.h"
#include "limits/limits.h"

using namespace harbek::server;

// A hub's answer to a profile pull. Whatever is taken from it must fit a member record: a display name of
// at most 48 bytes and a spoken name of 1 to 96 bytes once trimmed, and nothing is taken without a change.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto read = profile_sync::read_hub_profile(body);
  if (!read || !*read) {
    return 0;
  }
  const profile_sync::HubProfile& profile = **read;
  using Change = profile_sync::VoiceName::Change;
  if (!profile.display_name && profile.voice.change == Change::leave) {
    std::abort();
  }
  if (profile.display_name && harbek::core::limits::trim_unicode_whitespace(*profile.display_name).size() > 48) {
    std::abort();
  }
  const auto voice = harbek::core::limits::trim_unicode_whitespace(profile.voice.text);
  if (profile.voice.change == Change::set && (voice.empty() || voice.size() > 96)) {
    std::abort();
  }
  return 0;
}
