#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "store/rows.h"

namespace harbek::server {
class ServerState;
}

namespace harbek::server::accounts {

// (subject, body) of the mail that carries a recovery link; the body says whether an identity backup will
// bring the history back.
std::pair<std::string, std::string> recovery_mail(std::string_view server_name, std::string_view link, bool has_backup);

// Retires the user's unused recovery links, stores the hash of a new token and mails its link to `address`
// (already normalized; the caller checked the limits and looked the user and address up). The failure is a
// text; `no_holder_text` when `holder` no longer holds its id as the link is stored.
boost::asio::awaitable<tl::expected<void, std::string>> send_recovery(ServerState& state, std::string address,
                                                                      std::uint64_t now_ms, UserRecord holder);
std::string no_holder_text(std::uint32_t user);

}  // namespace harbek::server::accounts
