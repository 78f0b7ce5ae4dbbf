#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error.h"

namespace harbek::server {

class ServerState;

namespace handlers {

// Appends one audit row at the current time; actor 0 for an act without a known user. A detail longer
// than the audit listing carries is cut at a character boundary, so one long name cannot make the
// listing unsendable.
boost::asio::awaitable<Result<void>> write_audit(ServerState& state, std::uint32_t actor, std::string action,
                                                 std::string detail);

// `text` cut to what an ERROR, EMAIL_STATE or audit detail carries.
std::string fit_detail(std::string_view text);

}  // namespace handlers
}  // namespace harbek::server
