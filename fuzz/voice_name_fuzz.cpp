#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utf8.h"
#include "voice_name/voice_name.h"
#include "web/voice_clip.h"

using namespace harbek::server;

namespace {

std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    n += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
  }
  return n;
}

bool file_safe(std::string_view name) {
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Untrusted text as a spoken name and as the name part of a clip path. An accepted name is folded, short,
// valid UTF-8 and checks again to itself; a clip path's cache file name never leaves the cache folder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string folded = voice_name::fold(input);
  if (voice_name::fold(folded) != folded) {
    std::abort();
  }
  if (auto name = voice_name::check(input)) {
    if (*name != folded || characters(*name) > voice_name::kMaxCharacters || !harbek::core::utf8::valid(*name)) {
      std::abort();
    }
    const auto again = voice_name::check(*name);
    if (!again || *again != *name) {
      std::abort();
    }
  } else if (name.error().message().empty()) {
    std::abort();
  }
  for (const std::string_view line : {"join", "leave"}) {
    const std::string path = "/voice/" + std::string(input) + "-" + std::string(line) + ".mp3";
    if (auto clip = http::parse_clip_path(path)) {
      const std::string file = http::voice_file_name(clip->name, clip->line);
      if (clip->name.empty() || clip->line != line || !file_safe(file) || file == "." || file == ".." ||
          !file.ends_with("-" + clip->line + ".mp3")) {
        std::abort();
      }
    }
  }
  return 0;
}
