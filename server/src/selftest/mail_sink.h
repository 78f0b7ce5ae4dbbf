#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.h"
#include "sync.h"

// A minimal SMTP receiver on loopback: the self-test points the server's mail relay at it and follows
// the links in the mails it collects.
namespace harbek::server::selftest {

struct MailMessage {
  std::string from;             // the last MAIL FROM of the session, without brackets
  std::vector<std::string> to;  // every RCPT TO of the session so far
  std::string data;             // the DATA lines as received, line endings kept, without the dot line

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

// Listens on 127.0.0.1 (an ephemeral port) and serves each connection in a task of its own until the
// listener fails or the executor's context ends.
Result<MailSink> start_mail_sink(const boost::asio::any_io_executor& executor);

}  // namespace harbek::server::selftest
