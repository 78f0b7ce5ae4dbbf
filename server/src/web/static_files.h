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

// Whether `file` lies in `dir`, compared component by component (both already canonical): a sibling whose
// name extends the directory's own is not inside it.
bool inside(const std::filesystem::path& dir, const std::filesystem::path& file);

// `file` with its links resolved, when that lies inside `dir`.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& dir,
                                                    const std::filesystem::path& file);

// The whole file when it is a readable regular file that, links resolved, lies inside `dir`.
std::optional<std::vector<std::uint8_t>> read_inside(const std::filesystem::path& dir, const std::filesystem::path& file);

// The content type of a file name by its extension, compared without ASCII case.
std::string_view content_type_for(std::string_view file_name);

}  // namespace harbek::server::http
