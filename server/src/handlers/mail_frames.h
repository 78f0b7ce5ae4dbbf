#pragma once

// The control frames that end in a mail: EMAIL_SET (the verification of an address) and SUPPORT_SEND (a
// message to the system's maintainers), and the EMAIL_STATE that tells a client where its address stands.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_accounts.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// Where support mails go.
inline constexpr std::string_view kSupportAddress = "support@harbek.chat";
// How long a support mail may take before its sender is told to try again.
inline constexpr std::chrono::milliseconds kSupportMailLimit = std::chrono::seconds(25);

// One EMAIL_STATE for the user's address, answered to this session: "unset" or "disabled" without an
// address, "pending" or "verified" with one, and why mail is unavailable whenever it is. Nothing is sent
// when the store cannot be read.
boost::asio::awaitable<Result<void>> send_email_state(ServerState& state, Session& session, std::uint32_t user);

// Where verification links point: [email] link_base when it is set, else this server as the session
// reached it ("https://" with TLS, "http://" without, then its Host header) when that Host names this
// server; none otherwise.
std::optional<std::string> email_link_base(const ServerState& state, Session& session);

// Whether a Host header names this server: its port (the scheme's when absent) is the control port, and
// its host is the address the control port is bound to (any address of this machine when bound to all), or
// a DNS name of the operator's own certificate.
bool names_this_server(const ServerState& state, std::string_view host);

// EMAIL_SET: links the address to the caller's account unverified and mails a verification link to it. An
// address another user holds is refused; the check and the write are one store transaction.
boost::asio::awaitable<Result<void>> handle_email_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                      core::EmailSet frame);

// The plain-text body of a support mail: the message, then who sent it from which server.
std::string support_body(std::string_view message, std::string_view display_name, std::string_view username,
                         std::uint32_t user, std::uint64_t tier, const std::optional<std::string>& address,
                         std::string_view server_name, std::string_view server_id_hex, std::uint64_t reference);

// SUPPORT_SEND: a message of a sentence at least, three an hour per user, mailed to the maintainers; the
// sender waits for the relay at most `limit`.
boost::asio::awaitable<Result<void>> handle_support_send(ServerState& state, const std::shared_ptr<Session>& session,
                                                         core::SupportSend frame,
                                                         std::chrono::milliseconds limit = kSupportMailLimit);

}  // namespace handlers
}  // namespace harbek::server
