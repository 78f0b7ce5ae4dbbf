/*
 * Connects to a registered server as a client, signs in as its admin and turns what it reports
 * into JSON for the management page. Link::open goes through TCP, TLS, the WebSocket upgrade,
 * hello and welcome, a join proof where asked for, the panel's identity and the admin proof, in
 * that order, because the proofs are bound to the nonce the welcome carries. Incoming frames pass
 * through Link::next, and await_frame picks out the one a step needs. read then fetches the
 * invites and takes a snapshot, and read_response turns the outcome into an HTTP answer.
 */
#include "admin_web/manage.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "admin_web/admin_web.h"
#include "admin_web/readers.h"
#include "admin_web/servers.h"
#include "cbor.h"
#include "config/text.h"
#include "net/tls_client.h"
#include "net/upgrade.h"
#include "store/admin.h"
#include "utf8.h"

namespace harbek::server::admin_web::manage {
namespace {

namespace asio = boost::asio;
namespace crypto = core::crypto;
using json = nlohmann::json;
using tcp = asio::ip::tcp;

constexpr std::string_view kClientName = "harbek panel";
constexpr std::string_view kClientVersion = "0.1.0";
constexpr std::size_t kUpgradeHeadMost = 16384;
constexpr std::size_t kLinkReadBuffer = 16384;

// 31 sets the five lowest bits, which are the first five entries of kPermNames, "view channels" to
// "speak".
constexpr std::uint64_t kEveryonePerms = 31;
constexpr std::uint64_t kColourMax = 8;
constexpr std::uint64_t kBuiltinRoles = 3;

// The permission groups of the management page, in the order the page shows them.
constexpr std::array<std::array<std::uint64_t, 5>, 5> kPermGroups = {{
    {0x1, 0x40, 0x4000, 0x8000, 0x10000},
    {0x800, 0x1000, 0x2000, 0x200, 0x400},
    {0x2, 0x20, 0x100, 0x4, 0x8},
    {0x10, 0x80, 0, 0, 0},
    {0x20000, 0, 0, 0, 0},
}};

// The index is the bit number: entry 6, "manage channels", names 0x40. A name put in the middle
// would shift the meaning of those after it, so new ones belong at the end.
constexpr std::array<std::string_view, 18> kPermNames = {
    "view channels", "send messages",   "add reactions",    "attach files",      "speak",
    "manage messages", "manage channels", "share screen",     "mention everyone",  "mute members",
    "move members",  "kick members",    "ban members",      "time out members",  "manage roles",
    "manage server", "view the audit log", "administrator"};

// "[::1]" becomes "::1", the form the resolver and the TLS layer get; the bracketed form is kept
// for messages and the Host header. The size check keeps a lone bracket from being cut.
std::string_view bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// A tl::unexpected converts to an Outcome of any value type, so this one helper serves the
// functions here that return a socket, a frame or nothing.
template <class T>
tl::unexpected<Refusal> unreachable(T text) {
  return tl::unexpected(Refusal::unreachable(std::string(std::move(text))));
}

// as_tuple hands errors back as values, so a failed lookup or connection becomes a refusal instead
// of an exception. async_connect tries the resolved endpoints in turn until one accepts.
asio::awaitable<Outcome<tcp::socket>> connect_to(std::string_view host, std::uint16_t port, const std::string& address) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  auto [resolve_error, found] = co_await resolver.async_resolve(host_text, port_text, asio::as_tuple(asio::use_awaitable));
  if (resolve_error) {
    co_return unreachable("could not reach " + address + ": " + resolve_error.message());
  }
  tcp::socket socket(executor);
  auto [connect_error, at] = co_await asio::async_connect(socket, found, asio::as_tuple(asio::use_awaitable));
  (void)at;
  if (connect_error) {
    co_return unreachable("could not reach " + address + ": " + connect_error.message());
  }
  boost::system::error_code ignored;
  // Frames here are small and each side waits for the other, so Nagle's delay would slow the
  // handshake. A failure costs only that speed and is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

// The bytes come from the server and may not be UTF-8. They end up in a JSON string, and
// nlohmann's dump throws on invalid UTF-8 by default, hence the lossy conversion.
std::string head_line_text(std::string_view head) {
  const auto end = head.find("\r\n");
  return core::utf8::lossy(head.substr(0, end));
}

// The accept header's value of an upgrade answer's head, or none.
std::optional<std::string_view> accept_header(std::string_view head) {
  // The search starts at the first line's end, which skips the status line. From then on, at marks
  // the CRLF before the line to be read; upgrade passes a head that ends in a CRLF, so after the
  // last header at + 2 equals the size and the loop stops.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        core::utf8::equals_ignoring_ascii_case(config_text::trim(line.substr(0, colon)), "sec-websocket-accept")) {
      return config_text::trim(line.substr(colon + 1));
    }
    at = end;
  }
  return std::nullopt;
}

// RFC 6455's opening with a fresh key: status 101 and the matching accept value, or why not. What came
// after the head is framing already, handed to the reader.
asio::awaitable<tl::expected<void, std::string>> upgrade(http::Stream& stream, net::ws::ServerFrameReader& reader,
                                                         const std::string& address) {
  const auto nonce = crypto::random_16();
  const std::string key = http::base64_encode(nonce);
  const std::string request = "GET /ws HTTP/1.1\r\nHost: " + address +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                              "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::array<std::span<const std::uint8_t>, 1> parts{
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())};
  if (auto sent = co_await stream.write(parts); !sent) {
    co_return tl::unexpected(sent.error().message());
  }
  std::string head;
  std::array<std::uint8_t, 4096> buffer{};
  std::size_t end = std::string::npos;
  while (end == std::string::npos) {
    // The limit is tested before each read, so a head of exactly 16384 bytes still gets one more
    // read and can grow to 20480 before it is refused.
    if (head.size() > kUpgradeHeadMost) {
      co_return tl::unexpected(std::string("the answer's head is too long"));
    }
    auto n = co_await stream.read_some(buffer);
    if (!n) {
      co_return tl::unexpected(n.error().message());
    }
    if (*n == 0) {
      co_return tl::unexpected(std::string("the connection closed during the upgrade"));
    }
    // The blank line may be split between two reads, so the search backs up three bytes. If 100
    // bytes have come and the last three are CR LF CR, it resumes at 97 and finds the end once the
    // LF arrives.
    const std::size_t searched_from = head.size() < 3 ? 0 : head.size() - 3;
    head.append(reinterpret_cast<const char*>(buffer.data()), *n);
    end = head.find("\r\n\r\n", searched_from);
  }
  // Bytes left in head would be lost when this function returns, and the first frame would lack
  // its start. With the blank line found at 120 and 130 bytes read, the last 6 are fed.
  reader.feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()) + end + 4,
                                            head.size() - end - 4));
  const std::string_view whole(head.data(), end + 2);
  // The space or CR after 101 keeps a longer number such as 1010 from matching. The second form is
  // a status line without a reason phrase.
  if (!whole.starts_with("HTTP/1.1 101 ") && !whole.starts_with("HTTP/1.1 101\r")) {
    co_return tl::unexpected("the server answered " + head_line_text(whole));
  }
  const auto accept = accept_header(whole);
  if (!accept || *accept != http::websocket_accept(key)) {
    co_return tl::unexpected(std::string("the server's Sec-WebSocket-Accept does not match the key sent"));
  }
  co_return tl::expected<void, std::string>{};
}

json string_list(const std::vector<std::string_view>& names) {
  json out = json::array();
  for (const std::string_view name : names) {
    out.push_back(name);
  }
  return out;
}

}  // namespace

// The word in what only goes into the error text; it has no effect on the derivation.
Derivation derivation(const DeriveVerifier& derive, std::string_view what, std::string_view password,
                      const crypto::Salt& salt) {
  auto derived = derive(password, salt);
  if (!derived) {
    return tl::unexpected(Refusal::unreachable("the panel could not derive the " + std::string(what) +
                                               " verifier: " + derived.error().message()));
  }
  return *derived;
}

// The derivation runs inline, so the thread that resumes this coroutine is busy until it ends. The
// arguments are taken by value because the coroutine's frame must own them once it is suspended.
asio::awaitable<Derivation> derive_here(std::string what, std::string password, crypto::Salt salt) {
  co_return derivation(argon2_verifier, what, password, salt);
}

std::string panel_display_name(std::string_view zone) { return "admin." + std::string(zone); }

// A colon marks an IPv6 address, which needs brackets to set its own colons apart from the port's:
// "::1" and 8443 give "[::1]:8443". A host that already starts with a bracket is left as it is.
std::string address_text(std::string_view host, std::uint16_t port) {
  const std::string shown = host.find(':') != std::string_view::npos && !host.starts_with('[')
                                ? "[" + std::string(host) + "]"
                                : std::string(host);
  return shown + ":" + std::to_string(port);
}

// Reads just enough of a message that Frame::decode turned down to tell whether it is a WELCOME of
// another protocol. A broken WELCOME of the panel's own protocol gives none, so it is reported as
// unreadable and not as a version mismatch.
std::optional<std::uint64_t> foreign_protocol(std::span<const std::uint8_t> message) {
  auto parsed = core::cbor::parse(message);
  if (!parsed || !parsed->document.root().is(core::cbor::Kind::map)) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> opcode;
  std::optional<std::uint64_t> proto;
  const auto items = parsed->document.root().map_items();
  // Keys and values alternate in the items. Both are taken before anything is skipped, or one
  // skipped pair would make every later value read as a key.
  for (auto it = items.begin(); it != items.end();) {
    const core::cbor::Value key = *it;
    ++it;
    const core::cbor::Value value = *it;
    ++it;
    if (!key.is(core::cbor::Kind::uint) || !value.is(core::cbor::Kind::uint)) {
      continue;
    }
    if (key.as_uint() == 0) {
      opcode = value.as_uint();
    } else if (key.as_uint() == 3) {
      proto = value.as_uint();
    }
  }
  // An empty opcode is unequal to any number, so a map without one also ends here.
  if (opcode != core::Opcode(core::Opcode::WELCOME).number() || !proto || *proto == kPanelProto) {
    return std::nullopt;
  }
  return proto;
}

Refusal refusal_of(const core::Error& error) {
  return Refusal::refused(error.code, error.detail.value_or("the server refused that"));
}

// There are three answers: success when the awaited frame is here, a refusal when the server sent
// an error, and none when the caller should go on waiting.
std::optional<Outcome<void>> waiting_verdict(const core::Frame& frame, core::Opcode awaited) {
  if (frame.opcode() == awaited) {
    return Outcome<void>{};
  }
  if (const auto* error = frame.get<core::Error>()) {
    return tl::unexpected(refusal_of(*error));
  }
  return std::nullopt;
}

// Messages already in the reader are handed out before the socket is read again, since one read
// can bring several and the upgrade may have left some there. Reading first could wait for bytes
// the server has no reason to send.
asio::awaitable<Outcome<core::Frame>> Link::next() {
  std::vector<std::uint8_t> buffer;
  while (true) {
    auto message = reader_.next();
    if (!message) {
      co_return unreachable("the link failed: " + message.error().message());
    }
    if (*message) {
      net::ws::Message& got = **message;
      if (got.opcode == net::ws::Opcode::binary) {
        auto frame = core::Frame::decode(got.payload);
        // Only a frame that failed to decode is checked for a foreign protocol, and before the
        // decoding error is reported, so that a version mismatch is named as such.
        if (const auto other = frame ? std::nullopt : foreign_protocol(got.payload)) {
          co_return unreachable(address_ + " speaks protocol " + std::to_string(*other) + " and this panel speaks " +
                                std::to_string(kPanelProto));
        }
        if (!frame) {
          co_return unreachable("the server sent a frame this panel cannot read: " + frame.error().to_string());
        }
        co_return std::move(*frame);
      }
      // The pong carries the ping's own payload back, which is how the peer matches the two.
      // Messages that are neither binary nor ping are passed over.
      if (got.opcode == net::ws::Opcode::ping) {
        // A failed pong shows on the next read.
        if (ws_) {
          const auto pong = net::ws::client_frame(net::ws::Opcode::pong, got.payload);
          const std::array<std::span<const std::uint8_t>, 1> parts{std::span<const std::uint8_t>(pong)};
          (void)co_await ws_->write(parts);
        }
      }
      continue;
    }
    if (!ws_) {
      co_return unreachable("the server closed the link");
    }
    buffer.resize(kLinkReadBuffer);
    auto n = co_await ws_->read_some(buffer);
    if (!n) {
      co_return unreachable("the link failed: " + n.error().message());
    }
    if (*n == 0) {
      co_return unreachable("the server closed the link");
    }
    reader_.feed(std::span<const std::uint8_t>(buffer.data(), *n));
  }
}

asio::awaitable<Outcome<void>> Link::send(const core::Frame& frame) {
  auto bytes = frame.encode();
  if (!bytes) {
    co_return unreachable("could not encode the request: " + bytes.error().to_string());
  }
  if (!ws_) {
    co_return unreachable("the link closed while writing: there is no connection");
  }
  // The parts only point into message, so it has to stay alive in this frame until the write has
  // finished.
  const auto message = net::ws::client_frame(net::ws::Opcode::binary, *bytes);
  const std::array<std::span<const std::uint8_t>, 1> parts{std::span<const std::uint8_t>(message)};
  if (auto written = co_await ws_->write(parts); !written) {
    co_return unreachable("the link closed while writing: " + written.error().message());
  }
  co_return Outcome<void>{};
}

// Frames that are neither the awaited one nor an error are dropped, not kept for later. Callers
// must therefore wait in the order the server sends: a ROLES frame that arrives during a wait for
// AUTH_OK is gone. Channel events met on the way are not applied to the channels either.
asio::awaitable<Outcome<core::Frame>> Link::await_frame(core::Opcode awaited) {
  while (true) {
    auto frame = co_await next();
    if (!frame) {
      co_return tl::unexpected(std::move(frame.error()));
    }
    auto verdict = waiting_verdict(*frame, awaited);
    if (!verdict) {
      continue;
    }
    if (!*verdict) {
      co_return tl::unexpected(std::move(verdict->error()));
    }
    co_return std::move(*frame);
  }
}

asio::awaitable<Outcome<std::pair<std::uint64_t, std::vector<core::Channel>>>> Link::await_auth_ok() {
  auto frame = co_await await_frame(core::Opcode::AUTH_OK);
  if (!frame) {
    co_return tl::unexpected(std::move(frame.error()));
  }
  // await_frame returns a frame only when its opcode matched, so the pointer is used without a
  // check.
  auto* auth = frame->get<core::AuthOk>();
  co_return std::make_pair(auth->you, std::move(auth->channels));
}

asio::awaitable<Outcome<std::vector<core::InviteEntry>>> Link::invites() {
  const core::Frame list(core::InviteList{});
  if (auto sent = co_await send(list); !sent) {
    co_return tl::unexpected(std::move(sent.error()));
  }
  auto frame = co_await await_frame(core::Opcode::INVITES);
  if (!frame) {
    co_return tl::unexpected(std::move(frame.error()));
  }
  co_return std::move(frame->get<core::Invites>()->invites);
}

// A row that lacks something needed gives a conflict, a network or protocol failure gives
// unreachable, and an error frame from the server gives refused. On any early return the half-open
// link is destroyed with this coroutine's frame.
asio::awaitable<Outcome<Link>> Link::open(const AdminServerRow& row, const PanelIdentity& identity, std::string zone,
                                          RunDerivation derive) {
  const std::string host(config_text::trim(row.host));
  if (host.empty() || row.port == 0) {
    co_return unreachable(row.name + " has no address yet, so there is nothing to manage");
  }
  if (config_text::blank(row.admin_password)) {
    co_return tl::unexpected(
        Refusal::conflict(row.name + " has no admin password stored, so the panel cannot manage it"));
  }
  auto tls = net::TlsClient::create(net::Trust::any_certificate());
  if (!tls) {
    co_return unreachable("this panel cannot build a TLS client: " + error_text(tls.error()));
  }
  const std::string address = address_text(host, row.port);
  const std::string server_name(bare_host(host));
  auto socket = co_await connect_to(server_name, row.port, address);
  if (!socket) {
    co_return tl::unexpected(std::move(socket.error()));
  }
  // The name goes to the TLS handshake next, so it must be an IP address or a valid DNS name. As
  // this comes after the connection, a name that does not resolve is reported with the resolver's
  // own message.
  if (!is_ip_literal(server_name) && !net::valid_dns_name(server_name)) {
    co_return unreachable(address + " is not an address to connect to");
  }
  auto stream = co_await tls->handshake(std::move(*socket), server_name);
  if (!stream) {
    co_return unreachable(address + " did not answer over TLS: " + error_text(stream.error()));
  }
  Link link;
  link.address_ = address;
  // The stream is moved into the link before the upgrade, which also gets the link's own reader,
  // so early frame bytes land where next() will look for them.
  link.ws_ = std::move(*stream);
  if (auto upgraded = co_await upgrade(*link.ws_, link.reader_, address); !upgraded) {
    co_return unreachable(address + " did not accept a control link: " + upgraded.error());
  }

  core::Hello hello;
  hello.proto = kPanelProto;
  hello.client_name = kClientName;
  hello.client_version = kClientVersion;
  hello.understands_looking = true;
  hello.understands_categories = true;
  const core::Frame hello_frame(std::move(hello));
  if (auto sent = co_await link.send(hello_frame); !sent) {
    co_return tl::unexpected(std::move(sent.error()));
  }
  auto welcome_frame = co_await link.await_frame(core::Opcode::WELCOME);
  if (!welcome_frame) {
    co_return tl::unexpected(std::move(welcome_frame.error()));
  }
  const core::Welcome welcome = *welcome_frame->get<core::Welcome>();
  // A WELCOME of another protocol may still decode. Those that do are caught here, those that do
  // not in next().
  if (welcome.proto != kPanelProto) {
    co_return unreachable(address + " speaks protocol " + std::to_string(welcome.proto) + " and this panel speaks " +
                          std::to_string(kPanelProto));
  }

  if (welcome.needs_join) {
    const std::string join(config_text::trim(row.join_password));
    if (join.empty()) {
      co_return tl::unexpected(Refusal::conflict(
          row.name + " asks for a join password and the row holds none, so the panel cannot join it"));
    }
    auto deriving = derive("join", join, welcome.salt);
    auto derived = co_await std::move(deriving);
    if (!derived) {
      co_return tl::unexpected(std::move(derived.error()));
    }
    // The proof is an HMAC over the welcome's nonce, keyed with the derived verifier, so the
    // password is not sent and the proof fits this connection only. No answer is awaited here; a
    // refusal shows up as an error frame in the wait for AUTH_OK below.
    const core::Frame join_frame(core::JoinAuth{crypto::hmac_sha256(*derived, {welcome.nonce}), std::nullopt});
    if (auto sent = co_await link.send(join_frame); !sent) {
      co_return tl::unexpected(std::move(sent.error()));
    }
  }

  core::IdentSet ident;
  ident.display_name = panel_display_name(zone);
  ident.pubkey = identity.x25519_pub;
  ident.sign_pub = identity.sign_pub;
  // The signature covers the server's id and nonce along with the X25519 key, which ties that key
  // to this server and this welcome.
  ident.proof = crypto::sign_ident_proof(identity.seed, welcome.server_id, welcome.nonce, identity.x25519_pub);
  const core::Frame ident_frame(std::move(ident));
  if (auto sent = co_await link.send(ident_frame); !sent) {
    co_return tl::unexpected(std::move(sent.error()));
  }
  auto first = co_await link.await_auth_ok();
  if (!first) {
    co_return tl::unexpected(std::move(first.error()));
  }
  if (first->first == 0) {
    co_return unreachable(std::string("the server did not name the account it let in"));
  }

  // The admin salt is worked out from the server's salt by the same function the panel's login
  // uses. The verifier matches only if both sides derive with that salt, not with the plain one
  // the join password takes.
  auto admin_deriving =
      derive("admin", std::string(config_text::trim(row.admin_password)), Config::admin_salt_for(welcome.salt));
  auto admin = co_await std::move(admin_deriving);
  if (!admin) {
    co_return tl::unexpected(std::move(admin.error()));
  }
  const core::Frame admin_frame(core::AdminAuth{crypto::hmac_sha256(*admin, {welcome.nonce}), std::nullopt});
  if (auto sent = co_await link.send(admin_frame); !sent) {
    co_return tl::unexpected(std::move(sent.error()));
  }
  // This second AUTH_OK only confirms the admin proof; the account and channels it brings are
  // dropped in favour of the first one's.
  if (auto second = co_await link.await_auth_ok(); !second) {
    co_return tl::unexpected(std::move(second.error()));
  }
  auto roles = co_await link.await_frame(core::Opcode::ROLES);
  if (!roles) {
    co_return tl::unexpected(std::move(roles.error()));
  }
  // The public fields are filled only once every step has succeeded, so a Link that a caller
  // receives is complete.
  link.roles = std::move(roles->get<core::Roles>()->roles);
  link.server_name = welcome.name;
  link.server_id = welcome.server_id;
  link.server_key = welcome.sign_pub;
  link.proto = welcome.proto;
  link.voice_port = welcome.voice_port;
  link.needs_join = welcome.needs_join;
  link.user = first->first;
  link.channels = std::move(first->second);
  co_return std::move(link);
}

// Applies one announced change to the local list and keeps its ids unique. With ids 4 and 7 in the
// list, op 1 for 4 removes the old entry and appends, leaving 7 and 4; op 2 for 4 replaces it
// where it stands, or appends when the id is unknown. Op 3 removes by id and does nothing for an
// unknown one. Other frames and ops leave the list alone.
void Link::apply_channel_event(const core::Frame& frame) {
  const auto* event = frame.get<core::ChanEvent>();
  if (event == nullptr) {
    return;
  }
  switch (event->op) {
    case 1:
      if (event->channel) {
        const std::uint64_t id = event->channel->id;
        std::erase_if(channels, [id](const core::Channel& c) { return c.id == id; });
        channels.push_back(*event->channel);
      }
      return;
    case 2:
      if (event->channel) {
        const std::uint64_t id = event->channel->id;
        const auto found =
            std::find_if(channels.begin(), channels.end(), [id](const core::Channel& c) { return c.id == id; });
        if (found != channels.end()) {
          *found = *event->channel;
        } else {
          channels.push_back(*event->channel);
        }
      }
      return;
    case 3:
      if (event->channel_id) {
        const std::uint64_t id = *event->channel_id;
        std::erase_if(channels, [id](const core::Channel& c) { return c.id == id; });
      }
      return;
    default:
      return;
  }
}

std::string_view kind_name(std::uint64_t kind) {
  switch (kind) {
    case 0:
      return "text";
    case 1:
      return "voice";
    case 3:
      return "category";
    default:
      return "other";
  }
}

// Only a single known bit has a name; 0, a mix such as 0x3 and bits above 17 give "unknown".
std::string_view perm_name(std::uint64_t bit) {
  for (std::size_t i = 0; i < kPermNames.size(); ++i) {
    if (bit == std::uint64_t{1} << i) {
      return kPermNames[i];
    }
  }
  return "unknown";
}

// Names come in the order of kPermGroups, not of the bits: 0x42 gives "manage channels" and then
// "send messages". The groups are padded with zeros, which would pass the mask test, so they are
// ruled out first.
std::vector<std::string_view> perm_names(std::uint64_t mask) {
  std::vector<std::string_view> names;
  for (const auto& group : kPermGroups) {
    for (const std::uint64_t bit : group) {
      if (bit != 0 && (bit & ~mask) == 0) {
        names.push_back(perm_name(bit));
      }
    }
  }
  return names;
}

json channel_json(const core::Channel& channel) {
  return json{{"id", channel.id},
              {"kind", channel.kind},
              {"kind_name", kind_name(channel.kind)},
              {"limit", channel.limit},
              {"name", channel.name},
              {"parent", channel.parent},
              {"position", channel.position},
              {"slowmode", channel.slowmode},
              {"status", channel.status}};
}

// The raw mask goes out beside the names, because bits outside the groups are left out of the
// names and would otherwise be lost to the page.
json role_json(const core::Role& role) {
  return json{{"bits", string_list(perm_names(role.perms))},
              {"builtin", role.id < 4},
              {"colour", role.colour},
              {"hoist", role.hoist},
              {"id", role.id},
              {"mentionable", role.mentionable},
              {"name", role.name},
              {"perms", role.perms},
              {"position", role.position}};
}

json invite_json(const core::InviteEntry& invite) {
  return json{{"created_at", invite.created_at}, {"expires_at", invite.expires_at}, {"id", invite.id},
              {"label", invite.label},           {"max_uses", invite.max_uses},     {"revoked", invite.revoked},
              {"uses", invite.uses}};
}

// Padding zeros are skipped, so groups differ in length: the fourth has two members and the fifth
// one.
json perm_groups_json() {
  json groups = json::array();
  for (const auto& group : kPermGroups) {
    json members = json::array();
    for (const std::uint64_t bit : group) {
      if (bit != 0) {
        members.push_back(json{{"name", perm_name(bit)}, {"value", bit}});
      }
    }
    groups.push_back(std::move(members));
  }
  return groups;
}

json channel_kinds_json() {
  json kinds = json::array();
  // Kind 2 is left out, as kind_name has no name of its own for it. A new kind has to be added in
  // both places.
  for (const std::uint64_t kind : {0, 1, 3}) {
    kinds.push_back(json{{"name", kind_name(kind)}, {"value", kind}});
  }
  return kinds;
}

// Joins what the server said during this connection with what the row has stored, without any
// further traffic. The stored passwords are reduced to whether they are set.
json Link::snapshot(const AdminServerRow& row, const std::vector<core::InviteEntry>& invite_list,
                    const RegistryView& view) const {
  json channel_list = json::array();
  for (const core::Channel& channel : channels) {
    channel_list.push_back(channel_json(channel));
  }
  json role_list = json::array();
  for (const core::Role& role : roles) {
    role_list.push_back(role_json(role));
  }
  json invite_objects = json::array();
  for (const core::InviteEntry& invite : invite_list) {
    invite_objects.push_back(invite_json(invite));
  }
  // The name, protocol, voice port and identity come from the live welcome, while host, port and
  // the last check come from the row. identity_fingerprint is computed from the key the server has
  // just sent; fingerprint is the row's stored value.
  json settings{
      {"name", server_name},
      {"host", row.host},
      {"port", row.port},
      {"proto", proto},
      {"voice_port", voice_port},
      {"identity", hex(server_key)},
      {"identity_fingerprint", crypto::format_fingerprint(crypto::fingerprint(server_key))},
      {"server_id", hex(server_id)},
      {"fingerprint", row.fingerprint},
      {"needs_join", needs_join},
      {"panel_user", user},
      {"join_password_set", !config_text::blank(row.join_password)},
      {"admin_password_set", !config_text::blank(row.admin_password)},
      {"last_checked_at", row.last_checked_at},
      {"last_ok", row.last_ok},
      {"last_detail", row.last_detail},
      {"join_url", row.join_url(view.zone)},
      {"perm_groups", perm_groups_json()},
      {"everyone_perms", kEveryonePerms},
      {"channel_kinds", channel_kinds_json()},
      {"colour_max", kColourMax},
      {"builtin_roles", kBuiltinRoles},
  };
  return json{{"ok", true},
              {"server", registry_summary(row, view)},
              {"channels", std::move(channel_list)},
              {"roles", std::move(role_list)},
              {"invites", std::move(invite_objects)},
              {"settings", std::move(settings)}};
}

// The link lives only as long as this call: the snapshot is complete JSON by the time the link is
// destroyed, so each read connects and signs in anew.
asio::awaitable<Outcome<json>> read(const AdminServerRow& row, const PanelIdentity& identity, RegistryView view,
                                    RunDerivation derive) {
  auto link = co_await Link::open(row, identity, view.zone, std::move(derive));
  if (!link) {
    co_return tl::unexpected(std::move(link.error()));
  }
  auto invite_list = co_await link->invites();
  if (!invite_list) {
    co_return tl::unexpected(std::move(invite_list.error()));
  }
  co_return link->snapshot(row, *invite_list, view);
}

// Only a conflict gets an error status. The other failures are answered through json_ok with ok
// set to false, so the page must look at ok and not at the status alone. A refusal by the server
// also carries its code.
Response read_response(const Outcome<json>& outcome) {
  if (outcome) {
    return json_ok(*outcome);
  }
  const Refusal& refusal = outcome.error();
  switch (refusal.kind) {
    case Refusal::Kind::conflict:
      return text(409, refusal.text);
    case Refusal::Kind::unreachable:
      return json_ok(json{{"error", refusal.text}, {"ok", false}});
    case Refusal::Kind::refused:
      break;
  }
  return json_ok(json{{"code", refusal.code}, {"error", refusal.text}, {"ok", false}});
}

}  // namespace harbek::server::admin_web::manage
