#pragma once

#include <cstdint>
#include <vector>

namespace harbek::server::http {

// The two icons the server carries in itself, so a browser tab shows one without a client directory.
std::vector<std::uint8_t> favicon_ico();
std::vector<std::uint8_t> favicon_svg();

}  // namespace harbek::server::http
