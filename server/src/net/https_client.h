#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/destinations.h"
#include "error.h"
#include "net/tls_client.h"

// The one small HTTP and HTTPS client every outgoing request of the server goes through: one request per
// connection, one time limit on the whole exchange, no redirects followed, a cap on the answer body, and
// bodies that may be read piece by piece so a large one is never held whole.
namespace harbek::server::net {

// "host:port" as servers name each other; an IPv6 address is written in brackets ("[::1]:8443").
struct HostPort {
  std::string host;  // without brackets
  std::uint16_t port = 0;

  // The text form again, brackets included for IPv6.
  std::string text() const;
  bool operator==(const HostPort&) const = default;
};

// Reads "host:port" or "[v6]:port". The port is required, 1 to 65535, in digits only; an IPv6 address needs
// its brackets and names no zone; the host holds no white space, control characters, '/', '@', '?' or '#'.
Result<HostPort> parse_host_port(std::string_view text);

// The place a "host:port" leads to, as one name: an address in its standard form (an IPv4 address inside an
// IPv6 one as that IPv4 address, the older IPv4 spellings as a dotted quad), a host name in lower case
// without its final dot, and the port as a plain number. Work for other servers takes turns by it, so a
// place named several ways is still one place. A text that is no host:port is its own name.
std::string place_key(std::string_view server);

enum class Scheme : std::uint8_t { http, https };

struct Url {
  Scheme scheme = Scheme::https;
  HostPort authority;
  std::string target;  // path and query, at least "/"

  bool operator==(const Url&) const = default;
};

// "https://host[:port][/path]" or the same with "http://"; the port defaults to 443 and 80.
Result<Url> parse_url(std::string_view text);

inline constexpr std::uint64_t kDefaultBodyLimit = std::uint64_t{8} << 20;

struct ClientOptions {
  // Connecting, the TLS handshake, sending, and receiving the head and the whole body all count.
  std::chrono::milliseconds deadline{10000};
  Trust trust = Trust::system_roots();
  // The most body bytes an answer may bring.
  std::uint64_t body_limit = kDefaultBodyLimit;
  // The addresses a connection may go to; a name's addresses are looked up once and only those allowed are
  // connected, so a name cannot pass the check with one address and be reached at another.
  DestinationRule destinations = DestinationRule::anywhere();
};

// A request that got no answer. `refused_address` is set when the destination rule turned away every address
// the host had, so nothing was connected; the error's text names the address either way.
class RequestError : public Error {
 public:
  // Implicit: every other failure of a request is one of these.
  RequestError(Error error) : Error(std::move(error)) {}
  static RequestError refused(Error error, std::string address) {
    RequestError out(std::move(error));
    out.refused_address_ = std::move(address);
    return out;
  }

  const std::optional<std::string>& refused_address() const { return refused_address_; }

 private:
  std::optional<std::string> refused_address_;
};

template <class T>
using RequestResult = tl::expected<T, RequestError>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order after Host; Content-Length and "Connection: close" are added by the client.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ReplyHead {
  unsigned status = 0;
  std::string reason;
  // Names ASCII-lower-cased, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string_view> header(std::string_view name) const;
  // "404 Not Found": the status and the server's reason phrase, or the standard one when it sent none.
  std::string status_line() const;
};

struct HttpReply {
  ReplyHead head;
  std::vector<std::uint8_t> body;
};

// An answer whose head has arrived and whose body is still to be read, under the request's time limit.
class ReplyStream {
 public:
  struct Impl;
  explicit ReplyStream(std::unique_ptr<Impl> impl);
  ReplyStream(ReplyStream&&) noexcept;
  ReplyStream& operator=(ReplyStream&&) noexcept;
  ~ReplyStream();

  const ReplyHead& head() const;
  // The next piece of the body, valid until the next call; an empty piece once the body is complete. A
  // piece may take the count past the body limit: the call after it fails.
  boost::asio::awaitable<Result<std::span<const std::uint8_t>>> next_piece();

 private:
  std::unique_ptr<Impl> impl_;
};

class HttpsClient {
 public:
  static Result<HttpsClient> create(ClientOptions options);

  // The whole answer. A redirect is an answer like any other.
  boost::asio::awaitable<RequestResult<HttpReply>> send(HttpRequest request) const;
  // The answer's head, its body left to read.
  boost::asio::awaitable<RequestResult<ReplyStream>> open(HttpRequest request) const;

  const ClientOptions& options() const;

 private:
  struct Shared;
  explicit HttpsClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

}  // namespace harbek::server::net
