/*
 * Sends one HTTP/1.1 request per connection, over plain TCP or TLS, and reads the answer in pieces
 * or whole. `open` parses the URL, builds the request head, resolves, connects, shakes hands for
 * https, writes, and parses until the answer's head is complete; the `ReplyStream` it returns
 * reads on with the same parser, buffer and deadline. `send` runs on top of `open` and joins the
 * pieces into one body. The deadline is fixed once, as `open` starts, so time spent on a slow
 * look-up is missing later for the body.
 */
#include "net/https_client.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "config/text.h"
#include "net/deadline.h"
#include "net/tcp_stream.h"

namespace harbek::server::net {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
// Failures come back as an error code in a tuple instead of an exception, which lets `connect` go
// on to the next address.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What one read may bring; also the largest body piece handed out at once.
constexpr std::size_t kReadBuffer = 64 * 1024;
// An answer head as large as the server's own requests may be.
constexpr std::uint32_t kHeadLimit = 16384;

Error failed(std::string_view step, std::string_view detail) {
  return Error(std::string(step) + ": " + std::string(detail));
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The form with both ends compares the lengths too, so a name that is only the beginning of
  // another does not match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_control_or_space(char c) {
  // Without the cast, a byte above 0x7f would be negative where `char` is signed and would count
  // as a control character.
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

// RFC 9110 token characters: a method or a header name.
bool is_token(std::string_view text) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// A header value may not end its line early.
bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  // Five digits at most keep the value within 99999, so `from_chars` cannot overflow and its
  // result needs no check. "0" and "65536" pass here and fail the range test below; "+80" fails
  // here.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string limit_text(std::chrono::milliseconds limit) { return "timed out after " + std::to_string(limit.count()) + " ms"; }

// Hands the answer's parts to its `ReplyStream`: the head as it arrives, the body bytes in pieces.
class ResponseParser final : public bhttp::basic_parser<false> {
 public:
  ReplyHead head;
  // Body bytes parsed and not yet handed out.
  std::vector<std::uint8_t> piece;

 private:
  // The base class demands this override, but a parser of answers never calls it.
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int, boost::beast::error_code&) override {
    head.status = static_cast<unsigned>(code);
    head.reason = std::string(reason);
  }
  // Each field stays an entry of its own, in order of arrival: a repeated header is not merged,
  // and `ReplyHead::header` finds the first.
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    std::string lowered(name);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
    head.headers.emplace_back(std::move(lowered), std::string(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  // The returned count tells the parser how many bytes were taken; a smaller one would leave the
  // rest to be offered again. Bodies with and without chunks both end up in `piece`, so the reader
  // need not tell them apart.
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    piece.insert(piece.end(), body.begin(), body.end());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    piece.insert(piece.end(), body.begin(), body.end());
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

using Deadline = Clock::time_point;

// Past the deadline this is zero, never negative, so every later step gets a timer that is already
// due.
Clock::duration remaining(Deadline deadline) { return std::max(deadline - Clock::now(), Clock::duration::zero()); }

using Resolved = std::pair<boost::system::error_code, std::vector<tcp::endpoint>>;

// Name look-ups cannot be cancelled: one that outlives the deadline is left to finish on its own.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const HostPort& to, Deadline deadline,
                                                           std::chrono::milliseconds limit) {
  const std::string step = "resolving " + to.host;
  boost::system::error_code ec;
  // A host that is already an IP address needs no look-up and spends none of the time limit.
  const auto literal = asio::ip::make_address(to.host, ec);
  if (!ec) {
    co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, to.port)};
  }
  const auto executor = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Resolved)>;
  // Room for one result lets the handler's `try_send` store it even if nobody is waiting yet. The
  // handler holds both shared pointers, so channel and resolver outlive this coroutine when the
  // deadline ends it first.
  auto channel = std::make_shared<Channel>(executor, 1);
  auto resolver = std::make_shared<tcp::resolver>(executor);
  resolver->async_resolve(to.host, std::to_string(to.port),
                          [channel, resolver](const boost::system::error_code& failure, tcp::resolver::results_type found) {
                            // The look-up's own failure travels inside the value; the channel's
                            // error code then speaks only of the channel itself.
                            Resolved out{failure, {}};
                            for (const auto& entry : found) {
                              out.second.push_back(entry.endpoint());
                            }
                            (void)channel->try_send(boost::system::error_code{}, std::move(out));
                          });
  auto received = co_await within(remaining(deadline), channel->async_receive(kTuple));
  if (!received) {
    resolver->cancel();
    co_return tl::unexpected(failed(step, limit_text(limit)));
  }
  auto& [channel_error, resolved] = *received;
  if (channel_error || resolved.first) {
    co_return tl::unexpected(failed(step, (channel_error ? channel_error : resolved.first).message()));
  }
  if (resolved.second.empty()) {
    co_return tl::unexpected(failed(step, "no address"));
  }
  co_return std::move(resolved.second);
}

IpAddress ip_of(const asio::ip::address& address) {
  if (address.is_v4()) {
    return IpAddress::v4(address.to_v4().to_bytes());
  }
  return IpAddress::v6(address.to_v6().to_bytes());
}

// The addresses in the order the look-up gave them, each checked as it is connected, so the address
// checked is the address reached; the last failure when none connects.
asio::awaitable<RequestResult<tcp::socket>> connect(const HostPort& to, const DestinationRule& destinations,
                                                    Deadline deadline, std::chrono::milliseconds limit) {
  auto endpoints = co_await resolve(to, deadline, limit);
  HARBEK_CO_CHECK(endpoints);
  const std::string step = "connecting to " + to.text();
  const auto executor = co_await asio::this_coro::executor;
  std::string last = "no address";
  // Keeps the first address the rule turned down, for the error given when no address could be
  // tried.
  std::optional<std::string> refused;
  bool tried = false;
  for (const auto& endpoint : *endpoints) {
    // A forbidden address is skipped, not fatal: a name with one forbidden and one allowed address
    // is still reached through the allowed one.
    if (!destinations.allows(ip_of(endpoint.address()))) {
      refused = refused.value_or(endpoint.address().to_string());
      continue;
    }
    tried = true;
    tcp::socket socket(executor);
    auto connected = co_await within(remaining(deadline), socket.async_connect(endpoint, kTuple));
    // A timeout ends the whole search, unlike a failed connect: the deadline is common to all
    // addresses, so nothing is left for the next one.
    if (!connected) {
      co_return tl::unexpected(failed(step, limit_text(limit)));
    }
    if (const auto [ec] = *connected; !ec) {
      co_return std::move(socket);
    } else {
      last = ec.message();
    }
  }
  // Only a name whose every address was forbidden is reported as refused. If one allowed address
  // was tried and failed, the caller gets that connection error instead.
  if (!tried && refused) {
    co_return tl::unexpected(RequestError::refused(failed(step, *refused + " is not a public address"), *refused));
  }
  co_return tl::unexpected(failed(step, last));
}

Result<std::string> request_head(const HttpRequest& request, const Url& url) {
  // Method, header names and header values are checked here because they are pasted into the head
  // as text, where a line break would start a new header. The target was already checked by
  // `parse_url`.
  if (!is_token(request.method)) {
    return fail("the method is not a token");
  }
  std::string head = request.method + " " + url.target + " HTTP/1.1\r\nHost: ";
  const std::uint16_t default_port = url.scheme == Scheme::https ? 443 : 80;
  // The Host header names the port only when it is not the scheme's own: for https, port 443 gives
  // `example.com` and port 8443 gives `example.com:8443`. An IPv6 host gets back the brackets that
  // `parse_host_port` took off.
  if (url.authority.port == default_port) {
    head += url.authority.host.find(':') == std::string::npos ? url.authority.host : "[" + url.authority.host + "]";
  } else {
    head += url.authority.text();
  }
  head += "\r\n";
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_field_value(value)) {
      return fail("header " + name + " cannot be sent as it is");
    }
    // These headers decide where the request goes and where its body ends. A second one from the
    // caller could contradict the one written here.
    for (const std::string_view own : {"host", "content-length", "connection", "transfer-encoding"}) {
      if (equals_ignoring_case(name, own)) {
        return fail("the client writes " + std::string(own) + " itself");
      }
    }
    head += name + ": " + value + "\r\n";
  }
  // A GET without a body states no length; any other method does, so an empty POST sends
  // `Content-Length: 0`.
  if (!request.body.empty() || request.method != "GET") {
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  // The connection serves one exchange. An answer with neither a length nor chunks ends when the
  // server closes, which `advance` reports to the parser.
  head += "Connection: close\r\n\r\n";
  return head;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string HostPort::text() const {
  // `host` is kept without brackets, and `parse_host_port` lets a colon into it only for an IPv6
  // address: "::1" with port 443 becomes "[::1]:443".
  const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return shown + ":" + std::to_string(port);
}

Result<HostPort> parse_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      return fail("an IPv6 address needs its closing bracket");
    }
    // For "[::1]:443" the closing bracket is at 4, so the host is the 3 characters "::1" and the
    // rest is ":443".
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.starts_with(':')) {
      return fail("the address has no port");
    }
    port = rest.substr(1);
    // A zone names one of this machine's interfaces, which no other server can mean; and the address reader
    // below would stop at a NUL and take what came before it.
    if (host.find('%') != std::string_view::npos) {
      return fail("an IPv6 address may not name a zone");
    }
    // The dot admits addresses with an IPv4 tail. This only limits the characters; the shape is
    // judged by `make_address_v6`.
    if (!std::all_of(host.begin(), host.end(),
                     [](char c) { return config_text::hex_digit(c) >= 0 || c == ':' || c == '.'; })) {
      return fail("the brackets hold no IPv6 address");
    }
    boost::system::error_code ec;
    (void)asio::ip::make_address_v6(std::string(host), ec);
    if (ec) {
      return fail("the brackets hold no IPv6 address");
    }
  } else {
    // Splitting at the last colon leaves a colon in the host of an unbracketed IPv6 address, which
    // is then refused. "::1" would otherwise pass as a host with port 1.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return fail("the address has no port");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return fail("an IPv6 address must be written in brackets");
    }
    constexpr std::string_view kNotInHost = "/@?#[]\\";
    if (std::any_of(host.begin(), host.end(),
                    [&](char c) { return is_control_or_space(c) || kNotInHost.find(c) != std::string_view::npos; })) {
      return fail("the host holds a character a host name cannot");
    }
  }
  if (host.empty()) {
    return fail("the address has no host");
  }
  const auto number = port_number(port);
  if (!number) {
    return fail("the port must be a number from 1 to 65535");
  }
  return HostPort{std::string(host), *number};
}

// Gives different spellings of one server the same key: "Example.COM.:443" and "example.com:443"
// both become "example.com:443". A numeric address is rewritten in one form, as IPv4 if it embeds
// one. Text that does not parse is its own key, unchanged.
std::string place_key(std::string_view server) {
  auto place = parse_host_port(server);
  if (!place) {
    return std::string(server);
  }
  if (const auto address = IpAddress::parse_numeric_host(place->host)) {
    place->host = address->embedded_v4().value_or(*address).text();
  } else {
    std::transform(place->host.begin(), place->host.end(), place->host.begin(), ascii_lower);
    // Drops one trailing dot; the size test keeps a host of "." from becoming empty.
    if (place->host.size() > 1 && place->host.ends_with('.')) {
      place->host.pop_back();
    }
  }
  return place->text();
}

Result<Url> parse_url(std::string_view text) {
  Url url;
  std::string_view rest;
  if (text.size() >= 8 && equals_ignoring_case(text.substr(0, 8), "https://")) {
    url.scheme = Scheme::https;
    rest = text.substr(8);
  } else if (text.size() >= 7 && equals_ignoring_case(text.substr(0, 7), "http://")) {
    url.scheme = Scheme::http;
    rest = text.substr(7);
  } else {
    return fail("the address must start with https:// or http://");
  }
  const auto path_at = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, path_at);
  url.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (url.target.starts_with('?')) {
    url.target.insert(url.target.begin(), '/');
  }
  // The target is copied into the request line as it stands, where a space would end it early and
  // a line break would begin a header.
  if (std::any_of(url.target.begin(), url.target.end(), is_control_or_space)) {
    return fail("the path holds white space or a control character");
  }
  const bool bracketed = authority.starts_with('[');
  const bool has_port = bracketed ? authority.find("]:") != std::string_view::npos
                                  : authority.find(':') != std::string_view::npos;
  const std::string with_port = has_port ? std::string(authority)
                                         : std::string(authority) + (url.scheme == Scheme::https ? ":443" : ":80");
  auto host_port = HARBEK_TRY(parse_host_port(with_port));
  url.authority = std::move(host_port);
  return url;
}

std::optional<std::string_view> ReplyHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) {
      // The view points into `headers`, so it must not outlive this head.
      return value;
    }
  }
  return std::nullopt;
}

std::string ReplyHead::status_line() const {
  std::string phrase = reason;
  // A server may leave the phrase out; a bare 404 is then shown as "404 Not Found".
  if (phrase.empty()) {
    phrase = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  }
  return std::to_string(status) + (phrase.empty() ? "" : " " + phrase);
}

// The state of one exchange. `open` drives `advance` until the head is parsed, then `next_piece`
// drives it for the body.
struct ReplyStream::Impl {
  std::unique_ptr<http::Stream> stream;
  ResponseParser parser;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReadBuffer);
  // The bytes read and not yet parsed: buffer[start, end).
  std::size_t start = 0;
  std::size_t end = 0;
  // A fixed point in time set by `open`, not renewed by a read; `limit` is the same allowance as a
  // length, used only in error texts.
  Deadline deadline;
  std::chrono::milliseconds limit{0};
  std::uint64_t body_limit = 0;
  std::uint64_t delivered = 0;
  // The parser's piece went to the caller: the next call starts a new one. Body bytes that came with the
  // head stay for the first call.
  bool piece_taken = false;

  Impl(std::unique_ptr<http::Stream> s, Deadline d, std::chrono::milliseconds l, std::uint64_t cap)
      : stream(std::move(s)), deadline(d), limit(l), body_limit(cap) {
    parser.header_limit(kHeadLimit);
    // The body is counted against the caller's limit as it is handed out.
    parser.body_limit(boost::none);
    // Lets one `put` run on from the head into the body, so body bytes that came with the head may
    // already be in `parser.piece` when `open` returns.
    parser.eager(true);
  }

  // One step forward: parses what is buffered, or reads more, or takes the end of the stream.
  asio::awaitable<Result<void>> advance(std::string_view step) {
    if (start < end) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(asio::buffer(buffer.data() + start, end - start), ec);
      start += used;
      // `need_more` only means that the buffer ends inside an element: the unparsed bytes stay and
      // more are read behind them.
      if (ec && ec != bhttp::error::need_more) {
        co_return tl::unexpected(failed(step, ec.message()));
      }
      // Progress returns at once so the caller can test its own condition first. Reading on after
      // a complete answer would wait for bytes that need not come.
      if (used > 0) {
        co_return Result<void>{};
      }
    }
    // Moves the unparsed rest to the front to make room: with start 65000 and end 65536, 536 bytes
    // move and 65000 become free.
    if (start > 0) {
      std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(start), buffer.begin() + static_cast<std::ptrdiff_t>(end),
                buffer.begin());
      end -= start;
      start = 0;
    }
    // The rest now starts at 0, so a full buffer means the parser could use none of it, and the
    // read below would get an empty span.
    if (end == buffer.size()) {
      co_return tl::unexpected(failed(step, "a line of the answer is too long"));
    }
    auto got = co_await within(remaining(deadline), stream->read_some(std::span(buffer).subspan(end)));
    if (!got) {
      co_return tl::unexpected(failed(step, limit_text(limit)));
    }
    if (!*got) {
      co_return tl::unexpected(failed(step, got->error().message()));
    }
    if (**got == 0) {
      // A peer that closes before the first byte is an answer cut short too; the parser must not be told
      // of an end it never saw a start of.
      boost::beast::error_code ec = bhttp::error::partial_message;
      if (parser.got_some()) {
        ec = {};
        // The parser accepts the end if the body was to last until the close, and reports an error
        // if a stated length or the last chunk is still outstanding.
        parser.put_eof(ec);
      }
      if (ec) {
        co_return tl::unexpected(failed(step, "the connection closed before the answer was complete"));
      }
      co_return Result<void>{};
    }
    end += **got;
    co_return Result<void>{};
  }
};

ReplyStream::ReplyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReplyStream::ReplyStream(ReplyStream&&) noexcept = default;
ReplyStream& ReplyStream::operator=(ReplyStream&&) noexcept = default;
ReplyStream::~ReplyStream() {
  // A moved-from stream has no `impl_`. Otherwise the connection is closed here, even with the
  // body half read.
  if (impl_) {
    impl_->stream->close();
  }
}

const ReplyHead& ReplyStream::head() const { return impl_->parser.head; }

asio::awaitable<Result<std::span<const std::uint8_t>>> ReplyStream::next_piece() {
  Impl& impl = *impl_;
  // The span returned by the last call points into `piece`, so it is valid only until this call
  // clears it.
  if (impl.piece_taken) {
    impl.parser.piece.clear();
  }
  // The limit is tested a call later: with a limit of 100 and two pieces of 60, the second is
  // still handed out and the third call fails.
  if (impl.delivered > impl.body_limit) {
    co_return tl::unexpected(
        failed("reading the answer body", "it is over the " + std::to_string(impl.body_limit) + "-byte limit"));
  }
  // One step may bring no body bytes, such as a read or a chunk header, hence the loop. An empty
  // result therefore means the answer is complete.
  while (impl.parser.piece.empty() && !impl.parser.is_done()) {
    if (auto step = co_await impl.advance("reading the answer body"); !step) {
      co_return tl::unexpected(std::move(step.error()));
    }
  }
  impl.delivered += impl.parser.piece.size();
  impl.piece_taken = true;
  co_return std::span<const std::uint8_t>(impl.parser.piece);
}

// Constant once `create` has built it; what changes during a request lives in that request's
// `ReplyStream::Impl`.
struct HttpsClient::Shared {
  ClientOptions options;
  TlsClient tls;
};

Result<HttpsClient> HttpsClient::create(ClientOptions options) {
  auto tls = HARBEK_TRY(TlsClient::create(options.trust), "preparing TLS for outgoing requests");
  return HttpsClient(std::make_shared<const Shared>(Shared{std::move(options), std::move(tls)}));
}

const ClientOptions& HttpsClient::options() const { return shared_->options; }

asio::awaitable<RequestResult<ReplyStream>> HttpsClient::open(HttpRequest request) const {
  const ClientOptions& options = shared_->options;
  const Deadline deadline = Clock::now() + options.deadline;
  auto url = HARBEK_CO_TRY(parse_url(request.url), "reading the address " + request.url);
  // Built before connecting, so a request that cannot be written opens no connection.
  auto head = request_head(request, url);
  if (!head) {
    co_return tl::unexpected(std::move(head.error()).context("writing the request"));
  }
  auto socket = co_await connect(url.authority, options.destinations, deadline, options.deadline);
  HARBEK_CO_CHECK(socket);
  std::unique_ptr<http::Stream> stream;
  if (url.scheme == Scheme::https) {
    // The handshake gets the host from the URL, not the address `connect` chose.
    auto secured = co_await within(remaining(deadline), shared_->tls.handshake(std::move(*socket), url.authority.host));
    if (!secured) {
      co_return tl::unexpected(failed("TLS handshake with " + url.authority.text(), limit_text(options.deadline)));
    }
    if (!*secured) {
      co_return tl::unexpected(failed("TLS handshake with " + url.authority.text(), secured->error().chain().back()));
    }
    stream = std::move(**secured);
  } else {
    stream = http::make_tcp_stream(std::move(*socket));
  }
  // The parts only point at `head` and `request.body`. Both live in this coroutine's frame, the
  // request because it is taken by value, and must stay unchanged until the write ends.
  const std::array<std::span<const std::uint8_t>, 2> parts{bytes_of(*head), bytes_of(request.body)};
  auto written = co_await within(remaining(deadline), stream->write(parts));
  if (!written) {
    co_return tl::unexpected(failed("sending the request", limit_text(options.deadline)));
  }
  if (!*written) {
    co_return tl::unexpected(failed("sending the request", written->error().message()));
  }
  auto impl = std::make_unique<ReplyStream::Impl>(std::move(stream), deadline, options.deadline, options.body_limit);
  while (!impl->parser.is_header_done()) {
    if (auto step = co_await impl->advance("reading the answer head"); !step) {
      // Closed by hand because the destructor that closes belongs to `ReplyStream`, which does not
      // own `impl` yet.
      impl->stream->close();
      co_return tl::unexpected(std::move(step.error()));
    }
  }
  co_return ReplyStream(std::move(impl));
}

asio::awaitable<RequestResult<HttpReply>> HttpsClient::send(HttpRequest request) const {
  auto reply = co_await open(std::move(request));
  HARBEK_CO_CHECK(reply);
  const std::uint64_t limit = shared_->options.body_limit;
  const auto over = [limit] {
    return failed("reading the answer body", "it is over the " + std::to_string(limit) + "-byte limit");
  };
  if (const auto length = reply->head().header("content-length")) {
    std::uint64_t announced = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
    // A stated length over the limit fails before the body is read. A value that is not wholly a
    // number is passed over here, and the count in the loop below still applies.
    if (ec == std::errc() && end == length->data() + length->size() && announced > limit) {
      co_return tl::unexpected(over());
    }
  }
  HttpReply out{reply->head(), {}};
  while (true) {
    auto piece = co_await reply->next_piece();
    HARBEK_CO_CHECK(piece);
    if (piece->empty()) {
      co_return out;
    }
    // `out.body` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 100 and 60
    // bytes held, a piece of 60 is over the 40 left and is refused before it is stored.
    if (piece->size() > limit - out.body.size()) {
      co_return tl::unexpected(over());
    }
    out.body.insert(out.body.end(), piece->begin(), piece->end());
  }
}

}  // namespace harbek::server::net
