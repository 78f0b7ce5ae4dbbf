/*
 * Checks a mail and passes it to whichever `Transport` is installed. `send_mail` builds the relay
 * settings from the configuration and calls `send`, which vets both envelope addresses, runs the
 * virtual `deliver` and sorts its outcome into `Failed` or `TimedOut`. Problems come back as
 * values, and a refused address or missing relay ends the call before `deliver` starts.
 */
#include "mail/transport.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "log.h"
#include "net/deadline.h"
#include "state/server_state.h"
#include "state/services.h"

namespace harbek::server::mail {

namespace {

// A line break would end the MAIL or RCPT command early and start one of the sender's choosing; an angle
// bracket would close the path and add parameters.
bool fits_envelope(std::string_view address) {
  // Without the cast, a platform with signed `char` would see 0xC3, the first byte of "ü", as -61
  // and refuse it as a control character.
  return std::none_of(address.begin(), address.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == '<' || c == '>';
  });
}


}  // namespace

boost::asio::awaitable<SendResult> Transport::send(SmtpConfig relay, Mail mail,
                                                   std::optional<std::chrono::milliseconds> limit) {
  if (!fits_envelope(relay.from) || !fits_envelope(mail.to)) {
    co_return tl::unexpected(
        SendFailure{SendFailure::Kind::Failed, Error("a mail address holds a character a mail envelope cannot carry")});
  }
  Result<void> delivered;
  if (limit) {
    // `deliver` takes references; `relay` and `mail` are held by value in this coroutine, so they
    // outlive it. The result has two layers: the outer one fails on timeout, the inner one is the
    // delivery's own.
    auto within = co_await net::within(*limit, deliver(relay, mail));
    if (!within) {
      co_return tl::unexpected(SendFailure{SendFailure::Kind::TimedOut, Error("the mail relay did not answer in time")});
    }
    delivered = std::move(*within);
  } else {
    delivered = co_await deliver(relay, mail);
  }
  if (!delivered) {
    co_return tl::unexpected(SendFailure{SendFailure::Kind::Failed, std::move(delivered.error())});
  }
  co_return SendResult{};
}

boost::asio::awaitable<SendResult> send_mail(ServerState& state, Mail mail, std::chrono::milliseconds limit) {
  const EmailSection& email = state.config().email;
  auto relay = SmtpConfig::parse(email.smtp_url, email.from);
  if (!relay) {
    co_return tl::unexpected(SendFailure{SendFailure::Kind::Failed, std::move(relay.error())});
  }
  // Parsing succeeded but named no relay, which is distinct from the parse error above.
  if (!*relay) {
    co_return tl::unexpected(
        SendFailure{SendFailure::Kind::Failed, Error("this server has no smtp_url, so it cannot send mail")});
  }
  // Holding a shared pointer keeps the transport alive while the send is suspended.
  const std::shared_ptr<Transport> transport = state.services().mail_transport();
  if (!transport) {
    co_return tl::unexpected(SendFailure{SendFailure::Kind::Failed, Error("no mail relay client is installed")});
  }
  co_return co_await transport->send(std::move(**relay), std::move(mail), limit);
}

}  // namespace harbek::server::mail
