#pragma once

// The client of the one outside mail relay: one connection per mail, implicit TLS or STARTTLS when the
// relay offers it, AUTH PLAIN when a user is configured, then the message. Nothing is pooled, queued or
// retried, and nothing is logged: every failure goes back to the caller as an error value.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "config/smtp.h"
#include "error.h"
#include "mail/transport.h"
#include "net/deadline.h"
#include "net/tls_client.h"

namespace harbek::server {
class ServerState;
}

namespace harbek::server::mail {

// Each network step: the connect, each handshake, each reply line, each write.
inline constexpr std::chrono::seconds kRelayStepLimit{10};

// 127.0.0.0/8 and ::1.
bool is_loopback(const boost::asio::ip::address& address);

struct SmtpOptions {
  net::Clock::duration step_limit = kRelayStepLimit;
  // A peer that may be sent the password over a connection without TLS: one on this machine, where nobody
  // can strip a STARTTLS offer on the way.
  std::function<bool(const boost::asio::ip::address&)> plain_password_peer = is_loopback;
  // The TLS client for the relay, built only when TLS is about to start: reading its roots blocks, so the
  // server runs it on a pool thread. Reads the environment's roots on the calling thread when empty.
  std::function<boost::asio::awaitable<Result<net::TlsClient>>()> tls_client;
};

// One message from `relay.from` to `mail.to` through the relay, the message text as `render_message`
// writes it. Success once the relay accepted the message. A failure's texts hold nothing of the
// credentials, whatever the relay echoed.
boost::asio::awaitable<Result<void>> smtp_send(SmtpConfig relay, Mail mail, SmtpOptions options);

// What a failure may tell of the relay's texts: each of `secrets` (none empty), and the Base64 word after
// an "AUTH PLAIN" (in any case) and white space, become "[removed]".
std::string without_secrets(std::string text, const std::vector<std::string>& secrets);
// The Base64 of the AUTH PLAIN payload of `relay`, without its padding, and the password: what a relay
// could echo of the credentials. Empty without a user.
std::vector<std::string> credentials_of(const SmtpConfig& relay);

class SmtpTransport final : public Transport {
 public:
  // With an executor, each dialogue runs there, its TLS work included, and the caller only waits for it.
  explicit SmtpTransport(SmtpOptions options, std::optional<boost::asio::any_io_executor> executor = std::nullopt)
      : options_(std::move(options)), executor_(std::move(executor)) {}

 protected:
  boost::asio::awaitable<Result<void>> deliver(const SmtpConfig& relay, const Mail& mail) override;

 private:
  SmtpOptions options_;
  std::optional<boost::asio::any_io_executor> executor_;
};

// The relay client of the running server: the dialogues and the reading of the trust roots (kept while
// their files stay the same) run on the state's file pool, away from the threads that serve clients.
std::shared_ptr<Transport> smtp_transport(ServerState& state);

}  // namespace harbek::server::mail
