#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/response.h"

namespace harbek::server {
class ServerState;
}

namespace harbek::server::http {

// What a clip path asks for: an accepted spoken name and the line, "join" or "leave".
struct ClipRequest {
  std::string name;
  std::string line;

  bool operator==(const ClipRequest&) const = default;
};

// "/voice/{percent-encoded name}-{join|leave}.mp3", the name split off at the last '-' and accepted by
// `voice_name::check`; nothing for any other path.
std::optional<ClipRequest> parse_clip_path(std::string_view path);

// The cache file of a clip: the name made file-safe, a hash that keeps apart names that make the same
// file-safe text, and the line.
std::string voice_file_name(std::string_view name, std::string_view line);

// The clip from the cache, or from the voice service and then kept; every failure is the same 404. A miss
// asks the service only when it is there and `source_ip` has misses left.
boost::asio::awaitable<Answer> voice_clip(ServerState& state, std::string_view path, std::string_view source_ip);

}  // namespace harbek::server::http
