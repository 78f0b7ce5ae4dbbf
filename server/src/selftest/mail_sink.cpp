/*
 * Plays the server's side of SMTP on loopback and keeps the mails it accepts. start_mail_sink
 * binds a port and starts accept_loop, which gives each connection a SinkSession run by
 * serve_logged. The session reads a line, lets command act on it, and goes on until a step yields
 * false or an error. Scripted steps pass through answer, where replies, stalls and closings take
 * effect. Connections share the read-only options and one MailBox, which the caller also holds
 * through MailSink.
 */
#include "selftest/mail_sink.h"

#include <cctype>
#include <sstream>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/text.h"
#include "config/tls.h"
#include "log.h"
#include "mail/smtp_stream.h"
#include "net/response.h"
#include "net/tls_stream.h"
#include "runtime/spawn.h"
#include "selftest/text.h"

namespace harbek::server::selftest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using mail::LineBuffer;
using mail::read_line;
using mail::SmtpStream;
// Makes an operation hand back its error code as the first tuple element instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "harbek_server::selftest";

Error io_error(const boost::system::error_code& ec) { return Error(ec.message()); }

// Surrounding white space off, then any '<' and '>' at either end.
std::string clean_address(std::string_view text) {
  // "<a@b>" with spaces around it gives "a@b"; the empty sender "<>" and a text of white space
  // alone both give an empty string.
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

// One connection, from the greeting to QUIT or the end of the stream.
class SinkSession {
 public:
  SinkSession(SmtpStream stream, const SinkOptions& options, tls::ServerConfig tls, std::shared_ptr<MailBox> mails)
      : stream_(std::move(stream)), options_(options), tls_(std::move(tls)), mails_(std::move(mails)) {}

  // The steps below share one convention: true goes on, false ends the session in good order, an
  // error ends it as failed. A stream that ends between commands is a good end too.
  asio::awaitable<Result<void>> serve() {
    if (options_.tls == SinkOptions::Tls::implicit) {
      auto shaken = co_await handshake();
      if (!shaken || !*shaken) {
        co_return done(shaken);
      }
    }
    auto greeted = co_await answer(SinkStep::greeting, "220 selftest ESMTP\r\n");
    if (!greeted || !*greeted) {
      co_return done(greeted);
    }
    while (true) {
      auto read = co_await read_line(stream_, lines_);
      HARBEK_CO_CHECK(read);
      if (!*read) {
        co_return Result<void>{};
      }
      std::string_view line = **read;
      // Commands such as QUIT and DATA are compared whole, so the line ending has to go first. The
      // view points into `read`, which lives until the command is done.
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
      }
      auto going = co_await command(line);
      if (!going || !*going) {
        co_return done(going);
      }
    }
  }

 private:
  static Result<void> done(const Result<bool>& going) {
    if (!going) {
      return tl::unexpected(going.error());
    }
    return {};
  }

  // The view points into the script or at `usual`. Callers hold it across suspensions, which works
  // because the options are const and the usual replies are string literals.
  std::string_view reply_at(SinkStep step, std::string_view usual) const {
    const auto scripted = options_.script.replies.find(step);
    return scripted == options_.script.replies.end() ? usual : std::string_view(scripted->second);
  }

  // Sends the reply of `step` unless the script stalls there; false once the session is to end.
  asio::awaitable<Result<bool>> answer(SinkStep step, std::string_view usual) {
    // A stall wins over a scripted reply and over close_after at the same step: nothing is sent,
    // and the false afterwards ends the session and with it the connection.
    if (options_.script.stall_at == step) {
      asio::steady_timer stall(co_await asio::this_coro::executor, options_.script.stall);
      co_await stall.async_wait(kTuple);
      co_return false;
    }
    auto sent = co_await stream_.write(reply_at(step, usual));
    HARBEK_CO_CHECK(sent);
    // An unset close_after differs from every step, so the session goes on.
    co_return options_.script.close_after != step;
  }

  // Turns false once the stream is TLS: the second EHLO no longer lists STARTTLS, and a repeated
  // STARTTLS gets the 502.
  bool offers_starttls() const { return options_.tls == SinkOptions::Tls::starttls && !stream_.tls(); }

  asio::awaitable<Result<bool>> command(std::string_view line) {
    // Only the verb is matched in upper case. Arguments are cut from `line` itself, so addresses
    // and base64 keep their case; the offsets agree because the conversion goes byte by byte.
    std::string upper(line);
    for (char& c : upper) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (upper.size() < 4) {
      // shorter than any command: refused as not implemented
    } else if (upper.starts_with("EHLO")) {
      const std::string_view usual = offers_starttls() ? "250-selftest\r\n250-STARTTLS\r\n250 SIZE 10485760\r\n"
                                                       : "250-selftest\r\n250 SIZE 10485760\r\n";
      co_return co_await answer(SinkStep::ehlo, usual);
    } else if (upper.starts_with("HELO")) {
      co_return co_await answer(SinkStep::helo, "250-selftest\r\n250 SIZE 10485760\r\n");
    } else if (upper == "STARTTLS" && offers_starttls()) {
      co_return co_await start_tls();
    } else if (upper.starts_with("AUTH PLAIN ")) {
      co_return co_await authenticate(line.substr(11));
    } else if (upper.starts_with("MAIL FROM:")) {
      // Sender and recipients are recorded before the answer, so they stay even when the script
      // refuses them. A later MAIL FROM replaces the sender, while recipients add up over the
      // session.
      from_ = clean_address(line.substr(10));
      co_return co_await answer(SinkStep::mail_from, "250 OK\r\n");
    } else if (upper.starts_with("RCPT TO:")) {
      to_.push_back(clean_address(line.substr(8)));
      co_return co_await answer(SinkStep::rcpt_to, "250 OK\r\n");
    } else if (upper == "DATA") {
      co_return co_await take_message();
    } else if (upper == "QUIT") {
      auto said = co_await answer(SinkStep::quit, "221 bye\r\n");
      HARBEK_CO_CHECK(said);
      // Ends the session whatever answer returned; only a failed write is passed on as an error.
      co_return false;
    } else if (upper == "RSET" || upper == "NOOP") {
      // RSET keeps the sender and recipients: the self-test never relies on a reset.
      co_return co_await plain_reply("250 OK\r\n");
    }
    co_return co_await plain_reply("502 not implemented\r\n");
  }

  // For replies that belong to no SinkStep, so the script can neither change nor stall them.
  asio::awaitable<Result<bool>> plain_reply(std::string_view reply) {
    auto sent = co_await stream_.write(reply);
    HARBEK_CO_CHECK(sent);
    co_return true;
  }

  asio::awaitable<Result<bool>> start_tls() {
    // Looked up here because the code decides what follows. answer looks it up again and arrives
    // at the same text. A scripted reply without 220 leaves the session in plain text and waiting
    // for the next command.
    const std::string_view reply = reply_at(SinkStep::starttls, "220 ready to start TLS\r\n");
    auto going = co_await answer(SinkStep::starttls, reply);
    if (!going || !*going || !reply.starts_with("220")) {
      co_return going;
    }
    if (options_.script.plain_after_starttls) {
      std::array<std::uint8_t, 512> hello;
      // The bytes themselves are not looked at; the read only waits until the client has begun its
      // handshake.
      auto heard = co_await stream_.read_some(hello);
      HARBEK_CO_CHECK(heard);
      auto sent = co_await stream_.write("250 this is not TLS\r\n");
      HARBEK_CO_CHECK(sent);
      co_return false;
    }
    // Whatever the client sent ahead of its handshake is not part of the session.
    lines_.discard();
    co_return co_await handshake();
  }

  asio::awaitable<Result<bool>> handshake() {
    if (options_.script.stall_at == SinkStep::handshake) {
      // Called for its stall alone: stall_at matches, so the empty reply is never sent.
      co_return co_await answer(SinkStep::handshake, "");
    }
    // The socket leaves stream_ here, so after a failed handshake there is nothing to go on with,
    // and the error has to end the session.
    auto accepted = co_await http::tls_accept(stream_.take_socket(), tls_);
    HARBEK_CO_CHECK(accepted);
    stream_ = SmtpStream(std::move(*accepted));
    co_return true;
  }

  // The initial response of AUTH PLAIN: an authorisation identity, the user and the password, each ended
  // by a zero byte but the last.
  asio::awaitable<Result<bool>> authenticate(std::string_view encoded) {
    const auto decoded = http::base64_any_to_vec(encoded);
    // Text that does not decode becomes an empty payload, which has no zero byte and so ends at
    // the 501 below.
    const std::string payload = decoded ? std::string(decoded->begin(), decoded->end()) : std::string();
    const std::size_t first = payload.find('\0');
    // For "\0user\0pass" `first` is 0 and `second` is 5, so the user is the 4 bytes from 1 and the
    // password starts at 6. With no first zero byte `second` is npos as well, so one test covers
    // both.
    const std::size_t second = first == std::string::npos ? first : payload.find('\0', first + 1);
    if (second == std::string::npos) {
      co_return co_await plain_reply("501 cannot decode that\r\n");
    }
    user_ = payload.substr(first + 1, second - first - 1);
    password_ = payload.substr(second + 1);
    // No credentials are compared with anything: they are kept for the session's later mails, and
    // a test judges them there.
    co_return co_await answer(SinkStep::auth, "235 accepted\r\n");
  }

  asio::awaitable<Result<bool>> take_message() {
    const std::string_view reply = reply_at(SinkStep::data, "354 go ahead\r\n");
    auto going = co_await answer(SinkStep::data, reply);
    // Without a 354 the client sends no message, so reading on would take its next commands for
    // mail text.
    if (!going || !*going || !reply.starts_with("354")) {
      co_return going;
    }
    if (options_.script.stall_at == SinkStep::message) {
      co_return co_await answer(SinkStep::message, "");
    }
    // No dot-unstuffing and no size limit: the checks read exactly what the server wrote.
    std::string data;
    while (true) {
      auto data_line = co_await read_line(stream_, lines_);
      HARBEK_CO_CHECK(data_line);
      // The dot must stand alone on its line; "..\r\n" is kept as data. The end of the stream also
      // ends the message, with the lines received so far.
      if (!*data_line || **data_line == ".\r\n" || **data_line == ".\n") {
        break;
      }
      data += **data_line;
    }
    const std::string_view reply_to_message = reply_at(SinkStep::message, "250 accepted\r\n");
    // The mail is stored before the reply goes out, so a client that has seen the acceptance can
    // already find it in the box. A scripted reply that does not start with 2 stores nothing.
    if (reply_to_message.starts_with("2")) {
      mails_->add(MailMessage{from_, to_, std::move(data), user_, password_, stream_.tls()});
    }
    co_return co_await answer(SinkStep::message, reply_to_message);
  }

  SmtpStream stream_;
  LineBuffer lines_{LineBuffer::kUnbounded};
  // Held by reference: whoever runs the session must keep the options alive. serve_logged does so
  // with its shared pointer.
  const SinkOptions& options_;
  tls::ServerConfig tls_;
  std::shared_ptr<MailBox> mails_;
  std::string from_;
  std::vector<std::string> to_;
  // Unset until an AUTH PLAIN decodes, so a mail sent without one differs from a mail with an
  // empty user.
  std::optional<std::string> user_;
  std::optional<std::string> password_;
};

// The socket outlives the log line, so a peer that sees the connection end can already find the event.
asio::awaitable<void> serve_logged(tcp::socket socket, std::shared_ptr<const SinkOptions> options,
                                   tls::ServerConfig tls, std::shared_ptr<MailBox> mails) {
  SinkSession session(SmtpStream(std::move(socket)), *options, std::move(tls), std::move(mails));
  if (auto served = co_await session.serve(); !served) {
    log::debug(kTarget, "mail sink connection ended", {{"error", served.error().message()}});
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<const SinkOptions> options,
                                  tls::ServerConfig tls, std::shared_ptr<MailBox> mails) {
  while (true) {
    // Any accept error ends the loop for good; sessions already spawned run on by themselves.
    auto [ec, socket] = co_await listener.async_accept(kTuple);
    if (ec) {
      co_return;
    }
    // Answers go out at once, as a relay's do: a reply held back for an acknowledgement costs a round trip.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Spawned, not awaited, so a session that stalls for an hour does not keep others from being
    // accepted.
    spawn_on_strand(listener.get_executor(), serve_logged(std::move(socket), options, tls, mails), asio::detached);
  }
}

Result<tls::ServerConfig> sink_tls(const SinkOptions& options) {
  if (options.tls == SinkOptions::Tls::none) {
    // Never used for a handshake: without TLS the session neither starts with one nor offers
    // STARTTLS.
    return tls::ServerConfig{};
  }
  auto certs = HARBEK_TRY(tls::read_certificates(options.cert_pem), "reading the mail sink's certificate");
  auto key = HARBEK_TRY(tls::read_private_key(options.key_pem), "reading the mail sink's key");
  if (certs.empty() || !key) {
    return fail("the mail sink speaks TLS but was given no certificate and key");
  }
  return tls::server_config(certs, *key);
}

}  // namespace

std::optional<std::string> MailMessage::link() const {
  for (const auto piece : split_white_space(data)) {
    // The piece has to begin with the scheme, so a link right behind a quote or bracket is passed
    // over, and punctuation right after a link stays part of it.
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
  // For "?a=1&token=x=y" and the key "token", the first round skips "a=1" and the second gives
  // "x=y", as only the first '=' divides a pair. The first match wins, and a pair without '=' is
  // skipped. Without a further '&', `amp` is npos and `pair` is all that remains.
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

// The user, the password and the TLS flag are left out of the text.
std::string MailMessage::debug() const {
  std::string out = "MailMessage { from: " + quote_text(from) + ", to: [";
  for (std::size_t i = 0; i < to.size(); ++i) {
    out += (i == 0 ? "" : ", ") + quote_text(to[i]);
  }
  return out + "], data: " + quote_text(data) + " }";
}

void MailBox::add(MailMessage message) {
  MutexLock lock(mutex_);
  messages_.push_back(std::move(message));
}

// Hands out a copy made under the lock, so the caller can walk it while other connections add
// mails.
std::vector<MailMessage> MailBox::messages() const {
  MutexLock lock(mutex_);
  return messages_;
}

std::size_t MailBox::size() const {
  MutexLock lock(mutex_);
  return messages_.size();
}

Result<MailSink> start_mail_sink(const asio::any_io_executor& executor) {
  return start_mail_sink(executor, SinkOptions{});
}

Result<MailSink> start_mail_sink(const asio::any_io_executor& executor, SinkOptions options) {
  // Comes before the listener, so an unusable certificate or key fails the start and not the first
  // connection.
  auto tls = HARBEK_TRY(sink_tls(options));
  tcp::acceptor listener(executor);
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  boost::system::error_code ec;
  listener.open(loopback.protocol(), ec);
  // Each step runs only if those before it worked, so `ec` holds the first failure.
  if (!ec) {
    listener.bind(loopback, ec);
  }
  if (!ec) {
    listener.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return tl::unexpected(io_error(ec).context("binding the mail sink"));
  }
  // Port 0 let the system choose, so the real port is known only after the bind. It must be read
  // before the listener moves into accept_loop.
  const tcp::endpoint address = listener.local_endpoint(ec);
  if (ec) {
    return tl::unexpected(io_error(ec).context("reading the mail sink's address"));
  }
  auto mails = std::make_shared<MailBox>();
  spawn_on_strand(
      executor,
      accept_loop(std::move(listener), std::make_shared<const SinkOptions>(std::move(options)), std::move(tls), mails),
      asio::detached);
  // Connections made from here on wait in the listen queue even if accept_loop has not run yet.
  return MailSink{address, std::move(mails)};
}

}  // namespace harbek::server::selftest
