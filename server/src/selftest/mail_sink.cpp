#include "selftest/mail_sink.h"

#include <cctype>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log.h"
#include "selftest/text.h"
#include "utf8.h"

namespace harbek::server::selftest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "harbek_server::selftest";

Error io_error(const boost::system::error_code& ec) { return Error(ec.message()); }

// Surrounding white space off, then any '<' and '>' at either end.
std::string clean_address(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) {
    return {};
  }
  text = text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
  while (!text.empty() && (text.front() == '<' || text.front() == '>')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == '<' || text.back() == '>')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Reads the connection a line at a time, as a buffered line reader does: each line with its LF, the
// rest of the stream when it ends without one, and an empty line only at the end of the stream.
class LineReader {
 public:
  explicit LineReader(tcp::socket& socket) : socket_(socket) {}

  asio::awaitable<Result<std::string>> read_line() {
    // A stream that ended is not read again: a second read after a half-close can wait for ever.
    if (ended_) {
      co_return std::string();
    }
    auto [ec, n] = co_await asio::async_read_until(socket_, asio::dynamic_buffer(pending_), '\n', kTuple);
    std::string line;
    if (ec == asio::error::eof) {
      ended_ = true;
      line = std::move(pending_);
      pending_.clear();
    } else if (ec) {
      co_return tl::unexpected(io_error(ec));
    } else {
      line = pending_.substr(0, n);
      pending_.erase(0, n);
    }
    if (!core::utf8::valid(line)) {
      co_return fail("stream did not contain valid UTF-8");
    }
    co_return line;
  }

 private:
  tcp::socket& socket_;
  std::string pending_;
  bool ended_ = false;
};

asio::awaitable<Result<void>> answer(tcp::socket& socket, std::string_view text) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), kTuple);
  if (ec) {
    co_return tl::unexpected(io_error(ec));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> serve_smtp(tcp::socket& socket, std::shared_ptr<MailBox> mails) {
  if (auto sent = co_await answer(socket, "220 selftest ESMTP\r\n"); !sent) {
    co_return sent;
  }
  LineReader reader(socket);
  std::string from;
  std::vector<std::string> to;
  while (true) {
    auto read = co_await reader.read_line();
    HARBEK_CO_CHECK(read);
    if (read->empty()) {
      co_return Result<void>{};
    }
    std::string_view line = *read;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
      line.remove_suffix(1);
    }
    std::string command(line);
    for (char& c : command) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string_view reply = "502 not implemented\r\n";
    bool take_data = false;
    if (command.size() < 4) {
      // shorter than any command: refused as not implemented
    } else if (command.starts_with("EHLO") || command.starts_with("HELO")) {
      reply = "250-selftest\r\n250 SIZE 10485760\r\n";
    } else if (command.starts_with("MAIL FROM:")) {
      from = clean_address(line.substr(10));
      reply = "250 OK\r\n";
    } else if (command.starts_with("RCPT TO:")) {
      to.push_back(clean_address(line.substr(8)));
      reply = "250 OK\r\n";
    } else if (command == "DATA") {
      reply = "354 go ahead\r\n";
      take_data = true;
    } else if (command == "QUIT") {
      co_return co_await answer(socket, "221 bye\r\n");
    } else if (command == "RSET" || command == "NOOP") {
      // RSET keeps the sender and recipients: the self-test never relies on a reset.
      reply = "250 OK\r\n";
    }
    if (auto sent = co_await answer(socket, reply); !sent) {
      co_return sent;
    }
    if (!take_data) {
      continue;
    }
    // No dot-unstuffing and no size limit: the checks read exactly what the server wrote.
    std::string data;
    while (true) {
      auto data_line = co_await reader.read_line();
      HARBEK_CO_CHECK(data_line);
      if (data_line->empty() || *data_line == ".\r\n" || *data_line == ".\n") {
        break;
      }
      data += *data_line;
    }
    mails->add(MailMessage{from, to, std::move(data)});
    if (auto sent = co_await answer(socket, "250 accepted\r\n"); !sent) {
      co_return sent;
    }
  }
}

// The socket outlives the log line, so a peer that sees the connection end can already find the event.
asio::awaitable<void> serve_logged(tcp::socket socket, std::shared_ptr<MailBox> mails) {
  if (auto served = co_await serve_smtp(socket, std::move(mails)); !served) {
    log::debug(kTarget, "mail sink connection ended", {{"error", served.error().message()}});
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<MailBox> mails) {
  while (true) {
    auto [ec, socket] = co_await listener.async_accept(kTuple);
    if (ec) {
      co_return;
    }
    asio::co_spawn(listener.get_executor(), serve_logged(std::move(socket), mails), asio::detached);
  }
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::optional<std::string> MailMessage::link() const {
  for (const auto piece : split_white_space(data)) {
    if (piece.starts_with("http://") || piece.starts_with("https://")) {
      return std::string(piece);
    }
  }
  return std::nullopt;
}

std::optional<std::string> MailMessage::link_param(std::string_view key) const {
  const auto whole = link();
  if (!whole) {
    return std::nullopt;
  }
  const auto mark = whole->find('?');
  if (mark == std::string::npos) {
    return std::nullopt;
  }
  std::string_view query = std::string_view(*whole).substr(mark + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (const auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == key) {
      return std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) {
      return std::nullopt;
    }
    query.remove_prefix(amp + 1);
  }
}

std::string MailMessage::debug() const {
  std::string out = "MailMessage { from: " + quoted(from) + ", to: [";
  for (std::size_t i = 0; i < to.size(); ++i) {
    out += (i == 0 ? "" : ", ") + quoted(to[i]);
  }
  return out + "], data: " + quoted(data) + " }";
}

void MailBox::add(MailMessage message) {
  MutexLock lock(mutex_);
  messages_.push_back(std::move(message));
}

std::vector<MailMessage> MailBox::messages() const {
  MutexLock lock(mutex_);
  return messages_;
}

std::size_t MailBox::size() const {
  MutexLock lock(mutex_);
  return messages_.size();
}

Result<MailSink> start_mail_sink(const asio::any_io_executor& executor) {
  tcp::acceptor listener(executor);
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  boost::system::error_code ec;
  listener.open(loopback.protocol(), ec);
  if (!ec) {
    listener.bind(loopback, ec);
  }
  if (!ec) {
    listener.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return tl::unexpected(io_error(ec).context("binding the mail sink"));
  }
  const tcp::endpoint address = listener.local_endpoint(ec);
  if (ec) {
    return tl::unexpected(io_error(ec).context("reading the mail sink's address"));
  }
  auto mails = std::make_shared<MailBox>();
  asio::co_spawn(executor, accept_loop(std::move(listener), mails), asio::detached);
  return MailSink{address, std::move(mails)};
}

}  // namespace harbek::server::selftest
