#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "sync.h"

// A stand-in for the media server on loopback: its health answer (`GET /`), its signalling under /rtc, and
// the room service's participant removal, with the bearer token of each request checked the way the media
// server checks it (HS256 under the shared secret, verified with OpenSSL's HMAC directly), and the same
// check of a client's ticket. Tests start it on a port, point an outside-server configuration at it,
// choose how it answers and read what it was asked.
namespace harbek::server::selftest {

// How the room service answers a removal whose token holds.
enum class MediaAnswer : std::uint8_t { ok, not_found, failure, silence };

// How it answers under /rtc, as the media server's signalling would and in ways it should not.
enum class RtcMode : std::uint8_t {
  // A request is answered 200 with the head it received as the body, a WebSocket upgrade 101 with every
  // byte echoed; an upgrade whose access_token does not hold is answered 401 and bytes of its own.
  normal,
  // Every upgrade is answered 401 and bytes of its own.
  refuse_upgrade,
  // Every upgrade is answered 404 with a Content-Length body, and the connection stays for another request.
  refuse_upgrade_keep_alive,
  // The answer has no Content-Length and ends with the connection.
  no_content_length,
  // A head of 32769 bytes without its end.
  oversize_head,
  // A part of the head, then nothing.
  slow_head,
  // A Content-Length body of 65537 bytes.
  oversize_body,
  // Half of its Content-Length body, then nothing.
  short_body,
};

// How it answers the health probe, `GET /`.
enum class HealthMode : std::uint8_t { ok, not_found, slow };

struct FakeMediaOptions {
  // 0: an ephemeral port.
  std::uint16_t port = 0;
  RtcMode rtc = RtcMode::normal;
  HealthMode health = HealthMode::ok;
  // Called at each health probe, on the executor's thread.
  std::function<void()> on_health;
};

struct RemovalCall {
  std::string room;
  std::string identity;
  // The bearer token held: signed under the secret, by the configured key, good now, granting room
  // administration of the body's room. A request refused for its token was answered 401.
  bool authorised = false;
  // Why the token was refused; empty when it held.
  std::string refusal;

  bool operator==(const RemovalCall&) const = default;
};

// What the media server makes of a token: the claims text, or why it is refused.
struct VerifiedToken {
  std::string header;
  std::string claims;
};

// Checks a compact HS256 token at `now_s` (Unix seconds): the header names HS256, the signature holds
// under `secret`, "iss" is `api_key`, and "nbf" <= now <= "exp".
Result<VerifiedToken> verify_media_token(std::string_view token, std::string_view api_key, std::string_view secret,
                                         std::uint64_t now_s);

class FakeMediaServer {
 public:
  struct Shared;

  // Listens on 127.0.0.1 (an ephemeral port) and serves each connection in a task of its own until
  // `stop` or the end of the executor's context.
  static Result<FakeMediaServer> start(const boost::asio::any_io_executor& executor, std::string api_key,
                                       std::string secret, FakeMediaOptions options = {});

  const boost::asio::ip::tcp::endpoint& address() const { return address_; }
  // "http://127.0.0.1:{port}": what `[livekit] url` names.
  std::string url() const;
  void answer_with(MediaAnswer answer);
  // Every removal request so far, in arrival order.
  std::vector<RemovalCall> calls() const;
  std::size_t call_count() const;
  // Stops listening; requests already taken are still answered. Called on the executor's thread.
  void stop();
  // A client's ticket checked now, as the media server checks it when the client joins.
  Result<VerifiedToken> verify_ticket(std::string_view token) const;

 private:
  FakeMediaServer(boost::asio::ip::tcp::endpoint address, std::shared_ptr<Shared> shared)
      : address_(address), shared_(std::move(shared)) {}

  boost::asio::ip::tcp::endpoint address_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace harbek::server::selftest
