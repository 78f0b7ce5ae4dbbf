/*
 * Delivers one mail over one SMTP connection: connect, TLS at once or through STARTTLS, login when
 * a user is set, then the envelope and the rendered text. smtp_send fixes that order, while
 * Dialogue keeps the stream, the unread input and the credentials to withhold across the switch to
 * TLS. Connecting, handshakes, reads and writes each run under the step limit, and a failure
 * before the relay accepts the message ends the delivery with an error. Replies quoted in errors
 * pass through without_secrets first. smtp_transport supplies certificate roots from a cache
 * shared by its deliveries.
 */
#include "mail/smtp_client.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/config.h"
#include "config/text.h"
#include "mail/message.h"
#include "mail/smtp_reply.h"
#include "mail/smtp_stream.h"
#include "mail/trust_roots.h"
#include "net/upgrade.h"
#include "runtime/blocking_pool.h"
#include "state/server_state.h"

namespace harbek::server::mail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Awaited with this, an operation returns its error code as the first element of a tuple instead
// of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error io_error(const boost::system::error_code& ec) { return Error(ec.message()); }


// The texts of one kind of TLS start.
struct TlsTexts {
  std::string_view timed_out;
  std::string_view failed;
};
constexpr TlsTexts kImplicitTls{"the TLS handshake with the mail relay timed out",
                                "the TLS handshake with the mail relay failed"};
constexpr TlsTexts kStartTls{"the STARTTLS handshake timed out", "the STARTTLS handshake failed"};

// The relay's host as the TLS server name: an IP address literal or a DNS name.
Result<void> check_server_name(const std::string& host) {
  // Here the error code is the answer: no error means the host is an address literal.
  boost::system::error_code not_an_address;
  (void)asio::ip::make_address(host, not_an_address);
  if (!not_an_address || net::valid_dns_name(host)) {
    return {};
  }
  return fail(quote_text(host) + " is not a DNS name or an IP address");
}

// The caller puts one limit around the whole coroutine, so name resolution and every connection
// attempt share it.
asio::awaitable<Result<tcp::socket>> open_socket(std::string host, std::uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_failed, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (resolve_failed) {
    co_return tl::unexpected(io_error(resolve_failed));
  }
  tcp::socket socket(executor);
  // Tries the endpoints in turn until one connects; on failure the error is that of the last
  // attempt.
  auto [connect_failed, at] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (connect_failed) {
    co_return tl::unexpected(io_error(connect_failed));
  }
  co_return std::move(socket);
}

// The hook in the options wins; without it the client is built on the calling thread with no
// cache.
asio::awaitable<Result<net::TlsClient>> tls_client(const SmtpOptions& options) {
  if (options.tls_client) {
    co_return co_await options.tls_client();
  }
  co_return relay_tls_client(nullptr);
}

asio::awaitable<Result<SmtpStream>> start_tls(tcp::socket socket, std::string host, net::TlsClient client,
                                              net::Clock::duration limit, TlsTexts texts) {
  // Checked before the handshake, so a bad host is reported as such and not as a TLS failure.
  HARBEK_CO_TRY(check_server_name(host), "the mail relay host is not a valid TLS server name");
  auto shaken = co_await net::within(limit, client.handshake(std::move(socket), host));
  // Results of net::within have two layers: an empty outer one means the limit passed, the inner
  // one carries the step's own error. The same two tests recur below.
  if (!shaken) {
    co_return fail(std::string(texts.timed_out));
  }
  HARBEK_CO_CHECK(*shaken, std::string(texts.failed));
  co_return SmtpStream(std::move(**shaken));
}

// The commands and replies of one connection, each network step under its own limit.
class Dialogue {
 public:
  Dialogue(SmtpStream stream, net::Clock::duration step) : stream_(std::move(stream)), step_(step) {}
  Dialogue(const Dialogue&) = delete;
  Dialogue& operator=(const Dialogue&) = delete;
  // Closes the stream on every way out of smtp_send, so its early returns need no cleanup.
  ~Dialogue() { stream_.close(); }

  bool tls() const { return stream_.tls(); }

  // What the relay may echo of the credentials: cut out of every relay text a failure carries, since those
  // reach logs, audit rows and the panel.
  void withhold(std::vector<std::string> secrets) { secrets_ = std::move(secrets); }

  // Gives, for example, "the mail relay refused RCPT TO: 550 no such user".
  std::string refusal(std::string_view what, const Reply& reply) const {
    return "the mail relay refused " + std::string(what) + ": " + std::to_string(reply.code) + " " +
           without_secrets(reply.text(), secrets_);
  }

  asio::awaitable<Result<Reply>> read_reply() {
    ReplyReader reply;
    while (true) {
      // The limit covers one line, not the reply: a relay that sends five lines slowly may take up
      // to five limits.
      auto line = co_await net::within(step_, read_line(stream_, lines_));
      if (!line) {
        co_return fail("reading a reply from the mail relay timed out");
      }
      HARBEK_CO_CHECK(*line);
      // The third layer: a line read without error may still be absent, which means the stream
      // ended.
      if (!**line) {
        co_return fail("the mail relay closed the connection mid reply");
      }
      auto complete = reply.add(***line);
      if (!complete) {
        // The reader quotes the line it could not read.
        const auto& chain = complete.error().chain();
        // The chain is rebuilt from its last entry to its first, each text cleaned, because
        // context() adds to an existing error one text at a time.
        Error cleaned(without_secrets(chain.back(), secrets_));
        for (auto part = chain.rbegin() + 1; part != chain.rend(); ++part) {
          cleaned.context(without_secrets(*part, secrets_));
        }
        co_return tl::unexpected(std::move(cleaned));
      }
      if (*complete) {
        co_return reply.take();
      }
    }
  }

  asio::awaitable<Result<void>> write_all(std::string_view bytes, std::string_view label) {
    auto written = co_await net::within(step_, stream_.write(bytes));
    if (!written) {
      co_return fail("writing " + quote_text(label) + " to the mail relay timed out");
    }
    co_return std::move(*written);
  }

  // The line is its own label, but for one that carries a secret.
  asio::awaitable<Result<void>> send_line(std::string line, std::optional<std::string_view> label = std::nullopt) {
    // Copied before CR LF is added, so a timeout message shows the command without its line end.
    const std::string shown = label ? std::string(*label) : line;
    line += "\r\n";
    // Awaited here rather than passed on, since write_all holds only views of `line` and `shown`,
    // which live in this frame.
    co_return co_await write_all(line, shown);
  }

  asio::awaitable<Result<void>> expect(std::uint16_t code, std::string_view label) {
    auto reply = co_await read_reply();
    HARBEK_CO_CHECK(reply);
    if (reply->code != code) {
      co_return fail(refusal(label, *reply));
    }
    co_return Result<void>{};
  }

  // The texts of the EHLO reply; none after a HELO.
  asio::awaitable<Result<std::vector<std::string>>> greet() {
    auto sent = co_await send_line("EHLO harbek");
    HARBEK_CO_CHECK(sent);
    auto extended = co_await read_reply();
    HARBEK_CO_CHECK(extended);
    // Any other code, not just "unknown command", leads to the HELO attempt; only a refusal of
    // that one is an error.
    if (extended->code == 250) {
      co_return std::move(extended->texts);
    }
    auto sent_helo = co_await send_line("HELO harbek");
    HARBEK_CO_CHECK(sent_helo);
    auto plain = co_await read_reply();
    HARBEK_CO_CHECK(plain);
    if (plain->code != 250) {
      co_return fail(refusal("EHLO and HELO", *plain));
    }
    co_return std::vector<std::string>{};
  }

  // The socket for the STARTTLS handshake; whatever the relay sent ahead of it is dropped.
  tcp::socket hand_over() {
    // Bytes that arrived in plain text before the handshake must not be read later as replies from
    // inside the TLS session.
    lines_.discard();
    return stream_.take_socket();
  }

  // The credentials and the step limit stay; only the stream and its line buffer are new.
  void resume(SmtpStream tls) {
    stream_ = std::move(tls);
    lines_ = LineBuffer();
  }

 private:
  SmtpStream stream_;
  LineBuffer lines_;
  std::vector<std::string> secrets_;
  net::Clock::duration step_;
};

bool offers_starttls(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    if (text.find("STARTTLS") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// NUL, user, NUL, password, in base64: user "a" with password "b" gives "AGEAYg==". The user must
// be set, as it is dereferenced unchecked; a missing password counts as empty.
std::string auth_payload(const SmtpConfig& relay) {
  std::string payload;
  payload += '\0';
  payload += *relay.user;
  payload += '\0';
  payload += relay.password.value_or("");
  return http::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

std::string auth_plain(const SmtpConfig& relay) { return "AUTH PLAIN " + auth_payload(relay); }

constexpr std::string_view kRelayTextRemoved = "[removed]";

bool relay_text_space(char c) { return c == ' ' || c == '\t'; }

bool relay_text_base64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

char relay_text_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where `word` next starts in `text` from `from` on, letters compared without case.
std::size_t relay_text_find(std::string_view text, std::string_view word, std::size_t from) {
  // Only `text` is lowered, so `word` must already be in lower case. A text shorter than the word
  // ends the loop at once.
  for (std::size_t at = from; at + word.size() <= text.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; i < word.size() && same; ++i) {
      same = relay_text_lower(text[at + i]) == word[i];
    }
    if (same) {
      return at;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Works in two passes: first each known secret wherever it stands, then whatever base64 run
// follows "auth plain", which also catches a payload echoed in part or altered.
std::string without_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // An empty string is found at every position, so replacing it would lengthen the text without
    // end.
    if (secret.empty()) {
      continue;
    }
    // The search resumes behind the mark just written; a secret such as "removed" would otherwise
    // be found inside it again and again.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRelayTextRemoved.size())) {
      text.replace(at, secret.size(), kRelayTextRemoved);
    }
  }
  constexpr std::string_view kAuth = "auth plain";
  for (auto at = relay_text_find(text, kAuth, 0); at != std::string::npos;
       at = relay_text_find(text, kAuth, at + kAuth.size())) {
    std::size_t start = at + kAuth.size();
    if (start >= text.size() || !relay_text_space(text[start])) {
      continue;
    }
    while (start < text.size() && relay_text_space(text[start])) {
      ++start;
    }
    std::size_t end = start;
    while (end < text.size() && relay_text_base64(text[end])) {
      ++end;
    }
    // Plain words count as base64 too: "AUTH PLAIN not supported" becomes "AUTH PLAIN [removed]
    // supported". Where the first pass has left its mark, the run is empty because '[' is outside
    // the alphabet, and the text stays.
    if (end > start) {
      text.replace(start, end - start, kRelayTextRemoved);
    }
  }
  return text;
}

std::vector<std::string> credentials_of(const SmtpConfig& relay) {
  if (!relay.user) {
    return {};
  }
  std::string payload = auth_payload(relay);
  // The padding goes, so an echo that leaves out the '=' signs still matches.
  while (payload.ends_with('=')) {
    payload.pop_back();
  }
  // The payload comes before the password because without_secrets goes in order: a short password
  // that happens to occur within the base64 would split it and spoil the match.
  std::vector<std::string> out{std::move(payload)};
  if (relay.password && !relay.password->empty()) {
    out.push_back(*relay.password);
  }
  return out;
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) {
    return (address.to_v4().to_uint() >> 24) == 127;
  }
  return address.to_v6() == asio::ip::address_v6::loopback();
}

// The arguments are taken by value, so they live in the coroutine's frame for as long as the
// dialogue lasts.
asio::awaitable<Result<void>> smtp_send(SmtpConfig relay, Mail mail, SmtpOptions options) {
  const std::string where = relay.host + ":" + std::to_string(relay.port);
  auto connected = co_await net::within(options.step_limit, open_socket(relay.host, relay.port));
  if (!connected) {
    co_return fail("connecting to " + where + " timed out");
  }
  HARBEK_CO_CHECK(*connected, "connecting to " + where);
  tcp::socket socket = std::move(**connected);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Read before the socket is moved into a stream. The rule on plain passwords judges the address
  // actually reached, not the configured host name.
  const asio::ip::address peer = socket.remote_endpoint(ignored).address();

  std::optional<SmtpStream> opened;
  if (relay.implicit_tls) {
    auto client = co_await tls_client(options);
    HARBEK_CO_CHECK(client);
    auto tls = co_await start_tls(std::move(socket), relay.host, std::move(*client), options.step_limit, kImplicitTls);
    HARBEK_CO_CHECK(tls);
    opened.emplace(std::move(*tls));
  } else {
    opened.emplace(std::move(socket));
  }
  Dialogue relay_dialogue(std::move(*opened), options.step_limit);
  Dialogue& d = relay_dialogue;
  // Set before the first read, so even a failed greeting is reported with the credentials cut out.
  d.withhold(credentials_of(relay));

  auto greeted = co_await d.expect(220, "the greeting");
  HARBEK_CO_CHECK(greeted);
  auto offered = co_await d.greet();
  HARBEK_CO_CHECK(offered);
  // Without an offer the dialogue goes on in plain text; only the login below insists on more.
  if (!relay.implicit_tls && offers_starttls(*offered)) {
    auto sent = co_await d.send_line("STARTTLS");
    HARBEK_CO_CHECK(sent);
    auto ready = co_await d.expect(220, "STARTTLS");
    HARBEK_CO_CHECK(ready);
    // A missing certificate bundle ends the delivery here; it never falls back to the plain
    // connection.
    auto client = co_await tls_client(options);
    HARBEK_CO_CHECK(client, "the mail relay offers STARTTLS but this host has no certificate bundle to check it with");
    auto tls = co_await start_tls(d.hand_over(), relay.host, std::move(*client), options.step_limit, kStartTls);
    HARBEK_CO_CHECK(tls);
    d.resume(std::move(*tls));
    // The relay forgets the earlier greeting once TLS starts, so it must be greeted again. The new
    // list of extensions is not used.
    auto again = co_await d.greet();
    HARBEK_CO_CHECK(again);
  }

  // The password goes out over TLS, or in plain text to a peer that plain_password_peer accepts;
  // with no such function set, a plain connection is refused. A relay without a user skips the
  // login.
  if (relay.user) {
    // Whoever strips the STARTTLS offer on the way would read the password.
    if (!d.tls() && !(options.plain_password_peer && options.plain_password_peer(peer))) {
      co_return fail("the mail relay did not offer STARTTLS, so the password is not sent over a plain connection");
    }
    auto sent = co_await d.send_line(auth_plain(relay), "AUTH PLAIN");
    HARBEK_CO_CHECK(sent);
    auto reply = co_await d.read_reply();
    HARBEK_CO_CHECK(reply);
    if (reply->code != 235) {
      co_return fail(d.refusal("AUTH PLAIN", *reply));
    }
  }

  struct Step {
    std::string line;
    std::uint16_t code;
    std::string_view label;
  };
  // Each command waits for its own reply, so DATA is sent only once sender and recipient are
  // accepted, and 354 is the relay's call for the text. A refusal names the short label, while a
  // write timeout quotes the whole line.
  const Step steps[] = {
      {"MAIL FROM:<" + relay.from + ">", 250, "MAIL FROM"},
      {"RCPT TO:<" + mail.to + ">", 250, "RCPT TO"},
      {"DATA", 354, "DATA"},
  };
  for (const Step& step : steps) {
    auto sent = co_await d.send_line(step.line);
    HARBEK_CO_CHECK(sent);
    auto accepted = co_await d.expect(step.code, step.label);
    HARBEK_CO_CHECK(accepted);
  }
  // Rendered for each attempt, so a repeated delivery carries a new date and Message-ID.
  const std::string text = render_message(relay.from, mail);
  auto written = co_await d.write_all(text, "the message body");
  HARBEK_CO_CHECK(written);
  // Only this 250 makes the mail delivered; a failure while waiting for it is an error even if the
  // relay has kept the message.
  auto accepted = co_await d.expect(250, "the message body");
  HARBEK_CO_CHECK(accepted);
  // The relay has the message; how it takes its leave does not matter.
  (void)co_await d.send_line("QUIT");
  co_return Result<void>{};
}

// Without an executor the dialogue runs on the caller's own.
asio::awaitable<Result<void>> SmtpTransport::deliver(const SmtpConfig& relay, const Mail& mail) {
  if (!executor_) {
    co_return co_await smtp_send(relay, mail, options_);
  }
  // A strand of its own: the dialogue's steps race timers, and a pool has several threads.
  co_return co_await asio::co_spawn(asio::make_strand(*executor_), smtp_send(relay, mail, options_),
                                    asio::use_awaitable);
}

std::shared_ptr<Transport> smtp_transport(ServerState& state) {
  auto cache = std::make_shared<RootsCache>();
  BlockingPool& files = state.file_pool();
  SmtpOptions options;
  // Loading the roots may block, so it runs on the file pool. Each task copies the cache pointer,
  // which keeps the cache alive while it runs; the pool is held by reference and must outlive the
  // transport.
  options.tls_client = [cache, &files]() { return files.run([cache] { return relay_tls_client(cache.get()); }); };
  return std::make_shared<SmtpTransport>(std::move(options), files.executor());
}

}  // namespace harbek::server::mail
