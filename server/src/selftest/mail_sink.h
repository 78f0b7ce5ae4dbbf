#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.h"
#include "sync.h"

// A small SMTP receiver on loopback: the self-test points the server's mail relay at it and follows the
// links in the mails it collects, and the tests of the server's relay client script its misbehaviour.
namespace harbek::server::selftest {

struct MailMessage {
  std::string from;             // the last MAIL FROM of the session, without brackets
  std::vector<std::string> to;  // every RCPT TO of the session so far
  std::string data;             // the DATA lines as received, line endings kept, without the dot line
  // What the session's AUTH PLAIN carried, decoded.
  std::optional<std::string> user = std::nullopt;
  std::optional<std::string> password = std::nullopt;
  // Whether the message came over TLS.
  bool tls = false;

  // The first piece of `data` between white space that starts with "http://" or "https://", whole.
  std::optional<std::string> link() const;
  // The raw value of `key` in the query of `link`, without percent-decoding.
  std::optional<std::string> link_param(std::string_view key) const;
  std::string debug() const;

  bool operator==(const MailMessage&) const = default;
};

// The mails of every sink connection in arrival order; it only grows.
class MailBox {
 public:
  void add(MailMessage message) HARBEK_EXCLUDES(mutex_);
  std::vector<MailMessage> messages() const HARBEK_EXCLUDES(mutex_);
  std::size_t size() const HARBEK_EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::vector<MailMessage> messages_ HARBEK_GUARDED_BY(mutex_);
};

struct MailSink {
  boost::asio::ip::tcp::endpoint address;
  std::shared_ptr<MailBox> mails;
};

// The points of a session at which the sink answers; `handshake` is its side of a TLS handshake.
enum class SinkStep : std::uint8_t {
  greeting,
  ehlo,
  helo,
  starttls,
  handshake,
  auth,
  mail_from,
  rcpt_to,
  data,
  message,
  quit
};

// How the sink departs from a well-behaved relay.
struct SinkScript {
  // Bytes sent instead of the usual answer at a step, as they stand: several lines, a line cut off, bytes
  // that are not UTF-8. An answer to DATA that does not start with 354 takes no message.
  std::map<SinkStep, std::string> replies;
  // At this step the sink answers nothing and reads nothing more, for `stall` (then it closes). At the
  // message step it stops before reading the message.
  std::optional<SinkStep> stall_at;
  std::chrono::milliseconds stall{std::chrono::hours(1)};
  // Closes the connection right after its answer at this step.
  std::optional<SinkStep> close_after;
  // After its 220 to STARTTLS, answers the client's first bytes in plain text instead of a handshake.
  bool plain_after_starttls = false;
};

struct SinkOptions {
  enum class Tls : std::uint8_t { none, starttls, implicit };
  Tls tls = Tls::none;
  // The certificate the sink presents, and its key, when it speaks TLS.
  std::string cert_pem;
  std::string key_pem;
  SinkScript script;
};

// Listens on 127.0.0.1 (an ephemeral port) and serves each connection in a task of its own until the
// listener fails or the executor's context ends: plain text, EHLO, MAIL, RCPT and DATA, and AUTH PLAIN.
Result<MailSink> start_mail_sink(const boost::asio::any_io_executor& executor);
// The same, with STARTTLS offered or TLS from the first byte, and scripted misbehaviour.
Result<MailSink> start_mail_sink(const boost::asio::any_io_executor& executor, SinkOptions options);

}  // namespace harbek::server::selftest
