/*
 * Plays the client side of the control protocol over one WebSocket. A client comes into being once
 * the HTTP upgrade has succeeded; the handshake then stores WELCOME, whose salt and nonce the
 * proofs need, and claiming an identity stores AUTH_OK. Incoming messages are filed by pump, one
 * per call, into the control inbox, the media inbox or the close record, and the waiting methods
 * loop over it until their condition holds. Frames that a wait does not want stay in the inbox,
 * where a later wait can find them.
 */
#include "selftest/test_client.h"

#include <array>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "selftest/deadline.h"
#include "selftest/pinned_tls.h"
#include "selftest/text.h"

namespace harbek::server::selftest {
namespace {

namespace asio = boost::asio;
namespace crypto = core::crypto;
using asio::ip::tcp;
using asio::ip::udp;

// The key is RFC 6455's sample nonce and Host is "localhost" unless a test names another: the server checks
// neither, and a fixed request keeps the bytes on the wire the same for every run.
constexpr std::string_view kUpgradeBeforeHost = "GET /ws HTTP/1.1\r\nHost: ";
constexpr std::string_view kUpgradeAfterHost =
    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
// Pins the request with the default host at 150 bytes, 9 of them "localhost"; a host of 12
// characters makes it 153.
static_assert(kUpgradeBeforeHost.size() + std::string_view("localhost").size() + kUpgradeAfterHost.size() == 150);

// Bounds a head that never ends. The end is tested first, so the limit strikes at byte 4097 if the
// head is still open there.
constexpr std::size_t kUpgradeHeadMax = 4096;
// Hang guards, not measures: a crowd signing in at once on a busy machine running the sanitizers has waited
// past ten seconds for its answers.
constexpr auto kWelcomeWait = std::chrono::seconds(60);
constexpr auto kIdentWait = std::chrono::seconds(60);

// Gives a view, not a copy: the text must outlive the span, across any co_await that uses it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An ERROR's optional detail as failure texts show it.
std::string detail_debug(const std::optional<std::string>& detail) {
  return detail ? "\"" + *detail + "\"" : "(no detail)";
}

// A client derives the key for a password and a server's salt once and keeps it, as a real client keeps its
// key for a server; the self-test's clients keep theirs together, so each secret costs one Argon2id derivation.
// Entries are named by a hash of the secret and the salt, so no secret is kept; a process that meets many servers
// starts afresh past a few dozen.
constexpr std::size_t kKeptVerifiers = 64;

// Looks the pair up under the lock, derives without it and locks again to store. A slow derivation
// therefore does not hold up other threads; two that miss the same pair at once both derive it and
// store equal values.
Result<crypto::Key32> kept_verifier(std::string_view password, const crypto::Salt& salt) {
  static std::mutex mutex;
  static std::map<crypto::Hash32, crypto::Key32> kept;
  const std::span<const std::uint8_t> secret = as_bytes(password);
  const crypto::Hash32 name = crypto::sha256({secret, salt});
  {
    const std::lock_guard lock(mutex);
    if (const auto found = kept.find(name); found != kept.end()) {
      return found->second;
    }
  }
  auto derivation = crypto::PasswordDerivation::from_password(secret, salt);
  if (!derivation) {
    return fail(derivation.error().message());
  }
  const std::lock_guard lock(mutex);
  // Clearing comes before the insert, so the map never exceeds 64 entries: a 65th pair empties it
  // and is then stored alone.
  if (kept.size() >= kKeptVerifiers) {
    kept.clear();
  }
  kept.insert_or_assign(name, derivation->verifier);
  return derivation->verifier;
}

// The values are matched to the fields of Welcome by position. Swapping two of the same type, such
// as `server_id` and `sign_pub`, would still compile.
Welcome copy_welcome(const core::Welcome& w) {
  return Welcome{w.name, w.stream, w.server_id, w.sign_pub, w.proto, w.salt, w.nonce, w.voice_port, w.needs_join};
}

}  // namespace

TestClient::TestClient(std::unique_ptr<http::Stream> stream, udp::endpoint media)
    : media_addr(media), seed(crypto::random_32()), x25519_secret(crypto::random_32()), stream_(std::move(stream)) {}

// A moved-from client has a null `stream_`, so it must not send or pump again.
TestClient::TestClient(TestClient&&) noexcept = default;
TestClient& TestClient::operator=(TestClient&&) noexcept = default;
TestClient::~TestClient() = default;

asio::awaitable<Result<TestClient>> TestClient::connect_tls(tcp::endpoint control, std::string cert_pem,
                                                            std::string server_name, std::string host) {
  auto stream = co_await connect_pinned(control, std::move(cert_pem), std::move(server_name));
  HARBEK_CO_CHECK(stream);
  // Media starts out at the control address with the same port number, now taken as a UDP port.
  co_return co_await upgrade(std::move(*stream), udp::endpoint(control.address(), control.port()), std::move(host));
}

// Writes the request, then collects the answer up to its blank line. The client is built only
// after a 101 status, so its frame reader starts exactly at the first WebSocket byte.
asio::awaitable<Result<TestClient>> TestClient::upgrade(std::unique_ptr<http::Stream> stream, udp::endpoint media,
                                                        std::string host) {
  const std::string upgrade_request = std::string(kUpgradeBeforeHost) + host + std::string(kUpgradeAfterHost);
  const std::array<std::span<const std::uint8_t>, 1> request{as_bytes(upgrade_request)};
  if (auto sent = co_await stream->write(request); !sent) {
    co_return tl::unexpected(std::move(sent.error()).context("sending the websocket upgrade"));
  }
  // One byte at a time: whatever follows the head is already WebSocket framing and must stay unread.
  std::vector<std::uint8_t> head;
  std::array<std::uint8_t, 1> byte{};
  while (true) {
    auto n = co_await stream->read_some(byte);
    HARBEK_CO_CHECK(n, "reading the websocket upgrade answer");
    if (*n == 0) {
      co_return fail("unexpected end of stream during the websocket upgrade");
    }
    head.push_back(byte[0]);
    const std::string_view so_far(reinterpret_cast<const char*>(head.data()), head.size());
    if (head.size() > 3 && so_far.ends_with("\r\n\r\n")) {
      // The status is judged once the whole head is in, so a refusal can be reported with all its
      // headers. "HTTP/1.1 101" is 12 characters long.
      if (head.size() >= 12 && so_far.starts_with("HTTP/1.1 101")) {
        break;
      }
      co_return fail("websocket upgrade failed: " + lossy_text(so_far));
    }
    if (head.size() > kUpgradeHeadMax) {
      co_return fail("the server did not answer the upgrade in a sane amount of bytes");
    }
  }
  co_return TestClient(std::move(stream), media);
}

asio::awaitable<Result<void>> TestClient::send_message(ws::Opcode opcode, std::span<const std::uint8_t> payload) {
  // The frame is a local of this coroutine because `parts` only points into it; it has to live
  // until the write completes.
  const auto frame = ws::client_frame(opcode, payload);
  const std::array<std::span<const std::uint8_t>, 1> parts{frame};
  co_return co_await stream_->write(parts);
}

asio::awaitable<Result<void>> TestClient::send(const core::Frame& frame) {
  auto bytes = frame.encode();
  // A frame that cannot be encoded fails here, before anything reaches the wire.
  if (!bytes) {
    co_return fail(bytes.error().to_string());
  }
  co_return with_context(co_await send_message(ws::Opcode::binary, *bytes), "sending a control frame");
}

// Skips the frame encoder, so bytes that form no valid control frame go out as they are.
asio::awaitable<Result<void>> TestClient::send_raw(std::span<const std::uint8_t> bytes) {
  co_return with_context(co_await send_message(ws::Opcode::binary, bytes), "sending raw bytes");
}

// Takes a message already held by `reader_` before touching the stream, so a read that brought
// three messages serves three calls. True means that the connection is still open, not that
// something arrived: a passed limit gives true as well.
asio::awaitable<Result<bool>> TestClient::pump(Duration limit) {
  // One deadline covers the whole call, so bytes that trickle in do not extend it.
  const auto deadline = Clock::now() + limit;
  const std::span<std::uint8_t> buffer(read_buffer_);
  while (true) {
    auto next = HARBEK_CO_TRY(reader_.next());
    if (next) {
      ws::Message& message = *next;
      switch (message.opcode) {
        case ws::Opcode::binary:
          // An empty message is dropped here, since front() on an empty payload is undefined.
          if (message.payload.empty()) {
            co_return true;
          }
          // Media and control frames share the binary opcode, so the envelope byte is tested
          // before decoding. It is stripped: 01 AA BB is queued as AA BB.
          if (message.payload.front() == kMediaEnvelope) {
            media_inbox_.emplace_back(message.payload.begin() + 1, message.payload.end());
            co_return true;
          }
          if (auto frame = core::Frame::decode(message.payload); frame) {
            inbox_.push_back(std::move(*frame));
          } else {
            co_return fail("the server sent an undecodable frame: " + frame.error().to_string());
          }
          co_return true;
        case ws::Opcode::close: {
          ServerClose close;
          // The status is two bytes, high byte first: 03 E8 gives 3 * 256 + 232 = 1000. The reason
          // starts at the third byte; a shorter payload leaves the code unset.
          if (message.payload.size() >= 2) {
            close.code = static_cast<std::uint16_t>((message.payload[0] << 8) | message.payload[1]);
            close.reason = lossy_text(std::span<const std::uint8_t>(message.payload).subspan(2));
          }
          server_close_ = std::move(close);
          co_return false;
        }
        // The pong must carry the ping's payload. Pings are answered only while someone pumps, and
        // counted once the pong has been written.
        case ws::Opcode::ping:
          if (auto answered = co_await send_message(ws::Opcode::pong, message.payload); !answered) {
            co_return tl::unexpected(std::move(answered.error()).context("answering a websocket ping"));
          }
          ++pings_answered_;
          co_return true;
        // Other opcodes are dropped but still end the call, so a caller waiting for something has
        // to loop.
        default:
          co_return true;
      }
    }
    // The time is checked after the buffered messages, so even a zero limit delivers one that is
    // already complete.
    const auto now = Clock::now();
    if (now >= deadline) {
      co_return true;
    }
    // The result has three layers: no value when the time ran out, an error from the stream, or a
    // byte count, where 0 is the end of the stream.
    auto n = co_await read_within(deadline - now, stream_->read_some(buffer));
    if (!n) {
      co_return true;
    }
    if (!*n) {
      co_return tl::unexpected(std::move(n->error()));
    }
    if (**n == 0) {
      // Sets no `server_close_`, which tells a bare end of stream from a close frame.
      co_return false;
    }
    // These bytes may hold part of a message or several, so the loop goes back to the reader.
    reader_.feed(std::span<const std::uint8_t>(buffer.data(), **n));
  }
}

// Searches from the oldest frame and removes just the first match. Erasing invalidates the
// iterator, so the frame is moved out before and the loop ends there.
std::optional<core::Frame> TestClient::take_first(const FramePredicate& matches) {
  for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
    if (matches(*it)) {
      core::Frame found = std::move(*it);
      inbox_.erase(it);
      return found;
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<bool>> TestClient::pump_until(Duration limit, const std::function<bool()>& ready) {
  // Checked before any read and before the time, so a frame already queued is found even with a
  // zero limit.
  if (ready()) {
    co_return true;
  }
  const auto deadline = Clock::now() + limit;
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) {
      co_return false;
    }
    // Each round gets only the time that is left, so unrelated messages cannot stretch the wait
    // beyond `limit`.
    auto open = co_await pump(deadline - now);
    HARBEK_CO_CHECK(open);
    // Comes before the open flag, so a condition met by the closing message itself still counts.
    if (ready()) {
      co_return true;
    }
    if (!*open) {
      co_return false;
    }
  }
}

asio::awaitable<Result<std::optional<core::Frame>>> TestClient::wait_for(Duration limit, FramePredicate matches) {
  std::optional<core::Frame> found;
  // The condition has a side effect: it takes the frame out of the inbox. That works because
  // pump_until stops at the first true and does not call it again.
  auto done = co_await pump_until(limit, [&] {
    found = take_first(matches);
    return found.has_value();
  });
  HARBEK_CO_CHECK(done);
  co_return std::move(found);
}

// Removes the matching ERROR from the inbox. One with another code stays queued, where
// claim_identity can later take it as its answer.
asio::awaitable<Result<bool>> TestClient::wait_for_error(Duration limit, std::uint64_t code) {
  auto found = co_await wait_for(limit, [code](const core::Frame& f) {
    const auto* error = f.get<core::Error>();
    return error != nullptr && error->code == code;
  });
  HARBEK_CO_CHECK(found);
  co_return found->has_value();
}

// Hands over what is queued without reading the stream, and leaves the inbox empty. Queued media
// is not touched.
std::vector<core::Frame> TestClient::drain() {
  std::vector<core::Frame> out;
  out.reserve(inbox_.size());
  for (auto& frame : inbox_) {
    out.push_back(std::move(frame));
  }
  inbox_.clear();
  return out;
}

crypto::PublicKey TestClient::signing_public() const { return crypto::ed25519_public(seed); }

crypto::PublicKey TestClient::x25519_public() const { return crypto::x25519_public(x25519_secret); }

asio::awaitable<Result<Welcome>> TestClient::handshake(std::string client_name) {
  core::Hello hello;
  hello.proto = 1;
  hello.client_name = std::move(client_name);
  hello.client_version = "testkit";
  hello.understands_looking = understands_looking;
  if (auto sent = co_await send(core::Frame(std::move(hello))); !sent) {
    co_return tl::unexpected(std::move(sent.error()));
  }
  // Accepts any frame, so it takes the oldest one in the inbox. The handshake therefore has to
  // come before other traffic is pumped.
  auto first = co_await wait_for(kWelcomeWait, [](const core::Frame&) { return true; });
  HARBEK_CO_CHECK(first);
  // Empty both when the time ran out and when the connection closed first.
  if (!*first) {
    co_return fail("no WELCOME from the server");
  }
  const core::Frame& frame = **first;
  if (const auto* error = frame.get<core::Error>()) {
    co_return fail("server refused HELLO: " + std::to_string(error->code) + " " + detail_debug(error->detail));
  }
  const auto* welcome = frame.get<core::Welcome>();
  if (welcome == nullptr) {
    co_return fail("expected WELCOME, got " + frame.debug());
  }
  // Stored for the proofs, which refuse to run without it; a second handshake replaces it and its
  // nonce.
  welcome_ = copy_welcome(*welcome);
  co_return *welcome_;
}

// Derives a key from the secret and a salt, then gives the HMAC-SHA256 of the WELCOME nonce under
// that key. The admin salt is itself derived from the WELCOME salt. A set `derive` bypasses the
// shared cache.
Result<crypto::Hash32> TestClient::nonce_proof(std::span<const std::uint8_t> secret, ProofSalt which) const {
  if (!welcome_) {
    return fail("handshake first");
  }
  const crypto::Salt salt = which == ProofSalt::admin ? crypto::admin_salt(welcome_->salt) : welcome_->salt;
  // An invite token is raw bytes, not text; the view carries its length, so zero bytes inside it
  // do no harm.
  const std::string_view text(reinterpret_cast<const char*>(secret.data()), secret.size());
  const auto verifier = derive ? derive(text, salt) : kept_verifier(text, salt);
  if (!verifier) {
    return fail("deriving the password key: " + verifier.error().message());
  }
  return crypto::hmac_sha256(*verifier, {welcome_->nonce});
}

asio::awaitable<Result<void>> TestClient::send_join_proof(std::string password) {
  auto proof = HARBEK_CO_TRY(nonce_proof(as_bytes(password), ProofSalt::welcome));
  co_return co_await send(core::Frame(core::JoinAuth{proof, std::nullopt}));
}

asio::awaitable<Result<void>> TestClient::send_admin_proof(std::string password) {
  auto proof = HARBEK_CO_TRY(nonce_proof(as_bytes(password), ProofSalt::admin));
  co_return co_await send(core::Frame(core::AdminAuth{proof, std::nullopt}));
}

// The token serves twice: as the secret behind the proof, and in the frame itself next to it.
asio::awaitable<Result<void>> TestClient::send_invite_proof(core::Bytes32 token) {
  auto proof = HARBEK_CO_TRY(nonce_proof(token, ProofSalt::welcome));
  co_return co_await send(core::Frame(core::JoinAuth{proof, token}));
}

Result<core::Frame> TestClient::ident_set_frame(std::string_view display_name, const core::Bytes32& ed25519_public,
                                                const core::Bytes32& x25519_public, IdentProof proof) const {
  if (!welcome_) {
    return fail("handshake first");
  }
  core::IdentSet ident;
  ident.display_name = std::string(display_name);
  ident.pubkey = x25519_public;
  ident.sign_pub = ed25519_public;
  if (proof == IdentProof::sign) {
    // The proof covers the server id, the nonce and the X25519 key, so a frame built before a new
    // handshake does not fit the new nonce.
    ident.proof = crypto::sign_ident_proof(seed, welcome_->server_id, welcome_->nonce, x25519_public);
  }
  return core::Frame(std::move(ident));
}

asio::awaitable<Result<core::Frame>> TestClient::claim_identity(std::string display_name, core::Bytes32 ed25519_public,
                                                                core::Bytes32 x25519_public, IdentProof proof) {
  auto frame = HARBEK_CO_TRY(ident_set_frame(display_name, ed25519_public, x25519_public, proof));
  if (auto sent = co_await send(frame); !sent) {
    co_return tl::unexpected(std::move(sent.error()));
  }
  // Other frames that arrive meanwhile stay queued. An ERROR already in the inbox ends the wait at
  // once, even if an earlier message caused it.
  auto answer = co_await wait_for(kIdentWait, [](const core::Frame& f) {
    return f.is<core::AuthOk>() || f.is<core::Error>();
  });
  HARBEK_CO_CHECK(answer);
  if (!*answer) {
    co_return fail("no answer to IDENT_SET");
  }
  if (const auto* ok = (*answer)->get<core::AuthOk>()) {
    // The id is 64 bits wide on the wire. 4294967296 is refused here, where a plain cast would
    // turn it into 0.
    const auto user = crypto::narrow_u32(ok->you);
    if (!user) {
      co_return fail("the server sent a user id above u32");
    }
    // Filled by position, so the order must follow the fields of AuthOk.
    auth_ = AuthOk{*user,         ok->role,        ok->session_media_token, ok->channels, ok->members,
                   ok->keys,      ok->server_time, ok->account,             ok->custodian_pub};
  }
  co_return std::move(**answer);
}

// Turns the ERROR that claim_identity returns as a normal answer into a failure.
asio::awaitable<Result<AuthOk>> TestClient::identify(std::string display_name) {
  auto answer = co_await claim_identity(std::move(display_name), signing_public(), x25519_public(), IdentProof::sign);
  HARBEK_CO_CHECK(answer);
  if (const auto* error = answer->get<core::Error>()) {
    co_return fail("IDENT_SET refused: code " + std::to_string(error->code) + " " + detail_debug(error->detail));
  }
  if (!answer->is<core::AuthOk>()) {
    co_return fail("expected AUTH_OK, got " + answer->debug());
  }
  if (!auth_) {
    co_return fail("AUTH_OK was not recorded");
  }
  co_return *auth_;
}

asio::awaitable<Result<AuthOk>> TestClient::join(std::string name, std::optional<std::string> join_password) {
  // `name` is copied here because it is needed again as the display name.
  auto welcome = co_await handshake(name);
  HARBEK_CO_CHECK(welcome);
  // When the server asks for no proof, a given password is ignored.
  if (welcome->needs_join) {
    if (!join_password) {
      co_return fail("the server needs a join password");
    }
    // A refusal comes back as ERROR, which `identify` then takes as its answer.
    if (auto sent = co_await send_join_proof(std::move(*join_password)); !sent) {
      co_return tl::unexpected(std::move(sent.error()));
    }
  }
  co_return co_await identify(std::move(name));
}

asio::awaitable<Result<AuthOk>> TestClient::join_with_invite(std::string name, core::Bytes32 token) {
  if (auto welcome = co_await handshake(name); !welcome) {
    co_return tl::unexpected(std::move(welcome.error()));
  }
  // Sent whatever `needs_join` says. The answer is not awaited here, so a refusal shows up as the
  // ERROR that identify reads.
  if (auto sent = co_await send_invite_proof(token); !sent) {
    co_return tl::unexpected(std::move(sent.error()));
  }
  co_return co_await identify(std::move(name));
}

}  // namespace harbek::server::selftest
