#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "net/response.h"

namespace harbek::server {
class ServerState;
}

namespace harbek::server::http {

// The client application's built files from `client_dir`, read anew for every request. A path without an extension that
// names no file gets index.html, so the client's own routes load the client.
boost::asio::awaitable<Answer> serve_static(ServerState& state, std::string_view path);

// The whole regular file at `path`, links followed; nothing when it is not one or cannot be read.
std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);

// The content type of a file name by its extension, compared without ASCII case.
std::string_view content_type_for(std::string_view file_name);

}  // namespace harbek::server::http
