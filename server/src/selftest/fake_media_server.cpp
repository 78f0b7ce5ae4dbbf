/*
 * Plays a media server on the loopback address, so the server under test can be checked against
 * good, refused, slow and malformed answers. start binds the listener and spawns an accept loop,
 * which hands each connection to serve_media; that reads one request and picks between signalling
 * under /rtc, the health answer and the removal call. Signalling and removals check their tokens
 * with verify_media_token. The handle, the accept loop and the connections share one Shared
 * object, through which a test sets the removal answer and reads the recorded calls. stop ends the
 * accepting only, and connections already open run on.
 */
#include "selftest/fake_media_server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "runtime/spawn.h"
#include "utf8.h"

namespace harbek::server::selftest {

// Owned jointly by the handle, the accept loop and the connections, so a connection may outlive
// the handle. rtc, health and on_health are written by start before the accept loop is spawned and
// only read afterwards, so they need no lock; answer and calls change while connections run and
// do.
struct FakeMediaServer::Shared {
  Shared(std::string key, std::string shared_secret) : api_key(std::move(key)), secret(std::move(shared_secret)) {}

  const std::string api_key;
  const std::string secret;
  RtcMode rtc = RtcMode::normal;
  HealthMode health = HealthMode::ok;
  std::function<void()> on_health;
  // Touched only on the executor's thread.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> listener;
  // Mutable so that the const readers calls and call_count can lock it.
  mutable Mutex mutex;
  MediaAnswer answer HARBEK_GUARDED_BY(mutex) = MediaAnswer::ok;
  std::vector<RemovalCall> calls HARBEK_GUARDED_BY(mutex);
};

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Json = nlohmann::json;
// A client that hangs up shows as an error code, so a connection's coroutine can end quietly
// instead of throwing.
constexpr auto kMediaTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kRemovalPath = "/twirp/livekit.RoomService/RemoveParticipant";
// A request head or body beyond this is not what the server sends.
constexpr std::size_t kMaxRequest = 65536;

std::uint64_t wall_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0; the plain cast would wrap it to a huge time.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// URL-safe Base64 without padding, decoded by OpenSSL's own decoder.
std::optional<std::string> from_base64_url(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      // The standard alphabet's own signs are refused here, since after the replacement they could
      // not be told from translated ones.
      return std::nullopt;
    }
  }
  // The padding that was left off: a length of 6 gives 2, 7 gives 1 and 8 gives 0. A length of 5
  // gives 3, which no Base64 text can need.
  const std::size_t pad = (4 - standard.size() % 4) % 4;
  if (pad == 3) {
    return std::nullopt;
  }
  standard.append(pad, '=');
  std::string out(standard.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
  if (n < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts the padding's zero bytes as output. "QUI" becomes "QUI=", decodes to n
  // = 3, and taking off pad = 1 leaves the two bytes "AB".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Null for a missing key and for a value that is not an object, which includes the discarded value
// a failed non-throwing parse gives. The pointer leads into `object`, which must outlive it.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Lower-cased header names, values trimmed.
struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The head as it came, and what arrived after the body (an upgraded stream's first bytes).
  std::string head;
  std::string extra;

  // The first header of that name wins. `name` must be given in lower case, because parse_head
  // stores names that way and the comparison is exact.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) {
        return value;
      }
    }
    return std::nullopt;
  }
};

std::string trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

std::optional<Request> parse_head(std::string_view head) {
  Request request;
  std::size_t at = head.find("\r\n");
  const std::string_view line = head.substr(0, at);
  const std::size_t space = line.find(' ');
  // For "GET /rtc HTTP/1.1" the spaces are at 3 and 8, so the path is the 4 characters from 4.
  // Without a space, space + 1 wraps to 0, the second search finds nothing either, and the check
  // below refuses the line.
  const std::size_t second = line.find(' ', space + 1);
  if (space == std::string_view::npos || second == std::string_view::npos) {
    return std::nullopt;
  }
  request.method = std::string(line.substr(0, space));
  request.path = std::string(line.substr(space + 1, second - space - 1));
  // Each round takes the field between two line ends. The blank line that closes the head and the
  // empty rest after it come out as empty fields and are skipped, as is a line without a colon.
  while (at != std::string_view::npos) {
    const std::size_t start = at + 2;
    at = head.find("\r\n", start);
    const std::string_view field =
        head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    const std::size_t colon = field.find(':');
    if (field.empty() || colon == std::string_view::npos) {
      continue;
    }
    std::string name(field.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    request.headers.emplace_back(std::move(name), trim_spaces(field.substr(colon + 1)));
  }
  return request;
}

// The body's bytes that did not come with the head. Its own coroutine: clang 14 compiled this read inline in
// read_request so that a read that succeeded tore the caller's frame down instead of going on.
asio::awaitable<bool> read_rest_of_body(tcp::socket& socket, std::string& body, std::size_t length) {
  const std::size_t have = body.size();
  // The resize works both ways. With a length of 10 and 4 bytes present it makes room and 6 are
  // read at offset 4; with 15 present it cuts to 10 and nothing is read.
  body.resize(length);
  if (have >= length) {
    co_return true;
  }
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(body.data() + have, length - have), kMediaTuple);
  co_return !ec;
}

asio::awaitable<std::optional<Request>> read_request(tcp::socket& socket) {
  std::string buffer;
  // The read may take in more than the head. head_end counts up to and including the blank line,
  // and what lies behind it in the buffer is the start of the body. A head that does not end
  // within kMaxRequest is an error.
  auto [ec, head_end] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxRequest), "\r\n\r\n", kMediaTuple);
  if (ec) {
    co_return std::nullopt;
  }
  auto request = parse_head(std::string_view(buffer).substr(0, head_end));
  if (!request) {
    co_return std::nullopt;
  }
  std::size_t length = 0;
  if (auto text = request->header("content-length")) {
    length = static_cast<std::size_t>(std::strtoull(text->c_str(), nullptr, 10));
  }
  // Checked before read_rest_of_body resizes to this length, so a header cannot ask for an
  // allocation beyond the limit.
  if (length > kMaxRequest) {
    co_return std::nullopt;
  }
  request->head = buffer.substr(0, head_end);
  request->body = buffer.substr(head_end);
  if (request->body.size() > length) {
    // Saved before read_rest_of_body cuts the body to length. An upgrade without Content-Length
    // has length 0, so the bytes behind its head all land here.
    request->extra = request->body.substr(length);
  }
  const bool whole = co_await read_rest_of_body(socket, request->body, length);
  if (!whole) {
    co_return std::nullopt;
  }
  co_return request;
}

asio::awaitable<void> answer(tcp::socket& socket, std::string_view status, std::string_view body) {
  // Held in the coroutine's frame, so the bytes stay valid until the write is done. The write's
  // result is dropped, as callers have nothing left to do if the client is gone.
  std::string text = "HTTP/1.1 " + std::string(status) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + std::string(body);
  (void)co_await asio::async_write(socket, asio::buffer(text), kMediaTuple);
}

// Reads until the client gives up: the answer that never comes.
asio::awaitable<void> stay_silent(tcp::socket& socket) {
  std::array<char, 512> sink{};
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kMediaTuple);
    if (ec) {
      co_return;
    }
  }
}

// The removal's authority: the admin token of the body's room.
RemovalCall judge_removal(const FakeMediaServer::Shared& shared, const Request& request) {
  RemovalCall call;
  // A body that does not parse leaves room and identity null instead of throwing. Both are
  // recorded before the checks, so a refused call still shows what it asked for.
  const Json body = Json::parse(request.body, nullptr, false);
  const Json* room = member(body, "room");
  const Json* identity = member(body, "identity");
  if (room && room->is_string()) {
    call.room = room->get<std::string>();
  }
  if (identity && identity->is_string()) {
    call.identity = identity->get<std::string>();
  }
  const auto authorization = request.header("authorization");
  if (!authorization || !authorization->starts_with("Bearer ")) {
    call.refusal = "no bearer token";
    return call;
  }
  // Skips the 7 characters of "Bearer ".
  auto verified =
      verify_media_token(std::string_view(*authorization).substr(7), shared.api_key, shared.secret, wall_seconds());
  if (!verified) {
    call.refusal = verified.error().message();
    return call;
  }
  const Json claims = Json::parse(verified->claims, nullptr, false);
  const Json* video = member(claims, "video");
  const Json* admin = video ? member(*video, "roomAdmin") : nullptr;
  const Json* granted = video ? member(*video, "room") : nullptr;
  // The claim must be the JSON boolean: 1 or "true" does not compare equal to true.
  if (!admin || *admin != true) {
    // A room absent from the token or from the body counts as another room, so two missing rooms
    // never match.
    call.refusal = "the token grants no room administration";
  } else if (!granted || !room || *granted != *room) {
    call.refusal = "the token is for another room";
  } else if (request.header("content-type") != "application/json") {
    // The comparison is exact, so a value with a charset parameter is refused too.
    call.refusal = "the body is not JSON";
  } else {
    call.authorised = true;
  }
  return call;
}

// Takes a view, so the text must live until the write ends. Callers may pass a temporary built
// inside the co_await expression, since it lasts until that whole expression is done.
asio::awaitable<void> write_text(tcp::socket& socket, std::string_view text) {
  (void)co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), kMediaTuple);
}

// Every byte back until the other side ends.
asio::awaitable<void> echo_bytes(tcp::socket& socket, std::string first) {
  // Sent ahead of the loop, so bytes that arrived together with the upgrade are echoed before
  // later ones.
  co_await write_text(socket, first);
  std::array<char, 4096> buffer{};
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kMediaTuple);
    if (ec) {
      co_return;
    }
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kMediaTuple);
    if (write_ec) {
      co_return;
    }
  }
}

std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  const std::size_t query = target.find('?');
  if (query == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = target.substr(query + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // The sign after the key must be '=', so a longer name that merely starts with the key does
    // not match. In "/rtc?a=1&access_token=xyz" the first pair is passed over and the second gives
    // "xyz". The value is returned as it stands, without percent-decoding.
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return std::nullopt;
}

// Whether the connection stays for another request.
enum class KeepAlive : bool { no, yes };

// The signalling: an upgrade joined and echoed (or refused), any other request answered with its own head.
asio::awaitable<KeepAlive> serve_rtc(tcp::socket& socket, const FakeMediaServer::Shared& shared, Request& request) {
  const auto upgrade = request.header("upgrade");
  if (upgrade && core::utf8::equals_ignoring_ascii_case(*upgrade, "websocket")) {
    if (shared.rtc == RtcMode::refuse_upgrade_keep_alive) {
      // The length of 9 covers "not found" exactly; with it the client knows where the answer ends
      // and can send its next request on the same connection.
      co_await write_text(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
      co_return KeepAlive::yes;
    }
    std::string refusal;
    if (shared.rtc == RtcMode::refuse_upgrade) {
      refusal = "refused";
    } else if (const auto token = query_value(request.path, "access_token")) {
      auto verified = verify_media_token(*token, shared.api_key, shared.secret, wall_seconds());
      if (!verified) {
        refusal = verified.error().message();
      }
    }
    if (!refusal.empty()) {
      // No length is given, so the text ends where the connection closes.
      co_await write_text(socket, "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\n\r\n" + refusal);
      co_return KeepAlive::no;
    }
    co_await echo_bytes(socket, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
                                    request.extra);
    co_return KeepAlive::no;
  }
  // The answer's body is the request head as it arrived, which shows the client exactly what
  // headers reached this server.
  const std::string& body = request.head;
  constexpr std::string_view kOwnLines =
      "Content-Type: text/plain\r\nConnection: keep-alive\r\nVary: Accept\r\nAccess-Control-Allow-Origin: *\r\n";
  switch (shared.rtc) {
    case RtcMode::normal:
    case RtcMode::refuse_upgrade:
    case RtcMode::refuse_upgrade_keep_alive:
      co_await write_text(socket, "HTTP/1.1 200 OK\r\n" + std::string(kOwnLines) +
                                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      break;
    case RtcMode::no_content_length:
      co_await write_text(socket, "HTTP/1.1 200 OK\r\n" + std::string(kOwnLines) + "\r\n" + body);
      break;
    case RtcMode::oversize_head:
      // The status line with its line end is 17 bytes and "X: " is 3, so the filling brings the
      // head to 32769 bytes, one more than 32768, and the blank line never comes.
      co_await write_text(socket, "HTTP/1.1 200 OK\r\nX: " + std::string(32769 - 20, 'a'));
      co_await stay_silent(socket);
      break;
    case RtcMode::slow_head:
      co_await write_text(socket, "HTTP/1.1 200 OK\r\n");
      co_await stay_silent(socket);
      break;
    case RtcMode::short_body:
      // Five of the ten promised bytes are sent, then nothing, while the connection stays open.
      co_await write_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf ");
      co_await stay_silent(socket);
      break;
    case RtcMode::oversize_body:
      // One byte more than 65536, announced truthfully and sent in full.
      co_await write_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n" + std::string(65537, 'b'));
      break;
  }
  // Returning this makes serve_media drop the socket, and that close is what ends the body in
  // no_content_length.
  co_return KeepAlive::no;
}

asio::awaitable<void> serve_media(tcp::socket socket, std::shared_ptr<FakeMediaServer::Shared> shared) {
  // Gives a view into the request, so it holds only until the request is replaced; the loop below
  // therefore asks again after each read.
  const auto path_of = [](const Request& r) { return std::string_view(r.path).substr(0, r.path.find('?')); };
  auto request = co_await read_request(socket);
  // Only a refused upgrade may leave the connection open for another request, as a keep-alive server does.
  while (request && (path_of(*request) == "/rtc" || path_of(*request).starts_with("/rtc/"))) {
    const KeepAlive kept = co_await serve_rtc(socket, *shared, *request);
    if (kept == KeepAlive::no) {
      co_return;
    }
    request = co_await read_request(socket);
  }
  if (!request) {
    co_return;
  }
  const std::string_view path = path_of(*request);
  if (request->method == "GET" && path == "/") {
    // Runs before the answer is sent, so its effect is in place by the time the client sees the
    // health result.
    if (shared->on_health) {
      shared->on_health();
    }
    if (shared->health == HealthMode::slow) {
      asio::steady_timer later(socket.get_executor(), std::chrono::seconds(2));
      co_await later.async_wait(kMediaTuple);
    }
    co_await answer(socket, shared->health == HealthMode::not_found ? "404 Not Found" : "200 OK", "{}");
    co_return;
  }
  // Compares the full target, so a removal call with a query string is a bad route as well.
  if (request->method != "POST" || request->path != kRemovalPath) {
    co_await answer(socket, "404 Not Found", R"({"code":"bad_route"})");
    co_return;
  }
  RemovalCall call = judge_removal(*shared, *request);
  // Read before the call is moved into the list.
  const bool authorised = call.authorised;
  MediaAnswer mode;
  {
    // The call is recorded before it is answered, so a test that has seen the answer finds the
    // call in calls(). The block releases the lock before the next co_await, so the mutex is not
    // held while the coroutine is suspended.
    MutexLock lock(shared->mutex);
    shared->calls.push_back(std::move(call));
    mode = shared->answer;
  }
  // Comes before the configured answer, so answer_with cannot make a refused call succeed.
  if (!authorised) {
    co_await answer(socket, "401 Unauthorized", R"({"code":"unauthenticated"})");
    co_return;
  }
  switch (mode) {
    case MediaAnswer::ok:
      co_await answer(socket, "200 OK", "{}");
      break;
    case MediaAnswer::not_found:
      co_await answer(socket, "404 Not Found", R"({"code":"not_found","msg":"participant not found"})");
      break;
    case MediaAnswer::failure:
      co_await answer(socket, "500 Internal Server Error", R"({"code":"internal"})");
      break;
    case MediaAnswer::silence:
      co_await stay_silent(socket);
      break;
  }
}

asio::awaitable<void> accept_media(std::shared_ptr<FakeMediaServer::Shared> shared) {
  const std::shared_ptr<tcp::acceptor> listener = shared->listener;
  while (true) {
    auto [ec, socket] = co_await listener->async_accept(kMediaTuple);
    // stop closes the listener, which fails the pending accept and ends the loop here.
    if (ec) {
      co_return;
    }
    // Each connection is a coroutine of its own, so one that stays silent does not hold up the
    // next accept.
    spawn_on_strand(listener->get_executor(), serve_media(std::move(socket), shared), asio::detached);
  }
}

}  // namespace

// Checks run from the outside in: shape, encoding, algorithm, signature, and only then the claims,
// which are not parsed until the signature holds. The decoded header and claims are returned as
// JSON text for callers to look into.
Result<VerifiedToken> verify_media_token(std::string_view token, std::string_view api_key, std::string_view secret,
                                         std::uint64_t now_s) {
  const std::size_t first = token.find('.');
  // Keeps npos when there is no first dot, since npos + 1 would restart the search at 0. In
  // "h.c.s" the dots are at 1 and 3, and a third dot is refused below.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return fail("the token is not three parts");
  }
  auto header = from_base64_url(token.substr(0, first));
  auto claims = from_base64_url(token.substr(first + 1, second - first - 1));
  auto signature = from_base64_url(token.substr(second + 1));
  if (!header || !claims || !signature) {
    return fail("the token is not URL-safe Base64");
  }
  const Json head = Json::parse(*header, nullptr, false);
  const Json* alg = member(head, "alg");
  // The algorithm is fixed here and not taken from the token, so a header that names another one,
  // or none, is refused.
  if (!alg || *alg != "HS256") {
    return fail("the token is not HS256");
  }
  // The signature covers the encoded text with its dot, as received, not the decoded JSON.
  const std::string_view signed_part = token.substr(0, second);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &mac_len)) {
    return fail("HMAC failed");
  }
  // The length is compared first, so CRYPTO_memcmp does not read past a short signature.
  if (signature->size() != mac_len || CRYPTO_memcmp(signature->data(), mac, mac_len) != 0) {
    return fail("the signature does not hold");
  }
  const Json body = Json::parse(*claims, nullptr, false);
  const Json* iss = member(body, "iss");
  const Json* nbf = member(body, "nbf");
  const Json* exp = member(body, "exp");
  if (!iss || *iss != std::string(api_key)) {
    return fail("the token is not by the configured key");
  }
  // A string, a negative number or a fraction is refused here, so the conversions below lose
  // nothing.
  if (!nbf || !exp || !nbf->is_number_unsigned() || !exp->is_number_unsigned()) {
    return fail("the token has no validity times");
  }
  // Both ends are included and there is no leeway: with nbf 100 and exp 160 the token holds from
  // 100 to 160 and fails at 99 and 161.
  if (nbf->get<std::uint64_t>() > now_s || exp->get<std::uint64_t>() < now_s) {
    return fail("the token is not good now");
  }
  return VerifiedToken{std::move(*header), std::move(*claims)};
}

Result<FakeMediaServer> FakeMediaServer::start(const asio::any_io_executor& executor, std::string api_key,
                                               std::string secret, FakeMediaOptions options) {
  auto listener = std::make_shared<tcp::acceptor>(executor);
  // With port 0 the system picks a free port, which local_endpoint reports below.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), options.port);
  boost::system::error_code ec;
  listener->open(loopback.protocol(), ec);
  if (!ec) {
    // A restarted child binds its port again at once.
    listener->set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    listener->bind(loopback, ec);
  }
  if (!ec) {
    listener->listen(asio::socket_base::max_listen_connections, ec);
  }
  const tcp::endpoint address = ec ? tcp::endpoint() : listener->local_endpoint(ec);
  // Each step above runs only while ec is clear, so this one test covers them all and the message
  // is that of the first step that failed.
  if (ec) {
    return fail("binding the fake media server: " + ec.message());
  }
  auto shared = std::make_shared<Shared>(std::move(api_key), std::move(secret));
  shared->rtc = options.rtc;
  shared->health = options.health;
  shared->on_health = std::move(options.on_health);
  shared->listener = std::move(listener);
  // Spawned last, because connections read the options above without a lock.
  spawn_on_strand(executor, accept_media(shared), asio::detached);
  return FakeMediaServer(address, std::move(shared));
}

std::string FakeMediaServer::url() const { return "http://127.0.0.1:" + std::to_string(address_.port()); }

// Touches the listener, so it belongs on the executor's thread. A repeated call does no harm, as
// the error is ignored.
void FakeMediaServer::stop() {
  boost::system::error_code ignored;
  shared_->listener->close(ignored);
}

// Holds for removal calls recorded from now on, until it is set again; a call already recorded
// keeps the answer it read.
void FakeMediaServer::answer_with(MediaAnswer answer) {
  MutexLock lock(shared_->mutex);
  shared_->answer = answer;
}

// Gives a copy, in the order recorded and with refused calls included, so the caller can read it
// while connections go on adding.
std::vector<RemovalCall> FakeMediaServer::calls() const {
  MutexLock lock(shared_->mutex);
  return shared_->calls;
}

std::size_t FakeMediaServer::call_count() const {
  MutexLock lock(shared_->mutex);
  return shared_->calls.size();
}

// Judges with the same key, secret and clock as the connections do, so a ticket can be tested
// without opening one.
Result<VerifiedToken> FakeMediaServer::verify_ticket(std::string_view token) const {
  return verify_media_token(token, shared_->api_key, shared_->secret, wall_seconds());
}

}  // namespace harbek::server::selftest
