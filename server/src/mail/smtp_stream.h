#pragma once

// One SMTP connection, either end: plain TCP until STARTTLS hands its socket to a TLS handshake, or TLS
// from the first byte.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.h"
#include "mail/smtp_reply.h"
#include "net/stream.h"

namespace harbek::server::mail {

class SmtpStream {
 public:
  explicit SmtpStream(boost::asio::ip::tcp::socket socket) : plain_(std::move(socket)) {}
  explicit SmtpStream(std::unique_ptr<http::Stream> tls) : tls_(std::move(tls)) {}

  bool tls() const { return tls_ != nullptr; }

  // At least one byte; 0 once the peer ended the stream.
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into);
  boost::asio::awaitable<Result<void>> write(std::string_view bytes);
  // The socket of a plain connection, for its TLS handshake; the stream is left without one.
  boost::asio::ip::tcp::socket take_socket();
  void close();

 private:
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::unique_ptr<http::Stream> tls_;
};

// The next line from `lines`, reading `stream` for more as long as it needs to; none when the stream ended
// with nothing left.
boost::asio::awaitable<Result<std::optional<std::string>>> read_line(SmtpStream& stream, LineBuffer& lines);

}  // namespace harbek::server::mail
