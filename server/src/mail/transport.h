#pragma once

// The one road by which the server's mails leave it: verification, recovery and support mails all go
// through a `Transport`, the mail relay client in the running server and a scripted stand-in in tests.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/smtp.h"
#include "error.h"

namespace harbek::server {
class ServerState;
}

namespace harbek::server::mail {

// One plain-text mail to one recipient; the sender is the relay's `from`.
struct Mail {
  std::string to;
  std::string subject;
  // Lines end with LF or CR LF; the relay client puts it into transfer form.
  std::string body;

  bool operator==(const Mail&) const = default;
};

// Why a mail did not go out; the error's outermost message is what callers show.
struct SendFailure {
  enum class Kind : std::uint8_t { Failed, TimedOut };

  Kind kind = Kind::Failed;
  Error error;
};

using SendResult = tl::expected<void, SendFailure>;

class Transport {
 public:
  virtual ~Transport() = default;

  // Hands the mail to the relay. With a limit, a send still running when it passes is cancelled and
  // answered `TimedOut`; without one the relay client's own step limits are all there is. An envelope
  // address that could smuggle a command into the dialogue never reaches `deliver`.
  boost::asio::awaitable<SendResult> send(SmtpConfig relay, Mail mail, std::optional<std::chrono::milliseconds> limit);

 protected:
  // Success once the relay accepted the message. Must end promptly when its operation is cancelled.
  virtual boost::asio::awaitable<Result<void>> deliver(const SmtpConfig& relay, const Mail& mail) = 0;
};

// How long a verification or recovery mail may take before its sender is told the relay did not answer:
// a relay that answers each step just in time must not hold a request for minutes.
inline constexpr std::chrono::milliseconds kMailSendLimit = std::chrono::seconds(60);

// A mail through the state's transport to the relay the running configuration names, read afresh for
// every mail, within `limit`. A blank smtp_url fails at once.
boost::asio::awaitable<SendResult> send_mail(ServerState& state, Mail mail,
                                             std::chrono::milliseconds limit = kMailSendLimit);

}  // namespace harbek::server::mail
