#pragma once

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/response.h"

// The panel's browser application: the operator's files in `[admin_web] client_dir`, read anew for every
// request, never a listing and never a file outside the directory.
namespace harbek::server::admin_web {

// The content type and Cache-Control of a file name, by the exact text after its last dot.
struct FileKind {
  std::string_view content_type;
  std::string_view cache_control;
};
FileKind file_kind(std::string_view name);

// The answer for a path under the directory; reads the file system, so it runs off the network threads.
Response static_answer(const std::filesystem::path& client_dir, std::string_view path);
boost::asio::awaitable<Response> static_file(AdminWeb& web, std::string_view path);

}  // namespace harbek::server::admin_web
